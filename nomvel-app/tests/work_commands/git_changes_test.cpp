#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "nomvel/app/work/tool_routines.hpp"
#include "nomvel/app/work_commands/git_changes.hpp"
#include "nomvel/app/work_connections/cli_registry.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace git_changes_test {

using namespace nomvel::app::work_commands;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace platform = nomvel::platform;
using nomvel::app::work_files::testing::GitFixture;
using Changes = GitResult<CommandOutcome>;

std::optional<GitInspectionError> error_of(const auto& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(PlainText, OnlyValidUtf8WithoutControlCharactersIsPlain) {
  struct Case {
    std::string text;
    bool not_plain;
  };
  const Case cases[] = {
      {"tab\tline\r\n", false}, {"caf\xC3\xA9", false},       {std::string("a\0b", 3), true}, {"\x1b[0m", true},
      {"\x7f", true},           {"\xC2\x85", true},           {"\xC2\xA0", false},            {"\xFF", true},
      {"", false},              {"\xE2\x82", true},
  };
  for (const Case& c : cases) EXPECT_EQ(nomvel::app::work::is_not_plain_text(c.text), c.not_plain) << c.text;
  // The file layer's rule reads broken UTF-8 byte by byte: a stray high byte is not a control character there.
  EXPECT_FALSE(nomvel::app::work::has_control_characters("\xFF"));
}

struct ChangesRig {
  GitFixture git;
  platform::ScratchDirectory scratch;
  platform::ManualClock manual;
  RunDeadlineClock clock{RunLimit{600, 0}, manual};
  std::vector<std::string> removals_refused;
  bool refuse_removal = false;

  ChangesRig() {
    git.write("f.txt", "one\n");
    git.write("README.md", "readme\n");
    git.write("gone.txt", "soon gone\n");
    EXPECT_EQ(git.git("add -A"), 0);
    EXPECT_EQ(git.git("commit -q -m base"), 0);
  }
  GitResult<GitInspection> inspect(std::vector<std::string> paths) {
    return inspect_git_changes(git.grants(), git.repo(), paths, std::make_shared<RunStopFlag>());
  }
  GitChangesRequest request(std::vector<std::string> paths, GitChangesOperation operation) {
    GitChangesRequest r{git.grants(), git.repo(), std::move(paths), operation, clock};
    r.place.temporary_folder = scratch.path();
    r.place.remove_tree = [this](const std::string& root) {
      if (refuse_removal) return false;
      std::error_code ignored;
      fs::remove_all(root, ignored);
      return true;
    };
    return r;
  }
  Changes run(GitChangesRequest request) {
    asio::io_context io;
    std::optional<Changes> answer;
    asio::co_spawn(io, run_git_changes(std::move(request)), [&](std::exception_ptr, Changes result) {
      answer = std::move(result);
    });
    io.run();
    EXPECT_TRUE(answer);
    return answer.value_or(std::unexpected(GitInspectionError(GitInspectionKind::Unverified)));
  }
  bool copies_left() const {
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      if (entry.path().filename().string().starts_with(kWorkCopyPrefix)) return true;
    }
    return false;
  }
};

TEST(GitChangesInspection, SelectionsOutsideTheRulesAreRefused) {
  ChangesRig rig;
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("f" + std::to_string(i));
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    GitInspectionKind kind;
  };
  const Case cases[] = {
      {"no path", {}, GitInspectionKind::InvalidSelection},
      {"65 paths", many, GitInspectionKind::InvalidSelection},
      {"a backslash", {"a\\b"}, GitInspectionKind::InvalidSelection},
      {"a parent component", {"../f.txt"}, GitInspectionKind::InvalidSelection},
      {"a leading slash", {"/f.txt"}, GitInspectionKind::InvalidSelection},
      {"a trailing slash", {"f.txt/"}, GitInspectionKind::InvalidSelection},
      {"a repeated path", {"f.txt", "f.txt"}, GitInspectionKind::InvalidSelection},
      {"inside .git", {".git/config"}, GitInspectionKind::Withheld},
      {"inside .ssh", {".ssh/id_ed25519"}, GitInspectionKind::Withheld},
      {"not in the index", {"new.txt"}, GitInspectionKind::Unavailable},
      {"another case", {"readme.md"}, GitInspectionKind::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(rig.inspect(c.paths)), GitInspectionError(c.kind));
  }
  EXPECT_EQ(git_inspection_message(GitInspectionKind::InvalidSelection),
            "Choose 1 to 64 ordinary file paths inside the working folder");
  const auto found = rig.inspect({"README.md", "f.txt"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->selection, (std::vector<std::string>{"README.md", "f.txt"}));
  EXPECT_EQ(found->index_versions.at("f.txt"), "one\n");
}

