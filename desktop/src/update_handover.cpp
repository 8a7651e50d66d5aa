/*
 * Starts the update installer on its own thread and keeps the shared update state in step with it.
 * That state is read and written under its mutex, which is released before calls that lock it
 * again.
 */
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/updates.hpp"

namespace nomvel::desktop {

UpdaterRelaunch::UpdaterRelaunch(Parts parts) : parts_(std::move(parts)) {}

// Pending only while installing and not on hold; the install thread sets the hold when the
// installer returns, which ends the pending state.
bool UpdaterRelaunch::update_relaunch_pending() {
  if (!parts_.updates) return false;
  std::lock_guard lock(parts_.updates->mutex);
  return parts_.updates->phase == UpdatePhase::Installing && !parts_.updates->hold;
}

void UpdaterRelaunch::set_ready_status(ReadyUpdateStatus status) {
  if (!parts_.updates) return;
  std::lock_guard lock(parts_.updates->mutex);
  parts_.updates->phase = UpdatePhase::Ready;
  parts_.updates->version = std::move(status.version);
  parts_.updates->retry_reason = status.retry;
}

// False without a query function; the answer sender is then dropped unused.
bool UpdaterRelaunch::query_download_activity(base::ReplySender<bool> answer) {
  return parts_.query_downloads && parts_.query_downloads(std::move(answer));
}

std::optional<bool> UpdaterRelaunch::work_run_active() {
  return parts_.work_run_active ? parts_.work_run_active() : std::nullopt;
}

// Once past the first check, every way out that starts no thread also cancels the resource close
// approval.
void UpdaterRelaunch::install_update_and_relaunch(ReadyUpdateStatus saved) {
  if (!parts_.updates || parts_.app == nullptr) return;
  host::Application& app = *parts_.app;
  const auto coordinator = app.state().try_state<ShutdownCoordinator>();
  if (coordinator && coordinator->shutdown_requested.load()) {
    // A shutdown already under way wins: the update goes back to ready, with the reason kept for a
    // retry.
    set_ready_status(ReadyUpdateStatus{saved.version, UpdateRetryReason::WorkNotSaved});
    cancel_resource_close_approval(app);
    return;
  }
  Updates& updates = *parts_.updates;
  bool already_started = false;
  {
    // Test and set happen under one lock, so of two concurrent callers only one starts the
    // installer.
    std::lock_guard lock(updates.mutex);
    already_started = updates.installer_started;
    if (!already_started) {
      updates.installer_started = true;
      updates.phase = UpdatePhase::Installing;
    }
  }
  // The running install may still succeed: publishing Failed here would end the relaunch that the guard and
  // shutdown rely on while it runs.
  if (already_started) {
    cancel_resource_close_approval(app);
    return;
  }
  ReadyUpdateStatus staged{saved.version, UpdateRetryReason::None};
  const auto installer = parts_.installer;
  const auto held = parts_.updates;
  const bool started =
      installer && parts_.start_thread &&
      parts_.start_thread(std::string(kUpdateInstallThread), [installer, held, &app, staged, saved]() mutable {
        installer->install(app, std::move(staged), std::move(saved));
        std::lock_guard lock(held->mutex);
        held->hold = true;
      });
  if (started) return;
  base::write_log_line("updates: the installer did not start");
  {
    // Clearing the flag lets a later attempt start again.
    std::lock_guard lock(updates.mutex);
    updates.installer_started = false;
    updates.phase = UpdatePhase::Failed;
  }
  cancel_resource_close_approval(app);
}

bool start_detached_thread(std::string name, base::Thread::Body body) {
  auto thread = base::Thread::start(std::move(name), std::move(body));
  // Dropped while it runs, the handle leaves the thread running.
  return thread.has_value();
}

}  // namespace nomvel::desktop
