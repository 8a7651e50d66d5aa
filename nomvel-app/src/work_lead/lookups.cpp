/*
 * Answers small questions for a work run by scanning text, record facts, canvas data and stored
 * steps, and keeps no state between calls. The text helpers share one splitter, whose visitor ends
 * the scan by answering true. The step lookups walk their spans from the back, so they rely on
 * steps and requests being ordered oldest to newest, and the last match decides. Results are fresh
 * copies, except for the step pointer from latest_page_step, which points into the caller's span.
 * The caller's `seen` set is the one argument that gets changed.
 */
#include "nomvel/app/work_lead/lookups.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "nomvel/app/work_lead/skills.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace rt = core::work::runtime;
using core::utf8::trim_white_space;

// Matched byte for byte as substrings, so the text has to be in lower case for these to hit. The
// trailing space in "no " keeps words such as "now" and "note" from counting.
constexpr std::array<std::string_view, 5> kNegations = {"do not", "don't", "never", "without", "no "};

// Calls `visit` with each piece of `text` between the characters of `separators`, in order, until it answers true.
template <typename Visit>
bool lookup_each_piece(std::string_view text, std::string_view separators, Visit&& visit) {
  while (true) {
    const std::size_t end = text.find_first_of(separators);
    // Visiting comes before the end test so that the last piece, which no separator follows, is
    // seen too. Empty pieces are passed on: "a,,b" gives "a", "" and "b", and empty text gives one
    // empty piece.
    if (visit(text.substr(0, end))) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

const rt::step_kind::Ask* lookup_ask(const rt::WorkStepFact& step) {
  return std::get_if<rt::step_kind::Ask>(&step.kind);
}

}  // namespace

std::vector<std::string> skill_tool_names(std::string_view value) {
  while (value.starts_with('[')) value.remove_prefix(1);
  while (value.ends_with(']')) value.remove_suffix(1);
  std::vector<std::string> names;
  // For `["read", "write"]` the brackets are gone by now, the comma splits the rest, and each
  // piece loses its outer spaces before its quotes, giving read and write. Trimming has to come
  // first, or the space before "write" would hide its quote.
  lookup_each_piece(value, ",", [&names](std::string_view piece) {
    piece = trim_white_space(piece);
    while (piece.starts_with('"')) piece.remove_prefix(1);
    while (piece.ends_with('"')) piece.remove_suffix(1);
    if (!piece.empty()) names.emplace_back(piece);
    // Answering true at the cap ends the split, so later names are dropped. Repeated names are
    // kept and count toward the cap.
    return names.size() == kSkillToolsMax;
  });
  return names;
}

bool has_unnegated_sentence(std::string_view text, const std::function<bool(std::string_view)>& accepts) {
  // With "do not search. open the page" the first piece is rejected without calling `accepts`, and
  // the second is passed on with its leading space. A negation anywhere in a piece rules out the
  // whole piece.
  return lookup_each_piece(text, ".;\n!", [&accepts](std::string_view piece) {
    const bool negated = std::ranges::any_of(
        kNegations, [piece](std::string_view negation) { return piece.find(negation) != std::string_view::npos; });
    return !negated && accepts(piece);
  });
}

std::optional<std::string> first_text_piece(std::string_view text, std::string_view separators) {
  std::optional<std::string> first;
  lookup_each_piece(text, separators, [&first](std::string_view piece) {
    piece = trim_white_space(piece);
    if (!piece.empty()) first.emplace(piece);
    return first.has_value();
  });
  return first;
}

// `seen` carries over between calls, so a fact already returned for one set of rows is left out of
// the next. Facts that are screened out are not added to it.
std::vector<RecordFact> screened_record_facts(std::span<const RecordFact> rows, std::span<const NamedEntryText> entries,
                                              std::set<RecordFact>& seen, const RecordFactTests& tests) {
  std::vector<RecordFact> out;
  for (const auto& [raw_label, raw_value] : rows) {
    const std::string_view label = trim_white_space(raw_label);
    const std::string_view value = trim_white_space(raw_value);
    if (label.empty() || value.empty()) continue;
    // Both tests are optional, and an unset one screens nothing.
    if (tests.admits_failure && tests.admits_failure(value)) continue;
    if (tests.is_price_label && tests.is_price_label(core::utf8::ascii_lower(label))) continue;
    // An entry hides a fact only if it has text; a named entry without text lets the recorded fact
    // through.
    const bool shown = std::ranges::any_of(entries, [label](const NamedEntryText& entry) {
      return entry.text && core::utf8::ascii_iequals(entry.name, label);
    });
    if (shown) continue;
    RecordFact fact{std::string(label), std::string(value)};
    // The set takes a copy, so moving the fact into the result leaves the stored one intact.
    // Because both parts were trimmed first, " L " and "L" under the same label count as one fact.
    if (seen.insert(fact).second) out.push_back(std::move(fact));
  }
  return out;
}

std::vector<std::string> object_list_items(std::span<const std::string> texts,
                                           const std::function<std::string(std::string_view, std::size_t)>& shorten) {
  std::vector<std::string> items;
  for (const std::string& text : texts) {
    // The cap counts accepted items, so blank texts do not use up places.
    if (items.size() == kObjectListItemsMax) break;
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) continue;
    items.push_back(shorten(trimmed, kObjectListItemChars));
  }
  return items;
}

std::vector<std::size_t> compactable_entry_positions(std::span<const std::uint8_t> entry_kinds) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < entry_kinds.size(); ++i) {
    if (entry_kinds[i] == 2) positions.push_back(i);
  }
  return positions;
}

