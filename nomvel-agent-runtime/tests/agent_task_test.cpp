#include "nomvel/agent_runtime/agent_task.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "support/accounting_fakes.hpp"
#include "support/retained_settle_fakes.hpp"
#include "support/step_loop_fakes.hpp"

namespace nomvel::agent_runtime {
namespace {

namespace ac = agent_controller;
using namespace std::chrono_literals;

using Taken = std::optional<std::optional<ac::AgentRuntimeEvent>>;
const Taken kNoEvent{std::in_place};
const Taken kStarted{ac::AgentRuntimeEvent{ac::RuntimeStart{}}};

// One context on the manual clock, driven on this thread: each round runs the io_context for a little real time
// (the waits on another clock than the real one wake each millisecond) and then moves the clock.
struct TaskContextRig {
  platform::ManualClock clock;
  AgentContextRef context = std::make_shared<AgentContextHandle>(4, 2, AgentJobSettings{}, clock);
  RuntimeContextMailbox mailbox{context};
  asio::io_context io{1};  // a wait still parked in it is destroyed before the context it is armed on

  template <class T>
  std::optional<T> drive(asio::awaitable<T> wait, std::chrono::milliseconds step = 10ms, int rounds = 200) {
    auto answer = std::make_shared<std::optional<T>>();
    io.restart();
    asio::co_spawn(io, std::move(wait), [answer](std::exception_ptr, T value) { *answer = std::move(value); });
    for (int round = 0; round < rounds && !*answer; ++round) {
      io.run_for(2ms);
      if (!*answer) clock.advance(step);
    }
    return std::move(*answer);
  }
  Taken take(std::optional<Clock::time_point> until) { return drive(mailbox.take_context_message(until)); }
};

ac::RuntimeEventPayload task_payload(std::uint8_t byte) {
  ac::RuntimeEventPayload payload{};
  payload[0] = byte;
  payload[31] = byte;
  return payload;
}

TEST(AgentTaskMailboxTest, TheStartComesFirstThenEachReportAsItsDataKind) {
  struct Case {
    TerminalMessage message;
    std::uint8_t kind;
  };
  const std::vector<Case> cases{
      {ActionTerminalReport{task_payload(1)}, 2},
      {RequestTerminalReport{task_payload(2)}, 3},
      {TaskPortTerminalReport{task_payload(3)}, 4},
  };
  TaskContextRig rig;
  ASSERT_TRUE(open_agent_context(*rig.context));
  for (const Case& c : cases) ASSERT_TRUE(push_agent_message(*rig.context->mailbox, c.message));
  EXPECT_EQ(rig.take(std::nullopt), kStarted);
  for (const Case& c : cases) {
    const auto event = rig.take(std::nullopt);
    ASSERT_TRUE(event && *event);
    EXPECT_EQ((*event)->kind(), c.kind);
    EXPECT_EQ(*event, std::optional(runtime_event_of(c.message)));
  }
  EXPECT_EQ(runtime_event_of(TerminalMessage{RequestTerminalReport{task_payload(7)}}),
            (ac::AgentRuntimeEvent{ac::RuntimeData<3>{task_payload(7)}}));
  EXPECT_TRUE(rig.mailbox.context_live());
}

TEST(AgentTaskMailboxTest, ABoundReachedAnswersNoneEvenBeforeTheStart) {
  TaskContextRig rig;
  ASSERT_TRUE(open_agent_context(*rig.context));
  EXPECT_EQ(rig.take(rig.clock.now()), kNoEvent);
  EXPECT_EQ(rig.take(rig.clock.now() + 1s), kStarted);
  // Nothing arrives: the wait ends at its bound of the context's clock, not of real time.
  const auto began = rig.clock.now();
  EXPECT_EQ(rig.take(began + 500ms), kNoEvent);
  EXPECT_GE(rig.clock.now(), began + 500ms);
  EXPECT_LT(rig.clock.now(), began + 600ms);
}

TEST(AgentTaskMailboxTest, ACancellationIsKind7WithTheContextsFirstReason) {
  struct Case {
    StopCause cause;
    std::uint8_t reason;
  };
  for (const Case c : {Case{StopCause::Cancelled, 1}, Case{StopCause::HumanTakeover, 2}, Case{StopCause::Suspend, 3},
                       Case{StopCause::PolicyRevoked, 4}}) {
    TaskContextRig rig;
    ASSERT_TRUE(open_agent_context(*rig.context));
    EXPECT_EQ(rig.mailbox.first_cancellation_reason(), 0);
    ASSERT_TRUE(rig.take(std::nullopt));  // the start
    cancel_agent_context(*rig.context, c.cause);
    // A later cause does not replace the first.
    cancel_agent_context(*rig.context, StopCause::PolicyRevoked);
    const auto event = rig.take(std::nullopt);
    ASSERT_TRUE(event && *event);
    EXPECT_EQ((*event)->kind(), 7);
    EXPECT_EQ(rig.mailbox.first_cancellation_reason(), c.reason);
  }
}

TEST(AgentTaskMailboxTest, AnExpiryAheadIsAShutdownAndOneThatCameIsTheBound) {
  {
    TaskContextRig rig;
    ASSERT_TRUE(open_agent_context(*rig.context));
    ASSERT_TRUE(rig.take(std::nullopt));
    stop_agent_context_with_grace(*rig.context);  // the runtime's stop, a second from now
    const auto event = rig.take(rig.mailbox.context_deadline());
    ASSERT_TRUE(event && *event);
    EXPECT_EQ((*event)->kind(), 8);
    EXPECT_EQ(rig.mailbox.context_deadline(), rig.clock.now() + 1s);
  }
  {
    TaskContextRig rig;
    ASSERT_TRUE(open_agent_context(*rig.context));
    ASSERT_TRUE(rig.take(std::nullopt));
    expire_agent_context(*rig.context, rig.clock.now());
    // Without a bound of its own the wait still ends: the stop instant is the bound.
    EXPECT_EQ(rig.take(std::nullopt), kNoEvent);
    EXPECT_EQ(rig.take(std::nullopt), kNoEvent);
    EXPECT_FALSE(rig.mailbox.context_live());
  }
}

TEST(AgentTaskMailboxTest, TheMailboxReadTakesReportsOnlyAndNeverWaits) {
  TaskContextRig rig;
  ASSERT_TRUE(open_agent_context(*rig.context));
  cancel_agent_context(*rig.context, StopCause::Cancelled);
  EXPECT_EQ(rig.mailbox.read_context_mailbox(), std::nullopt);
  ASSERT_TRUE(push_agent_message(*rig.context->mailbox, ActionTerminalReport{task_payload(5)}));
  EXPECT_EQ(rig.mailbox.read_context_mailbox(), (ac::AgentRuntimeEvent{ac::RuntimeData<2>{task_payload(5)}}));
  EXPECT_EQ(rig.mailbox.read_context_mailbox(), std::nullopt);
  // The wait still gives the cancellation, which came before the task's start.
  const auto cancelled = rig.take(std::nullopt);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->kind(), 7);
  EXPECT_EQ(rig.take(std::nullopt), kStarted);
}

TEST(AgentTaskMailboxTest, AWaitThatLostItsRaceTakesNothing) {
  TaskContextRig rig;
  ASSERT_TRUE(open_agent_context(*rig.context));
  auto race = [&rig]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto at_once = []() -> asio::awaitable<bool> { co_return true; };
    const auto first = co_await (at_once() || rig.mailbox.take_context_message(std::nullopt));
    co_return first.index();
  };
  EXPECT_EQ(rig.drive(race()), std::optional<std::size_t>(0));
  EXPECT_EQ(rig.take(std::nullopt), kStarted);
}

