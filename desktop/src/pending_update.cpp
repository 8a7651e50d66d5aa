#include "nomvel/desktop/pending_update.hpp"

#include <mutex>
#include <utility>

#include "nomvel/base/log_line.hpp"

namespace nomvel::desktop {

namespace pending_update {

struct Slot {
  std::mutex mutex;
  std::optional<RetainedUpdate> update;
};

Slot& handed_over() {
  static Slot slot;
  return slot;
}

void show_postponed(const BlockingDialog& dialog) {
  if (!dialog) return;
  (void)dialog(host::MessageDialog{host::MessageKind::Warning, std::string(kUpdatePostponedTitle),
                                   std::string(kUpdatePostponedMessage), std::nullopt});
}

}  // namespace pending_update

void hand_over_update_for_shutdown(RetainedUpdate update) {
  auto& slot = pending_update::handed_over();
  const std::lock_guard lock(slot.mutex);
  slot.update = std::move(update);
}

std::optional<RetainedUpdate> take_handed_over_update() {
  auto& slot = pending_update::handed_over();
  const std::lock_guard lock(slot.mutex);
  return std::exchange(slot.update, std::nullopt);
}

void resume_pending_update(bool clean, UpdateInstaller& installer, const BlockingDialog& dialog) {
  const auto update = take_handed_over_update();
  if (!update) return;
  if (!clean) {
    base::write_log_line(kUpdateCancelledUnclean);
    return pending_update::show_postponed(dialog);
  }
  if (auto installed = installer.install(*update); !installed) {
    base::write_log_line(std::string(kUpdateInstallFailed) + installed.error());
    pending_update::show_postponed(dialog);
  }
}

}  // namespace nomvel::desktop
