#pragma once
// The toolbar actions of a profile's extensions as the running engine host serves them: the shell's browser surface
// names the tab in front of the profile's focused window, the action refresh binds every extension's action record
// to that tab and its browser window, and a click on a shown action becomes the popup task's request. Here also the
// popup windows themselves: an owned top-level window per popup with the popup's web view in it, sized by the page's
// "popup-size" messages and faded in once its page has loaded. UI thread only.
//
// On this platform every tab view is a browser window of its own, so "the browser window of a tab" is the window the
// DevTools protocol names for the tab's view, and the shell's window numbers never reach the engine.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/extension_popups.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform {
class UiLoop;
}  // namespace nomvel::platform

namespace nomvel::platform::webview2 {
class Environment;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::platform::win32 {
class WindowSystem;
}  // namespace nomvel::platform::win32

namespace nomvel::engine {

class ContentViewBuilder;
class EngineHost;
struct ExtensionHostTables;

// ---- What operations 67 and 72 carry ---------------------------------------------------------------------------

// A published browser surface of the profile (operation 67): its generation and the tab in front of its focused
// window, if any.
struct ExtensionSurfaceFront {
  ViewKey profile;
  std::uint64_t generation = 0;
  std::optional<ViewKey> front_tab;
  friend bool operator==(const ExtensionSurfaceFront&, const ExtensionSurfaceFront&) = default;
};

// The shell asks for the profile's toolbar actions of that surface generation (operation 67); each extension's
// answer is one event of kind 8.
struct ExtensionActionRefreshCall {
  ViewKey profile;
  std::uint64_t generation = 0;
};

// A click on a shown action (operation 72): the shell's invocation number (the outcome's correlation), the
// extension, the tab it was clicked for and the surface generation the chrome showed the action under.
struct ExtensionPopupInvocation {
  std::uint64_t invocation = 0;
  ViewKey profile;
  ViewKey extension;
  ViewKey tab;
  std::uint64_t shown_generation = 0;
  // The clicked button in the browser window.
  PopupAnchor anchor;
};

// The engine host's part of the toolbar: the open popup, the surface fronts, and the popup message texts.
struct ExtensionToolbarHost {
  ExtensionPopupState popups;
  ViewKeyMap<ExtensionSurfaceFront> fronts;
};

inline constexpr std::string_view kPopupShownScript = "window.__nomvelPopupShown?.()";
inline constexpr std::u16string_view kPopupHostWindowClass = u"NomvelExtensionPopup";
// A popup whose page has not loaded this long after its window was made is dismissed: it never shows anything.
inline constexpr platform::win32::UINT_PTR kPopupStartTimer = 1;
inline constexpr platform::win32::UINT kPopupStartMs = 15'000;
inline constexpr std::string_view kPopupHostWindowTitle = "Extension \u2014 Nomvel";
// The popup's one-pixel frame around its page.
inline constexpr platform::win32::COLORREF kPopupFrameColour = 0x003B3838;
inline constexpr std::string_view kPopupAnchorFailedText = "Cannot anchor the extension popup.";
inline constexpr std::string_view kPopupOwnerUnwatchedText = "Cannot observe the popup owner.";
inline constexpr std::string_view kPopupStartUnboundedText = "Cannot bound popup startup.";
inline constexpr std::string_view kPopupInvalidSizeText = "Invalid popup size.";
inline constexpr std::string_view kPopupWorkAreaText = "Cannot find the popup work area.";

// ---- Requests ------------------------------------------------------------------------------------------------------

// The popup task's request for a click. The record's window is the binding's window (the task checks the tab's view
// against it), and the binding carries the runtime's generation only while the record was refreshed for the surface
// generation the chrome showed: a click shown under another surface, or after the runtime restarted (its record
// starts over), is superseded.
ExtensionPopupRequest popup_request_of(ExtensionHostTables& tables, const ExtensionPopupInvocation& invocation);

// One refresh per running extension of the profile, each for the tab in front of the surface the shell published;
// none when the shell published no surface for this generation or no tab is in front.
std::vector<ActionRefreshRequest> refresh_requests_of(const ExtensionHostTables& tables,
                                                      const ExtensionToolbarHost& toolbar,
                                                      const ExtensionActionRefreshCall& call);

// Closes the open popup when it belongs to the profile and, when given, to the extension.
void close_profile_popup(ExtensionPopupContext& context, const ViewKey& profile,
                         const std::optional<ViewKey>& extension);

// The page's size message: the popup host window takes the clamped size (25..800 by 25..600); anything else is
// ignored.
std::optional<std::pair<std::int32_t, std::int32_t>> popup_size_of_message(std::string_view message);

// ---- The running host's native side ----------------------------------------------------------------------------

// The popup's web view in its host window, built in the profile's captured environment: the two scripts for the
// main frame, the dark background, the 400 by 600 first size, the size messages applied to the host window, the
// navigation filter (the popup's own extension and "about:blank"), the pace of the page's requests, and the shown
// task once the popup page has loaded.
std::expected<BuiltExtensionPopup, std::string> build_extension_popup_view(
    ContentViewBuilder& builder, platform::win32::WindowSystem& windows,
    const std::shared_ptr<platform::webview2::Environment>& environment, ExtensionPopupBuild build);

// The part of the above that follows the build: a view built elsewhere in the popup's host window gets the same.
std::expected<BuiltExtensionPopup, std::string> configure_extension_popup_view(platform::win32::WindowSystem& windows,
                                                                               BuiltExtensionPopup built,
                                                                               ExtensionPopupBuild build);

// A popup window that loses the focus or is asked to close is dismissed: its procedure only posts the dismissal, and
// the engine host closes the popup from its queue as one that closed by itself, so the click on its own action that
// took the focus away does not open it again. A dismissal the loop does not take hides the window at once, so that it
// never stays on screen. Windows that are not the open popup's are left alone.
void dismiss_extension_popup(ExtensionPopupContext& context, platform::win32::HWND window);
// Where the popup windows' dismissals go on the UI thread; none drops them.
void set_popup_dismissal(std::function<void(platform::win32::HWND)> dismiss);

// Where the popup pages' requests go on the engine host (`handle_popup_request` of the open popups); none refuses
// them.
void set_popup_request_handler(
    std::function<void(const ExtensionPopupBinding&, PopupPageRequest, const PopupRequestResponder&)> handler);

// The popup host window: a borderless top-level window of the browser window `owner`, hung from the button at
// `anchor` and placed for a 400 by 600 page, shown without taking the focus, with its start timer running until its
// page has loaded. The browser window is watched while the popup stands: moved, sized, taken into a move or size,
// brought to another DPI or destroyed, it dismisses the popup. A failure leaves no window and no watch behind.
std::expected<PopupWindowRecord, std::string> create_popup_host_window(platform::win32::WindowSystem& windows,
                                                                       platform::win32::HWND owner,
                                                                       const PopupAnchor& anchor);
// Ends the watch on the popup's browser window and destroys the popup's window; answers the Win32 error of a
// destruction that failed.
platform::win32::DWORD remove_popup_host_window(platform::win32::WindowSystem& windows,
                                                const PopupWindowRecord& popup);

// Where a popup for a page of `width` by `height` CSS pixels stands on the screen: the page's size kept to 25..800
// by 25..600 and scaled, a one-pixel frame around it, inside the work area; under its button and starting at its
// left edge, or ending at its right edge when there is more room on the left, and above the button when it would
// reach below the work area.
platform::win32::RECT popup_window_rect(const platform::win32::RECT& anchor, const platform::win32::RECT& work_area,
                                        double scale, double width, double height);
// Moves and sizes the popup's window for the page's size without activating it; answers the size left inside the
// frame for the page.
std::expected<std::pair<std::int32_t, std::int32_t>, std::string> place_popup_window(
    platform::win32::WindowSystem& windows, const PopupWindowRecord& popup, double width, double height);

// Opens the window a page asked for as a new tab beside `tab`, in its profile, offered to the shell as any other
// window a page opens; true when the request was taken over (its deferral moved out of `deferral`).
bool open_window_beside_tab(EngineHost& host, const ViewKey& tab, std::string_view url,
                            platform::webview2::NewWindowRequestedEventArgs& request,
                            std::shared_ptr<platform::webview2::Deferral>& deferral);

// One popup's showing: its window, the browser window it hangs from, its view's controller, and whether it was
// shown already.
struct PopupShowing {
  platform::win32::HWND host_window{};
  platform::win32::HWND owner{};
  std::weak_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<bool> alive;
  bool shown = false;
};
enum class PopupShown : std::uint8_t { Shown, AlreadyShown, Dismissed, Gone };
// The shown task, run when the popup page reports it is ready: the first time, the start timer stops, the popup comes
// to the front with the keyboard in its page and "window.__nomvelPopupShown?.()" runs in it; later reports change
// nothing. A popup whose person has left both it and its browser window by then is dismissed, never shown: it would
// take the foreground from wherever the person went.
PopupShown show_extension_popup_task(platform::win32::WindowSystem& windows, PopupShowing& showing,
                                     platform::webview2::WebView& web_view);

// The engine host as the popup and refresh tasks read it: its view table, the views' profiles, the profile's
// captured environment and the window system.
class HostExtensionPopupNative final : public ExtensionPopupNative, public ActionRefreshNative {
 public:
  HostExtensionPopupNative(EngineHost& host, ContentViewBuilder& builder, platform::win32::WindowSystem& windows);

