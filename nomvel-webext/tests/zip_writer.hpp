#pragma once
// A zip writer for the tests: entries with the exact name bytes, flags, Unix modes and compression a case needs.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::webext::zip_writer {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t mode = 0;  // Unix mode in the external attributes; 0 writes none
  std::uint16_t flags = 0;
  bool deflate = false;
};

inline void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}
inline void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

inline std::string raw_deflate(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string zip_of(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const ZipEntry& entry : entries) {
    const std::string stored = entry.deflate ? raw_deflate(entry.data) : entry.data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto write_common = [&](std::string& to) {
      put16(to, 20);
      put16(to, entry.flags);
      put16(to, entry.deflate ? 8 : 0);
      put16(to, 0);
      put16(to, 0x21);
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(stored.size()));
      put32(to, static_cast<std::uint32_t>(entry.data.size()));
      put16(to, static_cast<std::uint32_t>(entry.name.size()));
      put16(to, 0);
    };
    put32(out, 0x04034b50);
    write_common(out);
    out += entry.name;
    out += stored;

    put32(central, 0x02014b50);
    put16(central, entry.mode != 0 ? (3u << 8) | 20 : 20);
    write_common(central);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, entry.mode << 16);
    put32(central, offset);
    central += entry.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace nomvel::webext::zip_writer
