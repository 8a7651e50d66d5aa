#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <limits>
#include <thread>

#include "nomvel/agent_runtime/runtime.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::agent_runtime {
namespace {

using namespace std::chrono_literals;
using State = AgentContextState;
using Mode = ContextFinishMode;

struct JobThing : AgentJobObject {};

struct ContextRig {
  platform::ManualClock clock;
  asio::io_context io{1};
  AgentContextRef context = make(4, 2);

  AgentContextRef make(std::size_t messages, std::size_t controls) {
    AgentJobSettings settings;
    settings.job_object = std::make_shared<JobThing>();
    settings.outcome_key = {7, 8};
    return std::make_shared<AgentContextHandle>(messages, controls, settings, clock);
  }
  // A wait armed on the state change, to see whether an operation fired it.
  std::unique_ptr<NotificationWait> watch() {
    auto wait = std::make_unique<NotificationWait>(io.get_executor());
    wait->arm(context->state_changed);
    return wait;
  }
  void finish_normally() {
    ASSERT_TRUE(open_agent_context(*context));
    ASSERT_TRUE(begin_context_finish(*context, Mode::Normal));
    ASSERT_TRUE(commit_context_finish(*context, Mode::Normal));
    ASSERT_EQ(context->state.load(), State::Finished);
  }
  void complete() { complete_agent_context(*context, AgentJobReport{{1}}, AgentKeyedOutcome{{7, 8}, {2}}); }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return result.get();
  }
};

TEST(AgentContextTest, CancelsKeepTheFirstCauseAndAlwaysFire) {
  ContextRig rig;
  ASSERT_TRUE(open_agent_context(*rig.context));
  auto first = rig.watch();
  cancel_agent_context(*rig.context, StopCause::HumanTakeover);
  EXPECT_TRUE(first->fired());
  auto second = rig.watch();
  cancel_agent_context(*rig.context, StopCause::PolicyRevoked);
  EXPECT_TRUE(second->fired());
  EXPECT_EQ(context_cancel_reason(*rig.context), StopCause::HumanTakeover);
  EXPECT_EQ(rig.context->cancel_reason.load(), 2) << "the reason byte counts from 1";
  EXPECT_EQ(rig.context->state.load(), State::Stopping);
  EXPECT_EQ(agent_context_status(*rig.context),
            (AgentContextStatus{false, true, true, MailboxCondition::Healthy}));

  // A finished or completed context: no flag, no reason, and the notification still fires.
  for (const bool completed : {false, true}) {
    ContextRig done;
    if (completed) {
      done.complete();
    } else {
      done.finish_normally();
    }
    auto wait = done.watch();
    cancel_agent_context(*done.context, StopCause::Suspend);
    EXPECT_TRUE(wait->fired());
    EXPECT_FALSE(done.context->cancel_requested.load());
    EXPECT_EQ(context_cancel_reason(*done.context), std::nullopt);
  }
}

TEST(AgentContextTest, TheStopDeadlineOnlyMovesEarlierAndGraceActsOnce) {
  ContextRig rig;
  const auto now = rig.clock.now();
  expire_agent_context(*rig.context, now + 10s);
  expire_agent_context(*rig.context, now + 5s);
  EXPECT_EQ(context_deadline(*rig.context), now + 5s);
  expire_agent_context(*rig.context, now + 20s);
  EXPECT_EQ(context_deadline(*rig.context), now + 5s);
  EXPECT_TRUE(rig.context->expired.load());
  EXPECT_TRUE(rig.context->cancel_requested.load());

  // A finished or completed context records an earlier deadline and no flag, and stays as it was.
  for (const State done_state : {State::Finished, State::Completed}) {
    ContextRig done;
    if (done_state == State::Finished) {
      done.finish_normally();
    } else {
      done.complete();
    }
    auto wait = done.watch();
    expire_agent_context(*done.context, now + 3s);
    expire_agent_context(*done.context, now + 2s);
    EXPECT_TRUE(wait->fired());
    EXPECT_EQ(context_deadline(*done.context), now + 2s);
    EXPECT_FALSE(done.context->expired.load());
    EXPECT_FALSE(done.context->cancel_requested.load());
    EXPECT_EQ(done.context->state.load(), done_state);
  }

  ContextRig grace;
  stop_agent_context_with_grace(*grace.context);
  EXPECT_EQ(context_deadline(*grace.context), now + 1s);
  grace.clock.advance(5s);
  stop_agent_context_with_grace(*grace.context);
  EXPECT_EQ(context_deadline(*grace.context), now + 1s) << "the second grace does nothing";
}

