/*
 * Grades memory pressure from 0 to 2 by the share of MemTotal that /proc/meminfo gives as
 * MemAvailable, or returns nothing when either value is missing or the total is zero.
 */
#include "nomvel/platform/memory_pressure.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace nomvel::platform {

namespace {

// The number of kilobytes on the line that begins with `key`.
std::optional<std::uint64_t> meminfo_field(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so a longer field name with the same beginning does
    // not match.
    if (!line.starts_with(key) || line.size() == key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || stop == line.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> memory_pressure_from_meminfo(std::string_view meminfo) {
  const auto total = meminfo_field(meminfo, "MemTotal");
  const auto available = meminfo_field(meminfo, "MemAvailable");
  if (!total || !available || *total == 0) return std::nullopt;
  // With a total of 16,384,000 kB the limits are 128,000 and 256,000: 127,999 gives 2, 200,000
  // gives 1 and 256,000 gives 0.
  if (*available < *total / 128) return 2;
  if (*available >= *total / 64) return 0;
  return 1;
}

std::optional<std::uint8_t> read_memory_pressure() {
  std::ifstream file("/proc/meminfo");
  if (!file) return std::nullopt;
  // Read to the end of the stream, since /proc files report a size of zero.
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return memory_pressure_from_meminfo(text);
}

}  // namespace nomvel::platform
