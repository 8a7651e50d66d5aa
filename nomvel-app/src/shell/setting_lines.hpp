#pragma once
// The lines of a stored setting text: each ends at "\n" (or the end of the text), and a "\r" before the "\n" belongs
// to the line break. Lines stand as they are, untrimmed.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::setting_lines {

enum class Empty : bool { kept, skipped };

inline std::vector<std::string> split(std::string_view text, Empty empty,
                                      std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < limit) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() || empty == Empty::kept) lines.emplace_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

}  // namespace nomvel::app::setting_lines
