// The agent context relays over a real engine host and the thread's real timer table, on a UI thread of their own.

#include "nomvel/engine/agent_context_relays.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace agent_context_relays_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using ui_thread::on_ui_thread;

// An operation waiting for its repeat step (kind 6, which event 9 answers), on the agent-context port `port`.
SharedOperation awaiting_repeat(const SharedAgentPort& port = nullptr) {
  auto operation = std::make_shared<EngineOperation>();
  operation->port = port;
  (void)operation->state.with([](OperationState& s) {
    // Only the state and the awaited step are set here. The other fields keep their defaults, so a
    // later failed mark or a higher step count comes from the relay under test.
    s.state = kOperationRepeatAwaited;
    s.awaited_step = 6;
  });
  return operation;
}
// Copies the state out by value through recover and ignores its second argument, so the checks
// read a snapshot and hold no reference into the operation.
OperationState state_of(const SharedOperation& operation) {
  return operation->state.recover([](OperationState& s, bool) { return s; });
}

// Goes through the relay table twice on one UI thread, first with the host installed and then with
// it closed. Each row gets a fresh operation, so one row's failure mark cannot show up in the
// next.
TEST(AgentContextRelays, EveryRefusedPostMarksItsOperationClosingAndAnAdmittedOneRunsItsTask) {
  on_ui_thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    for (const PostingClosureRow& row : kAgentContextRelayRows) {
      SCOPED_TRACE(row.trigger);
      const SharedOperation operation = awaiting_repeat();
      bool ran = false;
      EXPECT_TRUE(post_agent_context_relay(row, operation, [&ran](EngineHost&) { ran = true; }));
      // No loop turn lies between the post and this check, so an admitted relay has to run its
      // task before it returns.
      EXPECT_TRUE(ran);
      EXPECT_FALSE(state_of(operation).failed);
    }
    set_host_closed();
    for (const PostingClosureRow& row : kAgentContextRelayRows) {
      SCOPED_TRACE(row.trigger);
      const SharedOperation operation = awaiting_repeat();
      bool ran = false;
      EXPECT_FALSE(post_agent_context_relay(row, operation, [&ran](EngineHost&) { ran = true; }));
      EXPECT_FALSE(ran);
      EXPECT_TRUE(state_of(operation).failed);
      EXPECT_EQ(state_of(operation).state, kOperationFailed);
    }
  });
}

// The spacing is 100 ms and the limit 3 s. A settle 40 ms ago leaves 60 ms, while one 5 s ahead
// would give 5.1 s and is cut to 3 s. At exactly 100 ms nothing is left to wait for. The last case
// must answer none without adding to the clock's largest value.
TEST(AgentActionSettleDeadline, IsTheEarlierOfTheSpacingAndTheLimitAndNoneOnceTheSpacingPassed) {
  const EngineInstant now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    EngineInstant last_settle;
    std::optional<EngineInstant> deadline;
  };
  const std::vector<Case> cases{
      {"settled 40 ms ago", now - 40ms, now + 60ms},
      {"settled just now", now, now + 100ms},
      {"last settle ahead of now by more than the limit", now + 5s, now + 3s},
      {"spacing ends exactly now", now - 100ms, std::nullopt},
      {"spacing long over", now - 1s, std::nullopt},
      {"a last settle at the clock's end", EngineInstant::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_action_settle_deadline(c.last_settle, now), c.deadline);
  }
}

TEST(AgentContextTimerRelay, AFiredTimerAdvancesWithNineAndAnUnfiredOneClosesAndAdvancesWithSeven) {
  on_ui_thread([] {
    timer_thread::TimerThread timers;
    for (const bool fired : {true, false}) {
      SCOPED_TRACE(fired ? "fired" : "not fired");
      const SharedAgentPort port = make_agent_port(nullptr);
      const SharedOperation operation = awaiting_repeat(port);
      bool timer_ran = false;
      // The loop is not advanced before the relay is called, so the timer is still pending in both
      // turns. The fired argument alone tells the relay which way to go.
      const auto timer = arm_native_timeout(NativeTimerPool::General, 20ms, [&timer_ran] { timer_ran = true; });
      ASSERT_TRUE(timer.has_value());
      std::vector<StepAnswer> answers;
      {
        // The inner block destroys the step before the answers are counted, so a second answer
        // given on destruction would show as a size of 2.
        PendingStep step(operation, 6);
        step.reply = [&answers](StepAnswer a) { answers.push_back(std::move(a)); };
        agent_context_timer_relay(step, timer, fired);
      }
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(std::get<StepOutcome>(answers[0]).signal, fired ? kAgentTimerFiredEvent : kSignalMismatch);
      const OperationState state = state_of(operation);
      EXPECT_EQ(state.failed, !fired);
      EXPECT_EQ(state.state, fired ? kOperationReady : kOperationFailed);
      EXPECT_EQ(state.step_count, fired ? 2u : 1u);  // one repeat more
      // The timer was cancelled: its callback never runs.
      EXPECT_FALSE(timers.deadline_of(*timer).has_value());
      // One second is well past the 20 ms timeout, so a timer that was still armed would run here
      // and set timer_ran.
      timers.loop.advance(1s);
      EXPECT_FALSE(timer_ran);
    }
  });
}

}  // namespace agent_context_relays_test
