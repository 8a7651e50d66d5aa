// The agent context's state machine and controls. The state byte changes only by compare-and-swap, except the two
// unconditional writes (`Completed` by completion, `Stopping` when the epochs are used up); cancel, expiry, commit
// and completion change it under the context lock, `begin_context_finish` and `open_agent_context` without it. The
// flags are written under the context lock and read without it, so their loads are acquire and their stores
// release: a reader that sees a flag also sees what the writer did before it under the lock.
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "nomvel/agent_runtime/runtime.hpp"

namespace nomvel::agent_runtime {

using State = AgentContextState;

AgentContextHandle::AgentContextHandle(std::size_t message_capacity, std::size_t control_capacity,
                                       AgentJobSettings job_settings, Clock& context_clock)
    : control_queue(control_capacity),
      settings(std::move(job_settings)),
      mailbox(create_agent_mailbox(message_capacity)),
      latch(std::make_shared<RuntimeJoinLatch>()),
      clock(context_clock) {}

namespace {

// Shifted by one so that 0 can mean no finish is under way: a mode with value 0 is stored as 1,
// and `context_finish_mode` subtracts it again.
constexpr std::uint8_t context_mode_byte(ContextFinishMode mode) { return static_cast<std::uint8_t>(mode) + 1; }

// The common step of cancel and expiry: whether the context is (now) stopping for this request.
bool context_try_stop(AgentContextHandle& context, bool expire) {
  State state = context.state.load(std::memory_order_acquire);
  // A failed swap loads the current state into `state`, so the next round judges a concurrent open
  // or finish afresh instead of overwriting it.
  for (;;) {
    State next = state;
    bool result = true;
    switch (state) {
      case State::New:
      case State::Open:
        next = State::Stopping;
        break;
      case State::Stopping:
        break;
      // A cancel or expiry breaks off a Normal finish, only an expiry breaks off an AsCancelled
      // one, and an AsExpired finish goes on. Where the state stays Finishing the answer is still
      // true, so the caller records its flags for `commit_context_finish` to judge.
      case State::Finishing: {
        const std::uint8_t mode = context.finish_mode.load(std::memory_order_acquire);
        if (mode == context_mode_byte(ContextFinishMode::Normal) ||
            (mode == context_mode_byte(ContextFinishMode::AsCancelled) && expire)) {
          next = State::Stopping;
        }
        break;
      }
      // A committed finish is past cancelling: false keeps `cancel_agent_context` from recording a
      // reason or flag.
      case State::Finished:
        result = expire;
        break;
      case State::Completed:
        return false;
    }
    if (next == state) return result;
    if (context.state.compare_exchange_weak(state, next, std::memory_order_acq_rel)) return result;
  }
}

// The refusal of a finish whose state change failed, in its fixed order.
RuntimeRefusal context_finish_refusal(const AgentContextHandle& context) {
  // Asked first because an expiry raises both flags; the other way round, an expired context would
  // be refused as Cancelled.
  if (context.expired.load(std::memory_order_acquire)) return RuntimeRefusal::Shutdown;
  if (context.cancel_requested.load(std::memory_order_acquire)) return RuntimeRefusal::Cancelled;
  if (context.mailbox->flags.load(std::memory_order_acquire) != 0) return RuntimeRefusal::MailboxFault;
  return RuntimeRefusal::Inactive;
}

bool context_cas_state(AgentContextHandle& context, State from, State to) {
  return context.state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

}  // namespace

// The lock keeps a cancel from falling between the flag check and the state change of
// `commit_context_finish`: it either makes a Normal commit fail or finds the context Finished.
void cancel_agent_context(AgentContextHandle& context, StopCause cause) {
  const std::lock_guard lock(context.lock);
  if (context_try_stop(context, false)) {
    // Only the first cancel finds 0 here, so a later cause does not replace it; a cause with value
    // 2 is stored as 3. The reason precedes the flag so that whoever sees this cancel's flag can
    // read its cause.
    std::uint8_t none = 0;
    context.cancel_reason.compare_exchange_strong(none, static_cast<std::uint8_t>(static_cast<std::uint8_t>(cause) + 1),
                                                  std::memory_order_acq_rel);
    context.cancel_requested.store(true, std::memory_order_release);
  }
  context.state_changed.notify_all();
}

// `at` is when the stop runs out, not when it starts: the flags go up at once even if `at` lies
// ahead. The earliest instant wins, so 12 s followed by 11 s gives 11 s, and a later 15 s changes
// nothing. `cancel_reason` stays untouched, so a context that only expired has none.
void expire_agent_context(AgentContextHandle& context, Clock::time_point at) {
  const std::lock_guard lock(context.lock);
  {
    const std::lock_guard deadline_lock(context.deadline_mutex);
    if (!context.stop_deadline || at < *context.stop_deadline) context.stop_deadline = at;
    const State state = context.state.load(std::memory_order_acquire);
    if (state != State::Finished && state != State::Completed && context_try_stop(context, true)) {
      context.expired.store(true, std::memory_order_release);
      context.cancel_requested.store(true, std::memory_order_release);
    }
  }
  context.state_changed.notify_all();
}

void stop_agent_context_with_grace(AgentContextHandle& context) {
  bool unused = false;
  if (!context.grace_used.compare_exchange_strong(unused, true, std::memory_order_acq_rel)) return;
  const Clock::time_point now = context.clock.now();
  // Within the last second of the clock's range the addition would overflow, so the deadline is
  // then `now` itself.
  const auto room = Clock::time_point::max() - now;
  expire_agent_context(context, room > std::chrono::seconds(1) ? now + std::chrono::seconds(1) : now);
}

// A Finished or Completed context is not expired, only shut to senders. In other states the
// deadline becomes no later than now, which also cuts short a running grace.
void close_agent_context(AgentContextHandle& context) {
  const State state = context.state.load(std::memory_order_acquire);
  if (state == State::Finished || state == State::Completed) {
    close_mailbox_to_senders(*context.mailbox);
    return;
  }
  expire_agent_context(context, context.clock.now());
  close_mailbox(*context.mailbox, false);
}

std::optional<Clock::time_point> context_deadline(AgentContextHandle& context) {
  const std::lock_guard lock(context.deadline_mutex);
  return context.stop_deadline;
}

AgentContextStatus agent_context_status(const AgentContextHandle& context) {
  const State state = context.state.load(std::memory_order_acquire);
  AgentContextStatus status;
  status.live = state == State::Open || state == State::Finishing || state == State::Finished;
  status.cancel_requested = context.cancel_requested.load(std::memory_order_acquire);
  // This relies on the order of the enumerators, so moving or adding a state in
  // `AgentContextState` can change the answer.
  status.stopping = state >= State::Stopping || context.expired.load(std::memory_order_acquire);
  const MailboxFlags flags = context.mailbox->flags.load(std::memory_order_acquire);
  status.mailbox = (flags & kMailboxOverflowed) != 0 ? MailboxCondition::Overflowed
                   : (flags & kMailboxClosed) != 0   ? MailboxCondition::Closed
                                                     : MailboxCondition::Healthy;
  return status;
}

std::optional<StopCause> context_cancel_reason(const AgentContextHandle& context) {
  const std::uint8_t reason = context.cancel_reason.load(std::memory_order_acquire);
  if (reason == 0) return std::nullopt;
  return static_cast<StopCause>(reason - 1);
}

// Error 0 means already Open, 1 another state than New, 2 a full control queue and 3 that the
// epochs are used up. The failed exchange leaves the state it found in `expected`, which tells 0
// from 1.
std::expected<std::uint64_t, std::uint8_t> open_agent_context(AgentContextHandle& context) {
  State expected = State::New;
  if (!context.state.compare_exchange_strong(expected, State::Open, std::memory_order_acq_rel)) {
    return std::unexpected(expected == State::Open ? std::uint8_t{0} : std::uint8_t{1});
  }
  std::uint64_t epoch = context.next_epoch.load(std::memory_order_acquire);
  for (;;) {
    // 0 stands for no epoch in `current_epoch`, and the maximum is not handed out because its
    // successor would wrap to 0. With `next_epoch` at 7, this opening gets 7 and the next one 8.
    if (epoch == 0 || epoch == std::numeric_limits<std::uint64_t>::max()) {
      context.state.store(State::Stopping, std::memory_order_release);
      return std::unexpected(std::uint8_t{3});
    }
    if (context.next_epoch.compare_exchange_weak(epoch, epoch + 1, std::memory_order_acq_rel)) break;
  }
  context.current_epoch.store(epoch, std::memory_order_release);
  // A value here is the epoch handed back by a full queue. Going back to New by compare-and-swap
  // leaves a stop that came meanwhile in force. The epoch stays spent, so a later attempt gets a
  // higher one.
  if (context.control_queue.try_push(epoch)) {
    context_cas_state(context, State::Open, State::New);
    context.current_epoch.store(0, std::memory_order_release);
    return std::unexpected(std::uint8_t{2});
  }
  context.state_changed.notify_all();
  return epoch;
}

// A Normal finish starts from Open, the other two from Stopping. The flag checks turn away a mode
// that does not fit, but the exchange decides, since a stop may arrive after the flags were read.
std::expected<void, RuntimeRefusal> begin_context_finish(AgentContextHandle& context, ContextFinishMode mode) {
  const bool expired = context.expired.load(std::memory_order_acquire);
  const bool cancelled = context.cancel_requested.load(std::memory_order_acquire);
  State from = State::Stopping;
  switch (mode) {
    case ContextFinishMode::Normal:
      if (expired) return std::unexpected(RuntimeRefusal::Shutdown);
      if (cancelled) return std::unexpected(RuntimeRefusal::Cancelled);
      from = State::Open;
      break;
    case ContextFinishMode::AsCancelled:
      if (expired) return std::unexpected(RuntimeRefusal::Shutdown);
      if (!cancelled) return std::unexpected(RuntimeRefusal::Inactive);
      break;
    case ContextFinishMode::AsExpired:
      if (!expired) return std::unexpected(RuntimeRefusal::Inactive);
      break;
  }
  // Written before the state changes, so that a cancel or expiry racing the finish reads the mode it must judge.
  context.finish_mode.store(context_mode_byte(mode), std::memory_order_release);
  if (!context_cas_state(context, from, State::Finishing)) {
    context.finish_mode.store(0, std::memory_order_release);
    return std::unexpected(context_finish_refusal(context));
  }
  return {};
}

// Checks the flags again under the lock, because a stop may have come since
// `begin_context_finish`. If an expiry hits an AsCancelled finish, `holds` is false and the answer
// is Shutdown; the caller can then begin again from Stopping with AsExpired.
std::expected<void, RuntimeRefusal> commit_context_finish(AgentContextHandle& context, ContextFinishMode mode) {
  const std::lock_guard lock(context.lock);
  const bool expired = context.expired.load(std::memory_order_acquire);
  const bool cancelled = context.cancel_requested.load(std::memory_order_acquire);
  bool holds = false;
  switch (mode) {
    case ContextFinishMode::Normal:
      holds = !expired && !cancelled;
      break;
    case ContextFinishMode::AsCancelled:
      holds = cancelled && !expired;
      break;
    case ContextFinishMode::AsExpired:
      holds = expired;
      break;
  }
  if (holds) {
    if (context_cas_state(context, State::Finishing, State::Finished)) return {};
    return std::unexpected(context_finish_refusal(context));
  }
  // Leads back to Stopping from either finish state. If a stop has already moved the state there,
  // both exchanges change nothing and only the mode is cleared.
  context_cas_state(context, State::Finishing, State::Stopping);
  context.finish_mode.store(0, std::memory_order_release);
  context_cas_state(context, State::Finished, State::Stopping);
  context.state_changed.notify_all();
  return std::unexpected(context_finish_refusal(context));
}

std::optional<ContextFinishMode> context_finish_mode(const AgentContextHandle& context) {
  const std::uint8_t mode = context.finish_mode.load(std::memory_order_acquire);
  if (mode == 0) return std::nullopt;
  return static_cast<ContextFinishMode>(mode - 1);
}

void complete_agent_context(AgentContextHandle& context, AgentJobReport report, AgentKeyedOutcome outcome) {
  // Declared outside the locks so that a replaced outcome is destroyed after they are released.
  std::optional<AgentKeyedOutcome> old_outcome;
  {
    const std::lock_guard lock(context.lock);
    {
      const std::lock_guard report_lock(context.report_mutex);
      context.report = std::move(report);
    }
    {
      const std::lock_guard outcome_lock(context.outcome_mutex);
      old_outcome = std::exchange(context.outcome, std::move(outcome));
    }
    context.state.store(State::Completed, std::memory_order_release);
    context.finish_mode.store(0, std::memory_order_release);
  }
}

// A returned pair means refusal: without a job object, or with another outcome key, nothing is
// completed and the caller gets both arguments back.
std::optional<std::pair<AgentJobReport, AgentKeyedOutcome>> complete_agent_context_checked(
    AgentContextHandle& context, AgentJobReport report, AgentKeyedOutcome outcome) {
  if (!context.settings.job_object || outcome.key != context.settings.outcome_key) {
    return std::pair(std::move(report), std::move(outcome));
  }
  complete_agent_context(context, std::move(report), std::move(outcome));
  return std::nullopt;
}

bool agent_runtime_has_stopped(AgentContextHandle& context) {
  const std::lock_guard lock(context.stopped_mutex);
  return context.stopped;
}

// The check and the store share one hold of `stopped_mutex`, so a stop recorded under it cannot
// slip between them. If the context has already stopped, the waker runs right here, after the lock
// is released; otherwise it replaces the previous one.
void register_runtime_stop_waker(AgentContextHandle& context, RuntimeStopWaker waker) {
  std::optional<RuntimeStopWaker> old;
  {
    const std::lock_guard lock(context.stopped_mutex);
    if (!context.stopped) {
      const std::lock_guard waker_lock(context.stop_waker_mutex);
      old = std::exchange(context.stop_waker, std::move(waker));
      return;
    }
  }
  if (waker) waker();
}

std::optional<ContextEvent> take_context_message(AgentContextHandle& context) {
  auto message = pop_agent_message(*context.mailbox);
  if (!message) return std::nullopt;
  return ContextEvent(std::move(*message));
}

// Each receiver hears of an expiry and of a cancel at most once. A cancel followed by an expiry
// can give both, but once the expiry is delivered the cancel flag is no longer reported.
std::optional<ContextEvent> poll_context_stop(AgentContextHandle& context, ContextReceiverState& receiver) {
  if (context.expired.load(std::memory_order_acquire) && !receiver.expiry_delivered) {
    receiver.expiry_delivered = true;
    return ContextExpired{};
  }
  if (context.cancel_requested.load(std::memory_order_acquire) && !receiver.cancel_delivered &&
      !receiver.expiry_delivered) {
    receiver.cancel_delivered = true;
    return ContextCancelled{};
  }
  return std::nullopt;
}

asio::awaitable<ContextEvent> next_context_event(AgentContextRef context, ContextReceiverState& receiver) {
  for (;;) {
    // Each round needs a new wait, because a fired one stays fired. Arming it before the looks
    // means that a change after them still ends the wait.
    NotificationWait wait(co_await asio::this_coro::executor);
    wait.arm(context->state_changed);
    wait.arm(context->mailbox->received);
    if (auto stop = poll_context_stop(*context, receiver)) co_return std::move(*stop);
    if (auto message = take_context_message(*context)) co_return std::move(*message);
    co_await wait.wait();
  }
}

asio::awaitable<void> shut_agent_mailbox(AgentContextRef context) {
  const State state = context->state.load(std::memory_order_acquire);
  co_await shut_mailbox(context->mailbox, state == State::Finished || state == State::Completed);
}

AgentMessageSink make_action_sink(const AgentContextHandle& context) { return make_action_sink(context.mailbox); }
AgentMessageSink make_request_sink(const AgentContextHandle& context) { return make_request_sink(context.mailbox); }
AgentMessageSink make_task_port_sink(const AgentContextHandle& context) {
  return make_task_port_sink(context.mailbox);
}

}  // namespace nomvel::agent_runtime
