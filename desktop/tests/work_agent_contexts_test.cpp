// Work's agent contexts over an engine whose host never builds one: a context still being built counts as open (the
// shell gives Work no page lane meanwhile), and the owner's proof at the shell's shutdown fails once its deadline
// passes with that context not ended; afterwards nothing opens. A construction the engine drops unanswered is answered
// from the loop, and Work gets no context from it.

#include "nomvel/desktop/work_agent_contexts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inline_main_loop.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/platform/fakes.hpp"

namespace work_agent_contexts_test {

namespace engine = nomvel::engine;
using inline_main_loop::InlineLoop;
using inline_main_loop::on_own_thread;
using nomvel::desktop::WorkAgentContexts;

// A host whose task bodies do nothing and install no agent tasks.
class IdleBodies final : public engine::PortTaskBodies {
 public:
  void run_port_task(engine::EngineHost&, engine::PortTask&) override {}
};

TEST(WorkAgentContexts, AContextNeverBuiltKeepsTheOwnerActiveAndFailsItsProofAtTheDeadline) {
  on_own_thread([] {
    engine::PreparedHostInputs inputs;
    inputs.port_tasks = std::make_shared<IdleBodies>();
    ASSERT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
    std::vector<std::string> failures;
    engine::EnginePortParts parts;
    parts.dispatcher = std::make_shared<InlineLoop>();
    parts.registry = engine::new_view_registry();
    parts.sink = engine::new_caller_sink();
    parts.failure = [&](std::string_view text) { failures.emplace_back(text); };
    const auto port = std::make_shared<engine::EnginePort>(std::move(parts));

    nomvel::platform::ManualClock clock;
    WorkAgentContexts contexts(clock);
    bool answered = false;
    EXPECT_FALSE(contexts.open([&](auto) { answered = true; })) << "no engine attached yet";
    ASSERT_TRUE(contexts.attach(port));
    EXPECT_FALSE(contexts.attach(port));
    EXPECT_FALSE(contexts.active());

    ASSERT_TRUE(contexts.open([&](auto) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_EQ(contexts.held(), 1u);
    EXPECT_TRUE(contexts.active()) << "a context being built holds the agent browser";

    EXPECT_FALSE(contexts.prove_complete_cleanup(clock.now()));
    EXPECT_TRUE(contexts.active());
    EXPECT_FALSE(contexts.open({})) << "the owner opens nothing once the shell ended";
  });
}

TEST(WorkAgentContexts, AConstructionTheEngineDropsUnansweredEndsWithoutAContext) {
  on_own_thread([] {
    engine::PreparedHostInputs inputs;
    inputs.port_tasks = std::make_shared<IdleBodies>();
    ASSERT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
    engine::EnginePortParts parts;
    const auto loop = std::make_shared<InlineLoop>();
    loop->queues_posts = true;
    parts.dispatcher = loop;
    parts.registry = engine::new_view_registry();
    parts.sink = engine::new_caller_sink();
    // No agent handling: the construction is dropped as its hand-off ends, and its answer 6 is queued on the loop.
    const auto port = std::make_shared<engine::EnginePort>(std::move(parts));

    nomvel::platform::ManualClock clock;
    WorkAgentContexts contexts(clock);
    ASSERT_TRUE(contexts.attach(port));
    std::vector<std::optional<engine::ViewKey>> built;
    ASSERT_TRUE(contexts.open([&](std::optional<engine::ViewKey> context) { built.push_back(context); }));
    EXPECT_TRUE(built.empty()) << "answered from the loop, not inside the open";
    EXPECT_GE(loop->run_posted(), 1u);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_FALSE(built[0].has_value()) << "an engine that never built the context gives Work none";
  });
}

}  // namespace work_agent_contexts_test
