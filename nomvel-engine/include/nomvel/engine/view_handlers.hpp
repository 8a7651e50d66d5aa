#pragma once
// The small handlers a content view's web view calls on the UI thread: the context-menu filter (and the desktop's
// page-open windows menu it may hand the request to), site permission decisions, new-window and close requests,
// and the gesture gate that lets an action through only right after a context menu on a link or media. Every
// handler holds shared handles on the view's records only and answers the restrictive outcome when the view is
// gone or a call fails: no menu, deny, block, ignore, refuse.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class ContextMenuRequestedEventArgs;
class ContextMenuTarget;
class Controller;
class Deferral;
class NewWindowRequestedEventArgs;
class PermissionRequestedEventArgs;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// ---- the context menu -------------------------------------------------------------------------------------------

// A menu of more items than this is not shown at all.
inline constexpr std::uint32_t kContextMenuItemLimit = 64;
// An item name longer than this (in UTF-16 units) is never allowed.
inline constexpr std::size_t kContextMenuNameUnitLimit = 128;
// Whether the item of this name stays in a content view's menu (byte for byte).
bool is_allowed_context_menu_item(std::string_view name);

// Whether the last menu of the view was opened on a link or media, and for which document: armed by the menu,
// consumed by the one action it lets through, none again at every new menu.
inline constexpr std::uint8_t kArmingArmed = 0;
inline constexpr std::uint8_t kArmingConsumed = 1;
inline constexpr std::uint8_t kArmingNone = 2;
struct ContextMenuArming {
  std::uint8_t state = kArmingNone;
  std::uint64_t epoch = 0;
};

// The certificate error a view's document failed with: the document (its epoch in the view's cell), the digest
// of the certificate that was refused and, when the routing read it, the site of the address that failed. Once a
// remembered exception lets a certificate of that site through, the record is marked accepted: the view no longer
// holds an error for it.
struct ViewCertificateError {
  std::uint64_t document = 0;
  std::array<std::uint8_t, 32> certificate{};
  std::optional<core::SiteKey> site = std::nullopt;
  bool accepted = false;
  std::string uri{};        // the refused request's address
  std::uint8_t status = 4;  // `certificate_status_code` of its error
};

// The address of the last server certificate the view's routing refused, and the view's latest navigation when it
// did (its epoch in the view's cell): what the view's failure report names for the refused navigation.
struct RefusedCertificateAddress {
  std::uint64_t navigation = 0;
  std::string url;
};

// What the view's handlers share: the view's identity, cell and event target, its controller (for the parent
// window and bounds), the flag that tells the view is the shown one of its window, the arming cell, and the flags
// view construction set.
struct ViewHandlerState {
  ViewKey view_key;
  // The profile the view was built in (its popup allow-list).
  ViewKey profile;
  SharedViewCell cell;
  SharedViewEventTarget target;
  std::weak_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<bool> foreground = std::make_shared<bool>(false);
  std::shared_ptr<ContextMenuArming> arming = std::make_shared<ContextMenuArming>();
  bool permissions = false;         // site permission requests may be decided at all
  bool gestures = false;            // the gesture gate may open
  bool opened_by_script = false;    // the view was opened by a page's script
  // The last certificate error of the view's documents, noted by its certificate routing.
  BorrowCell<std::optional<ViewCertificateError>> certificate_error;
  BorrowCell<std::optional<RefusedCertificateAddress>> refused_certificate_address;
};

// The event target is alive, the foreground flag set, and the root ancestor of the controller's parent window is
// the foreground window (the thread's bound stage calls; false without a binding).
bool is_view_in_foreground(const ViewHandlerState& state);
// Only the window part of that test.
bool is_view_window_in_foreground(const ViewHandlerState& state);

// The bounds of what a context-menu target may give the desktop's menu: a link address of at most 256 UTF-16 units,
// an image address of at most 8,193, each an http or https address of at most 8,192 bytes once parsed, and a
// selection of at most 8,193 units whose words, joined by single spaces, make 1 to 1,024 characters.
inline constexpr std::size_t kContextMenuLinkUnits = 256;
inline constexpr std::size_t kContextMenuSourceUnits = 8193;
inline constexpr std::size_t kContextMenuUrlBytes = 8192;
inline constexpr std::size_t kContextMenuSelectionUnits = 8193;
inline constexpr std::size_t kContextMenuSelectionChars = 1024;