TEST(AgentTaskMailboxTest, TheTimerSleepsOnTheContextsClock) {
  TaskContextRig rig;
  RuntimeRunTimer timer(rig.context);
  const auto began = rig.clock.now();
  auto slept = [&timer]() -> asio::awaitable<bool> {
    co_await timer.sleep_for(250ms);
    co_return true;
  };
  EXPECT_EQ(rig.drive(slept()), std::optional(true));
  EXPECT_GE(rig.clock.now(), began + 250ms);
  EXPECT_LT(rig.clock.now(), began + 300ms);
}

// ---- The task on its runtime thread ------------------------------------------------------------------------------

class TaskSupervisor final : public ac::SupervisorPort {
 public:
  bool schedule_agent_context(const ac::PageIdentityRecord&, std::uint16_t) override { return false; }
  std::optional<ac::ContextEntryRecord> admit_context_schedule(std::uint64_t) override { return std::nullopt; }
  std::optional<ac::ContextEntryRecord> claim_context_entry(std::uint64_t) override { return std::nullopt; }
  bool confirm_context_claim(const ac::ContextEntryRecord&, bool) override { return false; }
  std::optional<bool> activate_context_entry(std::uint64_t) override { return std::nullopt; }
  bool confirm_context_activation(const ac::ContextEntryRecord&, bool) override { return false; }
  std::optional<ac::ContextEntryRecord> begin_context_completion(std::uint64_t) override { return std::nullopt; }
  bool finish_context_completion(const ac::ContextEntryRecord&, bool) override { return false; }
  bool record_lost_context(const ac::ContextIdPair&) override { return false; }
  std::optional<std::uint64_t> read_schedule_entry(const ac::ContextIdPair&) override { return std::nullopt; }
  bool record_schedule_entry(std::uint64_t, const ac::ContextEntryRecord&) override { return false; }
  bool send_supervisor_request(const ac::SupervisorRequest&) override {
    ++sent;
    return false;
  }
  int sent = 0;
};

