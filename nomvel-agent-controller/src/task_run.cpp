/*
 * Takes one agent task from its start event to its end. A supervised run admits, claims and
 * activates a context entry, runs the step loop, completes the entry and hands over; a run with an
 * external host skips the supervisor's part. Waits go through one event reader, which closes the
 * run on a deadline, cancellation or lost context, and events that come out of turn are deferred
 * rather than lost. When a run fails, the task bodies close it, settle the retained page state up
 * to a deadline and then try a late finish. The small functions at the end translate outcomes into
 * the codes the handover needs.
 */
#include "nomvel/agent_controller/task_run.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::agent_controller {
namespace {

std::unexpected<ControllerFaultKind> task_run_fault(FaultKind kind) {
  return std::unexpected(ControllerFaultKind::of(kind));
}

// An empty bound means no bound; with both empty the wait has no end of its own.
std::optional<platform::Clock::time_point> task_run_earlier(std::optional<platform::Clock::time_point> a,
                                                            std::optional<platform::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

FaultKind task_run_cancellation_fault(std::uint8_t reason) {
  switch (reason) {
    case 2:
      return FaultKind::HumanTakeover;
    case 3:
      return FaultKind::SuspendRequested;
    case 4:
      return FaultKind::PolicyRevoked;
    default:
      return FaultKind::Cancelled;
  }
}

// Keeps an event that came out of turn for whoever expects it: Mailbox, or Backpressure when the inbox is full.
ControllerFaultKind task_run_keep(AgentRunRegistration& run, AgentRuntimeEvent event) {
  if (auto kept = defer_runtime_event(run, std::move(event)); !kept) return kept.error();
  return ControllerFaultKind::of(FaultKind::Mailbox);
}

ControllerResult<void> task_run_journal(WorkEventJournal& journal, std::uint8_t kind) {
  return push_work_event(journal, WorkEventBody{.kind = kind});
}

// The sequence tells this request's reply from one to an earlier request on the same entry, which
// could have the same context and identity.
bool task_run_echoes(const SupervisorReply& reply, std::uint32_t answer_kind, const ContextEntryRecord& entry) {
  return reply.answer_kind == answer_kind && reply.sequence == entry.sequence && reply.context == entry.context &&
         reply.claim == entry.identity;
}

// Waits for the supervisor's reply that `matches`; any other event is kept and the wait fails with Mailbox.
template <class Match>
asio::awaitable<ControllerResult<SupervisorReply>> task_run_await_reply(AgentTaskRun& task, Match matches) {
  auto event = co_await next_agent_runtime_event(task.run, task.context, task.supervisor);
  if (!event) co_return std::unexpected(event.error());
  if (const auto* reply = std::get_if<SupervisorReply>(&event->body); reply && matches(*reply)) co_return *reply;
  co_return std::unexpected(task_run_keep(task.run, std::move(*event)));
}

asio::awaitable<ControllerResult<void>> task_run_step_loop(AgentTaskRun& task) {
  if (auto opened = task.work.open_work_agent_context(); !opened) co_return opened;
  co_return co_await run_work_step_loop(task.waits, task.loop, task.ports);
}

// Admission, claim and activation of the run's context entry.
asio::awaitable<ControllerResult<void>> task_run_register(AgentTaskRun& task) {
  auto& run = task.run;
  auto& supervisor = task.supervisor;
  // Kinds 0, 1 and 2 give the bits 1 | 2 | 4 = 7.
  static constexpr std::uint8_t kKinds[] = {0, 1, 2};
  const auto capabilities = build_run_capability_set(kKinds);
  if (!capabilities) co_return std::unexpected(capabilities.error());
  if (!task.work.progress_started()) co_return std::unexpected(contract_fault());
  if (run.supervisor_mode == kSupervisorUnavailable || !supervisor.schedule_agent_context(run.page, *capabilities)) {
    co_return task_run_fault(FaultKind::Context);
  }
  if (auto caught_up = catch_up_accounting(task.accounting); !caught_up) co_return caught_up;
  if (auto journalled = task_run_journal(task.journal, kContextOpenedEvent); !journalled) co_return journalled;

  const auto admit_sequence = take_supervisor_sequence(run);
  if (!admit_sequence) co_return std::unexpected(admit_sequence.error());
  auto admission = supervisor.admit_context_schedule(*admit_sequence);
  if (!admission) co_return task_run_fault(FaultKind::Context);
  run.admission = *admission;

  const auto claim_sequence = take_supervisor_sequence(run);
  if (!claim_sequence) co_return std::unexpected(claim_sequence.error());
  auto claim = supervisor.claim_context_entry(*claim_sequence);
  if (!claim) co_return task_run_fault(FaultKind::Context);
  // The claim must be for the entry just admitted and not still pending. A mismatch is withdrawn
  // with `true`, as on the other exits that abandon the claim.
  if (claim->context != admission->context || claim->identity != admission->identity ||
      claim->schedule != admission->schedule || claim->pending) {
    (void)supervisor.confirm_context_claim(*claim, true);
    co_return task_run_fault(FaultKind::Context);
  }
  // Stored before the request goes out: if the wait below fails and closes the run,
  // close_agent_run finds the entry to close here.
  run.claim = *claim;
  // False while a request is out. Both idle checks read it, so a send that fails has to set it
  // back, as no reply will come.
  run.request_answered = false;
  if (!supervisor.send_supervisor_request({ClaimRequest{claim->context, claim->identity}})) {
    run.request_answered = true;
    (void)supervisor.confirm_context_claim(*claim, true);
    co_return task_run_fault(FaultKind::Context);
  }
  const auto claimed =
      co_await task_run_await_reply(task, [&](const SupervisorReply& r) { return task_run_echoes(r, 0, *claim); });
  run.request_answered = true;
  // The mode is tested again because it may have changed during the wait.
  if (!claimed || run.supervisor_mode == kSupervisorUnavailable) {
    // A claim is never left half-open: one that was not answered is abandoned.
    (void)supervisor.confirm_context_claim(*claim, true);
    if (!claimed) co_return std::unexpected(claimed.error());
    co_return task_run_fault(FaultKind::Context);
  }
  // A refused claim is confirmed as refused first and then reported: as Native with the
  // supervisor's own failure if it sent one, otherwise as Context.
  if (!supervisor.confirm_context_claim(*claim, claimed->refused)) co_return task_run_fault(FaultKind::Context);
  if (claimed->refused) {
    if (claimed->failure) co_return std::unexpected(ControllerFaultKind::with(FaultKind::Native, *claimed->failure));
    co_return task_run_fault(FaultKind::Context);
  }

  const auto activate_sequence = take_supervisor_sequence(run);
  if (!activate_sequence) co_return std::unexpected(activate_sequence.error());
  const auto wants_payload = supervisor.activate_context_entry(*activate_sequence);
  if (!wants_payload) co_return task_run_fault(FaultKind::Context);
  const auto grant = task.work.page_grant_record();
  // The activation has begun by now, so a missing grant must withdraw it before the fault is
  // returned.
  if (!grant) {
    (void)supervisor.confirm_context_activation(*claim, true);
    co_return std::unexpected(contract_fault());
  }
  if (!*wants_payload) {
    (void)supervisor.confirm_context_activation(*claim, true);
    co_return task_run_fault(FaultKind::Context);
  }
  run.request_answered = false;
  if (!supervisor.send_supervisor_request({ActivationRequest{claim->context, *grant}})) {
    run.request_answered = true;
    (void)supervisor.confirm_context_activation(*claim, true);
    co_return task_run_fault(FaultKind::Context);
  }
  const auto activated =
      co_await task_run_await_reply(task, [&](const SupervisorReply& r) { return task_run_echoes(r, 1, *claim); });
  run.request_answered = true;
  if (!activated) {
    (void)supervisor.confirm_context_activation(*claim, true);
    co_return std::unexpected(activated.error());
  }
  // The reply must carry the same grant that was sent; a matching sequence alone is not enough.
  if (activated->payload != *grant || run.supervisor_mode == kSupervisorUnavailable) {
    (void)supervisor.confirm_context_activation(*claim, true);
    co_return task_run_fault(FaultKind::Context);
  }
  if (!supervisor.confirm_context_activation(*claim, false)) co_return task_run_fault(FaultKind::Context);
  co_return ControllerResult<void>{};
}

// Close and completion of the run's context entry after the step loop.
asio::awaitable<ControllerResult<void>> task_run_complete(AgentTaskRun& task) {
  auto& run = task.run;
  auto& supervisor = task.supervisor;
  if (!task.work.has_page_state()) co_return std::unexpected(contract_fault());
  task.work.reset_pending_action();
  if (auto closed = close_agent_run(run, supervisor); !closed) co_return closed;
  // With a claim, close_agent_run merely sends the request, and its answer of kind 5 is awaited
  // here. An external host or a missing claim sets close_acknowledged at once and skips the wait.
  if (!run.close_acknowledged) {
    const ContextEntryRecord claim = run.claim.value_or(ContextEntryRecord{});
    auto reply = co_await task_run_await_reply(task, [&](const SupervisorReply& r) {
      // Matched by context and identity, since the CloseRequest carries no sequence to echo.
      return r.answer_kind == 5 && r.context == claim.context && r.claim == claim.identity;
    });
    if (!reply) co_return std::unexpected(reply.error());
    run.request_answered = true;
    run.close_acknowledged = true;
    if (reply->failure) {
      // The context is gone from the supervisor's view: whoever watches for a lost context learns it.
      const auto kept = task_run_keep(run, {ContextLostNotice<5>{claim.context, reply->failure}});
      // Backpressure says that the notice could not be kept, and is reported in place of Context.
      if (kept.kind == FaultKind::Backpressure) co_return std::unexpected(kept);
      co_return task_run_fault(FaultKind::Context);
    }
  }

  // A completion already begun, here or by begin_run_completion, is not begun twice.
  if (run.completion_started) co_return task_run_fault(FaultKind::Context);
  const auto sequence = take_supervisor_sequence(run);
  if (!sequence) co_return std::unexpected(sequence.error());
  const auto completion = supervisor.begin_context_completion(*sequence);
  if (!completion || completion->state != kCompletionSendable) co_return task_run_fault(FaultKind::Context);
  run.completion_started = true;
  run.completion = *completion;
  run.request_answered = false;
  if (!supervisor.send_supervisor_request({ClaimRequest{completion->context, completion->identity}})) {
    run.request_answered = true;
    (void)supervisor.finish_context_completion(*completion, true);
    co_return task_run_fault(FaultKind::Context);
  }
  const auto reply = co_await task_run_await_reply(task, [&](const SupervisorReply& r) {
    // State and schedule are compared as well, so the reply has to agree with the completion as it
    // was begun.
    return task_run_echoes(r, 2, *completion) && r.state == completion->state && r.schedule == completion->schedule;
  });
  run.request_answered = true;
  if (!reply) {
    (void)supervisor.finish_context_completion(*completion, true);
    co_return std::unexpected(reply.error());
  }
  const bool failed = reply->failure.has_value();
  // Evaluated before the test below, as the supervisor must hear the end of the completion even
  // when the reply reports a failure.
  const bool consistent = supervisor.finish_context_completion(*completion, failed);
  if (failed || !consistent) co_return task_run_fault(FaultKind::Context);
  co_return refresh_run_schedule(run, supervisor, task.work, task.accounting);
}

}  // namespace

namespace {

// The run's next event, its wait bounded also by `bound` when one is given.
asio::awaitable<ControllerResult<AgentRuntimeEvent>> task_run_next_event(
    AgentRunRegistration& run, AgentContextMailbox& context, SupervisorPort& supervisor,
    std::optional<platform::Clock::time_point> bound) {
  const auto close_with = [&](ControllerFaultKind fault) {
    // The answer is the event's own fault: a close that fails now is the supervisor's to notice.
    (void)close_agent_run(run, supervisor);
    return std::unexpected(std::move(fault));
  };
  // The earliest of the context's, the run's and the caller's bounds ends the wait; getting no
  // message is then read as Deadline.
  auto message = co_await context.take_context_message(
      task_run_earlier(task_run_earlier(context.context_deadline(), run.deadline), bound));
  if (!message) co_return close_with(ControllerFaultKind::of(FaultKind::Deadline));
  switch (message->kind()) {
    case 5:
    case 6: {
      const auto& lost = message->kind() == 5 ? std::get<5>(message->body).context : std::get<6>(message->body).context;
      // For the run's own context the supervisor must be able to record the loss; if not, the
      // fault is Context and the event is dropped. Otherwise the event is deferred for a later
      // reader and the caller gets ContextLost. The run is closed either way, also when the lost
      // context is another one. `lost` points into the message, so it must not be used after the
      // move below.
      if (lost == run.context &&
          (run.supervisor_mode == kSupervisorUnavailable || !supervisor.record_lost_context(lost))) {
        co_return close_with(ControllerFaultKind::of(FaultKind::Context));
      }
      (void)close_agent_run(run, supervisor);
      if (auto kept = defer_runtime_event(run, std::move(*message)); !kept) co_return std::unexpected(kept.error());
      co_return task_run_fault(FaultKind::ContextLost);
    }
    case 7:
      co_return close_with(ControllerFaultKind::of(task_run_cancellation_fault(context.first_cancellation_reason())));
    case 8:
      co_return close_with(ControllerFaultKind::of(FaultKind::Shutdown));
    case 9:
      co_return close_with(std::get<InBandFault>(message->body).fault);
    default:
      // Once the context is no longer live, the event is deferred instead of delivered and the run
      // is closed.
      if (context.context_live()) co_return std::move(*message);
      (void)close_agent_run(run, supervisor);
      co_return std::unexpected(task_run_keep(run, std::move(*message)));
  }
}

}  // namespace

asio::awaitable<ControllerResult<AgentRuntimeEvent>> next_agent_runtime_event(AgentRunRegistration& run,
                                                                              AgentContextMailbox& context,
                                                                              SupervisorPort& supervisor) {
  // Not a coroutine itself: the awaitable it returns refers to the caller's objects, which must
  // outlive the wait.
  return task_run_next_event(run, context, supervisor, std::nullopt);
}

std::optional<ControllerResult<void>> AgentRunEvents::check_registration(const AgentRunRegistration& run) {
  if (&run != &run_) return std::nullopt;  // another run's registration: not this run's to answer
  if (run.closed) return task_run_fault(FaultKind::Context);
  return ControllerResult<void>{};
}

// The flag is set before anything can fail, so a second call returns success and sends nothing,
// even if the first one failed. For a claimed entry, success means that the request went out, not
// that it was answered; close_acknowledged tells the two apart.
ControllerResult<void> close_agent_run(AgentRunRegistration& run, SupervisorPort& supervisor) {
  if (run.closed) return {};
  run.closed = true;
  if (run.external_host) {
    run.close_acknowledged = true;
    return run.external_host->close_run();
  }
  if (run.supervisor_mode == kSupervisorUnavailable) return task_run_fault(FaultKind::Context);
  if (!run.claim) {
    run.close_acknowledged = true;  // no entry: nothing to close
    return {};
  }
  run.request_answered = false;
  if (!supervisor.send_supervisor_request({CloseRequest{run.claim->context}})) {
    run.request_answered = true;
    return task_run_fault(FaultKind::Context);
  }
  return {};
}

ControllerResult<std::uint16_t> build_run_capability_set(std::span<const std::uint8_t> kinds) {
  std::uint16_t set = 0;
  for (const auto kind : kinds) {
    // A kind of 16 or more becomes the value 0 instead of being shifted out of range, and the mask
    // test then refuses it. A duplicate such as {0, 1, 1} fails on the second 1, and an empty list
    // gives an empty set.
    const auto bit = kind < 16 ? static_cast<std::uint16_t>(1u << kind) : std::uint16_t{0};
    if ((bit & kRunCapabilityKinds) == 0 || (set & bit) != 0) return std::unexpected(contract_fault());
    set |= bit;
  }
  return set;
}

asio::awaitable<ControllerResult<void>> run_agent_task(AgentTaskRun task) {
  if (!task.work.has_page_state()) co_return std::unexpected(contract_fault());
  {
    auto start = co_await next_agent_runtime_event(task.run, task.context, task.supervisor);
    if (!start) co_return std::unexpected(start.error());
    // The run has to begin with an event of kind 0; any other is deferred and the task does not
    // start.
    if (start->kind() != 0) co_return std::unexpected(task_run_keep(task.run, std::move(*start)));
  }
  if (!task.work.page_grant_record() || !task.work.has_journal_and_progress()) {
    co_return std::unexpected(contract_fault());
  }
  // The accounting journals the progress's opening into the run's journal.
  if (task.accounting.journal.get() != &task.journal) co_return std::unexpected(contract_fault());
  if (auto opened = open_work_progress(task.accounting, task.accounting.values.run_value); !opened) co_return opened;

  // A hosted run has no entry with the supervisor, so registration and completion are skipped and
  // the host's own finish takes over.
  if (task.run.external_host) {
    if (auto journalled = task_run_journal(task.journal, kContextOpenedEvent); !journalled) co_return journalled;
    if (auto looped = co_await task_run_step_loop(task); !looped) co_return looped;
    co_return co_await task.work.finish_external_host_run(std::nullopt);
  }

  if (auto registered = co_await task_run_register(task); !registered) co_return registered;
  if (auto looped = co_await task_run_step_loop(task); !looped) co_return looped;
  if (auto completed = co_await task_run_complete(task); !completed) co_return completed;
  co_return co_await task.work.finish_agent_task(std::nullopt);
}

// Asks for a used admission and a started completion, but not for an acknowledged close or a
// cleared handover; those are left to registration_closed_and_idle.
bool registration_idle_for_handover(const AgentRunRegistration& run) {
  return run.admission_marker == kAdmissionUsed && run.completion_due && run.completion_started &&
         run.deferred.empty() && run.request_answered;
}

namespace {

// After a failed run: the fault recorded, the registration closed and the run's cancellation raised, then the
// retained page state settled into the deadline of the run's end.
asio::awaitable<ControllerResult<platform::Clock::time_point>> task_body_after_failure(
    AgentTaskRun& task, TaskBodyPort& body, const ControllerFaultKind& fault) {
  // Recorded before the settling, because run_work_task looks for the fault when it decides
  // whether the task may still be finished.
  body.record_work_fault(fault);
  (void)close_agent_run(task.run, task.supervisor);  // the run's own fault is the one that counts
  if (!body.page_state_taken()) body.signal_run_cancellation();
  co_return co_await settle_retained_page_state(task, body.retained_settle());
}

asio::awaitable<ControllerResult<void>> task_body_end(TaskBodyPort& body, ControllerResult<void> end) {
  // Both task bodies end through here, so the stored fault matches what they return; a success
  // stores none.
  body.store_final_fault(end ? std::nullopt : std::optional(end.error()));
  co_return end;
}

}  // namespace

asio::awaitable<ControllerResult<void>> run_work_task(AgentTaskRun task, TaskBodyPort& body) {
  auto ran = co_await run_agent_task(task);
  if (ran || !task.work.has_page_state()) co_return co_await task_body_end(body, std::move(ran));
  const auto deadline = co_await task_body_after_failure(task, body, ran.error());
  if (!deadline) co_return co_await task_body_end(body, std::unexpected(deadline.error()));
  // Looked at again after the awaits above, during which the page state may have gone.
  if (!task.work.has_page_state()) co_return co_await task_body_end(body, std::unexpected(contract_fault()));
  // A late finish needs a page not yet taken, a recorded fault, no retained block, an idle
  // registration and time left. If one of these is lacking the caller gets Shutdown, and the run's
  // own fault is passed on through record_work_fault alone.
  if (!body.page_state_taken() && body.has_recorded_fault() && !body.has_retained_block() &&
      registration_idle_for_handover(task.run) && body.now() < *deadline) {
    co_return co_await task_body_end(body, co_await task.work.finish_agent_task(*deadline));
  }
  co_return co_await task_body_end(body, task_run_fault(FaultKind::Shutdown));
}

asio::awaitable<ControllerResult<void>> run_prepared_work_task(AgentTaskRun task, TaskBodyPort& body) {
  ControllerResult<void> ran = body.check_prepared_task_start();
  // A failed start check skips the run but takes the same path as a failed run.
  if (ran) ran = co_await run_agent_task(task);
  if (!ran) {
    const auto deadline = co_await task_body_after_failure(task, body, ran.error());
    if (!deadline) co_return co_await task_body_end(body, std::unexpected(deadline.error()));
    if (task.work.has_page_state() && body.has_retained_block()) {
      // With the progress settled, the scoped part is what remains to be done; if it is not
      // settled or the time is up, the run's own fault is returned.
      if (body.now() < *deadline && body.progress_settled()) {
        co_return co_await task_body_end(body, co_await body.run_scoped_agent_context());
      }
      co_return co_await task_body_end(body, std::move(ran));
    }
    co_return co_await task_body_end(body, co_await task.work.finish_external_host_run(*deadline));
  }
  co_return co_await task_body_end(body, std::move(ran));
}

namespace {

// Applies one run event to the retained state; false when it is not the settling's to consume.
ControllerResult<bool> task_settle_apply(RetainedSettlePort& retained, const AgentRuntimeEvent& event) {
  switch (event.kind()) {
    case 2: {
      const auto page = retained.read_page_event(event);
      if (!page) return false;
      const bool same = page->identity == retained.registration_identity();
      switch (page->sub_kind) {
        case 0:
          // Marks the settling but still answers false, so the event is also deferred for another
          // reader.
          if (same) retained.mark_settled(0);
          return false;
        case 1:
          if (!same) return false;
          retained.mark_settled(1);
          retained.apply_navigation(*page);
          return true;
        case 2:
          if (!same) return false;
          retained.mark_settled(2);
          if (!retained.record_context_event(*page)) return task_run_fault(FaultKind::Context);
          return true;
        case 5:
          return same;
        case 8:
          if (retained.page_model_check(event) == kPageCheckKeepsPending) return false;
          retained.clear_pending_item(8);
          return true;
        case 9:
          retained.clear_pending_reply();
          return true;
        default:
          return false;
      }
    }
    case 3:
      // Taken before the checks, so it happens even when the event is then left to another reader.
      retained.take_context_state();
      return retained.page_model_check(event) == kPageCheckHoldsAnswer && retained.external_host_agrees(event);
    case 4:
      return retained.retained_state_accepts(event);
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<ControllerResult<platform::Clock::time_point>> settle_retained_page_state(
    AgentTaskRun& task, RetainedSettlePort& retained) {
  auto* const clock = task.waits.work.clock;
  if (clock == nullptr) co_return std::unexpected(contract_fault());
  const auto context_deadline = task.context.context_deadline();
  // Fixed once before the loop, so events that keep coming cannot push the end back.
  const auto deadline = context_deadline ? *context_deadline : clock->now() + kRetainedSettleWithoutDeadline;
  retained.open_settle_marks();
  while (clock->now() < deadline && !retained.retained_settled()) {
    retained.prepare_registration_for_waiting();
    if (retained.has_external_host()) co_await retained.wait_for_external_host(deadline);
    // The wait for the host may have settled the state or used up the time; without this test the
    // loop would wait for an event it no longer needs.
    if (retained.retained_settled() || clock->now() >= deadline) break;
    auto event = co_await task_run_next_event(task.run, task.context, task.supervisor, deadline);
    if (!event) {
      // The settling's own bound is its end, not the run's fault.
      if (event.error().is(FaultKind::Deadline) && clock->now() >= deadline) break;
      // Also reached when an earlier run deadline ended the wait while settling time was left.
      co_return std::unexpected(event.error());
    }
    const auto consumed = task_settle_apply(retained, *event);
    if (!consumed) co_return std::unexpected(consumed.error());
    if (!*consumed) {
      if (auto kept = defer_runtime_event(task.run, std::move(*event)); !kept) co_return std::unexpected(kept.error());
    }
  }
  // Returned whether or not the state settled, so the callers compare their clock with it and look
  // at the page state again.
  co_return deadline;
}

// One leftover is enough to say no, which close_browser_context reports as ActionPending.
bool context_quiescent(const ContextQuiescence& q) {
  return !q.action_in_slot && !q.pending_read && !q.open_record && !q.queued_effect && !q.second_continuation &&
         q.settlements_final && q.run_ledger_state == kRunLedgerClosed && q.run_ledger_pending == 0 &&
         !q.unsettled_usage[0] && !q.unsettled_usage[1] && !q.unsettled_usage[2];
}

// Takes the context over and gives it back on every path, with a code if the close found a fault;
// the pointer must not be null. The checks come after the shutdown steps, and the first that fails
// sets the code: journal or settlement, then the agent context, then leftover work, then an older
// sticky fault.
ClosedBrowserContext close_browser_context(std::unique_ptr<ClosableBrowserContext> context, bool stop_requested) {
  auto& closing = *context;
  auto& state = closing.state();
  closing.take_pending_plan();
  closing.stop_agent_context();
  closing.signal_run_cancellation();
  closing.set_closing_markers();
  closing.release_context_records();

  std::optional<BrowserFaultKind> code;
  // Faults set through this stay in state.sticky_fault after the close; those assigned to `code`
  // directly are just returned.
  const auto sticky = [&](BrowserFault fault) {
    code = BrowserFaultKind::of(fault);
    state.sticky_fault = code;
  };
  if (!closing.take_settlement()) {
    if (closing.work_final_check()) sticky(BrowserFault::Journal);
  } else {
    // Settled first: the ledgers take the record whatever the final check then says.
    const bool settled = closing.settle_with_run_ledgers();
    if (closing.work_final_check()) {
      sticky(BrowserFault::Journal);
    } else if (!settled) {
      sticky(BrowserFault::Transport);
    }
  }
  if (!code) {
    const auto close_state = closing.agent_context_close_state();
    if (close_state.open || close_state.close_failed) code = BrowserFaultKind::of(BrowserFault::Transport);
  }
  if (!code && !context_quiescent(closing.quiescence())) code = BrowserFaultKind::of(BrowserFault::ActionPending);
  // A sticky fault from before this close is left out when the stop was asked for; one set during
  // the close is already in `code` and is reported regardless.
  if (!code && !stop_requested && state.sticky_fault) code = state.sticky_fault;
  state.stopped = true;
  return {std::move(context), code};
}

// A failure to begin or to send is not returned as a fault, while a missing sequence is. The flag
// is set first, so a later call does nothing, and the reply is not awaited here.
ControllerResult<void> begin_run_completion(AgentRunRegistration& run, SupervisorPort& supervisor) {
  if (!run.completion_due || run.admission_marker == kAdmissionUsed || run.completion_started) return {};
  run.completion_started = true;
  const auto sequence = take_supervisor_sequence(run);
  if (!sequence) return std::unexpected(sequence.error());
  if (run.supervisor_mode == kSupervisorUnavailable) return {};
  const auto completion = supervisor.begin_context_completion(*sequence);
  if (!completion || completion->state != kCompletionSendable) return {};
  run.completion = *completion;
  run.request_answered = false;
  if (!supervisor.send_supervisor_request({ClaimRequest{completion->context, completion->identity}})) {
    run.request_answered = true;
    (void)supervisor.finish_context_completion(*completion, true);
  }
  return {};
}

ControllerResult<void> refresh_run_schedule(AgentRunRegistration& run, SupervisorPort& supervisor, TaskRunPort& work,
                                            WorkAccounting& accounting) {
  if (!work.has_progress_block() || !run.admission) return std::unexpected(contract_fault());
  if (run.supervisor_mode == kSupervisorUnavailable) return task_run_fault(FaultKind::Context);
  const auto entry = supervisor.read_schedule_entry(run.admission->context);
  if (!entry) return task_run_fault(FaultKind::Context);
  if (run.admission_marker == kAdmissionUsed || run.supervisor_mode == kSupervisorUnavailable) {
    return task_run_fault(FaultKind::Context);
  }
  if (!supervisor.record_schedule_entry(*entry, *run.admission)) return task_run_fault(FaultKind::Context);
  // Set after the entry was recorded, so a failure above leaves the refresh open to another try,
  // while a second refresh after a success is refused.
  run.admission_marker = kAdmissionUsed;
  return catch_up_accounting(accounting);
}

std::uint8_t progress_stop_reason(const TaskOutcome& outcome, std::uint8_t first_cancellation_reason,
                                  bool context_deadline) {
  if (outcome.outcome_class != TaskOutcomeClass::Failure) return kNoProgressStop;
  // A context deadline outranks the cancellation reason, giving 6 even with reason 2. Without one,
  // reason 2 gives 1, and reason 0 gives 3 if the fault is Deadline; otherwise no stop is
  // recorded.
  if (context_deadline) return 6;
  switch (first_cancellation_reason) {
    case 1:
    case 3:
      return 0;
    case 2:
      return 1;
    case 4:
      return 5;
    default:
      return outcome.failure && outcome.failure->kind == FaultKind::Deadline ? 3 : kNoProgressStop;
  }
}

std::uint8_t progress_outcome_code(const TaskOutcome& outcome) {
  switch (outcome.outcome_class) {
    case TaskOutcomeClass::None:
      return 23;
    case TaskOutcomeClass::Record:
      return 20;
    case TaskOutcomeClass::Failure:
      break;
  }
  // What remains for 18 is a browser fault outside the exceptions below: TurnLimit gives 18, while
  // a Deadline fault, which is not a browser fault, gives 20.
  if (!outcome.failure || outcome.failure->kind != FaultKind::Browser) return 20;
  const auto& browser = std::get<BrowserFaultKind>(outcome.failure->detail);
  if (browser.kind == BrowserFault::Account || browser.kind == BrowserFault::NoExtractionEvidence) return 20;
  if (browser.kind == BrowserFault::Action) {
    const auto* action = std::get_if<ActionFaultDetail>(&browser.detail);
    if (action && action->fault == ActionFault::NeedsHuman) return 20;
  }
  return 18;
}

// Ties the closed metrics to the outcome. A record needs kind 1 with detail 20, the code
// progress_outcome_code gives for a record, while a failure takes any kind but 0.
bool scoped_accounting_holds(const TaskOutcome& outcome, std::uint8_t accounting_kind, std::uint8_t accounting_detail) {
  switch (outcome.outcome_class) {
    case TaskOutcomeClass::None:
      return accounting_kind == 0;
    case TaskOutcomeClass::Record:
      return accounting_kind == 1 && accounting_detail == 20;
    case TaskOutcomeClass::Failure:
      return accounting_kind != 0;
  }
  return false;
}

// A failure with no deadline gives 1 for reason 2 and 0 for reason 5; with a deadline it gives 2.
// Outcome None gives 0 even when a deadline is set.
std::uint8_t scoped_wait_mode(const TaskOutcome& outcome, bool context_deadline,
                              std::uint8_t first_cancellation_reason) {
  if (outcome.outcome_class == TaskOutcomeClass::None) return 0;
  if (context_deadline) return 2;
  return first_cancellation_reason >= 1 && first_cancellation_reason <= 4 ? 1 : 0;
}

ControllerFaultKind runtime_terminal_fault(std::uint8_t runtime_stop_code, std::uint8_t first_cancellation_reason) {
  // Tested before the cast, so no value beyond ControlDebt gets into the detail.
  if (runtime_stop_code > static_cast<std::uint8_t>(RuntimeRefusal::ControlDebt)) return contract_fault();
  RuntimeTerminalDetail detail{static_cast<RuntimeRefusal>(runtime_stop_code), std::nullopt};
  if (first_cancellation_reason >= 1 && first_cancellation_reason <= 4) {
    // Reasons 1 to 4 become the StopCause values 0 to 3; any other reason leaves the stop empty.
    detail.stop = static_cast<StopCause>(first_cancellation_reason - 1);
  }
  return ControllerFaultKind::with(FaultKind::RuntimeTerminal, detail);
}

void publish_task_result(TaskResultCell& cell, TaskResult result) {
  // Overwrites a result already in the slot, and ignores the flag the cell passes along.
  cell.result.recover([&](std::optional<TaskResult>& slot, bool) { slot = std::move(result); });
}

}  // namespace nomvel::agent_controller
