// The page task start against a scripted task controller: which entry it calls, and what every answer leaves held,
// counted through the shared parts it moves.

#include "nomvel/agent_controller/agent_page_task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {
namespace agent_page_task_test {

struct Page : PageIdentitySource {
  std::shared_ptr<const void> shared = std::make_shared<int>(7);
  AgentPageIdentity page_identity() const override { return AgentPageIdentity{shared, 3}; }
};

// Answers what it is scripted to, remembering the entry called and the retained state's body it was given.
struct ScriptedController : AgentTaskStarter {
  AgentTaskStartAnswer next;
  std::string called;
  std::shared_ptr<void> retained_body;
  std::shared_ptr<void> handle_seen;

  AgentTaskStartAnswer start_agent_task(const AgentTaskSetup&, const PageIdentitySource&,
                                        std::shared_ptr<void> handle) override {
    called += "start;";
    handle_seen = std::move(handle);
    handle_seen.reset();
    return std::move(next);
  }
  AgentTaskStartAnswer resume_agent_task(AgentTaskState retained, const AgentTaskSetup&, const PageIdentitySource&,
                                         std::shared_ptr<void> handle) override {
    called += "resume;";
    retained_body = std::move(retained.body);
    handle_seen = std::move(handle);
    handle_seen.reset();
    return std::move(next);
  }
};

struct Held {
  std::shared_ptr<void> state_body = std::make_shared<int>(1);
  std::shared_ptr<void> start_part = std::make_shared<int>(2);
};

StartedAgentTask started(const Held& held, std::optional<std::uint8_t> controller_state) {
  StartedAgentTask task;
  if (controller_state) {
    task.state =
        AgentTaskState{*controller_state, std::chrono::seconds(12), std::chrono::nanoseconds(34), held.state_body};
  }
  task.word_a = 0xA;
  task.word_b = 0xB;
  task.start_part = held.start_part;
  return task;
}

TEST(AgentPageTaskStart, AFreshOrRetainedStartAndAControllerFaultReleaseWhatTheStepTook) {
  struct Row {
    const char* name;
    bool retained;
    const char* called;
  };
  for (const Row row : {Row{"fresh", false, "start;"}, Row{"retained", true, "resume;"}}) {
    SCOPED_TRACE(row.name);
    Page page;
    ScriptedController controller;
    controller.next = AgentTaskFault{39, 5};
    auto handle = std::make_shared<int>(0);
    auto retained_body = std::make_shared<int>(9);
    std::optional<AgentTaskState> retained;
    if (row.retained) retained = AgentTaskState{1, {}, {}, retained_body};
    const AgentTaskSetup setup{};
    const AgentPageTaskAnswer answer = start_agent_page_task(controller, setup, page, handle, std::move(retained));
    EXPECT_EQ(controller.called, row.called);
    if (row.retained) EXPECT_EQ(controller.retained_body, retained_body);
    ASSERT_TRUE(std::holds_alternative<AgentTaskFault>(answer));
    EXPECT_EQ(std::get<AgentTaskFault>(answer), (AgentTaskFault{39, 5}));
    EXPECT_EQ(page.shared.use_count(), 1);
    EXPECT_EQ(handle.use_count(), 1);
  }
}

TEST(AgentPageTaskStart, ATaskWithoutAUsablePageStateIsTheMissingPageStateFaultAndHoldsNothing) {
  for (const std::optional<std::uint8_t> state : {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(4)}) {
    SCOPED_TRACE(state ? "state 4" : "no page state");
    Page page;
    Held held;
    ScriptedController controller;
    controller.next = started(held, state);
    auto handle = std::make_shared<int>(0);
    record_fault_site(FaultSite("before", 1));
    const AgentPageTaskAnswer answer = start_agent_page_task(controller, AgentTaskSetup{}, page, handle, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<AgentTaskFault>(answer));
    EXPECT_EQ(std::get<AgentTaskFault>(answer), (AgentTaskFault{kMissingPageStateFaultKind, 0}));
    const std::string site = read_fault_site();
    EXPECT_TRUE(site.starts_with("nomvel-agent-controller/src/agent_page_task.cpp:")) << site;
    EXPECT_EQ(held.state_body.use_count(), 1);
    EXPECT_EQ(held.start_part.use_count(), 1);
    EXPECT_EQ(page.shared.use_count(), 1);
    EXPECT_EQ(handle.use_count(), 1);
  }
}

TEST(AgentPageTaskStart, ARunningTaskCarriesTheCallersPartsAndOneMorePageReference) {
  Page page;
  Held held;
  ScriptedController controller;
  controller.next = started(held, 2);
  auto handle = std::make_shared<int>(0);
  AgentTaskSetup setup;
  setup.third = std::make_shared<int>(3);
  setup.word = 77;
  record_fault_site(FaultSite("before", 1));
  AgentPageTaskAnswer answer = start_agent_page_task(controller, setup, page, handle, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<RunningAgentPageTask>(answer));
  const auto& running = std::get<RunningAgentPageTask>(answer);
  EXPECT_EQ(running.handle, handle);
  EXPECT_EQ(running.word, 77u);
  EXPECT_EQ(running.third, setup.third);
  EXPECT_EQ(running.identity, page.page_identity());
  EXPECT_EQ(page.shared.use_count(), 2);
  EXPECT_EQ(running.start_part, held.start_part);
  ASSERT_TRUE(running.state);
  EXPECT_EQ(running.state->body, held.state_body);
  EXPECT_EQ(running.state->controller_state, 2);
  EXPECT_EQ(running.time_seconds, std::chrono::seconds(12));
  EXPECT_EQ(running.time_nanos, std::chrono::nanoseconds(34));
  EXPECT_EQ((std::pair{running.word_a, running.word_b}), (std::pair<std::uint64_t, std::uint64_t>{0xA, 0xB}));
  EXPECT_EQ(read_fault_site(), "before:1");
  answer = AgentTaskFault{};
  EXPECT_EQ(page.shared.use_count(), 1);
  EXPECT_EQ(handle.use_count(), 1);
}

}  // namespace agent_page_task_test
}  // namespace nomvel::agent_controller
