#pragma once
// The desktop's reactions to failures that end the program: the application core's terminal signals, which reach it
// through the lifecycle callback, and the engine's native lifecycle failure. Each marks the shutdown requested and
// unsuccessful, arms the hard-exit watchdog (or asks the loop for an immediate exit when none was prepared) and logs
// its cause; a core signal then lets the terminal shutdown run, so the shell may still save the session, while a
// native failure asks for the exit at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/desktop/startup_failure.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kTerminalShellFailure = "runtime: terminal application shell failure: ";
inline constexpr std::string_view kTerminalSignalNotArmed =
    "shutdown: terminal signal could not arm the prepared hard-exit watchdog";
inline constexpr std::string_view kTerminalEngineFailure = "security: terminal native lifecycle failure: ";
inline constexpr std::string_view kCoordinatorUnavailable = "security: shutdown coordinator is unavailable";
inline constexpr std::string_view kNativeFailureNotArmed =
    "security: hard-exit watchdog was not prepared; requesting immediate unsuccessful event-loop exit";
// The detail the damaged-profile dialog shows for a saved session that could not be opened.
inline constexpr std::string_view kUnreadableSessionDetail = "the saved tabs and settings could not be opened";

// The process's hard-exit watchdog as the terminal reactions arm it, kept in the host's managed state by whoever
// prepared the watchdog. `arm` answers whether a prepared watchdog now holds its deadline.
struct HardExitArming {
  std::function<bool()> arm;
};
// False while no watchdog is managed: every terminal path then takes its "not prepared" branch.
bool arm_hard_exit_watchdog(host::Application& app);

// The log text of a core signal; "terminal failure <n>" for a value the core does not send.
std::string terminal_failure_text(std::uint8_t signal);

// Any thread: asks the host's loop, from the loop itself, to end with `code`.
void exit_on_main_thread(host::Application& app, int code);

// Any thread: the terminal reaction to a core signal, on the calling thread. The terminal shutdown it asks for runs
// on the UI loop.
void arm_hard_exit(host::Application& app, std::uint8_t signal);

// Any thread: the engine's native lifecycle can no longer be trusted. No session save and no clean-up: the loop is
// asked to end with 1 at once (a shutdown already under way is only marked unsuccessful).
void on_terminal_native_failure(host::Application& app, std::string_view reason);

// The application as threads that may outlive it reach it. The application core's threads are not joined before the
// application goes (a shell that hangs is left to the hard-exit watchdog), so whoever owns the application withdraws
// it first; a withdrawal waits for a use under way, and a use after it finds nothing.
class ApplicationPresence {
 public:
  void arrive(host::Application& app);
  void withdraw();
  // Runs `use` with the application unless it was withdrawn (or never arrived); whether it ran.
  bool visit(const std::function<void(host::Application&)>& use);

 private:
  std::mutex mutex_;
  host::Application* app_ = nullptr;
};

// The lifecycle callback handed to the application core. It acts on its first call only. Signals 0, 1 and any value
// the core does not send arm the hard exit at once on the calling thread; 2 and 3 first show the blocking start-up
// failure dialog on the UI thread (damaged profile, newer profile) and arm once it was closed, or arm at once when
// the loop can no longer take the dialog. It reaches the application through the presence its managed state holds
// (start-up keeps one there); a signal that comes once the application was withdrawn only arms the watchdog it
// took at its making and is logged, the process being on its way out already.
class TerminalLifecycle final : public app::LifecycleCallback {
 public:
  TerminalLifecycle(host::Application& app, BlockingDialog dialog);
  void shell_ended(std::uint8_t signal) override;

 private:
  std::shared_ptr<ApplicationPresence> presence_;
  std::shared_ptr<HardExitArming> arming_;
  BlockingDialog dialog_;
  std::atomic<bool> called_{false};
};

}  // namespace nomvel::desktop
