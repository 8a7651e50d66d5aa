/*
 * Finds a window by its number on each call to read or set its fullscreen state, and keeps a
 * bitmask per window of reasons for a hidden caption. The mutex guards only those masks.
 */
#include "nomvel/desktop/window_fullscreen.hpp"

#include "nomvel/platform/host/webview_windows.hpp"

namespace nomvel::desktop {

std::expected<bool, std::string> HostWindowFullscreen::window_is_fullscreen(std::uint64_t window) {
  const auto found = window_of_ ? window_of_(window) : nullptr;
  if (!found) return std::unexpected(std::string("the window is gone"));
  const auto fullscreen = found->fullscreen();
  if (!fullscreen) return std::unexpected(std::string("the window is gone"));
  return *fullscreen;
}

bool HostWindowFullscreen::set_window_fullscreen(std::uint64_t window, bool fullscreen) {
  const auto found = window_of_ ? window_of_(window) : nullptr;
  return found && found->set_fullscreen(fullscreen) == 0;
}

void HostWindowFullscreen::set_caption_hidden_reason(std::uint64_t window, std::uint8_t reason, bool set) {
  {
    const std::lock_guard lock(mutex_);
    auto& reasons = hidden_reasons_[window];
    // Each reason keeps its own bits: with 1 and 2 set the mask is 3, and clearing 1 leaves 2.
    reasons = set ? static_cast<std::uint8_t>(reasons | reason) : static_cast<std::uint8_t>(reasons & ~reason);
    if (reasons == 0) hidden_reasons_.erase(window);
  }
  // Runs after the lock is released, so the callback may read the reasons without deadlock; it
  // gets the single change, not the combined mask.
  if (suppress_) suppress_(window, reason, set);
}

std::uint8_t HostWindowFullscreen::caption_hidden_reasons(std::uint64_t window) const {
  const std::lock_guard lock(mutex_);
  const auto found = hidden_reasons_.find(window);
  return found == hidden_reasons_.end() ? 0 : found->second;
}

}  // namespace nomvel::desktop
