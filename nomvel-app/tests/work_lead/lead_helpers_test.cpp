/*
 * Checks the lead's text and change helpers mostly by tables of input and expected result: facts,
 * notes, artifact titles, type words and outcome lines. Two fixtures go further and work on a
 * scratch folder. One builds a small git repository, changes its working files after the commit
 * and compares them with HEAD through a counting git; the other runs short shell scripts in place
 * of git. Their tests need git and a POSIX shell, and each test gets a fresh scratch folder.
 */
#include "nomvel/app/work_lead/lead_helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/schema.hpp"
#include "nomvel/platform/fakes.hpp"

namespace lead_helpers_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
using nomvel::platform::ScratchDirectory;
namespace fs = std::filesystem;
using Fact = std::optional<std::pair<std::string, std::string>>;

// Both sides of a fact are trimmed and neither may be blank, so " :  " gives none, while "a: b: c"
// keeps its second colon inside the value.
TEST(RecordFacts, TextsSplitAtTheFirstColonAndObjectsNameTheirValue) {
  struct Case {
    json value;
    Fact fact;
  };
  // A blank label falls through to the name, but a filled label wins over it. A label that is a
  // number gives no fact at all. Values may be text or numbers, with 2.5 printed as "2.5"; true,
  // null and lists are refused.
  const Case cases[] = {
      {"a: b: c", std::pair<std::string, std::string>{"a", "b: c"}},
      {":x", std::nullopt},
      {"x:", std::nullopt},
      {"x", std::nullopt},
      {" :  ", std::nullopt},
      {json{{"name", "n"}, {"value", 3}}, std::pair<std::string, std::string>{"n", "3"}},
      {json{{"name", "n"}, {"value", 2.5}}, std::pair<std::string, std::string>{"n", "2.5"}},
      {json{{"label", "  "}, {"name", " Size "}, {"value", " XL "}}, std::pair<std::string, std::string>{"Size", "XL"}},
      {json{{"label", "L"}, {"name", "N"}, {"value", "v"}}, std::pair<std::string, std::string>{"L", "v"}},
      {json{{"label", "L"}, {"key", "K"}, {"value", " "}}, std::nullopt},
      {json{{"key", "k"}}, std::nullopt},
      {json{{"key", "k"}, {"value", true}}, std::nullopt},
      {json{{"key", "k"}, {"value", nullptr}}, std::nullopt},
      {json{{"key", "k"}, {"value", json::array({"v"})}}, std::nullopt},
      {json{{"label", 4}, {"value", "v"}}, std::nullopt},
      {nullptr, std::nullopt},
      {7, std::nullopt},
      {json::array({"a: b"}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_record_fact(c.value), c.fact) << c.value.dump();
}

// The entries differ only in their path. The "s" and "rust" given here turn up again in the diff
// data that the artifact test expects.
std::vector<ChangeEntry> entries_of(std::initializer_list<std::string> paths) {
  std::vector<ChangeEntry> entries;
  for (const std::string& path : paths) entries.push_back({path, "s", {}, "rust", 3, 1});
  return entries;
}

// The first matching line settles a file's note even when it leaves none: in "a.rs:\na.rs: later"
// the empty remark wins and the later line is not used.
TEST(ChangeNotes, TheFirstLineNamingTheFileGivesItsNote) {
  const std::string long_remark = std::string(200, 'r');
  struct Case {
    std::string label;
    std::vector<std::string> paths;
    std::string text;
    ChangeNotes notes;
  };
  // A line may name a file by its last path part alone. So "x.rs: shared" serves both a/x.rs and
  // b/x.rs, and the fuller "b/x.rs: own" comes too late. Without a colon the whole line is the
  // note, less its leading bullet marks.
  const Case cases[] = {
      {"bullet with a remark", {"src/foo.rs"}, "Changes:\n- foo.rs: fixed x\n", {{"src/foo.rs", "fixed x"}}},
      {"no colon", {"foo.rs"}, "-* - updated foo.rs too", {{"foo.rs", "updated foo.rs too"}}},
      {"cut to 118", {"a.rs"}, "a.rs: " + long_remark, {{"a.rs", std::string(118, 'r')}}},
      {"ends in its colon", {"a.rs"}, "a.rs:\na.rs: later", {}},
      {"carriage returns", {"a.rs"}, "a.rs: one\r\nb.rs: two\r\n", {{"a.rs", "one"}}},
      {"same file name",
       {"a/x.rs", "b/x.rs"},
       "x.rs: shared\nb/x.rs: own",
       {{"a/x.rs", "shared"}, {"b/x.rs", "shared"}}},
      {"not named", {"c.rs"}, "a.rs: one", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ChangeEntry> entries;
    for (const std::string& path : c.paths) entries.push_back({path, "s", {}, "rust", 1, 1});
    ChangeNotes notes;
    collect_change_notes(std::move(entries), c.text, notes);
    EXPECT_EQ(notes, c.notes);
  }
  // Notes gathered earlier are passed in again, and a newer remark for the same path overwrites
  // the old one.
  ChangeNotes replaced{{"a.rs", "old"}};
  collect_change_notes(entries_of({"a.rs"}), "a.rs: new", replaced);
  EXPECT_EQ(replaced, (ChangeNotes{{"a.rs", "new"}}));
}

TEST(ChangeArtifacts, TitledByTheFileNameAndCarryingTheDiff) {
  std::vector<ChangeEntry> entries = entries_of({"a/b/c.rs", "c.rs"});
  // Only the first entry gets a hunk, so the comparison below shows that hunks are carried over
  // into the artifact's diff.
  entries[0].hunks.push_back({1, 1, {{nomvel::core::work::WorkDiffOpV1::Add, "x"}}});
  const std::vector<ChangeArtifact> artifacts = make_change_artifacts(entries);
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(artifacts[0].title, "Change to c.rs");
  EXPECT_EQ(artifacts[1].title, "Change to c.rs");
  const auto* diff = std::get_if<nomvel::core::work::WorkDiffData>(&artifacts[0].data);
  ASSERT_NE(diff, nullptr);
  EXPECT_EQ(*diff, (nomvel::core::work::WorkDiffData{"a/b/c.rs", "rust", "s", entries[0].hunks}));

  // A title keeps within the lead's 60 characters, which the placement checks: a long name is cut and marked.
  std::string accented;
  // Each of these letters takes two bytes in UTF-8, so 48 of them make 96 bytes but only 48
  // characters. A cut by bytes would come far too early or split a letter.
  for (int k = 0; k < 48; ++k) accented += "\u00e9";
  std::vector<ChangeEntry> long_names(3);
  long_names[0].path = "src/" + std::string(50, 'x') + ".rs";
  long_names[1].path = "src/" + accented + ".rs";
  long_names[2].path = "a/" + std::string(50, 'y');
  const auto cut = make_change_artifacts(long_names);
  // "Change to " takes 10 of the 60 characters, leaving 50 for the name. This name has 53, so 49
  // are kept and the ellipsis is the fiftieth.
  EXPECT_EQ(cut[0].title, "Change to " + std::string(49, 'x') + "\u2026");
  EXPECT_EQ(cut[1].title, "Change to " + accented + ".\u2026") << "cut by characters, not bytes";
  EXPECT_EQ(cut[2].title, "Change to " + std::string(50, 'y')) << "exactly 60 characters stay whole";
}

// The program's git, counted.
class RealGit final : public GitCapture {
 public:
  // Counts before forwarding, so a run that fails is counted too.
  std::optional<std::string> run_git_capture(const fs::path& folder, std::span<const std::string> arguments) override {
    ++runs;
    return git.run_git_capture(folder, arguments);
  }
  SystemGit git;
  int runs = 0;
};

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The repository sits one level below the scratch folder, which leaves room for a file outside it
// that paths such as "../secret" can reach.
class HeadComparisons : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = fs::path(scratch_.path()) / "repo";
    fs::create_directories(repo_);
    write_file(repo_ / "same.txt", "same\n");
    write_file(repo_ / "gone.txt", "was here\n");
    write_file(repo_ / "edited.txt", "before\n");
    write_file(repo_ / "dir" / "inner.txt", "inner\n");
    write_file(fs::path(scratch_.path()) / "secret", "PRIVATE KEY");
    // The link is relative, so its target text is just "same.txt", and that text is what git
    // stores as the link's content.
    fs::create_symlink("same.txt", repo_ / "link");
    // The identity is passed on the command line because a commit fails on a machine where git has
    // no user name or email set.
    const std::string init = "cd '" + repo_.string() +
                             "' && git init -q && git -c user.name=t -c user.email=t@t add -A && "
                             "git -c user.name=t -c user.email=t@t commit -qm init";
    ASSERT_EQ(std::system(init.c_str()), 0);
    // These changes must follow the commit: they are what sets the working files apart from HEAD.
    // Done earlier, they would be committed and compare as equal.
    fs::remove(repo_ / "gone.txt");
    write_file(repo_ / "edited.txt", "after\n");
    write_file(repo_ / "new.txt", "new\n");
  }
  // With no table given, the earlier content has to come from git, and the call shows in the
  // fixture's run count.
  std::optional<HeadComparison> compare(std::string_view path, const EarlierContents& earlier = {}) {
    return compare_with_head(repo_, earlier, path, git_);
  }

  ScratchDirectory scratch_;
  fs::path repo_;
  RealGit git_;
};

TEST_F(HeadComparisons, ChangedFilesGiveBothContents) {
  using Result = std::optional<HeadComparison>;
  struct Case {
    std::string path;
    Result result;
  };
  // A missing side counts as empty text: new.txt has no earlier content and gone.txt no current
  // one. For never.txt both sides are empty, hence equal, and there is no comparison.
  const Case cases[] = {
      {"same.txt", std::nullopt},
      {"dir/inner.txt", std::nullopt},
      {"edited.txt", HeadComparison{"edited.txt", "before\n", "after\n"}},
      {"new.txt", HeadComparison{"new.txt", "", "new\n"}},
      {"gone.txt", HeadComparison{"gone.txt", "was here\n", ""}},
      {"never.txt", std::nullopt},
      // An unchanged link: its target text, which git keeps for it, compares equal.
      {"link", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compare(c.path), c.result) << c.path;

  // A table entry stands in for git: without content for a missing file, nothing to compare.
  const int runs = git_.runs;
  EXPECT_EQ(compare("missing.txt", {{"missing.txt", std::nullopt}}), std::nullopt);
  EXPECT_EQ(compare("new.txt", {{"new.txt", "old\n"}}), (HeadComparison{"new.txt", "old\n", "new\n"}));
  // An unchanged count shows that the table alone answered both calls, including the one whose
  // entry holds no content.
  EXPECT_EQ(git_.runs, runs);
}

// A file of exactly the limit is read whole; one byte more and its content counts as empty. The
// uncommitted over.bin is then empty on both sides and gives nothing, until a table supplies "x"
// as its earlier content.
TEST_F(HeadComparisons, LargeFilesAndFailuresCountAsEmpty) {
  write_file(repo_ / "limit.bin", std::string(kHeadComparisonMaxBytes, 'a'));
  write_file(repo_ / "over.bin", std::string(kHeadComparisonMaxBytes + 1, 'a'));
  EXPECT_EQ(compare("limit.bin")->current.size(), kHeadComparisonMaxBytes);
  EXPECT_EQ(compare("over.bin"), std::nullopt);
  EXPECT_EQ(compare("over.bin", {{"over.bin", "x"}}), (HeadComparison{"over.bin", "x", ""}));

  // Not a repository: git fails and the earlier content is empty.
  const fs::path plain = fs::path(scratch_.path()) / "plain";
  write_file(plain / "a.txt", "a");
  EXPECT_EQ(compare_with_head(plain, {}, "a.txt", git_), (HeadComparison{"a.txt", "", "a"}));
}

TEST_F(HeadComparisons, ALinkIsComparedAsItsTargetTextAndNeverRead) {
  fs::create_symlink(fs::path(scratch_.path()) / "secret", repo_ / "notes.txt");
  // Through this link "up/secret" names a file that exists, so an empty result means the path was
  // refused, not that nothing was found.
  fs::create_directory_symlink(fs::path(scratch_.path()), repo_ / "up");
  const auto link = compare("notes.txt");
  ASSERT_TRUE(link.has_value());
  // The current side is the path the link points to, not the "PRIVATE KEY" text stored there.
  EXPECT_EQ(link->current, (fs::path(scratch_.path()) / "secret").string());
  // Through a linked folder or out of the folder: nothing is read.
  EXPECT_EQ(compare("up/secret"), std::nullopt);
  EXPECT_EQ(compare("../secret"), std::nullopt);
}

// A stand-in for the git program: a shell script run in its place, so that what git is handed and how its ending is
// read can be seen.
class GitCaptureRuns : public ::testing::Test {
 protected:
  std::string stub(std::string_view name, std::string_view body) {
    const fs::path path = fs::path(scratch_.path()) / name;
    write_file(path, "#!/bin/sh\n" + std::string(body));
    // The script is started as a program of its own, so it needs the execute permission.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::optional<std::string> run(const std::string& program, std::chrono::milliseconds limit = kGitCaptureTimeLimit) {
    // The space in the last argument shows that arguments arrive whole and are not split by a
    // shell on the way.
    const std::vector<std::string> arguments = {"show", "HEAD:./a b.txt"};
    return SystemGit(program, limit).run_git_capture(scratch_.path(), arguments);
  }
  ScratchDirectory scratch_;
};

TEST_F(GitCaptureRuns, ArgumentsFolderAndPromptAreFixed) {
  // Set to 1 here so that the 0 printed by the script can only come from the capture overriding
  // the inherited value.
  setenv("GIT_TERMINAL_PROMPT", "1", 1);
  // The script prints each argument, its folder and the prompt setting. Noise on the error stream
  // must not reach the result, and a line waiting on standard input would add text to it. The
  // closing exit 0 is needed because the failed read would otherwise give a failing status.
  const auto out = run(stub("echo-git",
                            "printf '%s|' \"$@\"; printf '%s|%s' \"$PWD\" \"$GIT_TERMINAL_PROMPT\"; "
                            "echo noise >&2; read line && echo stdin-not-empty; exit 0\n"));
  unsetenv("GIT_TERMINAL_PROMPT");
  EXPECT_EQ(out, "-c|core.quotepath=off|--no-optional-locks|-c|core.fsmonitor=false|show|HEAD:./a b.txt|" +
                     fs::canonical(scratch_.path()).string() + "|0");
}

TEST_F(GitCaptureRuns, OnlyAWholeTimelyZeroExitAnswers) {
  struct Case {
    std::string body;
    std::optional<std::string> out;
  };
  // The octal 377 is a byte that is never valid in UTF-8; it comes back as the three-byte
  // replacement character. Output before a failing exit or a kill is dropped, while zero bytes up
  // to the full bound pass unchanged.
  const Case cases[] = {
      {"printf 'ok\\377x'\n", std::string("ok\xEF\xBF\xBDx")},
      {"printf 'partial'; exit 1\n", std::nullopt},
      {"kill -9 $$\n", std::nullopt},
      // One byte over the bound: none, not a cut text.
      {"head -c " + std::to_string(kGitCaptureMaxBytes + 1) + " /dev/zero\n", std::nullopt},
      {"head -c " + std::to_string(kGitCaptureMaxBytes) + " /dev/zero\n", std::string(kGitCaptureMaxBytes, '\0')},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(run(stub("git" + std::to_string(i++), c.body)), c.out) << c.body;
  // A program that cannot be started gives no answer, just like one that fails.
  EXPECT_EQ(run((fs::path(scratch_.path()) / "no-such-git").string()), std::nullopt);
}

TEST_F(GitCaptureRuns, AGitThatHangsIsEndedAtTheLimit) {
  // The child keeps the output open too: the whole command is ended, not only the program.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(stub("hang", "sleep 30 & sleep 30\n"), std::chrono::milliseconds(200)), std::nullopt);
  // Ten seconds lies well above the 200 ms limit and well below the 30 second sleeps, so waiting
  // for either sleep to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Matching is by exact case, so "Integer" passes through, as does "null", which has no other word.
// The order of the names is kept.
TEST(SchemaTypeWords, EachNameHasItsWordOrPassesUnchanged) {
  const std::vector<std::string_view> names = {"integer", "string", "object", "array",
                                               "boolean", "number", "null",   "Integer"};
  EXPECT_EQ(schema_type_words(names), (std::vector<std::string_view>{"a whole number", "text", "an object", "a list",
                                                                     "true or false", "a number", "null", "Integer"}));
  EXPECT_TRUE(schema_type_words({}).empty());
}

TEST(OutcomeLines, OnlyTrailingOutcomeLinesSplitOff) {
  struct Case {
    std::string text;
    std::string body;
    std::vector<std::string_view> lines;
  };
  // Splitting works back from the end and stops at the first other line: "normal" keeps the Sent
  // and Deleted lines in the body. An outcome line needs a line break before it, so a text of that
  // line alone stays body, and a final line feed prevents any split. Lines split off keep their
  // order in the text.
  const Case cases[] = {
      {"Saved on the page", "Saved on the page", {}},
      {"x\nSaved on the page\n", "x\nSaved on the page\n", {}},
      {"x\nSaved on the page", "x", {"Saved on the page"}},
      {"\nSaved on the page: draft", "", {"Saved on the page: draft"}},
      {"x\nsaved on the page", "x\nsaved on the page", {}},
      {"x\nSaved in the page", "x\nSaved in the page", {}},
      {"x\n Saved on the page", "x\n Saved on the page", {}},
      {"x\nSent on the page\nDeleted on the page\nnormal\nPurchased on the page: 2 chairs",
       "x\nSent on the page\nDeleted on the page\nnormal",
       {"Purchased on the page: 2 chairs"}},
      {"x\nSent on the page: a\nSaved on the page: b", "x", {"Sent on the page: a", "Saved on the page: b"}},
  };
  for (const Case& c : cases) {
    const OutcomeSplit split = outcome_lines_in_text(c.text);
    EXPECT_EQ(split.body, c.body) << c.text;
    EXPECT_EQ(split.lines, c.lines) << c.text;
  }
}

}  // namespace lead_helpers_test
