#pragma once
// What the person is told when a durable page task of Work ends without the result it was asked for, one sentence
// (without a final full stop) per kind of failure, and the two diagnostic lines Work writes while it runs.

#include <cstdint>
#include <string>
#include <string_view>

namespace nomvel::desktop {

// The failures of a page task, as the person is told them. Several runtime failures map onto one of these.
enum class PageTaskFailure : std::uint8_t {
  DecisionNotBound,       // a decision failed to tie to the page in its current state
  RefusedInPhase,         // the action is not allowed in the task's current phase
  TimedOut,               // a time limit ran out
  ScreenshotNotBound,     // a screenshot failed to tie to the observation
  NotSettled,             // the page kept changing
  Redirected,             // a redirect took the read away
  ActionFailed,           // a page action failed
  RequestNotEncoded,      // building the request to the page failed
  NavigationLeft,         // navigation left the allowed area
  RecordsNotValidated,    // extracted records failed validation
  TooLittleEvidence,      // too little evidence for the extraction
  AuthorityNotValidated,  // the check of the operation's authority failed
  RefusedActionRepeated,  // the agent repeated a refused action
  NoProgress,             // reading made no further progress
  StepBudgetSpent,        // the step budget of one read ran out
  ResultNotKept,          // keeping the result failed
  ContractBroken,         // an internal consistency check failed
};

inline constexpr std::string_view kPageTaskFallbackReason = "The page could not be read";

// The sentence of the failure; the fallback for a value outside the enumeration.
std::string_view page_task_reason_text(PageTaskFailure failure);

// "work: phase=lead event=<event>", the event's diagnostic text as the runtime formats it.
std::string lead_run_event_line(std::string_view event);
// "work: phase=agent_browser refused=<refusal>", the refusal text unchanged.
std::string agent_browser_refusal_line(std::string_view refusal);
// Both through the Work run's diagnostic sink.
void log_lead_run_event(std::string_view event);
void log_agent_browser_refusal(std::string_view refusal);

}  // namespace nomvel::desktop
