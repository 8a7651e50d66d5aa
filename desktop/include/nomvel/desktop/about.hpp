#pragma once
// The About record: the program's version, the system it runs on and the processor architecture, and the naming of
// the system's release from its version values.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/ipc/interface_info.hpp"

namespace nomvel::desktop::about {

inline constexpr std::string_view kArchitecture = "x64";
inline constexpr std::string_view kWindowsVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view kCurrentBuildNumber = "CurrentBuildNumber";
inline constexpr std::string_view kDisplayVersion = "DisplayVersion";
// A string value is read into a buffer of this many bytes; a longer one counts as missing.
inline constexpr std::size_t kRegistryStringBytes = 256;

// The record the about_info command answers, as the contract declares it.
using AboutInfo = ipc::about::AboutInfo;

// Writes {"version":..,"os":..,"arch":..} in that order.
void write_about_info(const AboutInfo& info, std::string& out);

// One string value under the machine's version key, by its value name; nothing when the value is missing, is not a
// string or does not fit in `kRegistryStringBytes`.
using VersionValueReader = std::function<std::optional<std::string>(std::string_view key, std::string_view value)>;

// The release named from the key's "CurrentBuildNumber" and "DisplayVersion" (`system_version_text`); never fails:
// what cannot be read counts as missing.
std::string read_windows_version(const VersionValueReader& reader);

// On this system the release is named from "/etc/os-release" and the kernel's release: a stand-in for the other
// system's version key. `os_release` is the file's text, `kernel` the kernel's release.
std::string describe_linux_release(std::string_view os_release, std::string_view kernel);
// The system's description as the About record shows it here; never fails.
std::string read_system_version();
// The release's name alone, without the kernel: the diagnostic report's "System" row adds the processor to it.
std::string read_release_name();

}  // namespace nomvel::desktop::about
