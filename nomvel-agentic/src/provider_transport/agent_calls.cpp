/*
 * Tracks the agent calls in flight for one context and raises cancellation for it. Registering a
 * call puts its identity in a shared list, and destroying the registration takes it out again; a
 * call that was armed but not completed stops the whole context on its way out. Cancellation is a
 * flag paired with an epoch counter: waiters sleep on the epoch and look at the flag again after a
 * wake. A registry lock that cannot be taken is handled as a stop, not as an empty list.
 */
#include "nomvel/agentic/provider_transport/agent_calls.hpp"

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace nomvel::agentic::provider_transport {

asio::awaitable<bool> WakeAllNotification::wait(std::uint64_t seen) {
  const auto [error] = co_await async_wait(seen, asio::experimental::as_tuple(asio::use_awaitable));
  co_return !error;
}

// Completions run after the lock is dropped, since one may start or cancel a wait on this same
// core and would otherwise deadlock. Swapping the map out also keeps a completion from running
// twice: a later cancel no longer finds its id and returns.
void WakeAllNotification::Core::notify_all() {
  std::map<std::uint64_t, Completion> woken;
  {
    std::lock_guard lock(mutex);
    ++epoch;
    woken.swap(waiters);
  }
  for (auto& [id, complete] : woken) complete({});
}

// The epoch stays where it is, so waiters get an error instead of a wake and wait() answers false.
void WakeAllNotification::Core::abort_all() {
  std::map<std::uint64_t, Completion> aborted;
  {
    std::lock_guard lock(mutex);
    aborted.swap(waiters);
  }
  for (auto& [id, complete] : aborted) complete(asio::error::operation_aborted);
}

void WakeAllNotification::Core::cancel(std::uint64_t id) {
  Completion complete;
  {
    std::lock_guard lock(mutex);
    const auto found = waiters.find(id);
    if (found == waiters.end()) return;
    complete = std::move(found->second);
    waiters.erase(found);
  }
  complete(asio::error::operation_aborted);
}

// ---- Cancellation signals ------------------------------------------------------------------------------------------

bool signal_run_cancellation(RunCancellationSignal& signal) {
  // The exchange under the lock, so that exactly one setter sees the flag change; a poisoned lock must not keep a
  // cancellation from being raised, so the flag is then set without it.
  const auto exchange = [&] { return !signal.cancelled_.exchange(true, std::memory_order_acq_rel); };
  const auto under_lock = signal.lock_.with([&](Unit&) { return exchange(); });
  const bool set = under_lock ? *under_lock : exchange();
  // Just the caller that flipped the flag wakes the waiters, once the lock is free again.
  if (set) signal.woken_.notify_all();
  return set;
}

asio::awaitable<void> wait_cancelled(RunCancellationSignal& signal) {
  for (;;) {
    // The epoch is read before the flag. A cancellation raised after the check then moves the
    // epoch past seen, so the wait can tell that it was missed; read the other way round, the new
    // epoch would look current and the waiter could sleep on.
    const auto seen = signal.woken_.epoch();
    if (signal.cancelled()) co_return;
    // An aborted wait ends the coroutine too, so its return alone does not prove that the flag is
    // set.
    if (!co_await signal.woken_.wait(seen)) co_return;
  }
}

std::expected<void, Broken> lock_cancellation_signal(RunCancellationSignal& signal) {
  if (signal.lock_.with([](Unit&) {})) return {};
  signal_run_cancellation(signal);
  return std::unexpected(Broken{});
}

// ---- Identities and the registry -----------------------------------------------------------------------------------

bool operator==(const AgentCallIdentity& a, const AgentCallIdentity& b) {
  // Sequence zero marks an identity compared by call id alone, with run and turn ignored. A zero
  // and a nonzero sequence differ even when the call ids match.
  if ((a.sequence == 0) != (b.sequence == 0)) return false;
  if (a.sequence == 0) return a.call_id == b.call_id;
  return a.call_id == b.call_id && a.sequence == b.sequence && a.run_id == b.run_id && a.turn == b.turn;
}

// The list behind a poisoned lock is not trusted, and is left as it is: every later look at it answers `Broken`,
// which callers take as a stop.
void AgentCallRegistry::stop_after_fault() { signal_run_cancellation(context_signal_); }

std::expected<AgentCallRegistration, AgentCallRefusal> register_agent_call(
    const std::shared_ptr<AgentCallRegistry>& registry, const AgentCallIdentity& identity) {
  // The outer optional is empty when the lock is broken; the inner one holds a refusal, or nothing
  // once the identity is in the list.
  const auto placed = registry->calls_.with([&](AgentCallRegistry::Calls& calls) -> std::optional<AgentCallRefusal> {
    if (calls.stopped) return AgentCallRefusal::Stopped;
    if (std::ranges::find(calls.in_flight, identity) != calls.in_flight.end()) return AgentCallRefusal::Duplicate;
    if (calls.in_flight.size() >= kMaxAgentCallsInFlight) return AgentCallRefusal::Full;
    calls.in_flight.push_back(identity);
    return std::nullopt;
  });
  if (!placed) {
    registry->stop_after_fault();
    return std::unexpected(AgentCallRefusal::Broken);
  }
  if (*placed) return std::unexpected(**placed);
  return AgentCallRegistration(registry, identity);
}

void release_agent_call(AgentCallRegistration& registration) {
  AgentCallRegistry& registry = *registration.registry_;
  const bool abandoned = registration.armed_ && !registration.completed_;
  struct Released {
    bool lost = false;
    bool drained = false;
  };
  const auto released = registry.calls_.with([&](AgentCallRegistry::Calls& calls) {
    Released out;
    // Set under the lock that also removes the entry, so no new call can register between the two.
    if (abandoned) calls.stopped = true;
    // The last entry fills the gap, so the list does not keep its order. An identity that is
    // missing means the bookkeeping is off, and the context stops.
    const auto found = std::ranges::find(calls.in_flight, registration.identity_);
    if (found == calls.in_flight.end()) {
      out.lost = true;
      calls.stopped = true;
      return out;
    }
    *found = calls.in_flight.back();
    calls.in_flight.pop_back();
    out.drained = calls.in_flight.empty();
    return out;
  });
  if (!released) {
    registry.stop_after_fault();
    return;
  }
  if (abandoned || released->lost) signal_run_cancellation(registry.context_signal_);
  if (released->drained) registry.drained_.notify_all();
}

AgentCallRegistration::~AgentCallRegistration() {
  if (registry_) release_agent_call(*this);
}

void stop_agent_context(AgentCallRegistry& registry) {
  // Raised before the lock is tried, so running calls hear of the stop even if the list is
  // unreachable. Their entries stay until their registrations are released.
  signal_run_cancellation(registry.context_signal_);
  if (!registry.calls_.with([](AgentCallRegistry::Calls& calls) { calls.stopped = true; })) registry.stop_after_fault();
}

std::expected<AgentContextStatus, Broken> agent_context_status(AgentCallRegistry& registry) {
  const auto status = registry.calls_.with([](AgentCallRegistry::Calls& calls) {
    return AgentContextStatus{calls.in_flight.size(), calls.stopped};
  });
  if (!status) return std::unexpected(Broken{});
  return *status;
}

}  // namespace nomvel::agentic::provider_transport
