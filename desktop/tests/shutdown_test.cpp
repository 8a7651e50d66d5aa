// The shutdown coordinator on a real host application over the manual loop, with the application core's real threads
// (a scripted shell dispatch answers the shutdown message as the case asks), the real hard-exit watchdog on the
// manual clock (its exit only records the code) and the coordinator's waits on threads of their own.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "close_guard_stand_ins.hpp"
#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/work_commands/confined_process.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/content_policy.hpp"
#include "nomvel/desktop/diagnostic_log.hpp"
#include "nomvel/desktop/hard_exit.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/work_operations.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/terminal_failure.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::desktop {
namespace shutdown_test {

using namespace std::chrono_literals;

// How the scripted shell answers the shutdown message.
enum class Answer : std::uint8_t { Byte, Drop, Hold, ByteThenHang, Hang };

class ScriptedShell final : public app::ShellDispatch {
 public:
  Answer answer = Answer::Byte;
  std::uint8_t byte = 1;

  void begin(app::ShellState&) override {
    std::lock_guard lock(mutex_);
    began_ = true;
    released_.notify_all();
  }
  void handle_shell_message(app::ShellState& state, app::ShellMessage message) override {
    if (message.kind() != app::kShellShutdown) return;
    state.phase = 0;  // an orderly end
    auto acknowledgement = message.detach<base::ReplySender<std::uint8_t>>(24);
    std::unique_lock lock(mutex_);
    deadlines_.push_back(message.instant(8, 16));
    released_.notify_all();
    switch (answer) {
      case Answer::Byte: acknowledgement->send(byte); break;
      case Answer::Drop: break;
      case Answer::Hold: held_ = std::move(acknowledgement); break;
      case Answer::ByteThenHang:
        acknowledgement->send(byte);
        answered_ = true;
        released_.notify_all();
        released_.wait(lock, [this] { return release_; });
        break;
      case Answer::Hang: released_.wait(lock, [this] { return release_; }); break;
    }
  }
  bool stop_agent_contexts(app::ShellState&, platform::Clock::time_point) override { return true; }
  bool stop_content_policy_compiler(app::ShellState&, platform::Clock::time_point) override { return true; }
  bool clean_up_native_engine(app::ShellState&, platform::Clock::time_point) override { return true; }

  std::vector<platform::Clock::time_point> deadlines() {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }
  // The shell passed its start gate: a shutdown now reaches its loop.
  void await_begun() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return began_; });
  }
  // The shutdown message reached the shell.
  void await_received() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !deadlines_.empty(); });
  }
  // The byte of a shell that then hangs was sent.
  void await_answered() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return answered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<platform::Clock::time_point> deadlines_;
  std::optional<base::ReplySender<std::uint8_t>> held_;
  bool release_ = false;
  bool began_ = false;
  bool answered_ = false;
};

// What the watchdog's exit recorded; it outlives the fixture in the watchdog's own thread.
struct HardExits {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> codes;
  void record(int code) {
    std::lock_guard lock(mutex);
    codes.push_back(code);
    changed.notify_all();
  }
  void await_one() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !codes.empty(); });
  }
};

// A Work task as the registry hands it: ends as told when awaited, or runs on to the await's deadline.
struct ScriptedTask {
  std::optional<WorkTaskEnd> ends;
  bool cancelled = false;
};
class ScriptedWork final : public WorkOperations {
 public:
  ScriptedWork(platform::Clock& clock, std::vector<std::shared_ptr<ScriptedTask>> tasks, bool broken = false)
      : clock_(clock), tasks_(std::move(tasks)), broken_(broken) {}
  std::optional<std::vector<WorkTask>> close_and_take() override {
    if (broken_) return std::nullopt;
    std::vector<WorkTask> taken;
    for (const auto& task : tasks_) {
      taken.push_back(WorkTask{[task] { task->cancelled = true; },
                               [this, task](platform::Clock::time_point deadline) {
                                 if (task->ends) return *task->ends;
                                 // It ignores its cancellation: only the deadline ends the await.
                                 std::mutex mutex;
                                 std::condition_variable never;
                                 std::unique_lock lock(mutex);
                                 (void)clock_.wait_until(lock, never, deadline, [] { return false; });
                                 return WorkTaskEnd::StillRunning;
                               }});
    }
    return taken;
  }

 private:
  platform::Clock& clock_;
  std::vector<std::shared_ptr<ScriptedTask>> tasks_;
  bool broken_;
};

struct Coordinated {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::shared_ptr<HardExits> hard_exits = std::make_shared<HardExits>();
  std::shared_ptr<HardExitWatchdog> watchdog;
  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  std::optional<app::ShellActorHandle> handle;
  std::unique_ptr<host::Application> app;
  std::mutex mutex;
  std::vector<std::thread> jobs;
  int hidden = 0;

