#pragma once
// A person's search text turned into SQL operands that cannot change the statement: LIKE patterns with a backslash
// escape for the bookmark search, and full-text (FTS5) terms, each in double quotation marks, for the history,
// history-host and Work memory searches. The statements bind these as parameters; only the bookmark conditions
// are SQL text, and they hold nothing but parameter numbers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/routines.hpp"

namespace nomvel::store {

// Raw icon pixels in the favicon tables: 32 by 32 RGBA.
inline constexpr std::string_view kRgbaIconMediaType = "application/x-nomvel-rgba32";
// The bookmark, history and Work memory searches look at this many words of a search text.
inline constexpr std::size_t kSearchTermLimit = 8;
// A history word keeps at most this many characters.
inline constexpr std::size_t kHistoryTermMaxChars = 256;

// "%" + the term with "\" doubled and "%" and "_" escaped by "\" + "%": matches titles or addresses that contain
// the term literally.
std::string like_contains_pattern(std::string_view term);

// For each parameter number k from `first` to `last`: " AND (b.title LIKE ?k ESCAPE '\' OR b.url LIKE ?k ESCAPE
// '\')". Nothing for an empty range.
std::string build_bookmark_search_clause(std::size_t first, std::size_t last);

// The text's runs of ASCII letters and digits, each in double quotation marks (every other character separates and
// is dropped): the terms of a host name.
std::vector<std::string> quote_ascii_runs(std::string_view text);

// The first `limit` runs of alphanumeric characters (`core::utf8::is_alphanumeric`), each as a quoted prefix term
// ("run"*).
std::vector<std::string> quote_alphanumeric_prefix_terms(std::string_view text, std::size_t limit);

// The first `limit` words between Unicode white space, each as a quoted prefix term of its first 256 characters
// without double quotation marks and control characters (U+0000 to U+001F, U+007F to U+009F; skipped characters do
// not count). A word of which nothing is left is left out but counts toward `limit`.
std::vector<std::string> quote_history_prefix_terms(std::string_view text, std::size_t limit);

using core::hex_lower;

}  // namespace nomvel::store
