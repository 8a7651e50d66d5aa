/*
 * Scans text once, counting open braces and brackets outside strings, and accepts it when the
 * depth stays within a limit and ends at zero.
 */
#include "nomvel/core/json_structure.hpp"

namespace nomvel::core {

bool json_structure_within(std::string_view text, std::size_t max_nesting) {
  std::size_t level = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        // The limit is inclusive: with max_nesting 2, "[[" goes on and a third "[" ends the scan.
        if (++level > max_nesting) return false;
        break;
      case '}':
      case ']':
        if (level == 0) return false;
        --level;
        break;
      default:
        break;
    }
  }
  return !in_string && level == 0;
}

}  // namespace nomvel::core
