/*
 * Exercises two checks against a BrowserContextState: whether work should stop, and whether a
 * clock reading can be accepted. Both tests fill the state by hand and compare the answer of
 * check_work_liveness or read_work_clock with a table. The liveness cases build a new state per
 * row, while the clock cases share one state, so their rows depend on order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/platform/fakes.hpp"
#include "support/controller_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunClock;
using testing::ReleaseCount;

TEST(WorkChecksTest, LivenessAnswersTheFirstReasonToStop) {
  platform::ManualClock clock;
  clock.advance(10s);
  const auto deadline = clock.now() + 1s;
  const auto sticky = BrowserFaultKind::with(BrowserFault::Navigation, PolicyFault::Expired);
  const auto cancelled = BrowserFaultKind::of(BrowserFault::Cancelled);
  struct Case {
    const char* name;
    bool sticky;
    bool stopped;
    bool shared_cancel;
    platform::Clock::time_point deadline;
    std::optional<BrowserFaultKind> expected;
  };
  // The first rows set several reasons at once to show which one wins: the stored fault comes
  // before Cancelled, and Cancelled before Deadline. A deadline equal to the current time already
  // counts as reached.
  const std::vector<Case> cases = {
      {"sticky first", true, true, true, clock.now(), sticky},
      {"stop flag", false, true, true, clock.now(), cancelled},
      {"shared cancellation", false, false, true, clock.now(), cancelled},
      {"deadline reached", false, false, false, clock.now(), BrowserFaultKind::of(BrowserFault::Deadline)},
      {"deadline passed", false, false, false, clock.now() - 1ns, BrowserFaultKind::of(BrowserFault::Deadline)},
      {"before the deadline", false, false, false, deadline, std::nullopt},
  };
  for (const auto& c : cases) {
    BrowserContextState state;
    state.clock = &clock;
    if (c.sticky) state.sticky_fault = sticky;
    state.stopped = c.stopped;
    state.cancellation = std::make_shared<std::atomic<bool>>(c.shared_cancel);
    state.deadline = c.deadline;
    EXPECT_EQ(check_work_liveness(state), c.expected) << c.name;
  }
}

TEST(WorkChecksTest, TheWorkClockAcceptsOnlyTimesThatKeepOnWithinTheWindow) {
  ReleaseCount releases;
  auto run_clock = std::make_shared<FakeRunClock>(std::uint64_t{1'000}, releases);
  BrowserContextState state;
  state.clock_source = run_clock;
  state.window = {1'000, 5'000};
  const auto clock_fault = std::unexpected(ControllerFaultKind::browser(BrowserFault::Clock));

  struct Case {
    std::optional<std::uint64_t> reading;
    ControllerResult<std::uint64_t> answer;
    std::optional<std::uint64_t> last_after;
  };
  // Rows build on each other. 2'999 lies inside the window, yet it is refused because the row
  // before left 3'000 as the last accepted reading. A refusal must leave that value unchanged.
  const std::vector<Case> cases = {
      {1'000, 1'000, 1'000},         // the lower bound is inside
      {3'000, 3'000, 3'000},
      {3'000, 3'000, 3'000},         // the same time again is not a step back
      {2'999, clock_fault, 3'000},   // below the last accepted
      {std::nullopt, clock_fault, 3'000},
      {5'000, 5'000, 5'000},         // the upper bound is inside
      {5'001, clock_fault, 5'000},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    run_clock->now = cases[i].reading;
    EXPECT_EQ(read_work_clock(state), cases[i].answer) << i;
    EXPECT_EQ(state.last_clock_ms, cases[i].last_after) << i;
  }
  // With no earlier reading stored, 999 can be refused here by the lower bound of 1'000 alone, and
  // the last reading stays empty.
  BrowserContextState before_window;
  before_window.clock_source = std::make_shared<FakeRunClock>(std::uint64_t{999}, releases);
  before_window.window = {1'000, 5'000};
  EXPECT_EQ(read_work_clock(before_window), clock_fault);
  EXPECT_FALSE(before_window.last_clock_ms);
}

}  // namespace
}  // namespace nomvel::agent_controller