  // Without `exit` the watchdog only records its exit.
  explicit Coordinated(bool with_shell = true, bool prepared = true, HardExitWatchdog::Exit exit = {}) {
    if (!exit) exit = [exits = hard_exits](int code) { exits->record(code); };
    watchdog = HardExitWatchdog::create(clock, std::move(exit));
    if (prepared) EXPECT_TRUE(watchdog->prepare());
    host::Builder builder;
    builder.manage(coordinator)
        .manage(std::make_shared<HardExitArming>(HardExitArming{[w = watchdog] { return w->arm(); }}))
        .manage(std::make_shared<WindowHiding>(WindowHiding{[this] {
          ++hidden;
          return std::vector<HideFailure>{{"panel", "error 1400"}};
        }}))
        .manage(std::make_shared<ShutdownJobs>(ShutdownJobs{[this](std::function<void()> job) {
          std::lock_guard lock(mutex);
          jobs.emplace_back(std::move(job));
          return true;
        }}));
    auto built = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                  "app.nomvel", std::nullopt, {}, {}});
    if (!built) return;
    app = std::move(std::get<std::unique_ptr<host::Application>>(*built));
    if (!with_shell) return;
    app::AppWorkerRuntime runtime;
    runtime.shell = app::make_shell_thread_body(shell);
    runtime.clock = &clock;
    auto started = app::start_app_workers(app::CompositionPorts(), std::move(runtime));
    if (!started) return;
    // The owner itself: its release would close the mailbox.
    handle.emplace(std::move(*started));
    EXPECT_TRUE(app::release_shell_start_gate(handle->gate()));
    shell->await_begun();
    app->state().manage(std::make_shared<AppServices>(AppServices{*handle}));
  }

  ~Coordinated() {
    shell->release();
    join_jobs();
    // The core's threads wait on this clock too: a shell the case never stopped is stopped now, and every thread is
    // joined (each ends on its own once the shell has).
    if (handle) {
      if (shell->deadlines().empty()) (void)app::await_shell_shutdown(app::request_shell_shutdown(*handle));
      EXPECT_TRUE(app::join_app_workers_by(*handle->workers(), clock.now() + app::kShellShutdownWindow));
    }
    // The watchdog's thread waits on this clock: it ends (recording its exit) before the clock goes.
    if (watchdog->prepared()) {
      (void)watchdog->arm();
      clock.advance(kHardExitWindow);
      hard_exits->await_one();
    }
  }
  std::size_t job_count() {
    std::lock_guard lock(mutex);
    return jobs.size();
  }
  void join_jobs() {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(jobs);
    }
    for (auto& job : taken) job.join();
  }
  // Joins the coordinator's waits, runs what they posted and answers the code the loop was asked to end with,
  // after checking that the run-event callback lets that very request through.
  std::optional<int> exit_code() {
    join_jobs();
    loop.run_until_idle();
    const auto code = loop.pending_quit();
    if (code) {
      EXPECT_EQ(coordinator->exit_code.load(), *code);
      EXPECT_TRUE(on_exit_requested(*app, host::RunEvent{host::RunEventKind::ExitRequested, *code}));
    }
    return code;
  }
};

bool logged(const std::string& log, std::string_view line) { return log.find(std::string(line) + "\n") != log.npos; }
constexpr std::string_view kJoinsNotProven =
    "shutdown: shell, timer and storage-reader worker joins were not proven before the shared deadline";

TEST(ShutdownCoordinator, AQuitSavesThroughTheShellBeforeOneDeadlineAndOnlyAProvenEndExitsWith0) {
  struct Case {
    std::string_view name;
    Answer answer;
    std::uint8_t byte;
    // How far the clock is moved once the wait is parked (0: not at all).
    std::chrono::seconds advance;
    int code;
    std::vector<std::string> lines;
  };
  const std::string timed_out = std::string(kShellDidNotAcknowledge) + std::string(kTimedOutOnChannel);
  const std::string dropped = std::string(kShellDidNotAcknowledge) + std::string(kChannelClosed);
  const std::string unproven(kCleanCompletionNotProven);
  for (const Case& c : {
           Case{"clean", Answer::Byte, 1, 0s, 0, {}},
           Case{"session not durable", Answer::Byte, 0, 0s, 1, {std::string(kSessionDurabilityNotProven)}},
           Case{"other outcome", Answer::Byte, 7, 0s, 1, {unproven}},
           Case{"joins missed", Answer::ByteThenHang, 1, 24s, 1, {std::string(kJoinsNotProven), unproven}},
           Case{"no answer", Answer::Hold, 1, 24s, 1, {timed_out, unproven}},
           Case{"reply dropped", Answer::Drop, 1, 0s, 1, {dropped, unproven}},
       }) {
    SCOPED_TRACE(c.name);
    Coordinated t;
    ASSERT_TRUE(t.app && t.handle);
    t.shell->answer = c.answer;
    t.shell->byte = c.byte;
    const auto began = t.clock.now();
    ::testing::internal::CaptureStderr();
    request_quit(*t.app);
    // A second quit while the first runs only drops its request.
    request_quit(*t.app);
    EXPECT_EQ(t.job_count(), 1u);
    EXPECT_EQ(t.hidden, 1);
    EXPECT_EQ(t.watchdog->deadline(), began + kHardExitWindow);
    if (c.advance > 0s) {
      // The shell holds the message before the clock moves (other threads of the core wait on the clock too, so the
      // count of waiters alone does not show it); a byte sent before then is what the wait finds.
      t.shell->await_received();
      if (c.answer == Answer::ByteThenHang) t.shell->await_answered();
      // The watchdog and the coordinator's wait are parked on the clock.
      ASSERT_TRUE(t.clock.await_waiters(2));
      t.clock.advance(c.advance);
    }
    const auto code = t.exit_code();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << log;
    EXPECT_TRUE(logged(log, "shutdown: window panel could not be hidden: error 1400")) << log;
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      const auto found = log.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << line << " in order in\n" << log;
      if (found != std::string::npos) at = found;
    }
    if (c.lines.empty()) EXPECT_EQ(log.find("shutdown: ", log.find("hidden: error 1400") + 1), std::string::npos) << log;
    // The shell's deadline is 24 s after the quit.
    EXPECT_EQ(t.shell->deadlines(), std::vector{began + app::kShellShutdownWindow});
    // The watchdog has not ended the process: nothing waited 30 s.
    EXPECT_TRUE(t.hard_exits->codes.empty());
  }
}

