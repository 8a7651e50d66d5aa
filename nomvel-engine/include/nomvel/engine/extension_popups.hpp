#pragma once
// Clicks on an extension's toolbar action: either the extension's popup page opens in a small owned window beside
// the browser window, or, for an action without a popup, the click goes to the extension's action bridge page. Also
// the refresh of the action states one browser window shows, the pace of a popup page's requests, and the two
// scripts every popup page gets. At most one popup is open per engine host; the same action clicked again closes
// it, and a click just after its popup closed by itself does not open it again. UI thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/extensions/actions.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/reservation_ledger.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::webview2 {
class Controller;
class Deferral;
class NewWindowRequestedEventArgs;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

struct ExtensionHostTables;
struct ExtensionRuntime;

using core::extensions::ExtensionActionFailure;

// ---- Limits and texts --------------------------------------------------------------------------------------------

// A click this soon after the same popup closed by itself only closes: the click that made it lose focus.
inline constexpr std::chrono::milliseconds kPopupReopenGuard{500};
// How long a click forwarded to the bridge page counts as dispatched.
inline constexpr std::chrono::seconds kActionDispatchWindow{5};
inline constexpr std::uint8_t kActionDispatchForwarded = 8;
inline constexpr std::uint8_t kActionRecordReady = 1;
// A popup page's requests: at most this many in one window of a second.
inline constexpr std::size_t kPopupRequestsPerWindow = 8;
inline constexpr std::chrono::seconds kPopupRequestWindow{1};
inline constexpr std::uint8_t kPopupRequestRefused = 3;
inline constexpr double kPopupInitialWidth = 400;
inline constexpr double kPopupInitialHeight = 600;
inline constexpr std::uint8_t kPopupBackgroundChannel = 0x1C;
inline constexpr std::string_view kPopupInitialUrl = "about:blank";
inline constexpr std::string_view kPopupBindingPlaceholder = "__NOMVEL_BINDING__";

// The page calls on the bridge view.
std::string action_click_script(std::int64_t tab_number);
std::string action_refresh_script(std::int64_t window_number);

// The two document-created scripts of a popup's main frame. The binding script carries the placeholder above.
extern const std::string_view kPopupTabBindingScript;
extern const std::string_view kPopupPresentationScript;
// The binding script with {"extensionId", "tabId", "windowId"} put in for every placeholder.
std::string popup_tab_binding_script(std::string_view extension_id, std::int64_t tab_id, std::int64_t window_id);

// ---- Records -----------------------------------------------------------------------------------------------------

// Whose popup it is: the profile, the extension's registration, the browser window and the tab.
struct ExtensionPopupBinding {
  ViewKey profile;
  ViewKey extension;
  std::uint64_t generation = 0;
  std::int64_t window = 0;
  ViewKey tab;
  friend bool operator==(const ExtensionPopupBinding&, const ExtensionPopupBinding&) = default;
};

// The action's button the popup hangs from: its rectangle in the browser window's client area, in
// device-independent pixels, as the chrome measured it.
using PopupAnchor = core::SplitRect;

// A popup window with the browser window it belongs to and its button, in screen pixels.
struct PopupWindowRecord {
  platform::win32::HWND window{};
  platform::win32::HWND owner{};
  platform::win32::RECT anchor;
};

struct ExtensionPopupRequest {
  ViewKey request_key;  // echoed in the outcome
  std::uint64_t correlation = 0;
  std::uint64_t owner_generation = 0;  // of the tab registry the request was made against
  ExtensionPopupBinding binding;
  PopupAnchor anchor;
  bool unsupported_platform = false;
};

enum class ExtensionPopupOutcome : std::uint8_t { Done = 0, Closed = 2, Failed = 3 };

// The record of the outcome event (kind 9). `reason` means something with `Failed` only.
struct ToolbarActionSettlement {
  std::uint64_t correlation = 0;
  ExtensionPopupOutcome outcome = ExtensionPopupOutcome::Done;
  ExtensionActionFailure reason = ExtensionActionFailure::InvalidRequest;
  ViewKey request_key;
  friend bool operator==(const ToolbarActionSettlement&, const ToolbarActionSettlement&) = default;
};

// A popup page's request pace: the first request opens a window of a second, a ninth one inside it is refused, one
// a second or more after the window began opens the next window.
class PopupRequestPace {
 public:
  bool admit(platform::Clock::time_point now);

 private:
  std::optional<platform::Clock::time_point> window_start_;
  std::size_t admitted_ = 0;
};

