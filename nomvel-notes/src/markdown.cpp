/*
 * Extracts a note's title, preview, plain text and wiki link keys from Markdown in one md4c pass.
 * Any leading metadata block is cut off first; then the parser's callbacks all work on one
 * MarkdownReading, passed as the user pointer. Enter and leave calls keep its depth and decide
 * whether text belongs to the title or the body, and text calls append with white space collapsed.
 * When the parse is over, the gathered strings are trimmed and cut to their limits. Links are
 * reduced to keys by link_key, so different spellings of one target compare equal.
 */
#include "nomvel/notes/markdown.hpp"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "nomvel/core/utf8.hpp"

namespace nomvel::notes {

namespace utf8 = core::utf8;

namespace {

// The position must lie inside the text, as its byte is read without a check. A malformed byte is
// stepped over singly and is not white space, so callers' loops still advance.
bool markdown_white_at(std::string_view text, std::size_t pos, std::size_t& next) {
  // Nearly all text is ASCII, whose white space is TAB to CR and the space.
  if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
    next = pos + 1;
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
  }
  next = pos;
  const auto c = utf8::next(text, next);
  if (!c) {
    next = pos + 1;
    return false;
  }
  return utf8::is_white_space(*c);
}

// Adds no space at the front of a buffer and no second one after another, which lets callers ask
// for a separator without looking.
void markdown_add_space(std::string& buffer) {
  if (!buffer.empty() && buffer.back() != ' ') buffer.push_back(' ');
}

// Counts the bytes that do not continue a UTF-8 character: "é" takes two bytes, 0xC3 and 0xA9, and
// counts once.
std::size_t markdown_char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The named references that notes actually carry; any other name stays as written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kMarkdownNamedEntities{{
    {"amp", "&"},         {"lt", "<"},          {"gt", ">"},          {"quot", "\""},
    {"apos", "'"},        {"nbsp", "\u00A0"},   {"copy", "\u00A9"},   {"reg", "\u00AE"},
    {"trade", "\u2122"},  {"hellip", "\u2026"}, {"mdash", "\u2014"},  {"ndash", "\u2013"},
    {"lsquo", "\u2018"},  {"rsquo", "\u2019"},  {"ldquo", "\u201C"},  {"rdquo", "\u201D"},
    {"laquo", "\u00AB"},  {"raquo", "\u00BB"},  {"middot", "\u00B7"}, {"bull", "\u2022"},
    {"times", "\u00D7"},  {"deg", "\u00B0"},    {"euro", "\u20AC"},   {"sect", "\u00A7"},
}};

// "&name;", "&#123;" or "&#x7B;" as the characters it stands for.
std::string decode_markdown_entity(std::string_view entity) {
  // Three bytes is the least that leaves a character between "&" and ";", which the look at the
  // body's front needs.
  if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') return std::string(entity);
  const std::string_view body = entity.substr(1, entity.size() - 2);
  if (body.front() == '#') {
    std::string_view digits = body.substr(1);
    int base = 10;
    if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
      digits.remove_prefix(1);
      base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The digits must be used up entirely, so "&#12a;" stays as written, as does a number too
    // large for 32 bits. "&#x41;" is read in base 16 as 65 and gives "A".
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::string(entity);
    // CommonMark turns a null, a surrogate or a value past Unicode into the replacement character.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    std::string out;
    core::utf8::append(out, value);
    return out;
  }
  for (const auto& [name, text] : kMarkdownNamedEntities) {
    if (name == body) return std::string(text);
  }
  return std::string(entity);
}

// The mode moves forward only: the first element settles it as title or body, and a title gives
// way to body when its heading closes. A later heading is therefore body text.
enum class ReadingMode : unsigned char { undecided, title, body };

// The state of one parse, shared by all callbacks.
struct MarkdownReading {
  std::string title;
  std::string preview;
  std::size_t preview_chars = 0;
  std::string text;
  std::vector<std::string> links;
  std::size_t depth = 0;
  ReadingMode mode = ReadingMode::undecided;
  // The last text piece ended in "!": a wiki link right after it is an embedded image.
  bool after_bang = false;

  void append(std::string_view piece) {
    // The limit is checked before the piece is added, so the text can run past it by part of a
    // piece; read_note_markdown makes the exact cut.
    if (text.size() < kNoteTextMaxBytes) append_collapsed(text, piece);
    if (mode == ReadingMode::body) {
      // One character more than the preview shows is let in, so shorten_text can tell that
      // something was cut and add its ellipsis. Only the newly added bytes are counted, which
      // avoids a rescan of the preview for every piece.
      if (preview_chars < kNotePreviewMaxChars + 1) {
        const std::size_t before = preview.size();
        append_collapsed(preview, piece);
        preview_chars += markdown_char_count(std::string_view(preview).substr(before));
      }
    } else if (mode == ReadingMode::title) {
      append_collapsed(title, piece);
    }
  }

