/*
 * Opens an extension's popup under a toolbar button, sizes it to its page and closes it when focus
 * or the browser window moves away. create_popup_host_window makes the frame window,
 * build_extension_popup_view puts a web view in it, and show_extension_popup_task hands it the
 * focus once a page of the extension has loaded. Window procedures and page events don't close the
 * popup themselves: they post to a queue, and handlers installed through the two setters act
 * later. The placement record made with the window is reused for each later size.
 * HostExtensionPopupNative ties these steps to the engine host's tables.
 */
#include "nomvel/engine/extension_popup_host.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/webview_construction.hpp"

namespace nomvel::engine {

namespace extension_popup_host {

namespace wv = platform::webview2;
namespace w32 = platform::win32;
using Json = nlohmann::json;

// These limits apply to the page's size before scaling, so at 150 percent a page may be up to 1200
// by 900 device pixels.
constexpr double kMinPopupSide = 25;
constexpr double kMaxPopupWidth = 800;
constexpr double kMaxPopupHeight = 600;
// The window is made this size and placed for its first page size at once.
constexpr std::int32_t kPopupMadeWidth = 402;
constexpr std::int32_t kPopupMadeHeight = 27;
// Between the button and the popup, in device-independent pixels.
constexpr double kPopupGap = 6;

// Device pixels per device-independent pixel of a window; a DPI below 97 counts as 96.
double popup_scale(w32::UINT dpi) { return static_cast<double>(std::max<w32::UINT>(dpi, 96)) / 96.0; }

// A pixel value kept inside 32 bits; a value that is no number is 0.
std::int32_t saturated_pixels(double value) {
  // std::clamp passes a NaN through, and converting that to an integer is undefined, so it is
  // caught first. Infinities need no such check, as the clamp turns them into the nearest 32-bit
  // limit.
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// Reads the thread's last error, so it has to be called straight after the failing call, before
// another Win32 call replaces the code.
std::string last_error_text() { return "Win32 error " + std::to_string(w32::GetLastError()); }

w32::LRESULT popup_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam);

// A window procedure gets no context of its own, so it finds the window system here. It must be
// set before the first popup window is created, because messages arrive while CreateWindowExW is
// still running.
w32::WindowSystem* popup_windows = nullptr;  // the window system the class was registered with
// Looked up when a posted dismissal runs, not when it is posted, so a handler that was replaced in
// between is not called.
std::function<void(w32::HWND)> popup_dismissal;

// Dismissal is posted because it may end in the window's destruction, which must not happen inside
// a message that window or its owner is still handling. The task carries just the handle, and
// several messages may each post one for the same popup, so the receiver has to compare the handle
// with the popup it holds. If the loop takes no more tasks, the window is at least hidden.
void post_popup_dismissal(w32::WindowSystem& windows, w32::HWND window) {
  if (windows.loop().post([window] {
        if (popup_dismissal) popup_dismissal(window);
      }))
    return;
  (void)windows.ShowWindow(window, w32::SW_HIDE);
}

// The popup's handle doubles as the subclass id. The owner's procedure gets it back with every
// message and so knows which popup to dismiss, and removing one popup's watch leaves another's on
// the same owner in place.
w32::UINT_PTR owner_watch_id(w32::HWND popup) { return static_cast<w32::UINT_PTR>(popup); }

// The browser window a popup hangs from: once it moves, is sized, is taken into a move or size by the person, meets
// another DPI or goes, the popup's button is no longer where the popup stands, so the popup goes. Only the dismissal
// is posted here; the host closes the popup from its queue. A browser window that goes takes its watch with it, and
// every message still reaches the browser window's own procedure.
w32::LRESULT popup_owner_subclass_proc(w32::HWND owner, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam,
                                       w32::UINT_PTR popup, w32::DWORD_PTR ref_data) {
  // The reference data is the bare address given to SetWindowSubclass, so the window system must
  // outlive the watch.
  auto& windows = *reinterpret_cast<w32::WindowSystem*>(ref_data);
  switch (message) {
    // A subclass may be removed from inside its own call; DefSubclassProc below still passes this
    // message on.
    case w32::WM_DESTROY:
      (void)windows.RemoveWindowSubclass(owner, popup_owner_subclass_proc, popup);
      post_popup_dismissal(windows, static_cast<w32::HWND>(popup));
      break;
    case w32::WM_MOVE:
    case w32::WM_SIZE:
    case w32::WM_ENTERSIZEMOVE:
    case w32::WM_DPICHANGED:
      post_popup_dismissal(windows, static_cast<w32::HWND>(popup));
      break;
    default:
      break;
  }
  return windows.DefSubclassProc(owner, message, wparam, lparam);
}

// A focus that leaves the popup (a click elsewhere, another window activated) and a close request dismiss it.
w32::LRESULT popup_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  // Without a window system there is no default procedure to forward to.
  if (popup_windows == nullptr) return 0;
  switch (message) {
    case w32::WM_KILLFOCUS:
      post_popup_dismissal(*popup_windows, window);
      break;
    // Returning 0 keeps the message from DefWindowProcW, which would destroy the window at once
    // while the host still has a record of it.
    case w32::WM_CLOSE:
      post_popup_dismissal(*popup_windows, window);
      return 0;
    case w32::WM_TIMER:
      // The start timer runs from the window's creation until show_extension_popup_task stops it.
      // If it fires, no page became ready within kPopupStartMs and the popup is dismissed. A Win32
      // timer repeats, so it is stopped before the dismissal is posted.
      if (wparam != kPopupStartTimer) break;
      (void)popup_windows->KillTimer(window, kPopupStartTimer);
      post_popup_dismissal(*popup_windows, window);
      return 0;
    default:
      break;
  }
  return popup_windows->DefWindowProcW(window, message, wparam, lparam);
}

// Called on the engine host's queue with the responder it must use to answer the request.
std::function<void(const ExtensionPopupBinding&, PopupPageRequest, const PopupRequestResponder&)> popup_requests;

// A popup page's request goes to the engine host's handler unless the host is closing or the page asked too often;
// a request the host queue does not take is refused as well. Whether the popup is in front is read here, as the
// page asks: by the time the host comes to the request, a window it opens may have taken the foreground.
void forward_popup_request(const ExtensionPopupBinding& binding, const std::shared_ptr<PopupRequestPace>& pace,
                           platform::Clock* clock, w32::WindowSystem& windows, w32::HWND host_window,
                           PopupPageRequest request) {
  request.in_front_when_asked = host_window != w32::kNoWindow && windows.GetForegroundWindow() == host_window;
  // Without a clock every request carries the same time, the clock's zero point.
  const auto now = clock != nullptr ? clock->now() : platform::Clock::time_point{};
  if (!admit_popup_request(host_closed(), pace.get(), now))
    return answer_popup_page_request(kPopupRequestRefused, request);
  // Shared between the posted task and this function, so that a request the queue turns down is
  // still here to be refused below.
  auto held = std::make_shared<PopupPageRequest>(std::move(request));
  // The handler is tested when the task runs, since it may be set or cleared while the request
  // waits. Each way out of this function either refuses the request or passes it to the handler,
  // so the page's event is not left without an answer here.
  const bool posted = post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [binding, held](EngineHost&) {
    if (!popup_requests) return answer_popup_page_request(kPopupRequestRefused, *held);
    popup_requests(binding, std::move(*held), answer_popup_page_request);
  });
  if (!posted) answer_popup_page_request(kPopupRequestRefused, *held);
}

