/*
 * Builds in memory an icon file with one 32-bit bitmap, red below a transparent top row; the
 * bitmap is put together first because the directory entry in front of it must state its size.
 */
#include "nomvel/platform/icon_files.hpp"

#include <utility>

namespace nomvel::platform {
namespace {

void put_little(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string bitmap_icon_file(std::uint32_t side) {
  std::string bitmap;
  // The header: its size, width, both heights (colours and mask), one plane, 32 bits, no compression.
  const std::pair<std::uint32_t, int> header[] = {{40, 4}, {side, 4}, {2 * side, 4}, {1, 2}, {32, 2}};
  for (const auto& [v, bytes] : header) put_little(bitmap, v, bytes);
  bitmap += std::string(24, '\0');
  for (std::uint32_t y = side; y-- > 0;) {
    for (std::uint32_t x = 0; x < side; ++x) bitmap += y == 0 ? std::string(4, '\0') : std::string("\0\0\xff\xff", 4);
  }
  // The one-bit mask is all zero, with rows padded to four bytes: a side of 33 gives (33 + 31) /
  // 32 * 4 = 8 bytes a row.
  bitmap += std::string(std::size_t{(side + 31) / 32 * 4} * side, '\0');
  std::string ico("\0\0\1\0\1\0", 6);
  ico += static_cast<char>(side & 0xFF);  // 256 is written as 0
  ico += static_cast<char>(side & 0xFF);
  ico += std::string("\0\0\1\0\x20\0", 6);
  put_little(ico, static_cast<std::uint32_t>(bitmap.size()), 4);
  // The image begins after the 6-byte header and one 16-byte entry.
  put_little(ico, 22, 4);
  return ico + bitmap;
}

}  // namespace nomvel::platform
