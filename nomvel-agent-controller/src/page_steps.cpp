/*
 * Carries out page steps for a run: taking a screenshot, handing the page to a person, and
 * answering a pending question from the page. The outside work goes through the ports passed in,
 * while the checks, the order of events and the recording of pauses stay here. The screenshot path
 * uses one request slot on the run, opened before sending and closed on every exit. Both awaiting
 * steps check the run registration again after a wait, as the run may have changed while they were
 * suspended. Small helpers work out the deadlines and read budgets.
 */
#include "nomvel/agent_controller/page_steps.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/agent_controller/decision_turn.hpp"
#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/run_event_race.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"

namespace nomvel::agent_controller {

namespace {

using std::chrono::milliseconds;

// Upper bound on one capture; a nearer run deadline shortens it in screenshot_capture_deadline.
constexpr std::uint64_t kScreenshotLimitMs = 5'000;
// The same two budgets as the decision turn's capture reads.
constexpr ReadBudget kNarrowReadBudget{kCaptureReadBytes, kCaptureReadEntries};
constexpr ReadBudget kWideReadBudget{kRowsCaptureReadBytes, kRowsCaptureReadEntries};
// The wide budget applies from two items upward, and then only if the caller also permits wide
// reads.
constexpr std::int64_t kWideReadItems = 2;
// One attempt gets at most 8 s, and attempts counted from the same start share the 30 s window
// below. extraction_attempt_deadline applies both.
constexpr std::chrono::seconds kExtractionAttemptLimit{8};
constexpr milliseconds kExtractionWindow{30'000};
// Answer codes that check_extraction_request_answer turns into faults; other values pass as
// success.
constexpr std::uint8_t kAnchorNotFound = 7;
constexpr std::uint8_t kNoExtractionRequest = 0;

ControllerFaultKind page_step_unsupported(BrowserOperationKind kind) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::UnsupportedTool, kind));
}

// No step leaves a screenshot request open behind it, whichever way it ends.
struct ScreenshotRequestCloser {
  AgentRunRegistration& run;
  ~ScreenshotRequestCloser() {
    // The slot may already be empty when the scope ends, so it is tested before use.
    if (run.screenshot_request) run.screenshot_request->open = false;
  }
};

// An open request blocks a second one, so a run has one capture in flight at a time. A run without
// an external host needs no consent from one; a run with a host follows its answer.
bool page_step_screenshots_allowed(const StepWaitContext& wait) {
  const bool open = wait.run.screenshot_request && wait.run.screenshot_request->open;
  if (!wait.work.visual_evidence || open) return false;
  return !wait.run.external_host || wait.run.external_host->allows_screenshots();
}

ObservedPageRecord page_step_summary(const PageObservation& observation) {
  return {observation.page_identity, observation.document_identity, frame_summaries(observation.snapshot)};
}

}  // namespace

// Faults accepted here go back as ProposalFeedback from take_screenshot_step, so the step still
// gives an answer. Others, such as Deadline, end the step with an error.
bool screenshot_fault_is_feedback(const ControllerFaultKind& fault) {
  return fault.is(FaultKind::Screenshot) || fault.is(FaultKind::ScreenshotRequest) ||
         fault.is(FaultKind::ContextLost) || fault.is(FaultKind::Context) || fault.is(BrowserFault::Authority);
}

// Works across two clocks: now and the run deadline are time points, while the answer is in the
// milliseconds of clock_ms, so only the remaining duration is carried over. With clock_ms at
// 100000 and 1200 ms left on the run, the window shrinks from 5000 to 1200 and the answer is
// 101200.
ControllerResult<std::uint64_t> screenshot_capture_deadline(std::uint64_t clock_ms, platform::Clock::time_point now,
                                                            std::optional<platform::Clock::time_point> run_deadline) {
  std::uint64_t window = kScreenshotLimitMs;
  if (run_deadline) {
    if (*run_deadline <= now) return std::unexpected(ControllerFaultKind::of(FaultKind::Deadline));
    const auto left = std::chrono::duration_cast<milliseconds>(*run_deadline - now).count();
    // Less than one millisecond left passes the test above but truncates to 0, and counts as
    // expired too.
    if (left <= 0) return std::unexpected(ControllerFaultKind::of(FaultKind::Deadline));
    window = std::min<std::uint64_t>(window, static_cast<std::uint64_t>(left));
  }
  // Subtracting from the maximum keeps the test itself from wrapping, which clock_ms + window
  // could do.
  if (clock_ms > std::numeric_limits<std::uint64_t>::max() - window) return std::unexpected(contract_fault());
  return clock_ms + window;
}

