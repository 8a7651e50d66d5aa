#pragma once
// The small fixed character sets and patterns with which short page texts are cleaned before they are compared:
// money amounts, ref tokens, search terms and labels, image addresses, parser messages. Each works on whole UTF-8
// characters and returns a slice of its input; none allocates except `retired_ref_text`. A byte that does not start
// a valid character belongs to no set, so trimming stops at it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nomvel::agentic::observation {

// Quotes, apostrophe, parentheses, full stop, colon, semicolon, brackets and backtick, from both ends.
std::string_view trim_ref_punctuation(std::string_view text);
// Everything but "$" and Unicode letters and digits, from both ends.
std::string_view trim_to_word(std::string_view text);
// White space, ":" and U+00B7 from both ends.
std::string_view trim_label_spacing(std::string_view text);
// Everything but ASCII letters and digits, from both ends.
std::string_view trim_to_ascii_alphanumeric(std::string_view text);
// White space and currency signs, from the end or from the start.
std::string_view trim_end_money_marks(std::string_view text);
std::string_view trim_start_money_marks(std::string_view text);
// Exactly one space, no-break space or narrow no-break space; none when there is none.
std::optional<std::string_view> strip_leading_space(std::string_view text);
std::optional<std::string_view> strip_trailing_space(std::string_view text);
bool starts_with_ascii_digit(std::string_view text);
bool ends_with_ascii_digit(std::string_view text);
// False for a text with an ASCII digit made only of Unicode letters and digits and "#", "-", ".", "/", "_".
bool is_not_code_token(std::string_view text);
// The parts before and after the first "/image/upload/".
std::optional<std::pair<std::string_view, std::string_view>> split_image_upload_path(std::string_view text);
// Whether a comma-separated piece of at least two bytes starts with "w_" or "h_".
bool has_size_transformation(std::string_view segment);
// The part before the last " at line ".
std::optional<std::string_view> strip_parser_position(std::string_view text);
// "old:" and the ref text.
std::string retired_ref_text(std::uint16_t ref);

}  // namespace nomvel::agentic::observation
