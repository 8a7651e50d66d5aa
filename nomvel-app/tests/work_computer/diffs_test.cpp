#include "nomvel/app/work_computer/diffs.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nomvel/app/work_computer/context.hpp"

namespace nomvel::app::work_computer {
namespace {

using core::work::WorkDiffHunkV1;
using core::work::WorkDiffLineV1;
using core::work::WorkDiffOpV1;

// "line 1\n" .. "line {count}\n", with the given lines (1-based) replaced by "changed {n}\n".
std::string numbered_lines(int count, std::vector<int> changed = {}) {
  std::string text;
  for (int n = 1; n <= count; ++n) {
    const bool is_changed = std::ranges::find(changed, n) != changed.end();
    text += (is_changed ? "changed " : "line ") + std::to_string(n) + "\n";
  }
  return text;
}

WorkDiffLineV1 ctx(int n) { return {WorkDiffOpV1::Ctx, "line " + std::to_string(n)}; }

// The shape of a diff: per hunk its starts and line operations.
struct HunkShape {
  std::uint32_t old_start;
  std::uint32_t new_start;
  std::string ops;  // one letter a line: c, a, d
  friend bool operator==(const HunkShape&, const HunkShape&) = default;
};

std::vector<HunkShape> shapes_of(const TextDiffHunks& diff) {
  std::vector<HunkShape> shapes;
  for (const WorkDiffHunkV1& hunk : diff.hunks) {
    HunkShape shape{hunk.old_start, hunk.new_start, {}};
    for (const WorkDiffLineV1& line : hunk.lines) shape.ops += "cad"[static_cast<int>(line.op)];
    shapes.push_back(shape);
  }
  return shapes;
}

TEST(DiffTextHunks, GroupsChangesIntoHunksWithThreeLinesOfContext) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::vector<HunkShape> hunks;
    std::uint32_t added;
    std::uint32_t removed;
  };
  const std::vector<Case> cases = {
      {"equal texts", numbered_lines(20), numbered_lines(20), {}, 0, 0},
      {"both empty", "", "", {}, 0, 0},
      {"new file", "", "a\nb\nc\n", {{1, 1, "aaa"}}, 3, 0},
      {"emptied file", "a\nb\n", "", {{1, 1, "dd"}}, 0, 2},
      {"one line of a hundred", numbered_lines(100), numbered_lines(100, {10}), {{7, 7, "cccdaccc"}}, 1, 1},
      {"six lines apart", numbered_lines(30), numbered_lines(30, {10, 17}), {{7, 7, "cccdaccccccdaccc"}}, 2, 2},
      {"seven lines apart",
       numbered_lines(30),
       numbered_lines(30, {10, 18}),
       {{7, 7, "cccdaccc"}, {15, 15, "cccdaccc"}},
       2,
       2},
      {"first line", numbered_lines(10), numbered_lines(10, {1}), {{1, 1, "daccc"}}, 1, 1},
      {"last line", numbered_lines(10), numbered_lines(10, {10}), {{7, 7, "cccda"}}, 1, 1},
      {"lines inserted",
       numbered_lines(10),
       "line 1\nline 2\nnew\nline 3\nline 4\nline 5\nline 6\nline 7\nline "
       "8\nline 9\nline 10\n",
       {{1, 1, "ccaccc"}},
       1,
       0},
      {"no final line feed added", "a\nb", "a\nb\n", {{1, 1, "cda"}}, 1, 1},
      {"every ending changed", "a\r\nb\r\n", "a\nb\n", {{1, 1, "ddaa"}}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextDiffHunks diff = diff_text_hunks(c.before, c.after);
    EXPECT_EQ(shapes_of(diff), c.hunks);
    EXPECT_EQ(diff.added, c.added);
    EXPECT_EQ(diff.removed, c.removed);
  }
}

TEST(DiffTextHunks, StoresLinesWithoutEndingsAndCut) {
  const TextDiffHunks endings = diff_text_hunks("a\r\nb\r\n", "a\nb\n");
  ASSERT_EQ(endings.hunks.size(), 1u);
  EXPECT_EQ(
      endings.hunks[0].lines,
      (std::vector<WorkDiffLineV1>{
          {WorkDiffOpV1::Del, "a"}, {WorkDiffOpV1::Del, "b"}, {WorkDiffOpV1::Add, "a"}, {WorkDiffOpV1::Add, "b"}}));

  const TextDiffHunks changed = diff_text_hunks(numbered_lines(100), numbered_lines(100, {10}));
  ASSERT_EQ(changed.hunks.size(), 1u);
  EXPECT_EQ(changed.hunks[0].lines, (std::vector<WorkDiffLineV1>{ctx(7),
                                                                 ctx(8),
                                                                 ctx(9),
                                                                 {WorkDiffOpV1::Del, "line 10"},
                                                                 {WorkDiffOpV1::Add, "changed 10"},
                                                                 ctx(11),
                                                                 ctx(12),
                                                                 ctx(13)}));

  // 600 two-byte characters: cut to 500 characters on a character boundary, without a mark.
  std::string long_line;
  for (int n = 0; n < 600; ++n) long_line += "\u00e9";
  const TextDiffHunks cut = diff_text_hunks("", long_line + "\r\r\n");
  ASSERT_EQ(cut.hunks.size(), 1u);
  EXPECT_EQ(cut.hunks[0].lines[0].text, long_line.substr(0, 1000));
}

TEST(DiffTextHunks, CountsBeyondTheStoredCaps) {
  std::string thousand;
  for (int n = 0; n < 1000; ++n) thousand += "x" + std::to_string(n) + "\n";
  const TextDiffHunks big = diff_text_hunks("", thousand);
  ASSERT_EQ(big.hunks.size(), 1u);
  EXPECT_EQ(big.hunks[0].lines.size(), kDiffMaxHunkLines);
  EXPECT_EQ(big.added, 1000u);

  // 50 changes ten lines apart: 40 hunks kept, and only their lines counted.
  std::vector<int> every_tenth;
  for (int n = 1; n <= 50; ++n) every_tenth.push_back(n * 10);
  const TextDiffHunks many = diff_text_hunks(numbered_lines(500), numbered_lines(500, every_tenth));
  EXPECT_EQ(many.hunks.size(), kDiffMaxHunks);
  EXPECT_EQ(many.added, 40u);
  EXPECT_EQ(many.removed, 40u);
}

// The stored lines of each hunk, read in order, are the texts' own lines at the hunk's starts, and the diff is as
// short as the longest common subsequence allows.
TEST(DiffTextHunks, IsAMinimalScriptOfTheTexts) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const auto text_of = [&](std::vector<std::string>& lines) {
      lines.resize(random() % 14);
      std::string text;
      for (std::string& line : lines) {
        line = std::string(1, static_cast<char>('a' + random() % 4));
        text += line + "\n";
      }
      return text;
    };
    std::vector<std::string> old_lines;
    std::vector<std::string> new_lines;
    const std::string before = text_of(old_lines);
    const std::string after = text_of(new_lines);
    std::vector<std::vector<std::size_t>> common(old_lines.size() + 1, std::vector<std::size_t>(new_lines.size() + 1));
    for (std::size_t i = old_lines.size(); i-- > 0;) {
      for (std::size_t j = new_lines.size(); j-- > 0;) {
        common[i][j] =
            old_lines[i] == new_lines[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
      }
    }
    SCOPED_TRACE(before + "->\n" + after);
    const TextDiffHunks diff = diff_text_hunks(before, after);
    EXPECT_EQ(diff.removed, old_lines.size() - common[0][0]);
    EXPECT_EQ(diff.added, new_lines.size() - common[0][0]);
    for (const WorkDiffHunkV1& hunk : diff.hunks) {
      std::size_t old_at = hunk.old_start - 1;
      std::size_t new_at = hunk.new_start - 1;
      for (const WorkDiffLineV1& line : hunk.lines) {
        if (line.op != WorkDiffOpV1::Add) {
          ASSERT_LT(old_at, old_lines.size());
          EXPECT_EQ(line.text, old_lines[old_at++]);
        }
        if (line.op != WorkDiffOpV1::Del) {
          ASSERT_LT(new_at, new_lines.size());
          EXPECT_EQ(line.text, new_lines[new_at++]);
        }
      }
    }
  }
}