class TaskWork final : public ac::TaskRunPort {
 public:
  bool has_page_state() override { return true; }
  std::optional<ac::RuntimeEventPayload> page_grant_record() override { return task_payload(9); }
  bool has_journal_and_progress() override { return true; }
  bool has_progress_block() override { return true; }
  bool progress_started() override { return true; }
  ac::ControllerResult<void> open_work_agent_context() override {
    steps.push_back("open context");
    return {};
  }
  void reset_pending_action() override {}
  asio::awaitable<ac::ControllerResult<void>> finish_external_host_run(
      std::optional<Clock::time_point> deadline) override {
    steps.push_back(deadline ? "host finish with deadline" : "host finish");
    co_return ac::ControllerResult<void>{};
  }
  asio::awaitable<ac::ControllerResult<void>> finish_agent_task(std::optional<Clock::time_point>) override {
    steps.push_back("hand over");
    co_return ac::ControllerResult<void>{};
  }
  std::vector<std::string> steps;
};

class TaskBody final : public ac::TaskBodyPort {
 public:
  explicit TaskBody(platform::ManualClock& clock) : clock_(clock) {}
  void record_work_fault(const ac::ControllerFaultKind& fault) override { recorded = fault; }
  bool has_recorded_fault() override { return recorded.has_value(); }
  void store_final_fault(std::optional<ac::ControllerFaultKind> fault) override { final_fault = std::move(fault); }
  void signal_run_cancellation() override { ++cancellations; }
  bool page_state_taken() override { return false; }
  bool has_retained_block() override { return false; }
  ac::RetainedSettlePort& retained_settle() override { return settle; }
  Clock::time_point now() override { return clock_.now(); }
  ac::ControllerResult<void> check_prepared_task_start() override { return {}; }
  bool progress_settled() override { return true; }
  asio::awaitable<ac::ControllerResult<void>> run_scoped_agent_context() override {
    co_return ac::ControllerResult<void>{};
  }
  std::optional<ac::ControllerFaultKind> recorded;
  std::optional<std::optional<ac::ControllerFaultKind>> final_fault;
  int cancellations = 0;
  ac::testing::ScriptedRetainedSettle settle;

