#pragma once
// Small filters that keep a text safe to show, store or send: the characters of a log text that could hide or
// reorder what a reader of a diagnostic report sees, and the plain letters and digits of a free name that becomes
// part of an identifier. Both append to the caller's buffer and never shorten it.

#include <cstddef>
#include <string>
#include <string_view>

namespace nomvel::desktop {

// Appends `input` character by character: a control character (U+0000 to U+001F, U+007F to U+009F) becomes one
// space; the zero-width and direction marks (U+200B to U+200F), the direction embeddings and overrides (U+202A to
// U+202E), the direction isolates (U+2066 to U+2069) and the byte-order mark (U+FEFF) are dropped; every other
// character, and any byte that starts no character, is appended as it is.
void clean_log_characters(std::string& out, std::string_view input);

// Appends the ASCII letters and digits of `input` in their order, at most `limit` of them; every other character
// (accented letters and other scripts too) is skipped.
void ascii_alnum_prefix(std::string& out, std::string_view input, std::size_t limit);

}  // namespace nomvel::desktop
