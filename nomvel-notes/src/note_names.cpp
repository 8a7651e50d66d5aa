/*
 * Turns note titles into file names and paths into comparison keys, and converts file bytes to
 * text and back. The stem built from a title is also the yardstick for judging whether an existing
 * file still carries that title's name. Decoding strips the byte order mark and CRLF endings and
 * records both as flags, and encoding takes the same two flags to write them again. The functions
 * work on their arguments alone and share no state.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "nomvel/core/utf8.hpp"
#include "nomvel/notes/note_files.hpp"

namespace nomvel::notes {

namespace utf8 = core::utf8;

namespace {

constexpr std::string_view kNoteUntitled = "Untitled";

bool note_segment_is_valid(std::string_view segment) {
  if (segment.empty() || segment.size() > kNoteSegmentMaxBytes) return false;
  std::size_t pos = 0;
  while (pos < segment.size()) {
    const auto c = utf8::next(segment, pos);
    // A name the library cannot key is no note's.
    if (!c || *c == U'\\' || utf8::is_control(*c)) return false;
  }
  return true;
}

bool stem_separator(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|': case U' ':
      return true;
    default: return utf8::is_control(c) || utf8::is_white_space(c);
  }
}

// Runs twice on a stem, as shortening can leave a new dot or space at the end. Mixed endings go
// too: "a. ." becomes "a".
std::string_view trim_stem_end(std::string_view stem) {
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  return stem;
}

// Names that other systems take for devices, so a folder synchronised there keeps every note.
bool stem_is_device_name(std::string_view head) {
  const std::string upper = utf8::ascii_upper(head);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (upper == name) return true;
  }
  // The length test lets "com1" match but not "com10" or "comx".
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         utf8::is_ascii_digit(upper[3]);
}

}  // namespace

std::string name_key(std::string_view text) { return utf8::to_lower_full(utf8::to_nfc(text)); }

std::string_view stem_of_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the exact lower-case ending goes: "a/b.md" gives "b", "a/b.MD" gives "b.MD".
  if (last.size() > 2 && last.ends_with(".md")) last.remove_suffix(3);
  return last;
}

bool is_valid_note_path(std::string_view path) {
  if (path.size() < 3 || path.size() > kNotePathMaxBytes || !path.ends_with(".md")) return false;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
    // A leading or doubled slash yields an empty segment, which fails here, so front() below has a
    // byte to read.
    if (++segments > kNotePathMaxSegments || !note_segment_is_valid(segment)) return false;
    // This also turns away "." and "..", so a valid path cannot climb out of the folder. The trash
    // folder passes only as the first segment with something after it.
    if (segment.front() == '.' && !(segments == 1 && !last && segment == kNoteTrashFolder)) return false;
    if (last) return true;
    start = slash + 1;
  }
}

std::string note_file_stem(std::string_view title) {
  const std::string normal = utf8::to_nfc(utf8::to_valid_lossy(title));
  std::string built;
  std::size_t pos = 0;
  while (pos < normal.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next(normal, pos);
    if (!c) break;  // valid by construction
    if (stem_separator(*c)) {
      // A run of separators becomes one space, and none is written at the start: "a: /b" becomes
      // "a b".
      if (!built.empty() && built.back() != ' ') built.push_back(' ');
    } else {
      built.append(normal, start, pos - start);
    }
  }
  std::string_view stem = built;
  while (!stem.empty() && (stem.front() == ' ' || stem.front() == '.')) stem.remove_prefix(1);
  stem = trim_stem_end(stem);
  stem = utf8::first_chars(stem, kNoteStemMaxChars);
  // The character limit alone does not bound the bytes, as one character may take up to four. The
  // cut moves back to a character boundary so that none is split.
  if (stem.size() > kNoteStemMaxBytes) stem = stem.substr(0, utf8::floor_char_boundary(stem, kNoteStemMaxBytes));
  stem = trim_stem_end(stem);
  std::string out(stem.empty() ? kNoteUntitled : stem);
  const std::size_t dot = out.find('.');
  if (stem_is_device_name(std::string_view(out).substr(0, dot))) {
    // The words go before the first dot, since the part up to it makes the device name: "con.txt"
    // becomes "con note.txt".
    out.insert(dot == std::string::npos ? out.size() : dot, " note");
  }
  return out;
}

// True for the title's own stem or that stem with a number from 2 up: for "Plan", "Plan 2" follows
// and "Plan 1" does not.
bool stem_follows_title(std::string_view stem, std::string_view title) {
  const std::string own = note_file_stem(title);
  if (stem == own) return true;
  if (!stem.starts_with(own) || stem.size() < own.size() + 2 || stem[own.size()] != ' ') return false;
  std::string_view number = stem.substr(own.size() + 1);
  // from_chars accepts no plus sign, so one is dropped first. A number too large for 32 bits gives
  // an error and counts as no match.
  if (number.front() == '+') number.remove_prefix(1);
  if (number.empty() || !std::ranges::all_of(number, utf8::is_ascii_digit)) return false;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  return error == std::errc() && end == number.data() + number.size() && value >= 2;
}

NoteText decode_note_text(std::string_view bytes) {
  NoteText out;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    out.bom = true;
  }
  std::string text;
  if (utf8::is_valid(bytes)) {
    text.assign(bytes);
  } else {
    text = utf8::to_valid_lossy(bytes);
    out.utf8 = false;
  }
  if (text.find("\r\n") == std::string::npos) {
    out.text = std::move(text);
    return out;
  }
  out.crlf = true;
  out.text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays. One CRLF sets the flag for the
    // whole text, so mixed endings come back uniform when encoded with it.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.text.push_back(text[i]);
  }
  return out;
}

std::string encode_note_text(std::string_view text, bool crlf, bool bom) {
  std::string out;
  out.reserve(text.size() + (bom ? 3 : 0));
  if (bom) out.append("\xEF\xBB\xBF");
  if (!crlf) {
    out.append(text);
    return out;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dropping the CR of an existing pair keeps "\r\n" from turning into "\r\r\n", as the LF that
    // follows brings its own.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace nomvel::notes
