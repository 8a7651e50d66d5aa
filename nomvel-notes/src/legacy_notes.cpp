/*
 * Converts notes that the host holds as document trees into Markdown files with index rows. The
 * import reads the notes, gathers their titles for references, renders and stores them one by one,
 * has the host confirm them and then sets a flag in the settings that ends later runs at once. A
 * run that stops early can be repeated, because a note whose id already has a row is passed over.
 * Rendering is recursive: blocks render inline text, quotes and lists, and those last two render
 * blocks again.
 */
#include "nomvel/notes/legacy_notes.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/notes/markdown.hpp"
#include "nomvel/notes/note_calls.hpp"
#include "nomvel/notes/note_index.hpp"

namespace nomvel::notes {

namespace utf8 = core::utf8;

namespace {

// Unicode White_Space holds ASCII tab, LF, VT, FF, CR and space as well.
bool is_space(char32_t c) { return utf8::is_white_space(c); }

// The character at `pos` (a malformed byte counts as one character that is not white space) and where the next
// begins.
char32_t char_at(std::string_view text, std::size_t pos, std::size_t& next) {
  next = pos;
  if (auto c = utf8::next(text, next)) return *c;
  // Steps one byte past malformed input, so a loop that follows the next position still moves
  // forward and ends.
  next = pos + 1;
  return U'\uFFFD';
}

// The end of the text counts as white space because a list marker may stand alone on its line: "-"
// is an empty list item just as "- " is.
bool space_or_end_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  std::size_t next = 0;
  return is_space(char_at(text, pos, next));
}

bool has_mark(const DocumentNode& node, std::string_view type) {
  return std::ranges::any_of(node.marks, [&](const core::resources::DocumentMark& mark) { return mark.type == type; });
}

// Callers make their fence one backtick longer than this, so nothing inside can close it. For
// "a``b" the result is 2.
std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A line feed at the very end adds no empty last line: "a\n" gives one line, while "a\n\nb" gives
// three, the middle one empty. A carriage return is dropped only in front of a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The fence outgrows the longest run of backticks inside: "a`b" has a run of 1 and becomes
// "``a`b``". A backtick at either edge would merge with the fence, so a space goes on both sides,
// and Markdown readers take that pair of spaces off again.
std::string code_span(std::string_view text) {
  const std::string fence(longest_backtick_run(text) + 1, '`');
  const std::string_view pad = text.starts_with('`') || text.ends_with('`') ? " " : "";
  return fence + std::string(pad) + std::string(text) + std::string(pad) + fence;
}

// A referenced title as a link target: the characters a link would read as syntax become spaces.
std::string reference_target(std::string_view title) {
  std::string plain(title);
  std::ranges::replace_if(
      plain, [](char c) { return c == '[' || c == ']' || c == '|' || c == '#' || c == '^'; }, ' ');
  // White space is remembered as a gap and written only before a following character, so runs
  // shrink to one space and none remains at either end. "a [b] c" was turned into "a  b  c" above
  // and ends up as "a b c".
  std::string collapsed;
  std::size_t next = 0;
  bool gap = false;
  for (std::size_t pos = 0; pos < plain.size(); pos = next) {
    if (is_space(char_at(plain, pos, next))) {
      gap = true;
      continue;
    }
    if (gap && !collapsed.empty()) collapsed += ' ';
    gap = false;
    collapsed.append(plain, pos, next - pos);
  }
  return collapsed;
}

// A code mark wins over the others, since emphasis and backslash escapes have no effect inside a
// code span.
std::string render_text(const DocumentNode& node, bool at_line_start) {
  const std::string_view text = node.text ? std::string_view(*node.text) : std::string_view();
  if (has_mark(node, "code")) return code_span(text);
  const std::string_view trimmed = utf8::trim_white_space(text);
  // Text of white space alone gets no delimiters, because Markdown would show the asterisks
  // instead of emphasis.
  if (node.marks.empty() || trimmed.empty()) return escape_markdown_text(text, at_line_start);
  const bool bold = has_mark(node, "bold");
  const std::string_view delimiter = bold && has_mark(node, "italic") ? "***" : bold ? "**" : "*";
  // The subtraction holds because the trimmed view lies in the same bytes as the text. White space
  // stays outside the delimiters, which must touch a word to work: bold " a " becomes " **a** ".
  const std::size_t lead = static_cast<std::size_t>(trimmed.data() - text.data());
  std::string out(text.substr(0, lead));
  out += delimiter;
  out += escape_markdown_text(trimmed, false);
  out += delimiter;
  out += text.substr(lead + trimmed.size());
  return out;
}

// Code is copied without escapes, as a fence shows backslashes literally. The fence has at least
// three backticks and grows with the content: a run of three inside makes it four.
std::string fenced_code(const DocumentNode& node) {
  std::string code;
  for (const DocumentNode& child : node.content) {
    if (child.text) code += *child.text;
  }
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(code) + 1), '`');
  return fence + "\n" + code + "\n" + fence;
}

