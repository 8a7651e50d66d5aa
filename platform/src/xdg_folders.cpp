/*
 * Builds the list of XDG application folders from the environment, the user's own folder first,
 * then the system ones in their listed order.
 */
#include "nomvel/platform/xdg_folders.hpp"

#include <cstdlib>
#include <string_view>

namespace nomvel::platform {

std::vector<std::string> xdg_application_folders() {
  std::vector<std::string> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/') {
    folders.push_back(std::string(data_home) + "/applications");
  } else if (home && *home == '/') {
    folders.push_back(std::string(home) + "/.local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    const auto dir = dirs.substr(0, end);
    // Relative and empty entries are skipped: "/a::b:/c" gives "/a/applications" and
    // "/c/applications". Repeated entries are kept.
    if (dir.starts_with('/')) folders.push_back(std::string(dir) + "/applications");
    dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
  }
  return folders;
}

}  // namespace nomvel::platform
