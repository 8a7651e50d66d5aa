#pragma once
// Profiles of one browser process. The default profile's hidden bootstrap page is the browser's first window; another
// profile's (a name, private mode, or both) is opened by starting the browser binary again on the same folder with
// --profile-directory and --incognito: the running browser's process singleton takes that command line over and opens
// the page in the profile it names, and the second start exits. Every view of a profile is a popup of its bootstrap
// page, in the same browser context.

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extensions.hpp"
#include "permissions.hpp"
#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/process_job.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

struct ProfileKey {
  std::string name;  // empty: the default profile
  bool in_private = false;
  bool is_default() const { return name.empty() && !in_private; }
  friend auto operator<=>(const ProfileKey&, const ProfileKey&) = default;
};

// The profile's folder inside the user-data folder: "Default" for the unnamed one, else "Profile <name>" (the browser's
// own folders are never named so).
std::string profile_directory(const std::string& name);

// The command line that opens `page_url` in `profile`: the browser's own, without the DevTools pipe (the running
// browser keeps its own), with the profile's folder and private mode and the page as its app window.
std::vector<std::string> profile_command_line(const std::vector<std::string>& browser_argv, const ProfileKey& profile,
                                              const std::string& page_url);

// Starts the second starts of the browser binary and holds each until it ended (dropping one ends what is left).
class ProfileStarter {
 public:
  ProfileStarter(std::vector<std::string> browser_argv, std::vector<std::string> environment, std::string log_path)
      : argv_(std::move(browser_argv)), environment_(std::move(environment)), log_path_(std::move(log_path)) {}
  // False when the binary could not be started.
  bool open(const ProfileKey& profile, const std::string& page_url);

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> environment_;
  std::string log_path_;
  std::vector<std::shared_ptr<ProcessJob>> running_;
};

// What the environment lends its profiles.
struct ProfileServices {
  std::string user_data_folder;
  std::weak_ptr<Environment> environment;
  // Ends the browser and deletes its user-data folder, then completes; empty unless the folder is disposable.
  std::function<Hr(ClearBrowsingDataCompleted)> dispose;
};

// The profile's hidden bootstrap page: a page of the profile that lives as long as the profile does.
struct ProfilePage {
  std::string session;
  std::string context;  // its browserContextId
};

// The most origins a profile remembers for the clearing of site data.
inline constexpr std::size_t kMaxTrackedOrigins = 4096;

// One profile of the browser: the same object for every view of it. ICoreWebView2Profile and ICoreWebView2Profile2,
// its cookie store and its stored preferences; the colour scheme is emulated on each of its views, and the origins
// its views committed are remembered so that its site data can be cleared origin by origin.
class ProfileCookies;
class PreferenceSettings;
class ChromiumProfile final : public Profile, public Profile2, public std::enable_shared_from_this<ChromiumProfile> {
 public:
  ChromiumProfile(cdp::Connection& connection, ProfileKey key, ProfilePage page,
                  std::shared_ptr<const ProfileServices> services);
  Result<std::string> get_ProfileName() override { return key_.name; }
  Result<bool> get_IsInPrivateModeEnabled() override { return key_.in_private; }
  Result<PreferredColorScheme> get_PreferredColorScheme() override { return scheme_; }
  Hr put_PreferredColorScheme(PreferredColorScheme scheme) override;
  Result<Profile2*> as_Profile2() override { return static_cast<Profile2*>(this); }
  // The profile's permission settings (permissions.hpp).
  void set_permissions(std::shared_ptr<ProfilePermissions> permissions) { permissions_ = std::move(permissions); }
  Result<Profile4*> as_Profile4() override {
    if (!permissions_) return std::unexpected(E_NOINTERFACE);
    return permissions_.get();
  }
  // The default profile's browser extensions, or a named profile's empty set (extensions.hpp).
  Result<Profile7*> as_Profile7() override {
    if (!extensions_) return std::unexpected(E_NOINTERFACE);
    return extensions_.get();
  }
  void set_extensions(std::shared_ptr<Profile7> extensions) { extensions_ = std::move(extensions); }
  // Profile2 (browsing_data.cpp).
  Hr ClearBrowsingData(BrowsingDataKinds kinds, ClearBrowsingDataCompleted completed) override;
  Hr ClearBrowsingDataInTimeRange(BrowsingDataKinds kinds, double start_time, double end_time,
                                  ClearBrowsingDataCompleted completed) override;
  Hr ClearBrowsingDataAll(ClearBrowsingDataCompleted completed) override;

  const ProfileKey& key() const { return key_; }
  const std::string& context() const { return page_.context; }
  // The profile's folder inside the user-data folder.
  std::string folder() const;
  const std::shared_ptr<ProfileCookies>& cookies() const { return cookies_; }
  const std::shared_ptr<PreferenceSettings>& preferences() const { return preferences_; }
  std::shared_ptr<Environment> environment() const { return services_->environment.lock(); }
  // A view of the profile began, or ended; its layer session gets the profile's emulations.
  void view_added(const std::string& session);
  void view_removed(const std::string& session);
  // An event of one of its views' layer sessions.
  void on_view_event(std::string_view method, std::string_view params);
  const std::set<std::string>& origins() const { return origins_; }

 private:
  Hr clear(BrowsingDataKinds kinds, bool range_ignored, ClearBrowsingDataCompleted completed);
  void send_color_scheme(const std::string& session);

  cdp::Connection& connection_;
  ProfileKey key_;
  ProfilePage page_;
  std::shared_ptr<const ProfileServices> services_;
  PreferredColorScheme scheme_ = PreferredColorScheme::AUTO;
  std::vector<std::string> sessions_;
  std::set<std::string> origins_;
  std::shared_ptr<ProfileCookies> cookies_;
  std::shared_ptr<PreferenceSettings> preferences_;
  std::shared_ptr<ProfilePermissions> permissions_;
  std::shared_ptr<Profile7> extensions_;
};

// `object`, keeping `owner` (the environment and its browser) alive as long as it is held.
template <class T, class U>
std::shared_ptr<T> kept_with(std::shared_ptr<void> owner, std::shared_ptr<U> object) {
  auto both = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<U>>>(std::move(owner), std::move(object));
  T* raw = both->second.get();
  return std::shared_ptr<T>(std::move(both), raw);
}

}  // namespace nomvel::platform::webview2::chromium