// What a context-menu target says, gathered for the desktop's menu: the image address only for an image.
struct ContextMenuTargetDetails {
  platform::webview2::ContextMenuTargetKind kind = platform::webview2::ContextMenuTargetKind::PAGE;
  std::optional<std::string> link_uri;
  std::string page_uri;
  std::optional<std::string> source_uri;
  std::optional<std::string> selection;
};
// None when the target's kind or page cannot be read; a part out of its bounds, or unreadable, is absent.
std::optional<ContextMenuTargetDetails> context_menu_target_details(platform::webview2::ContextMenuTarget& target);

// The desktop's page-open windows menu, waiting for the user's choice. Dropping it completes the request's
// deferral, so WebView2 is answered in every case.
struct PendingWindowsMenu {
  SharedViewEventTarget target;
  ViewKey view_key;
  ContextMenuTargetDetails details;
  platform::win32::HWND root_window = platform::win32::kNoWindow;
  platform::win32::POINT screen_position;
  std::shared_ptr<platform::webview2::ContextMenuRequestedEventArgs> args;
  std::shared_ptr<platform::webview2::Deferral> deferral;

  PendingWindowsMenu() = default;
  PendingWindowsMenu(PendingWindowsMenu&&) = default;
  PendingWindowsMenu& operator=(PendingWindowsMenu&& other) noexcept;
  PendingWindowsMenu(const PendingWindowsMenu&) = delete;
  PendingWindowsMenu& operator=(const PendingWindowsMenu&) = delete;
  ~PendingWindowsMenu();
};

// The desktop's native menu integration.
class WindowsMenuHandler {
 public:
  virtual ~WindowsMenuHandler() = default;
  // Asked to show its menu for the request just stored as pending; true when it took the request (the pending
  // record then waits for the user's choice).
  virtual bool show_windows_menu(ViewKey view, const ContextMenuTargetDetails& details,
                                 platform::win32::HWND root_window, platform::win32::POINT screen_position) = 0;
};

// The thread's handler, kept until the thread ends; a new one replaces the previous.
void install_windows_menu_handler(std::shared_ptr<WindowsMenuHandler> handler);
bool windows_menu_handler_missing();
std::shared_ptr<WindowsMenuHandler> windows_menu_handler();
// The thread's one pending menu: storing gives back the previous record (whose drop completes its deferral).
std::optional<PendingWindowsMenu> store_pending_windows_menu(PendingWindowsMenu record);
std::optional<PendingWindowsMenu> take_pending_windows_menu();
// Takes the pending record out, clears the handled mark on its arguments (WebView2 then shows its own filtered
// menu) and drops it.
void withdraw_pending_windows_menu();

// The view's context-menu handler: strips the menu to the allowed items, arms the gesture gate for a link or media
// menu, and offers the desktop's handler the request. True lets WebView2 show its filtered menu.
bool filter_context_menu(const ViewHandlerState& state, platform::webview2::ContextMenuRequestedEventArgs& request);

// ---- permissions ------------------------------------------------------------------------------------------------

// The engine's permission kinds (one byte) and WebView2's mapped to them.
inline constexpr std::uint8_t kPermissionMicrophone = 0;
inline constexpr std::uint8_t kPermissionCamera = 1;
inline constexpr std::uint8_t kPermissionGeolocation = 2;
inline constexpr std::uint8_t kPermissionNotifications = 3;
inline constexpr std::uint8_t kPermissionClipboardRead = 4;
inline constexpr std::uint8_t kPermissionMidiSysex = 6;
inline constexpr std::uint8_t kPermissionOtherSensors = 7;
inline constexpr std::uint8_t kPermissionLocalFonts = 9;
inline constexpr std::uint8_t kPermissionWindowManagement = 10;
inline constexpr std::uint8_t kPermissionAutomaticDownloads = 12;
inline constexpr std::uint8_t kPermissionFileReadWrite = 13;
inline constexpr std::uint8_t kPermissionAutoplay = 14;
inline constexpr std::uint8_t kPermissionOther = 15;
std::uint8_t permission_kind_of(platform::webview2::PermissionKind kind);

