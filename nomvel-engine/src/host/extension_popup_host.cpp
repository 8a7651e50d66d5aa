#include "nomvel/engine/extension_popup_host.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/webview_construction.hpp"

namespace nomvel::engine {

namespace extension_popup_host {

namespace wv = platform::webview2;
namespace w32 = platform::win32;
using Json = nlohmann::json;

constexpr double kMinPopupSide = 25;
constexpr double kMaxPopupWidth = 800;
constexpr double kMaxPopupHeight = 600;

w32::LRESULT popup_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam);

w32::WindowSystem* popup_windows = nullptr;  // the window system the class was registered with
std::function<void(w32::HWND)> popup_dismissal;

void post_popup_dismissal(w32::HWND window) {
  if (popup_windows->loop().post([window] {
        if (popup_dismissal) popup_dismissal(window);
      }))
    return;
  (void)popup_windows->ShowWindow(window, w32::SW_HIDE);
}

// A focus that leaves the popup (a click elsewhere, another window activated) and a close request dismiss it.
w32::LRESULT popup_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  if (popup_windows == nullptr) return 0;
  switch (message) {
    case w32::WM_KILLFOCUS:
      post_popup_dismissal(window);
      break;
    case w32::WM_CLOSE:
      post_popup_dismissal(window);
      return 0;
    case w32::WM_TIMER:
      if (wparam != kPopupStartTimer) break;
      (void)popup_windows->KillTimer(window, kPopupStartTimer);
      post_popup_dismissal(window);
      return 0;
    default:
      break;
  }
  return popup_windows->DefWindowProcW(window, message, wparam, lparam);
}

std::function<void(const ExtensionPopupBinding&, PopupPageRequest, const PopupRequestResponder&)> popup_requests;

// A popup page's request goes to the engine host's handler unless the host is closing or the page asked too often;
// a request the host queue does not take is refused as well.
void forward_popup_request(const ExtensionPopupBinding& binding, const std::shared_ptr<PopupRequestPace>& pace,
                           platform::Clock* clock, PopupPageRequest request) {
  const auto now = clock != nullptr ? clock->now() : platform::Clock::time_point{};
  if (!admit_popup_request(host_closed(), pace.get(), now))
    return answer_popup_page_request(kPopupRequestRefused, request);
  auto held = std::make_shared<PopupPageRequest>(std::move(request));
  const bool posted = post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [binding, held](EngineHost&) {
    if (!popup_requests) return answer_popup_page_request(kPopupRequestRefused, *held);
    popup_requests(binding, std::move(*held), answer_popup_page_request);
  });
  if (!posted) answer_popup_page_request(kPopupRequestRefused, *held);
}

bool allowed_popup_navigation(std::string_view origin, std::string_view url) {
  return url == kPopupInitialUrl || (!origin.empty() && url.starts_with(origin));
}

}  // namespace extension_popup_host

namespace xph = extension_popup_host;

ExtensionPopupRequest popup_request_of(ExtensionHostTables& tables, const ExtensionPopupInvocation& invocation) {
  ExtensionPopupRequest request;
  request.request_key = invocation.tab;
  request.correlation = invocation.invocation;
  request.owner_generation = invocation.shown_generation;
  request.binding.profile = invocation.profile;
  request.binding.extension = invocation.extension;
  request.binding.tab = invocation.tab;
  request.binding.window = -1;
  if (const ExtensionRuntime* runtime = find_extension_runtime(tables, invocation.profile, invocation.extension)) {
    const ExtensionHostState& record = runtime->host;
    if (record.refreshed_generation != 0 && record.refreshed_generation == invocation.shown_generation)
      request.binding.generation = runtime->key.generation;
    request.binding.window = record.window_id.value_or(-1);
  }
  return request;
}

std::vector<ActionRefreshRequest> refresh_requests_of(const ExtensionHostTables& tables,
                                                      const ExtensionToolbarHost& toolbar,
                                                      const ExtensionActionRefreshCall& call) {
  std::vector<ActionRefreshRequest> requests;
  const auto front = toolbar.fronts.find(call.profile);
  if (front == toolbar.fronts.end() || front->second.generation != call.generation || !front->second.front_tab)
    return requests;
  for (const auto& [index, runtime] : tables.runtimes) {
    if (runtime.key.profile != call.profile) continue;
    requests.push_back({call.profile, *front->second.front_tab, runtime.key.extension, call.generation});
  }
  return requests;
}