// A popup page's own request: a window it opens (a link to a new window, `window.open`) or its own closing
// (`window.close`). The window's request stays unanswered until the request is answered: refused, it opens nothing.
enum class PopupPageRequestKind : std::uint8_t { OpenWindow = 0, Close = 1 };
inline constexpr std::uint8_t kPopupRequestDone = 0;

struct PopupPageRequest {
  PopupPageRequestKind kind = PopupPageRequestKind::Close;
  std::string url;
  std::shared_ptr<platform::webview2::NewWindowRequestedEventArgs> window;
  // Taken by whoever opens the window; left here it is completed by the responder.
  std::shared_ptr<platform::webview2::Deferral> deferral;
  // Whether the popup held the foreground when its page asked. A window the page opens takes the foreground from
  // the popup moments later, before the engine host comes to the request; without this reading the host asks then.
  std::optional<bool> in_front_when_asked;
};

// Answers a popup page's request: `kPopupRequestDone`, or `kPopupRequestRefused` with what is left of the request to
// be refused.
using PopupRequestResponder = std::function<void(std::uint8_t status, PopupPageRequest& request)>;

// The responder of a popup view: a refused window request is marked handled and its deferral completed, so nothing
// opens.
void answer_popup_page_request(std::uint8_t status, PopupPageRequest& request);

struct OpenExtensionPopup {
  ExtensionPopupBinding binding;
  platform::win32::HWND host_window{};
  // The browser window the popup belongs to, which takes the foreground back when the popup held it.
  platform::win32::HWND owner{};
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> web_view;
  // The web-view layer's record of the view; none when the builder keeps it itself.
  std::shared_ptr<void> host_record;
  HeldReservation reservation;
  platform::Clock::time_point opened{};
  // Cleared when the popup goes; its handlers do nothing after.
  std::shared_ptr<bool> alive;
  std::string origin;  // "chrome-extension://<id>/"
  // The request pace of the handler this task installs.
  std::shared_ptr<PopupRequestPace> pace;
};

struct ClosedExtensionPopup {
  ExtensionPopupBinding binding;
  platform::Clock::time_point closed{};
};

struct ExtensionPopupState {
  std::optional<OpenExtensionPopup> current;
  std::optional<ClosedExtensionPopup> last_closed;
};

// What the popup's web view is built with.
struct ExtensionPopupBuild {
  platform::win32::HWND host_window{};
  // Where the host window hangs; the page's size messages place it again from its button.
  PopupWindowRecord placement;
  std::vector<std::string> main_frame_scripts;  // the binding script, then the presentation script
  std::string initial_url;
  std::uint8_t background_red = 0;
  std::uint8_t background_green = 0;
  std::uint8_t background_blue = 0;
  double width = 0;
  double height = 0;
  std::string origin;
  ExtensionPopupBinding binding;
  std::shared_ptr<bool> alive;
  std::shared_ptr<PopupRequestPace> pace;
  // What the pace counts with.
  platform::Clock* clock = nullptr;
};

struct BuiltExtensionPopup {
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> web_view;
  std::shared_ptr<void> host_record;
  // The window the web-view layer keeps the view in inside the host window; none when the view sits in the host
  // window itself. It is made hidden and sizeless with the view, so it takes the popup's size and is shown with it.
  platform::win32::HWND container{};
};

// The rest of the engine host as the popup task uses it: the tab registry, the view table, the popup windows and
// the popup's web view.
class ExtensionPopupNative {
 public:
  virtual ~ExtensionPopupNative() = default;
  // The profile's registry of that owner generation lists the tab, and its browser-window record is free.
  virtual bool tab_listed(const ViewKey& profile, std::uint64_t owner_generation, const ViewKey& tab) = 0;
  // A popup window closed earlier is still being torn down.
  virtual bool popup_teardown_pending() = 0;
  virtual bool profile_is_blocked(const ViewKey& profile) = 0;
  virtual bool view_exists(const ViewKey& view) = 0;
  // The browser window of a view, asked through the DevTools protocol.
  virtual std::expected<std::int64_t, std::string> window_of_view(const ViewKey& view) = 0;
  // The popup's window, owned by the browser window of the request's tab and hung from the request's button.
  virtual std::optional<PopupWindowRecord> create_popup_host_window(const ExtensionPopupRequest& request) = 0;
  // Its window goes, and the watch on the browser window with it.
  virtual void remove_popup_host_window(const PopupWindowRecord& popup) = 0;
  // The profile's WebView2 environment and the extension profile's controller options are there.
  virtual bool popup_environment_ready(const ViewKey& profile) = 0;
  virtual std::expected<BuiltExtensionPopup, std::string> build_popup_view(ExtensionPopupBuild build) = 0;
  // Gives the foreground back to the popup's owner window when the popup held it.
  virtual void restore_owner_foreground(const OpenExtensionPopup& popup) = 0;
  virtual bool popup_holds_foreground(const OpenExtensionPopup& popup) = 0;
  // Opens the window a popup page asked for as a new tab beside the popup's tab, in its profile. True when the
  // request was taken over (its deferral moved out): the new tab's offer answers it from then on.
  virtual bool open_popup_page_window(const ExtensionPopupBinding& binding, PopupPageRequest& request) = 0;
};

