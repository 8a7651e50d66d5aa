#pragma once
// The report a part's hands give the lead when their steps are done: one line per item saying what became of it,
// the end status the step loop's answer comes to, the usage carried to the lead run once, and the marks the part's
// stored steps raise on the lead run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/site_entry.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::app::work_lead {

// One line of the report; `not_run` is 1 when the message says the item did not run or gives the part's note.
struct HandLine {
  std::string label;
  std::string message;
  std::uint8_t not_run = 0;
  friend bool operator==(const HandLine&, const HandLine&) = default;
};

inline constexpr std::string_view kHandNotRunText = "Not run: the part's budget or steps are spent";

// The line of an item no step answered: the part's oldest note, else the not-run text; flagged not run either way.
HandLine unmatched_hand_line(std::string label, const std::vector<std::string>& notes);
// Ends the last line with the oldest note unless it already holds it.
void append_last_note(std::vector<HandLine>& lines, const std::vector<std::string>& notes);

// A redirect a page read met: where it led, whether the read followed it, and the steps on each side.
struct HandRedirect {
  std::string target;
  bool followed = false;
  std::optional<core::work::ids::WorkStepId> read_by;
  core::work::ids::WorkStepId met_at;
};
struct RedirectChain {
  core::work::ids::WorkStepId last;
  std::vector<core::work::ids::WorkStepId> steps;
  std::optional<std::string> final_address;
  std::optional<std::string> unfollowed;
};
// Follows the redirects from the matched step through the part's new steps; a target no new step read, or one the
// read did not follow, ends the chain as the unfollowed address. A chain never visits a step twice.
RedirectChain follow_hand_redirects(const core::work::ids::WorkStepId& start,
                                    const std::vector<HandRedirect>& redirects,
                                    const std::vector<core::work::ids::WorkStepId>& new_steps);
// "{address} redirects to {final}; this is a read of {final}.\n{message}" for an address item that reached a final
// address, and "\nRead {unfollowed} if it is what you need: this read did not follow the redirect there." after it
// for a redirect left unfollowed.
std::string with_redirect_sentences(std::string message, const std::optional<std::string>& item_address,
                                    const RedirectChain& chain);

// What the step loop's answer comes to: the end status, whether the lead run records "may have been charged", and
// the hands_failed line for a failed loop.
struct HandsLoopEnd {
  HandsEndStatus status = HandsEndStatus::None;
  bool may_have_been_charged = false;
  std::optional<std::string> failed_line;
  friend bool operator==(const HandsLoopEnd&, const HandsLoopEnd&) = default;
};
// `failed` set: `code` is a store failure (Invalid, Capacity and Unavailable go on with the lines, OutcomeUnknown
// too but charged, the rest Failed); clear: `code` is a `HandsEndStatus`, OutcomeUnknown being charged and 5.
HandsLoopEnd hands_status_after_loop(bool failed, std::uint8_t code);
// "work: phase=lead event=hands_ended status={status} part={true|false}".
std::string hands_ended_line(HandsEndStatus status, bool part);

struct HandUsage {
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
  bool may_have_been_charged = false;
  friend bool operator==(const HandUsage&, const HandUsage&) = default;
};
// What the hands used beyond what the part already carried to the lead run (never below zero), with the hands'
// charged flag; `reported` becomes the hands' totals, so each unit is carried once however often this runs.
HandUsage carry_part_usage(HandUsage& reported, const HandUsage& hands);

// One of the three stored page texts that raise the lead run's page-storage attention, compared exactly.
bool is_page_storage_attention_text(std::string_view text);

}  // namespace nomvel::app::work_lead
