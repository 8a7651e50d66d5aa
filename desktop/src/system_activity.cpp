#include "nomvel/desktop/system_activity.hpp"

#include <utility>

#include "nomvel/app/shell/dispatch_state.hpp"

namespace nomvel::desktop {

app::ShellMessage system_activity_message(bool active) {
  app::ShellMessage message(app::shell_kind::kSuspensionChanged);
  message.set_byte(1, active ? 1 : 0);
  return message;
}

bool SystemActivity::attach(app::WeakShellActorHandle shell) {
  bool first = false;
  std::call_once(attached_once_, [&] {
    shell_ = std::move(shell);
    attached_.store(true, std::memory_order_release);
    first = true;
  });
  return first;
}

void SystemActivity::set_reason(InactivityReason reason) {
  const auto bit = static_cast<std::uint8_t>(reason);
  const std::uint8_t before = reasons_.fetch_or(bit, std::memory_order_acq_rel);
  if (before == 0) tell(false);
}

void SystemActivity::clear_reason(InactivityReason reason) {
  const auto bit = static_cast<std::uint8_t>(reason);
  const std::uint8_t before = reasons_.fetch_and(static_cast<std::uint8_t>(~bit), std::memory_order_acq_rel);
  if (before == bit) tell(true);
}

void SystemActivity::tell(bool active) {
  if (!attached_.load(std::memory_order_acquire)) return;
  // A shell that is gone or refuses is not told: the next change tells it again.
  static_cast<void>(app::send_to_shell_actor_weak(shell_, system_activity_message(active)));
}

SystemActivity& system_activity() {
  static SystemActivity activity;
  return activity;
}

}  // namespace nomvel::desktop
