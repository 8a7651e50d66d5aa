#include "profiles.hpp"

#include <algorithm>

namespace nomvel::platform::webview2::chromium {

std::string profile_directory(const std::string& name) { return name.empty() ? "Default" : "Profile " + name; }

std::vector<std::string> profile_command_line(const std::vector<std::string>& browser_argv, const ProfileKey& profile,
                                              const std::string& page_url) {
  std::vector<std::string> argv;
  for (const std::string& arg : browser_argv) {
    if (arg == "--remote-debugging-pipe" || arg.starts_with("--app=")) continue;
    argv.push_back(arg);
  }
  argv.push_back("--profile-directory=" + profile_directory(profile.name));
  if (profile.in_private) argv.emplace_back("--incognito");
  argv.push_back("--app=" + page_url);
  return argv;
}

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

}  // namespace nomvel::platform::webview2::chromium