// On the program's own registry: after this quit no confined command starts in this test process (no other case here
// starts one).
TEST(ShutdownCoordinator, AQuitEndsEveryCommandWorkStartedAndClosesTheRegistry) {
  Coordinated t;
  ASSERT_TRUE(t.app && t.handle);
  t.shell->answer = Answer::Byte;
  t.shell->byte = 1;
  app::work_commands::SpawnRequest request;
  request.working_folder = "/";
  request.program = "/usr/bin/sleep";
  request.arguments = {"600"};
  auto sleeping = app::work_commands::spawn_confined_process(request);
  ASSERT_TRUE(sleeping) << sleeping.error();
  ::testing::internal::CaptureStderr();
  request_quit(*t.app);
  const auto code = t.exit_code();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0) << log;
  EXPECT_TRUE(sleeping->job()->stop_requested.load());
  EXPECT_EQ(sleeping->job()->processes->exit_code(std::chrono::seconds(20)),
            app::work_commands::kTerminatedCommandExitCode);
  EXPECT_TRUE(app::work_commands::command_job_registry().shutting_down());
}

TEST(ShutdownCoordinator, WorkTasksAreCancelledAndAwaitedOnlyUntilTheShellStillHasTimeToSave) {
  struct Case {
    std::string_view name;
    std::vector<std::optional<WorkTaskEnd>> tasks;
    bool broken;
    int code;
  };
  for (const Case& c : {
           Case{"finished and cancelled", {WorkTaskEnd::Finished, WorkTaskEnd::Cancelled}, false, 0},
           Case{"a task failed while cancelled", {WorkTaskEnd::Cancelled, WorkTaskEnd::Failed}, false, 1},
           Case{"a task that never ends", {WorkTaskEnd::Finished, std::nullopt}, false, 1},
           Case{"the registry's lock is broken", {}, true, 1},
       }) {
    SCOPED_TRACE(c.name);
    Coordinated t;
    ASSERT_TRUE(t.app && t.handle);
    std::vector<std::shared_ptr<ScriptedTask>> tasks;
    for (const auto& ends : c.tasks) tasks.push_back(std::make_shared<ScriptedTask>(ScriptedTask{ends}));
    t.app->state().manage<WorkOperations>(std::make_shared<ScriptedWork>(t.clock, tasks, c.broken));
    const auto began = t.clock.now();
    ::testing::internal::CaptureStderr();
    request_quit(*t.app);
    const bool never_ends = std::ranges::any_of(c.tasks, [](const auto& ends) { return !ends; });
    if (never_ends) {
      // The watchdog and the await of the task that ignores its cancellation.
      ASSERT_TRUE(t.clock.await_waiters(2));
      t.clock.advance(app::kShellShutdownWindow - kShellSaveMargin);
    }
    const auto code = t.exit_code();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << log;
    EXPECT_EQ(logged(log, kWorkCleanupNotProven), c.code == 1) << log;
    for (const auto& task : tasks) EXPECT_EQ(task->cancelled, !c.broken);
    // The shell was asked to save in every case, with the deadline of the quit.
    EXPECT_EQ(t.shell->deadlines(), std::vector{began + app::kShellShutdownWindow}) << log;
  }
}

// A Work operation on a thread of its own: it works until it is cancelled, then ends, or fails (throws) when told to.
struct ThreadedOperation {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  bool fails_when_cancelled = false;
  base::Thread thread;

