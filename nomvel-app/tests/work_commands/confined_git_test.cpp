#include <gtest/gtest.h>

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "manual_run_sleep.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel_test_paths.hpp"
#include "nomvel/app/work_commands/confined_git.hpp"
#include "nomvel/app/work_connections/cli_registry.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace confined_git_test {

using namespace nomvel::app::work_commands;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace platform = nomvel::platform;
using manual_run_sleep::manual_sleep;

RunnerFailure failure_of(const CommandResult& result) { return result ? RunnerFailure::Done : result.error(); }

// A copy of the given files with Git attributes (so `work/.git` exists), Git in its tool folder either the stub,
// told what to do by "tool/stub.txt", or the machine's own.
struct GitRig {
  platform::ScratchDirectory scratch;
  RunDeadlineClock clock{RunLimit{600, 0}};
  CommandJobRegistry registry;
  WorkCopyContinue go = work_copy_continue(clock);
  ProtectedWorkCopy copy;
  ConfinedRunSeams seams;
  std::vector<std::shared_ptr<CommandJob>> started;

  explicit GitRig(WorkCopyFiles files = {{"f.txt", "one\n"}}) {
    auto made = prepare_protected_work_copy(std::move(files), true, go, WorkCopyPlace{scratch.path(), {}, {}});
    EXPECT_TRUE(made);
    if (made) copy = std::move(*made);
    seams.registry = &registry;
    seams.started = [this](SpawnedCommand& command) { started.push_back(command.job()); };
  }
  void stub(std::string_view order) {
    const char* program = NOMVEL_GIT_STUB;
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(install_work_copy_git(copy, program), RunnerFailure::Done);
    std::ofstream(copy.root() + "/tool/stub.txt", std::ios::binary | std::ios::trunc) << order;
  }
  WorkCopyRunContext context() { return WorkCopyRunContext{copy, *clock.stop_flag(), clock, false, seams}; }
};

std::string sandbox_missing() { return platform::sandbox::sandbox_missing_reason(); }

// Drives the run on this thread: a manual clock moves 10 ms per turn while the run waits on it.
template <typename Awaitable>
CommandResult drive(Awaitable run, platform::ManualClock* manual = nullptr) {
  asio::io_context io;
  std::optional<CommandResult> answer;
  asio::co_spawn(io, std::move(run), [&](std::exception_ptr thrown, CommandResult result) {
    answer = thrown ? CommandResult(std::unexpected(RunnerFailure::Done)) : std::move(result);
  });
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!answer && std::chrono::steady_clock::now() < limit) {
    if (manual == nullptr) {
      io.run_one_for(100ms);
      continue;
    }
    io.poll();
    if (!answer) manual->advance(10ms);
  }
  EXPECT_TRUE(answer) << "the run did not answer";
  return answer ? std::move(*answer) : CommandResult(std::unexpected(RunnerFailure::Done));
}

void expect_ended(const std::vector<std::shared_ptr<CommandJob>>& jobs) {
  for (const auto& job : jobs) EXPECT_TRUE(job->processes->exit_code(0s).has_value()) << "a job outlived its run";
}

