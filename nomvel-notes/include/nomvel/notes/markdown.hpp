#pragma once
// What the library derives from a note's Markdown: the title of its leading heading, a one-line preview, the plain
// text the full-text index holds and the keys of its wiki links; and the one key by which link targets, titles and
// file stems are compared.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::notes {

inline constexpr std::size_t kNoteTitleMaxChars = 256;
inline constexpr std::size_t kNotePreviewMaxChars = 180;
inline constexpr std::size_t kNoteTextMaxBytes = 262'144;
inline constexpr std::size_t kNoteLinksMax = 128;

struct NoteMarkdown {
  // Absent when the note does not begin with a heading or the heading has no text: the note is not headed.
  std::optional<std::string> title;
  std::string preview;             // what follows the title, on one line
  std::string text;                // the whole note, title included, on one line
  std::vector<std::string> links;  // distinct, non-empty link keys in order of first appearance
  friend bool operator==(const NoteMarkdown&, const NoteMarkdown&) = default;
};

// One pass over the parser's events, however long the note; never fails.
NoteMarkdown read_note_markdown(std::string_view markdown);

// A target without its heading or block reference and ".md", in Form C, lower-cased, its white space collapsed.
// The empty key never counts as a link.
std::string link_key(std::string_view text);

// Appends a piece of text to a plain-text buffer with every run of white space as one space, never a leading or a
// doubled one; pieces join without a space unless one of them has white space at the joint.
void append_collapsed(std::string& buffer, std::string_view piece);

// The text trimmed; past `n` characters its first `n`, trimmed at the end, and "…".
std::string shorten_text(std::string_view text, std::size_t n);

}  // namespace nomvel::notes