  static std::shared_ptr<ThreadedOperation> start(platform::Clock& clock, bool fails_when_cancelled) {
    auto operation = std::make_shared<ThreadedOperation>();
    operation->fails_when_cancelled = fails_when_cancelled;
    auto started = base::Thread::start(
        "nomvel-work-op",
        [operation = operation.get()] {
          std::unique_lock lock(operation->mutex);
          operation->changed.wait(lock, [&] { return operation->cancelled; });
          if (operation->fails_when_cancelled) throw std::runtime_error("the operation failed while cancelled");
        },
        clock);
    EXPECT_TRUE(started);
    if (started) operation->thread = std::move(*started);
    return operation;
  }
  WorkTask task() {
    return WorkTask{[this] {
                      const std::lock_guard lock(mutex);
                      cancelled = true;
                      changed.notify_all();
                    },
                    [this](platform::Clock::time_point deadline) {
                      const auto joined = thread.join_until(deadline);
                      if (joined) return WorkTaskEnd::Cancelled;
                      return joined.error() == base::JoinError::Panicked ? WorkTaskEnd::Failed
                                                                         : WorkTaskEnd::StillRunning;
                    }};
  }
};

TEST(WorkOperationRegistry, HoldsAtMostSixteenAndRefusesEveryOperationOnceTheShutdownTookThem) {
  WorkOperationRegistry registry;
  int cancels = 0;
  const auto counted = [&] { return WorkTask{[&] { ++cancels; }, {}}; };
  for (std::size_t i = 0; i < kMaxWorkOperations; ++i) {
    EXPECT_TRUE(registry.register_operation("op-" + std::to_string(i), counted()));
  }
  struct Refused {
    const char* name;
    std::string id;
  };
  for (const Refused& r : {Refused{"a seventeenth", "op-16"}, Refused{"an id that runs already", "op-3"}}) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(registry.register_operation(r.id, counted()));
  }
  // An operation that ended by itself leaves room and is not awaited at shutdown.
  registry.unregister_operation("op-3");
  registry.unregister_operation("unknown");
  EXPECT_EQ(registry.size(), kMaxWorkOperations - 1);
  EXPECT_TRUE(registry.register_operation("op-16", counted()));
  registry.unregister_operation("op-16");

  auto taken = registry.close_and_take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), kMaxWorkOperations - 1);
  for (auto& task : *taken) task.cancel();
  EXPECT_EQ(cancels, static_cast<int>(kMaxWorkOperations - 1));
  EXPECT_EQ(registry.size(), 0U);
  EXPECT_FALSE(registry.register_operation("late", counted()));
  const auto again = registry.close_and_take();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(ShutdownCoordinator, AQuitCancelsTheRegisteredWorkOnItsThreadsAndAwaitsItBeforeTheShellSaves) {
  struct Case {
    std::string_view name;
    std::vector<bool> fails_when_cancelled;
    int code;
  };
  for (const Case& c : {
           Case{"every operation ends when cancelled", {false, false}, 0},
           Case{"an operation fails while cancelled", {false, true}, 1},
           Case{"no operation runs", {}, 0},
       }) {
    SCOPED_TRACE(c.name);
    Coordinated t;
    ASSERT_TRUE(t.app && t.handle);
    auto registry = std::make_shared<WorkOperationRegistry>();
    t.app->state().manage<WorkOperations>(registry);
    std::vector<std::shared_ptr<ThreadedOperation>> operations;
    for (std::size_t i = 0; i < c.fails_when_cancelled.size(); ++i) {
      operations.push_back(ThreadedOperation::start(t.clock, c.fails_when_cancelled[i]));
      ASSERT_TRUE(registry->register_operation("op-" + std::to_string(i), operations.back()->task()));
    }
    const auto began = t.clock.now();
    ::testing::internal::CaptureStderr();
    request_quit(*t.app);
    const auto code = t.exit_code();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << log;
    EXPECT_EQ(logged(log, kWorkCleanupNotProven), c.code == 1) << log;
    // Every operation's thread was joined, and nothing new is admitted once the shutdown took them.
    for (const auto& operation : operations) EXPECT_FALSE(operation->thread.joinable());
    EXPECT_FALSE(registry->register_operation("late", WorkTask{}));
    EXPECT_EQ(t.shell->deadlines(), std::vector{began + app::kShellShutdownWindow}) << log;
  }
}

TEST(ShutdownCoordinator, TheSessionEndsDeadlineBoundsTheShellAndTheHookCallsOnce) {
  Coordinated t;
  ASSERT_TRUE(t.app && t.handle);
  auto hook = std::make_shared<SessionEndHook>();
  int calls = 0;
  EXPECT_EQ(hook->begin(t.clock), std::nullopt);  // nothing registered yet
  hook->register_save(std::string(kSessionEndReasonFallback), kSessionEndBudget, [&] {
    ++calls;
    on_session_end(*t.app);
  });
  hook->register_save("other", 1s, [&] { calls += 100; });  // dropped
  t.app->state().manage(hook);
  const auto began = t.clock.now();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hook->begin(t.clock), began + kSessionEndBudget);
  t.clock.advance(1s);
  EXPECT_EQ(hook->begin(t.clock), began + kSessionEndBudget);
  EXPECT_EQ(t.exit_code(), 0);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(hook->reason(), "Saving your browsing session");
  EXPECT_EQ(t.shell->deadlines(), std::vector{began + kSessionEndBudget});
}

