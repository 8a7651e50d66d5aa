/*
 * Searches the text of canvas objects for wording that contradicts what they claim to hold, such
 * as a figure whose value says it was not found or a headline that claims success after a part
 * failed. The checks share one phrase matcher, which works on lower-cased text, respects word
 * boundaries and can ignore negated hits. Each check stops at the first problem and returns a
 * message describing it, while an empty result means no objection. A repair path removes some of
 * the offending values from a copy and hands it back only if the copy then passes the same checks.
 */
#include "nomvel/app/work_lead/claims.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <variant>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/answer.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"
#include "objects_text.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace u8 = ::nomvel::core::utf8;
namespace cw = ::nomvel::core::work;

// Phrases must be in lower case, because the text is lower-cased before the search. The array size
// must equal the number of phrases: a spare slot would hold an empty string, which is found at
// every position.
constexpr std::array<std::string_view, 17> kNotFoundPhrases = {
    "not observed", "not shown",    "not listed", "not stated",         "not specified", "not verified",
    "unverified",   "could not",    "couldn't",   "can't access",       "cannot access", "not retrieved",
    "not captured", "not obtained", "not found",  "lookup unavailable", "no exact"};
constexpr std::array<std::string_view, 5> kValueMissingPhrases = {"unknown", "unavailable", "not available", "n/a",
                                                                  "none found"};
constexpr std::array<std::string_view, 7> kSuccessWords = {"complete", "verified", "confirmed", "all set",
                                                           "ready",    "success",  "done"};
constexpr std::array<std::string_view, 9> kRetryWords = {"retry",   "try again", "recheck",      "check again", "rerun",
                                                         "sign in", "grant",     "allow access", "give access"};
constexpr std::array<std::string_view, 5> kRecommendationTags = {"top pick", "best pick", "our pick", "recommended",
                                                                 "best choice"};
// Entries are compared with whole single words, so "no" does not match "now", and a phrase of two
// words could never match. Contractions are listed with both the straight and the curly
// apostrophe.
constexpr std::array<std::string_view, 14> kNegationWords = {
    "not",    "no",    "never",      "couldn't", "couldn\u2019t", "can't", "can\u2019t",
    "cannot", "isn't", "isn\u2019t", "wasn't",   "wasn\u2019t",   "none",  "nothing"};

std::span<const std::string_view> phrase_list(FailurePhrases phrases) {
  switch (phrases) {
    case FailurePhrases::NotFound:
      return kNotFoundPhrases;
    case FailurePhrases::ValueMissing:
      return kValueMissingPhrases;
    case FailurePhrases::Success:
      return kSuccessWords;
    case FailurePhrases::Retry:
      return kRetryWords;
    case FailurePhrases::RecommendationTag:
      return kRecommendationTags;
  }
  return {};
}

// No character at all, as at either end of the text, counts as a word boundary.
bool is_word_char(std::optional<char32_t> c) { return c && u8::is_alphanumeric(*c); }

// The clause before byte `at`: after its last separator, and after its last " but ".
std::string_view clause_before(std::string_view text, std::size_t at) {
  std::string_view clause = text.substr(0, at);
  std::size_t start = 0;
  for (const std::string_view separator : {".", ",", ";", ":", "!", "?", "\u2014", "\u2013"}) {
    // Adding the separator's own length matters for the dashes, which take several bytes each; the
    // clause must not start in the middle of one.
    const std::size_t found = clause.rfind(separator);
    if (found != std::string_view::npos) start = std::max(start, found + separator.size());
  }
  clause = clause.substr(start);
  // In "not cheap but ready", the clause before "ready" is cut after " but ", so the "not" does
  // not negate it.
  const std::size_t but = clause.rfind(" but ");
  return but == std::string_view::npos ? clause : clause.substr(but + 5);
}

