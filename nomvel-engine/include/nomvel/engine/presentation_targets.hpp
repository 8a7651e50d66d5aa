#pragma once
// The native windows views are presented in: one per browser window, registered by the desktop under an id of its
// choosing, at most 32, each a window of this process's UI thread. A view without an entry is presented in the
// host's own parking window. A target that still hosts a live view cannot be removed. UI thread only.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {
class WindowSystem;
}
namespace nomvel::webview_host {
struct HostedWebView;
}

namespace nomvel::engine {

// The answers of the target operations.
inline constexpr std::uint8_t kTargetAnswerRefused = 1;
inline constexpr std::uint8_t kTargetAnswerFailed = 3;
inline constexpr std::uint8_t kTargetAnswerBusy = 4;
inline constexpr std::uint8_t kTargetAnswerDone = 5;

inline constexpr std::size_t kWindowTargetLimit = 32;
// The kind of a target that is a native window.
inline constexpr std::uint8_t kWindowTargetKind = 9;

struct PresentationTarget {
  std::uint8_t kind = kWindowTargetKind;
  platform::win32::HWND handle = platform::win32::kNoWindow;
  friend bool operator==(const PresentationTarget&, const PresentationTarget&) = default;
};

struct PresentationTargets {
  std::unordered_map<std::uint64_t, PresentationTarget> windows;
  ViewKeyMap<std::uint64_t> view_targets;
  // The target ids a stage was built for, and those with a companion entry.
  std::unordered_set<std::uint64_t> staged;
  std::unordered_set<std::uint64_t> companions;
  PresentationTarget default_target;
};

PresentationTarget view_presentation_target(const PresentationTargets& targets, ViewKey view);

// 5 when the window is registered under the id; 1 when it is not a window of this thread and process, the id or the
// window is registered already, 32 are registered, or a stage of the id exists for another window.
std::uint8_t register_window_target(PresentationTargets& targets, platform::win32::WindowSystem& windows,
                                    std::uint64_t id, platform::win32::HWND window);
// 4 while a view mapped to the id is still live (nothing changes); otherwise the id's stage, views, companion and
// window are removed and the answer is 5.
std::uint8_t unregister_window_target(PresentationTargets& targets, std::uint64_t id,
                                      const std::function<bool(ViewKey)>& view_live);

// Moves the view's controller into the target window: 5 when it is now the parent, 3 when the move failed, 1 when
// the target is not a window.
std::uint8_t move_view_to_target(webview_host::HostedWebView& view, const PresentationTarget& target);

}  // namespace nomvel::engine