// The popup's window placed for the page's size, and the page inside its frame.
bool fit_popup_page(w32::WindowSystem& windows, const PopupWindowRecord& popup, w32::HWND container,
                    wv::Controller& controller, double width, double height) {
  // If the window can't be placed, the container and the controller keep their earlier bounds.
  const auto inside = place_popup_window(windows, popup, width, height);
  if (!inside) return false;
  // The container starts at (1, 1) in the popup window, which leaves the one-pixel frame visible
  // around it. For a window of 402 by 302 it gets 400 by 300. The controller's bounds count from
  // the container's corner and so start at 0.
  if (container != w32::kNoWindow) {
    (void)windows.SetWindowPos(container, w32::kNoWindow, 1, 1, inside->first, inside->second,
                               w32::SWP_NOZORDER | w32::SWP_NOACTIVATE);
  }
  (void)controller.put_Bounds(w32::RECT{0, 0, inside->first, inside->second});
  return true;
}

// Every string starts with an empty one, so an empty origin is tested for and leaves the initial
// URL as the sole page allowed.
bool allowed_popup_navigation(std::string_view origin, std::string_view url) {
  return url == kPopupInitialUrl || (!origin.empty() && url.starts_with(origin));
}

}  // namespace extension_popup_host

namespace xph = extension_popup_host;

