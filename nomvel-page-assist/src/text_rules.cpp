#include "nomvel/page_assist/text_rules.hpp"

#include <array>

#include "nomvel/core/utf8.hpp"

namespace nomvel::page_assist {
namespace {

namespace utf8 = core::utf8;

// One character of an untrusted text: a byte that does not begin a well-formed sequence stands for U+FFFD and is
// one byte long, so that every text walks to its end.
struct Char {
  char32_t value;
  std::size_t size;
  bool malformed;
};

Char char_at(std::string_view text, std::size_t at) {
  std::size_t next = at;
  if (const auto c = utf8::next(text, next)) return {*c, next - at, false};
  return {0xFFFD, 1, true};
}

bool separates_words(char32_t c) { return utf8::is_white_space(c) || utf8::is_control(c); }

// Characters that change how text around them shows (zero width, direction overrides and isolates, invisible
// operators, the byte-order mark, interlinear annotation marks) and the brackets cite marks are written in: removing
// them keeps a title or a passage from reordering what follows it on screen or posing as a cite mark.
bool is_dropped(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2064 ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x27E6 || c == 0x27E7;
}

void append_char(std::string& out, std::string_view text, std::size_t at, const Char& c) {
  if (c.malformed) {
    out += utf8::kReplacement;
  } else {
    out.append(text, at, c.size);
  }
}

// The text with each malformed byte written as U+FFFD.
void append_valid(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Char c = char_at(text, at);
    append_char(out, text, at, c);
    at += c.size;
  }
}

// The length of the text without the white space at its end.
std::size_t end_without_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Char c = char_at(text, start);
    if (c.malformed || start + c.size != end || !utf8::is_white_space(c.value)) break;
    end = start;
  }
  return end;
}

// Where the last white-space character among the first `end` bytes starts, when it starts at `end` / 2 or later:
// a cut there loses at most half of what fits.
std::optional<std::size_t> late_white_space(std::string_view text, std::size_t end) {
  std::optional<std::size_t> last;
  for (std::size_t at = 0; at < end;) {
    const Char c = char_at(text, at);
    if (utf8::is_white_space(c.value) && !c.malformed) last = at;
    at += c.size;
  }
  if (last && *last >= end / 2) return last;
  return std::nullopt;
}

constexpr std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// In the order they are defused.
constexpr std::array<std::string_view, 8> kBlockMarkers{
    "<<<PAGE", "PAGE>>>", "<<<SELECTION", "SELECTION>>>", "<<<ELEMENT", "ELEMENT>>>", "<<<OUTLINE", "OUTLINE>>>",
};

std::string defused_marker(std::string_view marker) {
  std::string out;
  for (const char c : marker) {
    if (c == '<') {
      out += "\u2039";
    } else if (c == '>') {
      out += "\u203A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string collapse_text_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (std::size_t at = 0; at < text.size();) {
    const Char c = char_at(text, at);
    if (!c.malformed && separates_words(c.value)) {
      pending = !out.empty();
    } else if (c.malformed || !is_dropped(c.value)) {
      if (pending) out += ' ';
      pending = false;
      append_char(out, text, at, c);
    }
    at += c.size;
  }
  return out;
}

std::string truncate_text_at_word(std::string_view text, std::size_t limit) {
  // The byte length of the first `limit` - 1 characters, and whether the text has more than `limit`.
  std::size_t chars = 0;
  std::size_t room = 0;
  std::size_t at = 0;
  while (at < text.size() && chars <= limit) {
    if (limit > 0 && chars == limit - 1) room = at;
    at += char_at(text, at).size;
    ++chars;
  }
  std::string out;
  if (chars <= limit && at >= text.size()) {
    out.reserve(text.size());
    append_valid(out, text);
    return out;
  }
  if (limit == 0) return out;
  const std::size_t cut = late_white_space(text, room).value_or(room);
  const std::string_view kept = text.substr(0, end_without_white_space(text.substr(0, cut)));
  out.reserve(kept.size() + kEllipsis.size());
  append_valid(out, kept);
  out += kEllipsis;
  return out;
}

std::string cut_text_at_space(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t boundary = utf8::floor_char_boundary(text, limit);
  const auto space = late_white_space(text, boundary);
  if (!space) return std::string(text.substr(0, boundary));
  return std::string(text.substr(0, end_without_white_space(text.substr(0, *space))));
}

std::optional<PageRef> parse_page_ref(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (text.starts_with('@')) text.remove_prefix(1);
  std::size_t letters = 0;
  while (letters < text.size() && text[letters] >= 'a' && text[letters] <= 'z') ++letters;
  if (letters < 1 || letters > 2) return std::nullopt;
  const std::string_view digits = text.substr(letters);
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint32_t passage = 0;
  for (const char c : digits) {
    if (!utf8::is_ascii_digit(c)) return std::nullopt;
    passage = passage * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (passage < 1 || passage > 65535) return std::nullopt;
  const auto first = static_cast<std::uint16_t>(text[0] - 'a');
  const auto page = letters == 1 ? first : static_cast<std::uint16_t>(26 + 26 * first + (text[1] - 'a'));
  return PageRef{page, static_cast<std::uint16_t>(passage)};
}

std::optional<std::string> page_letters(std::uint16_t index) {
  if (index > kMaxPageLetterIndex) return std::nullopt;
  if (index < 26) return std::string(1, static_cast<char>('a' + index));
  const int rest = index - 26;
  return std::string{static_cast<char>('a' + rest / 26), static_cast<char>('a' + rest % 26)};
}

std::optional<HexColour> parse_hex_colour(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (!text.starts_with('#')) return std::nullopt;
  const std::string_view digits = text.substr(1);
  if (digits.size() != 3 && digits.size() != 6) return std::nullopt;
  std::uint8_t values[6] = {};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const auto digit = hex_digit(digits[i]);
    if (!digit) return std::nullopt;
    values[i] = *digit;
  }
  if (digits.size() == 3) {
    return HexColour{static_cast<std::uint8_t>(values[0] * 17), static_cast<std::uint8_t>(values[1] * 17),
                     static_cast<std::uint8_t>(values[2] * 17)};
  }
  return HexColour{static_cast<std::uint8_t>(values[0] * 16 + values[1]),
                   static_cast<std::uint8_t>(values[2] * 16 + values[3]),
                   static_cast<std::uint8_t>(values[4] * 16 + values[5])};
}

std::string neutralise_block_markers(std::string_view text) {
  std::string out(text);
  for (const std::string_view marker : kBlockMarkers) {
    if (out.find(marker) == std::string::npos) continue;
    const std::string defused = defused_marker(marker);
    std::string next;
    for (std::size_t at = 0;;) {
      const std::size_t found = out.find(marker, at);
      next.append(out, at, found == std::string::npos ? std::string::npos : found - at);
      if (found == std::string::npos) break;
      next += defused;
      at = found + marker.size();
    }
    out = std::move(next);
  }
  return out;
}

std::optional<std::uint64_t> parse_pick_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!utf8::is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace nomvel::page_assist
