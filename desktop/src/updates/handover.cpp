/*
 * Turns a pending update into a retained copy that is handed over for shutdown, and runs the
 * periodic checks on a thread of their own. An install that cannot go on sets a new phase and
 * cancels the close approval. The loop installs nothing: it calls the checker and then reports
 * through changed.
 */
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/updater.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

namespace update_handover {

// The pending update is already taken when this runs. Both phases passed here, Failed and
// ManualInstall, let begin_update_check start a new check.
void refuse_install(host::Application& app, Updates& updates, std::string_view message, UpdatePhase phase,
                    std::string version = {}) {
  base::write_log_line(std::string(kUpdateInstallFailed) + std::string(message));
  set_update_status(updates, phase, std::move(version));
  cancel_resource_close_approval(app);
}

}  // namespace update_handover

void RetainingInstallJob::install(host::Application& app, ReadyUpdateStatus staged, ReadyUpdateStatus) {
  Updates& updates = *updates_;
  std::shared_ptr<PendingUpdate> pending;
  {
    std::lock_guard lock(updates.pending_mutex);
    // Taking the pointer out under the lock means a second call finds null and stops below.
    pending = std::exchange(updates.pending, nullptr);
  }
  if (!pending) {
    set_update_status(updates, UpdatePhase::Failed);
    return cancel_resource_close_approval(app);
  }
  std::optional<std::string> location;
  {
    std::lock_guard lock(updates.retained_mutex);
    location = updates.retained_location;
  }
  if (!location) {
    return update_handover::refuse_install(app, updates, "update recovery directory is unavailable",
                                           UpdatePhase::Failed);
  }
  // The bytes returned by this second verification are the ones written, so the retained copy does
  // not rest on the earlier check.
  auto bytes = verify_staged_update(*pending);
  if (!bytes) return update_handover::refuse_install(app, updates, bytes.error(), UpdatePhase::Failed);
  if (auto written = write_retained_update(*location, pending->release.raw_json, *bytes); !written) {
    return update_handover::refuse_install(app, updates, written.error(), UpdatePhase::Failed);
  }
  // Retained: whatever happens now, the next check can offer this release again without a download.
  if (!installer_ || !installer_->accepts_hand_over()) {
    return update_handover::refuse_install(app, updates, kPackageManagerInstall, UpdatePhase::ManualInstall,
                                           staged.version);
  }
  // Handed over before the exit is posted. The posted task refers to app, which must still exist
  // when it runs.
  hand_over_update_for_shutdown(RetainedUpdate{pending->release.version, *location});
  (void)app.post_to_main_thread([&app] { app.request_exit(0); });
}

std::expected<void, std::string> PackageManagedInstaller::install(const RetainedUpdate&) {
  return std::unexpected(std::string(kPackageManagerInstall));
}

void run_automatic_update_checks(const AutomaticUpdateChecks& checks) {
  // clock must be set, while the callbacks and the checker may be empty.
  const auto sleep = [&](std::chrono::seconds duration) { checks.clock->sleep_for(duration); };
  const auto exiting = [&] { return checks.exiting && checks.exiting(); };
  sleep(kFirstAutomaticUpdateCheck);
  while (!exiting()) {
    // Exit is asked again in case it began during allowed(). changed runs whatever the check's
    // outcome.
    if (checks.allowed && checks.allowed() && !exiting() && checks.checker) {
      (void)checks.checker->check_for_update();
      if (checks.changed) checks.changed();
    }
    sleep(kAutomaticUpdateCheckEvery);
  }
}

bool start_automatic_update_checks(AutomaticUpdateChecks checks) {
  auto thread = base::Thread::start("nomvel-update-checks",
                                    [checks = std::move(checks)]() mutable { run_automatic_update_checks(checks); });
  // Dropped while it runs, the handle leaves the thread running until the process ends.
  return thread.has_value();
}

}  // namespace nomvel::desktop