// Turns a click on a toolbar button into a popup request. An extension without a runtime still
// gives a request, with window -1 and the binding's generation left at its default.
ExtensionPopupRequest popup_request_of(ExtensionHostTables& tables, const ExtensionPopupInvocation& invocation) {
  ExtensionPopupRequest request;
  request.request_key = invocation.tab;
  request.correlation = invocation.invocation;
  request.owner_generation = invocation.shown_generation;
  request.binding.profile = invocation.profile;
  request.binding.extension = invocation.extension;
  request.binding.tab = invocation.tab;
  request.binding.window = -1;
  request.anchor = invocation.anchor;
  if (const ExtensionRuntime* runtime = find_extension_runtime(tables, invocation.profile, invocation.extension)) {
    const ExtensionHostState& record = runtime->host;
    // The runtime's generation is bound only if the toolbar state the person clicked on is the one
    // last refreshed. With a refreshed generation of 4 and a click on generation 3 the field stays
    // unset, as it does for 0, which counts as not yet refreshed.
    if (record.refreshed_generation != 0 && record.refreshed_generation == invocation.shown_generation)
      request.binding.generation = runtime->key.generation;
    request.binding.window = record.window_id.value_or(-1);
  }
  return request;
}

// Builds one refresh request for each extension runtime of the profile, all aimed at the profile's
// front tab. The list is empty if the profile has no front entry, if that entry lacks a tab, or if
// its generation differs from the call's, which means the call is out of date.
std::vector<ActionRefreshRequest> refresh_requests_of(const ExtensionHostTables& tables,
                                                      const ExtensionToolbarHost& toolbar,
                                                      const ExtensionActionRefreshCall& call) {
  std::vector<ActionRefreshRequest> requests;
  const auto front = toolbar.fronts.find(call.profile);
  if (front == toolbar.fronts.end() || front->second.generation != call.generation || !front->second.front_tab)
    return requests;
  for (const auto& [index, runtime] : tables.runtimes) {
    // The table holds the runtimes of all profiles together.
    if (runtime.key.profile != call.profile) continue;
    requests.push_back({call.profile, *front->second.front_tab, runtime.key.extension, call.generation});
  }
  return requests;
}

// Closes the open popup if it belongs to the profile and, when an extension is named, to that
// extension. Without one, a popup of any extension in the profile is closed.
void close_profile_popup(ExtensionPopupContext& context, const ViewKey& profile,
                         const std::optional<ViewKey>& extension) {
  // A reference into the context, so nothing may read it once the popup has been closed.
  const auto& current = context.popups.current;
  if (!current || current->binding.profile != profile) return;
  if (extension && current->binding.extension != *extension) return;
  close_current_extension_popup(context);
}

std::optional<std::pair<std::int32_t, std::int32_t>> popup_size_of_message(std::string_view message) {
  // With exceptions turned off, malformed text becomes a discarded value, which is no object and
  // is ignored like any message of another kind.
  const xph::Json parsed = xph::Json::parse(message, nullptr, false);
  if (!parsed.is_object() || parsed.value("kind", "") != "popup-size") return std::nullopt;
  const auto width = parsed.find("width");
  const auto height = parsed.find("height");
  if (width == parsed.end() || height == parsed.end() || !width->is_number() || !height->is_number())
    return std::nullopt;
  const double w = width->get<double>();
  const double h = height->get<double>();
  // Refused here, because the clamp below would turn an infinite size into the largest popup.
  if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  // Rounding up keeps a fractional page from being cut, and as the limits are whole numbers it
  // can't pass them. A page of 320.2 by 900 gives 321 by 600, and a side of 10 gives 25.
  return std::pair{static_cast<std::int32_t>(std::ceil(std::clamp(w, xph::kMinPopupSide, xph::kMaxPopupWidth))),
                   static_cast<std::int32_t>(std::ceil(std::clamp(h, xph::kMinPopupSide, xph::kMaxPopupHeight)))};
}

// A dismissal arrives some time after it was posted. By then another popup may be open, and the
// handle comparison keeps that one from being closed by mistake.
void dismiss_extension_popup(ExtensionPopupContext& context, platform::win32::HWND window) {
  if (!context.popups.current || context.popups.current->host_window != window) return;
  note_extension_popup_closed(context);
}

// With an empty function, posted dismissals do nothing.
void set_popup_dismissal(std::function<void(platform::win32::HWND)> dismiss) {
  xph::popup_dismissal = std::move(dismiss);
}

