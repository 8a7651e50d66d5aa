#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <thread>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/app/work/command_job_guard.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/process_job.hpp"

namespace command_job_guard_test {

using namespace nomvel::app;
using namespace std::chrono_literals;
namespace base = nomvel::base;
namespace platform = nomvel::platform;

// A command that keeps writing from two processes: the leader and a child it starts in the background. The child
// first writes its own process id on a line of its own.
const std::vector<std::string> kChattyTree = {
    "sh", "-c", "sh -c 'echo child $$; while :; do echo tree; done' & while :; do echo leader; done"};

// The first line "child <pid>" in the text read so far.
std::uint32_t child_pid_in(const std::string& text) {
  const auto at = text.find("child ");
  if (at == std::string::npos) return 0;
  const auto end = text.find('\n', at);
  if (end == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::stoul(text.substr(at + 6, end - at - 6)));
}

TEST(CommandJobGuard, DroppingItEndsTheWholeCommandWithCodeOneAndDiscardsOutput) {
  auto started = platform::start_command_job(kChattyTree);
  ASSERT_TRUE(started) << started.error().message;
  const auto job = started->job;  // the test's own reference, to ask for the exit code afterwards

  // The pump reads the pipe and queues chunks on a small channel, waiting while it is full, as the runner does.
  platform::ManualClock clock;  // the pump's waits on the full channel are parked on it
  auto [sender, receiver] = base::make_channel<CommandOutputChunk>(4, clock);
  std::atomic<bool> pump_saw_closed{false};
  std::atomic<int> pump_sends{0};
  auto pump = base::Thread::start("output-pump", [&, sender = std::move(sender), fd = std::move(started->output)]() mutable {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd.fd(), buffer, sizeof buffer);
      if (n <= 0) return;
      auto sent = sender.send_until(CommandOutputChunk(buffer, static_cast<std::size_t>(n)),
                                    clock.now() + 30s);
      if (!sent) {
        pump_saw_closed = sent.error().error == base::ChannelError::Closed;
        return;
      }
      ++pump_sends;
    }
  });
  ASSERT_TRUE(pump);

  auto guard = std::make_unique<CommandJobGuard>(started->job, std::move(receiver), std::move(started->process));
  started->job.reset();

  // Read until the child has named itself; the rest of the output stays queued, unread.
  std::string seen;
  std::uint32_t child = 0;
  while (child == 0) {
    auto chunk = guard->output().recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(chunk);
    seen += *chunk;
    child = child_pid_in(seen);
  }
  const auto child_identity = platform::read_process_identity(child);
  ASSERT_TRUE(child_identity);
  EXPECT_FALSE(job->exit_code());  // still writing
  // The command goes on writing until the channel is full and the pump waits for room.
  ASSERT_TRUE(clock.await_waiters(1));
  // The wait counted may be one from before the reads above made room: the pump is parked on the full channel once
  // its sends stop while the command still writes.
  const auto settled_by = std::chrono::steady_clock::now() + 10s;
  for (int last = -1; last != pump_sends.load() && std::chrono::steady_clock::now() < settled_by;) {
    last = pump_sends.load();
    std::this_thread::sleep_for(50ms);
  }

  guard.reset();

  // The pump, waiting on the full channel, is released with Closed.
  ASSERT_TRUE(pump->join_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(job->exit_code(10s), kTerminatedCommandExitCode);
  // The background child ended with the leader.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::probe_process(*child_identity) == platform::ProcessState::running &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(platform::probe_process(*child_identity), platform::ProcessState::exited);
  EXPECT_TRUE(pump_saw_closed.load());  // it was waiting on the full channel
}

// Both ways of holding a job; the cgroup where this machine lets the program make one.
constexpr platform::JobContainment kContainments[] = {platform::JobContainment::subreaper,
                                                      platform::JobContainment::cgroup};

const char* name_of(platform::JobContainment containment) {
  return containment == platform::JobContainment::cgroup ? "cgroup" : "subreaper";
}