void close_profile_popup(ExtensionPopupContext& context, const ViewKey& profile,
                         const std::optional<ViewKey>& extension) {
  const auto& current = context.popups.current;
  if (!current || current->binding.profile != profile) return;
  if (extension && current->binding.extension != *extension) return;
  close_current_extension_popup(context);
}

std::optional<std::pair<std::int32_t, std::int32_t>> popup_size_of_message(std::string_view message) {
  const Json parsed = Json::parse(message, nullptr, false);
  if (!parsed.is_object() || parsed.value("kind", "") != "popup-size") return std::nullopt;
  const auto width = parsed.find("width");
  const auto height = parsed.find("height");
  if (width == parsed.end() || height == parsed.end() || !width->is_number() || !height->is_number())
    return std::nullopt;
  const double w = width->get<double>();
  const double h = height->get<double>();
  if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  return std::pair{static_cast<std::int32_t>(std::ceil(std::clamp(w, xph::kMinPopupSide, xph::kMaxPopupWidth))),
                   static_cast<std::int32_t>(std::ceil(std::clamp(h, xph::kMinPopupSide, xph::kMaxPopupHeight)))};
}

void dismiss_extension_popup(ExtensionPopupContext& context, platform::win32::HWND window) {
  if (!context.popups.current || context.popups.current->host_window != window) return;
  note_extension_popup_closed(context);
}

void set_popup_dismissal(std::function<void(platform::win32::HWND)> dismiss) {
  xph::popup_dismissal = std::move(dismiss);
}

void set_popup_request_handler(
    std::function<void(const ExtensionPopupBinding&, PopupPageRequest, const PopupRequestResponder&)> handler) {
  xph::popup_requests = std::move(handler);
}

std::optional<platform::win32::HWND> create_popup_host_window(platform::win32::WindowSystem& windows,
                                                              platform::win32::HWND owner) {
  namespace w32 = platform::win32;
  xph::popup_windows = &windows;
  // A class registered before stays as it is.
  (void)windows.RegisterClassW(w32::WNDCLASSW{xph::popup_window_proc, kPopupHostWindowClass});
  w32::POINT pointer{};
  if (windows.GetCursorPos(&pointer) == w32::FALSE) pointer = {};
  const w32::HWND window = windows.CreateWindowExW(
      w32::WS_EX_TOOLWINDOW | w32::WS_EX_NOACTIVATE, kPopupHostWindowClass, u"", w32::WS_POPUP, pointer.x, pointer.y,
      static_cast<std::int32_t>(kPopupInitialWidth), static_cast<std::int32_t>(kPopupInitialHeight), owner);
  if (window == w32::kNoWindow) return std::nullopt;
  if (windows.SetTimer(window, kPopupStartTimer, kPopupStartMs, nullptr) == 0) {
    (void)windows.DestroyWindow(window);
    return std::nullopt;
  }
  (void)windows.ShowWindow(window, w32::SW_SHOWNOACTIVATE);
  return window;
}

void run_popup_shown_task(platform::webview2::WebView& web_view, const std::shared_ptr<bool>& alive) {
  if (!alive || !*alive) return;
  (void)web_view.ExecuteScript(std::string(kPopupShownScript), [](platform::webview2::Hr, std::string) {});
}

std::expected<BuiltExtensionPopup, std::string> build_extension_popup_view(
    ContentViewBuilder& builder, platform::win32::WindowSystem& windows,
    const std::shared_ptr<platform::webview2::Environment>& environment, ExtensionPopupBuild build) {
  namespace wv = platform::webview2;
  if (!environment) return std::unexpected(wv::hr_text(wv::E_POINTER));
  ViewConstructionRequest request;
  request.profile = build.binding.profile;
  request.target_window = build.host_window;
  request.target_admits = [origin = build.origin](std::string_view url) {
    return xph::allowed_popup_navigation(origin, url);
  };
  ContentViewBuild content;
  content.captured = environment;
  // The page's own requests: a window it opens and its closing.
  content.handlers.close_requested = [binding = build.binding, pace = build.pace, clock = build.clock] {
    xph::forward_popup_request(binding, pace, clock, PopupPageRequest{});
  };
  content.handlers.new_window = [binding = build.binding, pace = build.pace, clock = build.clock](
                                    std::string_view uri,
                                    std::shared_ptr<platform::webview2::NewWindowRequestedEventArgs> request,
                                    std::shared_ptr<platform::webview2::Deferral> deferral) {
    xph::forward_popup_request(
        binding, pace, clock,
        PopupPageRequest{PopupPageRequestKind::OpenWindow, std::string(uri), std::move(request), std::move(deferral)});
  };
  auto built = builder.build_view(request, content);
  if (!built) return std::unexpected(std::move(built.error()));
  BuiltExtensionPopup popup{built->controller, built->web_view, built->host_record};
  if (const auto record = std::static_pointer_cast<webview_host::WebViewRecord>(built->host_record))
    popup.container = record->hosted.container;
  return configure_extension_popup_view(windows, std::move(popup), std::move(build));
}