// Two unrelated mebibyte texts of short lines: the search gives up and the stretch is shown replaced, with every
// line counted.
TEST(DiffTextHunks, StaysBoundedOnLargeUnrelatedTexts) {
  std::string before;
  std::string after;
  std::mt19937 random(11);
  while (before.size() < (1u << 20)) before += std::to_string(random() % 100000) + "\n";
  while (after.size() < (1u << 20)) after += "x" + std::to_string(random() % 100000) + "\n";
  const TextDiffHunks diff = diff_text_hunks(before, after);
  ASSERT_EQ(diff.hunks.size(), 1u);
  EXPECT_EQ(diff.hunks[0].lines.size(), kDiffMaxHunkLines);
  EXPECT_EQ(diff.removed, static_cast<std::uint32_t>(std::ranges::count(before, '\n')));
  EXPECT_EQ(diff.added, static_cast<std::uint32_t>(std::ranges::count(after, '\n')));
}

TEST(ChangedFileDiff, BuildsTheObjectOfOneFile) {
  const ComputerToolContext context({{"/home/p/project"}, {"/home/p/project"}, {}}, "/home/p/project");
  PartChangeTexts texts;
  texts.context = &context;
  const std::string inside = "/home/p/project/src/main.rs";
  const std::string outside = "/home/p/other/notes.md";
  const std::string same = "/home/p/project/same.txt";
  texts.before = {{inside, ""}, {outside, numbered_lines(20)}, {same, "x\n"}};
  texts.after = {{inside, "a\nb\nc\n"}, {outside, numbered_lines(20, {10})}, {same, "x\n"}};

  const auto created = changed_file_diff(texts, inside);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->path, "src/main.rs");
  EXPECT_EQ(created->language, "rust");
  EXPECT_EQ(created->summary, "+3 \u22120");
  EXPECT_EQ(created->added, 3u);
  EXPECT_EQ(created->removed, 0u);
  EXPECT_EQ(created->hunks.size(), 1u);

  const auto elsewhere = changed_file_diff(texts, outside);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->path, outside);
  EXPECT_EQ(elsewhere->language, "markdown");
  EXPECT_EQ(elsewhere->summary, "+1 \u22121");

  EXPECT_FALSE(changed_file_diff(texts, same));
  EXPECT_FALSE(changed_file_diff(texts, "/home/p/project/unknown.txt"));
}

