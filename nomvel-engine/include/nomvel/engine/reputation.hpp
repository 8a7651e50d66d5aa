#pragma once
// The user's choice about the reputation checking of pages and downloads, fixed once per process at launch and
// applied to every web view the engine makes. Where a device policy keeps the checking on, the first view that
// cannot switch it off says so once: a line on standard error and the desktop's hook (which shows the front-end
// event that the setting is managed).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

inline constexpr std::string_view kReputationManagedPrefix =
    "Windows reputation checking is managed; OFF could not be applied: ";
inline constexpr std::string_view kReputationAlreadyInitializedText =
    "Windows reputation preference was already initialized; retaining startup choice";
inline constexpr std::string_view kReputationUnavailableText =
    "Windows reputation preference was unavailable at launch; retaining default ON for this launch";

// One per process (`process_reputation_preference`); tests make their own.
class ReputationPreference {
 public:
  // 0 while unset, then 1 for "required" (on) or 2 for "off"; the first writer of any thread wins.
  std::atomic<std::uint8_t> fixed{0};
  std::atomic<bool> managed_reported{false};
  // Called once, without arguments, by the view that first finds the setting managed.
  void set_managed_hook(std::function<void()> hook);
  std::function<void()> managed_hook();

 private:
  std::mutex hook_mutex_;
  std::function<void()> hook_;
};
ReputationPreference& process_reputation_preference();

// Fixes the preference (true when this call fixed it); a fixed preference is kept.
bool reputation_preference_at_launch(bool required, ReputationPreference& preference = process_reputation_preference());
// Fixes "on" when nothing is fixed yet; with "off", switches the view's checking off and verifies it, reporting a
// failure once per process. Failures are never returned.
void apply_reputation_setting(platform::webview2::WebView& web_view,
                              ReputationPreference& preference = process_reputation_preference());

}  // namespace nomvel::engine
