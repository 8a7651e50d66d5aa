#pragma once
// Small readers the lead and its neighbours share: list-valued header texts, sentence and piece tests of the lead's
// part check, the screening of an object's record facts, and the searches of a run's steps for a question, its
// answer, the last failed page and the outcome. Each works on what its caller holds and keeps nothing; the tests of
// other layers they need (a failure-admitting value, a price label, a page class) come in as functions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kObjectListItemsMax = 5;
inline constexpr std::size_t kObjectListItemChars = 140;
inline constexpr std::string_view kSiteOpenOption = "Open the page";
inline constexpr std::string_view kSiteNotNowOption = "Not now";

// The names of a skill's `tools` value: brackets off the ends, split at commas, each piece trimmed of white space and
// then of its double quotes, empty pieces dropped; the first `kSkillToolsMax`.
std::vector<std::string> skill_tool_names(std::string_view value);

// Whether a piece of the lower-cased `text` between ".", ";", "!" and newlines that holds no negation ("do not",
// "don't", "never", "without", "no ") passes `accepts`.
bool has_unnegated_sentence(std::string_view text, const std::function<bool(std::string_view)>& accepts);

// The first piece between any of `separators` that is not empty once trimmed of white space, trimmed.
std::optional<std::string> first_text_piece(std::string_view text, std::string_view separators);

using RecordFact = std::pair<std::string, std::string>;
struct RecordFactTests {
  std::function<bool(std::string_view value)> admits_failure;
  std::function<bool(std::string_view lower_label)> is_price_label;
};
// An object's entry by name, with its value's text when the value renders as one.
struct NamedEntryText {
  std::string name;
  std::optional<std::string> text;
};
// The rows worth adding to an object: trimmed label and value both present, a value that admits no failure, no price
// label, no label whose entry (ASCII case ignored) already shows a text, and no pair seen before (`seen` keeps them).
std::vector<RecordFact> screened_record_facts(std::span<const RecordFact> rows, std::span<const NamedEntryText> entries,
                                              std::set<RecordFact>& seen, const RecordFactTests& tests);

// The first five texts not blank once trimmed, each shortened at a word to 140 characters by `shorten`.
std::vector<std::string> object_list_items(std::span<const std::string> texts,
                                           const std::function<std::string(std::string_view, std::size_t)>& shorten);

// The positions of the conversation entries of kind 2, in order.
std::vector<std::size_t> compactable_entry_positions(std::span<const std::uint8_t> entry_kinds);

// The entries at the project's top (no "/" in the path): a file as its path, a folder with "/" after it.
std::vector<std::string> top_level_project_entries(std::span<const core::work::WorkProjectEntryV1> entries);

// The positions of the canvas objects whose state is 1, in order.
std::vector<std::size_t> listed_canvas_objects(std::span<const std::uint8_t> object_states);

// What the shell's timer needs of one page resource of a Work.
struct PageResourceTimes {
  bool idle = true;  // its activity slot holds the idle value
  std::optional<std::chrono::system_clock::time_point> activity_deadline;
  std::optional<std::chrono::system_clock::time_point> stored;
  std::uint8_t phase = 0;
  bool stopped = false;
  std::uint8_t second_phase = 0;
  // The deadline its hand-over clock computes from now; asked only when it counts.
  std::function<std::optional<std::chrono::system_clock::time_point>()> hand_over_deadline;
};
// The earlier of `instant` and the resource's next deadline; on a tie, `instant`.
std::chrono::system_clock::time_point earliest_resource_deadline(std::chrono::system_clock::time_point instant,
                                                                 const PageResourceTimes& resource);

enum class SiteOpenAnswer : std::uint8_t { NeverAsked, Opened, AskedOtherwise };
// "Work could not access {site}. Open its page to try again or resolve the sign-in or human check?"
std::string site_open_question(std::string_view site);
// How the newest such question with the options "Open the page", "Not now" was answered.
SiteOpenAnswer site_open_question_answer(std::span<const core::work::runtime::WorkStepFact> steps,
                                         std::string_view site);

// The answer of the newest answered question that asked exactly `question`, or that asked about using `tool` (a
// connection question whose first option is the tool).
std::optional<std::string> earlier_answer_in_steps(std::span<const core::work::runtime::WorkStepFact> steps,
                                                   std::string_view question, std::string_view tool);
std::optional<std::string> earlier_answer_in_runs(std::span<const core::work::runtime::WorkExecutionFact> requests,
                                                  std::string_view question, std::string_view tool);

struct PageStepTests {
  // The page class of a failed read; 3 is the last class.
  std::function<std::uint8_t(const core::work::runtime::WorkStepFact&)> classify;
  std::function<bool(const core::work::runtime::WorkStepFact& failed, const core::work::runtime::WorkStepFact& other)>
      supersedes;
};
// The newest failed or unknown search, or page read that is of the last class or that no other step supersedes.
const core::work::runtime::WorkStepFact* latest_page_step(std::span<const core::work::runtime::WorkStepFact> steps,
                                                          const PageStepTests& tests);

// The question of the newest unanswered question that is not running.
std::optional<std::string> open_question_of_request(std::span<const core::work::runtime::WorkStepFact> steps);
// The note of the newest finish step with one, else of the newest step with one.
std::optional<std::string> request_outcome_text(std::span<const core::work::runtime::WorkStepFact> steps);

}  // namespace nomvel::app::work_lead