// Asks whether a capture could be built now, without sending it or taking a supervisor sequence: a
// trial request is built with sequence 0 and only its success is kept. The run deadline plays no
// part, so a true answer can still be followed by a deadline fault in capture_page_screenshot.
ControllerResult<bool> screenshot_available(StepWaitContext& wait, ScreenshotPort& port) {
  if (!page_step_screenshots_allowed(wait)) return false;
  if (!wait.work.page_states) return std::unexpected(contract_fault());
  const auto clock_ms = read_work_clock(wait.work);
  if (!clock_ms) return std::unexpected(clock_ms.error());
  if (*clock_ms > std::numeric_limits<std::uint64_t>::max() - kScreenshotLimitMs) {
    return std::unexpected(contract_fault());
  }
  return port.build_screenshot_request(kStepScreenshotLimits, *clock_ms + kScreenshotLimitMs, 0).has_value();
}

ControllerResult<void> record_screenshot_pause(StepWaitContext& wait, const PageObservation& observation) {
  return record_step_pause(wait, observation, kVisualEvidenceOutcome);
}

// Runs one capture from policy question to finished record. A value carries the screenshot, an
// empty optional means that a pause was recorded and no image will come, and an error means that
// the capture failed. The arguments are references held across the wait, so they must outlive the
// coroutine.
asio::awaitable<ControllerResult<std::optional<ScreenshotRecord>>> capture_page_screenshot(
    StepWaitContext& wait, ScreenshotPort& port, const PageObservation& observation, const ScreenshotLimits& limits) {
  using Answer = std::optional<ScreenshotRecord>;
  if (!wait.work.page_states || wait.work.clock == nullptr) co_return std::unexpected(contract_fault());
  const auto clock_ms = read_work_clock(wait.work);
  if (!clock_ms) co_return std::unexpected(clock_ms.error());
  const auto deadline = screenshot_capture_deadline(*clock_ms, wait.work.clock->now(), wait.run.deadline);
  if (!deadline) co_return std::unexpected(deadline.error());
  // The same sequence goes into the policy question and the request, which ties the two together.
  // It is taken even when the policy then refuses.
  const auto sequence = take_supervisor_sequence(wait.run);
  if (!sequence) co_return std::unexpected(sequence.error());
  if (observation.snapshot.frames.empty()) co_return std::unexpected(contract_fault());

  const ScreenshotPolicyAnswer policy = port.screenshot_policy(*sequence, page_step_summary(observation), *deadline);
  if (policy == ScreenshotPolicyAnswer::Refused) {
    co_return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
  }
  // The pause has to be recorded before the empty answer, because take_screenshot_step reads an
  // empty answer as work already paused.
  if (policy == ScreenshotPolicyAnswer::NotNeeded) {
    if (auto paused = record_screenshot_pause(wait, observation); !paused) co_return std::unexpected(paused.error());
    co_return Answer{};
  }
  // Needed after the wait as well: a reply with neither image nor failure is accepted only for a
  // screened request.
  const bool screened = policy == ScreenshotPolicyAnswer::AllowedScreened;
  auto request = port.build_screenshot_request(limits, *deadline, *sequence);
  if (!request) co_return std::unexpected(ControllerFaultKind::with(FaultKind::ScreenshotRequest, request.error()));
  const auto wire = port.encode_screenshot_request(*request, screened);
  if (!wire) co_return std::unexpected(contract_fault());
  // The slot is marked open before sending, so page_step_screenshots_allowed refuses a second
  // request during the whole wait. The closer below covers each later return, and also the
  // destruction of the coroutine while it is suspended.
  wait.run.screenshot_request = request->record;
  wait.run.screenshot_request->open = true;
  const ScreenshotRequestCloser closer{wait.run};

  // When sending fails, the request is closed first. If the port has an answer all the same, the
  // fault is Context, which becomes feedback; otherwise it is a contract fault, which ends the
  // step.
  if (port.send_screenshot_request(*wire) != kScreenshotSent) {
    if (auto closed = close_screenshot_request(wait.run); !closed) co_return std::unexpected(closed.error());
    co_return std::unexpected(port.screenshot_answered() ? ControllerFaultKind::of(FaultKind::Context)
                                                         : contract_fault());
  }
  auto event = co_await wait.events.next_run_event();
  if (!event) co_return std::unexpected(event.error());
  // Only this alternative is the screenshot reply. Another event goes to settle_run_event and ends
  // the capture with the resulting fault; the wait is not repeated.
  const auto* reply_event = std::get_if<RuntimeData<3>>(&event->body);
  if (reply_event == nullptr) co_return std::unexpected(settle_run_event(wait.run, std::move(*event)));
  const RuntimeData<3> reply_data = *reply_event;
  // An external host must accept the result before the reply is read. If it refuses, closing the
  // request is left to the closer.
  if (wait.run.external_host) {
    if (auto accepted = wait.run.external_host->accept_screenshot_result(); !accepted) {
      co_return std::unexpected(accepted.error());
    }
  }
  if (auto closed = close_screenshot_request(wait.run); !closed) co_return std::unexpected(closed.error());

  const ScreenshotReply reply = port.read_screenshot_reply(reply_data);
  // The reply is registered before it is judged, and a reported failure comes first. Without one,
  // the reply becomes a pause only if the request was screened and the port confirms that the
  // image is unneeded; a plain request must bring an image or a failure.
  if (!reply.has_image) {
    if (!port.register_screenshot_result(reply_data)) co_return std::unexpected(contract_fault());
    if (reply.failure) co_return std::unexpected(ControllerFaultKind::with(FaultKind::Screenshot, *reply.failure));
    if (!screened) co_return std::unexpected(contract_fault());
    if (!wait.work.page_states) co_return std::unexpected(contract_fault());
    if (!port.image_unneeded()) co_return std::unexpected(contract_fault());
    if (auto paused = record_screenshot_pause(wait, observation); !paused) co_return std::unexpected(paused.error());
    co_return Answer{};
  }
  // Reported as ContextLost, which screenshot_fault_is_feedback accepts, so a failed conversion
  // does not end the step with an error.
  auto record = port.convert_screenshot_result(reply_data);
  if (!record) co_return std::unexpected(ControllerFaultKind::of(FaultKind::ContextLost));
  co_return Answer{std::move(*record)};
}