std::string quoted(const DocumentNode& node, const LegacyTitles& titles) {
  std::string out;
  for (const std::string_view line : split_lines(render_legacy_blocks(node.content, titles))) {
    if (!out.empty()) out += '\n';
    // An empty line still needs its ">", because a blank line would end the quote and split its
    // paragraphs into separate quotes.
    out += line.empty() ? std::string(">") : "> " + std::string(line);
  }
  return out;
}

std::string heading(const DocumentNode& node, const LegacyTitles& titles) {
  int level = node.attrs && node.attrs->level ? *node.attrs->level : 1;
  // Markdown has six heading levels, so a level of 9 is written as six "#" and a level of 0 as
  // one.
  level = std::clamp(level, 1, 6);
  return std::string(static_cast<std::size_t>(level), '#') + " " + render_legacy_inline(node.content, titles);
}

// Numbering begins at the start attribute, or at 1 without one. A negative start becomes 0, since
// a Markdown list number has no sign. With a start of 3, two items get "3. " and "4. ".
std::string list(const DocumentNode& node, const LegacyTitles& titles, bool ordered) {
  std::int64_t number = 1;
  if (node.attrs && node.attrs->start) number = std::max<std::int64_t>(0, *node.attrs->start);
  std::string out;
  for (const DocumentNode& item : node.content) {
    if (!out.empty()) out += '\n';
    out += render_legacy_list_item(item, ordered ? std::to_string(number++) + ". " : std::string("- "), titles);
  }
  return out;
}

// The time the note's file is dated with, in milliseconds, kept where the seconds cannot overflow it.
std::int64_t legacy_file_time(std::int64_t updated) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max() / 1000;
  // The cap is applied before the multiplication, as a check on the product would come too late.
  // Zero and negative times give 0, and 5 gives 5000.
  return updated < 1 ? 0 : std::min(updated, kLatest) * 1000;
}

// Writes one note's file and row; the failure's text otherwise.
std::optional<std::string> import_one(NotesLibrary& library, const LegacyNote& note, const LegacyTitles& titles,
                                      std::int64_t now) {
  // An invalid document is turned away before anything is written to the folder.
  if (!core::resources::note_document_is_valid(note.document)) return std::string(kLegacyNoteInvalid);
  const std::string markdown = render_legacy_note(note, titles);
  const NoteMarkdown read = read_note_markdown(markdown);
  // The file is named after the title read back from the rendered Markdown, the same way
  // create_note names a new note.
  const std::string stem = note_file_stem(read.title.value_or(std::string(kUntitledTitle)));
  auto path = free_note_name(library.place(), note.trashed ? ".trash/" : "", stem);
  if (!path) return std::string(kNoteNameTaken);
  const std::string bytes = encode_note_text(markdown, false, false);
  auto stat = create_note_file(library.folder, *path, bytes, legacy_file_time(note.updated_at));
  if (!stat) return stat.error().message;
  const NoteFileRead file{*stat, bytes};
  // build_note_row is given just the id, path and file, so the pin has to be copied from the
  // legacy note before index_note stores the row.
  NoteRow fresh = build_note_row(note.id, *path, file).row;
  fresh.pinned = note.pinned;
  auto indexed = index_note(library.connection, fresh, *path, file, note.trashed, now);
  if (!indexed) return indexed.error().display_text();
  return std::nullopt;
}

}  // namespace

// Puts a backslash before characters that Markdown would take as syntax. Some are escaped wherever
// they stand, others only where they would have an effect: "- x" at a line start becomes "\- x"
// while "-5" stays, and "12. x" becomes "12\. x" while "1.5" stays. The line start refers to the
// first character of the text; later lines within it are not tracked.
std::string escape_markdown_text(std::string_view text, bool at_line_start) {
  std::string out;
  out.reserve(text.size());
  std::size_t digits = 0;  // ASCII digits from the start of the text, while nothing else came
  bool only_digits = true;
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < text.size(); pos = next) {
    const char32_t c = char_at(text, pos, next);
    bool escape = false;
    switch (c) {
      case '&':
      case '*':
      case '<':
      case '[':
      case '\\':
      case ']':
      case '_':
      case '|':
      case '~':
      case '`':
        escape = true;
        break;
      case '!':
        escape = next < text.size() && text[next] == '[';
        break;
      case '#':
      case '>':
      case '=':
        escape = at_line_start && pos == 0;
        break;
      case '+':
      case '-':
        escape = at_line_start && pos == 0 && space_or_end_at(text, next);
        break;
      case '.':
      case ')':
        escape = at_line_start && only_digits && digits > 0 && space_or_end_at(text, next);
        break;
      default:
        break;
    }
    // The count is updated after the switch, so a "." or ")" sees the digits before it. That same
    // character then ends the digit run, and a second "." is left alone.
    if (c >= '0' && c <= '9' && only_digits) {
      ++digits;
    } else {
      only_digits = false;
    }
    if (escape) out += '\\';
    out.append(text, pos, next - pos);
  }
  return out;
}

