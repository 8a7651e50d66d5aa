#pragma once
// The text rules every site-work decision about a control goes through: a node's label, one normalised word form,
// whole-word matching against fixed lists, a node's bounded value text, white space collapsed under a byte cut and
// the e-mail addresses of free text. Pure functions; nothing here keeps state.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SemanticNode;

// The value text of a node is read from at most this many bytes of its value.
inline constexpr std::size_t kValueTextBytes = 1024;

// The name and then the text of the node, each that is present preceded by one space; neither trimmed nor
// lower-cased. A node with neither gives the empty text.
std::string control_label(const SemanticNode& node);

// The maximal runs of alphanumeric characters of the text (ASCII letters and digits, and every character Unicode
// calls alphabetic or numeric), as views into it; everything else, a byte that is not UTF-8 included, separates
// words and is dropped.
std::vector<std::string_view> split_alphanumeric_words(std::string_view text);

// As split_alphanumeric_words, with the multiplication sign (U+00D7) a word character too, so that a size such as
// "2×3" stays one word of a label.
std::vector<std::string_view> split_label_words(std::string_view text);

// The text lower-cased (full Unicode lower-casing) and split as split_label_words: "2×3 Close!" gives "2×3" and
// "close".
std::vector<std::string> label_words(std::string_view text);

// The phrase's own label words occur as consecutive words of the list; a phrase without words never matches.
bool words_contain_phrase(std::span<const std::string> words, std::string_view phrase);
// As words_contain_phrase, with the phrase already split by label_words.
bool words_contain_words(std::span<const std::string> words, std::span<const std::string> phrase_words);

// A space, the words of the text lower-cased (full Unicode lower-casing of the whole text before it is split) and
// joined by single spaces, and a closing space. A text without words gives two spaces.
std::string normalise_words(std::string_view text);

// A fixed phrase list in the normalised word form, built once from its written entries (each normalised and
// trimmed; an entry without words is dropped, since it would match any text) and then matched against any number of
// texts.
class PhraseList {
 public:
  explicit PhraseList(std::span<const std::string_view> phrases);

  // Each entry between a leading and a closing space, in list order.
  std::span<const std::string> padded_entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// True when the normalised text holds a space, an entry as written and a space, for some entry. The entries are
// used as they stand, so a list must already be lower case with single spaces.
bool contains_listed_word(std::string_view normalised, std::span<const std::string_view> words);

// The text normalised: true at the first entry, in list order, that the text holds between two spaces. A listed
// word never matches inside a longer word; punctuation separates like a space.
bool contains_listed_phrase(std::string_view text, const PhraseList& phrases);

// True when the text's words are exactly those of some entry: "OK!  " equals "ok", "OK then" does not.
bool equals_listed_phrase(std::string_view text, const PhraseList& phrases);

// The plain-text value of a public node, cut to at most 1,024 bytes at a character boundary and returned
// untrimmed; none for another value kind, a node that is not public, or a kept part that is blank.
std::optional<std::string> value_text(const SemanticNode& node);

// The text's white-space-separated pieces joined by single spaces, then cut to at most `limit` bytes at a
// character boundary, without an ellipsis.
std::string collapse_and_cut(std::string_view text, std::size_t limit);

// A control's short label: the text collapsed and cut to 60 bytes when that gives 1 to 40 bytes, else the fallback.
std::string short_label_or(std::string_view text, std::string_view fallback);
inline constexpr std::size_t kShortLabelCutBytes = 60;
inline constexpr std::size_t kShortLabelBytes = 40;

// The distinct e-mail addresses of a free text, lower-cased, in order of first appearance. A token (split at white
// space and at " ' ( ) , ; < > [ ]), stripped of ! . : ? at both ends, is an address when it has a non-empty part
// before its first "@" and, after it, a domain of alphanumeric characters, "-" and "." that holds a dot, does not
// begin with one and holds no second "@". The part before the "@" is not checked further, so "mailto:ann@x.com" is
// taken whole.
std::vector<std::string> email_addresses_in(std::string_view text);

// Whether a field's value text agrees with a reference: with m the shorter of the two lengths, m is not 0, the
// first m bytes agree, and the lengths are equal or m is at least 24 bytes (a long enough prefix stands for text a
// page shortened or went on with).
bool texts_agree(std::string_view value, std::string_view reference);
inline constexpr std::size_t kAgreeingPrefixBytes = 24;

}  // namespace nomvel::work_composition::open_objective
