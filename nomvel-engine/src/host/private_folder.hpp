#pragma once
// The engine's private folders: created when missing, owned by the user, with the private mode and no access list.

#include <expected>
#include <string>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::engine {

// Creates the folder when missing, gives it the private mode and checks that the user owns it with exactly that
// mode and no access list. A folder owned by someone else is refused before its mode is touched.
std::expected<void, std::string> secure_private_folder(platform::FileSystem& fs, const std::string& path);

}  // namespace nomvel::engine
