#pragma once
// The one construction routine of every web view (the desktop's windows and the engine's page views alike): refuse
// what the program does not allow, make a container window in the parent, get an environment and a controller in
// the container, configure the view in a fixed order with closed defaults, place it and hand the record over. A
// failure after the container exists always goes through the container's cleanup. UI thread only; the waits for the
// environment and the controller run the loop, so other UI work runs meanwhile.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"
#include "nomvel/webview_host/host_error.hpp"
#include "nomvel/webview_host/protocol_intake.hpp"
#include "nomvel/webview_host/webview_handlers.hpp"
#include "nomvel/webview_host/webview_parent.hpp"

namespace nomvel::webview_host {

inline constexpr std::string_view kDefaultBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
inline constexpr std::string_view kAutoplayArgument = " --autoplay-policy=no-user-gesture-required";
inline constexpr std::string_view kTargetBrowserVersion = "143.0.3650.58";
inline constexpr std::u16string_view kContainerWindowClass = u"NomvelWebViewContainer";

// A coordinate pair in 96-DPI units (logical) or in physical pixels.
struct ViewExtent {
  double a = 0;
  double b = 0;
  bool logical = false;
};

enum class ViewTheme : std::uint8_t { Dark, Light, System };

// The view's creation attributes.
struct WebViewAttributes {
  std::optional<std::string> identifier;
  bool visible = true;
  bool transparent = false;
  std::optional<wv::Color> background;
  std::optional<ViewExtent> position;
  std::optional<ViewExtent> size;
  std::optional<std::string> user_agent;
  std::optional<std::string> url;
  std::optional<std::string> html;
  std::vector<ProtocolHeader> headers;
  std::vector<std::string> initialisation_scripts;
  std::vector<std::pair<std::string, std::shared_ptr<const CustomProtocolHandler>>> custom_protocols;
  std::shared_ptr<const WebViewCallbacks> callbacks = std::make_shared<const WebViewCallbacks>();
  std::shared_ptr<const BridgeMessageHandler> message_handler;
  WebViewFlags flags;
  bool autoplay = false;
  bool in_private = false;
  bool focused = false;
  bool zoom_hotkeys = false;
  bool devtools = false;
  bool script_disabled = false;
  bool autofill = false;
  bool back_forward_gestures = false;
  // Only a `parse_proxy_address` result: its host and port are checked, so the switch carries no further switches.
  std::optional<core::ProxySetting> proxy;
  std::string data_directory;
};

// The Windows-specific attributes.
struct WindowsAttributes {
  std::shared_ptr<wv::Environment> environment;
  std::optional<std::string> additional_browser_arguments;
  std::optional<ViewTheme> theme;
  bool browser_accelerator_keys = true;
  bool default_context_menus = true;
  bool custom_protocols_over_https = false;
  bool browser_extensions = false;
  std::optional<std::string> extension_path;
  std::function<wv::Hr(wv::Environment&, wv::WebView&)> extension_startup_fence;
  std::function<void(const std::shared_ptr<wv::Environment>&)> environment_created;
  std::function<wv::Hr(wv::Controller&)> controller_ready;
  std::optional<std::string> profile_name;
};

// A constructed view; the container record lives in `hosted.native` from here on.
struct WebViewRecord {
  HostedWebView hosted;
  std::shared_ptr<wv::WebView> webview;
  std::shared_ptr<wv::Environment> environment;
  SaveAsPermissionFlag save_as_flag;
  std::string identifier;
  std::shared_ptr<HandlerContext> handlers;
};

// The browser arguments: the given text, or the defaults with autoplay and the proxy.
std::string browser_arguments(const WebViewAttributes& attributes, const WindowsAttributes& windows);
// The UI language from LC_ALL, LC_MESSAGES or LANG ("de_DE.UTF-8" → "de-DE"); empty for C/POSIX or a name over 32.
std::string ui_language();
// A position or size in physical pixels: CW_USEDEFAULT for none, logical ones scaled by dpi/96 and rounded, each
// clamped to i32 and NaN read as 0.
std::pair<std::int32_t, std::int32_t> physical_extent(const std::optional<ViewExtent>& extent, std::uint32_t dpi);

// What initialisation needs of the construction.
struct InitialisationInput {
  w32::HWND container = w32::kNoWindow;
  w32::HWND parent = w32::kNoWindow;
  bool fill_parent = false;
  std::string identifier;
  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<wv::Controller> controller;
  ProtocolGateList* gates = nullptr;
  SaveAsPermissionFlag save_as_flag;
  std::optional<ContainerWindow>* container_record = nullptr;
  std::shared_ptr<HandlerContext> handlers;
};
std::expected<std::shared_ptr<wv::WebView>, wv::Hr> initialise_webview(const InitialisationInput& input,
                                                                       WebViewAttributes& attributes,
                                                                       const WindowsAttributes& windows);

// Starts the browser a view of `attributes` and `windows` is built in when none is given (the data directory's, with
// the view's arguments, language and extension flag) without waiting for it: `completed` runs on the loop once it
// answered. A later construction with the same attributes shares that browser.
wv::Hr start_webview_environment(wv::Loader& loader, const WebViewAttributes& attributes,
                                 const WindowsAttributes& windows, wv::CreateEnvironmentCompleted completed);
// The same, waited for while the loop runs.
std::expected<std::shared_ptr<wv::Environment>, wv::Hr> create_webview_environment(wv::Loader& loader,
                                                                                  const WebViewAttributes& attributes,
                                                                                  const WindowsAttributes& windows);

// `fill_parent` only in the desktop's instance.
std::expected<std::unique_ptr<WebViewRecord>, WebViewHostError> construct_webview(
    wv::Loader& loader, w32::HWND parent, bool fill_parent, WebViewAttributes attributes,
    const WindowsAttributes& windows);

}  // namespace nomvel::webview_host
