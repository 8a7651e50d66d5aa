#include "nomvel/app/work_commands/policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_commands {
namespace {

using core::work::WorkCommandClassV1;
using core::work::WorkCommandReasonV1;

constexpr CommandDecision kRead{WorkCommandClassV1::Read, WorkCommandReasonV1::Inspection};
constexpr CommandDecision kFileChange{WorkCommandClassV1::Write, WorkCommandReasonV1::FileChange};
constexpr CommandDecision kProject{WorkCommandClassV1::Write, WorkCommandReasonV1::ProjectExecution};
constexpr CommandDecision kSyntax{WorkCommandClassV1::Ask, WorkCommandReasonV1::ShellSyntax};
constexpr CommandDecision kOutside{WorkCommandClassV1::Ask, WorkCommandReasonV1::OutsideRoots};
constexpr CommandDecision kNetwork{WorkCommandClassV1::Ask, WorkCommandReasonV1::Network};
constexpr CommandDecision kDestructive{WorkCommandClassV1::Ask, WorkCommandReasonV1::Destructive};
constexpr CommandDecision kUnknown{WorkCommandClassV1::Ask, WorkCommandReasonV1::UnknownProgram};

struct PolicyCase {
  std::string line;
  CommandDecision decision;
};

// A granted root with a current folder inside it, a folder outside it, and repositories made by real git.
class CommandPolicyTest : public ::testing::Test {
 protected:
  CommandPolicyTest() {
    for (const char* folder : {"root/work/src", "away"}) std::filesystem::create_directories(scratch_.path() + "/" + folder);
    root_ = std::filesystem::canonical(scratch_.path() + "/root").string();
    work_ = root_ + "/work";
    away_ = std::filesystem::canonical(scratch_.path() + "/away").string();
    write(work_ + "/src/main.rs", "fn main() {}\n");
  }
  static void write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static void git(const std::string& folder, const std::string& arguments) {
    const std::string command = "git -C '" + folder + "' " + arguments + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  CommandDecision decide(std::string_view line, const std::string& folder = {}) const {
    const std::vector<std::string> roots{root_};
    return evaluate_command_policy(line, folder.empty() ? work_ : folder, roots);
  }
  void expect_all(std::span<const PolicyCase> cases, const std::string& folder = {}) const {
    for (const PolicyCase& c : cases) EXPECT_EQ(decide(c.line, folder), c.decision) << c.line;
  }

  platform::ScratchDirectory scratch_;
  std::string root_;
  std::string work_;
  std::string away_;
};

TEST_F(CommandPolicyTest, TheShellScreen) {
  const PolicyCase cases[] = {
      {"ls -Force", kRead},
      {"Get-ChildItem -PATH src", kRead},
      {"ls -Forc", kSyntax},
      {"ls -Path:src", kSyntax},
      {"pwd -x", kSyntax},
      {"pwd", kRead},
      {"", kSyntax},
      {"   ", kSyntax},
      {"cat 'src", kSyntax},
      {"cat s'rc'", kSyntax},
      {"cat 'a\"b'", kSyntax},
      {"cat ''", kRead},
      {"cat 'src/main.rs'x", kRead},
      {"cat 'src main.rs'", kRead},
      {"echo hi; rm x", kSyntax},
      {"git log --format=%H", kSyntax},
      {"dir,x", kSyntax},
      {"Remove-Item src/main.rs", kDestructive},
      {"rm -rf src", kDestructive},
      {"Invoke-WebRequest", kNetwork},
      {"curl.exe x", kNetwork},
      {"grep x", kUnknown},
      {"Copy-Item a b", kFileChange},
      {"New-Item x", kFileChange},
      {"Set-Content -Path a -Value b", kFileChange},
      {"Git.EXE status", kRead},
      {".exe", kUnknown},
  };
  expect_all(cases);
  // Each refused character decides before any program rule, even for a program the table would refuse.
  for (const char c : std::string_view("$`\n\r(){}[]*?@%^#;|&<>,")) {
    EXPECT_EQ(decide(std::string("ls a") + c + "b"), kSyntax) << int(c);
    EXPECT_EQ(decide(std::string("rm a") + c + "b"), kSyntax) << int(c);
  }
}

TEST_F(CommandPolicyTest, Containment) {
  write(away_ + "/secret.txt", "secret\n");
  std::filesystem::create_symlink(away_, work_ + "/away-link");
  std::filesystem::create_symlink(away_ + "/secret.txt", work_ + "/secret-link");
  const PolicyCase cases[] = {
      {"cat ..\\secret.txt", kOutside},
      {"cat docs/../../x", kOutside},
      {"git show HEAD:file", kOutside},
      {"cat :", kOutside},
      {"cat C:", kOutside},
      {"echo /etc", kOutside},
      {"cat ~/x", kOutside},
      {"cat \\etc\\passwd", kOutside},
      {"cat src\\main.rs", kRead},
      {"cat src/main.rs", kRead},
      {"cat " + root_ + "/work/src/main.rs", kRead},
      {"cat " + away_ + "/secret.txt", kOutside},
      {"rg -I/etc x", kOutside},
      {"rg -Isrc x", kRead},
      {"git log --output=/etc/x", kOutside},
      {"git log --stat=/etc", kOutside},
      {"cat away-link/secret.txt", kOutside},
      {"cat secret-link", kOutside},
      {"cat away-link", kOutside},
      {"cat not/yet/there.txt", kRead},
      {"rg x -", kRead},
      {"rg --count x", kRead},
      {"cat -", kSyntax},  // no switch of its own
      {"cp src/main.rs src/copy.rs", kFileChange},
      {"cp src/main.rs " + away_ + "/copy.rs", kOutside},
  };
  expect_all(cases);
  // Stage 2 splits a quoted stretch again and checks both words.
  EXPECT_EQ(decide("cat 'src /etc'"), kOutside);
  EXPECT_EQ(resolve_argument_path(work_, "not/yet/there.txt"), work_ + "/not/yet/there.txt");
  EXPECT_EQ(resolve_argument_path(work_, "away-link/new.txt"), away_ + "/new.txt");
  EXPECT_EQ(resolve_argument_path(work_, "./src/./main.rs"), work_ + "/src/main.rs");
  EXPECT_EQ(resolve_argument_path(work_, "src/../x"), std::nullopt);
  EXPECT_EQ(resolve_argument_path(work_, "a~b"), std::nullopt);
  EXPECT_EQ(resolve_argument_path(work_, std::string_view("src\0/x", 6)), std::nullopt);
}

TEST_F(CommandPolicyTest, ProgramRules) {
  const PolicyCase cases[] = {
      {"git --version", kRead},
      {"cargo --version", kRead},
      {"cargo --version --verbose", kProject},
      {"npm publish", kNetwork},
      {"cargo publish --dry-run", kNetwork},
      {"python -c x", kSyntax},
      {"python3 -E x.py", kSyntax},
      {"node -e x", kSyntax},
      {"bun --print x", kSyntax},
      {"rg --pre x y", kSyntax},
      {"rg --pre-glob x y", kSyntax},
      {"rg -L x", kSyntax},
      {"rg -iL x", kSyntax},
      {"rg --follow x", kSyntax},
      {"rg --files-from=l x", kSyntax},
      {"cat --files0-from=l", kSyntax},
      {"python x.py", kProject},
      {"pytest", kProject},
      {"go test", kProject},
      {"rg x", kRead},
      {"rg --prefix x", kSyntax},
      {"echo hello", kRead},
  };
  expect_all(cases);
}

TEST_F(CommandPolicyTest, GitAndGitHubRules) {
  const PolicyCase cases[] = {
      {"git push", kNetwork},
      {"git push --force", kNetwork},
      {"git commit -fm x", kDestructive},
      {"git rebase --force-rebase", kDestructive},
      {"git clean -n", kDestructive},
      {"git reset --hard", kDestructive},
      {"git reset --soft", kFileChange},
      {"git branch -D old", kDestructive},
      {"git branch --delete old", kDestructive},
      {"git branch", kRead},
      {"git branch -a", kRead},
      {"git branch --show-current", kRead},
      {"git remote -v", kRead},
      {"git remote -v x", kFileChange},
      {"git branch new", kFileChange},
      {"git -C x status", kSyntax},
      {"git", kSyntax},
      {"git diff --ext-diff", kSyntax},
      {"git log --textconv", kSyntax},
      {"git log --output=o", kFileChange},
      {"git status", kRead},
      {"git commit -m x", kFileChange},
      {"gh pr view 5 --repo owner/name", kRead},
      {"gh pr view 5 --repo=owner/name", kRead},
      {"gh pr view 5 --repo host/owner/name", kNetwork},
      {"gh pr view 5 -R host/owner/name", kNetwork},
      {"gh pr view 5 -Rhost/owner/name", kOutside},  // "/owner/name" is checked as a path first
      {"gh pr view 5 --hostname x", kNetwork},
      {"gh pr view 5 --hostname=x", kNetwork},
      {"gh pr view 5 --web", kNetwork},
      {"gh pr create", kNetwork},
      {"gh pr", kNetwork},
      {"gh repo view", kRead},
      {"gh pr view 5 --repo", kRead},
      {"gh pr view 5 -R owner:name", kOutside},
  };
  expect_all(cases);
  const std::vector<std::string> bare{"--repo"};
  EXPECT_FALSE(gh_args_have_unsafe_target(bare));
  const std::vector<std::string> cluster{"-xyz", "--no", "-"};
  EXPECT_TRUE(has_short_flag_letter(cluster, "y"));
  EXPECT_FALSE(has_short_flag_letter(cluster, "n"));
}

TEST_F(CommandPolicyTest, ReadOnlyGitLooksAtTheRepositoryConfiguration) {
  const std::string repo = work_ + "/repo";
  std::filesystem::create_directories(repo + "/sub");
  git(repo, "init -q");
  EXPECT_EQ(decide("git log", repo + "/sub"), kRead);
  EXPECT_EQ(decide("git log"), kRead);  // outside any repository below the root

  const std::string config = repo + "/.git/config";
  std::string original;
  {
    std::ifstream in(config);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  const struct {
    std::string added;
    CommandDecision decision;
  } configs[] = {
      {"[includeIf \"gitdir:/x/\"]\n\tpath = x\n", kSyntax},
      {"[include]\n\tpath = x\n", kSyntax},
      {"[core]\n\tfsmonitor = true\n", kSyntax},
      {"[Core]\n\tFSMonitor\n", kSyntax},
      {"[core] fsmonitor = \"x\"\n", kSyntax},
      {"[user]\n\tname = a \\\n", kSyntax},
      {"[diff \"x\"]\n\ttextconv = cat\n", kSyntax},
      {"[filter \"lfs\"]\n\tsmudge = x\n", kSyntax},
      {"[gpg]\n\tprogram = x\n", kSyntax},
      {"[user]\n\tfsmonitor = x\n\tname = a\n", kRead},
      {"[core]\n\tautocrlf = false\n", kRead},
      {std::string(262'145 - original.size(), '#'), kSyntax},
  };
  for (const auto& c : configs) {
    write(config, original + c.added);
    EXPECT_EQ(decide("git log", repo + "/sub"), c.decision) << c.added.substr(0, 40);
    EXPECT_EQ(decide("git status", repo), c.decision) << c.added.substr(0, 40);
  }
  write(config, original);
  write(repo + "/.git/config.worktree", "[core]\n\thookspath = x\n");
  EXPECT_EQ(decide("git log", repo), kSyntax);
  std::filesystem::remove(repo + "/.git/config.worktree");
  EXPECT_EQ(decide("git diff --stat", repo), kRead);
  EXPECT_EQ(decide("git commit -m x", repo), kFileChange);  // only reads are inspected
}

TEST_F(CommandPolicyTest, ALinkedWorkTreeIsJudgedByItsCommonConfiguration) {
  const std::string main_repo = away_ + "/main";
  std::filesystem::create_directories(main_repo);
  git(main_repo, "init -q");
  git(main_repo, "-c user.name=t -c user.email=t@t commit -q --allow-empty -m init");
  const std::string linked = work_ + "/linked";
  git(main_repo, "worktree add -q '" + linked + "'");
  ASSERT_TRUE(std::filesystem::is_regular_file(linked + "/.git"));
  EXPECT_EQ(decide("git log", linked), kRead);

  {
    std::ofstream(main_repo + "/.git/config", std::ios::app) << "[diff]\n\texternal = x\n";
  }
  EXPECT_EQ(decide("git log", linked), kSyntax);

  const std::string plain = work_ + "/plain";
  write(plain + "/.git", "not a pointer\n");
  EXPECT_EQ(decide("git log", plain), kSyntax);
  write(plain + "/.git", std::string(262'145, 'g'));
  EXPECT_EQ(decide("git log", plain), kSyntax);
}

}  // namespace
}  // namespace nomvel::app::work_commands
