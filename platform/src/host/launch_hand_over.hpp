#pragma once
// What the single-instance guard shares with the launcher that hands a launch over before the program is loaded.

#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/host/single_instance.hpp"

namespace nomvel::platform::host::launch {

inline constexpr std::string_view kLockName = "instance.lock";
inline constexpr std::string_view kSocketName = "instance.sock";

// "<what>: <system text> (os error N)".
std::string os_error(std::string_view what, int code);
std::optional<sockaddr_un> socket_address(const std::string& path);
// A directory (not a link) of this user with no access for others, from its lstat or by its path.
bool is_private_folder(const struct stat& status);
bool is_private_folder(const std::string& path);
// Connects to the running instance's socket, trying again for a few seconds while it is not there yet (the
// instance holds the lock before it listens), and writes the launch.
std::expected<void, std::string> hand_over(const std::string& socket_path, const LaunchMessage& own);

}  // namespace nomvel::platform::host::launch
