#pragma once
// A text helper the lead's object rules share inside the component.

#include <cstddef>
#include <optional>
#include <string_view>

namespace nomvel::app::work_lead {

// The scalar ending just before byte `end`, or nothing at the start or inside a malformed sequence.
std::optional<char32_t> objects_char_before(std::string_view text, std::size_t end);
// The scalar beginning at byte `at`, or nothing at the end or at a malformed sequence.
std::optional<char32_t> objects_char_at(std::string_view text, std::size_t at);

}  // namespace nomvel::app::work_lead
