#include "nomvel/agent_runtime/mailbox.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "nomvel/platform/counting_allocator.hpp"

namespace nomvel::agent_runtime {
namespace {

using namespace std::chrono_literals;

ActionTerminalReport mailbox_action_report(std::uint8_t tag) {
  ActionTerminalReport report;
  report.bytes[0] = tag;
  return report;
}

// An io_context on a thread of its own, standing for the runtime thread: the receiver's coroutines run there while
// the test's threads send.
struct MailboxReceiverThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~MailboxReceiverThread() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future);
  }
};

// Arms a wait on the mailbox's receive notification on the receiver thread and answers once it is parked there.
std::shared_ptr<NotificationWait> mailbox_armed_receive_wait(MailboxReceiverThread& receiver, AgentMailbox& mailbox) {
  std::promise<std::shared_ptr<NotificationWait>> armed;
  asio::post(receiver.io, [&] {
    auto wait = std::make_shared<NotificationWait>(receiver.io.get_executor());
    wait->arm(mailbox.received);
    armed.set_value(std::move(wait));
  });
  return armed.get_future().get();
}

TEST(AgentMailboxTest, ACapacityOfOneDeliversTheFirstAndDropsAndFlagsTheSecond) {
  MailboxReceiverThread receiver;
  auto mailbox = create_agent_mailbox(1);
  EXPECT_EQ(push_agent_message(*mailbox, mailbox_action_report(1)), MailboxFlags{0});
  auto wait = mailbox_armed_receive_wait(receiver, *mailbox);
  EXPECT_EQ(push_agent_message(*mailbox, mailbox_action_report(2)), kMailboxOverflowed);
  EXPECT_TRUE(wait->fired()) << "a dropped message still wakes the receiver";
  EXPECT_EQ(mailbox_signal(*mailbox), MailboxSignal::Overflowed);
  const auto first = pop_agent_message(*mailbox);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ActionTerminalReport>(*first), mailbox_action_report(1));
  EXPECT_FALSE(pop_agent_message(*mailbox));
  // Flags only grow: room again, and the flag stays.
  EXPECT_EQ(push_agent_message(*mailbox, mailbox_action_report(3)), kMailboxOverflowed);
  close_mailbox(*mailbox, false);
  EXPECT_EQ(mailbox->flags.load(), kMailboxOverflowed | kMailboxClosed);
}

TEST(AgentMailboxTest, AClosedMailboxDiscardsSilentlyAndASinkDropsItsReferenceOnce) {
  MailboxReceiverThread receiver;
  auto mailbox = create_agent_mailbox(4);
  close_mailbox_to_senders(*mailbox);
  auto wait = mailbox_armed_receive_wait(receiver, *mailbox);
  EXPECT_EQ(push_agent_message(*mailbox, mailbox_action_report(1)), std::nullopt);
  EXPECT_EQ(mailbox->flags.load(), MailboxFlags{0});
  EXPECT_FALSE(wait->fired());
  EXPECT_FALSE(pop_agent_message(*mailbox));

  // A sink that outlives the runtime: the runtime shuts the mailbox and lets go of it; the sink's send is discarded.
  auto live = create_agent_mailbox(4);
  std::weak_ptr<AgentMailbox> watch = live;
  auto sink = make_request_sink(live);
  EXPECT_EQ(live.use_count(), 2);
  receiver.spawn(shut_mailbox(live, false)).get();
  live.reset();
  EXPECT_TRUE(sink.send(RequestTerminalReport{}));
  ASSERT_FALSE(watch.expired());
  EXPECT_FALSE(watch.lock()->queue.has_front());
  // Moving the sink moves its one reference; dropping both runs the drop once.
  auto moved = std::move(sink);
  EXPECT_EQ(watch.use_count(), 1);
  { auto gone = std::move(moved); }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(sink.send(RequestTerminalReport{})) << "a moved-from sink sends nothing";
}

