#include "nomvel/app/work_computer/search.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/app/work_computer/catalogue.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/platform/fakes.hpp"
#include "work_files/native_access_hooks.hpp"
#include "work_files/work_tree.hpp"

namespace nomvel::app::work_computer {
namespace {

using work_files::detail::NativeAccessHooks;
using work_files::detail::ScopedNativeAccessHooks;
using work_files::testing::WorkTree;
namespace fs = std::filesystem;

constexpr std::string_view kKeyBlock = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n";
constexpr std::string_view kUnusableGlobText = "The pattern could not be used; use a glob such as **/*.rs.";
constexpr std::string_view kUnusableGrepText =
    "The pattern could not be used. Check the regular expression and escape literal ( ) [ ] { }.";

// A project folder in a scratch profile, every file dated alike unless a test dates it, so that listings come in
// path order.
class SearchTree : public ::testing::Test {
 protected:
  std::string root() const { return tree.at("home/Docs/proj"); }
  void write(const std::string& relative, std::string_view bytes = "x\n", long seconds = 1'000) const {
    tree.write("home/Docs/proj/" + relative, bytes);
    tree.set_time("home/Docs/proj/" + relative, seconds);
  }
  // `count` files in `folder`, named from "f0000" on.
  void fill(const std::string& folder, int count, std::string_view bytes = "x\n") const {
    fs::create_directories(root() + "/" + folder);
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "/f%04d", i);
      std::ofstream(root() + "/" + folder + name, std::ios::binary) << bytes;
    }
  }
  std::string glob_text(std::string_view pattern) {
    return glob_answer(find_files_by_glob(root(), pattern, clock), root()).text;
  }
  std::expected<SearchListing, SearchFailure> grep(GrepRequest request, std::string_view at = {}) {
    return search_file_contents(at.empty() ? root() : std::string(at), request, clock);
  }
  WorkTree tree;
  platform::ManualClock clock;
};

