// The host's registry of presentation windows.

#include "nomvel/engine/presentation_targets.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/webview_parent.hpp"

namespace nomvel::engine {

namespace presentation_targets {

namespace w32 = platform::win32;

bool window_of_this_ui_thread(w32::WindowSystem& windows, w32::HWND window) {
  if (!windows.IsWindow(window)) return false;
  w32::DWORD process = 0;
  const auto thread = windows.GetWindowThreadProcessId(window, &process);
  return thread == static_cast<w32::DWORD>(::syscall(SYS_gettid)) && process == static_cast<w32::DWORD>(::getpid());
}

}  // namespace presentation_targets

PresentationTarget view_presentation_target(const PresentationTargets& targets, ViewKey view) {
  const auto mapped = targets.view_targets.find(view);
  if (mapped == targets.view_targets.end()) return targets.default_target;
  const auto target = targets.windows.find(mapped->second);
  return target == targets.windows.end() ? targets.default_target : target->second;
}

std::uint8_t register_window_target(PresentationTargets& targets, platform::win32::WindowSystem& windows,
                                    std::uint64_t id, platform::win32::HWND window) {
  if (!presentation_targets::window_of_this_ui_thread(windows, window)) return kTargetAnswerRefused;
  if (targets.windows.contains(id) || targets.windows.size() >= kWindowTargetLimit) return kTargetAnswerRefused;
  const bool same_window = std::ranges::any_of(targets.windows, [&](const auto& entry) {
    return entry.second.kind == kWindowTargetKind && entry.second.handle == window;
  });
  if (same_window) return kTargetAnswerRefused;
  if (targets.staged.contains(id) && targets.default_target.handle != window) return kTargetAnswerRefused;
  targets.windows.emplace(id, PresentationTarget{kWindowTargetKind, window});
  return kTargetAnswerDone;
}

std::uint8_t unregister_window_target(PresentationTargets& targets, std::uint64_t id,
                                      const std::function<bool(ViewKey)>& view_live) {
  std::vector<ViewKey> mapped;
  for (const auto& [view, target] : targets.view_targets) {
    if (target != id) continue;
    if (view_live && view_live(view)) return kTargetAnswerBusy;
    mapped.push_back(view);
  }
  targets.staged.erase(id);
  for (const auto& view : mapped) targets.view_targets.erase(view);
  targets.companions.erase(id);
  targets.windows.erase(id);
  return kTargetAnswerDone;
}

std::uint8_t move_view_to_target(webview_host::HostedWebView& view, const PresentationTarget& target) {
  if (target.kind != kWindowTargetKind) return kTargetAnswerRefused;
  return webview_host::reparent_webview(view, target.handle) ? kTargetAnswerDone : kTargetAnswerFailed;
}

}  // namespace nomvel::engine