TEST(CommandJobGuard, ACommandThatEndedKeepsItsOwnCode) {
  for (const auto containment : kContainments) {
    SCOPED_TRACE(name_of(containment));
    auto started = platform::start_command_job(std::vector<std::string>{"sh", "-c", "exit 7"}, containment);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->job->exit_code(10s), 7);
    const auto job = started->job;
    {
      auto [sender, receiver] = base::make_channel<CommandOutputChunk>(1);
      CommandJobGuard guard(std::move(started->job), std::move(receiver), std::move(started->process));
    }
    EXPECT_EQ(job->exit_code(), 7);

    const auto missing = platform::start_command_job(std::vector<std::string>{"/nonexistent/command"}, containment);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, ENOENT);
    EXPECT_FALSE(platform::start_command_job(std::vector<std::string>{"no-such-command-anywhere"}, containment));
    EXPECT_FALSE(platform::start_command_job(std::vector<std::string>{}, containment));
  }
}

// Commands with a process that leaves the command's process group or its parent, as daemonizing tools do. The
// escaping process first writes its own id on a line "child <pid>".
struct EscapeCase {
  const char* what;
  const char* script;
  bool own_session;  // the process leaves the command's process group too
};
constexpr EscapeCase kEscapes[] = {
    {"a child in a session of its own", "setsid sh -c 'echo child $$; exec sleep 60' & exec sleep 60", true},
    {"a grandchild orphaned by a double fork", "(sh -c 'echo child $$; exec sleep 60' &); exec sleep 60", false},
    {"a daemon: a double fork into a session of its own",
     "(setsid sh -c 'echo child $$; exec sleep 60' &); exec sleep 60", true},
};

// Reads the command's output until a line "child <pid>" (or its end); at most 10 seconds without a byte.
std::uint32_t read_child_pid(const platform::File& output) {
  std::string seen;
  char buffer[256];
  while (child_pid_in(seen) == 0) {
    pollfd p{output.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return 0;
    const ssize_t n = ::read(output.fd(), buffer, sizeof buffer);
    if (n <= 0) return 0;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return child_pid_in(seen);
}

// Whether the output reaches its end (no process holds its write end) within 10 seconds of silence.
bool output_ends(const platform::File& output) {
  char buffer[256];
  for (;;) {
    pollfd p{output.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    const ssize_t n = ::read(output.fd(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

TEST(CommandJobGuard, ProcessesThatLeaveTheGroupOrTheirParentEndWithTheJob) {
  for (const auto containment : kContainments) {
    for (const auto& c : kEscapes) {
      SCOPED_TRACE(std::string(name_of(containment)) + ": " + c.what);
      auto started = platform::start_command_job(std::vector<std::string>{"sh", "-c", c.script}, containment);
      ASSERT_TRUE(started) << started.error().message;
      if (started->job->containment() != containment) {
        GTEST_SKIP() << "the program may make no cgroup here; the subreaper rows above stand for this machine";
      }
      const std::uint32_t child = read_child_pid(started->output);
      ASSERT_NE(child, 0u);
      const auto escaped = platform::read_process_identity(child);
      ASSERT_TRUE(escaped);
      EXPECT_EQ(::getpgid(static_cast<pid_t>(child)) != static_cast<pid_t>(started->job->group()), c.own_session);

      const auto job = started->job;
      {
        auto [sender, receiver] = base::make_channel<CommandOutputChunk>(1);
        CommandJobGuard guard(std::move(started->job), std::move(receiver), std::move(started->process));
      }
      EXPECT_EQ(job->exit_code(10s), kTerminatedCommandExitCode);
      EXPECT_TRUE(platform::await_process_exit(*escaped, 10s));
      // Nothing of the command holds its output any more.
      EXPECT_TRUE(output_ends(started->output));
      platform::end_process(*escaped, 10s);  // should the check above have failed
    }
  }
}

}  // namespace command_job_guard_test