// Words are runs of letters and digits, with an apostrophe inside a run kept in it.
bool clause_negates(std::string_view clause) {
  std::size_t pos = 0;
  std::string word;
  const auto negating = [&] {
    while (word.ends_with('\'')) word.pop_back();
    while (word.ends_with("\u2019")) word.resize(word.size() - 3);
    const bool found = std::ranges::find(kNegationWords, word) != kNegationWords.end();
    word.clear();
    return found;
  };
  while (pos < clause.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = u8::next(clause, pos);
    if (!c) {
      // When no character can be read, moving on by one byte keeps the loop going, and the byte
      // ends the current word.
      pos = at + 1;
      if (negating()) return true;
      continue;
    }
    // An apostrophe joins a word only once the word has begun, so "isn't" stays whole while an
    // opening quote is dropped. Closing quotes are stripped in `negating`.
    const bool apostrophe = (*c == U'\'' || *c == U'\u2019') && !word.empty();
    if (u8::is_alphanumeric(*c) || apostrophe) {
      word.append(clause.substr(at, pos - at));
    } else if (negating()) {
      return true;
    }
  }
  // The last word has no character after it to trigger the test, so it is tested here.
  return negating();
}

bool admits(std::string_view text, std::initializer_list<FailurePhrases> lists) {
  return std::ranges::any_of(lists, [&](FailurePhrases list) { return text_admits_failure(text, list, false); });
}

bool is_text_column(const cw::WorkSheetColumnV1& column) { return column.kind == cw::WorkSheetColumnKindV1::Text; }

std::optional<std::string> check_reply(const cw::WorkReplyData& reply, const ClaimContext& context) {
  for (std::size_t i = 0; i < reply.figures.size(); ++i) {
    const cw::WorkFigureV1& figure = reply.figures[i];
    // The label is tested against fewer phrases than the value: "unknown" as a value is refused,
    // but a label such as "Unknown callers" passes.
    if (admits(figure.value, {FailurePhrases::NotFound, FailurePhrases::ValueMissing}) ||
        admits(figure.label, {FailurePhrases::NotFound})) {
      return fmt::format(
          "reply: figure {} stands for something that was not found; a figure shows a value that was found. Leave it "
          "out and say what is missing in the text",
          i + 1);
    }
  }
  // Negation counts here, so "Not done yet" passes while "All done" is refused. With no touched
  // names, the headline is not tested.
  if (!context.touched_names.empty() && text_admits_failure(reply.headline, FailurePhrases::Success, true)) {
    return "reply: the headline calls the result finished or checked while a part could not do its job; say what "
           "was found";
  }
  return std::nullopt;
}

std::optional<std::string> check_picks(const cw::WorkPicksData& picks, const ClaimContext& context) {
  for (std::size_t i = 0; i < picks.items.size(); ++i) {
    const cw::WorkPickV1& item = picks.items[i];
    bool not_found = admits(item.name, {FailurePhrases::NotFound}) ||
                     (item.subtitle && admits(*item.subtitle, {FailurePhrases::NotFound})) ||
                     (item.price && admits(item.price->display, {FailurePhrases::NotFound}));
    for (const cw::WorkPickFactV1& fact : item.facts)
      not_found = not_found || admits(fact.value, {FailurePhrases::NotFound});
    if (not_found) {
      return fmt::format(
          "picks: item {} says it could not be found or checked; picks hold only things that were "
          "found. Leave it out",
          i + 1);
    }
    const std::string unsourced = fmt::format(
        "picks: item {} is marked recommended without sources; recommend only what your sources show, and never with "
        "a tag",
        i + 1);
    // A recommendation tag is refused either way; sources only decide which message is given. The
    // `recommended` flag is accepted once there are sources.
    for (const std::string& tag : item.tags) {
      if (!admits(tag, {FailurePhrases::RecommendationTag})) continue;
      if (!context.cites_sources) return unsourced;
      return fmt::format("picks: item {} carries a recommendation as a tag; set recommended on it instead", i + 1);
    }
    if (item.recommended && !context.cites_sources) return unsourced;
  }
  return std::nullopt;
}

