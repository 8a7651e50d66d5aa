#pragma once
// The text rules every site-work decision about a control goes through: a node's label, one normalised word form,
// whole-word matching against fixed lists, a node's bounded value text and white space collapsed under a byte cut.
// Pure functions; nothing here keeps state.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SemanticNode;

// The value text of a node is read from at most this many bytes of its value.
inline constexpr std::size_t kValueTextBytes = 1024;

// The name and then the text of the node, each that is present preceded by one space; neither trimmed nor
// lower-cased. A node with neither gives the empty text.
std::string control_label(const SemanticNode& node);

// A space, the words of the text lower-cased (full Unicode lower-casing) and joined by single spaces, and a closing
// space. A word is a maximal run of alphanumeric characters (ASCII letters and digits, and every character Unicode
// calls alphabetic or numeric); everything else, a byte that is not UTF-8 included, separates words and is dropped.
// A text without words gives two spaces.
std::string normalise_words(std::string_view text);

// True when the normalised text holds a space, an entry as written and a space, for some entry. The entries are
// used as they stand, so a list must already be lower case with single spaces.
bool contains_listed_word(std::string_view normalised, std::span<const std::string_view> words);

// The text normalised, and each entry normalised and trimmed, in list order: true at the first entry the text
// holds between two spaces. A listed word never matches inside a longer word; punctuation separates like a space.
bool contains_listed_phrase(std::string_view text, std::span<const std::string_view> phrases);

// The plain-text value of a public node, cut to at most 1,024 bytes at a character boundary and returned
// untrimmed; none for another value kind, a node that is not public, or a kept part that is blank.
std::optional<std::string> value_text(const SemanticNode& node);

// The text's white-space-separated pieces joined by single spaces, then cut to at most `limit` bytes at a
// character boundary, without an ellipsis.
std::string collapse_and_cut(std::string_view text, std::size_t limit);

// Whether a field's value text agrees with a reference: with m the shorter of the two lengths, m is not 0, the
// first m bytes agree, and the lengths are equal or m is at least 24 bytes (a long enough prefix stands for text a
// page shortened or went on with).
bool texts_agree(std::string_view value, std::string_view reference);
inline constexpr std::size_t kAgreeingPrefixBytes = 24;

}  // namespace nomvel::work_composition::open_objective