  bool tab_listed(const ViewKey& profile, std::uint64_t owner_generation, const ViewKey& tab) override;
  bool popup_teardown_pending() override { return false; }
  bool profile_is_blocked(const ViewKey& profile) override;
  bool view_exists(const ViewKey& view) override;
  std::expected<std::int64_t, std::string> window_of_view(const ViewKey& view) override;
  // The popup's owner is the browser window the tab's view is shown in.
  std::optional<PopupWindowRecord> create_popup_host_window(const ExtensionPopupRequest& request) override;
  void remove_popup_host_window(const PopupWindowRecord& popup) override;
  bool popup_environment_ready(const ViewKey& profile) override;
  std::expected<BuiltExtensionPopup, std::string> build_popup_view(ExtensionPopupBuild build) override;
  void restore_owner_foreground(const OpenExtensionPopup& popup) override;
  bool popup_holds_foreground(const OpenExtensionPopup& popup) override;
  bool open_popup_page_window(const ExtensionPopupBinding& binding, PopupPageRequest& request) override;
  bool host_view_registered(const ViewKey& profile, std::uint64_t owner_generation, const ViewKey& view) override;

 private:
  EngineHost& host_;
  ContentViewBuilder& builder_;
  platform::win32::WindowSystem& windows_;
};

}  // namespace nomvel::engine
