#pragma once
// The rules that make untrusted text (page titles, passages, tool arguments, streamed model text) safe to show and
// short: one clean line, cuts by characters or bytes, the page references the model cites passages by, page letters
// and hex colours. None of them fails, and each allocates at most its result. Bytes that are not well-formed UTF-8
// count as one character each and come out as U+FFFD wherever a function writes characters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::page_assist {

inline constexpr std::string_view kEllipsis = "\u2026";
// Page letters run from a (0) to zz (701).
inline constexpr std::uint16_t kMaxPageLetterIndex = 701;

// One passage of a page read in the current reply, written as the page's letters and the passage number ("a12").
struct PageRef {
  std::uint16_t page = 0;     // 0 to kMaxPageLetterIndex
  std::uint16_t passage = 0;  // 1 to 65,535
  bool operator==(const PageRef&) const = default;
};

struct HexColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const HexColour&) const = default;
};

// Unicode White_Space, and the control characters U+0000 to U+001F and U+007F to U+009F, separate words; the
// zero-width and direction characters, U+2064, U+FEFF, U+FFF9 to U+FFFB and the cite brackets U+27E6 and U+27E7 are
// dropped without separating them. The result is one line: single spaces between words and none at either end.
std::string collapse_text_whitespace(std::string_view text);
// Every copy of the eight block markers (the page, selection, element and outline fences) with "‹" and "›" for its
// angle brackets, so text from outside cannot open or close a block.
std::string neutralise_block_markers(std::string_view text);
// The text unchanged when it has at most `limit` characters; otherwise its first `limit` - 1 characters, backed up to
// their last white space when that starts in their second half, trailing white space removed, then "…". A limit of 0
// gives "".
std::string truncate_text_at_word(std::string_view text, std::size_t limit);
// The text whole when it has at most `limit` bytes; otherwise its prefix up to `limit` bytes on a character boundary,
// backed up to its last white space when that starts in its second half, trailing white space removed. Nothing is
// appended.
std::string cut_text_at_space(std::string_view text, std::size_t limit);
// "a12", "@zz65535" (white space around it allowed): one or two lower-case letters, then 1 to 65,535 without a leading
// zero; anything else is none.
std::optional<PageRef> parse_page_ref(std::string_view text);
// "a" to "z" for 0 to 25, "aa" to "zz" for 26 to 701, none beyond.
std::optional<std::string> page_letters(std::uint16_t index);
// "#abc" (each digit times 17) or "#aabbcc", either case, white space around it allowed; anything else is none.
std::optional<HexColour> parse_hex_colour(std::string_view text);
// A pick number written in decimal with an optional leading "+"; an empty text, a lone sign, "-", any other character
// or a number past 64 bits is none.
std::optional<std::uint64_t> parse_pick_text(std::string_view text);

}  // namespace nomvel::page_assist