TEST(ChangedFileDiff, TakesTheNoteAsSummaryWhenItIsOneLine) {
  const ComputerToolContext context({{"/w"}, {"/w"}, {}}, "/w");
  struct Case {
    const char* name;
    std::string note;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"one line", "renamed the entry point", "renamed the entry point"},
      {"two lines", "first\nsecond", "+1 \u22121"},
      {"blank", "  \t ", "+1 \u22121"},
      {"long", std::string(200, 'n'), std::string(120, 'n')},
      {"line feed past the cut", std::string(130, 'n') + "\nmore", std::string(120, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartChangeTexts texts;
    texts.context = &context;
    texts.before = {{"/w/a.txt", "old\n"}};
    texts.after = {{"/w/a.txt", "new\n"}};
    texts.notes = {{"a.txt", c.note}};
    const auto diff = changed_file_diff(texts, "/w/a.txt");
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->summary, c.summary);
  }
}

TEST(LanguageOfPath, MapsTheFileNameToALanguage) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"src/Dockerfile", "dockerfile"},
      {"DOCKERFILE", "dockerfile"},
      {"Dockerfile.dev", "text"},
      {"Makefile", "bash"},
      {"makefile", "bash"},
      {"build.mk", "text"},
      {"a/b/main.RS", "rust"},
      {"x.h", "c"},
      {"x.mm", "cpp"},
      {"app.d.ts", "typescript"},
      {"v.vue", "html"},
      {"conf.yml", "yaml"},
      {"README", "text"},
      {"trailing.", "text"},
      {"dir.d/name", "text"},
      {".bashrc", "text"},
      {".zsh", "bash"},
      {"", "text"},
      {"style.SCSS", "css"},
      {"x.jsonc", "json"},
      {"x.svelte", "svelte"},
  };
  for (const auto& [path, language] : cases) EXPECT_EQ(language_of_path(path), language) << path;
}

}  // namespace
}  // namespace nomvel::app::work_computer
