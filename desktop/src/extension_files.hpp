#pragma once
// The extension manager's file work that staging, installation and the preparation pass share: bounded reads, the
// package copy and digest, and the failed catalog save.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/desktop/web_extensions.hpp"

namespace nomvel::desktop::extension_manager {

std::optional<std::string> read_bounded(const std::string& path, std::size_t limit);
bool replace_file(const std::filesystem::path& path, std::string_view bytes);
std::expected<std::string, std::string> read_package_file(const std::filesystem::path& path);
void remove_quietly(const std::filesystem::path& path);

struct PackageCopy {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  std::optional<std::string> failure;
};
void copy_package_folder(const std::filesystem::path& from, const std::filesystem::path& to, std::size_t depth,
                         PackageCopy& copy);
std::optional<std::string> package_digest(const std::filesystem::path& package);

// A failed catalog save as the person is told it: the catalog's own sentences as they are, any system text as the
// state being unavailable.
std::optional<std::string> save_failure_text(std::optional<std::string> failure);

// The manifest's API permissions and the hosts it may read, each sorted and without repeats.
std::pair<std::vector<std::string>, std::vector<std::string>> manifest_access(const nlohmann::json& manifest);

}  // namespace nomvel::desktop::extension_manager
