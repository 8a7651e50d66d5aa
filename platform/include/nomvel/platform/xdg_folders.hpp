#pragma once
// The user's and the system's data folders as the XDG base directory rules place them, read from the environment
// at each call.

#include <string>
#include <vector>

namespace nomvel::platform {

// The "applications" folder of $XDG_DATA_HOME (else ~/.local/share), then those of $XDG_DATA_DIRS (else
// /usr/local/share and /usr/share), in lookup order. A relative folder is skipped, as the rules say.
std::vector<std::string> xdg_application_folders();

}  // namespace nomvel::platform