// Captures the page and passes the image to the port's screenshot turn, whose answer becomes the
// answer of the step. Permission is checked here again, so the step does not depend on an earlier
// call to screenshot_available.
asio::awaitable<ControllerResult<PageStepAnswer>> take_screenshot_step(StepWaitContext& wait, ScreenshotPort& port,
                                                                       const PageObservation& observation) {
  if (auto same = check_page_identity(wait.page, wait.run); !same) co_return std::unexpected(same.error());
  if (!page_step_screenshots_allowed(wait))
    co_return std::unexpected(page_step_unsupported(BrowserOperationKind::Screenshot));
  auto captured = co_await capture_page_screenshot(wait, port, observation, kStepScreenshotLimits);
  if (!captured) {
    if (screenshot_fault_is_feedback(captured.error())) {
      co_return ProposalFeedback{BrowserOperationKind::Screenshot, captured.error()};
    }
    co_return std::unexpected(captured.error());
  }
  if (!*captured) co_return WorkPaused{};
  // The capture may have suspended, so the registration, the discovered work and the clock are
  // checked anew before the image is used.
  if (auto valid = verify_run_registration(wait.run, &wait.events); !valid) co_return std::unexpected(valid.error());
  if (auto synced = wait.page.sync_discovered_work(); !synced) co_return std::unexpected(synced.error());
  if (!wait.work.page_states) co_return std::unexpected(contract_fault());
  if (auto clock_ms = read_work_clock(wait.work); !clock_ms) co_return std::unexpected(clock_ms.error());
  // The image has to pass this check before it is moved into the turn below; after the move,
  // captured no longer holds a usable record.
  if (!port.fetch_policy_image(**captured)) {
    co_return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
  }
  auto turn =
      co_await race_with_run_events(port.screenshot_turn(std::move(**captured)), nullptr, wait.run, wait.events);
  if (!turn) co_return std::unexpected(turn.error());
  co_return std::move(*turn);
}

