#pragma once
// A work's context as the retained waits and the settle see it: scripted checks and events, and a wait that runs the
// next scripted step and otherwise moves the manual clock to the deadline, unless the task's waker was called.

#include <asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/retained.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::agent_controller::testing {

class FakeContext final : public WorkContextAccess {
 public:
  Clock& clock() override { return manual; }
  std::optional<ControllerFaultKind> context_stop_cause() override { return stop_cause; }
  std::optional<ControllerFaultKind> check_context_and_store_clock() override {
    ++checks;
    if (checks > 1 && recheck_fault) return recheck_fault;
    return check_fault;
  }
  std::optional<ControllerFaultKind> close_context_once() override {
    ++closes;
    return close_fault;
  }
  std::optional<WorkContextEvent> poll_context_event() override {
    if (events.empty()) return std::nullopt;
    auto event = events.front();
    events.pop_front();
    return event;
  }
  TaskWaker task_waker() override {
    return [this] { ++wakes; };
  }
  asio::awaitable<void> wait_for_wake(Clock::time_point deadline) override {
    wait_deadlines.push_back(deadline);
    const int seen = wakes;
    if (!on_wait.empty()) {
      auto step = std::move(on_wait.front());
      on_wait.pop_front();
      step();
    }
    if (wakes == seen && manual.now() < deadline) manual.advance(deadline - manual.now());
    co_return;
  }

  platform::ManualClock manual;
  std::optional<ControllerFaultKind> stop_cause, check_fault, recheck_fault, close_fault;
  std::deque<WorkContextEvent> events;
  std::deque<std::function<void()>> on_wait;
  std::vector<Clock::time_point> wait_deadlines;
  int checks = 0;
  int closes = 0;
  int wakes = 0;
};

}  // namespace nomvel::agent_controller::testing