// With an empty function, page requests are answered with kPopupRequestRefused.
void set_popup_request_handler(
    std::function<void(const ExtensionPopupBinding&, PopupPageRequest, const PopupRequestResponder&)> handler) {
  xph::popup_requests = std::move(handler);
}

// Makes the window, watches its owner, starts the start timer, gives it its first place and shows
// it without activating it. On failure nothing stays behind: before the window exists an error is
// returned directly, and afterwards the fail helper removes the window and the watch first. On
// success the caller owns the window and must end it with remove_popup_host_window.
std::expected<PopupWindowRecord, std::string> create_popup_host_window(platform::win32::WindowSystem& windows,
                                                                       platform::win32::HWND owner,
                                                                       const PopupAnchor& anchor) {
  namespace w32 = platform::win32;
  xph::popup_windows = &windows;
  // A class registered before stays as it is.
  (void)windows.RegisterClassW(w32::WNDCLASSW{xph::popup_window_proc, kPopupHostWindowClass});
  // The button in screen pixels.
  const double scale = xph::popup_scale(windows.GetDpiForWindow(owner));
  // The anchor comes in device-independent pixels from the corner of the owner's client area. At
  // 144 DPI the scale is 1.5, so an x of 100.4 becomes 151; ClientToScreen then moves the point to
  // screen coordinates in place.
  w32::POINT origin{xph::saturated_pixels(std::round(anchor.x * scale)),
                    xph::saturated_pixels(std::round(anchor.y * scale))};
  if (owner == w32::kNoWindow || windows.ClientToScreen(owner, &origin) == w32::FALSE)
    return std::unexpected(std::string(kPopupAnchorFailedText));
  PopupWindowRecord popup;
  popup.owner = owner;
  // The corner is already in screen pixels, so only the width and height are scaled before they
  // are added. Each edge is held inside 32 bits, as the sum could otherwise overflow.
  popup.anchor = w32::RECT{
      origin.x, origin.y,
      xph::saturated_pixels(static_cast<double>(origin.x) + std::round(anchor.width * scale)),
      xph::saturated_pixels(static_cast<double>(origin.y) + std::round(anchor.height * scale))};
  // Being owned keeps the popup above the browser window, and the tool window style keeps it off
  // the taskbar. It must not activate yet: the person stays in the browser window until the page
  // is ready.
  popup.window =
      windows.CreateWindowExW(w32::WS_EX_TOOLWINDOW | w32::WS_EX_NOACTIVATE, kPopupHostWindowClass, u"",
                              w32::WS_POPUP, origin.x, origin.y, xph::kPopupMadeWidth, xph::kPopupMadeHeight, owner);
  // The error text is taken before any clean-up call can change the last error.
  if (popup.window == w32::kNoWindow) return std::unexpected(xph::last_error_text());
  const auto fail = [&](std::string text) -> std::expected<PopupWindowRecord, std::string> {
    (void)remove_popup_host_window(windows, popup);
    return std::unexpected(std::move(text));
  };
  (void)windows.display().set_title(popup.window, kPopupHostWindowTitle);
  // What shows around the page is its frame.
  (void)windows.FillClientRect(popup.window, kPopupFrameColour);
  // Without the watch the popup would stay where it was when the browser window moves, so a
  // failure here gives up the whole popup.
  if (windows.SetWindowSubclass(owner, xph::popup_owner_subclass_proc, xph::owner_watch_id(popup.window),
                                reinterpret_cast<w32::DWORD_PTR>(&windows)) == w32::FALSE)
    return fail(std::string(kPopupOwnerUnwatchedText));
  // No callback is passed, so the timer arrives as WM_TIMER in popup_window_proc. Without it, a
  // page that never finishes loading would leave its popup open with no limit.
  if (windows.SetTimer(popup.window, kPopupStartTimer, kPopupStartMs, nullptr) == 0)
    return fail(std::string(kPopupStartUnboundedText));
  if (auto placed = place_popup_window(windows, popup, kPopupInitialWidth, kPopupInitialHeight); !placed)
    return fail(std::move(placed.error()));
  (void)windows.ShowWindow(popup.window, w32::SW_SHOWNOACTIVATE);
  return popup;
}