struct ExtensionPopupContext {
  ExtensionHostTables& extensions;
  ExtensionPopupState& popups;
  ReservationLedger& ledger;
  ExtensionPopupNative& native;
  platform::Clock& clock;
};

// ---- Tasks -------------------------------------------------------------------------------------------------------

// The popup task: the checks in their order, then the click or the popup.
ToolbarActionSettlement run_extension_popup_task(ExtensionPopupContext& context, const ExtensionPopupRequest& request);

// Closes the open popup (if any): its handlers stop, its window goes, its account is given back.
void close_current_extension_popup(ExtensionPopupContext& context);
// The open popup closed by itself (it lost the focus): closed as above, and remembered with the time it closed.
void note_extension_popup_closed(ExtensionPopupContext& context);

// A popup page's request on the engine host: only the open popup of exactly that binding, of a profile still open
// to native work, while it holds the foreground, may close itself or open a window; anything else is refused.
void handle_popup_request(ExtensionPopupContext& context, const ExtensionPopupBinding& binding,
                          PopupPageRequest request, const PopupRequestResponder& responder);

// Whether a request of the popup page may go on: never while the engine host is closing, and, for the handler the
// popup task installs (`pace` given), at most 8 a second.
bool admit_popup_request(bool host_closing, PopupRequestPace* pace, platform::Clock::time_point now);

// The action refresh batch: at most 64 states, all of this owner and list, one per target. Too many states are
// "action_unavailable", any other refusal "action_disabled".
std::expected<core::extensions::ExtensionActionList, ExtensionActionFailure> check_action_refresh_batch(
    const core::extensions::ActionOwnerKey& owner, const core::extensions::ActionListWords& list,
    std::vector<core::extensions::ExtensionActionState> states);

// The record of the refresh event (kind 8): the reason, or the refreshed batch.
struct ToolbarActionsRefresh {
  std::uint64_t owner_generation = 0;
  ViewKey profile;
  ViewKey host_view;
  // Whose actions the batch holds: each extension of a profile is refreshed on its own, so the shell replaces only
  // that extension's actions with it, and an empty batch clears them.
  ViewKey extension;
  ExtensionPopupOutcome outcome = ExtensionPopupOutcome::Done;
  std::expected<core::extensions::ExtensionActionList, ExtensionActionFailure> batch;
};

struct ActionRefreshRequest {
  ViewKey profile;
  ViewKey host_view;  // the view of the extension's action bridge page
  ViewKey extension;  // whose bridge page it is
  std::uint64_t owner_generation = 0;
};

// What the refresh task asks of the registry and the view tables.
class ActionRefreshNative {
 public:
  virtual ~ActionRefreshNative() = default;
  // The profile's registry of that owner generation lists the view, and the extension view table maps it to the
  // profile.
  virtual bool host_view_registered(const ViewKey& profile, std::uint64_t owner_generation, const ViewKey& view) = 0;
  virtual bool view_exists(const ViewKey& view) = 0;
  virtual std::expected<std::int64_t, std::string> window_of_view(const ViewKey& view) = 0;
};

// Rebinds the extension's action records to the host view and its window, asks each bridge page to refresh, and
// answers the batch of the cached states.
ToolbarActionsRefresh run_action_refresh_task(ExtensionHostTables& extensions, ActionRefreshNative& native,
                                              const ActionRefreshRequest& request);

// The tasks as the engine host runs them: each ends with exactly one event through the captured sink, the popup
// task with kind 9 (its settlement as the record), the refresh with kind 8 (the refresh as the record, the owner
// generation as the serial).
void settle_extension_popup_task(ExtensionPopupContext& context, const ExtensionPopupRequest& request,
                                 const EngineEventSink& sink);
void settle_action_refresh_task(ExtensionHostTables& extensions, ActionRefreshNative& native,
                                const ActionRefreshRequest& request, const EngineEventSink& sink);

}  // namespace nomvel::engine
