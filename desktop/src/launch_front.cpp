/*
 * Reads from Linux's proc files how this process was started and where its executable lies, and
 * decides whether a launch may be handed over. The lookups report failure through a plain fallback
 * value instead of throwing an error of their own.
 */
#include "nomvel/desktop/launch_front.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace nomvel::desktop {

namespace {

constexpr std::size_t kCommandLineMaxBytes = 1 << 20;

}  // namespace

bool is_register_browser_action(std::span<const std::string> arguments) {
  return arguments.size() == 2 && arguments[1] == kRegisterBrowserArgument;
}

// Registering the browser stays in this process, and so does a launch with any of the override
// variables set.
bool launcher_hands_over(std::span<const std::string> arguments, const std::function<bool(std::string_view)>& is_set) {
  if (is_register_browser_action(arguments)) return false;
  return std::ranges::none_of(kWebView2OverrideVariables, is_set);
}

std::vector<std::string> launch_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text;
  text.resize(kCommandLineMaxBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    // Arguments end in a null byte: "a\0\0b\0" gives a, an empty argument and b. A last one cut
    // off without its null is still taken.
    const auto end = std::min(text.find('\0', start), text.size());
    arguments.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string launch_working_folder() {
  std::string buffer(4096, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

std::string beside_own_executable(std::string_view name, bool must_exist) {
  std::string own(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", own.data(), own.size());
  // readlink cuts long paths silently, so a completely filled buffer counts as failure.
  if (length <= 0 || static_cast<std::size_t>(length) >= own.size()) return {};
  own.resize(static_cast<std::size_t>(length));
  const auto slash = own.rfind('/');
  if (slash == std::string::npos) return {};
  std::string beside = own.substr(0, slash + 1);
  beside.append(name);
  if (must_exist && ::access(beside.c_str(), X_OK) != 0) return {};
  return beside;
}

}  // namespace nomvel::desktop
