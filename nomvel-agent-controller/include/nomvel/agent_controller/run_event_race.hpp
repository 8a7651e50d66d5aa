#pragma once
// Every model call and every timer of a step is raced against the run's own event wait, so that a cancellation, a
// deadline or an out-of-turn event is never missed while the step waits. This header brings in Asio's awaitable
// operators: only the waits' sources and their tests include it.

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/run_waits.hpp"

namespace nomvel::agent_controller {

// What an event that won the race answers: its own fault, or the event kept in the run's inbox and Mailbox
// (Backpressure when the inbox is full).
ControllerFaultKind settle_run_event(AgentRunRegistration& run, ControllerResult<AgentRuntimeEvent> event);

namespace race_detail {
// The event wait of a race: the raced operation's flag goes up the moment an event wins, before the operation is
// abandoned, so its transport stops whether or not it heeds Asio's cancellation.
inline asio::awaitable<ControllerResult<AgentRuntimeEvent>> watch_run_events(RunEventPort& events,
                                                                             RunCancellationSignal* cancellation) {
  auto event = co_await events.next_run_event();
  if (cancellation != nullptr) cancellation->signal_run_cancellation();
  co_return event;
}
}  // namespace race_detail

// The operation's result when it finishes first; otherwise the operation is cancelled through its flag and
// destroyed, and the event's answer (settle_run_event) is the result.
template <class T>
asio::awaitable<ControllerResult<T>> race_with_run_events(asio::awaitable<ControllerResult<T>> operation,
                                                          RunCancellationSignal* cancellation,
                                                          AgentRunRegistration& run, RunEventPort& events) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (std::move(operation) || race_detail::watch_run_events(events, cancellation));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::unexpected(settle_run_event(run, std::get<1>(std::move(first))));
}

// A pause of the step that ends early, with the event's answer, when the run's event wait answers first.
asio::awaitable<ControllerResult<void>> sleep_watching_run_events(AgentRunRegistration& run, RunEventPort& events,
                                                                  std::chrono::milliseconds duration);

}  // namespace nomvel::agent_controller