// Pauses the work for a person and returns the reason from the proposal. Recording the pause comes
// last, so a handover refused by one of the checks records nothing.
ControllerResult<std::uint8_t> hand_page_to_person(StepWaitContext& wait, const ShowForHumanProposal& proposal,
                                                   const PageObservation& observation, bool acknowledged) {
  if (auto same = check_page_identity(wait.page, wait.run); !same) return std::unexpected(same.error());
  // Work with an outcome already pending is refused, so that no second one is recorded on top of
  // it.
  if (!wait.page.settle_option() || wait.work.pending_outcome) {
    return std::unexpected(page_step_unsupported(BrowserOperationKind::ShowForHuman));
  }
  if (proposal.kind != BrowserOperationKind::ShowForHuman) return std::unexpected(contract_fault());
  if (!acknowledged) return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
  if (auto recorded = record_step_pause(wait, observation, proposal.reason); !recorded) {
    return std::unexpected(recorded.error());
  }
  return proposal.reason;
}

// With wide reads permitted, two items get the wide budget and one item the narrow one; without
// permission the count makes no difference.
ReadBudget extraction_read_budget(bool wide_reads, std::int64_t item_count) {
  return wide_reads && item_count >= kWideReadItems ? kWideReadBudget : kNarrowReadBudget;
}

// Picks the earliest of up to four limits: 8 s from now, the end of the 30 s window since the
// start, the registration deadline and the grant end. An extraction begun 25 s ago gets now + 5 s,
// and one begun 31 s ago gets now itself. An absent limit does not count, and one already past is
// returned as it is, so the answer can lie before now.
platform::Clock::time_point extraction_attempt_deadline(
    platform::Clock::time_point now, platform::Clock::time_point began,
    std::optional<platform::Clock::time_point> registration_deadline,
    std::optional<platform::Clock::time_point> grant_end) {
  // A start later than now counts as no time spent, which keeps the window from growing beyond 30
  // s.
  const auto spent = now > began ? now - began : platform::Clock::time_point::duration::zero();
  const auto window_left =
      spent < kExtractionWindow ? kExtractionWindow - spent : platform::Clock::time_point::duration::zero();
  auto deadline = std::min(now + kExtractionAttemptLimit, now + window_left);
  if (registration_deadline) deadline = std::min(deadline, *registration_deadline);
  if (grant_end) deadline = std::min(deadline, *grant_end);
  return deadline;
}

ControllerResult<void> check_extraction_request_answer(std::uint8_t answer) {
  if (answer == kAnchorNotFound) return std::unexpected(continuation_fault());
  if (answer == kNoExtractionRequest) return std::unexpected(contract_fault());
  return {};
}

// The count is the one before the coming turn: with a limit of 3, a count of 2 passes and 3 is
// refused. A limit of 0 admits no turn.
ControllerResult<void> check_extract_turns(std::uint8_t used, std::uint8_t limit) {
  if (used >= limit) return std::unexpected(ControllerFaultKind::browser(BrowserFault::TurnLimit));
  return {};
}

