#pragma once
// What every privileged web view gets from its builder: the document-start script that takes printing away from
// privileged documents (in every frame), its own user-data folder, the privileged browser arguments, a fully
// transparent background, a hidden and undecorated window, and the refusal of downloads and new windows. Browser
// windows ("browser-<n>") reserve an environment of their own in this run's privileged generation, once per label.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::desktop {

class PrivilegedRuntimeSlot;
class ReadinessGate;

inline constexpr std::string_view kPrivilegedBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,SpareRendererForSitePerProcess --enable-features=NetworkServiceInProcess2";
static_assert(kPrivilegedBrowserArguments.size() == 112);

// The document-start script of every privileged document: `print` becomes a fixed no-op on the window prototype
// and the global object, and `execCommand` answers false for "print" (after trimming and lower-casing) on the
// document prototype and the document, passing every other command on with at most three arguments.
std::string_view privileged_init_script();

// "browser-" and a decimal number from 2 to 2^64 - 1 without sign or leading zero.
bool is_browser_window_label(std::string_view label);

inline constexpr std::string_view kInvalidBrowserWindowLabel = "invalid browser window label";
inline constexpr std::string_view kRuntimeNotPrepared = "privileged runtime is not prepared";
inline constexpr std::string_view kRegistryUnavailable = "privileged window registry unavailable";
inline constexpr std::string_view kEnvironmentAlreadyReserved = "browser environment already reserved";
inline constexpr std::string_view kProcessRecordFull = "privileged browser process record is full";
inline constexpr std::string_view kEnvironmentEscaped = "browser environment escaped its runtime generation";

// The browser-window environments created this run: a label enters once and never leaves. The shutdown clean-up
// reads a copy to know whose browsers to wait for.
class PrivilegedWindowRegistry {
 public:
  std::vector<std::string> snapshot() const;

 private:
  friend std::expected<std::string, std::string> reserve_browser_environment(PrivilegedWindowRegistry&,
                                                                             const PrivilegedRuntimeSlot&,
                                                                             std::string_view,
                                                                             const core::WebView2Platform&);
  mutable std::mutex mutex_;
  std::vector<std::string> labels_;
};
PrivilegedWindowRegistry& process_privileged_windows();

// Reserves the browser window's environment: checks the label, takes a process-record entry, creates the label's
// folder directly in the generation and checks it stays there, then enters the label. Answers the checked folder
// or the failure's text. A failure after the record entry keeps it; nothing is undone during the run.
std::expected<std::string, std::string> reserve_browser_environment(
    PrivilegedWindowRegistry& registry, const PrivilegedRuntimeSlot& slot, std::string_view label,
    const core::WebView2Platform& platform = core::system_webview2_platform());

inline constexpr platform::webview2::Color kTransparent{0, 0, 0, 0};

// A privileged web view's window and the environment of its browser.
struct PrivilegedViewBuild {
  platform::host::WindowConfig window;
  std::string user_data;
  platform::webview2::EnvironmentOptions environment;
};

// The builder of a privileged web view from its window definition: hidden and undecorated whatever the
// definition says, transparent, with the init script, the user-data folder, the privileged browser arguments and
// downloads refused; the rest as the definition gives it.
PrivilegedViewBuild configure_privileged_webview(const WindowDefinition& definition, std::string user_data,
                                                 std::string first_url);

// The chrome's own hooks (main window and browser windows): new windows refused and the privileged page-load hook.
void install_chrome_hooks(PrivilegedViewBuild& build, platform::host::PageLoadHook page_load);

// What building a browser window reaches on the host: the window's build from its builder, the destroy handler
// that releases its environment, its caption bar and closing it again.
class BrowserWindowHost {
 public:
  virtual ~BrowserWindowHost() = default;
  // The host's build error as text.
  virtual std::expected<void, std::string> build(PrivilegedViewBuild build) = 0;
  virtual void register_environment_release(std::string_view label) = 0;
  virtual std::expected<void, std::string> create_caption_bar(std::string_view label,
                                                              std::function<void(std::uint8_t)> on_request) = 0;
  virtual void close(std::string_view label) = 0;
};

struct BrowserWindowBuildRequest {
  std::string label;
  WindowDefinition definition;  // the main window's, with this label, first on "about:blank"
  // The window's privileged page-load hook, over its readiness gate.
  platform::host::PageLoadHook page_load;
  // Receives the requests of the window's caption bar.
  std::function<void(std::uint8_t)> caption_handler;
};

// Reserves the window's environment, builds it as a privileged chrome in it, registers the environment's release
// and gives it its caption bar (closing it again when that fails). Failures are texts; nothing is logged here and
// nothing reserved is undone.
std::expected<void, std::string> build_privileged_browser_window(
    PrivilegedWindowRegistry& registry, const PrivilegedRuntimeSlot& slot, BrowserWindowBuildRequest request,
    BrowserWindowHost& host, const core::WebView2Platform& platform = core::system_webview2_platform());

// ---- The shared panel ----------------------------------------------------------------------------------------------

inline constexpr std::int32_t kPanelWidth = 680;
inline constexpr std::int32_t kPanelHeight = 250;
inline constexpr std::uint8_t kPanelSetUpBit = 0x02;
inline constexpr std::string_view kLauncherOwnerUnavailable = "launcher owner is unavailable";
inline constexpr std::string_view kShutdownBeforePanel = "terminal shutdown started before privileged panel construction";
inline constexpr std::string_view kShutdownBeforePanelNavigation =
    "terminal shutdown started before trusted panel navigation";
inline constexpr std::string_view kStableViewportFailed = "launcher: stable viewport installation failed";

enum class BackgroundThrottling : std::uint8_t { Disabled, Suspend, Throttle };

// The panel's window beyond what every privileged view gets.
struct PanelViewBuild {
  PrivilegedViewBuild view;
  bool always_on_top = true;
  bool skip_taskbar = true;
  bool shadow = true;
  bool resizable = false;
  bool maximizable = false;
  BackgroundThrottling throttling = BackgroundThrottling::Suspend;
};

// What the panel's build reaches: the host's windows, the window chrome, the panel owner and the settings.
class PanelViewHost {
 public:
  virtual ~PanelViewHost() = default;
  virtual bool main_webview_exists() = 0;
  virtual bool shutdown_requested() = 0;
  virtual std::expected<void, std::string> build(PanelViewBuild build) = 0;
  // The one-time browser-window set-up; its error as text.
  virtual std::expected<void, std::string> set_up_browser_window() = 0;
  virtual void apply_window_appearance() = 0;
  virtual void create_panel_owner() = 0;
  // False when the stable viewport could not be installed.
  virtual bool install_stable_viewport() = 0;
  virtual void register_panel_event_handlers() = 0;
  virtual void manage_panel_owner() = 0;
  // The "appearance" setting; none when absent or unreadable.
  virtual std::optional<std::string> read_appearance() = 0;
  virtual void apply_theme(std::string_view appearance) = 0;
  virtual void log_line(std::string_view text) = 0;
};

// Builds the shared panel once, in its folder of the privileged generation: hidden at first, 680 by 250, always on
// top, without a taskbar entry, neither resizable nor maximizable; bit 1 of `set_up_progress` is set just before
// the build. Its owner navigates it to its trusted document afterwards.
std::expected<void, std::string> build_privileged_panel_view(PanelViewHost& host, std::string panel_user_data,
                                                             std::atomic<std::uint8_t>& set_up_progress);

}  // namespace nomvel::desktop
