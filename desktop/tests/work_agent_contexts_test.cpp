// Work's agent contexts over an engine whose host never builds one: a context still being built counts as open (the
// shell gives Work no page lane meanwhile), and the owner's proof at the shell's shutdown fails once its deadline
// passes with that context not ended; afterwards nothing opens.

#include "nomvel/desktop/work_agent_contexts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/platform/fakes.hpp"
#include "inline_main_loop.hpp"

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

}  // namespace work_agent_contexts_test