std::expected<BuiltExtensionPopup, std::string> configure_extension_popup_view(platform::win32::WindowSystem& windows,
                                                                               BuiltExtensionPopup built,
                                                                               ExtensionPopupBuild build) {
  namespace wv = platform::webview2;
  namespace w32 = platform::win32;
  if (!built.web_view || !built.controller) return std::unexpected(wv::hr_text(wv::E_POINTER));
  wv::WebView& view = *built.web_view;
  wv::Controller& controller = *built.controller;

  for (std::string& script : build.main_frame_scripts) {
    if (const wv::Hr hr = view.AddScriptToExecuteOnDocumentCreated(std::move(script), [](wv::Hr, std::string) {});
        hr.failed()) {
      // The view goes with its failure: the popup task only knows of views it was given.
      (void)controller.Close();
      return std::unexpected(wv::hr_text(hr));
    }
  }
  if (auto second = controller.as_Controller2(); second && *second != nullptr) {
    (void)(*second)->put_DefaultBackgroundColor(
        wv::Color{255, build.background_red, build.background_green, build.background_blue});
  }
  const auto width = static_cast<std::int32_t>(build.width);
  const auto height = static_cast<std::int32_t>(build.height);
  (void)controller.put_Bounds(w32::RECT{0, 0, width, height});
  const w32::HWND container = built.container;
  if (container != w32::kNoWindow) {
    (void)windows.SetWindowPos(container, w32::kNoWindow, 0, 0, width, height, w32::SWP_NOZORDER | w32::SWP_NOACTIVATE);
    (void)windows.ShowWindow(container, w32::SW_SHOWNA);
  }
  (void)controller.put_IsVisible(true);

  const std::weak_ptr<wv::Controller> weak_controller = built.controller;
  const w32::HWND host_window = build.host_window;
  // The page's own size, as its presentation script measures it, becomes the popup's.
  (void)view.add_WebMessageReceived([alive = build.alive, weak_controller, host_window, container, &windows](
                                        wv::WebView&, wv::WebMessageReceivedEventArgs& args) {
    if (!alive || !*alive) return wv::S_OK;
    const auto text = args.TryGetWebMessageAsString();
    if (!text) return wv::S_OK;
    const auto size = popup_size_of_message(*text);
    if (!size) return wv::S_OK;
    for (const w32::HWND window : {host_window, container}) {
      if (window != w32::kNoWindow)
        (void)windows.SetWindowPos(window, w32::kNoWindow, 0, 0, size->first, size->second,
                                   w32::SWP_NOMOVE | w32::SWP_NOZORDER | w32::SWP_NOACTIVATE);
    }
    if (const auto held = weak_controller.lock()) (void)held->put_Bounds(w32::RECT{0, 0, size->first, size->second});
    return wv::S_OK;
  });
  (void)view.add_NavigationStarting([origin = build.origin](wv::WebView&, wv::NavigationStartingEventArgs& args) {
    const auto uri = args.get_Uri();
    if (!uri || !xph::allowed_popup_navigation(origin, *uri)) (void)args.put_Cancel(true);
    return wv::S_OK;
  });
  // Shown once: the first popup page that finished loading fades in.
  // Shown, it takes the focus: the person works in it until it loses the focus again. The keyboard goes into the
  // page itself, not only to the window around it, so that the page hears the person's keys.
  (void)view.add_NavigationCompleted([alive = build.alive, origin = build.origin, shown = std::make_shared<bool>(false),
                                      host_window, weak_controller, &windows](wv::WebView& web_view,
                                                                              wv::NavigationCompletedEventArgs& args) {
    const auto success = args.get_IsSuccess();
    const auto source = web_view.get_Source();
    if (*shown || !success || !*success || !source || !source->starts_with(origin)) return wv::S_OK;
    *shown = true;
    (void)windows.KillTimer(host_window, kPopupStartTimer);
    if (*alive) {
      (void)windows.SetForegroundWindow(host_window);
      if (const auto held = weak_controller.lock()) (void)held->MoveFocus(wv::MoveFocusReason::PROGRAMMATIC);
    }
    run_popup_shown_task(web_view, alive);
    return wv::S_OK;
  });
  return built;
}

