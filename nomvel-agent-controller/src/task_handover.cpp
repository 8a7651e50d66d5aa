/*
 * Ends a task: hands the page over to the supervisor, settles the progress and audit, closes the
 * context's mailbox and publishes the result. finish_agent_task moves the page core out of the
 * work, closes its browser context, sends the handover under a lease and waits for the reply. The
 * lease goes from Idle or Retry to Requested, Sent and Taken, and each step refuses a lease in the
 * wrong state. settle_agent_task_progress then finishes the progress and goes on into
 * run_scoped_agent_context, which needs the outcome slot and retained block that the earlier stage
 * left in the work.
 */
#include "nomvel/agent_controller/task_handover.hpp"

#include <utility>

namespace nomvel::agent_controller {
namespace {

std::unexpected<ControllerFaultKind> handover_fault(FaultKind kind) {
  return std::unexpected(ControllerFaultKind::of(kind));
}

// Stops the page core's agent context and drops the core on every exit once it left the work.
struct HandoverCoreRelease {
  HandoverPort& port;
  std::optional<PageCore> core;
  // Clearing `core` disarms this, which the failed close below relies on when it gives the core
  // back to the work.
  ~HandoverCoreRelease() {
    if (core) port.stop_agent_context(*core);
  }
};

}  // namespace

// A refused request changes nothing in the lease. The sequence must be higher than the last one
// used, so a late reply to an earlier attempt cannot match bound_sequence. The attempt is counted
// here, before the port is asked.
ControllerResult<void> request_handover_lease(HandoverLease& lease, std::uint64_t sequence) {
  if (lease.state == HandoverLeaseState::Taken) return std::unexpected(contract_fault());
  const bool askable = lease.state == HandoverLeaseState::Idle || lease.state == HandoverLeaseState::Retry;
  if (!askable || sequence <= lease.last_sequence || lease.attempts >= kHandoverAttempts) {
    return handover_fault(FaultKind::Shutdown);
  }
  ++lease.attempts;
  lease.state = HandoverLeaseState::Requested;
  lease.bound_sequence = sequence;
  lease.last_sequence = sequence;
  return {};
}

bool settle_handover_lease(HandoverLease& lease, std::uint8_t port_code) {
  if (lease.state != HandoverLeaseState::Requested) return false;
  if (port_code == kHandoverAccepted) {
    lease.state = HandoverLeaseState::Sent;
  } else {
    // The attempt is already counted: if the limit were 3, a refusal of the first or second
    // attempt would give Retry and of the third Exhausted.
    lease.state = lease.attempts < kHandoverAttempts ? HandoverLeaseState::Retry : HandoverLeaseState::Exhausted;
  }
  return true;
}

// Accepts one reply for the bound sequence; a later one does not overwrite the confirmation. The
// lease stays Sent until take_handover_result moves it to Taken.
bool confirm_handover_lease(HandoverLease& lease, const SupervisorReply& reply) {
  if (lease.state != HandoverLeaseState::Sent || reply.sequence != lease.bound_sequence || lease.confirmation) {
    return false;
  }
  lease.confirmation = HandoverConfirmation{reply.failure.has_value()};
  return true;
}

ControllerResult<HandoverConfirmation> take_handover_result(HandoverLease& lease) {
  if (lease.state != HandoverLeaseState::Sent || !lease.confirmation) return std::unexpected(contract_fault());
  lease.state = HandoverLeaseState::Taken;
  auto result = *lease.confirmation;
  lease.confirmation.reset();
  return result;
}

// Undoes take_handover_result, so the confirmation can be taken a second time.
void return_handover_result(HandoverLease& lease, HandoverConfirmation result) {
  lease.state = HandoverLeaseState::Sent;
  lease.confirmation = result;
}

asio::awaitable<ControllerResult<void>> finish_agent_task(HandoverTask task,
                                                          std::optional<platform::Clock::time_point> deadline) {
  auto& work = task.work;
  auto& run = task.run;
  if (!work.page_core || work.page_taken) co_return std::unexpected(contract_fault());
  TaskOutcome outcome;
  // No deadline means that the run did not fail; a deadline marks the end after a failure and
  // requires a recorded fault.
  if (!deadline) {
    if (work.pending_outcome) outcome = {TaskOutcomeClass::Record, std::nullopt, *work.pending_outcome};
  } else {
    if (!work.recorded_fault) co_return std::unexpected(contract_fault());
    outcome = {TaskOutcomeClass::Failure, *work.recorded_fault, std::nullopt};
  }
  if (run.supervisor_mode == kSupervisorUnavailable) co_return handover_fault(FaultKind::Context);
  // A filled slot is never overwritten: found before anything leaves the work, so the page stays as it was.
  if (work.outcome_slot) co_return std::unexpected(contract_fault());
  if (!task.port.seal_run_tables()) co_return handover_fault(FaultKind::Shutdown);

  HandoverCoreRelease release{task.port, std::move(work.page_core)};
  // Moving from an optional leaves it engaged, so it must be reset for the work to count as having
  // no core.
  work.page_core.reset();
  work.page_taken = true;
  if (auto closed = task.port.close_browser_context(*release.core); !closed) {
    // Gives the page back to the work and disarms the release, so that the core's agent context is
    // not stopped while the work owns it.
    work.page_core = std::move(release.core);
    release.core.reset();
    work.page_taken = false;
    co_return closed;
  }
  work.outcome_slot = outcome;
  const bool recorded_pause = outcome.record && outcome.record->tag <= 1;
  // A record tagged 0 or 1 keeps the run's deadline, a higher tag or no record clears it, and a
  // given deadline replaces it.
  run.deadline = deadline ? deadline : (recorded_pause ? run.deadline : std::nullopt);
  work.pending_outcome.reset();
  run.supervisor_mode = kSupervisorUnavailable;  // the supervisor is released

  auto block = task.port.build_retained_block(*release.core);
  if (!block) co_return std::unexpected(contract_fault());
  work.retained = std::move(*block);
  auto& retained = *work.retained;
  // Taken out for sending; put_back restores it on the exits where the port has given no code.
  auto payload = std::exchange(retained.pending_payload, std::nullopt);
  if (!payload) co_return std::unexpected(contract_fault());
  const auto put_back = [&] { retained.pending_payload = payload; };
  // An invalid record stays in the retained block, where it was.
  if (!retained.handover_record || task.port.validate_handover_record(*retained.handover_record)) {
    // validate_handover_record answers with a value when the record is bad, so a truthy result
    // leads here.
    put_back();
    co_return handover_fault(FaultKind::Shutdown);
  }
  const auto sequence = take_supervisor_sequence(run);
  if (!sequence) {
    put_back();
    co_return std::unexpected(sequence.error());
  }
  if (auto requested = request_handover_lease(retained.lease, *sequence); !requested) {
    put_back();
    co_return requested;
  }
  // Set before sending. Zero stands for no handover under way, which registration_closed_and_idle
  // requires later.
  run.pending_handover = *sequence;
  const auto code = task.port.send_handover(*sequence, *payload);
  if (!code) {
    run.pending_handover = 0;
    put_back();
    co_return std::unexpected(contract_fault());
  }
  // A refusal by the port ends this call even if the lease moved to Retry; nothing here loops.
  if (!settle_handover_lease(retained.lease, *code) || retained.lease.state != HandoverLeaseState::Sent) {
    run.pending_handover = 0;
    co_return handover_fault(FaultKind::Shutdown);
  }

  auto event = co_await next_agent_runtime_event(run, task.context, task.supervisor);
  if (!event) co_return std::unexpected(event.error());
  const auto* reply = std::get_if<SupervisorReply>(&event->body);
  // Answer kind 8 must carry the bound sequence; any other event is deferred for a later reader
  // before the fault is returned.
  if (!reply || reply->answer_kind != 8 || reply->sequence != retained.lease.bound_sequence) {
    if (auto kept = defer_runtime_event(run, std::move(*event)); !kept) co_return kept;
    co_return handover_fault(FaultKind::Mailbox);
  }
  if (!confirm_handover_lease(retained.lease, *reply)) co_return handover_fault(FaultKind::Shutdown);
  run.pending_handover = 0;
  const auto result = take_handover_result(retained.lease);
  if (!result) co_return std::unexpected(result.error());
  if (result->failed) {
    // The failed confirmation goes back into the lease so that it can still be read, and
    // lease_confirmation is not filled from it.
    return_handover_result(retained.lease, *result);
    co_return handover_fault(FaultKind::Shutdown);
  }
  retained.lease_confirmation = *result;
  co_return co_await task.port.settle_agent_task_progress();
}

// Holds once finish_agent_task has released the supervisor and cleared pending_handover; a
// deferred event or an unanswered request still blocks the scoped part.
bool registration_closed_and_idle(const AgentRunRegistration& run) {
  return run.closed && run.deferred.empty() && run.request_answered && run.close_acknowledged &&
         run.supervisor_mode == kSupervisorUnavailable && run.pending_handover == 0;
}

asio::awaitable<ControllerResult<void>> settle_agent_task_progress(SettlementTask task) {
  auto& work = task.work;
  auto& port = task.port;
  if ((!work.page_core && !work.page_taken) || !work.retained || !work.retained->holds_page || !work.outcome_slot) {
    co_return std::unexpected(contract_fault());
  }
  const auto& outcome = *work.outcome_slot;
  if (outcome.outcome_class == TaskOutcomeClass::Failure) {
    const auto reason = progress_stop_reason(outcome, task.context.first_cancellation_reason(),
                                             task.context.context_deadline().has_value());
    if (reason != kNoProgressStop) {
      // The stop goes in, and the accounting catches up with it, before the progress is finished
      // below.
      if (!port.record_progress_stop(reason)) co_return handover_fault(FaultKind::Accounting);
      if (auto caught_up = port.catch_up_accounting(); !caught_up) co_return caught_up;
    }
  }
  const auto code = progress_outcome_code(outcome);
  if (!port.take_progress_start()) co_return std::unexpected(contract_fault());
  if (const auto refused = port.finish_run_progress(code)) {
    co_return std::unexpected(ControllerFaultKind::with(FaultKind::Supervisor, *refused));
  }
  if (auto caught_up = port.catch_up_accounting(); !caught_up) co_return caught_up;
  if (!port.check_audit_bounds() || work.retained->progress_settled) co_return handover_fault(FaultKind::Audit);
  // Marked before the delivery is awaited, so a failed delivery leaves the flag set.
  work.retained->progress_settled = true;
  if (auto delivered = co_await port.deliver_pending_audit(); !delivered) co_return delivered;
  const auto clear = port.page_audit_clear();
  if (!clear) co_return std::unexpected(clear.error());
  if (!*clear) co_return handover_fault(FaultKind::Audit);
  co_return co_await run_scoped_agent_context(task);
}

asio::awaitable<ControllerResult<void>> run_scoped_agent_context(SettlementTask task) {
  auto& work = task.work;
  auto& run = task.run;
  auto& port = task.port;
  if (!work.page_core && !work.page_taken) co_return std::unexpected(contract_fault());
  if (!registration_closed_and_idle(run)) co_return handover_fault(FaultKind::Mailbox);
  if (!work.retained) co_return std::unexpected(contract_fault());
  auto& retained = *work.retained;
  if ((!retained.lease_confirmation && !retained.pending_scoped_close) || !retained.publication) {
    co_return handover_fault(FaultKind::Shutdown);
  }
  if (!retained.holds_page || !work.outcome_slot) co_return std::unexpected(contract_fault());
  const auto outcome = *work.outcome_slot;
  const bool hosted = run.external_host != nullptr;
  if (hosted && outcome.outcome_class == TaskOutcomeClass::None && !port.host_pending_record()) {
    co_return std::unexpected(contract_fault());
  }
  if (!port.has_metric_input()) co_return std::unexpected(contract_fault());
  const auto accounting = port.close_run_metrics();
  if (!accounting) co_return std::unexpected(ControllerFaultKind::with(FaultKind::MetricClosure, accounting.error()));
  if (!scoped_accounting_holds(outcome, accounting->kind, accounting->detail)) {
    co_return handover_fault(FaultKind::Accounting);
  }
  // Read once before the mailbox closes, so that the wait mode and a later terminal fault rest on
  // the same reason.
  const auto reason = task.context.first_cancellation_reason();
  const auto mode = scoped_wait_mode(outcome, task.context.context_deadline().has_value(), reason);

  const auto ended = co_await port.close_context_mailbox(mode);
  if (!ended.with_scope) {
    // What the context's mailbox still holds is kept for whoever reads the run after it.
    while (auto left = task.context.read_context_mailbox()) {
      if (auto kept = defer_runtime_event(run, std::move(*left)); !kept) co_return kept;
    }
    co_return std::unexpected(runtime_terminal_fault(ended.stop_code, reason));
  }
  if (const auto refused = port.settle_retained_policy()) {
    co_return std::unexpected(ControllerFaultKind::with(FaultKind::PolicySettlement, *refused));
  }
  // The entry check merely read this flag; taking it after the awaits lets one caller go on to
  // publish.
  if (!std::exchange(retained.publication, false)) co_return handover_fault(FaultKind::Shutdown);
  if (hosted) {
    // A close the scope no longer expects stays for a later try.
    if (retained.pending_scoped_close && !port.send_to_scope(*retained.pending_scoped_close)) {
      co_return handover_fault(FaultKind::Shutdown);
    }
    retained.pending_scoped_close.reset();
  } else {
    // Tested again because the entry check also accepts a pending scoped close in place of the
    // confirmation.
    if (!retained.lease_confirmation || !port.send_to_scope(*retained.lease_confirmation)) {
      co_return handover_fault(FaultKind::Shutdown);
    }
  }
  if (auto journalled = push_work_event(task.retained_journal, WorkEventBody{.kind = kTaskPublishedEvent});
      !journalled) {
    co_return journalled;
  }
  TaskResult result{outcome.outcome_class, outcome.record ? outcome.record->tag : std::uint8_t{0},
                    port.outcome_summary(), std::nullopt};
  if (hosted && outcome.outcome_class == TaskOutcomeClass::None) {
    // Fetched again after the awaits, as the earlier test did not keep the record.
    result.host_record = port.host_pending_record();
    if (!result.host_record) co_return std::unexpected(contract_fault());
  }
  // Comes last, so a result is in the cell only after the scope was told and the journal took the
  // entry.
  publish_task_result(task.result, std::move(result));
  co_return ControllerResult<void>{};
}

}  // namespace nomvel::agent_controller
