#include "nomvel/desktop/shutdown.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/work_commands/confined_process.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/content_policy.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/desktop/terminal_failure.hpp"

namespace nomvel::desktop {

namespace {

void log_line(std::string_view line) { base::write_log_line(std::string(line)); }

// Runs `job` where blocking is allowed: the managed jobs, else a thread of its own; on the caller when neither
// starts.
void run_shutdown_job(host::Application& app, std::function<void()> job) {
  if (const auto jobs = app.state().try_state<ShutdownJobs>(); jobs && jobs->start) {
    if (jobs->start(job)) return;
  } else if (base::Thread::start("nomvel-shutdown", [job] { job(); }, app.loop().clock())) {
    // The handle is dropped at once: the job ends the process, nothing joins it.
    return;
  }
  job();
}

// Cancels every Work task, then awaits each until `deadline`; whether all of them ended without a fatal failure.
bool shut_down_work_operations(WorkOperations& operations, platform::Clock::time_point deadline) {
  auto tasks = operations.close_and_take();
  if (!tasks) return false;
  for (auto& task : *tasks) {
    if (task.cancel) task.cancel();
  }
  bool proven = true;
  for (auto& task : *tasks) {
    const auto end = task.await_until ? task.await_until(deadline) : WorkTaskEnd::Finished;
    if (end == WorkTaskEnd::Failed || end == WorkTaskEnd::StillRunning) proven = false;
  }
  return proven;
}

// On a shutdown job: the shell's outcome, then the exit with 0 only when it was clean.
void await_shell_and_exit(host::Application& app, const std::shared_ptr<ShutdownCoordinator>& coordinator,
                          app::ShutdownTicket ticket) {
  const auto outcome = app::await_shell_shutdown(std::move(ticket));
  bool clean = false;
  if (!outcome) {
    log_line(std::string(kShellDidNotAcknowledge) +
             std::string(outcome.error() == app::ShutdownWaitError::TimedOut ? kTimedOutOnChannel : kChannelClosed));
    log_line(kCleanCompletionNotProven);
  } else if (*outcome == 0) {
    log_line(kSessionDurabilityNotProven);
  } else if (*outcome == 1) {
    clean = true;
  } else {
    log_line(kCleanCompletionNotProven);
  }
  exit_on_main_thread(app, coordinator->unsuccessful.load() || !clean ? kExitUnsuccessful : kExitClean);
}

// The quit the host's loop was asked for: the shell, when it exists, saves before the process ends.
void quit_with_coordinator(host::Application& app, ShutdownCoordinator& coordinator) {
  const auto services = app.state().try_state<AppServices>();
  if (!services) {
    log_line(kExitBeforeShell);
    request_terminal_shutdown(app);
    return;
  }
  // Once a shutdown latched, a further quit asks nothing again.
  if (coordinator.shutdown_begun.load()) return;
  // The front-ends first get the chance to save what the person changed.
  request_guarded_quit(app, services->shell);
}

}  // namespace

void mark_shutdown_requested(ShutdownCoordinator& coordinator) {
  std::lock_guard lock(coordinator.admission_lock);
  coordinator.shutdown_requested.store(true);
}

void SessionEndHook::register_save(std::string reason, std::chrono::seconds budget, std::function<void()> on_end) {
  std::lock_guard lock(mutex_);
  if (registered_) return;
  registered_ = true;
  reason_ = std::move(reason);
  budget_ = budget;
  on_end_ = std::move(on_end);
}

std::optional<platform::Clock::time_point> SessionEndHook::begin(platform::Clock& clock) {
  std::function<void()> first;
  std::optional<platform::Clock::time_point> deadline;
  {
    std::lock_guard lock(mutex_);
    if (!registered_) return std::nullopt;
    if (!deadline_) {
      deadline_ = clock.now() + budget_;
      first = on_end_;
    }
    deadline = deadline_;
  }
  if (first) first();
  return deadline;
}

std::optional<platform::Clock::time_point> SessionEndHook::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

std::optional<std::string> SessionEndHook::reason() const {
  std::lock_guard lock(mutex_);
  if (!registered_) return std::nullopt;
  return reason_;
}

void begin_shutdown(host::Application& app, app::ShellActorHandle shell) {
  const auto coordinator = app.state().try_state<ShutdownCoordinator>();
  if (!coordinator) return;
  mark_shutdown_requested(*coordinator);
  if (coordinator->shutdown_begun.exchange(true)) return;
  // Every command Work started ends now, and no confined one starts after this; ending a job does not wait.
  app::work_commands::stop_all_command_jobs();
  if (!arm_hard_exit_watchdog(app)) {
    coordinator->unsuccessful.store(true);
    log_line(kShutdownWatchdogNotPrepared);
    exit_on_main_thread(app, kExitUnsuccessful);
    return;
  }
  if (const auto hiding = app.state().try_state<WindowHiding>(); hiding && hiding->hide_all) {
    for (const auto& failure : hiding->hide_all()) {
      log_line("shutdown: window " + failure.label + " could not be hidden: " + failure.error);
    }
  }
  auto& clock = app.loop().clock();
  auto deadline = clock.now() + app::kShellShutdownWindow;
  if (const auto hook = app.state().try_state<SessionEndHook>()) {
    if (const auto session_end = hook->deadline(); session_end && *session_end < deadline) deadline = *session_end;
  }
  const auto operations = app.state().try_state<WorkOperations>();
  if (!operations) {
    start_shell_shutdown(app, shell, deadline);
    return;
  }
  run_shutdown_job(app, [&app, coordinator, operations, shell = std::move(shell), deadline] {
    // A task that ignores its cancellation may not keep the shell from saving: the awaits end with the margin the
    // shell needs still left, and the shell is asked regardless.
    if (!shut_down_work_operations(*operations, deadline - kShellSaveMargin)) {
      coordinator->unsuccessful.store(true);
      log_line(kWorkCleanupNotProven);
    }
    await_shell_and_exit(app, coordinator, app::request_shell_shutdown_by(shell, deadline));
  });
}

void start_shell_shutdown(host::Application& app, const app::ShellActorHandle& shell,
                          platform::Clock::time_point deadline) {
  const auto coordinator = app.state().try_state<ShutdownCoordinator>();
  auto ticket = std::make_shared<app::ShutdownTicket>(app::request_shell_shutdown_by(shell, deadline));
  run_shutdown_job(app, [&app, coordinator, ticket] {
    if (coordinator) {
      await_shell_and_exit(app, coordinator, std::move(*ticket));
    } else {
      (void)app::await_shell_shutdown(std::move(*ticket));
      exit_on_main_thread(app, kExitUnsuccessful);
    }
  });
}

void run_pre_shell_cleanup(host::Application& app, StartupComponents components,
                           platform::Clock::time_point deadline) {
  if (components.store && components.store->port) {
    // The store's own answer tells a refusal from a stop that was not proven; any other port only answers whether it
    // stopped.
    auto* client_port = dynamic_cast<StoreClientPort*>(components.store->port.get());
    const auto outcome = client_port ? client_port->client().stop_storage_actor(deadline)
                                     : (components.store->port->stop_storage_actor(deadline)
                                            ? store::StopOutcome::stopped
                                            : store::StopOutcome::not_stopped);
    if (outcome == store::StopOutcome::refused) log_line(kStorageRejectedCleanup);
    if (outcome == store::StopOutcome::not_stopped) log_line(kStorageNotProven);
  }
  // Asked before the blocker stops, so that the UI thread tears the engine down meanwhile.
  struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  std::shared_ptr<Completion> teardown;
  if (components.engine) {
    teardown = std::make_shared<Completion>();
    const auto engine = app.state().try_state<EngineTeardown>();
    const bool asked = engine && engine->request && engine->request([teardown] {
      std::lock_guard lock(teardown->mutex);
      teardown->finished = true;
      teardown->done.notify_all();
    });
    if (!asked) {
      log_line(kEngineCleanupNotProven);
      teardown.reset();
    }
  }
  for (const auto& blocker : {components.abandoned_blocker, components.blocker}) {
    if (blocker && blocker->service && blocker->service->shut_down_content_policy(deadline)) {
      log_line(kBlockerCleanupNotProven);
    }
  }
  if (teardown) {
    std::unique_lock lock(teardown->mutex);
    if (!app.loop().clock().wait_until(lock, teardown->done, deadline, [&] { return teardown->finished; })) {
      log_line(kEngineCleanupNotProven);
    }
  }
}

void begin_terminal_shutdown(host::Application& app, StartupComponents components) {
  const auto coordinator = app.state().try_state<ShutdownCoordinator>();
  if (!coordinator) return;
  mark_shutdown_requested(*coordinator);
  coordinator->unsuccessful.store(true);
  const auto direct_cleanup = [&app](StartupComponents given) {
    if (!given.store && !given.engine && !given.blocker && !given.abandoned_blocker) return;
    run_shutdown_job(app, [&app, given = std::move(given)] {
      run_pre_shell_cleanup(app, given, app.loop().clock().now() + kPreShellCleanupWindow);
    });
  };
  // With a shell the session is still saved; the exit is 1 because the shutdown is unsuccessful.
  if (const auto services = app.state().try_state<AppServices>()) {
    direct_cleanup(std::move(components));
    begin_shutdown(app, services->shell);
    return;
  }
  if (coordinator->shutdown_begun.exchange(true)) {
    direct_cleanup(std::move(components));
    return;
  }
  auto held = take_startup_components(app);
  if (!components.store) components.store = std::move(held.store);
  if (!components.engine) components.engine = std::move(held.engine);
  if (!components.blocker) components.blocker = std::move(held.blocker);
  if (!arm_hard_exit_watchdog(app)) log_line(kTerminalWatchdogNotPrepared);
  if (!components.store && !components.engine && !components.blocker && !components.abandoned_blocker) {
    // Nothing to stop: the exit is asked at once, without the clean-up's wait.
    coordinator->exit_code.store(kExitUnsuccessful);
    app.request_exit(kExitUnsuccessful);
    return;
  }
  run_shutdown_job(app, [&app, components = std::move(components)] {
    run_pre_shell_cleanup(app, components, app.loop().clock().now() + kPreShellCleanupWindow);
    exit_on_main_thread(app, kExitUnsuccessful);
  });
}

void request_terminal_shutdown(host::Application& app) {
  if (!app.state().try_state<ShutdownCoordinator>()) {
    log_line("startup: shutdown coordinator is unavailable");
    if (const auto services = app.state().try_state<AppServices>()) {
      start_shell_shutdown(app, services->shell, app.loop().clock().now() + app::kShellShutdownWindow);
    } else {
      app.request_exit(kExitUnsuccessful);
    }
    return;
  }
  begin_terminal_shutdown(app, {});
}

void request_quit(host::Application& app) {
  const auto coordinator = app.state().try_state<ShutdownCoordinator>();
  // Without the coordinator there is nothing to prove the exit clean.
  if (!coordinator) {
    app.request_exit(kExitUnsuccessful);
    return;
  }
  quit_with_coordinator(app, *coordinator);
}

void on_session_end(host::Application& app) {
  if (const auto services = app.state().try_state<AppServices>()) {
    begin_shutdown(app, services->shell);
    return;
  }
  request_terminal_shutdown(app);
}

bool on_exit_requested(host::Application& app, const host::RunEvent& event) {
  // An update relaunch being prepared ends the program itself; no other exit is taken meanwhile.
  if (!(event.has_code && event.code == kExitUnsuccessful) && update_relaunch_pending(app.state())) {
    app.prevent_exit();
    clear_relaunch_requested();
    return false;
  }
  const auto coordinator = app.state().try_state<ShutdownCoordinator>();
  if (!coordinator) {
    log_line(kExitBeforeCoordinator);
    if (event.has_code && event.code == kExitUnsuccessful) return true;
    app.prevent_exit();
    (void)app.post_to_main_thread([&app] { app.request_exit(kExitUnsuccessful); });
    return false;
  }
  const bool unsuccessful = coordinator->unsuccessful.load();
  if (event.has_code) {
    if (event.code == kHostRestartCode && !unsuccessful) return true;
    const int own = coordinator->exit_code.load();
    if (own != -1 && event.code == own) {
      if (!unsuccessful || event.code == kExitUnsuccessful) return true;
      app.prevent_exit();
      exit_on_main_thread(app, kExitUnsuccessful);
      return false;
    }
  }
  app.prevent_exit();
  quit_with_coordinator(app, *coordinator);
  return false;
}

}  // namespace nomvel::desktop
