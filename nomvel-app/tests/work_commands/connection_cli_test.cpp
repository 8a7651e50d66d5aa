#include "nomvel/app/work_commands/connection_cli.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "nomvel/platform/process_job.hpp"

namespace nomvel::app::work_commands {
namespace {

using namespace std::chrono_literals;

platform::StartedCommand cli_start(const std::string& script, bool error_pipe = true,
                                   platform::JobContainment containment = platform::JobContainment::cgroup) {
  platform::CommandSetup setup;
  setup.error_pipe = error_pipe;
  auto started = platform::start_command_job(std::vector<std::string>{"/bin/sh", "-c", script}, setup, containment);
  EXPECT_TRUE(started) << started.error().message;
  return std::move(*started);
}

std::expected<CliRunOutput, CliRunFailure> cli_run(
    const std::string& script, std::chrono::milliseconds within = 20s,
    platform::JobContainment containment = platform::JobContainment::cgroup) {
  platform::StartedCommand child = cli_start(script, true, containment);
  return run_connection_cli(child, platform::real_clock().now() + within);
}

TEST(ConnectionCliRuns, BothStreamsAreReadToTheirBounds) {
  struct Case {
    std::string script;
    std::string output;
    bool success;
    std::string errors;
  };
  const std::vector<Case> cases{
      {"head -c 2097152 /dev/zero | tr '\\0' a; head -c 4096 /dev/zero | tr '\\0' b", std::string(kCliOutputBytes, 'a'),
       true, ""},
      {"head -c 102400 /dev/zero | tr '\\0' e >&2; echo done", "done\n", true, std::string(kCliErrorBytes, 'e')},
      {"printf out; printf boom >&2; exit 1", "out", false, "boom"},
      {"printf 'a\\377b\\300'; printf 'e\\377' >&2", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", true, "e\xEF\xBF\xBD"},
      {"exec 1>&- 2>&-; sleep 0.2; exit 7", "", false, ""},
  };
  // The subreaper's helper reports the exit after the leader's pidfd turns readable: the run waits for both.
  for (const auto containment : {platform::JobContainment::cgroup, platform::JobContainment::subreaper}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.script);
      const auto run = cli_run(c.script, 20s, containment);
      ASSERT_TRUE(run) << static_cast<int>(run.error());
      EXPECT_EQ(run->output.size(), c.output.size());
      EXPECT_TRUE(run->output == c.output);
      EXPECT_EQ(run->success, c.success);
      EXPECT_TRUE(run->errors == c.errors) << run->errors.size();
    }
  }
}

TEST(ConnectionCliRuns, AChildBlockedOnTheFullPipeRunsIntoTheDeadlineAndIsEnded) {
  platform::StartedCommand child = cli_start("head -c 3145728 /dev/zero; echo never >&2");
  const auto deadline = platform::real_clock().now() + 700ms;
  const auto run = run_connection_cli(child, deadline);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), CliRunFailure::TimedOut);
  EXPECT_GE(platform::real_clock().now(), deadline);
  EXPECT_TRUE(child.job->exit_code(10s).has_value());
}

long cli_failing_read(int, char*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST(ConnectionCliRuns, ReadErrorsAndMissingPipesFail) {
  platform::StartedCommand child = cli_start("echo hi; sleep 30");
  const auto failed = run_connection_cli(child, platform::real_clock().now() + 20s, platform::real_clock(),
                                         cli_failing_read);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CliRunFailure::Failed);
  EXPECT_TRUE(child.job->exit_code(10s).has_value());

  platform::StartedCommand without_errors = cli_start("echo hi", false);
  const auto refused = run_connection_cli(without_errors, platform::real_clock().now() + 20s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CliRunFailure::Failed);

  // A deadline already passed ends the run before anything is read.
  const auto late = cli_run("echo hi", -1ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), CliRunFailure::TimedOut);
}

}  // namespace
}  // namespace nomvel::app::work_commands
