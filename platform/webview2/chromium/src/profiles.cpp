/*
 * Builds the command line that opens a page in a given profile, starts and holds those processes,
 * and keeps the state that a profile's views share. Views register their sessions here, and a
 * colour scheme change is sent to the registered ones. Navigation events from the views feed a
 * capped set of web origins. The cookie store works on the bootstrap page's session, while the
 * preferences work on the folder derived from the profile's name.
 */
#include "profiles.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cookies.hpp"
#include "external_schemes.hpp"
#include "profile_preferences.hpp"

namespace nomvel::platform::webview2::chromium {

// "Work" gives "Profile Work". Private mode plays no part, so a private profile and a normal one
// of the same name share a folder.
std::string profile_directory(const std::string& name) { return name.empty() ? "Default" : "Profile " + name; }

std::vector<std::string> profile_command_line(const std::vector<std::string>& browser_argv, const ProfileKey& profile,
                                              const std::string& page_url) {
  std::vector<std::string> argv;
  for (const std::string& arg : browser_argv) {
    // The browser's own start may have opened its first page in another profile.
    if (arg == "--remote-debugging-pipe" || arg.starts_with("--app=") || arg == "--incognito" ||
        arg.starts_with("--profile-directory=")) {
      continue;
    }
    argv.push_back(arg);
  }
  // Added after the filter above has dropped the inherited values, so the result names one profile
  // and one page whatever the browser was started with.
  argv.push_back("--profile-directory=" + profile_directory(profile.name));
  if (profile.in_private) argv.emplace_back("--incognito");
  argv.push_back("--app=" + page_url);
  return argv;
}

// Ended jobs are cleared when the next open is asked for, so one may stay in the list until then.
// True says that the process started, not that the page has appeared.
bool ProfileStarter::open(const ProfileKey& profile, const std::string& page_url) {
  // Starts that ended are let go.
  std::erase_if(running_, [](const std::shared_ptr<ProcessJob>& job) { return job->exit_code().has_value(); });
  CommandSetup setup;
  setup.environment = environment_;
  setup.output_file = log_path_;
  auto started = start_command_job(profile_command_line(argv_, profile, page_url), setup);
  if (!started) return false;
  running_.push_back(std::move(started->job));
  return true;
}


// ---------------------------------------------------------------------------------------------------------------
// The profile object.

namespace {

// The media feature value of a colour scheme; AUTO lifts the emulation.
std::string_view media_value_of(PreferredColorScheme scheme) {
  switch (scheme) {
    case PreferredColorScheme::DARK: return "dark";
    case PreferredColorScheme::LIGHT: return "light";
    case PreferredColorScheme::AUTO: break;
  }
  return "";
}

}  // namespace

// Members are initialised in the order the class declares them. folder() reads services_ and key_,
// and the cookie store reads page_, so those three must stay declared before cookies_ and
// preferences_.
ChromiumProfile::ChromiumProfile(cdp::Connection& connection, ProfileKey key, ProfilePage page,
                                 std::shared_ptr<const ProfileServices> services)
    : connection_(connection),
      key_(std::move(key)),
      page_(std::move(page)),
      services_(std::move(services)),
      cookies_(std::make_shared<ProfileCookies>(connection, page_.session)),
      preferences_(std::make_shared<PreferenceSettings>(folder())) {}

std::string ChromiumProfile::folder() const {
  return services_->user_data_folder + "/" + profile_directory(key_.name);
}

Hr ChromiumProfile::put_PreferredColorScheme(PreferredColorScheme scheme) {
  // An enum can carry a number outside its named values through a cast; such a value is refused
  // before scheme_ changes.
  if (scheme != PreferredColorScheme::AUTO && scheme != PreferredColorScheme::LIGHT &&
      scheme != PreferredColorScheme::DARK) {
    return E_INVALIDARG;
  }
  // Stored before the loop because send_color_scheme reads scheme_, and view_added reads it for
  // views that come later.
  scheme_ = scheme;
  for (const std::string& session : sessions_) send_color_scheme(session);
  return S_OK;
}

void ChromiumProfile::send_color_scheme(const std::string& session) {
  const nlohmann::json params{
      {"features", nlohmann::json::array({{{"name", "prefers-color-scheme"}, {"value", media_value_of(scheme_)}}})}};
  connection_.send(session, "Emulation.setEmulatedMedia", params.dump(), [](cdp::Reply) {});
}

void ChromiumProfile::view_added(const std::string& session) {
  sessions_.push_back(session);
  // A new session has no emulation yet, so AUTO needs no command here, while a change back to AUTO
  // must be sent to lift the earlier one.
  if (scheme_ != PreferredColorScheme::AUTO) send_color_scheme(session);
}

void ChromiumProfile::view_removed(const std::string& session) { std::erase(sessions_, session); }

void ChromiumProfile::on_view_event(std::string_view method, std::string_view params) {
  // The cap is tested before parsing, so a full set costs no further work; at 4096 origins later
  // ones are ignored.
  if (method != "Page.frameNavigated" || origins_.size() >= kMaxTrackedOrigins) return;
  const nlohmann::json event = nlohmann::json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  const nlohmann::json frame = event.value("frame", nlohmann::json::object());
  const std::string url = frame.value("url", "");
  // Leaves out addresses such as about:blank and data: ones. The frame's parent is not looked at,
  // so child frames add their origins too.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return;
  if (std::string origin = origin_of(url); !origin.empty()) origins_.insert(std::move(origin));
}

}  // namespace nomvel::platform::webview2::chromium
