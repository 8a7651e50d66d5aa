#pragma once
// Text helpers shared by the search areas: form-decoding, case folding and the splitting of typed text into words.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core::search::detail {

// A name or value of an application/x-www-form-urlencoded query as its parser reads it: "+" is a space and "%XX"
// the byte XX; a "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode lower-case mapping (root locale). Ill-formed UTF-8 is carried through unchanged.
std::string to_lower(std::string_view text);

bool has_white_space(std::string_view text);
using utf8::has_control_character;

// A maximal run of characters that are not Unicode white space; bytes that do not decode count as part of a word.
struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<Word> split_words(std::string_view text);

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
std::size_t count_occurrences(std::string_view text, std::string_view needle);

}  // namespace nomvel::core::search::detail
