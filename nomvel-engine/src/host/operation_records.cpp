#include "nomvel/engine/operation_records.hpp"

#include <chrono>
#include <utility>

#include "nomvel/engine/host_queue.hpp"

namespace nomvel::engine {

namespace {

// Failing moves the state to 11, except that a finished operation keeps its final state.
void mark_state_failed(OperationState& s) {
  s.failed = true;
  if (s.state != kOperationFinishedByStep && s.state != kOperationFinishedBySignal) s.state = kOperationFailed;
}

bool nothing_pending(const OperationState& s) {
  return s.held_input == 0 && !s.pending_input && s.blocking_items == 0 && s.dispatched == 0;
}

bool marks_quiescent(const OperationState& s) {
  return !s.fresh && !s.second_wait && s.awaited_step == kNoAwaitedStep && !s.confirm_pending && nothing_pending(s);
}

void signal_owner_of(EngineOperation& operation) {
  if (operation.owner_waiter) signal_owner_waiter(*operation.owner_waiter);
}

// Runs one mark under the state mutex; a mark whose checks fail sets `failed` but keeps its other effects. The owner
// is signalled after the mutex is released whenever the operation is failed, or the mutex's holder had failed.
template <class F>
bool run_operation_mark(EngineOperation& operation, F mark) {
  const auto outcome = operation.state.with([&](OperationState& s) {
    const bool ok = mark(s);
    if (!ok) s.failed = true;
    return std::pair{ok, s.failed};
  });
  if (!outcome || outcome->second) signal_owner_of(operation);
  return outcome && outcome->first;
}

bool port_usable(const EngineOperation& operation) {
  const auto port = operation.port.lock();
  return port && agent_port_capacity(port).has_value();
}

// The precondition of most queries; the page hold is skipped when asked.
bool operation_precondition(const EngineOperation& operation, bool check_hold) {
  if (check_hold && operation.page_hold && !page_hold_active(*operation.page_hold)) return false;
  if (!operation_page_alive(operation)) return false;
  return !operation.owner_waiter ||
         presentation_matches(operation.expected_presentation, operation.current_presentation);
}

template <class F>
bool query_operation(EngineOperation& operation, F check) {
  return operation.state.with([&](OperationState& s) { return check(static_cast<const OperationState&>(s)); })
      .value_or(false);
}

void complete_answered_input(PendingStep& step, StepAnswer answer) {
  if (step.taken) return;
  step.taken = true;
  EngineOperation& operation = *step.operation;
  const bool matched = !step.expected_answer || *step.expected_answer == answer;
  if (!matched) mark_operation_closing(operation);
  mark_input_dispatched(operation, step.input);
  if (step.reply) {
    std::exchange(step.reply, nullptr)(std::move(answer));
  } else {
    mark_operation_closing(operation);
  }
  finish_pending_input(operation, step.input, matched);
  release_port_admission(step.admission);
  schedule_operation_wake(operation);
}

// The check a kind-3 step runs when its second navigation lands: it is honoured only while the operation still
// waits for exactly that navigation with nothing else in progress, and its gate takes the settlement.
void check_second_navigation(EngineOperation& operation, PendingStep& step, bool had_reply, bool usable) {
  ObservationGate* const gate = step.gate.get();
  const bool claimed = gate && gate->claim();
  const bool alive = operation_page_alive(operation);
  const bool presented =
      !operation.owner_waiter || presentation_matches(operation.expected_presentation, operation.current_presentation);
  bool equal = false;
  bool release_gate = false;
  (void)operation.state.with([&](OperationState& s) {
    equal = s.second_wait && step.navigation && *s.second_wait == *step.navigation;
    const bool honoured = equal && had_reply && alive && usable && presented && !s.failed &&
                          s.state == kOperationReady && !s.navigation_wait && nothing_pending(s);
    if (!honoured) {
      release_gate = gate != nullptr;
      mark_state_failed(s);
    } else if (gate && !gate->settle()) {
      mark_state_failed(s);
    }
  });
  if (release_gate) gate->release();
  if (claimed && !gate->complete()) {
    (void)operation.state.with([](OperationState& s) { mark_state_failed(s); });
  }
  if (operation.state.with([](OperationState& s) { return s.failed; }).value_or(true)) signal_owner_of(operation);
  if (usable && equal) {
    (void)operation.state.with([&](OperationState& s) {
      if (s.second_wait && *s.second_wait == *step.navigation) s.second_wait.reset();
    });
  }
}

bool same_wait(const std::optional<NavigationWait>& held, const NavigationWait& identity) {
  return held && *held == identity && held->handle;
}

}  // namespace

void wake_waiter_cell(WakerCell& cell) {
  std::function<void()> waker;
  {
    std::lock_guard lock(cell.mutex);
    if (cell.waker) {
      waker = std::exchange(cell.waker, nullptr);
    } else {
      cell.signalled = true;
    }
  }
  if (waker) waker();
}

void signal_owner_waiter(OwnerWaiter& waiter) {
  std::uint8_t current = waiter.state.load();
  while (current < kWaiterFinished && !waiter.state.compare_exchange_weak(current, kWaiterSignalled)) {
  }
  if (waiter.notified.exchange(1) == 0) wake_waiter_cell(waiter.cell);
}

bool page_hold_active(const PageHold& hold) { return hold.active.load(); }

bool presentation_matches(const PresentationIdentity& expected, const PresentationIdentity& current) {
  return expected == current;
}

bool presentation_is_current(const PresentationIdentity& expected, const PresentationIdentity& current) {
  return presentation_matches(expected, current);
}

OperationInstant operation_instant_now() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  return {static_cast<std::uint64_t>(seconds.count()),
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

PendingStep::~PendingStep() {
  if (taken || !operation) return;
  mark_operation_closing(*operation);
  advance_operation_on_native_event(*this, kSignalMismatch, std::nullopt);
}

void apply_operation_transition(OperationState& s, std::uint8_t step_kind, std::uint8_t signal,
                                std::optional<std::uint64_t> step_deadline, EngineClockReading now) {
  bool honoured = false;
  switch (step_kind) {
    case 0:
      if (signal == 2 && s.confirm_pending && !s.failed) {
        if (s.state == kOperationConfirming) s.state = kOperationReady;
        honoured = true;
      }
      break;
    case 1: {
      const bool was_fresh = std::exchange(s.fresh, false);
      if (!was_fresh) s.failed = true;
      if (signal == 3 && s.state == kOperationNew && !s.failed) {
        s.state = kOperationReady;
        honoured = true;
      }
      break;
    }
    case 2:
      if (signal == 4 && s.state == kOperationNavigationRequested && !s.failed) {
        const bool in_time = now.valid && step_deadline && now.millis < *step_deadline;
        s.state = in_time ? kOperationNavigationStarted : kOperationNavigationLate;
        honoured = true;
      }
      break;
    case 3:
      if ((signal == 0 || signal == 1) && s.state == kOperationNavigationLate && !s.failed && nothing_pending(s)) {
        s.state = kOperationReady;
        s.navigation_wait.reset();
        honoured = true;
      }
      break;
    case 4:
      // A failed operation stays failed: 11 is final.
      if (signal == 6 && marks_quiescent(s) && s.state != kOperationFailed) {
        s.state = kOperationFinishedBySignal;
        s.navigation_wait.reset();
        honoured = true;
      }
      break;
    case 5:
      if (signal == 8 && s.state == kOperationSignalAwaited && !s.failed && s.awaited_step == 5) {
        s.state = kOperationSignalReceived;
        honoured = true;
      }
      break;
    case 6:
      if (signal == 9 && s.state == kOperationRepeatAwaited && !s.failed && s.awaited_step == 6 &&
          s.step_count < std::numeric_limits<std::uint64_t>::max()) {
        s.state = kOperationReady;
        ++s.step_count;
        s.deadline.reset();
        honoured = true;
      }
      break;
    default:
      break;
  }
  if (!honoured) mark_state_failed(s);
}

bool enter_operation_step(OperationState& s, const StepEntry& entry, std::uint64_t now_ms) {
  if (s.failed || s.state == kOperationFinishedByStep || s.state == kOperationFinishedBySignal) return false;
  const bool idle = s.state == kOperationReady && nothing_pending(s) && !s.navigation_wait && !s.confirm_pending;
  switch (entry.kind) {
    case 0:
      if (!idle || entry.items < 1 || entry.items > 12 || !entry.deadline || *entry.deadline <= now_ms ||
          *entry.deadline - now_ms > 8'000) {
        return false;
      }
      s.state = kOperationConfirming;
      s.confirm_pending = true;
      return true;
    case 2:
      if (!idle || !entry.navigation) return false;
      s.navigation_wait = entry.navigation;
      s.state = kOperationNavigationRequested;
      return true;
    case 3:
      if ((s.state != kOperationNavigationStarted && s.state != kOperationNavigationLate) || !entry.navigation) {
        return false;
      }
      s.second_wait = entry.navigation;
      s.state = kOperationNavigationLate;
      return true;
    case 4:
      s.state = kOperationFinishedByStep;
      return true;
    case 5:
      s.deadline = entry.deadline;
      s.awaited_step = 5;
      s.state = kOperationSignalAwaited;
      return true;
    case 6:
      if (entry.deadline != s.deadline) return false;
      s.awaited_step = 6;
      s.state = kOperationRepeatAwaited;
      return true;
    default:
      return false;
  }
}

void advance_operation_on_native_event(PendingStep& step, std::uint8_t signal, StepPayload payload) {
  if (step.taken) return;
  step.taken = true;
  EngineOperation& operation = *step.operation;
  const EngineClockReading now = engine_clock_now_ms();

  const bool failed = operation.state
                          .with([&](OperationState& s) {
                            apply_operation_transition(s, step.kind, signal, step.deadline, now);
                            return s.failed;
                          })
                          .value_or(true);
  if (failed) signal_owner_of(operation);

  const bool had_reply = static_cast<bool>(step.reply);
  if (had_reply) {
    StepReply reply = std::exchange(step.reply, nullptr);
    StepAnswer answer = StepOutcome{signal};
    if (payload) {
      answer = std::visit([](auto&& value) -> StepAnswer { return std::move(value); }, std::move(*payload));
    }
    reply(std::move(answer));
  }

  if (signal == 6) {
    bool removed = false;
    if (const auto table = operation.owner_table.lock()) {
      std::lock_guard lock(table->mutex);
      const auto found = table->operations.find(operation.id);
      if (found != table->operations.end() && found->second.get() == &operation) {
        table->operations.erase(found);
        removed = true;
      }
    }
    if (!removed) mark_operation_closing(operation);
  }

  release_port_admission(step.admission);

  const bool usable = port_usable(operation);
  if (step.kind == 0 || step.kind == 5 || step.kind == 6) {
    const auto failed_now = operation.state.with([&](OperationState& s) {
      if (step.kind == 0) {
        if (!(had_reply && s.confirm_pending && usable)) s.failed = true;
        if (usable) s.confirm_pending = false;
      } else {
        const bool awaited = step.kind == s.awaited_step;
        if (!(awaited && had_reply && usable)) mark_state_failed(s);
        if (awaited && usable) s.awaited_step = kNoAwaitedStep;
      }
      return s.failed;
    });
    if (!failed_now || *failed_now) signal_owner_of(operation);
  }

  const bool second_navigation = step.kind == 3 && step.navigation.has_value();
  if (second_navigation) check_second_navigation(operation, step, had_reply, usable);

  if (step.kind == 0 || step.kind == 1 || step.kind == 5 || step.kind == 6 || second_navigation) {
    const bool finished =
        operation.state.with([](OperationState& s) { return s.state == kOperationFinishedByStep; }).value_or(false);
    if (finished) schedule_operation_wake(operation);
  }
}

void abandon_operation_step(EngineOperation& operation, const PendingStep& step) {
  const auto failed = operation.state.with([&](OperationState& s) {
    const bool same_wait_or_none = (s.navigation_wait && step.navigation && *s.navigation_wait == *step.navigation) ||
                                   (!s.navigation_wait && !step.navigation);
    if (step.kind == 2 && same_wait_or_none) {
      s.navigation_wait.reset();
      if (s.state == kOperationNavigationRequested && !s.failed) s.state = kOperationReady;
      return s.failed;
    }
    if (step.kind == 0 && s.confirm_pending) {
      s.confirm_pending = false;
      if (s.state == kOperationConfirming) s.state = kOperationReady;
    }
    if (step.kind == s.awaited_step) s.awaited_step = kNoAwaitedStep;
    if (step.kind == 3 && s.second_wait && step.navigation && *s.second_wait == *step.navigation) {
      s.second_wait.reset();
    }
    // The owner gives up on a step it admitted: even an operation finished by admission fails.
    s.failed = true;
    if (s.state != kOperationFinishedBySignal) s.state = kOperationFailed;
    return true;
  });
  if (!failed || *failed) signal_owner_of(operation);
}

void complete_input_step(PendingStep& step, std::vector<std::uint8_t> answer) {
  complete_answered_input(step, std::move(answer));
}

void complete_text_step(PendingStep& step, std::string answer) { complete_answered_input(step, std::move(answer)); }

void complete_observation_step(PendingStep& step, StepAnswer answer) {
  if (step.taken) return;
  step.taken = true;
  const SharedOperation operation = step.operation;
  open_input_phase(*operation);
  if (step.reply) std::exchange(step.reply, nullptr)(std::move(answer));
  close_held_input(*operation);
  release_port_admission(step.admission);
  // The observation protocol has no task key for this wake.
  const bool posted = post_to_engine_host(HostTaskClass::AgentCallback, std::nullopt,
                                          [weak = std::weak_ptr<EngineOperation>(operation)](EngineHost&) {
                                            if (const auto op = weak.lock(); op && op->owner_waiter) {
                                              signal_owner_waiter(*op->owner_waiter);
                                            }
                                          });
  if (!posted) mark_operation_closing(*operation);
}

void mark_operation_closing(EngineOperation& operation) {
  signal_owner_of(operation);
  (void)operation.state.with([](OperationState& s) { mark_state_failed(s); });
  // Outside the record's lock: the context's cancel takes locks of its own.
  if (operation.cancel_linked_context && !operation.linked_context_cancelled.exchange(true)) {
    operation.cancel_linked_context();
  }
  wake_registered_wakers(operation);
}

void fail_operation_unless_current(EngineOperation& operation) {
  if (operation.owner_waiter &&
      !presentation_is_current(operation.expected_presentation, operation.current_presentation)) {
    mark_operation_closing(operation);
  }
}

void wake_registered_wakers(EngineOperation& operation) {
  std::vector<std::weak_ptr<OperationWaitCell>> cells;
  {
    std::lock_guard lock(operation.wakers_mutex);
    cells.swap(operation.registered_wakers);
  }
  for (const auto& weak : cells) {
    const auto cell = weak.lock();
    if (!cell) continue;
    cell->finished.store(1);
    std::function<void()> waker;
    {
      std::lock_guard lock(cell->mutex);
      waker = std::exchange(cell->waker, nullptr);
    }
    if (waker) waker();
  }
}

bool mark_input_dispatched(EngineOperation& operation, const std::optional<OperationInput>& input) {
  return run_operation_mark(operation, [&](OperationState& s) {
    const bool ok = input == s.pending_input && s.dispatched == 0 && s.held_input == 0;
    s.dispatched = 1;
    return ok;
  });
}

bool finish_pending_input(EngineOperation& operation, const std::optional<OperationInput>& input, bool keep_count) {
  return run_operation_mark(operation, [&](OperationState& s) {
    const bool ok = input == s.pending_input && s.dispatched == 1;
    if (keep_count && input) s.step_count = input->count;
    s.pending_input.reset();
    s.dispatched = 0;
    return ok;
  });
}

bool open_input_phase(EngineOperation& operation) {
  return run_operation_mark(operation, [](OperationState& s) {
    const bool ok = s.held_input == 1 && s.dispatched == 0;
    s.dispatched = 1;
    return ok;
  });
}

bool close_held_input(EngineOperation& operation) {
  return run_operation_mark(operation, [](OperationState& s) {
    const bool ok = s.held_input == 1 && s.dispatched == 1;
    s.held_input = 0;
    s.dispatched = 0;
    return ok;
  });
}

bool take_scheduled_wake(EngineOperation& operation) {
  return run_operation_mark(operation, [](OperationState& s) { return std::exchange(s.wake_scheduled, false); });
}

void resume_operation_owner(EngineOperation& operation) {
  if (!operation.owner_waiter || !operation_is_new(operation) || !operation_is_usable(operation)) return;
  operation.owner_waiter->resumed.store(1);
  signal_owner_waiter(*operation.owner_waiter);
}

std::optional<PortAdmission> admit_operation_wake(EngineOperation& operation) {
  if (const auto port = operation.port.lock()) {
    auto admitted = admit_agent_operation_again(port);
    if (auto* admission = std::get_if<PortAdmission>(&admitted)) return std::move(*admission);
  }
  take_scheduled_wake(operation);
  mark_operation_closing(operation);
  return std::nullopt;
}

namespace {

// The posting half of a wake: an owner that cannot be reached closes the operation.
bool post_operation_wake(EngineOperation& operation) {
  auto admission = admit_operation_wake(operation);
  if (!admission) return false;
  if (operation.post_owner_wake && operation.post_owner_wake(*admission)) return true;
  release_port_admission(*admission);
  take_scheduled_wake(operation);
  mark_operation_closing(operation);
  return false;
}

bool deliver_to_owner(const SharedOperation& operation, std::variant<OperationResult, DispatchAnswer> payload) {
  if (!operation) return false;
  OwnerDelivery delivery{operation, std::move(payload)};
  if (operation->post_owner_delivery && operation->post_owner_delivery(delivery)) return true;
  mark_operation_closing(*operation);
  return false;
}

}  // namespace

void schedule_operation_wake(EngineOperation& operation) {
  const bool schedule = operation.state
                            .with([](OperationState& s) {
                              if (s.wake_scheduled || s.state == kOperationFinishedBySignal) return false;
                              s.wake_scheduled = true;
                              return true;
                            })
                            .value_or(false);
  if (schedule) post_operation_wake(operation);
}

bool deliver_operation_result(const SharedOperation& operation, std::uint64_t request, std::vector<std::uint8_t> body) {
  return deliver_to_owner(operation, OperationResult{request, std::move(body)});
}

bool deliver_dispatch_answer(const SharedOperation& operation, std::uint8_t answer) {
  return deliver_to_owner(operation, DispatchAnswer{answer});
}

bool OperationWaker::wake() const {
  const SharedOperation held = operation.lock();
  return held && post_operation_wake(*held);
}

void close_waiter_list(WaiterList& list) {
  std::vector<std::weak_ptr<WakerCell>> waiters;
  list.state.recover([&](WaiterListState& s, bool) {
    s.closed = true;
    waiters.swap(s.waiters);
  });
  for (const auto& weak : waiters) {
    if (const auto cell = weak.lock()) wake_waiter_cell(*cell);
  }
}

bool waiter_list_is_open(WaiterList& list) {
  const auto owner = list.owner.lock();
  if (!owner || !owner->is_open()) return false;
  return list.state.with([](const WaiterListState& s) { return !s.closed; }).value_or(false);
}

DocumentIdentity snapshot_document_identity(const DocumentIdentity& source) { return source; }

bool document_identity_is_current(const DocumentIdentity& stored, const DocumentIdentity& source) {
  if (!stored.document && !source.document) return true;
  return stored.kind == source.kind && stored.document == source.document && stored.words == source.words &&
         stored.block == source.block && stored.serial == source.serial;
}

bool operation_page_alive(const EngineOperation& operation) {
  const auto page = operation.page.lock();
  if (!page) return false;
  for (const auto& stop : page->stop) {
    if (stop.load()) return false;
  }
  return !page->cancel || !page->cancel->load();
}

bool operation_is_usable(EngineOperation& operation) {
  if (operation.owner_waiter &&
      !presentation_matches(operation.expected_presentation, operation.current_presentation)) {
    return false;
  }
  return query_operation(operation, [](const OperationState& s) { return !s.failed; });
}

bool operation_is_new(EngineOperation& operation) {
  return operation_precondition(operation, true) && query_operation(operation, [](const OperationState& s) {
           return s.state == kOperationNew && s.fresh && !s.failed;
         });
}

bool operation_is_quiescent(EngineOperation& operation) {
  return query_operation(operation, [](const OperationState& s) { return marks_quiescent(s) && !s.wake_scheduled; });
}

bool operation_awaits_confirmation(EngineOperation& operation) {
  return operation_precondition(operation, true) && query_operation(operation, [](const OperationState& s) {
           return s.state == kOperationConfirming && !s.failed && s.confirm_pending;
         });
}

bool operation_within_budget(EngineOperation& operation, std::uint8_t kind, std::uint64_t now) {
  return operation_precondition(operation, true) && query_operation(operation, [&](const OperationState& s) {
           if (s.failed || s.navigation_wait || s.second_wait || !nothing_pending(s) || !s.deadline ||
               now >= *s.deadline) {
             return false;
           }
           if (kind == 6) return s.state == kOperationRepeatAwaited;
           if (kind == 5) return s.state == kOperationSignalAwaited || s.state == kOperationSignalReceived;
           return true;
         });
}

bool navigation_matches_request(EngineOperation& operation, const NavigationWait& identity, std::uint64_t now) {
  return operation_precondition(operation, true) && query_operation(operation, [&](const OperationState& s) {
           return s.state == kOperationNavigationRequested && !s.failed && !s.second_wait && s.dispatched == 0 &&
                  same_wait(s.navigation_wait, identity) && now < s.navigation_wait->navigation_deadline;
         });
}

bool navigation_matches_started(EngineOperation& operation, const NavigationWait& identity, std::uint64_t now) {
  return operation_precondition(operation, true) && query_operation(operation, [&](const OperationState& s) {
           return s.state == kOperationNavigationStarted && !s.failed && !s.second_wait && s.dispatched == 0 &&
                  !s.pending_input && s.blocking_items == 0 && same_wait(s.navigation_wait, identity) &&
                  now < s.navigation_wait->navigation_deadline;
         });
}

bool input_matches_navigation(EngineOperation& operation, const NavigationWait& identity,
                              const std::optional<OperationInput>& input, std::uint64_t now, bool allow_late) {
  return operation_precondition(operation, !allow_late) && query_operation(operation, [&](const OperationState& s) {
           const bool state_ok = s.state == kOperationNavigationStarted ||
                                 (allow_late && s.state == kOperationNavigationLate);
           return state_ok && same_wait(s.navigation_wait, identity) && input == s.pending_input &&
                  s.held_input == 0 && s.dispatched == 0 && now < s.navigation_wait->navigation_deadline;
         });
}

std::optional<NavigationWait> navigation_ticket(EngineOperation& operation, const NavigationWait& expected,
                                                std::uint64_t expected_count, std::uint64_t now) {
  if (!operation_precondition(operation, true)) return std::nullopt;
  return operation.state
      .with([&](OperationState& s) -> std::optional<NavigationWait> {
        const bool clear = !s.failed && !s.second_wait && nothing_pending(s) && !s.confirm_pending &&
                           s.awaited_step == kNoAwaitedStep;
        if (s.state != kOperationNavigationStarted || !clear || !same_wait(s.navigation_wait, expected) ||
            now >= s.navigation_wait->navigation_deadline || s.step_count != expected_count) {
          return std::nullopt;
        }
        return s.navigation_wait;
      })
      .value_or(std::nullopt);
}

bool operation_has_wait(EngineOperation& operation) {
  return operation.state.with([](OperationState& s) { return s.navigation_wait || s.second_wait; }).value_or(true);
}

std::optional<OperationInstant> operation_time_limit(const EngineOperation& operation, OperationInstant now) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t allowance = operation.longer_limit && operation.admission_deadline ? 60 : 30;
  if (now.seconds > kLargest - 30 || now.seconds > kLargest - allowance) return std::nullopt;
  const OperationInstant limit{now.seconds + allowance, now.nanos};
  if (operation.admission_deadline && *operation.admission_deadline < limit) return operation.admission_deadline;
  return limit;
}

std::optional<std::uint8_t> translate_outcome_table_a(std::uint8_t outcome) {
  if (outcome >= kTerminalOutcomeTableA.size()) return std::nullopt;
  return kTerminalOutcomeTableA[outcome];
}

std::optional<std::uint8_t> translate_outcome_table_b(std::uint8_t outcome) {
  if (outcome >= kTerminalOutcomeTableB.size()) return std::nullopt;
  return kTerminalOutcomeTableB[outcome];
}

AgentTerminalEvent build_agent_terminal_event(const AgentOperationRequest& request, std::uint8_t outcome) {
  AgentTerminalEvent event;
  event.outcome = outcome;
  event.operation_id = request.operation_id;
  event.identity = request.identity;
  event.steps_recorded = request.steps_recorded;
  const auto settle = [&](std::uint8_t code) -> std::optional<std::string> {
    return request.settle ? request.settle(code) : std::nullopt;
  };
  const auto settled_as = [&](std::uint8_t type, std::optional<std::uint8_t> code) {
    if (!code) return;
    if (auto text = settle(*code)) {
      event.type = type;
      event.outcome = *code;
      event.text = std::move(*text);
    }
  };
  switch (request.kind) {
    case 0:
      switch (request.sub_kind) {
        case 0:
          if (!request.consumed) {
            event.type = 0;
            event.tag = request.tag;
            event.inline_payload = request.inline_payload;
            event.present = true;
          }
          break;
        case 1:
          settled_as(1, outcome);
          break;
        case 2:
          if (request.state_byte >= 2 && request.second_part && request.second_part->kind != 3) {
            event.type = 2;
            event.tag = request.tag;
            event.first_part = request.first_part;
            event.second_part = request.second_part;
          }
          break;
        case 3:
          event.type = 5;
          event.words = request.words;
          break;
        default:
          break;
      }
      break;
    case 1:
      event.key = request.key;
      event.target = request.target;
      settled_as(6, translate_outcome_table_a(outcome));
      break;
    case 2:
    case 3:
      event.type = request.kind == 2 ? 7 : 8;
      event.present = true;
      break;
    case 4:
      settled_as(9, translate_outcome_table_b(outcome));
      break;
    default:
      break;
  }
  return event;
}

}  // namespace nomvel::engine