std::optional<std::string> check_list(const cw::WorkListData& list, const ClaimContext& context) {
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const std::string title = u8::to_lower_full(list.items[i].title);
    if (!admits(title, {FailurePhrases::Retry, FailurePhrases::NotFound})) continue;
    const bool touched = std::ranges::any_of(context.touched_names, [&](const std::string& name) {
      // An empty name would be found in every title, so it is skipped. The title is in lower case
      // here, so a name with capitals cannot match.
      return !name.empty() && title.find(name) != std::string::npos;
    });
    if (touched) {
      return fmt::format(
          "list: item {} is about work that could not be done; a list holds what was found, and a part's failure "
          "shows on its own row with its fix",
          i + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_sheet(const cw::WorkSheetData& sheet) {
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    const auto& cells = sheet.rows[r].cells;
    // Rows may be shorter or longer than the column list, so both lengths bound the loop.
    for (std::size_t c = 0; c < cells.size() && c < sheet.columns.size(); ++c) {
      if (is_text_column(sheet.columns[c]) && admits(cells[c], {FailurePhrases::NotFound})) {
        return fmt::format("sheet: row {} has a cell that says a value was not found; an unknown cell stays empty",
                           r + 1);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool text_admits_failure(std::string_view text, FailurePhrases phrases, bool negation_aware) {
  // Offsets found below belong to `lower`, not `text`, since lower-casing can change byte lengths.
  // The clause is therefore cut from `lower` too.
  const std::string lower = u8::to_lower_full(text);
  for (const std::string_view phrase : phrase_list(phrases)) {
    for (std::size_t at = lower.find(phrase); at != std::string::npos; at = lower.find(phrase, at + 1)) {
      // This keeps "ready" from matching inside "already".
      if (is_word_char(objects_char_before(lower, at)) || is_word_char(objects_char_at(lower, at + phrase.size())))
        continue;
      // A negated hit does not end the search. In "not ready, now ready" the first hit is skipped,
      // but the second stands in its own clause and counts.
      if (!negation_aware || !clause_negates(clause_before(lower, at))) return true;
    }
  }
  return false;
}

std::optional<std::string> check_object_claims(const cw::WorkArtifactDataV1& data, const ClaimContext& context) {
  if (const auto* reply = std::get_if<cw::WorkReplyData>(&data)) return check_reply(*reply, context);
  if (const auto* picks = std::get_if<cw::WorkPicksData>(&data)) return check_picks(*picks, context);
  if (const auto* list = std::get_if<cw::WorkListData>(&data)) return check_list(*list, context);
  if (const auto* sheet = std::get_if<cw::WorkSheetData>(&data)) return check_sheet(*sheet);
  return std::nullopt;
}

std::optional<ClearedObject> clear_not_found_values(const cw::WorkArtifactDataV1& data, const ClaimContext& context) {
  cw::WorkArtifactDataV1 copy = data;
  std::size_t cleared = 0;
  if (auto* reply = std::get_if<cw::WorkReplyData>(&copy)) {
    // This condition mirrors the one in `check_reply`; if the two drift apart, the check at the
    // end can reject the repaired copy.
    cleared += std::erase_if(reply->figures, [](const cw::WorkFigureV1& figure) {
      return admits(figure.value, {FailurePhrases::NotFound, FailurePhrases::ValueMissing}) ||
             admits(figure.label, {FailurePhrases::NotFound});
    });
  } else if (auto* picks = std::get_if<cw::WorkPicksData>(&copy)) {
    for (cw::WorkPickV1& item : picks->items) {
      cleared += std::erase_if(
          item.facts, [](const cw::WorkPickFactV1& fact) { return admits(fact.value, {FailurePhrases::NotFound}); });
    }
  } else if (auto* sheet = std::get_if<cw::WorkSheetData>(&copy)) {
    for (cw::WorkSheetRowV1& row : sheet->rows) {
      for (std::size_t c = 0; c < row.cells.size() && c < sheet->columns.size(); ++c) {
        if (!is_text_column(sheet->columns[c]) || !admits(row.cells[c], {FailurePhrases::NotFound})) continue;
        // The cell is emptied rather than erased, so that later cells stay under their own
        // columns.
        row.cells[c].clear();
        ++cleared;
      }
    }
  }
  // A pick whose name, subtitle or price says it was not found is left as it is above, so the
  // repeated check refuses the copy and no partial repair is returned.
  if (cleared == 0 || check_object_claims(copy, context)) return std::nullopt;
  return ClearedObject{std::move(copy), cleared, not_found_values_note(cleared)};
}

std::string not_found_values_note(std::size_t count) {
  return fmt::format("{} values that said they were not found (left empty)", count);
}

}  // namespace nomvel::app::work_lead
