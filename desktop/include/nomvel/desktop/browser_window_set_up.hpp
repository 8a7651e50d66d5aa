#pragma once
// The check a privileged web view (a browser window's or the panel's) passes before its window is used: the runtime
// and its user-data folder are the expected ones, the profile is private, the browser surfaces the front-end must not
// offer are off, and the handlers that refuse permissions, credentials, Save As, external schemes and foreign frame
// navigations are installed. Any failure ends the window's set-up; nothing is retried.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kSetUpNotReady = "the browser window was not ready to be set up";
inline constexpr std::string_view kSetUpDidNotRun = "the browser window's set-up did not run";
inline constexpr std::string_view kHardeningFailedLog = "security: privileged WebView2 hardening failed: ";
inline constexpr std::string_view kPrivilegedVersionLog = "startup: privileged WebView2 environment runs on ";
inline constexpr std::string_view kMissingInterface = "this WebView2 runtime does not provide ";
inline constexpr std::string_view kVersionMalformed =
    "privileged WebView2 version is malformed or exceeds the native string bound";
inline constexpr std::string_view kFolderMalformed =
    "privileged WebView2 user-data folder is malformed or exceeds the Windows path bound";
inline constexpr std::string_view kProfileNotPrivate = "privileged WebView2 profile is not InPrivate";
inline constexpr std::string_view kAcceleratorsRemained = "privileged WebView2 browser accelerators remained enabled";
inline constexpr std::string_view kPasswordAutofillRemained =
    "privileged WebView2 password/autofill surfaces remained enabled";

// Bounds of the texts the runtime hands back, in UTF-16 units and in UTF-8 bytes.
inline constexpr std::size_t kVersionTextLimit = 256;
inline constexpr std::size_t kFolderUnitLimit = 32'767;
inline constexpr std::size_t kFolderByteLimit = 131'068;
inline constexpr std::size_t kFrameUriLimit = 8'192;

// Shared between the set-up call and the check, which runs inside the host's web-view callback.
struct BrowserWindowSetUpSlot {
  std::mutex mutex;
  bool ran = false;
  std::optional<StartupFailure> failure;
};

struct BrowserWindowSetUpRequest {
  std::string label;
  std::string expected_user_data;
  // The front-end's asset host ("nomvel-app.localhost"), the one foreign-looking host a sub-frame may load.
  std::string asset_host;
  // Registers the environment under the label; a refusal's text fails the check.
  std::function<std::expected<void, std::string>(const std::shared_ptr<platform::webview2::Environment>&)>
      register_environment;
  std::function<void(std::uint32_t process_id)> record_browser_process;
  std::function<void(platform::webview2::WebView&)> apply_reputation;
  std::function<void(std::string_view line)> log;
  const core::WebView2Platform* platform = nullptr;
  std::shared_ptr<BrowserWindowSetUpSlot> slot = std::make_shared<BrowserWindowSetUpSlot>();
};

// Ends by setting the slot's "ran" flag, or by logging the failure and storing it in the slot.
void verify_privileged_webview2_hardening(platform::webview2::Controller& controller,
                                          const std::shared_ptr<platform::webview2::Environment>& environment,
                                          const BrowserWindowSetUpRequest& request);

// The set-up's answer once the host had its chance to lend the web view (`lent` false: it refused or had none).
std::expected<void, StartupFailure> browser_window_set_up_result(bool lent, BrowserWindowSetUpSlot& slot);

// The window's web view is made in a private profile and lent to the check before its first document is asked for;
// a failed set-up closes the web view and tells `failed`.
void install_browser_window_set_up(platform::host::WindowConfig& config, BrowserWindowSetUpRequest request,
                                   std::function<void(const StartupFailure&)> failed);

// Whether a sub-frame of a privileged view may go to `uri`: "about:blank" or the asset host over http without a
// port, and never with user info.
bool privileged_frame_may_load(std::string_view uri, std::string_view asset_host);

}  // namespace nomvel::desktop