std::vector<std::string> top_level_project_entries(std::span<const core::work::WorkProjectEntryV1> entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    // A slash marks an entry inside a folder: folder "src" is listed as "src/", while
    // "src/main.cpp" is skipped.
    if (entry.path.find('/') != std::string::npos) continue;
    out.push_back(entry.kind == core::work::WorkProjectEntryKindV1::Folder ? entry.path + "/" : entry.path);
  }
  return out;
}

std::vector<std::size_t> listed_canvas_objects(std::span<const std::uint8_t> object_states) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < object_states.size(); ++i) {
    if (object_states[i] == 1) positions.push_back(i);
  }
  return positions;
}

// The result is never later than `instant`. With instant 100, activity deadline 80 and stored 60
// it is 60; in phase 5 the stored time is ignored and it is 80.
std::chrono::system_clock::time_point earliest_resource_deadline(std::chrono::system_clock::time_point instant,
                                                                 const PageResourceTimes& resource) {
  if (resource.idle) return instant;
  std::optional<std::chrono::system_clock::time_point> next = resource.activity_deadline;
  const auto fold = [&next](std::optional<std::chrono::system_clock::time_point> candidate) {
    if (candidate && (!next || *candidate < *next)) next = candidate;
  };
  if (resource.phase != 5) fold(resource.stored);
  if (!resource.stopped && resource.second_phase != 10 && resource.hand_over_deadline) {
    fold(resource.hand_over_deadline());
  }
  return next && *next < instant ? *next : instant;
}

// site_open_question_answer finds earlier questions by comparing their prompt with this exact
// text, so a change of wording makes questions already stored count as never asked.
std::string site_open_question(std::string_view site) {
  std::string out = "Work could not access ";
  out += site;
  out += ". Open its page to try again or resolve the sign-in or human check?";
  return out;
}

SiteOpenAnswer site_open_question_answer(std::span<const rt::WorkStepFact> steps, std::string_view site) {
  const std::string question = site_open_question(site);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const auto* ask = lookup_ask(*it);
    if (!ask || ask->purpose != core::work::runtime::WorkAskPurposeV1::Confirm || ask->prompt != question) continue;
    // The same prompt with other options, or the same options in another order, is not taken as
    // this question, and the search goes on to earlier steps.
    if (ask->options.size() != 2 || ask->options[0] != kSiteOpenOption || ask->options[1] != kSiteNotNowOption) {
      continue;
    }
    // The last matching question settles the result: if it is unanswered, declined or did not
    // succeed, an earlier opening no longer counts.
    const bool opened = it->status == rt::WorkStepStatus::Succeeded && ask->answer == kSiteOpenOption;
    return opened ? SiteOpenAnswer::Opened : SiteOpenAnswer::AskedOtherwise;
  }
  return SiteOpenAnswer::NeverAsked;
}

std::optional<std::string> earlier_answer_in_steps(std::span<const rt::WorkStepFact> steps, std::string_view question,
                                                   std::string_view tool) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const auto* ask = lookup_ask(*it);
    if (!ask || !ask->answer) continue;
    // A connection question matches by its first option, the tool, even when its prompt is worded
    // differently.
    const bool about_tool = ask->purpose == core::work::runtime::WorkAskPurposeV1::Connection &&
                            !ask->options.empty() && ask->options.front() == tool;
    if (ask->prompt == question || about_tool) return *ask->answer;
  }
  return std::nullopt;
}

std::optional<std::string> earlier_answer_in_runs(std::span<const rt::WorkExecutionFact> requests,
                                                  std::string_view question, std::string_view tool) {
  // Later requests are searched first, so their answers win over those of earlier ones.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (auto answer = earlier_answer_in_steps(it->steps, question, tool)) return answer;
  }
  return std::nullopt;
}

// The returned pointer is valid only as long as the storage behind `steps`.
const rt::WorkStepFact* latest_page_step(std::span<const rt::WorkStepFact> steps, const PageStepTests& tests) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->status != rt::WorkStepStatus::Failed && it->status != rt::WorkStepStatus::OutcomeUnknown) continue;
    if (std::holds_alternative<rt::step_kind::Search>(it->kind)) return &*it;
    if (!std::holds_alternative<rt::step_kind::Read>(it->kind)) continue;
    // This class is returned before the superseded test, so no other step can displace it.
    if (tests.classify && tests.classify(*it) == 3) return &*it;
    // The failed read is compared with all other steps, earlier ones included. If one supersedes
    // it, the scan moves on to older steps.
    const bool superseded = tests.supersedes && std::ranges::any_of(steps, [&](const rt::WorkStepFact& other) {
                              return &other != &*it && tests.supersedes(*it, other);
                            });
    if (!superseded) return &*it;
  }
  return nullptr;
}

std::optional<std::string> open_question_of_request(std::span<const rt::WorkStepFact> steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const auto* ask = lookup_ask(*it);
    if (ask && !ask->answer && it->status != rt::WorkStepStatus::Running) return ask->prompt;
  }
  return std::nullopt;
}

std::optional<std::string> request_outcome_text(std::span<const rt::WorkStepFact> steps) {
  // Finishing notes get a pass of their own, so one wins even over a later step's note; the second
  // pass falls back to the last note of any kind.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->note && std::holds_alternative<rt::step_kind::Finish>(it->kind)) return *it->note;
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->note) return *it->note;
  }
  return std::nullopt;
}

}  // namespace nomvel::app::work_lead
