#pragma once
// Profiles of one browser process. The default profile's hidden bootstrap page is the browser's first window; another
// profile's (a name, private mode, or both) is opened by starting the browser binary again on the same folder with
// --profile-directory and --incognito: the running browser's process singleton takes that command line over and opens
// the page in the profile it names, and the second start exits. Every view of a profile is a popup of its bootstrap
// page, in the same browser context.

#include <compare>
#include <memory>
#include <string>
#include <vector>

#include "extensions.hpp"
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

// ICoreWebView2Profile of a view: what it was created with. The colour scheme is not built yet. Only the default
// profile has browser extensions (extensions.hpp).
class ChromiumProfile final : public Profile {
 public:
  explicit ChromiumProfile(ProfileKey key, std::shared_ptr<BrowserExtensions> extensions = nullptr)
      : key_(std::move(key)), extensions_(std::move(extensions)) {}
  Result<Profile7*> as_Profile7() override {
    if (!extensions_) return std::unexpected(E_NOINTERFACE);
    return static_cast<Profile7*>(extensions_.get());
  }
  Result<std::string> get_ProfileName() override { return key_.name; }
  Result<bool> get_IsInPrivateModeEnabled() override { return key_.in_private; }
  Result<PreferredColorScheme> get_PreferredColorScheme() override { return PreferredColorScheme::AUTO; }
  Hr put_PreferredColorScheme(PreferredColorScheme) override { return E_NOTIMPL; }

 private:
  ProfileKey key_;
  std::shared_ptr<BrowserExtensions> extensions_;
};

}  // namespace nomvel::platform::webview2::chromium
