#pragma once
// The character rule for a name that becomes part of a system identifier (a registration's class name).

#include <string>
#include <string_view>

namespace nomvel::core {

// Appends the input's characters to `out` without the backslash and the control characters (U+0000 to U+001F,
// U+007F to U+009F); a malformed byte is no character and is dropped too.
void strip_backslash_and_controls(std::string& out, std::string_view input);

}  // namespace nomvel::core