TEST(ConfinedGitRun, EveryRowRunsWithTheFixedPrefixAndTheTwelveVariables) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  GitRig rig;
  rig.stub("echo");
  const std::vector<std::string> prefix = {
      "--no-pager", "--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "index.threads=1", "-c",
      "core.untrackedCache=false", "-c", "core.quotePath=true", "-c", "core.autocrlf=false", "-c",
      "maintenance.auto=false", "-c", "gc.auto=0", "-c", "user.name=Work", "-c", "user.email=work@nomvel.invalid",
      "-c", "commit.gpgsign=false", "-c", "core.hooksPath=" + rig.copy.root() + "/empty"};
  ASSERT_EQ(prefix.size(), 24u);
  const std::vector<std::vector<std::string>> rows = {
      {"status", "--porcelain=v1", "--untracked-files=all", "--ignore-submodules=all"},
      {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--"},
      {"diff", "--check", "--no-ext-diff", "--no-textconv", "--"},
      {"init", "--quiet", "--initial-branch=work", "--template=", "."},
      {"add", "--all", "--force", "--", "."},
      {"commit", "--quiet", "--allow-empty", "--no-verify", "--no-gpg-sign", "--message=Workspace baseline"},
      {"add", "--intent-to-add", "--ignore-removal", "--force", "--", "."},
  };
  const std::string home = rig.copy.root() + "/home";
  const std::string tmp = rig.copy.root() + "/tmp";
  // In the order the spawn gives them: by upper-cased name.
  const std::vector<std::string> environment = {
      "CI=1", "GIT_ATTR_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "GIT_OPTIONAL_LOCKS=0",
      "GIT_TERMINAL_PROMPT=0", "HOME=" + home, "LC_ALL=C", "TEMP=" + tmp, "TMP=" + tmp, "USERPROFILE=" + home,
      "XDG_CONFIG_HOME=" + home};
  for (std::size_t row = 0; row < rows.size(); ++row) {
    SCOPED_TRACE(row);
    const auto ran = drive(run_confined_command(rig.context(), static_cast<GitCommandIndex>(row)));
    ASSERT_TRUE(ran) << runner_failure_message(ran.error());
    std::vector<std::string> arguments;
    std::vector<std::string> variables;
    std::istringstream lines(ran->output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("arg\t")) arguments.push_back(line.substr(4));
      if (line.starts_with("env\t")) variables.push_back(line.substr(4));
    }
    std::vector<std::string> expected = prefix;
    expected.insert(expected.end(), rows[row].begin(), rows[row].end());
    EXPECT_EQ(arguments, expected);
    EXPECT_EQ(variables, environment);
    EXPECT_TRUE(ran->success);
  }
  expect_ended(rig.started);
}

TEST(ConfinedGitRun, OutputIsBoundedAndCleanOrTheRunFails) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* what;
    std::string order;
    RunnerFailure failure;
    std::size_t bytes = 0;
  };
  const Case cases[] = {
      {"exactly the limit", "bytes 65536", RunnerFailure::Done, 65'536},
      {"one byte past it", "bytes 65537", RunnerFailure::OverLimit},
      {"a NUL", std::string("text\nab\0c", 9), RunnerFailure::OperationFailed},
      {"an escape", "text\n\x1b[31mred", RunnerFailure::OperationFailed},
      {"a private key", "text\nlog\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n",
       RunnerFailure::CredentialWithheld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GitRig rig;
    rig.stub(c.order);
    const auto ran = drive(run_confined_command(rig.context(), GitCommandIndex::Status));
    EXPECT_EQ(failure_of(ran), c.failure);
    if (ran) EXPECT_EQ(ran->output.size(), c.bytes);
    EXPECT_EQ(rig.started.size(), 1u);
    expect_ended(rig.started);
  }
  EXPECT_EQ(runner_failure_message(RunnerFailure::OverLimit), "The copied workspace or command exceeded its limit");
}

TEST(ConfinedGitRun, ANonZeroExitIsAnOutcomeNotAFailure) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  GitRig rig;
  rig.stub("exit-if status 3");
  const auto ran = drive(run_confined_command(rig.context(), GitCommandIndex::Status));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 3u);
  EXPECT_FALSE(ran->success);
}

TEST(ConfinedGitRun, AMissingGitIsRefusedBeforeAnythingIsMade) {
  GitRig rig;
  const auto ran = drive(run_confined_command(rig.context(), GitCommandIndex::Status));
  EXPECT_EQ(failure_of(ran), RunnerFailure::GitMissing);
  EXPECT_EQ(runner_failure_message(RunnerFailure::GitMissing),
            "Confined Git inspection needs a supported local Git installation");
  EXPECT_TRUE(rig.started.empty());
  EXPECT_EQ(rig.registry.live_jobs(), 0u);
}

