#include "nomvel/agent_runtime/context_receive.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "nomvel/platform/fakes.hpp"

namespace nomvel::agent_runtime {
namespace {

using namespace std::chrono_literals;
using State = AgentContextState;

struct ReceiveRig {
  platform::ManualClock clock;
  asio::io_context io{1};
  AgentContextRef context = std::make_shared<AgentContextHandle>(4, 2, AgentJobSettings{}, clock);
  std::shared_ptr<AgentSignalChannels> channels = std::make_shared<AgentSignalChannels>(4, 4);
  ContextReceiveState receiver;

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return result.get();
  }
  ContextItem receive() { return run(next_context_message(context, channels, receiver)); }
  // Whether a receive finds something now, without waiting for it: one left suspended goes with its own executor.
  bool ready() {
    asio::io_context once{1};
    auto result = asio::co_spawn(once, next_context_message(context, channels, receiver), asio::use_future);
    once.poll();
    return result.wait_for(0s) == std::future_status::ready;
  }
};

ChannelRecord record(std::uint8_t kind) {
  ChannelRecord r;
  r.kind = kind;
  r.payload[0] = kind;
  return r;
}

TEST(ContextReceive, TakesItemsByPriority) {
  ReceiveRig rig;
  RequestTerminalReport report;
  report.bytes[0] = 9;
  ASSERT_TRUE(make_request_sink(*rig.context).send(report));
  ASSERT_TRUE(push_control(*rig.channels, record(3)));
  ASSERT_TRUE(push_notice(*rig.channels, record(2)));
  EXPECT_EQ(rig.receive(), ContextItem(TerminalMessage(report)));
  EXPECT_EQ(rig.receive(), ContextItem(NoticeItem{record(2)}));
  EXPECT_EQ(rig.receive(), ContextItem(ControlItem{record(3)}));
  EXPECT_FALSE(rig.ready());
}

TEST(ContextReceive, TheTerminalStopComesOnceBeforeTheStopSignalAndTheChannelsClose) {
  for (const std::uint8_t reason : {0, 1, 2}) {
    SCOPED_TRACE(int{reason});
    ReceiveRig rig;
    ASSERT_TRUE(open_agent_context(*rig.context));
    ASSERT_TRUE(make_request_sink(*rig.context).send(RequestTerminalReport{}));
    close_signal_channels(*rig.channels, reason);
    EXPECT_FALSE(push_notice(*rig.channels, record(1)));
    cancel_agent_context(*rig.context, StopCause::Cancelled);
    // A closed channel before the terminal stop is passed over: with a stop signal pending the receive waits.
    EXPECT_EQ(rig.receive(), ContextItem(StopSignal{}));
    EXPECT_FALSE(rig.ready());
    expire_agent_context(*rig.context, rig.clock.now());
    EXPECT_EQ(rig.receive(), ContextItem(TerminalStop{}));
    // Neither stop again, and no mailbox message once stopped: the channels' close.
    EXPECT_EQ(rig.receive(), ContextItem(ChannelsClosed{reason}));
  }
  // Both stops set at once: the terminal stop alone.
  ReceiveRig both;
  cancel_agent_context(*both.context, StopCause::Cancelled);
  expire_agent_context(*both.context, both.clock.now());
  EXPECT_EQ(both.receive(), ContextItem(TerminalStop{}));
  EXPECT_FALSE(both.ready());
  EXPECT_FALSE(both.receiver.stop_delivered);
}

TEST(ContextReceive, TheBitOrderOfTheCloseReason) {
  ReceiveRig rig;
  expire_agent_context(*rig.context, rig.clock.now());
  EXPECT_EQ(rig.receive(), ContextItem(TerminalStop{}));
  close_signal_channels(*rig.channels, 0);
  close_signal_channels(*rig.channels, 2);
  EXPECT_EQ(rig.receive(), ContextItem(ChannelsClosed{2}));
  close_signal_channels(*rig.channels, 1);
  EXPECT_EQ(rig.receive(), ContextItem(ChannelsClosed{1}));
}

TEST(ContextReceive, ASuspendedReceiveIsWokenByASenderOnAnotherThread) {
  for (int source = 0; source < 3; ++source) {
    SCOPED_TRACE(source);
    ReceiveRig rig;
    std::thread sender([&] {
      while (rig.channels->changed.armed() == 0) std::this_thread::yield();
      if (source == 0) ASSERT_TRUE(push_notice(*rig.channels, record(4)));
      if (source == 1) ASSERT_TRUE(push_control(*rig.channels, record(5)));
      if (source == 2) ASSERT_TRUE(make_action_sink(*rig.context).send(ActionTerminalReport{}));
    });
    const ContextItem expected = source == 0   ? ContextItem(NoticeItem{record(4)})
                                 : source == 1 ? ContextItem(ControlItem{record(5)})
                                               : ContextItem(TerminalMessage(ActionTerminalReport{}));
    EXPECT_EQ(rig.receive(), expected);
    sender.join();
  }
}

void finish(AgentContextHandle& context) {
  ASSERT_TRUE(open_agent_context(context));
  ASSERT_TRUE(begin_context_finish(context, ContextFinishMode::Normal));
}

TEST(ContextMailboxClose, ReportsHowTheMailboxDrained) {
  struct Case {
    const char* name;
    void (*arrange)(ReceiveRig&);
    std::expected<AgentKeyedOutcome, std::uint8_t> answer;
    State state;
  };
  const Case cases[] = {
      {"a message left", [](ReceiveRig& rig) { make_task_port_sink(*rig.context).send(TaskPortTerminalReport{}); },
       std::unexpected(kDrainMessagesLeft), State::Finishing},
      {"a control item left", [](ReceiveRig& rig) { ASSERT_FALSE(rig.context->control_queue.try_push(7)); },
       std::unexpected(kDrainControlsLeft), State::Finishing},
      {"overflowed", [](ReceiveRig& rig) { rig.context->mailbox->flags.fetch_or(kMailboxOverflowed); },
       std::unexpected(kDrainOverflowed), State::Finishing},
      {"a result",
       [](ReceiveRig& rig) {
         rig.context->outcome = AgentKeyedOutcome{{1, 2}, {3}};
       },
       AgentKeyedOutcome{{1, 2}, {3}}, State::Finishing},
      {"clean, finishing", [](ReceiveRig&) {}, std::unexpected(kDrainStopping), State::Stopping},
      {"clean, finished",
       [](ReceiveRig& rig) { ASSERT_TRUE(commit_context_finish(*rig.context, ContextFinishMode::Normal)); },
       std::unexpected(kDrainStopping), State::Stopping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveRig rig;
    finish(*rig.context);
    // The epoch the open put in the control queue is the context's own.
    ASSERT_TRUE(rig.context->control_queue.try_pop());
    c.arrange(rig);
    NotificationWait woken(rig.io.get_executor());
    woken.arm(rig.context->state_changed);
    EXPECT_EQ(rig.run(close_context_mailbox(rig.context)), c.answer);
    EXPECT_EQ(rig.context->state.load(), c.state);
    EXPECT_EQ(woken.fired(), c.state == State::Stopping);
    EXPECT_TRUE(mailbox_senders_drained(*rig.context->mailbox));
  }
}

TEST(ContextMailboxClose, WaitsForTheSenderInFlight) {
  ReceiveRig rig;
  finish(*rig.context);
  ASSERT_TRUE(rig.context->control_queue.try_pop());
  // A sender inside the gate: the close waits until it leaves, and then sees its message.
  rig.context->mailbox->gate.fetch_add(1);
  std::thread sender([&] {
    while (rig.context->mailbox->drained.armed() == 0) std::this_thread::yield();
    ASSERT_FALSE(rig.context->mailbox->queue.try_push(TerminalMessage(RequestTerminalReport{})));
    rig.context->mailbox->gate.fetch_sub(1);
    rig.context->mailbox->drained.notify_all();
  });
  EXPECT_EQ(rig.run(close_context_mailbox(rig.context)), std::unexpected(kDrainMessagesLeft));
  sender.join();
}

}  // namespace
}  // namespace nomvel::agent_runtime