  void start_element(bool heading) {
    if (depth == 0 && mode == ReadingMode::undecided) mode = heading ? ReadingMode::title : ReadingMode::body;
    ++depth;
  }

  void end_element(bool block) {
    // In title mode the heading itself is at depth 1 and spans within it are deeper. In "# A *b*
    // c" the emphasis closes at depth 2 and the title goes on; the heading closes at depth 1 and
    // ends it. The space goes straight into the text, since append would also add it to the title.
    if (mode == ReadingMode::title && depth < 2) {
      markdown_add_space(text);
      mode = ReadingMode::body;
      depth = 0;
      return;
    }
    if (depth > 0) --depth;
    // A closing block separates its words from the next block's. A closing span does not, so
    // "a*b*c" reads as "abc".
    if (block) append(" ");
  }

  // Duplicates are judged by key, so "[[Plan]]" and "[[plan#Day]]" are stored once. A target with
  // nothing before its "#" has an empty key and is dropped, as are new links past the limit.
  void add_link(std::string_view target) {
    std::string key = link_key(target);
    if (key.empty() || links.size() >= kNoteLinksMax) return;
    if (std::ranges::find(links, key) != links.end()) return;
    links.push_back(std::move(key));
  }
};

MarkdownReading& reading_of(void* data) { return *static_cast<MarkdownReading*>(data); }

// The body (table bodies have no element of their own in the reading) and the document are no elements.
bool markdown_block_counts(MD_BLOCKTYPE type) {
  return type != MD_BLOCK_DOC && type != MD_BLOCK_TBODY && type != MD_BLOCK_HR;
}

int markdown_enter_block(MD_BLOCKTYPE type, void* detail, void* data) {
  auto& reading = reading_of(data);
  reading.after_bang = false;
  // A rule separates words but opens no element, so the mode stays undecided and a heading after a
  // leading rule can still be the title.
  if (type == MD_BLOCK_HR) {
    reading.append(" ");
    return 0;
  }
  if (!markdown_block_counts(type)) return 0;
  reading.start_element(type == MD_BLOCK_H);
  if (type == MD_BLOCK_LI && static_cast<const MD_BLOCK_LI_DETAIL*>(detail)->is_task) reading.append(" ");
  return 0;
}

int markdown_leave_block(MD_BLOCKTYPE type, void*, void* data) {
  auto& reading = reading_of(data);
  reading.after_bang = false;
  // The same test as on entry keeps the depth balanced.
  if (markdown_block_counts(type)) reading.end_element(true);
  return 0;
}

int markdown_enter_span(MD_SPANTYPE type, void* detail, void* data) {
  auto& reading = reading_of(data);
  // The mark is read before it is cleared: in "![[x]]" the "!" arrives as text just before the
  // span, and the target is then not recorded as a link.
  const bool image = reading.after_bang;
  reading.after_bang = false;
  // Inline code is text, not an element.
  if (type == MD_SPAN_CODE) return 0;
  reading.start_element(false);
  if (type == MD_SPAN_WIKILINK && !image) {
    const MD_ATTRIBUTE& target = static_cast<const MD_SPAN_WIKILINK_DETAIL*>(detail)->target;
    reading.add_link(std::string_view(target.text, target.size));
  }
  return 0;
}

int markdown_leave_span(MD_SPANTYPE type, void*, void* data) {
  auto& reading = reading_of(data);
  reading.after_bang = false;
  if (type != MD_SPAN_CODE) reading.end_element(false);
  return 0;
}

int markdown_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* data) {
  auto& reading = reading_of(data);
  const std::string_view piece(text, size);
  reading.after_bang = false;
  switch (type) {
    case MD_TEXT_NORMAL:
    case MD_TEXT_CODE:
      reading.append(piece);
      // The mark lasts until the next callback, as every one of them clears it.
      reading.after_bang = !piece.empty() && piece.back() == '!';
      break;
    case MD_TEXT_ENTITY: reading.append(decode_markdown_entity(piece)); break;
    case MD_TEXT_NULLCHAR: reading.append("\uFFFD"); break;
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR: reading.append(" "); break;
    default: break;  // HTML adds nothing
  }
  return 0;
}