// The watch goes first, so that a message to the owner can't post a dismissal for a window that
// has already been destroyed. Returns ERROR_SUCCESS or the error of the failed destruction.
platform::win32::DWORD remove_popup_host_window(platform::win32::WindowSystem& windows,
                                                const PopupWindowRecord& popup) {
  namespace w32 = platform::win32;
  // A browser window that went already took its watch with it.
  (void)windows.RemoveWindowSubclass(popup.owner, xph::popup_owner_subclass_proc, xph::owner_watch_id(popup.window));
  if (windows.DestroyWindow(popup.window) == w32::FALSE) return w32::GetLastError();
  return w32::ERROR_SUCCESS;
}

// Pure geometry: the popup's screen rectangle for a button, a work area and a page size. Sums are
// done in 64 bits, because edges near the 32-bit limits would overflow, and are brought back into
// range at the end. Width and height must not be NaN; place_popup_window sees to that.
platform::win32::RECT popup_window_rect(const platform::win32::RECT& anchor, const platform::win32::RECT& work_area,
                                        double scale, double width, double height) {
  namespace w32 = platform::win32;
  // The limits are applied before the scale, which makes them device-independent, and rounding up
  // avoids cutting off the page's last pixel.
  const auto scaled = [scale](double side, double most) {
    return std::int64_t{xph::saturated_pixels(std::ceil(std::clamp(side, xph::kMinPopupSide, most) * scale))};
  };
  const std::int64_t gap = xph::saturated_pixels(std::round(xph::kPopupGap * scale));
  // A one-pixel frame on each side, and never more than the work area holds.
  const std::int64_t w = std::min(scaled(width, xph::kMaxPopupWidth) + 2, std::max<std::int64_t>(work_area.width(), 1));
  const std::int64_t h =
      std::min(scaled(height, xph::kMaxPopupHeight) + 2, std::max<std::int64_t>(work_area.height(), 1));
  // The popup lines up with the button's left edge, or with its right edge if there is more room
  // on the left. For a button from 1000 to 1028 in a work area from 0 to 1920, the right has 892
  // and the left 1000, so a popup 302 wide starts at 1028 - 302 = 726.
  std::int64_t left = anchor.left;
  if (std::int64_t{work_area.right} - anchor.right < std::int64_t{anchor.left} - work_area.left) left = anchor.right - w;
  std::int64_t top = std::int64_t{anchor.bottom} + gap;
  // Below the button if it fits, otherwise above. With a work area ending at 1040, a button from
  // 1000 to 1028, a gap of 6 and a height of 402, the bottom would be 1436, so the top becomes
  // 1000 - 6 - 402 = 592.
  if (top + h > work_area.bottom) top = std::int64_t{anchor.top} - gap - h;
  // Pushes the popup back inside the work area when neither side has room, even if it then covers
  // part of the button.
  left = std::max<std::int64_t>(work_area.left, std::min(left, work_area.right - w));
  top = std::max<std::int64_t>(work_area.top, std::min(top, work_area.bottom - h));
  const auto at = [](std::int64_t value) { return xph::saturated_pixels(static_cast<double>(value)); };
  return w32::RECT{at(left), at(top), at(left + w), at(top + h)};
}

// Moves and sizes the popup window for a page size in device-independent pixels and returns what
// is left inside the frame, in device pixels. That can be less than the page asked for, because of
// the size limits and the work area.
std::expected<std::pair<std::int32_t, std::int32_t>, std::string> place_popup_window(
    platform::win32::WindowSystem& windows, const PopupWindowRecord& popup, double width, double height) {
  namespace w32 = platform::win32;
  if (!std::isfinite(width) || !std::isfinite(height)) return std::unexpected(std::string(kPopupInvalidSizeText));
  const double scale = xph::popup_scale(windows.GetDpiForWindow(popup.window));
  w32::MONITORINFO monitor{};
  // The monitor is chosen by the button's corner, not by the popup, whose position is still to be
  // worked out. Asking for the nearest one gives a monitor even if that corner is off screen.
  const w32::HMONITOR nearest =
      windows.MonitorFromPoint(w32::POINT{popup.anchor.left, popup.anchor.top}, w32::MONITOR_DEFAULTTONEAREST);
  if (windows.GetMonitorInfoW(nearest, &monitor) == w32::FALSE)
    return std::unexpected(std::string(kPopupWorkAreaText));
  const w32::RECT placed = popup_window_rect(popup.anchor, monitor.rcWork, scale, width, height);
  if (windows.SetWindowPos(popup.window, w32::kNoWindow, placed.left, placed.top, placed.width(), placed.height(),
                           w32::SWP_NOACTIVATE | w32::SWP_NOZORDER) == w32::FALSE)
    return std::unexpected(xph::last_error_text());
  // Takes off the frame pixels that popup_window_rect added, so a window 402 wide leaves 400 for
  // the page.
  return std::pair{placed.width() - 2, placed.height() - 2};
}