 private:
  platform::ManualClock& clock_;
};

class ClosingHost final : public ac::ExternalRunHost {
 public:
  ac::ControllerResult<void> close_run() override {
    ++closes;
    return {};
  }
  int closes = 0;
};

// A page work whose loop ends with its decision-only task, hosted outside the supervisor.
struct TaskWorld final : ac::testing::StepLoopWorld {
  TaskWorld() {
    port.decision_only = true;
    registration.external_host = host;
  }
  AgentTaskParts parts() {
    built_on = std::this_thread::get_id();
    return {registration, supervisor, task_work, *journal, context, page, work, ports(), body, accounting};
  }
  std::shared_ptr<ClosingHost> host = std::make_shared<ClosingHost>();
  TaskSupervisor supervisor;
  TaskWork task_work;
  TaskBody body{manual.clock};
  ac::testing::LedgerScript ledgers;
  ac::WorkAccounting accounting = ac::testing::scripted_accounting(ledgers, journal, manual.clock);
  std::thread::id built_on;
  std::atomic<int> views_released{0};
  std::atomic<int> arguments_released{0};
  long end_holders = 0;  // who still held the task's end once its runtime was finished
};

// The test keeps the world (and the clock the context runs on) beyond the task.
struct TaskWorldView final : AgentTaskWorld {
  explicit TaskWorldView(TaskWorld& world) : world(world) {}
  ~TaskWorldView() override { ++world.views_released; }
  AgentTaskParts parts() override { return world.parts(); }
  TaskWorld& world;
};

// Counts its own release: held by the launch's build closure, it stands for the task's boxed arguments.
struct ArgumentsMark {
  explicit ArgumentsMark(std::atomic<int>& released) : released(released) {}
  ~ArgumentsMark() { ++released; }
  std::atomic<int>& released;
};

class AgentTaskRuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(admission_free()) << "a runtime of this test was never reaped"; }

  // The runtime a task ran on is reaped before the next task starts its own.
  static bool admission_free() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!claim_root_admission()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Launches the task and moves the world's clock until the runtime stopped; the end the task left.
  std::optional<ac::ControllerResult<void>> run(std::function<void(const AgentContextRef&)> before = {}) {
    if (!admission_free()) return std::nullopt;
    auto end = std::make_shared<AgentTaskEnd>();
    AgentTaskLaunch launch;
    launch.message_capacity = 8;
    launch.control_capacity = 2;
    launch.clock = &world->manual.clock;
    launch.end = end;
    launch.build = [this, before = std::move(before),
                    mark = std::make_shared<ArgumentsMark>(world->arguments_released)](
                       const AgentContextRef& context) -> std::unique_ptr<AgentTaskWorld> {
      if (before) before(context);
      return std::make_unique<TaskWorldView>(*world);
    };
    auto lease = launch_agent_task(std::move(launch));
    if (!lease) {
      ADD_FAILURE() << "the launch was refused with " << int(lease.error().code);
      return std::nullopt;
    }
    const auto context = lease->context;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!agent_runtime_has_stopped(*context) && !read_agent_task_end(*end) &&
           std::chrono::steady_clock::now() < until) {
      world->manual.clock.advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    (void)finish_agent_run(std::move(lease->owner), world->manual.clock.now() + 5s);
    world->end_holders = end.use_count();
    return read_agent_task_end(*end);
  }

  std::unique_ptr<TaskWorld> world = std::make_unique<TaskWorld>();
};

