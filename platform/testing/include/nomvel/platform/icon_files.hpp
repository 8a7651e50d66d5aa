#pragma once
// Icon files as sites serve them, for the cases that load a site's icon.

#include <cstdint>
#include <string>

namespace nomvel::platform {

// An icon file of one `side` × `side` bitmap (32-bit, rows bottom-up, with its mask; side at most 256): opaque red,
// its top row transparent.
std::string bitmap_icon_file(std::uint32_t side);

}  // namespace nomvel::platform
