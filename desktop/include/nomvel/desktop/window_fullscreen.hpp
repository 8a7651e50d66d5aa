#pragma once
// Full screen as the program's windows take it: the window manager's full-screen state of a browser window, found
// by its chrome web view's label among the host's windows, and the caption's hide reasons kept per window.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "nomvel/desktop/privileged_checks.hpp"

namespace nomvel::platform::host {
class HostWindow;
}

namespace nomvel::desktop {

class HostWindowFullscreen final : public FullscreenHost {
 public:
  // The host's window of a shell window; none while it has no chrome or is gone. UI thread.
  using WindowOf = std::function<std::shared_ptr<platform::host::HostWindow>(std::uint64_t window)>;
  explicit HostWindowFullscreen(WindowOf window_of) : window_of_(std::move(window_of)) {}

  std::expected<bool, std::string> window_is_fullscreen(std::uint64_t window) override;
  bool set_window_fullscreen(std::uint64_t window, bool fullscreen) override;
  // The reasons are kept for the window (any thread may read them) and handed to the window's caption bar.
  void set_caption_hidden_reason(std::uint64_t window, std::uint8_t reason, bool set) override;
  std::uint8_t caption_hidden_reasons(std::uint64_t window) const;
  // What suppresses the window's caption bar while a reason holds (none: only the reasons are kept).
  using CaptionSuppression = std::function<void(std::uint64_t window, std::uint8_t reason, bool set)>;
  void set_caption_suppression(CaptionSuppression suppress) { suppress_ = std::move(suppress); }

 private:
  WindowOf window_of_;
  CaptionSuppression suppress_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::uint8_t> hidden_reasons_;
};

// The program's full-screen host in managed state, where the UI command host posts the toggle to.
struct WindowFullscreen {
  std::shared_ptr<FullscreenHost> host;
};

}  // namespace nomvel::desktop