TEST_F(AgentTaskRuntimeTest, AHostedTaskRunsFromItsStartToTheHostsFinishOnTheRuntimeThread) {
  // The model waits 10 s on a look it cannot watch: the loop pauses 3 s on the runtime's timer, looks again and
  // ends at the next turn.
  world->port.decision_only = false;
  ac::LoopProposal wait{ac::BrowserOperationKind::Wait};
  wait.wait.duration_ms = 10'000;
  world->port.proposals.assign({wait});
  const auto began = world->manual.clock.now();
  const auto end = run();
  EXPECT_EQ(end, std::optional(ac::ControllerResult<void>{}));
  EXPECT_NE(world->built_on, std::this_thread::get_id());
  EXPECT_GE(world->manual.clock.now(), began + 3s);
  EXPECT_EQ(world->port.feedback_kinds(), std::vector<ac::LoopFeedback>{ac::LoopFeedback::Waited});
  EXPECT_EQ(world->task_work.steps, (std::vector<std::string>{"open context", "host finish"}));
  EXPECT_TRUE(world->accounting.lease);  // the work's progress opened on the runtime thread
  // The task's context (its world), its boxed arguments and its end are each let go once, with the runtime.
  EXPECT_EQ(world->views_released, 1);
  EXPECT_EQ(world->arguments_released, 1);
  EXPECT_EQ(world->end_holders, 1);
  EXPECT_EQ(world->body.final_fault, (std::optional<std::optional<ac::ControllerFaultKind>>(std::in_place)));
  EXPECT_EQ(world->supervisor.sent, 0);
}

TEST_F(AgentTaskRuntimeTest, AStopEndsTheTaskWithTheRunsFaultAndAStrayReportIsKept) {
  struct Case {
    const char* what;
    std::function<void(const AgentContextRef&)> before;
    std::optional<ac::FaultKind> recorded;  // none: the task ends well
    std::size_t kept;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases{
      // The person took the page over before the task's first step: the takeover comes before the start.
      // The settling that follows hears the start the stop came before, from a context no longer live: it is kept
      // and the task ends with Mailbox.
      {"takeover",
       [](const AgentContextRef& c) { cancel_agent_context(*c, StopCause::HumanTakeover); },
       ac::FaultKind::HumanTakeover,
       1,
       {}},
      // A page operation's report nobody waits for: the run's registration check moves it into the inbox.
      {"stray report",
       [](const AgentContextRef& c) { (void)push_agent_message(*c->mailbox, ActionTerminalReport{task_payload(4)}); },
       std::nullopt,
       1,
       {"open context", "host finish"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.reset();  // the manual Asio clock follows the newest world
    world = std::make_unique<TaskWorld>();
    world->port.decision_only = false;
    ac::LoopProposal wait{ac::BrowserOperationKind::Wait};
    wait.wait.duration_ms = 10'000;
    world->port.proposals.assign({wait});
    const auto end = run(c.before);
    ASSERT_TRUE(end);
    EXPECT_EQ(world->registration.deferred.size(), c.kept);
    EXPECT_EQ(world->task_work.steps, c.steps);
    if (!c.recorded) {
      EXPECT_EQ(*end, ac::ControllerResult<void>{});
      EXPECT_EQ(world->registration.deferred.pop(),
                std::optional(ac::AgentRuntimeEvent{ac::RuntimeData<2>{task_payload(4)}}));
      continue;
    }
    // The run's own fault is recorded in the work; the host's registration was closed once and the run's
    // cancellation raised.
    EXPECT_EQ(*end, std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Mailbox)));
    EXPECT_EQ(world->registration.deferred.pop(), std::optional(ac::AgentRuntimeEvent{ac::RuntimeStart{}}));
    EXPECT_EQ(world->body.recorded, ac::ControllerFaultKind::of(*c.recorded));
    EXPECT_EQ(world->host->closes, 1);
    EXPECT_EQ(world->body.cancellations, 1);
  }
}

}  // namespace
}  // namespace nomvel::agent_runtime