HostExtensionPopupNative::HostExtensionPopupNative(EngineHost& host, ContentViewBuilder& builder,
                                                   platform::win32::WindowSystem& windows,
                                                   platform::win32::HWND owner)
    : host_(host), builder_(builder), windows_(windows), owner_(owner) {}

bool HostExtensionPopupNative::tab_listed(const ViewKey& profile, std::uint64_t, const ViewKey& tab) {
  const auto& profiles = host_.view_tasks().view_profiles;
  const auto found = profiles.find(tab);
  return found != profiles.end() && found->second == profile && view_exists(tab);
}

bool HostExtensionPopupNative::profile_is_blocked(const ViewKey& profile) {
  return engine::profile_is_blocked(host_.view_construction(), profile);
}

bool HostExtensionPopupNative::view_exists(const ViewKey& view) {
  const auto found = host_.views().find(view);
  return found != host_.views().end() && found->second.web_view != nullptr;
}

std::expected<std::int64_t, std::string> HostExtensionPopupNative::window_of_view(const ViewKey& view) {
  const auto found = host_.views().find(view);
  if (found == host_.views().end() || !found->second.web_view)
    return std::unexpected(std::string(kNativeTabIdentityText));
  return view_window_for_target(*found->second.web_view, windows_.loop());
}

std::optional<platform::win32::HWND> HostExtensionPopupNative::create_popup_host_window(std::int64_t) {
  return engine::create_popup_host_window(windows_, owner_);
}

void HostExtensionPopupNative::remove_popup_host_window(platform::win32::HWND window) {
  (void)windows_.DestroyWindow(window);
}

bool HostExtensionPopupNative::popup_environment_ready(const ViewKey& profile) {
  const auto& captured = host_.view_construction().captured_environments;
  const auto found = captured.find(profile);
  return found != captured.end() && found->second.environment != nullptr;
}

std::expected<BuiltExtensionPopup, std::string> HostExtensionPopupNative::build_popup_view(ExtensionPopupBuild build) {
  const auto& captured = host_.view_construction().captured_environments;
  const auto found = captured.find(build.binding.profile);
  if (found == captured.end()) return std::unexpected(std::string(kNativeEnvironmentUnavailableText));
  return build_extension_popup_view(builder_, windows_, found->second.environment, std::move(build));
}

void HostExtensionPopupNative::restore_owner_foreground(const OpenExtensionPopup& popup) {
  if (owner_ != platform::win32::kNoWindow && windows_.GetForegroundWindow() == popup.host_window)
    (void)windows_.SetForegroundWindow(owner_);
}

bool HostExtensionPopupNative::popup_holds_foreground(const OpenExtensionPopup& popup) {
  return popup.host_window != platform::win32::kNoWindow && windows_.GetForegroundWindow() == popup.host_window;
}

bool HostExtensionPopupNative::open_popup_page_window(const ExtensionPopupBinding& binding,
                                                      PopupPageRequest& request) {
  const auto& services = host_.view_construction().new_windows;
  const auto& views = host_.view_tasks().views;
  const auto tab = views.find(binding.tab);
  if (!services || !request.window || !request.deferral || tab == views.end() || !tab->second.native.handler_state)
    return false;
  // The popup's tab opens it: the new tab comes beside it in the same profile, offered to the shell as any other.
  static_cast<void>(
      services->open_window_for_request(*tab->second.native.handler_state, request.url, *request.window, request.deferral));
  return request.deferral == nullptr;
}

bool HostExtensionPopupNative::host_view_registered(const ViewKey& profile, std::uint64_t owner_generation,
                                                    const ViewKey& view) {
  return tab_listed(profile, owner_generation, view);
}

}  // namespace nomvel::engine