TEST(ShutdownCoordinator, ExitRequestsOnlyLetTheCoordinatorsOwnCodeThrough) {
  struct Case {
    std::string_view name;
    bool coordinator;
    bool shell;
    int own;  // the coordinator's recorded code
    bool unsuccessful;
    host::RunEvent event;
    bool passes;
    std::optional<int> then;  // the code the loop is asked for next
    std::string_view line;
  };
  using host::RunEvent;
  using host::RunEventKind;
  const RunEvent last_window{RunEventKind::ExitRequested, 0, false};
  for (const Case& c : {
           Case{"1 before the coordinator", false, false, -1, false, {RunEventKind::ExitRequested, 1}, true,
                std::nullopt, kExitBeforeCoordinator},
           Case{"0 before the coordinator", false, false, -1, false, {RunEventKind::ExitRequested, 0}, false, 1,
                kExitBeforeCoordinator},
           Case{"own 0", true, true, 0, false, {RunEventKind::ExitRequested, 0}, true, std::nullopt, ""},
           Case{"own 0 after unsuccessful", true, true, 0, true, {RunEventKind::ExitRequested, 0}, false, 1, ""},
           Case{"own 1 after unsuccessful", true, true, 1, true, {RunEventKind::ExitRequested, 1}, true,
                std::nullopt, ""},
           Case{"restart code", true, true, -1, false, {RunEventKind::ExitRequested, kHostRestartCode}, true,
                std::nullopt, ""},
           Case{"restart code after unsuccessful", true, false, -1, true,
                {RunEventKind::ExitRequested, kHostRestartCode}, false, 1, kExitBeforeShell},
           Case{"foreign code before the shell", true, false, -1, false, {RunEventKind::ExitRequested, 3}, false, 1,
                kExitBeforeShell},
           Case{"last window before the shell", true, false, -1, false, last_window, false, 1, kExitBeforeShell},
       }) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock;
    platform::ManualLoop loop{clock};
    auto coordinator = std::make_shared<ShutdownCoordinator>();
    coordinator->exit_code.store(c.own);
    coordinator->unsuccessful.store(c.unsuccessful);
    host::Builder builder;
    if (c.coordinator) builder.manage(coordinator);
    auto built = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                  "app.nomvel", std::nullopt, {}, {}});
    ASSERT_TRUE(built);
    auto& app = *std::get<std::unique_ptr<host::Application>>(*built);
    ::testing::internal::CaptureStderr();
    const bool passed = on_exit_requested(app, c.event);
    loop.run_until_idle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(passed, c.passes);
    EXPECT_EQ(loop.pending_quit(), c.then) << log;
    if (!c.line.empty()) EXPECT_TRUE(logged(log, c.line)) << log;
    if (c.shell) continue;
    // Without a shell the prevented request became a terminal shutdown with nothing to clean up.
    if (c.coordinator && !c.passes) EXPECT_TRUE(coordinator->shutdown_begun.load());
  }
}

