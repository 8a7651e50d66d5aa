#pragma once
// The protocol carries request and response bodies as base64 text.

#include <optional>
#include <string>
#include <string_view>

namespace nomvel::platform::cdp {

std::string base64_of(std::string_view bytes);
// The bytes of padded base64 text, or none when it is not that.
std::optional<std::string> bytes_of_base64(std::string_view text);

}  // namespace nomvel::platform::cdp
