#pragma once
// The WebView2 event handlers this layer installs on every view. Each first puts its event into the refusing state
// (cancelled, denied, handled) and only then asks the view's owner through a callback given at creation; a view
// without that callback keeps the refusal, and a failing WebView2 call ends the handler with its HRESULT, the event
// still refused. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"
#include "nomvel/webview_host/webview_operations.hpp"

namespace nomvel::webview_host {

namespace w32 = platform::win32;

// The permission kinds the policy callback is asked about.
enum class PermissionKindCode : std::uint8_t {
  Microphone = 0,
  Camera = 1,
  Geolocation = 2,
  Notifications = 3,
  ClipboardRead = 4,
  MidiSysex = 6,
  Sensors = 7,
  LocalFonts = 9,
  WindowManagement = 10,
  AutomaticDownloads = 12,
  FileReadWrite = 13,
  Autoplay = 14,
  Unknown = 15,
};
struct PermissionKindMapping {
  PermissionKindCode code;
  bool prompt_allowed;  // whether WebView2's own prompt may be shown on "ask"
};
PermissionKindMapping map_permission_kind(wv::PermissionKind kind);

inline constexpr std::uint8_t kPermissionAllow = 0;
inline constexpr std::uint8_t kPermissionAsk = 3;

// A page's request for a new window, handed to the new-window callback, which resolves it later.
struct NewWindowRequest {
  std::string uri;
  bool user_initiated = false;
  bool foreground = true;
  DeferredNewWindowRequest request;
};

// The keyboard and mouse state at the moment of a new-window request.
struct InputState {
  bool ctrl = false;
  bool shift = false;
  bool middle_button = false;
};
// Ctrl, or else the middle button, asks for a background window unless Shift is also down.
constexpr bool new_window_in_foreground(InputState state) {
  return state.ctrl || state.middle_button ? state.shift : true;
}

// Navigation states reported to the navigation-state callback.
inline constexpr std::uint8_t kNavigationStarted = 0;
inline constexpr std::uint8_t kNavigationRedirected = 1;
inline constexpr std::uint8_t kNavigationContentLoading = 2;
inline constexpr std::uint8_t kNavigationFinished = 3;
inline constexpr std::uint8_t kNavigationCancelled = 4;
inline constexpr std::uint8_t kNavigationFailed = 5;

struct NavigationStateEvent {
  std::string uri;
  std::uint64_t navigation_id = 0;
  std::uint8_t state = 0;
  friend bool operator==(const NavigationStateEvent&, const NavigationStateEvent&) = default;
};

inline constexpr std::uint8_t kFailureCancelled = 13;
// The failure kind of a web error status (13 for the cancelled ones, which are never reported as failures).
std::uint8_t navigation_failure_kind(wv::WebErrorStatus status);

struct NavigationFailure {
  std::uint64_t navigation_id = 0;
  std::uint8_t kind = 0;
  std::optional<std::string> uri;  // when WebView2 showed its own error page
  friend bool operator==(const NavigationFailure&, const NavigationFailure&) = default;
};

// The callbacks a view's owner gives at creation; each may be empty.
struct WebViewCallbacks {
  std::function<void(wv::WebView&, wv::EmptyEventArgs&)> close_requested;
  std::function<void(NewWindowRequest)> new_window;
  std::function<bool(wv::ContextMenuRequestedEventArgs&)> context_menu;
  std::function<void(wv::DownloadStartingEventArgs&)> download_intercept;
  std::function<bool(std::string_view uri, std::string& path)> download_started;
  std::function<void(std::string_view uri, std::optional<std::string> path, bool success)> download_completed;
  std::function<std::uint8_t(PermissionKindCode)> permission_policy;
  // A request the policy answered "ask" and that waits on its deferral: the owner takes both and answers when the
  // person did; false leaves the browser's own prompt.
  std::function<bool(PermissionKindCode, std::string_view uri, std::shared_ptr<wv::PermissionRequestedEventArgs>,
                     std::shared_ptr<wv::Deferral>)>
      permission_prompt;
  std::function<bool(wv::WebView&)> save_as;
  std::function<bool(std::string_view uri)> navigation;
  std::function<void(const NavigationStateEvent&)> navigation_state;
  std::function<void(const NavigationFailure&)> failure;
  std::function<void()> commit;
  std::function<void(bool finished, std::string_view uri)> page_load;
  std::function<void(std::string_view title)> title;
  // The keyboard and pointer state of the platform; none reads as nothing held down.
  std::function<InputState()> input_state;
};

struct WebViewFlags {
  bool close_on_request = false;
  bool refuse_downloads = false;
  bool clipboard_read = false;
  bool save_prompt_answers = false;  // answers given in WebView2's own prompt may be kept in the profile
};

// What every handler of one view shares.
struct HandlerContext {
  std::shared_ptr<const WebViewCallbacks> callbacks = std::make_shared<const WebViewCallbacks>();
  WebViewFlags flags;
  SaveAsPermissionFlag save_as_flag;
  w32::HWND container = w32::kNoWindow;
  std::weak_ptr<wv::Controller> controller;
  SharedNavigationRecordTable navigations = std::make_shared<NavigationRecordTable>();
  // The save-as callback counts only for a view that takes downloads and has both of these callbacks.
  bool save_as_callback_applies() const;
};

wv::Hr on_window_close_requested(const HandlerContext& context, wv::WebView& sender, wv::EmptyEventArgs& args);
wv::Hr on_new_window_requested(const HandlerContext& context, wv::NewWindowRequestedEventArgs& args);
wv::Hr on_context_menu_requested(const HandlerContext& context, wv::ContextMenuRequestedEventArgs& args);
wv::Hr refuse_download(wv::DownloadStartingEventArgs& args);
wv::Hr intercept_download(const HandlerContext& context, wv::DownloadStartingEventArgs& args);
wv::Hr on_download_starting(const HandlerContext& context, wv::DownloadStartingEventArgs& args);
wv::Hr on_permission_requested(const HandlerContext& context, wv::PermissionRequestedEventArgs& args);
wv::Hr refuse_basic_authentication(wv::BasicAuthenticationRequestedEventArgs& args);
wv::Hr refuse_client_certificate(wv::ClientCertificateRequestedEventArgs& args);
wv::Hr on_save_as_ui_showing(const HandlerContext& context, wv::WebView& sender, wv::SaveAsUIShowingEventArgs& args);

wv::Hr on_navigation_starting(const HandlerContext& context, wv::NavigationStartingEventArgs& args);
wv::Hr track_content_loading(const HandlerContext& context, wv::ContentLoadingEventArgs& args);
wv::Hr track_navigation_completed(const HandlerContext& context, wv::NavigationCompletedEventArgs& args);
wv::Hr report_page_load(const HandlerContext& context, wv::WebView& sender, bool finished);
wv::Hr report_document_title(const HandlerContext& context, wv::WebView& sender);

}  // namespace nomvel::webview_host