TEST(ShutdownCoordinator, AQuitAsksTheHoldersFirstAndCancelLeavesTheProgramRunning) {
  using close_guard_stand_ins::token_of;
  for (const bool quit_anyway : {false, true}) {
    SCOPED_TRACE(quit_anyway ? "Quit Anyway" : "ready at the second quit");
    Coordinated t;
    ASSERT_TRUE(t.app && t.handle);
    const auto close_host = std::make_shared<close_guard_stand_ins::RecordingCloseHost>();
    ASSERT_TRUE(t.app->state().manage(std::make_shared<ResourceCloseGuard>(close_host)));
    ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
    auto& dialogs = static_cast<host::RecordingDialogService&>(t.app->dialogs());

    // The main window's close: "main" is asked and answers that it could not save; Cancel on the warning.
    request_quit(*t.app);
    const std::string first = token_of(close_host->take_events().at(0));
    EXPECT_FALSE(t.coordinator->shutdown_requested.load());
    EXPECT_TRUE(deliver_resource_close_answer(t.app->state(), "main", first, false));
    close_host->join();
    // The warning is shown on the UI thread, from its loop.
    EXPECT_TRUE(dialogs.dialogs().empty());
    t.loop.run_until_idle();
    ASSERT_EQ(dialogs.dialogs().size(), 1u);
    EXPECT_EQ(close_host->take_events(),
              std::vector<std::string>{"main nomvel:resource-close-cancelled \"" + first + "\""});
    ASSERT_TRUE(dialogs.answer(0, host::DialogAnswer{host::DialogAnswer::Kind::Cancel, {}}));
    t.loop.run_until_idle();
    // The program goes on: nothing hidden, no shutdown, no exit, nothing more told.
    EXPECT_FALSE(t.coordinator->shutdown_requested.load());
    EXPECT_EQ(t.job_count(), 0u);
    EXPECT_EQ(t.hidden, 0);
    EXPECT_EQ(t.loop.pending_quit(), std::nullopt);
    EXPECT_TRUE(close_host->take_events().empty());

    // A foreign exit request of the loop is a quit too, asked again under a new token.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(on_exit_requested(*t.app, host::RunEvent{host::RunEventKind::ExitRequested, 0}));
    const std::string second = token_of(close_host->take_events().at(0));
    EXPECT_NE(second, first);
    EXPECT_TRUE(deliver_resource_close_answer(t.app->state(), "main", second, !quit_anyway));
    close_host->join();
    if (quit_anyway) {
      t.loop.run_until_idle();
      ASSERT_EQ(dialogs.dialogs().size(), 2u);
      EXPECT_EQ(t.job_count(), 0u);
      ASSERT_TRUE(dialogs.answer(1, host::DialogAnswer{host::DialogAnswer::Kind::Ok, {}}));
    }
    // The waiting task and the dialog's thread hand the shutdown to the UI thread.
    t.loop.run_until_idle();
    EXPECT_TRUE(t.coordinator->shutdown_requested.load());
    EXPECT_EQ(t.hidden, 1);
    EXPECT_EQ(t.job_count(), 1u);
    EXPECT_EQ(t.exit_code(), 0);
    (void)::testing::internal::GetCapturedStderr();
  }
}

TEST(ShutdownCoordinator, AWatchdogThatWasNotPreparedEndsTheQuitAtOnceWith1) {
  Coordinated t(true, false);
  ASSERT_TRUE(t.app && t.handle);
  ::testing::internal::CaptureStderr();
  request_quit(*t.app);
  const auto code = t.exit_code();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(logged(log, kShutdownWatchdogNotPrepared)) << log;
  EXPECT_TRUE(t.shell->deadlines().empty());  // nothing reached the shell
  EXPECT_EQ(t.hidden, 0);
}

TEST(ShutdownCoordinator, ATerminalShutdownWithTheShellStillSavesAndExitsWith1) {
  Coordinated t;
  ASSERT_TRUE(t.app && t.handle);
  ::testing::internal::CaptureStderr();
  request_terminal_shutdown(*t.app);
  const auto code = t.exit_code();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(t.shell->deadlines().size(), 1u);
  // Once requested, no admission is decided any more, now or later.
  EXPECT_FALSE(admit_shell_actor(*t.coordinator, *t.handle));
  EXPECT_FALSE(admit_shell_actor(*t.coordinator, *t.handle));
}

// The shell's admission against the terminal shutdown, which takes the same lock: the gate opens at most once, and
// never after the shutdown began.
TEST(ShellAdmission, TheGateOpensOnceAndNeverOnceATerminalShutdownBegan) {
  platform::ManualClock clock;
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal shutdown" : "running");
    auto gate = std::make_shared<app::ShellStartGate>(clock);
    const auto shell = app::ShellActorHandle::owner(std::make_shared<app::ShellSharedState>(clock),
                                                    std::make_shared<app::AppWorkerSet>(clock), gate);
    ShutdownCoordinator coordinator;
    if (terminal) mark_shutdown_requested(coordinator);
    EXPECT_EQ(admit_shell_actor(coordinator, shell), !terminal);
    EXPECT_FALSE(admit_shell_actor(coordinator, shell));
    // Only a gate still closed moves now.
    EXPECT_EQ(app::release_shell_start_gate(*gate), terminal);
  }
}

TEST(HardExitWatchdog, ArmsOnceKeepsItsFirstDeadlineAndEndsTheProcessWith1ThirtySecondsLater) {
  platform::ManualClock clock;
  auto exits = std::make_shared<HardExits>();
  auto watchdog = HardExitWatchdog::create(clock, [exits](int code) { exits->record(code); });
  // Unprepared, arming sets nothing.
  EXPECT_FALSE(watchdog->arm());
  EXPECT_EQ(watchdog->deadline(), std::nullopt);
  ASSERT_TRUE(watchdog->prepare());
  ASSERT_TRUE(watchdog->prepare());  // a second preparation starts no second thread
  const auto first = clock.now();
  EXPECT_TRUE(watchdog->arm());
  clock.advance(5s);
  EXPECT_TRUE(watchdog->arm());
  EXPECT_EQ(watchdog->deadline(), first + kHardExitWindow);
  // One thread, parked until the deadline.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(24s);
  ASSERT_TRUE(clock.await_waiters(1));
  {
    std::lock_guard lock(exits->mutex);
    EXPECT_TRUE(exits->codes.empty());
  }
  clock.advance(1s);
  exits->await_one();
  std::lock_guard lock(exits->mutex);
  EXPECT_EQ(exits->codes, std::vector{1});
}

