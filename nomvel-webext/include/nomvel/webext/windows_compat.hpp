#pragma once
// What the Windows page engine's extension support cannot do for an extension, said before it is installed, and
// the path length its files may reach there.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/fs_error.hpp"
#include "nomvel/webext/json_value.hpp"

namespace nomvel::webext {

inline constexpr std::size_t kWindowsPathMaxUnits = 259;

// The limitation lines that hold for the manifest and its API permissions, in a fixed order.
std::vector<std::string> windows_limitations(const JsonValue& manifest, std::span<const std::string> api);
// The longest path of a file below the folder, relative to it, in UTF-16 code units; links are not entered.
std::expected<std::size_t, platform::FsError> longest_relative_path(const std::string& folder);
// The refusal text when a file would sit past the Windows path limit once the package is at `target`.
std::expected<void, std::string> check_windows_path_length(std::string_view target, std::size_t longest_relative);

}  // namespace nomvel::webext
