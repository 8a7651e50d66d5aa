#pragma once
// The visibility and memory target of the privileged web views, driven by two independent reasons to hide one: the
// program suspends it (start-up, onboarding, the launcher), or its window is minimized. A view is visible exactly
// when neither holds. UI thread only.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kVisibilityRefused = "chrome: WebView2 visibility was refused";

class WebViewVisibility {
 public:
  using Log = std::function<void(std::string_view line)>;
  // Whether the web view took the visibility; a refusal is logged.
  bool set_suspended(std::string_view label, platform::webview2::Controller& controller, bool suspended,
                     const Log& log);
  // A minimized view asks for little memory and gets its earlier target back when restored; failures are ignored.
  void set_minimized(std::string_view label, platform::webview2::Controller& controller, bool minimized);
  // The window is gone.
  void forget(std::string_view label);

 private:
  struct Reasons {
    bool suspended = false;
    bool minimized = false;
  };
  std::map<std::string, Reasons, std::less<>> reasons_;
  std::map<std::string, platform::webview2::MemoryUsageTargetLevel, std::less<>> saved_levels_;
  Reasons& reasons(std::string_view label);
};

}  // namespace nomvel::desktop