TEST(AgentMailboxTest, EachSinkWrapsItsOwnPayloadKindAndRefusesAnother) {
  auto mailbox = create_agent_mailbox(8);
  auto action = make_action_sink(mailbox);
  auto request = make_request_sink(mailbox);
  auto task_port = make_task_port_sink(mailbox);
  ActionTerminalReport a;
  a.bytes[5] = 5;
  RequestTerminalReport r;
  r.bytes[6] = 6;
  TaskPortTerminalReport t;
  t.bytes[7] = 7;
  EXPECT_TRUE(action.send(a));
  EXPECT_TRUE(request.send(r));
  EXPECT_TRUE(task_port.send(t));
  EXPECT_FALSE(action.send(r));
  EXPECT_FALSE(task_port.send(a));
  const std::vector<TerminalMessage> expected{a, r, t};
  for (const auto& want : expected) {
    const auto got = pop_agent_message(*mailbox);
    ASSERT_TRUE(got);
    EXPECT_EQ(terminal_message_kind(*got), terminal_message_kind(want));
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(pop_agent_message(*mailbox));
}

TEST(AgentMailboxTest, TheDrainIsReadyExactlyWhenTheGateReadsBit63Alone) {
  struct Case {
    std::uint64_t gate;
    bool drained;
  };
  const Case cases[] = {
      {0, false},
      {1, false},
      {kMailboxGateClosed, true},
      {kMailboxGateClosed + 1, false},
      {kMailboxGateClosed + 7, false},
  };
  for (const auto& c : cases) {
    auto mailbox = create_agent_mailbox(1);
    mailbox->gate.store(c.gate);
    EXPECT_EQ(mailbox_senders_drained(*mailbox), c.drained) << c.gate;
    // The wait answers at once exactly when the predicate holds; otherwise it parks on the drained notification.
    asio::io_context io(1);
    bool ready = false;
    asio::co_spawn(io, wait_mailbox_senders_drained(mailbox), [&ready](const std::exception_ptr&) { ready = true; });
    io.poll();
    EXPECT_EQ(ready, c.drained) << c.gate;
    EXPECT_EQ(mailbox->drained.armed(), c.drained ? 0u : 1u) << c.gate;
  }
}

TEST(AgentMailboxTest, AGateAtItsLargestCountFlagsWakesAndDiscards) {
  MailboxReceiverThread receiver;
  auto mailbox = create_agent_mailbox(4);
  mailbox->gate.store(kMailboxGateMaxInFlight);
  auto wait = mailbox_armed_receive_wait(receiver, *mailbox);
  EXPECT_EQ(push_agent_message(*mailbox, mailbox_action_report(1)), kMailboxOverflowed);
  EXPECT_TRUE(wait->fired());
  EXPECT_FALSE(mailbox->queue.has_front());
  EXPECT_EQ(mailbox->gate.load(), kMailboxGateMaxInFlight) << "the refused send left no count behind";
}

// A sender held between its gate increment and its decrement: the shut must wait for it and then discard what it
// pushed with the rest.
TEST(AgentMailboxTest, TheShutWaitsForTheSenderInFlightAndDiscardsItsMessage) {
  MailboxReceiverThread receiver;
  auto mailbox = create_agent_mailbox(4);
  EXPECT_TRUE(push_agent_message(*mailbox, mailbox_action_report(1)));
  struct Hold {
    std::latch entered{1};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  } hold;
  mailbox->in_flight_hook = [](void* data) {
    auto& h = *static_cast<Hold*>(data);
    h.entered.count_down();
    h.released.wait();
  };
  mailbox->in_flight_hook_data = &hold;
  std::thread sender([&] { (void)push_agent_message(*mailbox, mailbox_action_report(2)); });
  hold.entered.wait();
  mailbox->in_flight_hook = nullptr;
  auto shut = receiver.spawn(shut_mailbox(mailbox, false));
  // The shut has closed the gate and parked on the drain; it cannot finish while the sender is in flight.
  while ((mailbox->gate.load() & kMailboxGateClosed) == 0) std::this_thread::yield();
  while (mailbox->drained.armed() == 0) std::this_thread::yield();
  EXPECT_EQ(shut.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(mailbox_senders_drained(*mailbox));
  hold.release.set_value();
  sender.join();
  shut.get();
  EXPECT_TRUE(mailbox_senders_drained(*mailbox));
  EXPECT_FALSE(mailbox->queue.has_front()) << "both messages were discarded";
  EXPECT_EQ(mailbox->flags.load(), kMailboxClosed);
}

TEST(AgentMailboxTest, AShutOfAFinishedContextRaisesNoClosedFlag) {
  struct Case {
    bool context_finished;
    MailboxFlags flags;
    bool wakes;
  };
  for (const Case c : {Case{true, 0, false}, Case{false, kMailboxClosed, true}}) {
    MailboxReceiverThread receiver;
    auto mailbox = create_agent_mailbox(2);
    auto wait = mailbox_armed_receive_wait(receiver, *mailbox);
    receiver.spawn(shut_mailbox(mailbox, c.context_finished)).get();
    EXPECT_EQ(mailbox->flags.load(), c.flags);
    EXPECT_EQ(wait->fired(), c.wakes);
    EXPECT_TRUE(mailbox_senders_drained(*mailbox));
  }
}

TEST(AgentMailboxTest, TheWaitsAnswerAMessageBeforeAFlagAndOverflowedBeforeClosed) {
  MailboxReceiverThread receiver;
  auto mailbox = create_agent_mailbox(1);
  EXPECT_TRUE(push_agent_message(*mailbox, TaskPortTerminalReport{}));
  EXPECT_TRUE(push_agent_message(*mailbox, TaskPortTerminalReport{}));  // dropped: Overflowed
  close_mailbox(*mailbox, false);                                        // and Closed
  EXPECT_EQ(receiver.spawn(wait_mailbox_ready(mailbox)).get(), MailboxReadiness(TerminalMessageKind::TaskPort));
  EXPECT_EQ(receiver.spawn(wait_mailbox_signal(mailbox)).get(), MailboxSignal::Overflowed);
  receiver.spawn(wait_mailbox_nonempty(mailbox)).get();
  EXPECT_TRUE(pop_agent_message(*mailbox));
  EXPECT_EQ(receiver.spawn(wait_mailbox_ready(mailbox)).get(), MailboxReadiness(MailboxSignal::Overflowed));

  // A parked wait is woken by the send that makes it ready; a dropped wait leaves nothing armed.
  auto fresh = create_agent_mailbox(2);
  auto ready = receiver.spawn(wait_mailbox_ready(fresh));
  while (fresh->received.armed() == 0) std::this_thread::yield();
  EXPECT_EQ(ready.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(push_agent_message(*fresh, RequestTerminalReport{}));
  EXPECT_EQ(ready.get(), MailboxReadiness(TerminalMessageKind::Request));
  EXPECT_EQ(fresh->received.armed(), 0u);
  {
    auto pending = mailbox_armed_receive_wait(receiver, *fresh);
    EXPECT_EQ(fresh->received.armed(), 1u);
  }
  EXPECT_EQ(fresh->received.armed(), 0u);
}

// Eight producers race one receiver coroutine: a send that lands between the receiver's check and its wait must
// still wake it, so every accepted message is received exactly once and the receiver never parks for good.
TEST(AgentMailboxTest, RacingSendsAreNeverLostByAWaitingReceiver) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2'000;
  MailboxReceiverThread receiver;
  auto mailbox = create_agent_mailbox(kProducers * kPerProducer);
  std::atomic<int> accepted{0};
  std::atomic<int> producers_left{kProducers};
  auto receive = [](std::shared_ptr<AgentMailbox> box, std::atomic<int>& left) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      // Armed before the pops and the check: a send after them fires this wait.
      NotificationWait wait(co_await asio::this_coro::executor);
      wait.arm(box->received);
      while (auto message = pop_agent_message(*box)) {
        const auto& bytes = std::get<ActionTerminalReport>(*message).bytes;
        got.push_back(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16));
      }
      if (left.load() == 0 && !box->queue.has_front()) co_return got;
      // No timeout: only a notification can wake this wait, so a lost one would hang the receiver (its future below
      // is waited for with a bound).
      co_await wait.wait();
    }
  };
  auto received = receiver.spawn(receive(mailbox, producers_left));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int id = p * kPerProducer + i;
        ActionTerminalReport report;
        report.bytes[0] = static_cast<std::uint8_t>(id);
        report.bytes[1] = static_cast<std::uint8_t>(id >> 8);
        report.bytes[2] = static_cast<std::uint8_t>(id >> 16);
        const auto flags = push_agent_message(*mailbox, report);
        ASSERT_EQ(flags, MailboxFlags{0}) << "the mailbox has room for every send";
        accepted.fetch_add(1);
      }
      // The last producer's own wake tells the receiver to look at `producers_left` again.
      if (producers_left.fetch_sub(1) == 1) mailbox->received.notify_all();
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_EQ(received.wait_for(60s), std::future_status::ready) << "the receiver missed a wake";
  const auto got = received.get();
  EXPECT_EQ(static_cast<int>(got.size()), accepted.load());
  const std::set<int> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size()) << "a message was received twice";
  EXPECT_EQ(static_cast<int>(distinct.size()), kProducers * kPerProducer);
}

TEST(AgentMailboxTest, ASendAllocatesNothingEvenWhenItWakesAParkedReceiver) {
  MailboxReceiverThread receiver;
  auto mailbox = create_agent_mailbox(4);
  auto sink = make_action_sink(mailbox);
  for (int round = 0; round < 3; ++round) {
    auto woken = receiver.spawn(wait_mailbox_nonempty(mailbox));
    while (mailbox->received.armed() == 0) std::this_thread::yield();
    const std::uint64_t before = platform::allocations_on_this_thread();
    EXPECT_TRUE(sink.send(mailbox_action_report(static_cast<std::uint8_t>(round))));
    EXPECT_EQ(platform::allocations_on_this_thread(), before) << "round " << round;
    woken.get();
    EXPECT_TRUE(pop_agent_message(*mailbox));
  }
}

}  // namespace
}  // namespace nomvel::agent_runtime
