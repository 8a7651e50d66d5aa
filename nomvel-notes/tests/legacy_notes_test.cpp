/*
 * Tests the move of notes from the earlier storage into Markdown files, in two halves. The
 * rendering tests build small document trees with the helpers below and compare the exact
 * Markdown. The import tests open a real library in a scratch directory with a recording host,
 * then look at files, index rows, the stored setting and the requests to forget. Opening the same
 * directory a second time stands for a restart, which shows when the host is asked again.
 */
#include "nomvel/notes/legacy_notes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "nomvel/notes/note_calls.hpp"
#include "nomvel/notes/note_index.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::notes::legacy_import_test {
namespace {

namespace fs = std::filesystem;
using core::resources::DocumentAttrs;
using core::resources::DocumentMark;

constexpr std::string_view kProfile = "01J0000000000000000000000P";
// In milliseconds and fixed, so that the trash time can be compared exactly. The created times are
// checked against the real clock instead.
constexpr std::int64_t kImportNow = 1'800'000'000'000;

DocumentNode node(std::string type, std::vector<DocumentNode> content = {}, std::optional<DocumentAttrs> attrs = {}) {
  DocumentNode n;
  n.type = std::move(type);
  n.content = std::move(content);
  n.attrs = std::move(attrs);
  return n;
}
DocumentNode text(std::string value, std::vector<std::string> marks = {}) {
  DocumentNode n = node("text");
  n.text = std::move(value);
  for (std::string& mark : marks) n.marks.push_back(DocumentMark{std::move(mark), std::nullopt});
  return n;
}
DocumentNode para(std::string value) { return node("paragraph", {text(std::move(value))}); }
DocumentNode heading(std::optional<std::uint8_t> level, std::string value) {
  return node("heading", {text(std::move(value))}, DocumentAttrs{.level = level});
}
DocumentNode item(std::vector<DocumentNode> blocks) { return node("listItem", std::move(blocks)); }
// An empty start leaves the attribute unset, which is a different case from a start of zero.
DocumentNode ordered(std::optional<std::int32_t> start, std::vector<DocumentNode> items) {
  return node("orderedList", std::move(items), DocumentAttrs{.start = start});
}
DocumentNode reference(std::string id) { return node("noteReference", {}, DocumentAttrs{.resource = std::move(id)}); }

// Pin, trash and update time keep their defaults; tests that need them set them on the result.
LegacyNote legacy(std::string id, std::string title, std::vector<DocumentNode> blocks) {
  LegacyNote note;
  note.id = std::move(id);
  note.title = std::move(title);
  note.document.document = node("doc", std::move(blocks));
  return note;
}

TEST(LegacyNoteRendering, EscapesWhatMarkdownWouldRead) {
  struct Case {
    std::string_view text;
    bool at_line_start;
    std::string_view expected;
  };
  // Most markers count only at the start of a line and in full form: "1. Buy" is escaped there,
  // but "1.5" is not, since neither a space nor the end follows the dot. "!" is escaped only
  // before a bracket. The row with "&*<" holds the characters that are escaped in the middle of a
  // line too.
  const Case cases[] = {
      {"1. Buy", true, "1\\. Buy"},
      {"12) x", true, "12\\) x"},
      {"1.", true, "1\\."},
      {"1.5", true, "1.5"},
      {"1. Buy", false, "1. Buy"},
      {"a1. b", true, "a1. b"},
      {"#tag", true, "\\#tag"},
      {"#tag", false, "#tag"},
      {"a #b", true, "a #b"},
      {">q", true, "\\>q"},
      {"=", true, "\\="},
      {"- x", true, "\\- x"},
      {"+", true, "\\+"},
      {"-\u00A0x", true, "\\-\u00A0x"},  // a Unicode space counts
      {"-x", true, "-x"},
      {"!", true, "!"},
      {"![x]", true, "\\!\\[x\\]"},
      {"&*<[\\]_|~`", false, "\\&\\*\\<\\[\\\\\\]\\_\\|\\~\\`"},
      {"caf\u00E9 > x", true, "caf\u00E9 > x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_markdown_text(c.text, c.at_line_start), c.expected) << c.text;
  }
}

// Emphasis cannot open before a space, so " note " keeps its spaces outside the asterisks. A code
// span takes a longer run of backticks than its text holds: "a`b" has a run of one and gets two.
// Text that begins with a backtick is also padded with spaces, and the bold mark beside code is
// dropped.
TEST(LegacyNoteRendering, InlineMarksAndCode) {
  struct Case {
    std::string_view name;
    std::vector<DocumentNode> nodes;
    std::string_view expected;
  };
  // Escaping at the line start follows the output and not the node: "#x" after a lone space stays
  // as it is, while "- b" after a hard break begins a new line and is escaped.
  const Case cases[] = {
      {"bold italic", {text("x_y", {"bold", "italic"})}, "***x\\_y***"},
      {"bold", {text("b", {"bold"})}, "**b**"},
      {"spaced italic", {text(" note ", {"italic"})}, " *note* "},
      {"other mark", {text("s", {"strike"})}, "*s*"},
      {"backtick inside code", {text("a`b", {"code"})}, "``a`b``"},
      {"code beginning with a backtick", {text("`a", {"code", "bold"})}, "`` `a ``"},
      {"code not escaped", {text("a_*", {"code"})}, "`a_*`"},
      {"empty code", {text("", {"code"})}, "``"},
      {"white space only", {text(" ", {"bold"}), text("#x")}, " #x"},
      {"plain at the start", {text("#x")}, "\\#x"},
      {"after a hard break", {text("a"), node("hardBreak"), text("- b")}, "a\\\n\\- b"},
      {"unknown inline", {node("image"), text("x")}, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_legacy_inline(c.nodes, {}), c.expected) << c.name;
  }
}

TEST(LegacyNoteRendering, ReferencesGoThroughTheTitles) {
  // Characters with a meaning inside a link become spaces, runs of spaces shrink to one and the
  // ends are trimmed: "  x|^y  " gives "x y". An unknown id and a reference without one both
  // become plain words.
  const LegacyTitles titles{{"plan", "Plan [a] #2"}, {"odd", "  x|^y  "}};
  EXPECT_EQ(render_legacy_inline({reference("plan")}, titles), "[[Plan a 2]]");
  EXPECT_EQ(render_legacy_inline({reference("odd")}, titles), "[[x y]]");
  EXPECT_EQ(render_legacy_inline({reference("gone")}, titles), "linked note");
  EXPECT_EQ(render_legacy_inline({node("noteReference")}, titles), "linked note");
}

TEST(LegacyNoteRendering, Blocks) {
  // The text holds a run of four backticks, so the fence around it needs five.
  DocumentNode code = node("codeBlock", {text("x\n````\ny_")});
  DocumentNode quote = node("blockquote", {para("a"), para("b")});
  // The inner list is indented by two, the width of "- ", to stay part of the second item.
  DocumentNode nested = node("bulletList", {item({para("a")}), item({para("b"), ordered(3, {item({para("c")})})})});
  // The marker "10. " is four characters wide, so the second paragraph is indented by four.
  DocumentNode tenth = ordered(10, {item({para("one"), para("two")})});
  struct Case {
    std::string_view name;
    std::vector<DocumentNode> blocks;
    std::string_view expected;
  };
  // Values out of range are clamped: a list start of -4 becomes 0, heading level 9 becomes 6 and
  // level 0 becomes 1. A missing start or level counts as 1. Unknown blocks and empty paragraphs
  // vanish without leaving an extra blank line.
  const Case cases[] = {
      {"nested ordered list", {nested}, "- a\n- b\n  3. c"},
      {"two paragraphs in item 10", {tenth}, "10. one\n\n    two"},
      {"start of zero", {ordered(0, {item({para("a")}), item({para("b")})})}, "0. a\n1. b"},
      {"start below zero", {ordered(-4, {item({para("a")})})}, "0. a"},
      {"no start", {ordered(std::nullopt, {item({para("a")})})}, "1. a"},
      {"empty item", {node("bulletList", {item({})})}, "- "},
      {"code fence", {code}, "`````\nx\n````\ny_\n`````"},
      {"short code fence", {node("codeBlock", {text("a`b")})}, "```\na`b\n```"},
      {"quote", {quote}, "> a\n>\n> b"},
      {"level 9", {heading(9, "h")}, "###### h"},
      {"level 0", {heading(0, "h")}, "# h"},
      {"no level", {heading(std::nullopt, "h")}, "# h"},
      {"level 3", {heading(3, "h")}, "### h"},
      {"unknown and empty dropped", {para("a"), node("table"), para(""), para("b")}, "a\n\nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_legacy_blocks(c.blocks, {}), c.expected) << c.name;
  }
}

// The title becomes a first-level heading unless the note already begins with a heading of the
// same text. That heading then keeps its own level, so "Trip" under level 2 stays "## Trip".
TEST(LegacyNoteRendering, NotesCarryTheirTitleOnce) {
  struct Case {
    std::string_view name;
    LegacyNote note;
    std::string_view expected;
  };
  // The comparison uses the trimmed title and the text before escaping: " Trip " matches "Trip",
  // and "a_b" matches although it is written as "a\_b". Every result ends in a newline, even for a
  // note with neither title nor body.
  const Case cases[] = {
      {"title and paragraph", legacy("1", "Trip", {para("Pack bags")}), "# Trip\n\nPack bags\n"},
      {"heading is the title", legacy("1", " Trip ", {heading(2, "Trip"), para("x")}), "## Trip\n\nx\n"},
      {"heading is another", legacy("1", "Trip", {heading(1, "Plan")}), "# Trip\n\n# Plan\n"},
      {"escaped title", legacy("1", "a_b", {heading(1, "a_b")}), "# a\\_b\n"},
      {"empty everything", legacy("1", "", {}), "\n"},
      {"empty body", legacy("1", "x", {}), "# x\n"},
      {"empty title", legacy("1", "  ", {para("a")}), "a\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_legacy_note(c.note, {}), c.expected) << c.name;
  }
}

// The earlier storage as the import sees it: what it delivers, and every request to forget.
class RecordingNotesHost final : public NotesHost {
 public:
  void notes_changed(core::notes::NoteChanges) override {}
  void reveal(std::string) override {}
  std::optional<std::vector<LegacyNote>> read_legacy_notes(core::ids::ProfileId profile) override {
    ++reads;
    EXPECT_EQ(profile.to_string(), kProfile);
    return delivered;
  }
  bool confirm_legacy_notes_imported(core::ids::ProfileId, std::vector<std::string> ids) override {
    forgets.push_back(std::move(ids));
    return acknowledge;
  }

  // Empty means that the host gives no answer, which is not the same as an empty list of notes.
  std::optional<std::vector<LegacyNote>> delivered;
  bool acknowledge = true;
  int reads = 0;
  // One inner list for each request, so that tests see how many requests came as well as which ids
  // they named.
  std::vector<std::vector<std::string>> forgets;
};

// The host and the scratch directory belong to the fixture, so they outlive the libraries that a
// test body opens.
class LegacyImportTest : public ::testing::Test {
 protected:
  std::string notes_folder() const { return scratch_ / ("notes/" + std::string(kProfile) + "/Notes"); }
  std::string at(std::string_view path) const { return notes_folder() + "/" + std::string(path); }
  // A missing file reads as an empty string, so only a comparison with non-empty contents shows
  // that the file exists.
  std::string bytes_of(std::string_view path) const {
    std::ifstream in(at(path), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::unique_ptr<NotesLibrary> open() {
    auto opened = open_notes_library(
        scratch_.path(), kProfile, kImportNow, [] { return true; }, &host_);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(opened->library) : nullptr;
  }
  std::optional<std::string> imported_setting(NotesLibrary& library) {
    auto setting = get_setting(library.connection, kLegacyImportedKey);
    EXPECT_TRUE(setting);
    return setting ? *setting : std::nullopt;
  }
  // A missing row fails the test but gives back a default row, so the checks that follow can run
  // without dereferencing nothing.
  NoteRow row_of(NotesLibrary& library, std::string_view id) {
    auto row = note_by_id(library.connection, id);
    EXPECT_TRUE(row && *row) << id;
    return row && *row ? **row : NoteRow{};
  }

  platform::ScratchDirectory scratch_;
  RecordingNotesHost host_;
};

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(LegacyImportTest, NotesBecomeFilesWithTheirState) {
  LegacyNote first = legacy("01J00000000000000000000001", "Trip", {para("Pack bags")});
  // In seconds, and expected unchanged as the file's modification time. The note without a time
  // and the one with -5 are both expected at 0.
  first.updated_at = 1'700'000'000;
  first.pinned = true;
  LegacyNote second = legacy("01J00000000000000000000002", "Trip", {heading(2, "Trip")});
  LegacyNote untitled = legacy("01J00000000000000000000003", "", {});
  untitled.updated_at = -5;
  LegacyNote trashed = legacy("01J00000000000000000000004", "Old", {para("gone")});
  trashed.trashed = true;
  trashed.updated_at = 1;
  host_.delivered = std::vector{first, second, untitled, trashed};

  // The two readings bracket the opening, and each row's created time must lie between them. It
  // comes from the real clock and not from kImportNow.
  const std::int64_t before = wall_ms();
  auto library = open();
  const std::int64_t after = wall_ms();
  ASSERT_TRUE(library);

  struct Expected {
    std::string_view id;
    std::string_view path;
    std::string_view bytes;
    std::int64_t mtime_seconds;
  };
  // Two notes share the title "Trip", so the second file gets the number 2. The untitled note
  // takes its file name from a fallback, but no heading is written for it.
  const Expected expected[] = {
      {first.id, "Trip.md", "# Trip\n\nPack bags\n", 1'700'000'000},
      {second.id, "Trip 2.md", "## Trip\n", 0},
      {untitled.id, "Untitled.md", "\n", 0},
      {trashed.id, ".trash/Old.md", "# Old\n\ngone\n", 1},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(bytes_of(e.path), e.bytes) << e.path;
    struct stat st {};
    ASSERT_EQ(::stat(at(e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mtim.tv_sec, e.mtime_seconds) << e.path;
    const NoteRow row = row_of(*library, e.id);
    EXPECT_EQ(row.path, e.path);
    EXPECT_GE(row.created, before) << e.path;
    EXPECT_LE(row.created, after) << e.path;
  }
  EXPECT_TRUE(row_of(*library, first.id).pinned);
  EXPECT_FALSE(row_of(*library, second.id).pinned);
  const NoteRow old = row_of(*library, trashed.id);
  EXPECT_EQ(old.origin, "Old.md");
  // The trash time is that of the import and not the note's own update time of 1, so its stay in
  // the trash starts now.
  EXPECT_EQ(old.trashed_at, kImportNow);
  // One request names all four notes, the trashed one included.
  EXPECT_EQ(host_.forgets, (std::vector<std::vector<std::string>>{{first.id, second.id, untitled.id, trashed.id}}));
  EXPECT_EQ(imported_setting(*library), "1");

  // Closes the first library before the same folder and index are opened again.
  library.reset();
  library = open();
  EXPECT_EQ(host_.reads, 1) << "the earlier storage is never asked again";
}

// The setting is stored only once the host has agreed to forget. Until then each opening reads the
// notes again, and a note whose id the index already knows is confirmed again without a second
// file.
TEST_F(LegacyImportTest, ARefusedAcknowledgementAsksAgainWithoutWritingTwice) {
  const LegacyNote note = legacy("01J00000000000000000000001", "Trip", {para("a")});
  host_.delivered = std::vector{note};
  host_.acknowledge = false;
  auto library = open();
  ASSERT_TRUE(library);
  EXPECT_EQ(imported_setting(*library), std::nullopt);

  library.reset();
  host_.acknowledge = true;
  library = open();
  ASSERT_TRUE(library);
  // A second import of the same note would have found "Trip.md" taken and used this name.
  EXPECT_FALSE(fs::exists(at("Trip 2.md")));
  EXPECT_EQ(host_.forgets, (std::vector<std::vector<std::string>>{{note.id}, {note.id}}));
  EXPECT_EQ(imported_setting(*library), "1");
}

// An empty list finishes the import, although there is nothing to confirm. No answer leaves the
// setting unset, so that a later opening asks again. Neither case is worth a warning.
TEST_F(LegacyImportTest, WhatTheHostAnswersDecidesTheSetting) {
  struct Case {
    std::string_view name;
    std::optional<std::vector<LegacyNote>> delivered;
    std::optional<std::string> setting;
  };
  const Case cases[] = {
      {"no notes", std::vector<LegacyNote>{}, "1"},
      {"no answer", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, since the setting stored by the first would keep the
    // second from asking the host.
    platform::ScratchDirectory scratch;
    RecordingNotesHost host;
    host.delivered = c.delivered;
    ::testing::internal::CaptureStderr();
    auto opened = open_notes_library(
        scratch.path(), kProfile, kImportNow, [] { return true; }, &host);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(get_setting(opened->library->connection, kLegacyImportedKey).value(), c.setting) << c.name;
    EXPECT_TRUE(host.forgets.empty()) << c.name;
    EXPECT_EQ(logged, "") << c.name;
  }
}

// The notes are imported in the order delivered: the first one stays with its file and row, the
// second fails and the third is not tried. Nothing is confirmed, not even the first, and the
// setting stays unset, so the host still has everything for the next attempt.
TEST_F(LegacyImportTest, AFailingNoteEndsTheRunAndTheOpeningGoesOn) {
  // A file where the trash folder belongs: the trashed note cannot be written.
  fs::create_directories(notes_folder());
  std::ofstream(at(".trash")) << "";
  LegacyNote trashed = legacy("01J00000000000000000000002", "Old", {para("x")});
  trashed.trashed = true;
  host_.delivered = std::vector{legacy("01J00000000000000000000001", "Kept", {para("a")}), trashed,
                                legacy("01J00000000000000000000003", "Later", {para("b")})};
  ::testing::internal::CaptureStderr();
  auto library = open();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(library);
  EXPECT_NE(logged.find("notes: legacy note not imported failure="), std::string::npos) << logged;
  EXPECT_EQ(bytes_of("Kept.md"), "# Kept\n\na\n");
  EXPECT_TRUE(note_by_id(library->connection, "01J00000000000000000000001").value().has_value());
  EXPECT_FALSE(fs::exists(at("Later.md")));
  EXPECT_TRUE(host_.forgets.empty());
  EXPECT_EQ(imported_setting(*library), std::nullopt);
}

// A name is never overwritten: when the plain title and all its numbered forms exist, the import
// gives up, and the library opens all the same.
TEST_F(LegacyImportTest, EveryNameTakenStopsTheRun) {
  fs::create_directories(notes_folder());
  std::ofstream(at("Trip.md")) << "";
  // The plain name is the first candidate and numbering starts at 2, so the loop fills 2 up to and
  // including the last number.
  for (int n = 2; n <= kNoteNameCandidates; ++n) std::ofstream(at("Trip " + std::to_string(n) + ".md")) << "";
  host_.delivered = std::vector{legacy("01J00000000000000000000001", "Trip", {para("a")})};
  ::testing::internal::CaptureStderr();
  auto library = open();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(library);
  EXPECT_NE(logged.find("notes: legacy note not imported failure=name taken"), std::string::npos) << logged;
  EXPECT_FALSE(fs::exists(at("Trip 10000.md")));
  EXPECT_EQ(imported_setting(*library), std::nullopt);
}

}  // namespace
}  // namespace nomvel::notes::legacy_import_test