// The next position is the start of the following line, or the text's size when no line feed is
// left.
std::string_view markdown_line_at(std::string_view text, std::size_t pos, std::size_t& next) {
  const std::size_t end = text.find('\n', pos);
  next = end == std::string_view::npos ? text.size() : end + 1;
  std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool markdown_fence_line(std::string_view line, std::string_view mark) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line == mark;
}

// A metadata block opens with "---" on the very first line, is not blank right after it and closes with "---" or
// "..."; the parser reads what follows it. Without a closing line there is no block.
std::size_t metadata_block_end(std::string_view text) {
  // The result is the offset just past the closing line, and 0 leaves the text whole. For "---\na:
  // 1\n---\nB" it is 4+5+4 = 13, where "B" begins.
  std::size_t pos = 0;
  if (!markdown_fence_line(markdown_line_at(text, 0, pos), "---") || pos >= text.size()) return 0;
  std::size_t after = 0;
  if (utf8::is_blank(markdown_line_at(text, pos, after))) return 0;
  while (pos < text.size()) {
    const std::string_view line = markdown_line_at(text, pos, after);
    if (markdown_fence_line(line, "---") || markdown_fence_line(line, "...")) return after;
    pos = after;
  }
  return 0;
}

}  // namespace

// Pieces join as one running text: "ab" and "cd" give "abcd", while "a " and " b" give "a b".
// White space at the end of a piece is written as one space at once, so the next call need not
// know about it.
void append_collapsed(std::string& buffer, std::string_view piece) {
  if (piece.empty()) return;
  std::size_t pos = 0;
  bool pending_space = false;
  bool first_word = true;
  while (pos < piece.size()) {
    std::size_t next = pos;
    if (markdown_white_at(piece, pos, next)) {
      pending_space = true;
      pos = next;
      continue;
    }
    const std::size_t start = pos;
    while (pos < piece.size() && !markdown_white_at(piece, pos, next)) pos = next;
    if (pending_space || !first_word) markdown_add_space(buffer);
    buffer.append(piece.substr(start, pos - start));
    pending_space = false;
    first_word = false;
  }
  if (pending_space) markdown_add_space(buffer);
}

// The limit does not count the ellipsis. Cutting "alpha beta" to 6 characters leaves "alpha ",
// which is trimmed again so that the ellipsis touches the word.
std::string shorten_text(std::string_view text, std::size_t n) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  const std::string_view head = utf8::first_chars(trimmed, n);
  if (head.size() == trimmed.size()) return std::string(trimmed);
  std::string out(utf8::trim_white_space(head));
  out += "\u2026";
  return out;
}

std::string link_key(std::string_view text) {
  // With neither mark present both searches give npos and the whole text is kept; otherwise the
  // earlier mark wins. " Trip Plan.md#Day" ends up as "trip plan".
  text = text.substr(0, std::min(text.find('#'), text.find('^')));
  text = utf8::trim_white_space(text);
  if (text.ends_with(".md") || text.ends_with(".MD")) text.remove_suffix(3);
  const std::string folded = utf8::to_lower_full(utf8::to_nfc(text));
  std::string key;
  append_collapsed(key, folded);
  // The text was trimmed before its extension came off, so "Plan .md" still has a space at the end
  // here.
  if (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

NoteMarkdown read_note_markdown(std::string_view markdown) {
  markdown.remove_prefix(metadata_block_end(markdown));
  MarkdownReading reading;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_WIKILINKS;
  parser.enter_block = markdown_enter_block;
  parser.leave_block = markdown_leave_block;
  parser.enter_span = markdown_enter_span;
  parser.leave_span = markdown_leave_span;
  parser.text = markdown_text;
  // The callbacks never stop the parse; md4c fails only when it runs out of memory, and what was read stands.
  (void)md_parse(markdown.data(), static_cast<MD_SIZE>(std::min<std::size_t>(markdown.size(), UINT32_MAX)), &parser,
                 &reading);

  NoteMarkdown out;
  // A note without a usable heading leaves the title unset rather than empty, and callers put
  // kUntitledTitle in its place.
  if (std::string title = shorten_text(reading.title, kNoteTitleMaxChars); !title.empty()) out.title = std::move(title);
  out.preview = shorten_text(reading.preview, kNotePreviewMaxChars);
  const std::string_view text(reading.text);
  // The cut falls on a character boundary, so the stored text does not end in half a character.
  out.text = std::string(utf8::trim_white_space(text.substr(0, utf8::floor_char_boundary(text, kNoteTextMaxBytes))));
  out.links = std::move(reading.links);
  return out;
}

}  // namespace nomvel::notes
