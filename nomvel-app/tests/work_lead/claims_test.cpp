/*
 * Checks the guard that keeps objects from presenting missing or failed results as findings.
 * text_admits_failure looks for phrases in a text, check_object_claims returns a refusal or
 * nothing when the object passes, and clear_not_found_values tries to repair an object by dropping
 * the values at fault. The helpers build small objects with one place for the text under test.
 * Objects are judged against a ClaimContext, so the same data can pass in one context and be
 * refused in another.
 */
#include "nomvel/app/work_lead/claims.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/core/work/answer.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"

namespace lead_claims_test {

using namespace nomvel::app::work_lead;
namespace cw = nomvel::core::work;

// Phrases match in either case and only as whole words, so "undone" does not count as "done". With
// negation_aware set, a negated phrase is passed over and the search goes on: "not done" gives
// false, but "not ready but done" still matches on "done". With the flag off, "not done" matches.
// A negation after the phrase changes nothing, as in "done, not checked".
TEST(LeadClaims, FailurePhrasesAreWholeWordsAndReadPastNegation) {
  struct Row {
    const char* text;
    FailurePhrases phrases;
    bool negation_aware;
    bool admits;
  } rows[] = {
      {"N/A", FailurePhrases::ValueMissing, false, true},
      {"Unknown", FailurePhrases::ValueMissing, false, true},
      {"unknowns", FailurePhrases::ValueMissing, false, false},
      {"n/a1", FailurePhrases::ValueMissing, false, false},
      {"price not listed", FailurePhrases::NotFound, false, true},
      {"not done", FailurePhrases::Success, true, false},
      {"no, never ready", FailurePhrases::Success, true, false},
      {"couldn\u2019t get it verified", FailurePhrases::Success, true, false},
      {"nothing is ready", FailurePhrases::Success, true, false},
      {"done, not checked", FailurePhrases::Success, true, true},
      {"not ready but done", FailurePhrases::Success, true, true},
      {"not done", FailurePhrases::Success, false, true},
      {"All Set", FailurePhrases::Success, true, true},
      {"undone", FailurePhrases::Success, true, false},
      {"Top Pick", FailurePhrases::RecommendationTag, false, true},
      {"Retry Linear sign in", FailurePhrases::Retry, false, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text_admits_failure(row.text, row.phrases, row.negation_aware), row.admits) << row.text;
  }
}

cw::WorkReplyData reply_with(std::string headline, std::vector<cw::WorkFigureV1> figures = {}) {
  return cw::WorkReplyData{std::move(headline), "text", std::move(figures), {}};
}

cw::WorkPickV1 pick(std::string name, std::vector<std::pair<std::string, std::string>> facts = {},
                    std::vector<std::string> tags = {}, bool recommended = false) {
  cw::WorkPickV1 item;
  item.name = std::move(name);
  for (auto& [label, value] : facts)
    item.facts.push_back({std::move(label), std::move(value), cw::WorkFactKindV1::Text});
  item.tags = std::move(tags);
  item.recommended = recommended;
  return item;
}

// A fine first item, then the one under test.
cw::WorkPicksData picks_with(cw::WorkPickV1 item) {
  cw::WorkPicksData picks;
  // Since the first item passes, the refusals name item 2, which shows that positions are counted
  // from one.
  picks.items = {pick("Fine"), std::move(item)};
  return picks;
}

// Only the second column takes the kind under test, and cell goes into that column; the first
// holds a plain name that passes.
cw::WorkSheetData sheet_with(cw::WorkSheetColumnKindV1 kind, std::string cell) {
  cw::WorkSheetData sheet;
  sheet.columns.resize(2);
  sheet.columns[0].label = "Name";
  sheet.columns[1].label = "Price";
  sheet.columns[1].kind = kind;
  sheet.rows.resize(1);
  sheet.rows[0].cells = {"Hotel A", std::move(cell)};
  return sheet;
}

TEST(LeadClaims, TheFirstElementThatClaimsWhatWasNotFoundIsNamed) {
  // The first member names the touched services in lower case, and the second says whether there
  // are sources. "Retry Linear sign in" is refused when linear is named and passes when no service
  // is; the headline "All set" behaves the same way.
  const ClaimContext touched{{"linear"}, true};
  const ClaimContext untouched{{}, true};
  const ClaimContext unsourced{{}, false};
  cw::WorkListData list;
  list.items.resize(1);
  list.items[0].title = "Retry Linear sign in";
  struct Row {
    const char* name;
    cw::WorkArtifactDataV1 data;
    const ClaimContext* context;
    // Empty when the object passes. The column kind matters too: "not found" is refused in a text
    // column but passes this check in a money column.
    std::optional<std::string> refusal;
  } rows[] = {
      {"a figure of N/A", reply_with("Found", {{"Price", "N/A", std::nullopt}}), &untouched,
       "reply: figure 1 stands for something that was not found; a figure shows a value that was found. Leave it out "
       "and say what is missing in the text"},
      {"all set with names", reply_with("All set"), &touched,
       "reply: the headline calls the result finished or checked while a part could not do its job; say what was "
       "found"},
      {"all set without names", reply_with("All set"), &untouched, std::nullopt},
      {"a fact not listed", picks_with(pick("B", {{"Price", "price not listed"}})), &untouched,
       "picks: item 2 says it could not be found or checked; picks hold only things that were found. Leave it out"},
      {"a tag with sources", picks_with(pick("B", {}, {"Top Pick"})), &untouched,
       "picks: item 2 carries a recommendation as a tag; set recommended on it instead"},
      {"a tag without sources", picks_with(pick("B", {}, {"Top Pick"})), &unsourced,
       "picks: item 2 is marked recommended without sources; recommend only what your sources show, and never with "
       "a tag"},
      {"recommended without sources", picks_with(pick("B", {}, {}, true)), &unsourced,
       "picks: item 2 is marked recommended without sources; recommend only what your sources show, and never with "
       "a tag"},
      {"a retry of a touched service", list, &touched,
       "list: item 1 is about work that could not be done; a list holds what was found, and a part's failure shows "
       "on its own row with its fix"},
      {"a retry of another service", list, &untouched, std::nullopt},
      {"not found in a money column", sheet_with(cw::WorkSheetColumnKindV1::Money, "not found"), &untouched,
       std::nullopt},
      {"not found in a text column", sheet_with(cw::WorkSheetColumnKindV1::Text, "not found"), &untouched,
       "sheet: row 1 has a cell that says a value was not found; an unknown cell stays empty"},
  };
  for (const Row& row : rows) EXPECT_EQ(check_object_claims(row.data, *row.context), row.refusal) << row.name;
}

// A result means that something was cleared and that the copy passes the claims check. There is
// none when nothing needed clearing, as with the headline "Found", or when the copy would still be
// refused.
TEST(LeadClaims, ClearingDropsWhatSaidItWasNotFoundOnlyWhenTheCopyThenPasses) {
  const ClaimContext context{{}, true};
  const auto figures = clear_not_found_values(
      reply_with("Found", {{"Price", "N/A", std::nullopt}, {"Rooms", "12", std::nullopt}}), context);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->note, "1 values that said they were not found (left empty)");
  // "N/A" is dropped and "12" stays, so one of two figures is left; the note counts the one
  // removed.
  EXPECT_EQ(std::get<cw::WorkReplyData>(figures->data).figures.size(), 1u);

  const auto facts = clear_not_found_values(picks_with(pick("B", {{"Price", "not listed"}, {"Beds", "2"}})), context);
  ASSERT_TRUE(facts);
  EXPECT_EQ(std::get<cw::WorkPicksData>(facts->data).items[1].facts.size(), 1u);

  const auto cell = clear_not_found_values(sheet_with(cw::WorkSheetColumnKindV1::Text, "Not found"), context);
  ASSERT_TRUE(cell);
  // A cell is emptied in place and not removed, so the row keeps one cell per column.
  EXPECT_EQ(std::get<cw::WorkSheetData>(cell->data).rows[0].cells[1], "");

  // The name itself still says it: the copy would fail again.
  EXPECT_FALSE(clear_not_found_values(picks_with(pick("Hotel not found", {{"Price", "not listed"}})), context));
  EXPECT_FALSE(clear_not_found_values(reply_with("Found"), context));
}

}  // namespace lead_claims_test
