#include "nomvel/desktop/terminal_failure.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/startup.hpp"

namespace nomvel::desktop {

namespace {

// Shutdown requested and unsuccessful; none without a coordinator.
std::shared_ptr<ShutdownCoordinator> mark_terminal(host::Application& app) {
  auto coordinator = app.state().try_state<ShutdownCoordinator>();
  if (coordinator) {
    mark_shutdown_requested(*coordinator);
    coordinator->unsuccessful.store(true);
  }
  return coordinator;
}

void show_session_dialog(host::Application& app, std::uint8_t signal, const BlockingDialog& dialog) {
  const auto problem =
      signal == app::kSavedSessionUnreadable ? StartupProblem::DamagedProfile : StartupProblem::NewerProfile;
  const std::string_view detail = signal == app::kSavedSessionUnreadable ? kUnreadableSessionDetail : "";
  if (!dialog) return;
  if (const auto platform = app.state().try_state<DesktopPlatform>()) {
    show_blocking_startup_failure_dialog(problem, detail, dialog, *platform);
  } else {
    (void)dialog(startup_failure_dialog(problem, detail, std::nullopt));
  }
}

}  // namespace

bool arm_hard_exit_watchdog(host::Application& app) {
  const auto arming = app.state().try_state<HardExitArming>();
  return arming && arming->arm && arming->arm();
}

std::string terminal_failure_text(std::uint8_t signal) {
  if (signal < app::kTerminalFailureTexts.size()) return std::string(app::kTerminalFailureTexts[signal]);
  return "terminal failure " + std::to_string(signal);
}

void exit_on_main_thread(host::Application& app, int code) {
  const auto coordinator = app.state().try_state<ShutdownCoordinator>();
  const auto exit = [&app, coordinator, code] {
    // An unsuccessful shutdown never asks for anything but 1; the code recorded is the one the loop's exit request
    // must carry to be let through.
    const int final_code = coordinator && coordinator->unsuccessful.load() ? kExitUnsuccessful : code;
    if (coordinator) coordinator->exit_code.store(final_code);
    app.request_exit(final_code);
  };
  if (!app.post_to_main_thread(exit)) {
    base::write_log_line(std::string(kExitDispatchFailed) + "the event loop is closed");
    exit();
  }
}

void arm_hard_exit(host::Application& app, std::uint8_t signal) {
  (void)mark_terminal(app);
  if (!arm_hard_exit_watchdog(app)) {
    base::write_log_line(std::string(kTerminalSignalNotArmed));
    exit_on_main_thread(app, kExitUnsuccessful);
  }
  base::write_log_line(std::string(kTerminalShellFailure) + terminal_failure_text(signal));
  (void)app.post_to_main_thread([&app] { request_terminal_shutdown(app); });
}

void on_terminal_native_failure(host::Application& app, std::string_view reason) {
  base::write_log_line(std::string(kTerminalEngineFailure) + std::string(reason));
  const auto coordinator = mark_terminal(app);
  if (!coordinator) {
    base::write_log_line(std::string(kCoordinatorUnavailable));
    exit_on_main_thread(app, kExitUnsuccessful);
    return;
  }
  // The shutdown under way ends the process; this failure only made it unsuccessful.
  if (coordinator->shutdown_begun.exchange(true)) return;
  if (!arm_hard_exit_watchdog(app)) base::write_log_line(std::string(kNativeFailureNotArmed));
  exit_on_main_thread(app, kExitUnsuccessful);
}

void ApplicationPresence::arrive(host::Application& app) {
  std::lock_guard lock(mutex_);
  app_ = &app;
}

void ApplicationPresence::withdraw() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

bool ApplicationPresence::visit(const std::function<void(host::Application&)>& use) {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return false;
  use(*app_);
  return true;
}

TerminalLifecycle::TerminalLifecycle(host::Application& app, BlockingDialog dialog)
    : presence_(app.state().try_state<ApplicationPresence>()),
      arming_(app.state().try_state<HardExitArming>()),
      dialog_(std::move(dialog)) {
  // An application no start-up owns stays for as long as whoever made it keeps it.
  if (!presence_) {
    presence_ = std::make_shared<ApplicationPresence>();
    presence_->arrive(app);
  }
}

void TerminalLifecycle::shell_ended(std::uint8_t signal) {
  if (called_.exchange(true)) return;
  const bool reached = presence_->visit([&](host::Application& app) {
    if (signal != app::kSavedSessionUnreadable && signal != app::kSavedSessionFromNewerVersion) {
      arm_hard_exit(app, signal);
      return;
    }
    // The closure runs on the loop, which only serves while the application is there.
    if (!app.post_to_main_thread([&app, signal, dialog = dialog_] {
          show_session_dialog(app, signal, dialog);
          arm_hard_exit(app, signal);
        })) {
      arm_hard_exit(app, signal);
    }
  });
  if (reached) return;
  // The watchdog is held here, not reached through the application: it still bounds what is left of the exit.
  if (arming_ && arming_->arm) (void)arming_->arm();
  base::write_log_line(std::string(kTerminalShellFailure) + terminal_failure_text(signal));
}

}  // namespace nomvel::desktop
