/*
 * Checks that a message sink, once boxed and handed through an agent context port, still delivers
 * to its mailbox and lets go of it when the box is destroyed. A fake port accepts an action and
 * keeps its box, so the test can send through the box later and follow ownership by the mailbox's
 * use count.
 */
#include "nomvel/agent_runtime/port_sink.hpp"

#include <gtest/gtest.h>

namespace nomvel::agent_runtime {
namespace {

// A port that keeps what it is handed, as the engine's port keeps the sink until the action ends.
class KeepingPort final : public agent_controller::AgentContextPort {
 public:
  agent_controller::PortAnswer command(agent_controller::PortCommandRecord) override { return {}; }
  std::uint8_t sequence_notice(std::uint64_t) override { return 0; }
  std::uint8_t send_dispatch(agent_controller::DispatchRecord) override { return 0; }
  std::uint8_t prepared_action(agent_controller::PreparedActionDispatch, agent_controller::PortSinkBox sink) override {
    kept = std::move(sink);
    return agent_controller::kPortAccepted;
  }
  std::uint8_t request(agent_controller::PortRequest, agent_controller::PortSinkBox) override { return 0; }
  agent_controller::PortSinkBox kept;
};

TEST(PortSinkTest, ABoxedActionSinkReportsToItsMailboxAndLetsGoWhenDropped) {
  auto mailbox = create_agent_mailbox(4);
  auto port = std::make_shared<KeepingPort>();
  const std::shared_ptr<agent_controller::AgentContextPort> shared = port;
  ASSERT_EQ(agent_controller::send_port_action(shared, {}, box_message_sink(make_action_sink(mailbox))),
            agent_controller::kPortAccepted);
  ASSERT_TRUE(port->kept);
  // One reference is the test's own, the other belongs to the sink inside the kept box. The
  // temporaries of the call hold none by now.
  EXPECT_EQ(mailbox.use_count(), 2);

  ActionTerminalReport report;
  report.bytes[0] = 3;
  // The port stores the box by its base type, so the cast holds only because this box came from
  // box_message_sink.
  EXPECT_TRUE(static_cast<BoxedMessageSink&>(*port->kept).sink().send(report));
  const auto message = pop_agent_message(*mailbox);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<ActionTerminalReport>(*message), report);

  port->kept.reset();
  EXPECT_EQ(mailbox.use_count(), 1) << "dropping the box drops the sink";

  EXPECT_EQ(agent_controller::send_port_action(nullptr, {}, box_message_sink(make_action_sink(mailbox))),
            agent_controller::kNoAgentContextPort);
  EXPECT_EQ(mailbox.use_count(), 1) << "without a port the sink is dropped at once";
}

}  // namespace
}  // namespace nomvel::agent_runtime
