#pragma once
// The home folder a browser started for a user-data folder gets beside it: its configuration, caches and staged
// downloads live there, so whoever removes the data folder removes this one too.

#include <string>
#include <string_view>

namespace nomvel::platform {

inline std::string browser_home_path(std::string_view data_folder) {
  return std::string(data_folder) + ".browser-home";
}

}  // namespace nomvel::platform