// Reveals the popup at most once. The alive flag is tested first, since a page event can still
// arrive after the host has let the popup go.
PopupShown show_extension_popup_task(platform::win32::WindowSystem& windows, PopupShowing& showing,
                                     platform::webview2::WebView& web_view) {
  namespace w32 = platform::win32;
  if (!showing.alive || !*showing.alive) return PopupShown::Gone;
  if (showing.shown) return PopupShown::AlreadyShown;
  // Set before the foreground test, so a popup dismissed below also counts as handled and a later
  // page load can't bring it up again.
  showing.shown = true;
  (void)windows.KillTimer(showing.host_window, kPopupStartTimer);
  // If the person has moved to some other window while the page loaded, taking the foreground
  // would interrupt them, so the popup is dismissed instead.
  const w32::HWND front = windows.GetForegroundWindow();
  if (front != showing.host_window && front != showing.owner) {
    xph::post_popup_dismissal(windows, showing.host_window);
    return PopupShown::Dismissed;
  }
  (void)windows.ShowWindow(showing.host_window, w32::SW_SHOW);
  (void)windows.SetForegroundWindow(showing.host_window);
  // The controller may have gone in the meantime, in which case the focus stays with the window.
  if (const auto held = showing.controller.lock())
    (void)held->MoveFocus(platform::webview2::MoveFocusReason::PROGRAMMATIC);
  (void)web_view.ExecuteScript(std::string(kPopupShownScript), [](platform::webview2::Hr, std::string) {});
  return PopupShown::Shown;
}

// Has the builder create the web view inside the popup window, then passes it to
// configure_extension_popup_view. The window system is captured by reference in the page handlers,
// so it must outlive the view.
std::expected<BuiltExtensionPopup, std::string> build_extension_popup_view(
    ContentViewBuilder& builder, platform::win32::WindowSystem& windows,
    const std::shared_ptr<platform::webview2::Environment>& environment, ExtensionPopupBuild build) {
  namespace wv = platform::webview2;
  if (!environment) return std::unexpected(wv::hr_text(wv::E_POINTER));
  ViewConstructionRequest request;
  request.profile = build.binding.profile;
  request.target_window = build.host_window;
  // The same rule that NavigationStarting applies later, handed to the builder as its test for
  // target URLs.
  request.target_admits = [origin = build.origin](std::string_view url) {
    return xph::allowed_popup_navigation(origin, url);
  };
  ContentViewBuild content;
  content.captured = environment;
  // The page's own requests: a window it opens and its closing.
  content.handlers.close_requested = [binding = build.binding, pace = build.pace, clock = build.clock, &windows,
                                      host_window = build.host_window] {
    xph::forward_popup_request(binding, pace, clock, windows, host_window, PopupPageRequest{});
  };
  // The answer comes from the host's queue after this event has returned, so the event arguments
  // and the deferral travel with the request to keep the event open until then.
  content.handlers.new_window = [binding = build.binding, pace = build.pace, clock = build.clock, &windows,
                                 host_window = build.host_window](
                                    std::string_view uri,
                                    std::shared_ptr<platform::webview2::NewWindowRequestedEventArgs> request,
                                    std::shared_ptr<platform::webview2::Deferral> deferral) {
    xph::forward_popup_request(
        binding, pace, clock, windows, host_window,
        PopupPageRequest{PopupPageRequestKind::OpenWindow, std::string(uri), std::move(request), std::move(deferral),
                         std::nullopt});
  };
  auto built = builder.build_view(request, content);
  if (!built) return std::unexpected(std::move(built.error()));
  BuiltExtensionPopup popup{built->controller, built->web_view, built->host_record};
  // The cast is unchecked and relies on the builder storing a WebViewRecord here. Without a record
  // the container keeps its default.
  if (const auto record = std::static_pointer_cast<webview_host::WebViewRecord>(built->host_record))
    popup.container = record->hosted.container;
  return configure_extension_popup_view(windows, std::move(popup), std::move(build));
}