TEST(ConfinedGitRun, TheDeadlineStopsACommandThatRunsOnOrWhoseOutputNeverEnds) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  for (const bool output_end_lost : {false, true}) {
    SCOPED_TRACE(output_end_lost ? "exited, output end lost" : "still running");
    platform::ManualClock manual;
    manual_asio_timer::ManualAsioClock::source = &manual;
    GitRig rig;
    rig.stub(output_end_lost ? "text\nhi\n" : "sleep");
    rig.seams.clock = &manual;
    rig.seams.sleep = manual_sleep();
    bool exited_seen = false;
    if (output_end_lost) {
      rig.seams.receive = [&](nomvel::base::Receiver<CommandOutputItem>& output)
          -> std::expected<CommandOutputItem, nomvel::base::ChannelError> {
        auto item = output.try_recv();
        if (!item && item.error() == nomvel::base::ChannelError::Closed) {
          exited_seen = true;
          return std::unexpected(nomvel::base::ChannelError::Timeout);
        }
        return item;
      };
    }
    const auto before = manual.now();
    const auto ran = drive(run_confined_command(rig.context(), GitCommandIndex::Status), &manual);
    EXPECT_EQ(failure_of(ran), RunnerFailure::ProcessStopped);
    EXPECT_GE(manual.now() - before, kConfinedRunDeadline);
    EXPECT_EQ(exited_seen, output_end_lost);
    expect_ended(rig.started);
    manual_asio_timer::ManualAsioClock::source = nullptr;
  }
}

TEST(ConfinedGitRun, StopsEndTheRunAndAnUnconfirmedExitStandsOverEverything) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  enum class Stop { FlagMidRun, Quit, FlagBefore, None };
  struct Case {
    const char* what;
    Stop stop;
    bool confirms;
    RunnerFailure failure;
  };
  const Case cases[] = {
      {"the run's flag mid-run", Stop::FlagMidRun, true, RunnerFailure::ProcessStopped},
      {"quit", Stop::Quit, true, RunnerFailure::ProcessStopped},
      {"the flag before the start", Stop::FlagBefore, true, RunnerFailure::ProcessStopped},
      {"stopped, exit unconfirmed", Stop::FlagMidRun, false, RunnerFailure::ExitUnconfirmed},
      {"finished, exit unconfirmed", Stop::None, false, RunnerFailure::ExitUnconfirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GitRig rig;
    rig.stub(c.stop == Stop::None ? "text\nok\n" : "sleep");
    rig.seams.started = [&](SpawnedCommand& command) {
      rig.started.push_back(command.job());
      if (c.stop == Stop::FlagMidRun) rig.clock.stop_flag()->set();
      if (c.stop == Stop::Quit) rig.registry.stop_all();
    };
    if (!c.confirms) {
      rig.seams.confirm_exit = [](SpawnedCommand&, std::chrono::milliseconds) -> asio::awaitable<bool> {
        co_return false;
      };
    }
    if (c.stop == Stop::FlagBefore) rig.clock.stop_flag()->set();
    const auto ran = drive(run_confined_command(rig.context(), GitCommandIndex::Diff));
    EXPECT_EQ(failure_of(ran), c.failure);
    EXPECT_EQ(rig.started.size(), c.stop == Stop::FlagBefore ? 0u : 1u);
    // The job was ended in every case, confirmed or not.
    for (const auto& job : rig.started) EXPECT_TRUE(job->processes->exit_code(20s).has_value());
    rig.started.clear();
    EXPECT_EQ(rig.registry.live_jobs(), 0u);
  }
}