TEST(GitChangesInspection, EntriesAndContentsOutsideTheSubsetAreRefused) {
  struct Case {
    const char* what;
    std::function<void(GitFixture&)> make;
    std::vector<std::string> paths;
    GitInspectionKind kind;
  };
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::vector<Case> cases = {
      {"a symbolic link",
       [](GitFixture& g) {
         fs::create_symlink("f.txt", g.repo() + "/link");
         g.git("add link");
       },
       {"link"}, GitInspectionKind::Unsupported},
      {"a skip-worktree entry", [](GitFixture& g) { g.git("update-index --skip-worktree f.txt"); }, {"f.txt"},
       GitInspectionKind::Unsupported},
      {"a working file with a NUL", [](GitFixture& g) { g.write("f.txt", std::string("o\0e\n", 4)); }, {"f.txt"},
       GitInspectionKind::Unsupported},
      {"an index blob with a control byte",
       [](GitFixture& g) {
         g.write("bell.txt", "ring \x07\n");
         g.git("add bell.txt");
         g.write("bell.txt", "ring\n");
       },
       {"bell.txt"}, GitInspectionKind::Unsupported},
      {"a working file with a private key", [&](GitFixture& g) { g.write("f.txt", key); }, {"f.txt"},
       GitInspectionKind::Withheld},
      {"more than 32 MiB together",
       [](GitFixture& g) {
         for (int i = 0; i < 17; ++i) g.write("big" + std::to_string(i), std::string(1'048'000, 'b'));
         g.git("add -A");
         for (int i = 0; i < 17; ++i) g.write("big" + std::to_string(i), std::string(1'048'000, 'c'));
       },
       [] {
         std::vector<std::string> paths;
         for (int i = 0; i < 17; ++i) paths.push_back("big" + std::to_string(i));
         return paths;
       }(),
       GitInspectionKind::LimitExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChangesRig rig;
    c.make(rig.git);
    EXPECT_EQ(error_of(rig.inspect(c.paths)), GitInspectionError(c.kind));
  }
}

bool can_run_git() {
  return platform::sandbox::sandbox_missing_reason().empty() &&
         nomvel::app::work_connections::find_cli_tool(nomvel::app::work_connections::CliToolKind::Git).has_value();
}

TEST(GitChangesRun, GitReportsTheWorkingChangesOfTheSelectionAndLeavesNoCopy) {
  if (!can_run_git()) GTEST_SKIP() << "needs the sandbox and git";
  ChangesRig rig;
  rig.git.write("f.txt", "one  \ntwo\n");
  rig.git.write("new.txt", "fresh\n");
  ASSERT_EQ(rig.git.git("add -N new.txt"), 0);
  fs::remove(rig.git.repo() + "/gone.txt");
  const std::vector<std::string> paths = {"f.txt", "new.txt", "gone.txt"};
  const std::string index_before = rig.git.read_git("index");

  const auto status = rig.run(rig.request(paths, GitChangesOperation::Status));
  ASSERT_TRUE(status) << git_inspection_message(status.error());
  EXPECT_EQ(status->output, " M f.txt\n D gone.txt\n A new.txt\n");
  const auto diff = rig.run(rig.request(paths, GitChangesOperation::Diff));
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->output.find("-one\n+one  \n+two\n"), std::string::npos) << diff->output;
  EXPECT_NE(diff->output.find("deleted file mode"), std::string::npos) << diff->output;
  EXPECT_NE(diff->output.find("+fresh\n"), std::string::npos) << diff->output;
  const auto check = rig.run(rig.request({"f.txt"}, GitChangesOperation::Check));
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->success);
  EXPECT_NE(check->output.find("f.txt:1: trailing whitespace."), std::string::npos) << check->output;

  EXPECT_FALSE(rig.copies_left());
  EXPECT_EQ(rig.git.read_git("index"), index_before);
}

TEST(GitChangesRun, ChangesDuringTheRunStopsLimitsAndCleanupDecideTheAnswer) {
  if (!can_run_git()) GTEST_SKIP() << "needs the sandbox and git";
  struct Case {
    const char* what;
    std::function<void(ChangesRig&, GitChangesRequest&)> shape;
    GitInspectionError error;
  };
  const std::vector<Case> cases = {
      {"a selected file edited",
       [](ChangesRig& rig, GitChangesRequest& r) {
         r.before_reverify = [&rig] { rig.git.write("f.txt", "edited meanwhile\n"); };
       },
       GitInspectionKind::Changed},
      {"the index rewritten",
       [](ChangesRig& rig, GitChangesRequest& r) {
         r.before_reverify = [&rig] {
           const std::string bytes = rig.git.read_git("index");
           rig.git.write_git("index", bytes);
         };
       },
       GitInspectionKind::Changed},
      {"a stop", [](ChangesRig& rig, GitChangesRequest& r) {
         r.before_reverify = [&rig] { rig.clock.stop_flag()->set(); };
       },
       GitInspectionKind::Stopped},
      {"the clock's deadline", [](ChangesRig& rig, GitChangesRequest&) { rig.manual.advance(601s); },
       GitInspectionKind::LimitExceeded},
      {"a removal that fails", [](ChangesRig& rig, GitChangesRequest&) { rig.refuse_removal = true; },
       RunnerFailure::CleanupUnconfirmed},
      {"an exit not confirmed", [](ChangesRig&, GitChangesRequest& r) {
         r.seams.confirm_exit = [](SpawnedCommand&, std::chrono::milliseconds) -> asio::awaitable<bool> {
           co_return false;
         };
       },
       RunnerFailure::ExitUnconfirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChangesRig rig;
    rig.git.write("f.txt", "two\n");
    auto request = rig.request({"f.txt"}, GitChangesOperation::Diff);
    c.shape(rig, request);
    EXPECT_EQ(error_of(rig.run(std::move(request))), c.error);
    if (!rig.refuse_removal) EXPECT_FALSE(rig.copies_left());
  }
}

}  // namespace git_changes_test
