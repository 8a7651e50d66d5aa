/*
 * Turns counts taken from a page readout into an ordered list of suggestions. Rules run from the
 * page's kind to more general signals, and since the list is then cut from its end, the order of
 * the pushes is the priority. Style suggestions follow after the cut.
 */
#include "nomvel/page_assist/stream/suggestions.hpp"

#include <algorithm>

namespace nomvel::page_assist {

namespace {
using Suggestion = ipc::page_assist::PageAssistSuggestionV1;
constexpr std::uint32_t kSummaryWords = 150;
constexpr std::uint32_t kKeyPointsArticleWords = 600;
constexpr std::uint32_t kReadableWords = 1'500;
constexpr std::size_t kMostQuestions = 3;
}  // namespace

SuggestionFacts suggestion_facts_of(const PageReadout& readout) {
  const auto kind = static_cast<std::uint8_t>(readout.page_kind);
  // The two kind enums are matched by number, so their numbering must agree; a number above 5
  // becomes Other.
  return SuggestionFacts{
      readout.words, readout.numbers, readout.currency_marks,
      readout.cells, readout.steps,   kind <= 5 ? static_cast<SuggestionPageKind>(kind) : SuggestionPageKind::Other};
}

std::vector<Suggestion> page_assist_suggestions(const SuggestionFacts& facts, bool style_room) {
  std::vector<Suggestion> list;
  const bool long_enough = facts.words >= kSummaryWords;
  if (long_enough) list.push_back(Suggestion::Summarize);
  switch (facts.kind) {
    case SuggestionPageKind::Article:
      // Length decides only the place here: a 200-word article can still get KeyPoints from the
      // filler step below.
      if (facts.words >= kKeyPointsArticleWords) list.push_back(Suggestion::KeyPoints);
      break;
    case SuggestionPageKind::Product:
      if (facts.currency_marks >= 2) list.push_back(Suggestion::Compare);
      list.push_back(Suggestion::Catch);
      break;
    case SuggestionPageKind::HowTo:
      if (facts.steps >= 3) list.push_back(Suggestion::Steps);
      break;
    case SuggestionPageKind::List:
      // Goes ahead of Summarize, so the cut cannot drop it.
      list.insert(list.begin(), Suggestion::Picks);
      break;
    case SuggestionPageKind::Dense:
      list.push_back(Suggestion::Explain);
      break;
    case SuggestionPageKind::Other:
      break;
  }
  // Products already have Catch from their own case.
  if (facts.kind != SuggestionPageKind::Product && facts.currency_marks >= 1) list.push_back(Suggestion::Catch);
  if (facts.numbers >= 5 || facts.cells >= 3) list.push_back(Suggestion::KeyNumbers);
  if (long_enough && list.size() <= 2 && std::ranges::find(list, Suggestion::KeyPoints) == list.end()) {
    list.push_back(Suggestion::KeyPoints);
  }
  list.erase(std::unique(list.begin(), list.end()), list.end());
  // A 200-word product page with two currency marks and five numbers gathers Summarize, Compare,
  // Catch and KeyNumbers; KeyNumbers is dropped.
  if (list.size() > kMostQuestions) list.resize(kMostQuestions);
  // Added after the cut, so these do not count towards kMostQuestions.
  if (style_room) {
    list.push_back(Suggestion::Redesign);
    if (facts.words >= kReadableWords) list.push_back(Suggestion::Readable);
    list.push_back(Suggestion::Darker);
  }
  return list;
}

}  // namespace nomvel::page_assist
