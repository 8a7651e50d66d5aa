#pragma once
// The steps that look at the page on the model's behalf without acting on it: the screenshot, the hand-over of the
// page to the person, and the budgets and deadlines of an extraction. Screenshot faults of the five kinds the model
// can work around never end the task: they go back to the model as feedback on its proposal.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "nomvel/agent_controller/seams/extract_step.hpp"
#include "nomvel/agent_controller/seams/extraction_port.hpp"
#include "nomvel/agent_controller/seams/screenshot_port.hpp"
#include "nomvel/agent_controller/settle_waits.hpp"

namespace nomvel::agent_controller {

inline constexpr ScreenshotLimits kStepScreenshotLimits{};
inline constexpr std::chrono::milliseconds kScreenshotCaptureLimit{5'000};
inline constexpr std::uint8_t kVisualEvidenceOutcome = 4;

// A refused or failed proposal told back to the model, which proposes again.
struct ProposalFeedback {
  BrowserOperationKind proposal = BrowserOperationKind::Screenshot;
  ControllerFaultKind fault;
  friend bool operator==(const ProposalFeedback&, const ProposalFeedback&) = default;
};
// The step paused the work: its pending outcome is recorded and the task ends.
struct WorkPaused {
  friend bool operator==(const WorkPaused&, const WorkPaused&) = default;
};
using PageStepAnswer = std::variant<StepOutcome, ProposalFeedback, WorkPaused>;

// The faults a screenshot may end with that go back to the model instead of ending the task.
bool screenshot_fault_is_feedback(const ControllerFaultKind& fault);

// The capture's deadline on the run clock: the reading plus the smaller of the run's time left and 5,000 ms. No time
// left is Deadline; a sum past the clock's range Contract.
ControllerResult<std::uint64_t> screenshot_capture_deadline(std::uint64_t clock_ms, platform::Clock::time_point now,
                                                            std::optional<platform::Clock::time_point> run_deadline);

// Whether the work could take a screenshot now: screenshots on, none open, the host willing, and the policy able to
// build a probe request. A clock reading within 5,000 ms of its largest value is Contract.
ControllerResult<bool> screenshot_available(StepWaitContext& wait, ScreenshotPort& port);
// Journals a pause for visual evidence (event 32 with kind 4) and records the pending outcome with kind 4.
ControllerResult<void> record_screenshot_pause(StepWaitContext& wait, const PageObservation& observation);
// One screenshot of the page under the limits; none when the policy found it not needed (the pause recorded). The
// request opened for it is closed on every path.
asio::awaitable<ControllerResult<std::optional<ScreenshotRecord>>> capture_page_screenshot(
    StepWaitContext& wait, ScreenshotPort& port, const PageObservation& observation, const ScreenshotLimits& limits);
// The Screenshot operation: the capture, then the model turn that carries the image.
asio::awaitable<ControllerResult<PageStepAnswer>> take_screenshot_step(StepWaitContext& wait, ScreenshotPort& port,
                                                                       const PageObservation& observation);

struct ShowForHumanProposal {
  BrowserOperationKind kind = BrowserOperationKind::ShowForHuman;
  std::uint8_t reason = 0;
};
// Hands the page to the person: journals event 32 with the reason and records it as the pending outcome, with the
// external host's page record. `acknowledged` is whether the look carries the acknowledgement the model saw.
ControllerResult<std::uint8_t> hand_page_to_person(StepWaitContext& wait, const ShowForHumanProposal& proposal,
                                                   const PageObservation& observation, bool acknowledged);

struct ReadBudget {
  std::size_t bytes = 0;
  std::size_t items = 0;
  friend bool operator==(const ReadBudget&, const ReadBudget&) = default;
};
// 49,152 bytes and 256 items; 131,072 and 768 for a schema marked for wide reads with at least 2 items.
ReadBudget extraction_read_budget(bool wide_reads, std::int64_t item_count);
// A granted Snapshot's read: the same two budgets, the wide one for a work bound to one page grant that allows 2 or
// more reads.
inline ReadBudget snapshot_read_budget(bool bound_to_one_grant, std::int64_t grant_reads) {
  return extraction_read_budget(bound_to_one_grant, grant_reads);
}
// The earliest of the registration's deadline, now + 8 s, now + what is left of 30 s since the extraction began and
// the grant's end.
platform::Clock::time_point extraction_attempt_deadline(
    platform::Clock::time_point now, platform::Clock::time_point began,
    std::optional<platform::Clock::time_point> registration_deadline,
    std::optional<platform::Clock::time_point> grant_end);
// The extraction request builder's answer: 7 (anchor not found) is Browser(Continuation), 0 Contract, both with
// their sites.
ControllerResult<void> check_extraction_request_answer(std::uint8_t answer);
// An Extract needs a turn left: used turns not below the limit is Browser(TurnLimit).
ControllerResult<void> check_extract_turns(std::uint8_t used, std::uint8_t limit);

// Records an extraction attempt in the page's ledger, with its deadline, when the work keeps visual evidence and
// the schema asks for a record; a work no longer live or without a clock reading records nothing.
ControllerResult<void> record_extraction_attempt(StepWaitContext& wait, ExtractionPort& port, std::size_t rows);
// The direct answer to the work port's question from the page: the answer call, raced against the run's events,
// must carry a value in some row; the port accepts and submits it and the rows are collected and recorded. Answers
// the row count.
asio::awaitable<ControllerResult<std::size_t>> answer_from_page(StepWaitContext& wait, ExtractionPort& port,
                                                                const PageObservation& observation);

// The Extract operation: a bounded read of the acknowledged look, the page's listing (a pause or a challenge wait
// first when the page asks for one), the extraction request with a fresh look, visual evidence when the schema
// wants it (dropped on the five screenshot faults), the model's extraction call raced against the run's events,
// and the port's acceptance; answers the step's look, or the work paused.
asio::awaitable<ControllerResult<PageStepAnswer>> run_extract_step(StepWaitContext& wait, ExtractionPort& answers,
                                                                   ExtractStepPort& port, ScreenshotPort& screenshots,
                                                                   const PageObservation& observation);

// The address with its fragment and its "#" removed; an address without one unchanged.
std::string_view address_without_fragment(std::string_view address);

}  // namespace nomvel::agent_controller
