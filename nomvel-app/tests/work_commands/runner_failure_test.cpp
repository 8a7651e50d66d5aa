#include "nomvel/app/work_commands/runner_failure.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_commands {
namespace {

using namespace std::chrono_literals;

TEST(RunnerFailureTest, EveryKindHasItsOwnFixedMessage) {
  const struct {
    RunnerFailure failure;
    std::string_view message;
  } cases[] = {
      {RunnerFailure::GitInspectionUnsupported,
       "Confined Git inspection is not supported on this operating-system build"},
      {RunnerFailure::GitMissing, "Confined Git inspection needs a supported local Git installation"},
      {RunnerFailure::CopyUnsafe, "The folder could not be copied safely into a bounded workspace"},
      {RunnerFailure::OverLimit, "The copied workspace or command exceeded its limit"},
      {RunnerFailure::NotPrepared, "The private copied workspace could not be prepared"},
      {RunnerFailure::StartFailed, "The confined process could not be started"},
      {RunnerFailure::ProcessStopped, "The confined process stopped"},
      {RunnerFailure::ExitUnconfirmed, "Stop was requested, but process exit has not been confirmed"},
      {RunnerFailure::OperationFailed, "The operation in the copied workspace failed"},
      {RunnerFailure::ApprovedFileChanged, "An approved file changed again; read it before reviewing these edits"},
      {RunnerFailure::CredentialWithheld, "Recognizable credential content was withheld from the review"},
      {RunnerFailure::PythonRunnerUnqualified,
       "Python tests require the qualified private runner guard on Apple silicon macOS build 25G83 and the pinned "
       "Apple Command Line Tools Python 3.9 runtime; Windows awaits runtime packaging and native qualification"},
      {RunnerFailure::GitHubCliUnqualified,
       "Public GitHub CLI reads are unavailable without the qualified private runner guard, Apple silicon macOS "
       "build 25G83 and the pinned gh 2.96.0 runtime; browser reads remain available"},
      {RunnerFailure::GitInspectionUnqualified,
       "Git inspection is unavailable without the qualified private runner guard; guarded file tools remain "
       "available"},
      {RunnerFailure::CleanupUnconfirmed,
       "The runner operation or copied-workspace cleanup is not yet confirmed; do not automatically retry"},
      {RunnerFailure::WorkersBusy, "Runner worker capacity is occupied by running work or unconfirmed cleanup"},
  };
  ASSERT_EQ(std::size(cases), 16u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].failure), i);
    EXPECT_EQ(runner_failure_message(cases[i].failure), cases[i].message) << i;
  }
  EXPECT_EQ(runner_failure_message(RunnerFailure::Done), "");
}

TEST(RunDeadlineClockTest, WithoutDeadlineOnlyTheStopFlagEndsTheRun) {
  platform::ManualClock clock;
  RunDeadlineClock unlimited({0, 0}, clock);
  RunDeadlineClock suspended({5, 0}, clock);
  suspended.suspend();
  clock.advance(std::chrono::hours(24 * 400));
  EXPECT_EQ(unlimited.check(), RunnerFailure::Done);
  EXPECT_EQ(suspended.check(), RunnerFailure::Done);
  unlimited.stop_flag()->set();
  EXPECT_EQ(unlimited.check(), RunnerFailure::ProcessStopped);
}

TEST(RunDeadlineClockTest, StopFlagComesBeforeTheDeadline) {
  platform::ManualClock clock;
  RunDeadlineClock run({1, 0}, clock);
  clock.advance(999ms);
  EXPECT_EQ(run.check(), RunnerFailure::Done);
  clock.advance(1ms);
  EXPECT_EQ(run.check(), RunnerFailure::OverLimit);  // elapsed equal to the deadline is over
  run.stop_flag()->set();
  EXPECT_EQ(run.check(), RunnerFailure::ProcessStopped);
}

TEST(RunDeadlineClockTest, LimitCountsWholeMillisecondsAndRearmStartsAFreshOne) {
  platform::ManualClock clock;
  RunDeadlineClock fractional({1, 999'999'999}, clock);
  EXPECT_EQ(fractional.deadline_ms(), 1'999u);

  RunDeadlineClock run({5, 0}, clock);
  clock.advance(10s);
  EXPECT_EQ(run.check(), RunnerFailure::OverLimit);
  run.rearm();
  EXPECT_EQ(run.check(), RunnerFailure::Done);
  clock.advance(4'999ms);
  EXPECT_EQ(run.check(), RunnerFailure::Done);
  clock.advance(1ms);
  EXPECT_EQ(run.check(), RunnerFailure::OverLimit);

  RunDeadlineClock huge({UINT64_MAX, 0}, clock);
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(huge.check(), RunnerFailure::Done);  // saturated, not wrapped to a short limit
}

TEST(RunnerSecurityTest, IdentityModesAndPathTexts) {
  EXPECT_EQ(current_user_sid_text(), std::to_string(::geteuid()));
  EXPECT_EQ(sid_to_text(1000), "1000");

  const platform::ScratchDirectory dir;
  const std::string path = dir / "copied";
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(apply_file_security(fd, 0440), RunnerFailure::Done);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0440u);
  ::close(fd);
  EXPECT_EQ(apply_file_security(fd, 0600), RunnerFailure::NotPrepared);  // closed descriptor

  EXPECT_EQ(path_to_wide("C:/work/a.txt"), "C:/work/a.txt");
  EXPECT_EQ(path_to_wide(std::string_view("a\0b", 3)), std::unexpected(RunnerFailure::CopyUnsafe));
}

}  // namespace
}  // namespace nomvel::app::work_commands
