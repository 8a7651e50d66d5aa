/*
 * Runs agent runtimes on their real threads, from admission and start through job submission and
 * stop to the reaping of the thread. A factory turns the submitted job into a task, the task
 * completes its context or is dropped, and the owner in the lease then collects the report or the
 * outcome. Deadlines follow a manual clock that moves only when a test advances it, while progress
 * on other threads is polled in real time. Top-level admission is shared by the whole process, so
 * a runtime has to be reaped before the next test can start its own.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "nomvel/agent_runtime/runtime.hpp"
#include "nomvel/platform/fakes.hpp"
#include "runtime_hooks.hpp"

namespace nomvel::agent_runtime {
namespace {

using namespace std::chrono_literals;

// Empty on purpose: the tests need a job object to be present, and no factory here reads it.
struct RuntimeJob : AgentJobObject {};

// Waits, with a bound of real time, for a condition another thread makes true.
template <class F>
bool runtime_eventually(F&& condition) {
  // The bound runs on the real steady clock, since the fixture's manual clock stands still while
  // another thread works. The condition is called again every millisecond, so it must bear
  // repeated calls.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every test leaves the process's admission free once its runtimes are reaped, so the next test can start one.
class AgentRuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The probe takes the claim itself. The claim is a temporary that ends with the check, so a
    // successful probe does not keep the next test out.
    EXPECT_TRUE(runtime_eventually([] { return claim_root_admission().has_value(); }))
        << "a runtime of this test was never reaped";
  }

  // Runtimes hold this by plain pointer, so it must outlive their threads. TearDown's wait for the
  // reaping runs before the fixture's members are destroyed.
  platform::ManualClock clock;

  // Builds a start for jobs without a job object: the body sees only the context, and the
  // factory's other two arguments are dropped. What a body captures by reference must live until
  // the runtime has stopped.
  AgentRuntimeStart plain_start(std::function<AgentTask(AgentContextRef)> body, std::size_t messages = 4) {
    AgentRuntimeStart start;
    start.message_capacity = messages;
    start.control_capacity = 2;
    start.factory = AgentJobFactory{AgentJobFactoryKind::Plain,
                                    [body = std::move(body)](AgentContextRef context,
                                                             std::shared_ptr<const AgentJobObject>,
                                                             std::uint64_t) -> std::optional<AgentTask> {
                                      return body(std::move(context));
                                    }};
    start.clock = &clock;
    return start;
  }

  // Starts and submits a task that hears its events and ignores them, and answers once it runs.
  AgentRunLease start_stubborn(std::atomic<int>& destroyed, std::atomic<int>& heard);
};

// A task that completes its context with a report of one byte at once.
AgentTask runtime_completing_task(AgentContextRef context, std::uint8_t byte) {
  // Report and outcome carry the same byte, and the outcome is filed under the key from the
  // context's own settings.
  complete_agent_context(*context, AgentJobReport{{byte}}, AgentKeyedOutcome{context->settings.outcome_key, {byte}});
  co_return;
}

// A task that hears its events and ignores them, and counts its own destruction.
struct RuntimeFrameCounter {
  // The counter is a local of the coroutine, so its destructor runs when the frame is destroyed,
  // even if the task is suspended in a loop that never ends. The pointed-to counter must outlive
  // the frame.
  std::atomic<int>* destroyed;
  ~RuntimeFrameCounter() { destroyed->fetch_add(1); }
};
AgentTask runtime_stubborn_task(AgentContextRef context, std::atomic<int>* destroyed, std::atomic<int>* heard) {
  RuntimeFrameCounter counter{destroyed};
  heard->fetch_add(1);  // running
  ContextReceiverState receiver;
  for (;;) {
    const auto event = co_await next_context_event(context, receiver);
    // Only messages are counted. Signals and the expiry are swallowed, so this task never
    // completes its context and ends only when its frame is dropped. With the count made at the
    // start, a value of 2 means that one message was heard.
    if (std::holds_alternative<TerminalMessage>(event)) heard->fetch_add(1);
  }
}

AgentRunLease AgentRuntimeTest::start_stubborn(std::atomic<int>& destroyed, std::atomic<int>& heard) {
  auto started = start_agent_runtime(plain_start([&](AgentContextRef context) {
    // This lambda is no coroutine itself: it hands pointers to the task, whose frame keeps its own
    // copies of them.
    return runtime_stubborn_task(std::move(context), &destroyed, &heard);
  }));
  // A failure is answered with an empty lease, which the callers detect by its null context.
  if (!started) return {};
  auto lease = submit_plain_agent_job(std::move(*started));
  if (!runtime_eventually([&] { return heard.load() == 1; })) return {};
  return lease;
}

TEST_F(AgentRuntimeTest, TheThreadIsNamedHasItsStackAndHandsItsReportToTheOwner) {
  struct Seen {
    std::string full_name;
    char kernel_name[32] = {};
    std::size_t stack = 0;
    // Starts at -1 because the pthread calls answer 0 on success: a body that never ran cannot
    // pass the checks below.
    int name_read = -1;
    int attributes_read = -1;
  } seen;
  // The body is a plain function that returns another coroutine, so these probes run while the
  // factory makes the task. The name and stack they see show that the factory, too, is called on
  // the runtime thread.
  auto started = start_agent_runtime(plain_start([&seen](AgentContextRef context) -> AgentTask {
    seen.full_name = base::current_thread_name();
    seen.name_read = pthread_getname_np(pthread_self(), seen.kernel_name, sizeof(seen.kernel_name));
    pthread_attr_t attributes;
    seen.attributes_read = pthread_getattr_np(pthread_self(), &attributes);
    if (seen.attributes_read == 0) {
      pthread_attr_getstacksize(&attributes, &seen.stack);
      pthread_attr_destroy(&attributes);
    }
    return runtime_completing_task(std::move(context), 9);
  }));
  ASSERT_TRUE(started);
  auto context = started->context();
  std::atomic<int> woken{0};
  auto lease = submit_plain_agent_job(std::move(*started));
  // The runtime may already have stopped by now. A late waker is called at once, so the count
  // reaches 1 in either order.
  register_runtime_stop_waker(*context, [&woken] { woken.fetch_add(1); });
  // The owner finishes once its waker says the runtime stopped: a finish expires the context, and a runtime that
  // has not taken its job yet would stop without running it.
  ASSERT_TRUE(runtime_eventually([&] { return woken.load() == 1; }));
  const auto report = finish_agent_run(std::move(lease.owner), clock.now() + 5s);
  EXPECT_EQ(report, (AgentJobReport{{9}}));
  EXPECT_EQ(seen.full_name, "nomvel-agent-runtime");
  EXPECT_EQ(seen.name_read, 0);
  EXPECT_EQ(seen.attributes_read, 0);
  // Linux keeps 15 characters of a thread name plus the terminator, so the 20 characters of the
  // full name are cut after "ru".
  EXPECT_STREQ(seen.kernel_name, "nomvel-agent-ru");
  // 16 MiB: 16 * 1024 * 1024 = 16,777,216 bytes.
  EXPECT_EQ(seen.stack, 16'777'216u);
  EXPECT_TRUE(agent_runtime_has_stopped(*context));
  EXPECT_EQ(woken.load(), 1);
  // A waker registered after the stop is woken at once.
  register_runtime_stop_waker(*context, [&woken] { woken.fetch_add(1); });
  EXPECT_EQ(woken.load(), 2);
}

TEST_F(AgentRuntimeTest, AFailedStartRefusesWith2AndReleasesItsTicket) {
  for (auto* hook : {&runtime_hooks::failing_runtime_thread_starts, &runtime_hooks::failing_async_runtimes}) {
    // The stored 1 stands for a single failure: the second start of the same pass succeeds without
    // the hook being reset.
    hook->store(1);
    auto refused = start_agent_runtime(plain_start([](AgentContextRef c) { return runtime_completing_task(c, 1); }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), 2);
    // The next start is admitted: the refusal released the root claim.
    auto admitted = start_agent_runtime(plain_start([](AgentContextRef c) { return runtime_completing_task(c, 1); }));
    // This start is never submitted, and its handle goes at the end of the pass. The next pass
    // depends on that giving the claim back, because a claim still held would be refused with 1
    // and not with the expected 2.
    ASSERT_TRUE(admitted);
  }
}

// Each case keeps the task from running by another route, yet all must end alike: stopped, nothing
// run, the waker called once, the mailbox shut and the root claim free again.
TEST_F(AgentRuntimeTest, AJobThatCannotRunStopsTheRuntimeWithoutRunningAnything) {
  struct Case {
    const char* name;
    AgentJobFactoryKind kind;
    bool factory_returns_task;
    bool with_job_object;
    int before_job;  // 0 nothing, 1 expire, 2 cancel, 3 drop the handle unsubmitted
  };
  const Case cases[] = {
      {"plain job for a job-object factory", AgentJobFactoryKind::WithJobObject, true, false, 0},
      {"job object for a plain factory", AgentJobFactoryKind::Plain, true, true, 0},
      {"no task from the factory", AgentJobFactoryKind::Plain, false, false, 0},
      {"expired before the job", AgentJobFactoryKind::Plain, true, false, 1},
      {"cancelled before the job", AgentJobFactoryKind::Plain, true, false, 2},
      {"closed slot", AgentJobFactoryKind::Plain, true, false, 3},
  };
  for (const auto& c : cases) {
    std::atomic<int> ran{0};
    std::atomic<int> woken{0};
    AgentRuntimeStart start;
    start.message_capacity = 2;
    start.control_capacity = 1;
    start.clock = &clock;
    start.settings.job_object = std::make_shared<RuntimeJob>();
    start.factory = AgentJobFactory{
        c.kind, [&ran, &c](AgentContextRef, std::shared_ptr<const AgentJobObject>, std::uint64_t) {
          if (!c.factory_returns_task) return std::optional<AgentTask>();
          // The counter goes in as a parameter because parameters are copied into the coroutine
          // frame. A capture would stay in the lambda object, which is a temporary gone before the
          // task could run.
          return std::optional<AgentTask>([](std::atomic<int>* r) -> AgentTask {
            r->fetch_add(1);
            co_return;
          }(&ran));
        }};
    auto started = start_agent_runtime(std::move(start));
    ASSERT_TRUE(started) << c.name;
    auto context = started->context();
    register_runtime_stop_waker(*context, [&woken] { woken.fetch_add(1); });
    // The deadline lies 10 seconds ahead on a clock that does not move, so the stop must come from
    // the expiry itself and not from a deadline that has passed.
    if (c.before_job == 1) expire_agent_context(*context, clock.now() + 10s);
    if (c.before_job == 2) cancel_agent_context(*context, StopCause::Cancelled);
    if (c.before_job == 3) {
      { auto dropped = std::move(*started); }
      // The handle was destroyed in the inner scope above. This clears what is left of the
      // moved-from value, and the 0 is never read.
      started = std::unexpected(std::uint8_t{0});
    } else if (c.before_job == 0) {
      auto lease = c.with_job_object ? submit_agent_job(std::move(*started), std::make_shared<RuntimeJob>(), 5)
                                     : submit_plain_agent_job(std::move(*started));
      EXPECT_TRUE(runtime_eventually([&] { return agent_runtime_has_stopped(*context); })) << c.name;
    } else {
      EXPECT_TRUE(runtime_eventually([&] { return agent_runtime_has_stopped(*context); })) << c.name;
      // Submitted only after the stop, so the job reaches a runtime that has already ended. The
      // lease is dropped at the end of the branch, and the claim check below waits for the
      // reaping.
      auto lease = submit_plain_agent_job(std::move(*started));
    }
    // The dropped handle is the one case with no wait before this line, so here the test also
    // expects that destroying an unsubmitted handle returns only after the runtime has stopped.
    EXPECT_TRUE(agent_runtime_has_stopped(*context)) << c.name;
    EXPECT_EQ(ran.load(), 0) << c.name;
    EXPECT_EQ(woken.load(), 1) << c.name;
    EXPECT_TRUE(mailbox_senders_drained(*context->mailbox)) << c.name << ": the mailbox was shut";
    EXPECT_TRUE(runtime_eventually([] { return claim_root_admission().has_value(); })) << c.name;
  }
}

TEST_F(AgentRuntimeTest, AMailboxOverflowGivesTheTaskAGraceSecondAndSpoilsTheFinish) {
  auto started = start_agent_runtime(plain_start(
      [](AgentContextRef context) -> AgentTask {
        ContextReceiverState receiver;
        // Takes the buffered message and the overflow signal without acting on them. Only the
        // expiry ends the loop, so the task completes because the runtime expired it.
        while (!std::holds_alternative<ContextExpired>(co_await next_context_event(context, receiver))) {
        }
        complete_agent_context(*context, AgentJobReport{{1}}, AgentKeyedOutcome{});
      },
      1));
  ASSERT_TRUE(started);
  auto context = started->context();
  const auto now = clock.now();
  // Both sends land before the task runs: a task already draining could take the first before the second arrives.
  auto sink = make_action_sink(*context);
  // The mailbox holds one message, so this send fills it and the next finds no room.
  sink.send(ActionTerminalReport{});
  sink.send(ActionTerminalReport{});  // dropped: Overflowed
  auto lease = submit_plain_agent_job(std::move(*started));
  ASSERT_TRUE(runtime_eventually([&] { return agent_runtime_has_stopped(*context); }));
  // No other deadline has been set by now, so this one is the answer to the overflow. The clock
  // stands still, which allows an exact comparison.
  EXPECT_EQ(context_deadline(*context), now + 1s);
  EXPECT_TRUE(context->job_completed.load()) << "the task ended by itself within its grace";
  // The task did store a report of 1, and the finish withholds it because of the overflow.
  EXPECT_EQ(finish_agent_run(std::move(lease.owner), now + 5s), std::nullopt)
      << "an overflowed mailbox is no clean end";
}

TEST_F(AgentRuntimeTest, ACancelAloneNeverDropsTheTaskButAPassedDeadlineDoes) {
  std::atomic<int> destroyed{0};
  std::atomic<int> heard{0};
  auto lease = start_stubborn(destroyed, heard);
  auto context = lease.context;
  ASSERT_TRUE(context);
  {
    const std::lock_guard lock(context->report_mutex);
    // Planted by the test, since the stubborn task never writes a report. The end of the test can
    // then show that dropping a task also removes a report that was already there.
    context->report = AgentJobReport{{3}};
  }
  cancel_agent_context(*context, StopCause::Cancelled);
  auto sink = make_request_sink(*context);
  // Sent after the cancel, so the count can rise from 1 to 2 only if the task is still being run.
  sink.send(RequestTerminalReport{});
  ASSERT_TRUE(runtime_eventually([&] { return heard.load() == 2; })) << "the cancelled task still runs";
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_FALSE(agent_runtime_has_stopped(*context));

  // The owner waits with a deadline; the task ignores its expiry and is dropped once the clock passes it.
  const auto deadline = clock.now() + 2s;
  std::atomic<bool> clean{true};
  // The wait blocks until the manual clock has moved, so it needs a thread of its own while this
  // one advances the clock.
  std::thread owner([&] { clean = wait_agent_runtime_stopped(*context, lease.owner->take_entry(), deadline); });
  // Holding back until something waits on the clock lets the owner thread get into its wait first,
  // which the expiry check that follows relies on.
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_TRUE(context->expired.load()) << "the wait expires the context at once";
  // The deadline is 2 seconds away, so 3 seconds carry the clock past it and the runtime may drop
  // the task.
  clock.advance(3s);
  owner.join();
  EXPECT_FALSE(clean.load());
  ASSERT_TRUE(runtime_eventually([&] { return agent_runtime_has_stopped(*context); }));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(context->job_completed.load());
  {
    const std::lock_guard lock(context->report_mutex);
    // The planted report must be gone, so that no owner takes a result from a task that was cut
    // off.
    EXPECT_FALSE(context->report.has_value());
  }
  const std::lock_guard lock(context->outcome_mutex);
  EXPECT_FALSE(context->outcome.has_value());
}

TEST_F(AgentRuntimeTest, DroppingTheLeaseOwnerExpiresTheContextAtOnceAndStillReapsTheThread) {
  std::atomic<int> destroyed{0};
  std::atomic<int> heard{0};
  auto lease = start_stubborn(destroyed, heard);
  auto context = lease.context;
  ASSERT_TRUE(context);
  // Read before the reset, because dropping the owner sets the deadline to the clock's present
  // time.
  const auto now = clock.now();
  lease.owner.reset();
  EXPECT_TRUE(context->expired.load());
  EXPECT_EQ(context_deadline(*context), now);
  // The deadline is now, so the runtime drops the task without the clock moving; TearDown sees the claim released.
  ASSERT_TRUE(runtime_eventually([&] { return agent_runtime_has_stopped(*context); }));
  EXPECT_EQ(destroyed.load(), 1);
  // Stopping and joining are separate steps: with the owner gone, the thread is joined some time
  // after the stop, so the state is polled under the latch's mutex.
  EXPECT_TRUE(runtime_eventually([&] {
    const std::lock_guard lock(context->latch->mutex);
    return context->latch->state == RuntimeJoinState::Joined;
  }));
}

TEST_F(AgentRuntimeTest, TheOwnersWaitIsFalseForAPanicAndForAnIncompleteState) {
  struct Case {
    const char* name;
    bool throws;
    bool completes;
    RuntimeJoinState latch;
  };
  for (const Case c : {Case{"a task body that throws", true, false, RuntimeJoinState::Panicked},
                       Case{"a task that ends without completing", false, false, RuntimeJoinState::Joined},
                       Case{"a task that completes", false, true, RuntimeJoinState::Joined}}) {
    // The co_return makes this lambda a coroutine, so the throw is a fault of the task body and
    // not of the factory call.
    auto started = start_agent_runtime(plain_start([c](AgentContextRef context) -> AgentTask {
      if (c.throws) throw std::runtime_error("task fault");
      if (c.completes) complete_agent_context(*context, AgentJobReport{{2}}, AgentKeyedOutcome{});
      co_return;
    }));
    ASSERT_TRUE(started) << c.name;
    auto context = started->context();
    auto lease = submit_plain_agent_job(std::move(*started));
    ASSERT_TRUE(runtime_eventually([&] { return agent_runtime_has_stopped(*context); })) << c.name;
    const bool clean = wait_agent_runtime_stopped(*context, lease.owner->take_entry(), clock.now() + 5s);
    EXPECT_EQ(clean, c.completes) << c.name;
    // A task that returns without completing still ends its thread normally and leaves Joined,
    // just like a clean run. The latch alone therefore cannot tell the two apart, and the wait's
    // answer must also depend on the completion.
    EXPECT_EQ(context->latch->state, c.latch) << c.name;
    EXPECT_TRUE(runtime_eventually([] { return claim_root_admission().has_value(); })) << c.name;
  }
}

// Eight producers send through sinks from their own threads while the task receives on the runtime thread: a send
// racing the receiver's check is never lost, and every accepted message arrives once.
TEST_F(AgentRuntimeTest, RacingSendersReachTheTaskOnTheRuntimeThreadOnceEach) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 1'000;
  // Also the mailbox capacity, so even a task that has taken nothing yet leaves room for all 8,000
  // sends and no overflow can hide a lost wake.
  constexpr int kTotal = kProducers * kPerProducer;
  auto started = start_agent_runtime(plain_start(
      [](AgentContextRef context) -> AgentTask {
        std::vector<bool> seen(kTotal, false);
        int received = 0;
        bool twice = false;
        ContextReceiverState receiver;
        while (received < kTotal) {
          const auto event = co_await next_context_event(context, receiver);
          const auto* message = std::get_if<TerminalMessage>(&event);
          if (message == nullptr) break;  // an expiry: the test ran out of time
          const auto& bytes = std::get<ActionTerminalReport>(*message).bytes;
          // Ids stay below 8,000 and fit in two bytes. Id 7,999 is sent as 63 and 31, and 63 + 31
          // * 256 gives 7,999 again.
          const int id = bytes[0] | (bytes[1] << 8);
          // The total counts repeats as well, so one message lost and another received twice would
          // still add up to kTotal. Only this flag would show it.
          twice = twice || seen[static_cast<std::size_t>(id)];
          seen[static_cast<std::size_t>(id)] = true;
          ++received;
        }
        // A report of 1 means no id came twice, and an outcome byte of 1 means the full count
        // arrived. Together they prove that each id came exactly once.
        complete_agent_context(*context, AgentJobReport{{static_cast<std::uint8_t>(twice ? 2 : 1)}},
                               AgentKeyedOutcome{{}, {static_cast<std::uint8_t>(received == kTotal)}});
      },
      kTotal));
  ASSERT_TRUE(started);
  auto context = started->context();
  auto lease = submit_plain_agent_job(std::move(*started));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&context, p] {
      // Each producer has its own sink, and so its own reference to the mailbox, which ends with
      // the thread.
      auto sink = make_action_sink(*context);
      for (int i = 0; i < kPerProducer; ++i) {
        const int id = p * kPerProducer + i;
        ActionTerminalReport report;
        report.bytes[0] = static_cast<std::uint8_t>(id);
        report.bytes[1] = static_cast<std::uint8_t>(id >> 8);
        sink.send(report);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(runtime_eventually([&] { return agent_runtime_has_stopped(*context); })) << "the task missed a wake";
  EXPECT_EQ(context->mailbox->flags.load(), MailboxFlags{0}) << "nothing was dropped";
  {
    const std::lock_guard lock(context->outcome_mutex);
    ASSERT_TRUE(context->outcome);
    EXPECT_EQ(context->outcome->payload, std::vector<std::uint8_t>{1}) << "every message arrived";
  }
  EXPECT_EQ(finish_agent_run(std::move(lease.owner), clock.now() + 5s), (AgentJobReport{{1}})) << "none twice";
}

struct RuntimeSixes : AgentOutcomeExpectation {
  // Answers 9 for a payload that starts with 6 and 1 for another, so a 9 at the caller shows that
  // the check really ran on the payload. An empty payload makes at() throw.
  std::uint8_t check(const AgentKeyedOutcome& outcome) const override { return outcome.payload.at(0) == 6 ? 9 : 1; }
};

TEST_F(AgentRuntimeTest, TheOutcomeIsTakenWithItsEpochAndCheckedOnlyForItsOwnLease) {
  enum class Take : std::uint8_t { Outcome, Report };
  struct Case {
    const char* name;
    bool opened;
    Take take;
  };
  for (const Case c : {Case{"opened", true, Take::Outcome}, Case{"never opened", false, Take::Outcome},
                       Case{"a report with a job object", true, Take::Report}}) {
    const bool opened = c.opened;
    AgentRuntimeStart start;
    start.message_capacity = 2;
    start.control_capacity = 2;
    start.clock = &clock;
    start.settings.job_object = std::make_shared<RuntimeJob>();
    start.settings.outcome_key = {11, 12};
    start.factory = AgentJobFactory{
        AgentJobFactoryKind::WithJobObject,
        [](AgentContextRef context, std::shared_ptr<const AgentJobObject>, std::uint64_t argument) {
          return std::optional<AgentTask>([](AgentContextRef ctx, std::uint64_t arg) -> AgentTask {
            auto refused = complete_agent_context_checked(
                *ctx, AgentJobReport{}, AgentKeyedOutcome{ctx->settings.outcome_key, {static_cast<std::uint8_t>(arg)}});
            static_cast<void>(refused);
            co_return;
          }(std::move(context), argument));
        }};
    auto started = start_agent_runtime(std::move(start));
    ASSERT_TRUE(started);
    auto context = started->context();
    if (opened) {
      // The first opening gives epoch 1, the number the taken outcome must carry. It comes before
      // the submission, so the epoch is in place when the task completes.
      ASSERT_EQ(open_agent_context(*context), 1u);
    }
    // The 6 travels as the job's argument through the factory into the task, which stores it as
    // the payload {6}, and RuntimeSixes turns that into 9.
    auto lease = submit_agent_job(std::move(*started), std::make_shared<RuntimeJob>(), 6);
    ASSERT_TRUE(runtime_eventually([&] { return agent_runtime_has_stopped(*context); }));
    // A context the lease does not own. Asking about it must give no verdict, although the lease's
    // own outcome would pass the check.
    AgentContextHandle other(1, 1, AgentJobSettings{}, clock);
    EXPECT_EQ(check_lease_outcome(*lease.owner, other, RuntimeSixes{}), std::nullopt);
    // The check leaves the outcome in place to be taken below. It also answers in the case that
    // was never opened: only the taking needs a current epoch.
    EXPECT_EQ(check_lease_outcome(*lease.owner, *context, RuntimeSixes{}), 9);
    if (c.take == Take::Report) {
      EXPECT_EQ(finish_agent_run(std::move(lease.owner), clock.now() + 5s), std::nullopt)
          << "the report is the owner's only without a job object";
      // The finish has used up the owner, so no outcome is left to take. This is the last case,
      // and TearDown waits for its reaping.
      continue;
    }
    const auto taken = take_agent_outcome(std::move(lease.owner), clock.now() + 5s);
    if (opened) {
      ASSERT_TRUE(taken);
      EXPECT_EQ(taken->epoch, 1u);
      EXPECT_EQ(taken->outcome, (AgentKeyedOutcome{{11, 12}, {6}}));
      EXPECT_EQ(taken->context, context);
    } else {
      EXPECT_FALSE(taken) << "no current epoch";
    }
    EXPECT_TRUE(runtime_eventually([] { return claim_root_admission().has_value(); }));
  }
}

TEST_F(AgentRuntimeTest, AdmissionHoldsOneTopLevelClaimOrASlotOfChildren) {
  const std::array<std::uint8_t, 16> identity{1, 2, 3};
  // Neither refused size may keep the root claim, or the creation with 2 places below would fail.
  EXPECT_EQ(create_agent_admission_slot(identity, 4), std::unexpected(std::uint8_t{0}));
  EXPECT_EQ(create_agent_admission_slot(identity, 0), std::unexpected(std::uint8_t{0}));
  auto slot = create_agent_admission_slot(identity, 2);
  ASSERT_TRUE(slot);
  EXPECT_EQ(claim_root_admission(), std::unexpected(std::uint8_t{1})) << "the slot holds the root claim";

  std::atomic<bool> release{false};
  auto child = [&](std::array<std::uint8_t, 16> id, bool with_job) {
    AgentRuntimeStart start = plain_start([&release](AgentContextRef context) -> AgentTask {
      // Holds its place until the test lets go.
      while (!release.load()) {
        // The wait is armed on no notification, so it ends by its timeout. The task thus looks at
        // the flag about every millisecond and suspends in between instead of blocking the runtime
        // thread.
        NotificationWait wait(co_await asio::this_coro::executor);
        co_await wait.wait(std::chrono::steady_clock::now() + 1ms);
      }
      complete_agent_context(*context, AgentJobReport{}, AgentKeyedOutcome{});
    });
    start.slot = *slot;
    start.settings.admission_identity = id;
    if (with_job) start.settings.job_object = std::make_shared<RuntimeJob>();
    return start_agent_runtime(std::move(start));
  };
  // Neither this refusal nor the next may use up a place, since the two valid starts that follow
  // need both.
  EXPECT_EQ(child(identity, false).error(), 0) << "a child needs a job object";
  EXPECT_EQ(child({9}, true).error(), 0) << "and the slot's identity";
  auto first = child(identity, true);
  auto second = child(identity, true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(child(identity, true).error(), 0) << "both places are taken";
  auto first_context = first->context();
  auto first_lease = submit_plain_agent_job(std::move(*first));
  auto second_lease = submit_plain_agent_job(std::move(*second));
  release.store(true);
  ASSERT_TRUE(runtime_eventually([&] { return agent_runtime_has_stopped(*first_context); }));
  // A stopped child still holds its place until its thread is joined, so the owner's wait must
  // come before the third start.
  EXPECT_TRUE(wait_agent_runtime_stopped(*first_context, first_lease.owner->take_entry(), clock.now() + 5s));
  auto third = child(identity, true);
  EXPECT_TRUE(third) << "a joined child frees its place";

  // A reaper that cannot start leaves its runtime pending; the next admission hands it to a reaper and refuses 1.
  runtime_hooks::failing_reaper_starts.store(1);
  second_lease.owner.reset();
  // The 1 stands for a runtime still waiting to be reaped, where 0 would blame the request itself.
  // This refused start also sets the delayed reaping going, which the use count below depends on.
  EXPECT_EQ(child(identity, true).error(), 1);
  auto third_lease = submit_plain_agent_job(std::move(*third));
  third_lease.owner.reset();
  // The reference that remains is the test's own; each child held another for as long as it had
  // its ticket.
  EXPECT_TRUE(runtime_eventually([&] { return slot->use_count() == 1; })) << "every child's ticket was released";
  EXPECT_EQ((*slot)->active.load(), 0);
  // Letting go of the last reference gives back the root claim, which the top-level start below
  // needs.
  slot->reset();

  // Without a slot: a second top-level start before the first thread is joined is refused with 1.
  release.store(false);
  auto top = start_agent_runtime(plain_start([&release](AgentContextRef context) -> AgentTask {
    while (!release.load()) {
      NotificationWait wait(co_await asio::this_coro::executor);
      co_await wait.wait(std::chrono::steady_clock::now() + 1ms);
    }
    complete_agent_context(*context, AgentJobReport{}, AgentKeyedOutcome{});
  }));
  ASSERT_TRUE(top);
  EXPECT_EQ(start_agent_runtime(plain_start([](AgentContextRef c) { return runtime_completing_task(c, 1); })).error(),
            1);
  // `top` was never submitted. Its handle goes at the end of the test, and TearDown then waits for
  // the claim to come free.
  release.store(true);
}

}  // namespace
}  // namespace nomvel::agent_runtime
