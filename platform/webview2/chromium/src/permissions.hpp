#pragma once
// Site permissions on the browser. The browser asks nobody when a page requests a permission, so the layer decides
// ahead: at each commit of a view's main frame on a web origin it raises PermissionRequested for every kind the
// browser can be told about and applies the answers to that origin (not kept by the browser): ALLOW grants, DENY
// denies, DEFAULT leaves the browser's own prompt. A kind the profile keeps a setting for (SetPermissionState) is not
// asked about; the setting applies. A profile's settings are the layer's own table, kept in a file (except for a
// private profile), given to the browser at every start of the profile and on every change; reads answer from it.
// The arguments have no deferral and are never user-initiated: nothing is waiting on them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// The browser's name of a permission kind ("geolocation"); empty for a kind it cannot be told about.
std::string_view permission_name_of(PermissionKind kind);
// The browser's setting for a state: "granted", "denied" or "prompt".
std::string_view permission_setting_of(PermissionState state);
// Browser.setPermission's parameters (without a context id when none is known).
nlohmann::json set_permission_params(PermissionKind kind, std::string_view origin, PermissionState state,
                                     const std::string& browser_context);
// The settings kept in a file's text; none when it is not such a text.
std::optional<std::vector<PermissionSetting>> permission_settings_of(std::string_view text);
std::string permission_settings_text(const std::vector<PermissionSetting>& settings);

// Where an environment's profiles keep their settings, under its private home.
inline std::string permissions_folder(std::string_view private_home) { return std::string(private_home) + "/permissions"; }

// The browser decides autoplay for its whole process, by a switch read at its start, where WebView2 keeps an AUTOPLAY
// setting per origin. So the kept AUTOPLAY settings of every profile choose the switch for the next start: one that
// denies keeps the browser's user-activation rule for every page ("--autoplay-policy=document-user-activation-required"),
// else one that allows lets every page play ("--autoplay-policy=no-user-gesture-required"); none leaves the browser's
// default. A change while the browser runs is kept and read back, and reaches the browser at its next start.
std::optional<std::string> autoplay_switch_of(const std::vector<PermissionSetting>& settings);
// The switch for the profiles' files (".json") in `folder`, the one their settings are kept in.
std::optional<std::string> kept_autoplay_switch(const std::filesystem::path& folder);

// ICoreWebView2Profile4 of one profile of the browser.
class ProfilePermissions final : public Profile4, public std::enable_shared_from_this<ProfilePermissions> {
 public:
  // `file` keeps the settings across starts; empty for a private profile, whose settings end with the browser.
  ProfilePermissions(UiLoop& loop, cdp::Connection& connection, std::filesystem::path file);

  Hr SetPermissionState(PermissionKind kind, std::string origin, PermissionState state,
                        SetPermissionStateCompleted completed) override;
  Hr GetNonDefaultPermissionSettings(GetNonDefaultPermissionSettingsCompleted completed) override;

  // The profile's browser context started: every setting is given to it.
  void context_started(const std::string& browser_context);
  // Gives the browser a decision for the profile's pages, always under the profile's own context: the browser's
  // "current" context is the one of the profile whose window came last, so a setting sent without the id could land
  // on another profile's pages. The browser takes settings only for that current context (and for none of a private
  // profile's), so one it refuses waits and is sent again at the profile's next commit or page request, when its
  // window is likely the one in use. `then` runs once the browser answered.
  void give(PermissionKind kind, const std::string& origin, PermissionState state,
            std::function<void(bool given)> then = {});
  // Sends again what the browser refused for this profile.
  void give_waiting();
  // Forgets every setting (the profile's site settings were cleared): the browser's own prompts apply again.
  void clear_settings();
  // The kept state of `kind` for `origin`, if any.
  std::optional<PermissionState> kept(PermissionKind kind, std::string_view origin) const;
  const std::string& browser_context() const { return context_; }

 private:
  void save() const;

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::filesystem::path file_;
  std::vector<PermissionSetting> settings_;
  std::string context_;
  bool context_known_ = false;
  std::vector<PermissionSetting> waiting_;  // refused by the browser, sent again later
  bool refusal_logged_ = false;
};

// The page's own requests for the location, the camera and the microphone are held in the page until they are
// answered: the layer's script asks the browser's state first and, while it would prompt, calls the layer's binding;
// the layer raises PermissionRequested for that request with a deferral, gives the answer to the browser for the
// page's origin, and only then lets the page's call go on. A denial the browser could not take (its profile's
// context is not the one it takes settings for) fails the page's call in the page, as a denied call fails. At most this
// many requests of a view wait at once; one past them is denied.
inline constexpr std::size_t kMaxWaitingPageRequests = 8;
// The page's script and the binding it calls.
extern const std::string_view kPermissionShim;
inline constexpr std::string_view kPermissionBinding = "__nomvelPermission";
// The kind a page request names ("geolocation", "camera", "microphone"), with the request's number; none for any
// other text.
struct PageRequest {
  PermissionKind kind = PermissionKind::UNKNOWN_PERMISSION;
  std::uint64_t id = 0;
};
std::optional<PageRequest> page_request_of(std::string_view payload);

// One view's decisions at each commit of its main frame, and its page's own requests.
class ViewPermissions : public std::enable_shared_from_this<ViewPermissions> {
 public:
  ViewPermissions(cdp::Connection& connection, std::string session, std::shared_ptr<ProfilePermissions> profile)
      : connection_(connection), session_(std::move(session)), profile_(std::move(profile)) {}
  // Installs the page's script in the view's session.
  void start();
  void set_sender(WebView* sender) { sender_ = sender; }
  void close() { closed_ = true; }
  // An event of the layer session.
  void on_event(std::string_view method, std::string_view params);

  HandlerList<WebView, PermissionRequestedEventArgs> requested;

 private:
  void decide(const std::string& url);
  void ask(std::string_view params);
  // Gives the browser the answer for the origin, then lets the page's call in `context` go on.
  void answer(PermissionKind kind, const std::string& origin, PermissionState state, std::int64_t context,
              std::uint64_t id);

  cdp::Connection& connection_;
  std::string session_;
  std::shared_ptr<ProfilePermissions> profile_;
  WebView* sender_ = nullptr;
  bool closed_ = false;
  std::string committed_;  // the main frame's last committed address
  std::size_t waiting_ = 0;
};

}  // namespace nomvel::platform::webview2::chromium