TEST(AgentContextTest, RacingAFinishRevertsOrKeepsItAsTheModeSays) {
  // A cancel during a Normal finish: back to Stopping, and the commit refuses with Cancelled leaving no mode.
  ContextRig normal;
  ASSERT_TRUE(open_agent_context(*normal.context));
  ASSERT_TRUE(begin_context_finish(*normal.context, Mode::Normal));
  EXPECT_EQ(context_finish_mode(*normal.context), Mode::Normal);
  cancel_agent_context(*normal.context, StopCause::Cancelled);
  EXPECT_EQ(normal.context->state.load(), State::Stopping);
  auto wait = normal.watch();
  EXPECT_EQ(commit_context_finish(*normal.context, Mode::Normal), std::unexpected(RuntimeRefusal::Cancelled));
  EXPECT_TRUE(wait->fired()) << "a reverted finish fires";
  EXPECT_EQ(context_finish_mode(*normal.context), std::nullopt);
  EXPECT_EQ(normal.context->state.load(), State::Stopping);

  // An AsCancelled finish: a second cancel leaves it finishing, an expiry reverts it.
  ContextRig as_cancelled;
  ASSERT_TRUE(open_agent_context(*as_cancelled.context));
  cancel_agent_context(*as_cancelled.context, StopCause::Cancelled);
  ASSERT_TRUE(begin_context_finish(*as_cancelled.context, Mode::AsCancelled));
  cancel_agent_context(*as_cancelled.context, StopCause::Suspend);
  EXPECT_EQ(as_cancelled.context->state.load(), State::Finishing);
  expire_agent_context(*as_cancelled.context, as_cancelled.clock.now());
  EXPECT_EQ(as_cancelled.context->state.load(), State::Stopping);
  EXPECT_EQ(commit_context_finish(*as_cancelled.context, Mode::AsCancelled),
            std::unexpected(RuntimeRefusal::Shutdown));

  // An AsExpired finish commits.
  ContextRig as_expired;
  expire_agent_context(*as_expired.context, as_expired.clock.now());
  ASSERT_TRUE(begin_context_finish(*as_expired.context, Mode::AsExpired));
  EXPECT_TRUE(commit_context_finish(*as_expired.context, Mode::AsExpired));
  EXPECT_EQ(as_expired.context->state.load(), State::Finished);
}

TEST(AgentContextTest, ABeginRefusesInItsFixedOrder) {
  struct Case {
    const char* name;
    void (*prepare)(ContextRig&);
    Mode mode;
    RuntimeRefusal refusal;
  };
  const Case cases[] = {
      {"normal after expiry", [](ContextRig& r) { expire_agent_context(*r.context, r.clock.now()); }, Mode::Normal,
       RuntimeRefusal::Shutdown},
      {"normal after cancel", [](ContextRig& r) { cancel_agent_context(*r.context, StopCause::Cancelled); },
       Mode::Normal, RuntimeRefusal::Cancelled},
      {"normal, never opened, mailbox flagged", [](ContextRig& r) { close_mailbox(*r.context->mailbox, false); },
       Mode::Normal, RuntimeRefusal::MailboxFault},
      {"normal, never opened", [](ContextRig&) {}, Mode::Normal, RuntimeRefusal::Inactive},
      {"as cancelled without a cancel", [](ContextRig&) {}, Mode::AsCancelled, RuntimeRefusal::Inactive},
      {"as cancelled after expiry", [](ContextRig& r) { expire_agent_context(*r.context, r.clock.now()); },
       Mode::AsCancelled, RuntimeRefusal::Shutdown},
      {"as cancelled, cancelled then completed",
       [](ContextRig& r) {
         ASSERT_TRUE(open_agent_context(*r.context));
         cancel_agent_context(*r.context, StopCause::Cancelled);
         r.complete();
       },
       Mode::AsCancelled, RuntimeRefusal::Cancelled},
      {"as expired without expiry", [](ContextRig&) {}, Mode::AsExpired, RuntimeRefusal::Inactive},
      {"as expired, expired then completed",
       [](ContextRig& r) {
         expire_agent_context(*r.context, r.clock.now());
         r.complete();
       },
       Mode::AsExpired, RuntimeRefusal::Shutdown},
  };
  for (const auto& c : cases) {
    ContextRig rig;
    c.prepare(rig);
    EXPECT_EQ(begin_context_finish(*rig.context, c.mode), std::unexpected(c.refusal)) << c.name;
    EXPECT_EQ(context_finish_mode(*rig.context), std::nullopt) << c.name;
  }
}