// A granted folder the person owns, of which the review and the real runs take copies.
struct PersonFolder {
  platform::ScratchDirectory scratch;
  std::string root = fs::canonical(scratch.path()).string() + "/project";
  nomvel::app::work_files::WorkFolderGrants grants;
  explicit PersonFolder(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(root);
    for (const auto& [path, content] : files) std::ofstream(root + "/" + path, std::ios::binary) << content;
    grants = {{root}, {root}, {}};
  }
  std::string read(const std::string& path) const {
    std::ifstream in(root + "/" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

bool system_git_present() {
  return nomvel::app::work_connections::find_cli_tool(nomvel::app::work_connections::CliToolKind::Git).has_value();
}

TEST(ConfinedGitRun, RealGitBuildsABaselineAndReportsAChangeWithoutTouchingTheGrantedFolder) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!system_git_present()) GTEST_SKIP() << "no git on PATH";
  PersonFolder person({{"f.txt", "one\n"}});
  const auto before = fs::last_write_time(person.root + "/f.txt");
  GitRig rig(WorkCopyFiles{});
  const std::vector<std::string> paths = {"f.txt"};
  auto copied = copy_granted_files_to_work_copy(person.grants, person.root, paths, rig.go,
                                                WorkCopyPlace{rig.scratch.path(), {}, {}});
  ASSERT_TRUE(copied);
  rig.copy = std::move(*copied);
  ASSERT_EQ(install_system_git(rig.copy), RunnerFailure::Done);
  const auto run = [&](GitCommandIndex row) { return drive(run_confined_command(rig.context(), row)); };
  for (const GitCommandIndex row : {GitCommandIndex::Init, GitCommandIndex::AddAll, GitCommandIndex::CommitBaseline}) {
    const auto ran = run(row);
    ASSERT_TRUE(ran) << runner_failure_message(ran.error());
    ASSERT_TRUE(ran->success) << ran->output;
  }
  ASSERT_EQ(write_work_copy_file(rig.copy, "f.txt", "one  \ntwo\n"), RunnerFailure::Done);
  ASSERT_TRUE(run(GitCommandIndex::AddIntentToAdd));

  const auto status = run(GitCommandIndex::Status);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->output, " M f.txt\n");
  const auto diff = run(GitCommandIndex::Diff);
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->output.find("--- a/f.txt\n+++ b/f.txt\n"), std::string::npos) << diff->output;
  EXPECT_NE(diff->output.find("-one\n+one  \n+two\n"), std::string::npos) << diff->output;
  const auto check = run(GitCommandIndex::Check);
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->success);
  EXPECT_NE(check->output.find("f.txt:1: trailing whitespace."), std::string::npos) << check->output;

  EXPECT_EQ(person.read("f.txt"), "one\n");
  EXPECT_EQ(fs::last_write_time(person.root + "/f.txt"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(person.root), fs::directory_iterator()), 1);
  expect_ended(rig.started);
}

struct ReviewRig {
  PersonFolder person;
  GitRig rig{WorkCopyFiles{}};
  explicit ReviewRig(const std::vector<std::pair<std::string, std::string>>& files) : person(files) {
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.first);
    auto copied = copy_granted_files_to_work_copy(person.grants, person.root, paths, rig.go,
                                                  WorkCopyPlace{rig.scratch.path(), {}, {}});
    EXPECT_TRUE(copied);
    if (copied) rig.copy = std::move(*copied);
  }
  CommandResult review(const std::vector<ApprovedEdit>& edits, GitCommandIndex operation = GitCommandIndex::Diff) {
    return drive(run_review_command(rig.context(), person.root, edits, operation));
  }
};

TEST(ReviewCommand, EditsThatDoNotMatchTheCopyOrPassTheBoundAreRefusedBeforeAnyRun) {
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "new a\n"}, {"b.txt", "new b\n"}};
  struct Case {
    const char* what;
    std::vector<ApprovedEdit> edits;
    RunnerFailure failure;
  };
  const Case cases[] = {
      {"a path twice", {{"a.txt", "new a\n", "old a\n"}, {"a.txt", "new a\n", "old a\n"}},
       RunnerFailure::ApprovedFileChanged},
      {"a path missing from the copy", {{"c.txt", "new c\n", std::nullopt}}, RunnerFailure::ApprovedFileChanged},
      {"content other than the copy's", {{"b.txt", "other\n", "old b\n"}}, RunnerFailure::ApprovedFileChanged},
      {"a previous content past the total", {{"a.txt", "new a\n", std::string(33'554'433, 'x')}},
       RunnerFailure::OverLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReviewRig review(files);
    EXPECT_EQ(failure_of(review.review(c.edits)), c.failure);
    EXPECT_TRUE(review.rig.started.empty());
  }
  EXPECT_EQ(runner_failure_message(RunnerFailure::ApprovedFileChanged),
            "An approved file changed again; read it before reviewing these edits");
}

TEST(ReviewCommand, ABaselineStepThatFailsFailsTheReview) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  for (const char* word : {"init", "add", "commit"}) {
    SCOPED_TRACE(word);
    ReviewRig review({{"a.txt", "new\n"}});
    review.rig.stub(std::string("exit-if ") + word + " 1");
    EXPECT_EQ(failure_of(review.review({{"a.txt", "new\n", "old\n"}})), RunnerFailure::OperationFailed);
    expect_ended(review.rig.started);
  }
}

