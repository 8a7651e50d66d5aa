/*
 * Appends the input to out without backslashes, control characters and undecodable bytes; what out
 * already holds stays.
 */
#include "nomvel/core/name_filter.hpp"

#include <cstddef>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core {

void strip_backslash_and_controls(std::string& out, std::string_view input) {
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t at = pos;
    const auto c = utf8::next(input, pos);
    if (!c) {
      // Skipping exactly one byte guarantees progress.
      pos = at + 1;
    } else if (*c != U'\\' && !utf8::is_control(*c)) {
      out.append(input.substr(at, pos - at));
    }
  }
}

}  // namespace nomvel::core