TEST(AgentContextTest, OpeningAssignsEpochsAndRefusesByItsFourCodes) {
  ContextRig rig;
  auto wait = rig.watch();
  EXPECT_EQ(open_agent_context(*rig.context), 1u);
  EXPECT_TRUE(wait->fired());
  EXPECT_EQ(open_agent_context(*rig.context), std::unexpected(std::uint8_t{0}));
  EXPECT_EQ(rig.context->current_epoch.load(), 1u);
  EXPECT_EQ(rig.context->control_queue.try_pop(), 1u) << "the task reads the epoch as its first control value";
  cancel_agent_context(*rig.context, StopCause::Cancelled);
  EXPECT_EQ(open_agent_context(*rig.context), std::unexpected(std::uint8_t{1}));

  // A full control queue: back to New with no current epoch, and a later open succeeds.
  ContextRig full;
  full.context = full.make(4, 1);
  EXPECT_FALSE(full.context->control_queue.try_push(99));
  EXPECT_EQ(open_agent_context(*full.context), std::unexpected(std::uint8_t{2}));
  EXPECT_EQ(full.context->state.load(), State::New);
  EXPECT_EQ(full.context->current_epoch.load(), 0u);
  EXPECT_EQ(full.context->control_queue.try_pop(), 99u);
  EXPECT_EQ(open_agent_context(*full.context), 2u);

  ContextRig spent;
  spent.context->next_epoch.store(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(open_agent_context(*spent.context), std::unexpected(std::uint8_t{3}));
  EXPECT_EQ(spent.context->state.load(), State::Stopping);
}

TEST(AgentContextTest, CompletionChecksTheKeyAndTheShutSparesAFinishedContext) {
  ContextRig rig;
  auto back = complete_agent_context_checked(*rig.context, AgentJobReport{{4}}, AgentKeyedOutcome{{7, 9}, {5}});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, (AgentJobReport{{4}}));
  EXPECT_EQ(back->second, (AgentKeyedOutcome{{7, 9}, {5}}));
  EXPECT_EQ(rig.context->state.load(), State::New);
  EXPECT_FALSE(complete_agent_context_checked(*rig.context, AgentJobReport{{4}}, AgentKeyedOutcome{{7, 8}, {5}}));
  EXPECT_EQ(rig.context->state.load(), State::Completed);

  // Shutting the mailbox of a Finished or Completed context closes it to senders without `Closed`.
  struct Case {
    const char* name;
    void (*prepare)(ContextRig&);
    MailboxFlags flags;
  };
  const Case cases[] = {
      {"finished", [](ContextRig& r) { r.finish_normally(); }, 0},
      {"completed", [](ContextRig& r) { r.complete(); }, 0},
      {"open", [](ContextRig& r) { ASSERT_TRUE(open_agent_context(*r.context)); }, kMailboxClosed},
      {"stopping", [](ContextRig& r) { cancel_agent_context(*r.context, StopCause::Cancelled); }, kMailboxClosed},
  };
  for (const auto& c : cases) {
    ContextRig shut;
    c.prepare(shut);
    shut.run(shut_agent_mailbox(shut.context));
    EXPECT_EQ(shut.context->mailbox->flags.load(), c.flags) << c.name;
    EXPECT_EQ(push_agent_message(*shut.context->mailbox, ActionTerminalReport{}), std::nullopt) << c.name;
  }
}

TEST(AgentContextTest, EventsComeExpiredFirstThenMessagesAndNeverCancelledAfterAnExpiry) {
  ContextRig rig;
  ASSERT_TRUE(open_agent_context(*rig.context));
  EXPECT_FALSE(take_context_message(*rig.context));
  auto sink = make_request_sink(*rig.context);
  RequestTerminalReport report;
  report.bytes[0] = 3;
  ASSERT_TRUE(sink.send(report));
  ASSERT_TRUE(sink.send(report));
  cancel_agent_context(*rig.context, StopCause::Cancelled);
  expire_agent_context(*rig.context, rig.clock.now() + 1s);
  ContextReceiverState receiver;
  EXPECT_EQ(rig.run(next_context_event(rig.context, receiver)), ContextEvent(ContextExpired{}));
  EXPECT_EQ(rig.run(next_context_event(rig.context, receiver)), ContextEvent(TerminalMessage(report)));
  EXPECT_EQ(take_context_message(*rig.context), ContextEvent(TerminalMessage(report)));
  EXPECT_FALSE(receiver.cancel_delivered);

  // Cancelled alone comes once, then messages; a message sent from another thread wakes the waiting receiver.
  ContextRig cancelled;
  cancel_agent_context(*cancelled.context, StopCause::Suspend);
  ContextReceiverState second;
  EXPECT_EQ(cancelled.run(next_context_event(cancelled.context, second)), ContextEvent(ContextCancelled{}));
  std::thread late([&] {
    while (cancelled.context->mailbox->received.armed() == 0) std::this_thread::yield();
    auto task_port = make_task_port_sink(*cancelled.context);
    task_port.send(TaskPortTerminalReport{});
  });
  EXPECT_EQ(cancelled.run(next_context_event(cancelled.context, second)),
            ContextEvent(TerminalMessage(TaskPortTerminalReport{})));
  late.join();
}

}  // namespace
}  // namespace nomvel::agent_runtime