TEST(ReviewCommand, RealGitShowsExactlyTheApprovedChangesAndCatchesALaterChange) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!system_git_present()) GTEST_SKIP() << "no git on PATH";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "new a\n"}, {"made.txt", "made\n"}, {"same.txt", "untouched\n"}};
  const std::vector<ApprovedEdit> edits = {{"a.txt", "new a\n", "old a\n"}, {"made.txt", "made\n", std::nullopt}};
  {
    ReviewRig review(files);
    ASSERT_EQ(install_system_git(review.rig.copy), RunnerFailure::Done);
    const auto diff = review.review(edits);
    ASSERT_TRUE(diff) << runner_failure_message(diff.error());
    const std::string& text = diff->output;
    EXPECT_NE(text.find("-old a\n+new a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("new file mode"), std::string::npos) << text;
    EXPECT_NE(text.find("+made\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("same.txt"), std::string::npos) << text;
    EXPECT_EQ(review.rig.started.size(), 5u);
  }
  {
    ReviewRig review(files);
    ASSERT_EQ(install_system_git(review.rig.copy), RunnerFailure::Done);
    std::ofstream(review.person.root + "/a.txt", std::ios::trunc) << "changed again\n";
    EXPECT_EQ(failure_of(review.review(edits)), RunnerFailure::ApprovedFileChanged);
    // Reported after the operation ran: every command, the operation included, was started.
    EXPECT_EQ(review.rig.started.size(), 5u);
  }
}

TEST(CombineOutcome, AnUnconfirmedEndingStandsAndAnotherOutcomeReplacesTheResult) {
  const CommandResult success = CommandOutcome{"out", 0, true};
  const CommandResult stopped = std::unexpected(RunnerFailure::ProcessStopped);
  const CommandResult unconfirmed = std::unexpected(RunnerFailure::ExitUnconfirmed);
  struct Case {
    CommandResult result;
    RunnerFailure outcome;
    RunnerFailure combined;
  };
  const Case cases[] = {
      {success, RunnerFailure::CleanupUnconfirmed, RunnerFailure::CleanupUnconfirmed},
      {success, RunnerFailure::Done, RunnerFailure::Done},
      {unconfirmed, RunnerFailure::CleanupUnconfirmed, RunnerFailure::ExitUnconfirmed},
      {unconfirmed, RunnerFailure::Done, RunnerFailure::ExitUnconfirmed},
      {std::unexpected(RunnerFailure::CleanupUnconfirmed), RunnerFailure::ExitUnconfirmed,
       RunnerFailure::CleanupUnconfirmed},
      {stopped, RunnerFailure::Done, RunnerFailure::ProcessStopped},
      {stopped, RunnerFailure::ExitUnconfirmed, RunnerFailure::ExitUnconfirmed},
  };
  for (const Case& c : cases) {
    const auto combined = combine_outcome(c.result, c.outcome);
    EXPECT_EQ(failure_of(combined), c.combined);
    if (combined) EXPECT_EQ(combined->output, "out");
  }

  using Result = GitResult<int>;
  struct GitCase {
    Result result;
    RunnerFailure outcome;
    std::optional<GitInspectionError> combined;
  };
  const GitCase git_cases[] = {
      {1, RunnerFailure::OverLimit, GitInspectionError(GitInspectionKind::LimitExceeded)},
      {1, RunnerFailure::ProcessStopped, GitInspectionError(GitInspectionKind::Stopped)},
      {1, RunnerFailure::CleanupUnconfirmed, GitInspectionError(RunnerFailure::CleanupUnconfirmed)},
      {1, RunnerFailure::Done, std::nullopt},
      {std::unexpected(GitInspectionError(GitInspectionKind::Changed)), RunnerFailure::Done,
       GitInspectionError(GitInspectionKind::Changed)},
      {std::unexpected(GitInspectionError(RunnerFailure::ExitUnconfirmed)), RunnerFailure::OverLimit,
       GitInspectionError(RunnerFailure::ExitUnconfirmed)},
  };
  for (const GitCase& c : git_cases) {
    const auto combined = combine_git_outcome(c.result, c.outcome);
    if (!c.combined) {
      EXPECT_EQ(combined, Result(1));
    } else {
      ASSERT_FALSE(combined);
      EXPECT_EQ(combined.error(), *c.combined);
    }
  }
}

}  // namespace confined_git_test
