#pragma once
// The text rules by which an extracted value is compared with the fragments it cites: typography folded so that
// curly quotes, dashes and ellipses compare with their plain forms, white space collapsed, invisible characters
// blanked, and the texts of several cited fragments joined without repeats.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nomvel::agentic::observation {

// The words of the text (split at Unicode white space) joined with single spaces.
std::string collapse_whitespace(std::string_view text);
// Typographic quotes, primes and dashes to their ASCII forms, and every white space character to a space.
std::string fold_typography(std::string_view text);
// `fold_typography`, with every ellipsis as "...", then collapsed; letter case is kept.
std::string fold_for_verbatim(std::string_view text);
// Invisible characters blanked (as the decision texts blank them), then collapsed.
std::string normalize_value_text(std::string_view text);
// The longest prefix of at most `bound` bytes that ends on a character boundary.
std::string_view truncate_to_bytes(std::string_view text, std::size_t bound);

struct CitedText {
  std::uint16_t ref = 0;
  std::string_view text;
};

// The first cited text equal to the value once both are folded (with that text as the page wrote it); with
// containment allowed, else the first that holds it between word boundaries (with the value as given). Values of
// two folded characters or fewer never match.
std::optional<std::pair<std::uint16_t, std::string>> match_verbatim(std::span<const CitedText> candidates,
                                                                    std::string_view value, bool allow_containment);

// The cited texts in order without empty ones, ones contained in a longer one, and repeats, joined with spaces.
std::string join_cited_texts(std::span<const CitedText> candidates);

}  // namespace nomvel::agentic::observation