// Start-up services for a terminal shutdown before the shell: a store port that answers its stop as told (the
// store's own refusal needs its client, which the store's tests cover), and a blocker whose workers do not stop.
class StoppingStore final : public app::AppStorePort {
 public:
  explicit StoppingStore(bool stops) : stops_(stops) {}
  bool stop_storage_actor(platform::Clock::time_point deadline) override {
    deadline_ = deadline;
    return stops_;
  }
  std::optional<platform::Clock::time_point> deadline_;

 private:
  bool stops_;
};
class StuckBlocker final : public ManagedContentPolicy {
 public:
  bool shut_down_content_policy(platform::Clock::time_point) override { return true; }
};

TEST(ShutdownCoordinator, ATerminalShutdownBeforeTheShellStopsWhatStartUpBuiltWithinEightSeconds) {
  enum class Engine : std::uint8_t { None, NoTeardown, TornDown, NeverDone };
  struct Case {
    std::string_view name;
    std::optional<bool> store_stops;  // none: no store
    bool store_in_owner;
    std::optional<bool> blocker_stuck;
    Engine engine;
    std::vector<std::string_view> lines;
  };
  for (const Case& c : {
           Case{"nothing built", std::nullopt, false, std::nullopt, Engine::None, {}},
           Case{"a store that stops", true, true, std::nullopt, Engine::None, {}},
           Case{"a store that does not", false, false, std::nullopt, Engine::None, {kStorageNotProven}},
           Case{"the allow-all blocker", std::nullopt, false, false, Engine::None, {}},
           Case{"a blocker that does not stop", std::nullopt, false, true, Engine::None, {kBlockerCleanupNotProven}},
           Case{"an engine without teardown", std::nullopt, false, std::nullopt, Engine::NoTeardown,
                {kEngineCleanupNotProven}},
           Case{"an engine torn down on the loop", true, true, false, Engine::TornDown, {}},
           Case{"an engine that never finishes", true, false, false, Engine::NeverDone, {kEngineCleanupNotProven}},
       }) {
    SCOPED_TRACE(c.name);
    Coordinated t(false);
    ASSERT_TRUE(t.app);
    auto store_owner = std::make_shared<StartupOwner<SqliteStore>>();
    t.app->state().manage(store_owner);
    StartupComponents given;
    std::shared_ptr<StoppingStore> store;
    if (c.store_stops) {
      store = std::make_shared<StoppingStore>(*c.store_stops);
      auto service = std::make_shared<SqliteStore>(SqliteStore{store});
      if (c.store_in_owner) {
        ASSERT_TRUE(arm_startup_owner(*store_owner, service));
      } else {
        given.store = service;
      }
    }
    std::shared_ptr<ManagedContentPolicy> blocker;
    if (c.blocker_stuck) {
      blocker = *c.blocker_stuck ? std::shared_ptr<ManagedContentPolicy>(std::make_shared<StuckBlocker>())
                                 : std::make_shared<AllowAllContentPolicy>();
      given.abandoned_blocker = std::make_shared<ManagedBlocker>(ManagedBlocker{blocker});
    }
    if (c.engine != Engine::None) given.engine = std::make_shared<WebviewEngine>();
    if (c.engine == Engine::TornDown || c.engine == Engine::NeverDone) {
      t.app->state().manage(std::make_shared<EngineTeardown>(EngineTeardown{[&](std::function<void()> done) {
        if (c.engine == Engine::NeverDone) return true;
        return t.app->post_to_main_thread([done] { done(); });
      }}));
    }
    const auto began = t.clock.now();
    ::testing::internal::CaptureStderr();
    begin_terminal_shutdown(*t.app, given);
    if (c.lines.empty() && !c.store_stops && !c.blocker_stuck && c.engine == Engine::None) {
      // Nothing to stop: the exit is asked at once, with no job and no wait.
      EXPECT_EQ(t.job_count(), 0u);
      EXPECT_EQ(t.loop.pending_quit(), kExitUnsuccessful);
    } else if (c.engine == Engine::TornDown || c.engine == Engine::NeverDone) {
      // The watchdog and the wait for the teardown are parked; the loop then does the teardown, or time runs out.
      ASSERT_TRUE(t.clock.await_waiters(2));
      if (c.engine == Engine::TornDown) t.loop.run_until_idle();
      if (c.engine == Engine::NeverDone) t.clock.advance(kPreShellCleanupWindow);
    }
    const auto code = t.exit_code();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, kExitUnsuccessful) << log;
    std::string expected;
    for (const auto line : c.lines) expected += std::string(line) + "\n";
    EXPECT_EQ(log, expected);
    EXPECT_EQ(t.watchdog->deadline(), began + kHardExitWindow);
    if (store) EXPECT_EQ(store->deadline_, began + kPreShellCleanupWindow);
    EXPECT_EQ(store_owner->held, nullptr);  // taken, so that it is stopped once
    if (const auto allow_all = std::dynamic_pointer_cast<AllowAllContentPolicy>(blocker)) {
      EXPECT_TRUE(allow_all->shut_down());
    }
  }
}

