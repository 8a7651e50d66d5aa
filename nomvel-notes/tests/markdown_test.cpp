/*
 * Compares the title, preview, plain text and wiki link keys read out of Markdown with exact
 * expected strings. Most checks are tables of inputs run through one loop, and SCOPED_TRACE or a
 * streamed message tells which row failed. The calls are free functions on strings, so no test
 * needs a folder, a database or a particular order.
 */
#include "nomvel/notes/markdown.hpp"

#include <gtest/gtest.h>

#include "nomvel/core/utf8.hpp"

#include <optional>
#include <string>

namespace nomvel::notes {
namespace {

// A title of nullopt means the note has no heading with text before its first paragraph. The
// expected preview leaves the title out, while the expected text begins with it.
struct ReadingCase {
  const char* name;
  std::string markdown;
  std::optional<std::string> title;
  std::string preview;
  std::string text;
};

TEST(ReadNoteMarkdown, TitlePreviewAndText) {
  // Both inputs pass a display limit. The 300-letter heading gives a title of 256 letters plus an
  // ellipsis, and the 1000-letter body gives a preview of 180 plus an ellipsis. The text field
  // keeps both at full length.
  const std::string long_heading = "# " + std::string(300, 'h');
  const std::string long_body(1000, 'b');
  const ReadingCase cases[] = {
      {"heading then paragraph", "# Plan\n\nCosts are *high*.", "Plan", "Costs are high.", "Plan Costs are high."},
      {"paragraph first", "Intro line\n\n# Later", std::nullopt, "Intro line Later", "Intro line Later"},
      {"front matter", "---\ntags: x\n---\n## Trip", "Trip", "", "Trip"},
      {"setext heading", "Trip\n====", "Trip", "", "Trip"},
      {"empty heading", "# \n\nbody", std::nullopt, "body", "body"},
      {"long heading", long_heading, std::string(256, 'h') + "\u2026", "", std::string(300, 'h')},
      {"long body", long_body, std::nullopt, std::string(180, 'b') + "\u2026", long_body},
      {"hard break", "a  \nb", std::nullopt, "a b", "a b"},
      {"inline code", "foo`bar`", std::nullopt, "foobar", "foobar"},
      {"strong joined to text", "**bold**text", std::nullopt, "boldtext", "boldtext"},
      {"entities", "Fish &amp; chips &#x263A; &#0;", std::nullopt, "Fish & chips \u263A \uFFFD",
       "Fish & chips \u263A \uFFFD"},
      {"task list and code block", "- [x] done\n\n```\nlet  x\n```", std::nullopt, "done let x", "done let x"},
      {"link label not destination", "[label](https://example.org/x)", std::nullopt, "label", "label"},
      {"html adds nothing", "a <b>bold</b> c", std::nullopt, "a bold c", "a bold c"},
      {"dashes without closing are a rule", "---\nplain", std::nullopt, "plain", "plain"},
      // Footnotes are read as CommonMark reads them: the definition is a link reference, the mark its label.
      {"footnote as reference", "See[^1].\n\n[^1]: https://example.org", std::nullopt, "See^1.", "See^1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NoteMarkdown read = read_note_markdown(c.markdown);
    EXPECT_EQ(read.title, c.title);
    EXPECT_EQ(read.preview, c.preview);
    EXPECT_EQ(read.text, c.text);
  }
}

TEST(ReadNoteMarkdown, WikiLinks) {
  struct LinkCase {
    const char* name;
    std::string markdown;
    std::vector<std::string> links;
  };
  // The 200 links are all distinct, so folding duplicates cannot hide the cap: keys "note 0" to
  // "note 127" are expected, in order of appearance.
  std::string many;
  std::vector<std::string> first_keys;
  for (int i = 0; i < 200; ++i) {
    many += "[[note " + std::to_string(i) + "]] ";
    if (i < 128) first_keys.push_back("note " + std::to_string(i));
  }
  const LinkCase cases[] = {
      {"target with heading and label, then the same as a file",
       "[[Trip plan#Day 1|the first day]] and [[Trip Plan.md]]", {"trip plan"}},
      {"ordinary link and wiki image", "[text](Trip.md) ![[photo.png]] [[Real]]", {"real"}},
      {"empty target", "[[#only heading]]", {}},
      {"first 128 of 200", many, first_keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_note_markdown(c.markdown).links, c.links);
  }
  EXPECT_EQ(read_note_markdown("[[Trip plan#Day 1|the first day]]").text, "the first day");
}

TEST(ReadNoteMarkdown, TextStopsAtItsLimit) {
  // A piece is 7 bytes, as the accented letter takes two, so a cut by byte count could split that
  // letter. The lower bound of 16 bytes under the limit shows that the text was cut near the limit
  // and not far short of it.
  std::string big;
  while (big.size() < 3 * kNoteTextMaxBytes) big += "word\u00E9 ";
  const NoteMarkdown read = read_note_markdown(big);
  EXPECT_LE(read.text.size(), kNoteTextMaxBytes);
  EXPECT_GT(read.text.size(), kNoteTextMaxBytes - 16);
  EXPECT_TRUE(core::utf8::is_valid(read.text));
}

TEST(LinkKey, FoldsTargets) {
  // A ".MD" ending is dropped but the mixed-case ".Md" stays in the key. The capital sigma at the
  // end of a word folds to the final form, and an e followed by a combining accent becomes the
  // single composed letter.
  const std::pair<std::string, std::string> cases[] = {
      {"Stra\u00DFe.MD", "stra\u00DFe"},
      {"Notes.Md", "notes.md"},
      {" Trip   Plan ", "trip plan"},
      {"#heading", ""},
      {"Block^ref", "block"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"Cafe\u0301", "caf\u00E9"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(link_key(text), key) << text;
}

TEST(AppendCollapsed, JoinsPieces) {
  struct AppendCase {
    std::string buffer;
    std::string piece;
    std::string result;
  };
  // A buffer that is empty or already ends in a space takes no further space, so "x " and " y"
  // give "x y". The no-break space counts as white space too.
  const AppendCase cases[] = {
      {"", "  a \t b  ", "a b "}, {"x", "y", "xy"},  {"x", " y", "x y"},     {"x ", " y", "x y"},
      {"x", "   ", "x "},         {"", "   ", ""},   {"x", "a\u00A0b", "xa b"}, {"x", "", "x"},
  };
  for (const auto& c : cases) {
    std::string buffer = c.buffer;
    append_collapsed(buffer, c.piece);
    EXPECT_EQ(buffer, c.result) << "[" << c.buffer << "] + [" << c.piece << "]";
  }
}

}  // namespace
}  // namespace nomvel::notes