enum class PermissionDecision : std::uint8_t { Allow = 0, Deny = 1, Ask = 3 };
// Deny unless the view may decide permissions, its window is the foreground window and the kind is one to ask.
PermissionDecision decide_permission(const ViewHandlerState& state, std::uint8_t kind);

// The shell's prompt answers camera, microphone and location requests. A request of one of those kinds is held
// here, under a serial of its own, until the shell resolves it; the engine tells the shell of it (event 54) with the
// page's site origin and the prompt's request kind. At most this many wait at once; a request past them denies the oldest.
inline constexpr std::size_t kMaxWaitingPermissionRequests = 16;
// False when the request is not one to ask about (its kind, its page's origin, the view's state): the caller then
// answers it itself.
bool ask_page_permission(const ViewHandlerState& state, std::uint8_t kind, std::string_view uri,
                         std::shared_ptr<platform::webview2::PermissionRequestedEventArgs> args,
                         std::shared_ptr<platform::webview2::Deferral> deferral);
// Answers the held request of the view: its page is allowed or denied. False when none such waits.
bool resolve_page_permission_request(ViewKey view, std::uint64_t serial, bool deny);

// ---- new windows and close requests -----------------------------------------------------------------------------

// A burst is one whole second; at most 8 windows open in one, and a blocked window is told at most once a second.
inline constexpr std::chrono::seconds kNewWindowBurst{1};
inline constexpr std::uint8_t kNewWindowBurstLimit = 8;
inline constexpr std::chrono::seconds kBlockedNoticeInterval{1};
// The outcome of a request the engine handled itself (blocked, routed or refused).
inline constexpr std::uint8_t kNewWindowHandled = 3;

// What the new-window handler asks of the rest of the engine.
class NewWindowServices {
 public:
  virtual ~NewWindowServices() = default;
  // The profile's popup allow-list holds the origin; a list in use does not.
  virtual bool popup_allowed(const ViewKey& profile, std::string_view site_origin) = 0;
  // The URL went to an outside handler application (new-window mode): nothing opens here.
  virtual bool route_to_outside_handler(std::string_view url) = 0;
  // Opens the window through the engine host; the request's outcome (kNewWindowHandled when nothing opened). A
  // service that takes the request's deferral over moves it out of `deferral`; one left there is completed by the
  // handler.
  virtual std::uint8_t open_window_for_request(const ViewHandlerState& opener, std::string_view url,
                                               platform::webview2::NewWindowRequestedEventArgs& request,
                                               std::shared_ptr<platform::webview2::Deferral>& deferral) = 0;
  // The browser's own interface or an installed extension's page.
  virtual bool is_browser_or_extension_page(std::string_view url) = 0;
  // The instant a request is counted at (the real clock unless a service says otherwise).
  virtual platform::Clock::time_point now();
};

struct NewWindowBurst {
  platform::Clock::time_point burst_start{};
  std::uint8_t burst_count = 0;
  std::optional<platform::Clock::time_point> last_blocked_notice;
};

// Allowed when the request is the person's, when it is the one action the gesture gate lets through after a link or
// media menu, or when the opener's site may open windows. The request's deferral, when one was taken, is completed
// on every way the services did not take it over.
std::uint8_t handle_new_window_request(const ViewHandlerState& state, NewWindowBurst& burst,
                                       NewWindowServices& services, std::string_view target_url,
                                       platform::webview2::NewWindowRequestedEventArgs& request,
                                       platform::Clock::time_point now,
                                       std::shared_ptr<platform::webview2::Deferral> deferral = {});

// Sends event 46 for a view a script opened, or one on an installed extension's page; ignores the request else.
void handle_window_close_request(const ViewHandlerState& state, NewWindowServices& services);

// ---- view events ------------------------------------------------------------------------------------------------

// Sends a ready-made view event through the view's event target.
void forward_view_event(const ViewHandlerState& state, EngineEvent event);
// Event 29 with the byte (0: the renderer stopped responding) and the view key: the unresponsive notifier of a
// content view's ProcessFailed handler.
void notify_renderer_responsiveness(const ViewHandlerState& state, std::uint8_t responsive);

// ---- the gesture gate -------------------------------------------------------------------------------------------

// True once after a link or media menu of the current document, while the view is in the foreground.
bool consume_gesture_arming(const ViewHandlerState& state);

}  // namespace nomvel::engine
