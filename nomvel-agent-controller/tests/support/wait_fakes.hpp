#pragma once
// Stand-ins for the run's event port and the work's page port, driven by the manual clock: events arrive at
// scripted instants, pauses are manual-clock timers, looks at the page come from a script. `drive_wait` polls the
// io_context and moves the clock in small steps until the wait answers.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/seams/run_waits.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::agent_controller::testing {

using std::chrono::milliseconds;

// Points the manual Asio clock at the test's clock while it lives.
struct ManualWaitClock {
  platform::ManualClock clock;
  ManualWaitClock() { manual_asio_timer::ManualAsioClock::source = &clock; }
  ~ManualWaitClock() { manual_asio_timer::ManualAsioClock::source = nullptr; }
  static platform::Clock::time_point now_of_source() { return manual_asio_timer::ManualAsioClock::source->now(); }
  milliseconds elapsed(platform::Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(clock.now() - since);
  }
};

inline asio::awaitable<void> wait_until(platform::Clock::time_point at) {
  manual_asio_timer::ManualTimer timer(co_await asio::this_coro::executor);
  timer.expires_at(manual_asio_timer::ManualAsioClock::time_point(at.time_since_epoch()));
  co_await timer.async_wait(asio::use_awaitable);
}

class FakeRunEvents final : public RunEventPort {
 public:
  explicit FakeRunEvents(platform::ManualClock& clock) : clock_(clock) {}

  // An event (or an ending fault) that the event wait answers once the clock reaches `after` from now.
  void arrive(milliseconds after, ControllerResult<AgentRuntimeEvent> event) {
    arrivals.push_back({clock_.now() + after, std::move(event)});
  }

  asio::awaitable<ControllerResult<AgentRuntimeEvent>> next_run_event() override {
    for (;;) {
      if (!arrivals.empty()) {
        co_await wait_until(arrivals.front().first);
        auto event = std::move(arrivals.front().second);
        arrivals.pop_front();
        co_return event;
      }
      co_await wait_until(clock_.now() + std::chrono::hours(1));
    }
  }
  std::optional<AgentRuntimeEvent> take_pending_event() override {
    if (pending.empty()) return std::nullopt;
    auto event = std::move(pending.front());
    pending.pop_front();
    return event;
  }
  std::optional<ControllerResult<void>> check_registration(const AgentRunRegistration&) override {
    ++registration_checks;
    return registration_answer;
  }
  asio::awaitable<void> sleep_for(milliseconds duration) override {
    sleeps.push_back(duration);
    co_await wait_until(clock_.now() + duration);
  }

  std::deque<std::pair<platform::Clock::time_point, ControllerResult<AgentRuntimeEvent>>> arrivals;
  std::deque<AgentRuntimeEvent> pending;
  std::optional<ControllerResult<void>> registration_answer = ControllerResult<void>{};
  int registration_checks = 0;
  std::vector<milliseconds> sleeps;

 private:
  platform::ManualClock& clock_;
};

class FakeWorkPage final : public WorkPagePort {
 public:
  explicit FakeWorkPage(platform::ManualClock& clock) : clock_(clock), start_(clock.now()) {}

  asio::awaitable<ObservationResult> observe_page_for_step() override {
    looks.push_back(std::chrono::duration_cast<milliseconds>(clock_.now() - start_));
    if (script.empty()) co_return fallback;
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
  PageIdentityRecord page_identity() override { return identity; }
  bool page_changed(const PageObservation&) override {
    if (changes.empty()) return false;
    const bool changed = changes.front();
    changes.pop_front();
    return changed;
  }
  bool navigation_pending() override { return pending_navigation; }
  ControllerResult<void> sync_discovered_work() override {
    ++syncs;
    return sync_answer;
  }
  bool settle_option() override { return settle_on; }
  std::uint8_t settle_mode() override { return mode; }
  std::uint8_t pause_verdict(const PageObservation&) override { return verdict; }
  ControllerResult<void> encode_initial_observation(const PageObservation& observation) override {
    encoded.push_back(observation.snapshot_generation);
    return encode_answer;
  }

  std::deque<ObservationResult> script;
  ObservationResult fallback = std::unexpected(ControllerFaultKind::of(FaultKind::Shutdown));
  std::vector<milliseconds> looks;  // when each look began, from the port's making
  PageIdentityRecord identity;
  std::deque<bool> changes;
  bool pending_navigation = false;
  ControllerResult<void> sync_answer;
  int syncs = 0;
  bool settle_on = true;
  std::uint8_t mode = 0;
  std::uint8_t verdict = kPauseVerdictNone;
  ControllerResult<void> encode_answer;
  std::vector<std::uint64_t> encoded;  // the generations of the looks encoded

 private:
  platform::ManualClock& clock_;
  platform::Clock::time_point start_;
};

// Runs the wait to its answer, moving the clock `step` at a time; none when it has not answered within `limit`.
template <class T>
std::optional<T> drive_wait(asio::io_context& io, platform::ManualClock& clock, asio::awaitable<T> wait,
                            milliseconds step = milliseconds(10), milliseconds limit = std::chrono::minutes(2)) {
  io.restart();  // a context that ran out of work stays stopped until restarted
  auto answer = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(wait), [answer](std::exception_ptr failure, T value) {
    if (!failure) {
      *answer = std::move(value);
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the wait threw: " << e.what();
    }
  });
  for (milliseconds moved{0}; moved <= limit; moved += step) {
    io.poll();
    if (*answer) break;
    clock.advance(step);
  }
  io.poll();
  return std::move(*answer);
}

}  // namespace nomvel::agent_controller::testing