// The child's body: a quit whose shell never answers; the process ends only through the watchdog, with 1.
[[noreturn]] void hang_in_the_shell() {
  Coordinated t(true, true, [](int code) { exit_process(code); });
  if (!t.app || !t.handle) std::_Exit(98);
  t.shell->answer = Answer::Hang;
  request_quit(*t.app);
  if (!t.clock.await_waiters(2)) std::_Exit(97);
  // The shell's deadline passes without an answer: the exit the wait then asks for waits in the loop, which this
  // process never runs.
  t.clock.advance(app::kShellShutdownWindow);
  std::fputs("shell deadline passed\n", stderr);
  t.clock.advance(kHardExitWindow - app::kShellShutdownWindow);
  // Only reached when the watchdog did not end the process.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(42);
}

TEST(HardExitWatchdogDeathTest, AShellThatHangsEndsTheProcessWith1ThirtySecondsAfterTheQuit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hang_in_the_shell(), ::testing::ExitedWithCode(kExitUnsuccessful), "shell deadline passed\n");
}

// The child's body: a log whose writer stalls on its first chunk, so that the clean exit cannot drain the log in its
// second and ends with 1. The program's own writes never wait for the writer.
[[noreturn]] void exit_with_a_stuck_log(const std::string& folder) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) std::_Exit(96);
  DiagnosticLogSeams seams;
  seams.before_chunk = [] {
    static std::promise<void> never;
    never.get_future().wait();
  };
  if (!open_diagnostic_log(folder, std::move(seams))) std::_Exit(95);
  const std::string line(1000, 'x');
  for (int i = 0; i < 100; ++i) base::write_log_line("test: " + line);
  exit_process(kExitClean);
}

TEST(ExitProcessDeathTest, ALogThatCannotDrainInItsSecondTurnsACleanExitInto1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start: a folder named by the process would be the child's own, and left.
  const auto folder = std::filesystem::current_path() / "stuck-log";
  std::filesystem::create_directories(folder);
  EXPECT_EXIT(exit_with_a_stuck_log(folder.string()), ::testing::ExitedWithCode(kExitUnsuccessful), "");
  std::filesystem::remove_all(folder);
}

// The child's installer: leaves the version it installed where the parent looks.
class MarkingInstaller final : public UpdateInstaller {
 public:
  explicit MarkingInstaller(std::filesystem::path mark) : mark_(std::move(mark)) {}
  std::expected<void, std::string> install(const RetainedUpdate& update) override {
    std::ofstream(mark_) << update.version;
    return {};
  }

 private:
  std::filesystem::path mark_;
};

// The child's body: a quit whose shell answers `byte` while an update waits, then the program's end with the code
// the loop was asked for, once the run-event callback let that very request through.
[[noreturn]] void quit_with_an_update(std::uint8_t byte, const std::filesystem::path& mark) {
  Coordinated t;
  if (!t.app || !t.handle) std::_Exit(98);
  t.shell->byte = byte;
  hand_over_update_for_shutdown(RetainedUpdate{"2.4.0", "/data/pending-update"});
  request_quit(*t.app);
  t.join_jobs();
  t.loop.run_until_idle();
  const auto code = t.loop.pending_quit();
  if (!code) std::_Exit(97);
  if (!on_exit_requested(*t.app, host::RunEvent{host::RunEventKind::ExitRequested, *code})) std::_Exit(96);
  MarkingInstaller installer(mark);
  const BlockingDialog dialog = [](const host::MessageDialog&) {
    return host::DialogAnswer{host::DialogAnswer::Kind::Ok, {}};
  };
  finish_process_exit(StartupExit{*code, false}, ExitFinish{installer, dialog, {}});
}

TEST(ProcessExitDeathTest, OnlyAProvenQuitInstallsTheWaitingUpdateAndEndsWith0) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start: the folder is named alike in both, and is this tree's own.
  const auto folder = std::filesystem::current_path() / "exit-update-marks";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    std::uint8_t byte;
    int code;
    bool installed;
  };
  for (const Case& c : {Case{"clean", 1, kExitClean, true}, Case{"session not durable", 0, kExitUnsuccessful, false}}) {
    SCOPED_TRACE(c.name);
    const auto mark = folder / c.name;
    std::filesystem::remove(mark);
    EXPECT_EXIT(quit_with_an_update(c.byte, mark), ::testing::ExitedWithCode(c.code), "");
    EXPECT_EQ(std::filesystem::exists(mark), c.installed);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace shutdown_test
}  // namespace nomvel::desktop