// Writes the attempt to the ledger where it can. Without a clock reading or page states it returns
// success and writes nothing, so a missing reading does not spoil an answer already accepted; a
// failed registration check is returned as an error.
ControllerResult<void> record_extraction_attempt(StepWaitContext& wait, ExtractionPort& port, std::size_t rows) {
  const ExtractionSchemaRef schema = port.schema();
  if (!wait.work.visual_evidence || !schema.asks_for_record) return {};
  if (auto valid = verify_run_registration(wait.run, &wait.events); !valid) return valid;
  if (!wait.work.page_states || check_work_liveness(wait.work) || wait.work.clock == nullptr) return {};
  const auto clock_ms = read_work_clock(wait.work);
  if (!clock_ms) return {};
  const auto now = wait.work.clock->now();
  const auto deadline = extraction_attempt_deadline(now, port.extraction_began(), wait.run.deadline, port.grant_end());
  port.record_extraction_in_ledger({schema, rows, *clock_ms, now, deadline});
  return {};
}

// Answers the pending question from the observed page and returns the number of rows collected.
// The order matters: the observation is acknowledged before the call, the answer is accepted
// before rows are collected, and the question is cleared only after the attempt is recorded, so an
// earlier error does not clear it here.
asio::awaitable<ControllerResult<std::size_t>> answer_from_page(StepWaitContext& wait, ExtractionPort& port,
                                                                const PageObservation& observation) {
  if (auto synced = wait.page.sync_discovered_work(); !synced) co_return std::unexpected(synced.error());
  if (!port.holds_pending_question() || !wait.work.page_states) co_return std::unexpected(contract_fault());
  // The image route needs both visual evidence on the work and a port that can use it.
  const bool image_route = wait.work.visual_evidence && port.image_route_usable();
  if (!port.top_frame_observation_ack(observation)) co_return std::unexpected(contract_fault());
  auto rows = co_await race_with_run_events(port.answer_call(image_route), nullptr, wait.run, wait.events);
  if (!rows) co_return std::unexpected(rows.error());
  // This also catches an empty list, since none_of is true for an empty range. A single row with a
  // value is enough to go on.
  if (std::ranges::none_of(*rows, [](const AnswerRow& row) { return row.value.has_value(); })) {
    co_return std::unexpected(ControllerFaultKind::browser(BrowserFault::NoExtractionEvidence));
  }
  if (auto accepted = port.accept_answer(*rows); !accepted) co_return std::unexpected(accepted.error());
  if (port.submission_state() != kSubmissionAccepted) co_return std::unexpected(contract_fault());
  // The page or the run may have changed during the call, so both are checked again before rows
  // are collected for this observation.
  if (auto same = check_page_identity(wait.page, wait.run); !same) co_return std::unexpected(same.error());
  if (auto valid = verify_run_registration(wait.run, &wait.events); !valid) co_return std::unexpected(valid.error());
  const auto collected = port.collect_extraction_rows(observation);
  if (!collected) co_return std::unexpected(contract_fault());
  if (auto recorded = record_extraction_attempt(wait, port, *collected); !recorded) {
    co_return std::unexpected(recorded.error());
  }
  port.clear_pending_question();
  // Zero rows is still a success, only without a journal event. The question is already cleared
  // here, so a failed push does not bring it back.
  if (*collected > 0) {
    // The state itself is not used; the call makes sure that there is a current page before the
    // event is written.
    if (auto state = current_page_state(wait.work); !state) co_return std::unexpected(state.error());
    if (auto logged = push_work_event(wait.journal, port.answer_event(*collected)); !logged) {
      co_return std::unexpected(logged.error());
    }
  }
  co_return *collected;
}

// Without a '#', find returns the largest size value and min turns it into the full length, so the
// text comes back whole; "a/b#c" gives "a/b". The result points into the caller's text and must
// not outlive it.
std::string_view address_without_fragment(std::string_view address) {
  return address.substr(0, std::min(address.find('#'), address.size()));
}

}  // namespace nomvel::agent_controller
