// The wake and forwarding closures of an agent view's operations: which of them wake the owner, which mark the
// operation closing, and that a message the agent runtime must see is never dropped without closing its operation.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/engine/agent_callbacks.hpp"
#include "nomvel/engine/operation_records.hpp"

namespace agent_wake_closures_test {

using namespace nomvel::engine;

// An operation with a usable port whose owner keeps every wake it is handed.
struct Fixture {
  SharedAgentPort port = make_agent_port([](std::string_view) {});
  SharedOperation operation = std::make_shared<EngineOperation>();
  // Admissions are moved in here and stay alive as long as the fixture, so the size counts the
  // wakes posted.
  std::vector<PortAdmission> wakes;
  std::vector<std::vector<std::uint8_t>> sent;

  // The closure stored in the operation captures this, so the fixture must stay where it was built
  // and outlive any wake.
  Fixture() {
    operation->port = port;
    operation->post_owner_wake = [this](PortAdmission admission) {
      wakes.push_back(std::move(admission));
      return true;
    };
  }
  // Closing in the tables below means the failed flag of the operation's state.
  bool closing() {
    return operation->state.recover([](OperationState& s, bool) { return s.failed; });
  }
  // Records a message only when it takes it, so a refused message leaves sent empty. The returned
  // closure points back at the fixture.
  AgentTaskSink sink(bool takes) {
    return [this, takes](std::vector<std::uint8_t> message) {
      if (takes) sent.push_back(std::move(message));
      return takes;
    };
  }
};

TEST(AgentWakeClosures, EachClosureWakesOrClosesItsOperationAsItsTriggerRequires) {
  struct Case {
    const char* name;
    // A plain function pointer, so the row lambdas capture nothing and act only through the
    // fixture they are given.
    void (*run)(Fixture&) = nullptr;
    std::size_t wakes;
    bool closing;
    std::size_t sent;
  };
  // An ordinary message never wakes the owner: taken it changes nothing else, refused or without a
  // sink it closes the operation. A terminal message closes and wakes either way.
  const std::vector<Case> cases{
      {"native completion", [](Fixture& f) { wake_agent_operation(f.operation); }, 1, false, 0},
      {"two completions wake once", [](Fixture& f) {
         wake_agent_operation(f.operation);
         wake_agent_operation(f.operation);
       }, 1, false, 0},
      {"native failure", [](Fixture& f) { close_and_wake_agent_operation(f.operation); }, 1, true, 0},
      {"message taken", [](Fixture& f) { forward_agent_sink_message(f.operation, f.sink(true), {1, 2}); }, 0, false,
       1},
      {"message refused", [](Fixture& f) { forward_agent_sink_message(f.operation, f.sink(false), {1}); }, 0, true,
       0},
      {"message without a sink", [](Fixture& f) { forward_agent_sink_message(f.operation, nullptr, {1}); }, 0, true,
       0},
      {"terminal message taken", [](Fixture& f) { forward_agent_terminal_message(f.operation, f.sink(true), {3}); },
       1, true, 1},
      {"terminal message refused",
       [](Fixture& f) { forward_agent_terminal_message(f.operation, f.sink(false), {3}); }, 1, true, 0},
      {"wake through a dispatcher", [](Fixture& f) {
         // This dispatcher only stores the closure, so nothing handed to it runs before the
         // explicit call below.
         std::vector<std::function<void()>> handed;
         dispatch_agent_operation_wake(f.operation, [&handed](std::function<void()> closure) {
           handed.push_back(std::move(closure));
           return true;
         });
         // Guards the index below; a failure returns from this lambda only, and the counts are
         // still compared afterwards.
         ASSERT_EQ(handed.size(), 1u);
         handed[0]();  // the wake that is scheduled already is not scheduled twice
       }, 1, true, 0},
      {"dispatcher refuses", [](Fixture& f) {
         // The refused closure is dropped, yet one wake is still expected, so the owner must be
         // woken without the dispatcher.
         dispatch_agent_operation_wake(f.operation, [](std::function<void()>) { return false; });
       }, 1, true, 0},
      {"no dispatcher", [](Fixture& f) { dispatch_agent_operation_wake(f.operation, nullptr); }, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
    EXPECT_EQ(f.wakes.size(), c.wakes);
    EXPECT_EQ(f.closing(), c.closing);
    EXPECT_EQ(f.sent.size(), c.sent);
  }
}

TEST(AgentDeadlineCheck, OnlyAReportedChangeWakesBothWakersOfTheContext) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    WakerCell first;
    WakerCell second;
    int woken = 0;
    // Only the first cell gets a waker, so one call covers both outcomes: a stored waker is
    // called, an empty cell is marked as signalled.
    first.waker = [&woken] { ++woken; };
    int checks = 0;
    EXPECT_EQ(run_agent_deadline_check(
                  [&] {
                    ++checks;
                    return changed;
                  },
                  &first, &second), changed);
    // The check must run once per call, not once per cell.
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(woken, changed ? 1 : 0);
    EXPECT_EQ(second.signalled, changed) << "a waker not yet stored finds its cell signalled";
  }
  // Without a check there is no change to report, and null cells must be tolerated.
  EXPECT_FALSE(run_agent_deadline_check(nullptr, nullptr, nullptr));
}

}  // namespace agent_wake_closures_test
