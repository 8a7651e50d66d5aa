/*
 * Turns a page task's failure into a fixed sentence and builds the diagnostic lines for lead
 * events and agent browser refusals. The line builders are pure, and the log functions only pass
 * their result to the diagnostic writer, so the wording can be checked without logging.
 */
#include "nomvel/desktop/work_texts.hpp"

#include <array>

#include "nomvel/base/log_line.hpp"

namespace nomvel::desktop {

namespace work_texts {

// Indexed by the numeric value of PageTaskFailure, so the rows must stand in the enum's order.
constexpr std::array<std::string_view, 17> kPageTaskReasons = {
    "Work could not bind its decision to the current page state; this does not establish a site loading failure",
    "Work refused the action in this task phase",
    "The page took too long",
    "Work could not safely bind a screenshot to the current page observation",
    "The page did not settle while it was being read",
    "The page redirects elsewhere",
    "An action on the page did not work",
    "Work could not encode the page request",
    "The page led somewhere the read may not follow",
    "Work could not validate the extracted records; this does not mean the page had fewer matches",
    "Work did not obtain enough page evidence to extract the requested records",
    "Work could not validate the page operation's authority",
    "The page agent kept proposing an action the page refuses",
    "The page stopped showing new information",
    "The page needed more steps than one read allows",
    "Work could not preserve the extracted page result",
    "Work could not validate its internal page-task contract",
};
// Ties the length to the last enumerator, here 16 + 1 == 17. It checks the count alone: the order
// is kept by hand.
static_assert(static_cast<std::size_t>(PageTaskFailure::ContractBroken) + 1 == kPageTaskReasons.size());

}  // namespace work_texts

std::string_view page_task_reason_text(PageTaskFailure failure) {
  const auto at = static_cast<std::size_t>(failure);
  // A value outside the table, such as 17 from a cast, gets the fallback text instead of an
  // out-of-range read.
  return at < work_texts::kPageTaskReasons.size() ? work_texts::kPageTaskReasons[at] : kPageTaskFallbackReason;
}

std::string lead_run_event_line(std::string_view event) { return "work: phase=lead event=" + std::string(event); }

std::string agent_browser_refusal_line(std::string_view refusal) {
  return "work: phase=agent_browser refused=" + std::string(refusal);
}

void log_lead_run_event(std::string_view event) { base::write_work_diagnostic(lead_run_event_line(event)); }

void log_agent_browser_refusal(std::string_view refusal) {
  base::write_work_diagnostic(agent_browser_refusal_line(refusal));
}

}  // namespace nomvel::desktop
