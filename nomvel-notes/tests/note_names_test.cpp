/*
 * Table-driven checks of the rules for names and text, needing neither folder nor database. They
 * cover turning a title into a file stem, telling whether a stem still follows its title, which
 * relative paths may be notes, how names fold to keys, and how file bytes become text and back.
 * The stem rules build on each other: stem_follows_title compares with the stem made from the
 * title, not with the raw title.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/notes/note_files.hpp"

namespace nomvel::notes {
namespace {

TEST(NoteFileStem, FromTitles) {
  // Each é takes two bytes in UTF-8, so the expected 200 bytes are 100 characters. The 130 plain
  // letters are cut to 120 instead: there is a limit in characters and another in bytes, and the
  // one reached first decides.
  std::string e_acute;
  for (int i = 0; i < 300; ++i) e_acute += "\u00E9";
  // Forbidden characters and line breaks turn into spaces, runs of spaces shrink to one, and dots
  // and spaces at the ends go; if nothing is left the stem is "Untitled". Windows device names get
  // " note" before their first dot, but COM10 is not such a name. With 118 letters and " ...tail",
  // the cut at 120 leaves a space and a dot at the end, which are trimmed to 118.
  const std::pair<std::string, std::string> cases[] = {
      {"  Plan: Q3 / Q4?  ", "Plan Q3 Q4"},
      {"a<b>c", "a b c"},
      {"line one\n\tline two", "line one line two"},
      {"...", "Untitled"},
      {"", "Untitled"},
      {"\"*/:<>?\\| \u3000", "Untitled"},
      {". hidden .", "hidden"},
      {"con", "con note"},
      {"LPT1.old", "LPT1 note.old"},
      {"nul.tar.gz", "nul note.tar.gz"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {e_acute, e_acute.substr(0, 200)},
      {std::string(130, 'a'), std::string(120, 'a')},
      {std::string(118, 'a') + " ...tail", std::string(118, 'a')},
      {"Cafe\u0301", "Caf\u00E9"},
  };
  for (const auto& [title, stem] : cases) {
    SCOPED_TRACE(title.substr(0, 40));
    const std::string made = note_file_stem(title);
    EXPECT_EQ(made, stem);
    EXPECT_FALSE(made.ends_with(".") || made.ends_with(" "));
  }
}

TEST(StemFollowsTitle, NumberedOrAlone) {
  struct FollowCase {
    const char* stem;
    const char* title;
    bool follows;
  };
  // A stem follows when it equals the title's stem or adds a space and a number from 2 up to
  // 4294967295, the largest 32-bit value. "+3" and "02" count as numbers, while 1, trailing
  // letters and a different case do not.
  const FollowCase cases[] = {
      {"Plan", "Plan", true},         {"Plan 2", "Plan", true},    {"Plan +3", "Plan", true},
      {"Plan 02", "Plan", true},      {"Plan 1", "Plan", false},   {"Plan ", "Plan", false},
      {"Plan 2a", "Plan", false},     {"Plan", "plan", false},     {"Plan 4294967296", "Plan", false},
      {"Plan 4294967295", "Plan", true}, {"Plan +", "Plan", false}, {"Plan Q3 Q4 2", "Plan: Q3/Q4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(stem_follows_title(c.stem, c.title), c.follows) << c.stem << " / " << c.title;
}

TEST(NotePath, Rule) {
  std::string nine;
  for (int i = 0; i < 8; ++i) nine += "d/";
  std::string long_folders;  // 1,004 bytes in four folders
  for (int i = 0; i < 4; ++i) long_folders += std::string(250, 'f') + "/";
  // The limits are tried from both sides. Seven folders pass and eight fail; a name of 252 + 3 =
  // 255 bytes passes and 256 fails; a path of 1,004 + 17 + 3 = 1,024 bytes passes and 1,025 fails.
  // A dot-folder is allowed only as .trash at the very start.
  const std::pair<std::string, bool> cases[] = {
      {"a.md", true},
      {".trash/x.md", true},
      {"work/plans/x.md", true},
      {std::string(7, 'd') + "/" + "d/d/d/d/d/d/x.md", true},
      {".md", false},
      {".trash", false},
      {".trash/.md", false},
      {"a/.trash/x.md", false},
      {".git/x.md", false},
      {"a.txt", false},
      {nine + "x.md", false},
      {std::string(253, 's') + ".md", false},
      {std::string(252, 's') + ".md", true},
      {long_folders + std::string(18, 'x') + ".md", false},
      {long_folders + std::string(17, 'x') + ".md", true},
      {"a\\b.md", false},
      {"a\u0085b.md", false},
      {"a\tb.md", false},
      {"a//b.md", false},
      {"/a.md", false},
      {"a/\xFF.md", false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(is_valid_note_path(path), valid) << path.substr(0, 60);
}

TEST(NotePath, KeysAndStems) {
  EXPECT_EQ(name_key("Note.md"), name_key("note.md"));
  EXPECT_EQ(name_key("\u00E9.md"), name_key("e\u0301.md"));
  EXPECT_NE(name_key("a.md"), name_key("b.md"));
  const std::pair<std::string, std::string> stems[] = {
      {"work/Plan 2.md", "Plan 2"}, {"x.md", "x"}, {"a/b", "b"}, {"md", "md"}};
  for (const auto& [path, stem] : stems) EXPECT_EQ(stem_of_path(path), stem) << path;
}

TEST(NoteText, DecodeAndEncode) {
  struct DecodeCase {
    std::string bytes;
    NoteText text;
  };
  // A lone carriage return is kept and does not count as a CRLF line end. A byte that is not UTF-8
  // becomes U+FFFD and turns the last flag false. The byte order mark is a separate literal
  // because the following 'a' would otherwise be read as part of the hex escape.
  const DecodeCase decodes[] = {
      {"\xEF\xBB\xBF" "a\r\nb", {"a\nb", true, true, true}},
      {"a\rb", {"a\rb", false, false, true}},
      {"a\r\n\rb", {"a\n\rb", true, false, true}},
      {"a\xFF\r\nb", {"a\uFFFD\nb", true, false, false}},
  };
  for (const auto& c : decodes) EXPECT_EQ(decode_note_text(c.bytes), c.text) << c.bytes;

  struct EncodeCase {
    std::string text;
    bool crlf;
    bool bom;
    std::string bytes;
  };
  // A line end that is already CRLF stays as it is rather than gaining a second carriage return,
  // and a lone carriage return is left alone.
  const EncodeCase encodes[] = {
      {"a\nb\r\nc", true, false, "a\r\nb\r\nc"},
      {"a\nb", false, true, "\xEF\xBB\xBF" "a\nb"},
      {"a\rb\n", true, true, "\xEF\xBB\xBF" "a\rb\r\n"},
  };
  for (const auto& c : encodes) EXPECT_EQ(encode_note_text(c.text, c.crlf, c.bom), c.bytes) << c.text;
  const NoteText round = decode_note_text("\xEF\xBB\xBF" "x\r\ny");
  EXPECT_EQ(encode_note_text(round.text, round.crlf, round.bom), "\xEF\xBB\xBF" "x\r\ny");
}

}  // namespace
}  // namespace nomvel::notes
