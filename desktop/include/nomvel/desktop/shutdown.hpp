#pragma once
// The shutdown coordinator's paths: the person's quit and the desktop session's end (the shell saves the session
// within one deadline, its threads are joined, and only a proven-clean end exits with 0), the terminal shutdown, and
// the host's exit requests, which only the coordinator's own code passes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

// The host's restart code, which passes while the shutdown is not unsuccessful.
inline constexpr int kHostRestartCode = 2'147'483'647;
// The Work tasks are awaited until this long before the shell deadline, so that the shell still has the time to save
// the session when a task ignores its cancellation.
inline constexpr std::chrono::seconds kShellSaveMargin{6};

inline constexpr std::string_view kShutdownWatchdogNotPrepared =
    "shutdown: hard-exit watchdog was not prepared; requesting immediate unsuccessful event-loop exit";
inline constexpr std::string_view kTerminalWatchdogNotPrepared =
    "startup: hard-exit watchdog was not prepared; continuing bounded cleanup before unsuccessful exit";
inline constexpr std::string_view kWorkCleanupNotProven = "shutdown: Work operation cleanup was not proven";
inline constexpr std::string_view kShellDidNotAcknowledge = "shutdown: shell actor did not acknowledge the barrier: ";
inline constexpr std::string_view kTimedOutOnChannel = "timed out waiting on channel";
inline constexpr std::string_view kChannelClosed = "channel is empty and sending half is closed";
inline constexpr std::string_view kCleanCompletionNotProven =
    "shutdown: clean completion was not proven; exiting unsuccessfully";
inline constexpr std::string_view kSessionDurabilityNotProven =
    "shutdown: final session durability was not proven before the deadline; exiting unsuccessfully";
inline constexpr std::string_view kExitBeforeCoordinator = "shutdown: exit requested before coordinator setup";
inline constexpr std::string_view kExitBeforeShell = "shutdown: exit requested before shell setup";
inline constexpr std::string_view kExitDispatchFailed = "shutdown: main-thread exit dispatch failed: ";

// How long the start-up services built before the shell get to stop in a terminal shutdown.
inline constexpr std::chrono::seconds kPreShellCleanupWindow{8};
inline constexpr std::string_view kStorageRejectedCleanup =
    "startup: storage rejected terminal cleanup before the deadline";
inline constexpr std::string_view kStorageNotProven =
    "startup: storage termination could not be proven before process exit";
inline constexpr std::string_view kBlockerCleanupNotProven =
    "startup: pre-shell blocker updater/compiler cleanup was not proven before the deadline";
inline constexpr std::string_view kEngineCleanupNotProven =
    "startup: pre-shell native engine cleanup was not proven before the deadline";

// Sets `shutdown_requested` under the admission lock, so that an admission deciding under the same lock either
// completed before or sees it.
void mark_shutdown_requested(ShutdownCoordinator& coordinator);

// ---- What the coordinator reaches through managed state -----------------------------------------------------------

// How a Work task ended when it was awaited.
enum class WorkTaskEnd : std::uint8_t { Finished, Cancelled, Failed, StillRunning };
struct WorkTask {
  std::function<void()> cancel;
  // Waits for the task's end until the deadline; StillRunning when it passed first.
  std::function<WorkTaskEnd(platform::Clock::time_point deadline)> await_until;
};
// The registry of running Work operations.
class WorkOperations {
 public:
  virtual ~WorkOperations() = default;
  // Refuses every later registration and takes every registered operation's task; none when its lock is broken.
  virtual std::optional<std::vector<WorkTask>> close_and_take() = 0;
};

inline constexpr std::size_t kMaxWorkOperations = 16;
// The concrete registry, which also admits Work's on-demand operations: nomvel/desktop/work_operations.hpp.
class WorkOperationRegistry;

struct HideFailure {
  std::string label;
  std::string error;
};
// Hides every web-view window of the host at once, so that the person sees the program gone; the failures.
struct WindowHiding {
  std::function<std::vector<HideFailure>()> hide_all;
};

// The engine's teardown, done on the UI thread; `done` is called once when it finished. False when it could not be
// asked. Managed by whoever installed the engine.
struct EngineTeardown {
  std::function<bool(std::function<void()> done)> request;
};

// Where the coordinator's blocking waits run; false when the job could not start (it then runs on the caller).
struct ShutdownJobs {
  std::function<bool(std::function<void()>)> start;
};

// The session-end hook: registered once, it keeps the session-end deadline, set the first time the desktop asks.
class SessionEndHook {
 public:
  // A second registration is dropped.
  void register_save(std::string reason, std::chrono::seconds budget, std::function<void()> on_end);
  // The session ends: the first call with a registration sets the deadline to now + the budget and calls the closure
  // (outside the lock); every call answers the deadline, none without a registration.
  std::optional<platform::Clock::time_point> begin(platform::Clock& clock);
  std::optional<platform::Clock::time_point> deadline() const;
  std::optional<std::string> reason() const;

 private:
  mutable std::mutex mutex_;
  bool registered_ = false;
  std::string reason_;
  std::chrono::seconds budget_{0};
  std::function<void()> on_end_;
  std::optional<platform::Clock::time_point> deadline_;
};

// ---- The paths ---------------------------------------------------------------------------------------------------

// Graceful shutdown with a running shell: latched once, arms the watchdog, hides the windows, cancels the Work
// operations, then the shell saves and stops before the deadline (24 s, or the session end's when earlier).
void begin_shutdown(host::Application& app, app::ShellActorHandle shell);
// Posts the shutdown to the shell and waits for its outcome on a shutdown job, which then asks for the exit.
void start_shell_shutdown(host::Application& app, const app::ShellActorHandle& shell,
                          platform::Clock::time_point deadline);
// An unsuccessful shutdown with what start-up built: with a shell, the services handed here stop on a job of their
// own and the shell saves as in a quit; without one, the first such shutdown stops these and what the start-up owners
// hold within 8 s, and then asks for exit 1 (at once when there is nothing to stop).
void begin_terminal_shutdown(host::Application& app, StartupComponents components);
// On a blocking thread: storage, then the engine's teardown asked, then the blocker, then the wait for the teardown,
// each before `deadline`; every step that is not proven is logged.
void run_pre_shell_cleanup(host::Application& app, StartupComponents components, platform::Clock::time_point deadline);
// The session-end hook's closure: the shell saves within the session-end budget, or without a shell a terminal
// shutdown.
void on_session_end(host::Application& app);
// The run-event callback's exit request: answers whether it was let through; otherwise it was prevented and the
// quit (or the coordinator's replacement code) is under way.
bool on_exit_requested(host::Application& app, const host::RunEvent& event);

}  // namespace nomvel::desktop