// Sets up scripts, background, size and event handlers on a finished view. No navigation starts
// here, so the caller can load the page once the scripts and handlers are in place.
std::expected<BuiltExtensionPopup, std::string> configure_extension_popup_view(platform::win32::WindowSystem& windows,
                                                                               BuiltExtensionPopup built,
                                                                               ExtensionPopupBuild build) {
  namespace wv = platform::webview2;
  namespace w32 = platform::win32;
  if (!built.web_view || !built.controller) return std::unexpected(wv::hr_text(wv::E_POINTER));
  wv::WebView& view = *built.web_view;
  wv::Controller& controller = *built.controller;

  for (std::string& script : build.main_frame_scripts) {
    // Only an immediate refusal is noticed; the later completion result is ignored.
    if (const wv::Hr hr = view.AddScriptToExecuteOnDocumentCreated(std::move(script), [](wv::Hr, std::string) {});
        hr.failed()) {
      // The view goes with its failure: the popup task only knows of views it was given.
      (void)controller.Close();
      return std::unexpected(wv::hr_text(hr));
    }
  }
  // Runtimes without this interface keep their default background. The alpha of 255 makes the
  // colour opaque.
  if (auto second = controller.as_Controller2(); second && *second != nullptr) {
    (void)(*second)->put_DefaultBackgroundColor(
        wv::Color{255, build.background_red, build.background_green, build.background_blue});
  }
  const w32::HWND container = built.container;
  const w32::HWND host_window = build.host_window;
  // The message handler keeps this copy, so every later size is placed from the button's rectangle
  // as it was when the window was made.
  PopupWindowRecord placement = build.placement;
  placement.window = host_window;
  (void)xph::fit_popup_page(windows, placement, container, controller, build.width, build.height);
  if (container != w32::kNoWindow) (void)windows.ShowWindow(container, w32::SW_SHOWNA);
  (void)controller.put_IsVisible(true);

  // Held weakly because the view's own handlers capture it; a strong reference there would keep
  // the controller alive through its own view.
  const std::weak_ptr<wv::Controller> weak_controller = built.controller;
  // The page's own size, as its presentation script measures it, becomes the popup's: placed again from its button,
  // it may now open above it.
  (void)view.add_WebMessageReceived([alive = build.alive, weak_controller, placement, container, &windows](
                                        wv::WebView&, wv::WebMessageReceivedEventArgs& args) {
    // Messages may still arrive after the popup was closed, when the window handle in the
    // placement is no longer valid.
    if (!alive || !*alive) return wv::S_OK;
    const auto text = args.TryGetWebMessageAsString();
    if (!text) return wv::S_OK;
    const auto size = popup_size_of_message(*text);
    const auto held = weak_controller.lock();
    if (size && held) (void)xph::fit_popup_page(windows, placement, container, *held, size->first, size->second);
    return wv::S_OK;
  });
  (void)view.add_NavigationStarting([origin = build.origin](wv::WebView&, wv::NavigationStartingEventArgs& args) {
    const auto uri = args.get_Uri();
    // A URL that can't be read is cancelled too.
    if (!uri || !xph::allowed_popup_navigation(origin, *uri)) (void)args.put_Cancel(true);
    return wv::S_OK;
  });
  // The page is ready once the first popup page of the extension finished loading. Shown, the popup takes the
  // focus: the person works in it until it loses the focus again. The keyboard goes into the page itself, not only
  // to the window around it, so that the page hears the person's keys.
  auto showing = std::make_shared<PopupShowing>(
      PopupShowing{host_window, build.placement.owner, weak_controller, build.alive, false});
  (void)view.add_NavigationCompleted([origin = build.origin, showing, &windows](
                                         wv::WebView& web_view, wv::NavigationCompletedEventArgs& args) {
    const auto success = args.get_IsSuccess();
    const auto source = web_view.get_Source();
    // A failed load or a page outside the origin leaves the start timer running, so the popup is
    // still dismissed if nothing better follows. Later pages of the extension come through here as
    // well and are stopped by the shown flag.
    if (!success || !*success || !source || !source->starts_with(origin)) return wv::S_OK;
    (void)show_extension_popup_task(windows, *showing, web_view);
    return wv::S_OK;
  });
  return built;
}

// Keeps references only, so the host, the builder and the window system must outlive this object.
HostExtensionPopupNative::HostExtensionPopupNative(EngineHost& host, ContentViewBuilder& builder,
                                                   platform::win32::WindowSystem& windows)
    : host_(host), builder_(builder), windows_(windows) {}

