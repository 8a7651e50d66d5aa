#pragma once
// PNG files written byte by byte, so that a test can state any header (a size past a limit, a depth, rows missing)
// that an encoder would refuse to make.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace nomvel::store::test_support {

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

inline void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG of `width` by `height` zero pixels (`rows` of them actually present in the data, all when 0), with
// `bit_depth` and `color_type` as in the header, and an ancillary chunk of `padding` bytes.
inline std::string png(std::uint32_t width, std::uint32_t height, int bit_depth = 8, int color_type = 0,
                       std::uint32_t rows = 0, std::size_t padding = 0) {
  const int channels = color_type == 6 ? 4 : color_type == 2 ? 3 : 1;
  const std::size_t row_bytes = 1 + (std::size_t{width} * channels * bit_depth + 7) / 8;
  const std::string raw(row_bytes * (rows == 0 ? height : rows), '\0');
  std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf packed_size = static_cast<uLongf>(packed.size());
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(packed_size);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  header += static_cast<char>(bit_depth);
  header += static_cast<char>(color_type);
  header += std::string(3, '\0');
  put_chunk(out, "IHDR", header);
  if (padding > 0) put_chunk(out, "paDd", std::string(padding, 'p'));
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

}  // namespace nomvel::store::test_support