std::string render_legacy_inline(const std::vector<DocumentNode>& nodes, const LegacyTitles& titles) {
  std::string out;
  for (const DocumentNode& node : nodes) {
    if (node.type == "text") {
      // Text counts as starting a line when nothing has been written yet or a hard break came just
      // before it.
      out += render_text(node, out.empty() || out.ends_with('\n'));
    } else if (node.type == "hardBreak") {
      out += "\\\n";
    } else if (node.type == "noteReference") {
      // A reference with no resource, or to a note outside the imported titles, becomes plain
      // words instead of a link that leads nowhere.
      const auto* resource = node.attrs && node.attrs->resource ? &*node.attrs->resource : nullptr;
      const auto found = resource != nullptr ? titles.find(*resource) : titles.end();
      out += found != titles.end() ? "[[" + reference_target(found->second) + "]]" : std::string(kLinkedNoteWords);
    }
  }
  return out;
}

// A type not named here gives an empty string, which the callers drop along with its separator.
std::string render_legacy_block(const DocumentNode& node, const LegacyTitles& titles) {
  if (node.type == "heading") return heading(node, titles);
  if (node.type == "paragraph") return render_legacy_inline(node.content, titles);
  if (node.type == "codeBlock") return fenced_code(node);
  if (node.type == "blockquote") return quoted(node, titles);
  if (node.type == "bulletList") return list(node, titles, false);
  if (node.type == "orderedList") return list(node, titles, true);
  return {};
}

// Blocks need a blank line between them, or neighbouring paragraphs would be read as one. Empty
// blocks are skipped before the separator is added, so gaps do not pile up.
std::string render_legacy_blocks(const std::vector<DocumentNode>& nodes, const LegacyTitles& titles) {
  std::string out;
  for (const DocumentNode& node : nodes) {
    std::string block = render_legacy_block(node, titles);
    if (block.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

std::string render_legacy_list_item(const DocumentNode& item, std::string_view marker, const LegacyTitles& titles) {
  std::string body;
  for (const DocumentNode& child : item.content) {
    std::string block = render_legacy_block(child, titles);
    if (block.empty()) continue;
    // A nested list follows its item's text directly, while other blocks are set off by a blank
    // line.
    if (!body.empty()) body += child.type.ends_with("List") ? "\n" : "\n\n";
    body += block;
  }
  const std::vector<std::string_view> lines = split_lines(body);
  std::string out(marker);
  // Later lines are indented by the width of the marker, which is what keeps them inside the item:
  // two spaces for "- ", four for "10. ". Empty lines get no indent.
  const std::string indent(marker.size(), ' ');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      out += lines[i];
    } else if (lines[i].empty()) {
      out += '\n';
    } else {
      out += '\n' + indent + std::string(lines[i]);
    }
  }
  return out;
}

std::string render_legacy_note(const LegacyNote& note, const LegacyTitles& titles) {
  const std::vector<DocumentNode>& content = note.document.document.content;
  const std::string body = render_legacy_blocks(content, titles);
  const std::string_view title = utf8::trim_white_space(note.title);
  const std::string escaped = escape_markdown_text(title, false);
  // The title is compared in its escaped form because the rendered heading is escaped too: the
  // title "A_b" matches the heading "A\_b". A heading with emphasis does not match its plain
  // title, so the title is then written above it.
  const bool carries_title = !content.empty() && content.front().type == "heading" &&
                             utf8::trim_white_space(render_legacy_inline(content.front().content, titles)) == escaped;
  if (carries_title || title.empty()) return body + "\n";
  if (body.empty()) return "# " + escaped + "\n";
  return "# " + escaped + "\n\n" + body + "\n";
}

void import_legacy_notes(NotesLibrary& library, NotesHost& host, std::string_view profile, std::int64_t now) {
  if (auto imported = get_setting(library.connection, kLegacyImportedKey); imported && *imported) return;
  const auto profile_id = core::ids::ProfileId::read_text(profile);
  if (!profile_id) return;
  const auto notes = host.read_legacy_notes(*profile_id);
  // The flag stays unset when the host gives no notes back, so a later run asks again.
  if (!notes) return;
  LegacyTitles titles;
  // All titles are gathered before the first note is rendered, as a note may refer to one that
  // comes later in the list.
  for (const LegacyNote& note : *notes) titles.emplace(note.id, note.title);

  std::vector<std::string> handled;
  for (const LegacyNote& note : *notes) {
    auto existing = note_by_id(library.connection, note.id);
    std::optional<std::string> failure;
    if (!existing) {
      failure = existing.error().display_text();
    } else if (!*existing) {
      failure = import_one(library, note, titles, now);
    }
    // The first failure ends the run before anything is confirmed to the host and before the flag
    // is set. The next run passes over the notes that have rows and goes on from there.
    if (failure) {
      warn_notes(kLegacyNoteNotImported, *failure);
      return;
    }
    handled.push_back(note.id);
  }
  // The flag follows the host's confirmation. If that is refused, the next run finds the rows in
  // place and just asks for it again. With no notes there is nothing to confirm, and the flag is
  // set straight away.
  if (handled.empty() || host.confirm_legacy_notes_imported(*profile_id, std::move(handled))) {
    (void)set_setting(library.connection, kLegacyImportedKey, "1");
  }
}

}  // namespace nomvel::notes
