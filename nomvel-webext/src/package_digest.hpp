#pragma once
// The package digest with a step the tests use to change a file between reading its size and its bytes.

#include <functional>
#include <string>

#include "nomvel/webext/package_archive.hpp"

namespace nomvel::webext {

using DigestFileOpened = std::function<void(const std::string& path)>;
std::expected<std::string, platform::FsError> package_digest_with(const std::string& folder,
                                                                  const DigestFileOpened& opened);

}  // namespace nomvel::webext