// The tab has to be recorded under this profile and still have a web view. The generation is not
// looked at.
bool HostExtensionPopupNative::tab_listed(const ViewKey& profile, std::uint64_t, const ViewKey& tab) {
  const auto& profiles = host_.view_tasks().view_profiles;
  const auto found = profiles.find(tab);
  return found != profiles.end() && found->second == profile && view_exists(tab);
}

bool HostExtensionPopupNative::profile_is_blocked(const ViewKey& profile) {
  // The qualifier is needed: a bare name would find this member function and not the free one.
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

// The popup's owner is the top-level window around the tab's container. If the tab or its record
// is missing, the owner stays kNoWindow and creation fails on it. The caller learns just that no
// window was made, as the error text is dropped here.
std::optional<PopupWindowRecord> HostExtensionPopupNative::create_popup_host_window(
    const ExtensionPopupRequest& request) {
  namespace w32 = platform::win32;
  w32::HWND owner = w32::kNoWindow;
  const auto& views = host_.view_tasks().views;
  if (const auto tab = views.find(request.binding.tab); tab != views.end()) {
    if (const auto record = std::static_pointer_cast<webview_host::WebViewRecord>(tab->second.native.host_record))
      owner = windows_.GetAncestor(record->hosted.container, w32::GA_ROOT);
  }
  auto made = engine::create_popup_host_window(windows_, owner, request.anchor);
  if (!made) return std::nullopt;
  return *made;
}

void HostExtensionPopupNative::remove_popup_host_window(const PopupWindowRecord& popup) {
  (void)engine::remove_popup_host_window(windows_, popup);
}

bool HostExtensionPopupNative::popup_environment_ready(const ViewKey& profile) {
  const auto& captured = host_.view_construction().captured_environments;
  const auto found = captured.find(profile);
  return found != captured.end() && found->second.environment != nullptr;
}

// A missing entry is reported here, while an entry with a null environment is turned down by
// build_extension_popup_view.
std::expected<BuiltExtensionPopup, std::string> HostExtensionPopupNative::build_popup_view(ExtensionPopupBuild build) {
  const auto& captured = host_.view_construction().captured_environments;
  const auto found = captured.find(build.binding.profile);
  if (found == captured.end()) return std::unexpected(std::string(kNativeEnvironmentUnavailableText));
  return build_extension_popup_view(builder_, windows_, found->second.environment, std::move(build));
}

// The foreground goes back to the browser window only while the popup still has it; otherwise the
// person has already chosen another window, which must stay in front.
void HostExtensionPopupNative::restore_owner_foreground(const OpenExtensionPopup& popup) {
  if (popup.owner != platform::win32::kNoWindow && windows_.GetForegroundWindow() == popup.host_window)
    (void)windows_.SetForegroundWindow(popup.owner);
}

bool HostExtensionPopupNative::popup_holds_foreground(const OpenExtensionPopup& popup) {
  // GetForegroundWindow can return no window at all, which would match a popup that has none
  // without the first test.
  return popup.host_window != platform::win32::kNoWindow && windows_.GetForegroundWindow() == popup.host_window;
}

bool HostExtensionPopupNative::open_popup_page_window(const ExtensionPopupBinding& binding,
                                                      PopupPageRequest& request) {
  // The popup's tab opens it.
  return request.window && open_window_beside_tab(host_, binding.tab, request.url, *request.window, request.deferral);
}

// Opens the URL through the tab's own handler state, as if that tab had asked for the window. The
// result is read from the deferral, which is passed by reference: true means the window service
// took it and will complete the event, false means the caller still holds it and has to answer.
bool open_window_beside_tab(EngineHost& host, const ViewKey& tab, std::string_view url,
                            platform::webview2::NewWindowRequestedEventArgs& request,
                            std::shared_ptr<platform::webview2::Deferral>& deferral) {
  const auto& services = host.view_construction().new_windows;
  const auto& views = host.view_tasks().views;
  const auto found = views.find(tab);
  if (!services || !deferral || found == views.end() || !found->second.native.handler_state) return false;
  static_cast<void>(services->open_window_for_request(*found->second.native.handler_state, url, request, deferral));
  return deferral == nullptr;
}

bool HostExtensionPopupNative::host_view_registered(const ViewKey& profile, std::uint64_t owner_generation,
                                                    const ViewKey& view) {
  return tab_listed(profile, owner_generation, view);
}

}  // namespace nomvel::engine
