/*
 * Checks which starts are offered for a page and in what order. The table feeds hand-written facts
 * straight to the chooser, with and without room, while the second test covers the step before it,
 * from a readout to those facts.
 */
#include "nomvel/page_assist/stream/suggestions.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace suggestions_test {
namespace {

using namespace nomvel::page_assist;
using S = nomvel::ipc::page_assist::PageAssistSuggestionV1;
using K = SuggestionPageKind;

TEST(PageAssistSuggestions, FactsChooseTheStarts) {
  // Neighbouring rows pin the thresholds: a how-to with a fifth number of 3 offers Steps, with 2
  // it offers nothing. The 200-word product has a table of facts rich enough for more starts, yet
  // stops at three.
  const struct {
    const char* name;
    SuggestionFacts facts;
    bool room;
    std::vector<S> want;
  } cases[] = {
      {"article", {700, 2, 2, 0, 0, K::Article}, false, {S::Summarize, S::KeyPoints, S::Catch}},
      {"product, key numbers cut by the limit",
       {200, 6, 3, 0, 0, K::Product},
       false,
       {S::Summarize, S::Compare, S::Catch}},
      {"list", {100, 0, 0, 0, 0, K::List}, false, {S::Picks}},
      {"dense", {100, 0, 0, 0, 0, K::Dense}, false, {S::Explain}},
      {"how-to with steps", {100, 0, 0, 0, 3, K::HowTo}, false, {S::Steps}},
      {"how-to with too few steps", {100, 0, 0, 0, 2, K::HowTo}, false, {}},
      {"product without prices twice", {100, 0, 1, 0, 0, K::Product}, false, {S::Catch}},
      {"other with a table", {200, 0, 0, 3, 0, K::Other}, false, {S::Summarize, S::KeyNumbers, S::KeyPoints}},
      {"short article, key points only by its length",
       {300, 0, 0, 0, 0, K::Article},
       false,
       {S::Summarize, S::KeyPoints}},
      {"list of a long page", {200, 5, 1, 0, 0, K::List}, false, {S::Picks, S::Summarize, S::Catch}},
      {"article with room",
       {700, 2, 2, 0, 0, K::Article},
       true,
       {S::Summarize, S::KeyPoints, S::Catch, S::Redesign, S::Darker}},
      {"product with room",
       {200, 6, 3, 0, 0, K::Product},
       true,
       {S::Summarize, S::Compare, S::Catch, S::Redesign, S::Darker}},
      {"list with room", {100, 0, 0, 0, 0, K::List}, true, {S::Picks, S::Redesign, S::Darker}},
      {"long page with room",
       {1'500, 0, 0, 0, 0, K::Other},
       true,
       {S::Summarize, S::KeyPoints, S::Redesign, S::Readable, S::Darker}},
      {"long page without room", {2'000, 0, 0, 0, 0, K::Other}, false, {S::Summarize, S::KeyPoints}},
  };
  // Vectors compare in order, so a right set in the wrong order fails too. In these rows the
  // starts chosen without room number at most three; room appends the restyling ones after them,
  // giving up to five.
  for (const auto& c : cases) EXPECT_EQ(page_assist_suggestions(c.facts, c.room), c.want) << c.name;
}

TEST(PageAssistSuggestions, ReadoutKindsMapToTheirFacts) {
  PageReadout readout;
  readout.words = 900;
  readout.currency_marks = 2;
  readout.page_kind = PageKind::Offer;
  const SuggestionFacts facts = suggestion_facts_of(readout);
  EXPECT_EQ(facts.kind, K::Product);
  EXPECT_EQ(facts.words, 900U);
  // The same readout is used again with only its kind changed, so the new result can come from
  // nothing else.
  readout.page_kind = PageKind::Listing;
  EXPECT_EQ(suggestion_facts_of(readout).kind, K::List);
}

}  // namespace
}  // namespace suggestions_test