TEST_F(SearchTree, GlobsMatchNamesAtAnyDepthFoldersOneByOneAndRefuseWhatCannotBeUsed) {
  for (const char* file : {"src/main.rs", "src/a/b.rs", "a.txt", "b.txt", "c.txt"}) write(file);
  struct Case {
    std::string pattern;
    std::string answer;
  };
  const Case cases[] = {
      {"*.rs", "src/a/b.rs\nsrc/main.rs\n"},
      {"src/*.rs", "src/main.rs\n"},
      {"./src/*.rs", "src/main.rs\n"},
      {"././src/*.rs", "src/main.rs\n"},
      {"  src\\*.rs ", "src/main.rs\n"},
      {"src/**/*.rs", "src/a/b.rs\nsrc/main.rs\n"},
      {"src/**", "src/a/b.rs\nsrc/main.rs\n"},
      {"{a,b}.txt", "a.txt\nb.txt\n"},
      {"[ab].txt", "a.txt\nb.txt\n"},
      {"[!ab].txt", "c.txt\n"},
      {"?.txt", "a.txt\nb.txt\nc.txt\n"},
      {"src/{main,a/b}.rs", "src/a/b.rs\nsrc/main.rs\n"},
      {"*.md", "No files found."},
      {"../proj/*.rs", std::string(kUnusableGlobText)},
      {"src/../a.txt", std::string(kUnusableGlobText)},
      {"a..txt", std::string(kUnusableGlobText)},
      {"[ab.txt", std::string(kUnusableGlobText)},
      {"{a,b.txt", std::string(kUnusableGlobText)},
      {"   ", std::string(kUnusableGlobText)},
      {std::string(257, 'a'), std::string(kUnusableGlobText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(glob_text(c.pattern), c.answer);
  }
  EXPECT_TRUE(glob_answer(find_files_by_glob(root(), "..", clock), root()).error);
  EXPECT_EQ(glob_answer(find_files_by_glob(root() + "/a.txt", "*", clock), root() + "/a.txt"),
            (SearchAnswer{root() + "/a.txt: not a folder.", true}));
  EXPECT_EQ(find_files_by_glob(root() + "/missing", "*", clock), std::unexpected(SearchFailure::FolderUnusable));
  EXPECT_EQ(find_files_by_glob("relative", "*", clock), std::unexpected(SearchFailure::FolderUnusable));
}

TEST_F(SearchTree, TheWalkSkipsHiddenAndBuildFoldersAndLargeFilesWhateverThePatternSays) {
  for (const char* file : {"keep.rs", ".hidden.rs", ".dot/x.rs", "node_modules/x.rs", "target/x.rs", ".cache/x.rs",
                           "dist/x.rs", "build/x.rs", "Build/x.rs", "sub/build", "sub/ok.rs"}) {
    write(file);
  }
  write("big.rs", std::string(kWalkFileBytes + 1, 'b'));
  write("limit.rs", std::string(kWalkFileBytes, 'l'));
  tree.link(root() + "/keep.rs", "home/Docs/proj/linked.rs");
  EXPECT_EQ(glob_text("**/*"), "Build/x.rs\nkeep.rs\nlimit.rs\nsub/ok.rs\n");
  for (const char* named : {".hidden.rs", "node_modules/x.rs", "build/x.rs", "dist/*", "sub/build", "big.rs",
                            "linked.rs"}) {
    SCOPED_TRACE(named);
    EXPECT_EQ(glob_text(named), "No files found.");
  }
}

TEST(IgnoreRules, GitignoreLinesNegateAnchorMatchFoldersOnlyAndSpanFolders) {
  const std::string longest(4'096, 'r');
  const std::string too_long(4'097, 'q');  // no rule, however it reads
  const auto rules = build_ignore_rules(
      "# a comment\n*.log\n!keep.log\n/anchored.txt\nout/\ndocs/**/*.md\n\\#hash\n\\!bang\ntrailing   \r\n"
      "[unclosed\n\n" + longest + "\n" + too_long + "\n");
  ASSERT_TRUE(rules);
  struct Case {
    std::string path;
    bool folder;
    std::optional<bool> ignored;
  };
  const Case cases[] = {
      {"x.log", false, true},
      {"a/b/x.log", false, true},
      {"keep.log", false, false},
      {"a/keep.log", false, false},
      {"anchored.txt", false, true},
      {"sub/anchored.txt", false, std::nullopt},
      {"out", true, true},
      {"a/out", true, true},
      {"out", false, std::nullopt},
      {"docs/a/b/c.md", false, true},
      {"docs/c.md", false, true},
      {"other/c.md", false, std::nullopt},
      {"#hash", false, true},
      {"!bang", false, true},
      {"trailing", false, true},
      {"[unclosed", false, std::nullopt},
      {"x.txt", false, std::nullopt},
      {longest, false, true},
      {too_long, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ignore_verdict(*rules, c.path, c.folder), c.ignored);
  }
}

TEST_F(SearchTree, IgnoreFilesInsideTheTreeHideAndShowAgainWhileOthersHaveNoEffect) {
  for (const char* file : {"a/x.log", "a/keep.log", "a/x.rs", "late.tmp", "keep.tmp", "x.dat", "doc.md", "y.log"}) {
    write(file);
  }
  write(".gitignore", "*.log\n*.tmp\n!x.dat\n");
  write(".ignore", "!keep.tmp\n*.dat\n");
  write("a/.gitignore", "!keep.log\n");
  tree.write("home/Docs/.gitignore", "*.rs\n*.md\n");  // above the root
  write("sub/.gitignore", std::string("*.md\n") + std::string(kKeyBlock));
  write("sub/inner.md");
  EXPECT_EQ(glob_text("**/*"), "a/keep.log\na/x.rs\ndoc.md\nkeep.tmp\nsub/inner.md\n");
}

TEST_F(SearchTree, SixtyThousandStepsStopTheWalk) {
  // Every file costs two steps, listed and handed out: sixteen folders of 2,000 files pass the limit in the fifteenth.
  for (int folder = 0; folder < 16; ++folder) fill("d" + std::to_string(folder), 2'000);
  FolderWalk walk = start_folder_walk(root(), clock);
  std::size_t handed = 0;
  while (next_walked_file(walk)) ++handed;
  EXPECT_TRUE(walk.stopped());
  EXPECT_EQ(walk.steps(), kWalkSteps);
  EXPECT_EQ(handed, 14U * 2'000U + 1'984U);
}

TEST_F(SearchTree, TwoAndAHalfSecondsStopTheWalk) {
  write("a.rs");
  write("b.rs");
  write(".gitignore", "# nothing ignored\n");
  for (const auto [elapsed, answer] :
       {std::pair{std::chrono::milliseconds(2'499), "a.rs\nb.rs\n"},
        std::pair{std::chrono::milliseconds(2'500), "No files found before the search stopped."}}) {
    SCOPED_TRACE(elapsed.count());
    NativeAccessHooks slow;
    slow.after_first_chunk = [this, elapsed = elapsed] { clock.advance(elapsed); };
    const ScopedNativeAccessHooks hooks(std::move(slow));
    EXPECT_EQ(glob_text("*.rs"), answer);
  }
}

TEST_F(SearchTree, GlobListsTheNewestHundredAndSaysHowManyMatched) {
  // Two files share each time, so that equal times fall back to path order.
  for (int i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    write(name, "x", 10'000 + i / 2);
  }
  std::string expected;
  for (int pair = 74; pair >= 25; --pair) {
    for (const int i : {2 * pair, 2 * pair + 1}) {
      char name[16];
      std::snprintf(name, sizeof name, "f%03d.txt\n", i);
      expected += name;
    }
  }
  EXPECT_EQ(glob_text("*.txt"), expected + "(100 of 150 files. Narrow the pattern.)");
  const auto listing = find_files_by_glob(root(), "*.txt", clock);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->shown, 100U);
  EXPECT_EQ(listing->total, 150U);
  EXPECT_FALSE(listing->stopped);
}

TEST_F(SearchTree, AFolderOfMoreThanTwoThousandEntriesIsWalkedInPartAndSaysSo) {
  fill("many", 2'500);
  const auto listing = find_files_by_glob(root(), "many/*", clock);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->total, 2'000U);
  EXPECT_TRUE(listing->stopped);
  const std::string text = glob_answer(listing, root()).text;
  EXPECT_TRUE(text.ends_with("\n(100 of 2,000 files. Narrow the pattern.)\n(The search stopped early; there may be more.)"))
      << text.substr(text.size() - 120);
}

TEST_F(SearchTree, GrepMatchesBySmartCaseAndWritesEachOutputWithinItsLimits) {
  write("notes.txt", "TODO one\nTodo two\ntodo three\n", 3'000);
  write("many.txt", [] {
    std::string lines;
    for (int i = 0; i < 500; ++i) lines += "match " + std::to_string(i) + "\n";
    return lines;
  }(), 2'000);
  write("long.txt", "needle " + std::string(293, 'z') + "\n", 1'000);
  struct Case {
    std::string label;
    GrepRequest request;
    std::string answer;
  };
  const std::string long_line = "long.txt:1:needle " + std::string(233, 'z') + "…\n";
  const Case cases[] = {
      {"smart case", {"todo", "notes.txt", false, GrepOutput::Lines},
       "notes.txt:1:TODO one\nnotes.txt:2:Todo two\nnotes.txt:3:todo three\n"},
      {"upper case is exact", {"Todo", std::nullopt, false, GrepOutput::Lines}, "notes.txt:2:Todo two\n"},
      {"case insensitive", {"Todo", std::nullopt, true, GrepOutput::Count}, "notes.txt:3\n"},
      {"count caps at 200", {"match", std::nullopt, false, GrepOutput::Count}, "many.txt:200+\n"},
      {"files", {"e|h", std::nullopt, false, GrepOutput::Files}, "notes.txt\nmany.txt\nlong.txt\n"},
      {"long line", {"needle", std::nullopt, false, GrepOutput::Lines}, long_line},
      {"limit", {"o", "notes.txt", false, GrepOutput::Lines, 0, 2},
       "notes.txt:1:TODO one\nnotes.txt:2:Todo two\n(2 of 3 matching lines; narrow with glob or path.)"},
      {"no match", {"absent", std::nullopt, false, GrepOutput::Files}, "No matches."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(grep_answer(grep(c.request), c.request.output), (SearchAnswer{c.answer, false}));
  }
}

TEST_F(SearchTree, GrepContextGroupsNearbyMatchesAndSeparatesDistantOnes) {
  std::string text;
  for (int i = 1; i <= 40; ++i) text += (i == 3 || i == 8 || i == 28 ? "hit " : "line ") + std::to_string(i) + "\n";
  write("c.txt", text);
  const auto listing = grep({"hit", std::nullopt, false, GrepOutput::Lines, 2});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->text,
            "c.txt-1-line 1\nc.txt-2-line 2\nc.txt:3:hit 3\nc.txt-4-line 4\nc.txt-5-line 5\nc.txt-6-line 6\n"
            "c.txt-7-line 7\nc.txt:8:hit 8\nc.txt-9-line 9\nc.txt-10-line 10\n--\n"
            "c.txt-26-line 26\nc.txt-27-line 27\nc.txt:28:hit 28\nc.txt-29-line 29\nc.txt-30-line 30\n");
  EXPECT_EQ(listing->shown, 3U);
  EXPECT_EQ(listing->total, 3U);
  // Context is for lines output only, and at most ten lines.
  const auto wide = grep({"hit 28", std::nullopt, false, GrepOutput::Lines, 50});
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->text.starts_with("c.txt-18-line 18\n")) << wide->text;
}

TEST_F(SearchTree, GrepListingsStayWithinTheirLinesAndBytes) {
  const std::string long_name(180, 'n');
  for (int i = 0; i < 150; ++i) write(long_name + std::to_string(i) + ".txt", "hit " + std::string(230, 'h') + "\n");
  const auto files = grep({"hit", std::nullopt, false, GrepOutput::Files, 0, 150});
  ASSERT_TRUE(files);
  EXPECT_EQ(files->total, 150U);
  EXPECT_LE(files->shown, 100U);
  EXPECT_LE(files->text.size(), kGrepListingBytes);
  EXPECT_EQ(static_cast<std::size_t>(std::count(files->text.begin(), files->text.end(), '\n')), files->shown);

  const auto lines = grep({"hit", std::nullopt, false, GrepOutput::Lines, 1});
  ASSERT_TRUE(lines);
  EXPECT_LE(lines->text.size(), kGrepListingBytes);
  EXPECT_GT(lines->text.size(), kGrepListingBytes - 1'000);
  EXPECT_LT(lines->shown, lines->total);
  EXPECT_EQ(lines->total, 150U);
}

TEST_F(SearchTree, TwoThousandMatchingFilesStopTheSearch) {
  fill("a", 1'500, "hit\n");
  fill("b", 1'500, "hit\n");
  const auto listing = grep({"hit"});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->total, kGrepMatchingFiles);
  EXPECT_TRUE(listing->stopped);
  EXPECT_TRUE(grep_answer(listing, GrepOutput::Files).text.ends_with("(The search stopped early; there may be more.)"));
}

TEST_F(SearchTree, GrepNeverSearchesBinaryOrCredentialFilesWhileGlobListsThem) {
  write("nul.txt", std::string("hit\0", 4));
  write("bad.txt", "hit \xff\n");
  write("key.txt", "hit\n" + std::string(kKeyBlock));
  write("plain.txt", "hit\n");
  EXPECT_EQ(grep_answer(grep({"hit"}), GrepOutput::Files).text, "plain.txt\n");
  EXPECT_EQ(glob_text("*.txt"), "bad.txt\nkey.txt\nnul.txt\nplain.txt\n");

  // A file given as the root is searched alone and shown by its name; one over the read limit has nothing to show.
  EXPECT_EQ(grep_answer(grep({"hit", std::nullopt, false, GrepOutput::Lines}, root() + "/plain.txt"),
                        GrepOutput::Lines).text,
            "plain.txt:1:hit\n");
  write("huge.txt", "hit\n" + std::string(work_files::kReadLimitBytes, 'h'));
  EXPECT_EQ(grep_answer(grep({"hit"}, root() + "/huge.txt"), GrepOutput::Files).text, "No matches.");
  EXPECT_EQ(grep({"hit"}, "relative/path"), std::unexpected(SearchFailure::FolderUnusable));
  EXPECT_EQ(grep({"hit"}, root() + "/.env"), std::unexpected(SearchFailure::FolderUnusable));
}

TEST_F(SearchTree, TheTimeLimitBeforeAnyMatchIsSaidAsSuch) {
  write("a.txt", "hit\n");
  write(".gitignore", "# nothing ignored\n");
  NativeAccessHooks slow;
  slow.after_first_chunk = [this] { clock.advance(kWalkTimeLimit); };
  const ScopedNativeAccessHooks hooks(std::move(slow));
  EXPECT_EQ(grep_answer(grep({"hit"}), GrepOutput::Files).text,
            "No matches in the inspected files. The search stopped early; results may be incomplete.");
}

TEST_F(SearchTree, PatternsPastTheirLengthNestingOrProgramBudgetCannotBeUsed) {
  write("a.txt", "a(b)\n");
  const std::string nested_250 = std::string(250, '(') + "a" + std::string(250, ')');
  const std::string nested_251 = std::string(251, '(') + "a" + std::string(251, ')');
  std::string escaped_251;  // escaped parentheses open no group
  for (int i = 0; i < 251; ++i) escaped_251 += "\\(";
  std::string huge_program;
  while (huge_program.size() + 9 <= kGrepPatternBytes) huge_program += "\\pL{1000}";
  struct Case {
    std::string pattern;
    bool usable;
  };
  const Case cases[] = {
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {nested_250, true},
      {nested_251, false},
      {escaped_251, true},
      {"a\\(b\\)", true},
      {"[(](b)", true},
      {huge_program, false},
      {"(unclosed", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40));
    const auto result = grep({c.pattern});
    EXPECT_EQ(result.has_value(), c.usable);
    if (!c.usable) EXPECT_EQ(grep_answer(result, GrepOutput::Files), (SearchAnswer{std::string(kUnusableGrepText), true}));
  }
}

}  // namespace
}  // namespace nomvel::app::work_computer
