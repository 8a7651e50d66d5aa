#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/process_job.hpp"

namespace process_job_test {

using namespace nomvel::platform;
using namespace std::chrono_literals;

// Reads `fd` to its end, giving up after 10 seconds without a byte.
std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return text;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A line "Name:\tvalue" of /proc/<pid>/status, read as hexadecimal.
unsigned long long status_mask(std::uint32_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":\t")) return std::stoull(line.substr(name.size() + 2), nullptr, 16);
  }
  return ~0ull;
}

// The open descriptors of process `pid`, in order.
std::vector<int> open_descriptors(std::uint32_t pid) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The environment of process `pid`.
std::vector<std::string> environment_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// Writes to standard output and standard error, then becomes a copy from fd 3 to fd 4 whose descriptors, signals and
// environment are looked at while it waits for more.
const std::vector<std::string> kTalker = {"sh", "-c", "echo out; echo err >&2; exec cat <&3 >&4"};

// Moves `fd` onto `target` for the duration of a case, saving what was there.
struct Placed {
  int target;
  int saved = -1;
  Placed(int fd, int target) : target(target) {
    if (::fcntl(target, F_GETFD) >= 0) saved = ::fcntl(target, F_DUPFD_CLOEXEC, 100);
    ::dup3(fd, target, O_CLOEXEC);
    ::close(fd);
  }
  ~Placed() {
    if (saved >= 0) {
      ::dup3(saved, target, O_CLOEXEC);
      ::close(saved);
    } else {
      ::close(target);
    }
  }
};

struct PassCase {
  const char* what;
  JobContainment containment;
  bool swapped;  // the descriptor for fd 3 sits at 4 and the one for fd 4 at 3
};
constexpr PassCase kPassCases[] = {
    {"cgroup, passed from high numbers", JobContainment::cgroup, false},
    {"cgroup, each passed from the other's number", JobContainment::cgroup, true},
    {"subreaper, passed from high numbers", JobContainment::subreaper, false},
    {"subreaper, each passed from the other's number", JobContainment::subreaper, true},
};

TEST(CommandSetup, PassedDescriptorsEnvironmentAndOutputFileReachTheCommandAlone) {
  // The program ignores SIGPIPE for its own pipes; the command must not inherit that, nor a blocked signal.
  struct sigaction before{};
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  sigset_t blocked, mask_before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before);
  ScratchDirectory scratch;
  for (const auto& c : kPassCases) {
    SCOPED_TRACE(c.what);
    int to[2], from[2];
    ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
    std::optional<Placed> at_four, at_three;
    int child_reads = ::fcntl(to[0], F_DUPFD_CLOEXEC, 50);
    int child_writes = ::fcntl(from[1], F_DUPFD_CLOEXEC, 50);
    ::close(to[0]);
    ::close(from[1]);
    if (c.swapped) {
      at_four.emplace(child_reads, 4);
      at_three.emplace(child_writes, 3);
      child_reads = 4;
      child_writes = 3;
    }
    CommandSetup setup;
    setup.environment = std::vector<std::string>{"NOMVEL_MARK=set", "PATH=/usr/bin:/bin"};
    setup.output_file = scratch / "log";
    setup.passed = {child_reads, child_writes};
    auto started = start_command_job(kTalker, setup, c.containment);
    if (!c.swapped) {
      ::close(child_reads);
      ::close(child_writes);
    }
    at_three.reset();
    at_four.reset();
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_FALSE(started->output.is_open());
    ASSERT_EQ(::write(to[1], "hello\n", 6), 6);
    char echoed[6] = {};
    pollfd p{from[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    ASSERT_EQ(::read(from[0], echoed, sizeof echoed), 6);
    EXPECT_EQ(std::string_view(echoed, 6), "hello\n");
    // The copy now waits for more: it holds its standard streams and the two passed descriptors, nothing else.
    const std::uint32_t pid = started->job->group();
    EXPECT_EQ(open_descriptors(pid), (std::vector<int>{0, 1, 2, 3, 4}));
    // SIGPIPE is signal 13: bit 12 of the ignored set.
    EXPECT_EQ(status_mask(pid, "SigIgn") & (1ull << 12), 0u);
    EXPECT_EQ(status_mask(pid, "SigBlk"), 0u);
    // The given environment (the shell adds PWD), not the program's.
    const auto environment = environment_of(pid);
    EXPECT_EQ(std::ranges::count(environment, "NOMVEL_MARK=set"), 1);
    EXPECT_FALSE(std::ranges::any_of(environment, [](const std::string& e) { return e.starts_with("HOME="); }));
    ::close(to[1]);
    EXPECT_EQ(read_all(from[0]), "");
    ::close(from[0]);
    EXPECT_EQ(started->job->exit_code(10s), 0);
    std::ifstream log(scratch / "log");
    std::stringstream logged;
    logged << log.rdbuf();
    EXPECT_EQ(logged.str(), "out\nerr\n");
  }
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(CommandSetup, DiscardedErrorsLeaveOnlyTheOutputAndTooManyDescriptorsAreRefused) {
  CommandSetup setup;
  setup.discard_errors = true;
  auto started = start_command_job(std::vector<std::string>{"sh", "-c", "echo out; echo err >&2"}, setup);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(read_all(started->output.fd()), "out\n");
  EXPECT_EQ(started->job->exit_code(10s), 0);

  CommandSetup crowded;
  crowded.passed.assign(kMaxPassedDescriptors + 1, STDIN_FILENO);
  const auto refused = start_command_job(std::vector<std::string>{"true"}, crowded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FsErrorKind::invalid_input);
}

// Each containment hands the two streams back apart; a setup that would also send standard error elsewhere is
// refused before anything starts.
TEST(CommandSetup, ErrorPipeCarriesStandardErrorApartFromTheOutput) {
  CommandSetup setup;
  setup.error_pipe = true;
  for (const JobContainment containment : {JobContainment::cgroup, JobContainment::subreaper}) {
    auto started = start_command_job(std::vector<std::string>{"sh", "-c", "echo out; echo err >&2; exit 3"}, setup,
                                     containment);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(started->errors.is_open());
    EXPECT_EQ(read_all(started->output.fd()), "out\n");
    EXPECT_EQ(read_all(started->errors.fd()), "err\n");
    EXPECT_EQ(started->job->exit_code(10s), 3);
  }
  auto plain = start_command_job(std::vector<std::string>{"true"});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->errors.is_open());

  CommandSetup both = setup;
  both.discard_errors = true;
  CommandSetup filed = setup;
  filed.output_file = "/dev/null";
  for (const CommandSetup& refused_setup : {both, filed}) {
    const auto refused = start_command_job(std::vector<std::string>{"true"}, refused_setup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FsErrorKind::invalid_input);
  }
}

// A command spoken to over its standard streams: it reads what was written to its input pipe, starts in the folder
// asked for, and ends when the input closes. A folder that cannot be entered fails the start.
TEST(CommandSetup, InputPipeAndWorkingFolderReachTheCommand) {
  ScratchDirectory scratch;
  CommandSetup setup;
  setup.input_pipe = true;
  setup.working_folder = scratch.path();
  for (const JobContainment containment : {JobContainment::cgroup, JobContainment::subreaper}) {
    auto started = start_command_job(std::vector<std::string>{"sh", "-c", "pwd; exec cat"}, setup, containment);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(started->input.is_open());
    ASSERT_TRUE(started->input.write_all("ping\n"));
    started->input.close();
    EXPECT_EQ(read_all(started->output.fd()), std::filesystem::canonical(scratch.path()).string() + "\nping\n");
    EXPECT_EQ(started->job->exit_code(10s), 0);
  }
  auto plain = start_command_job(std::vector<std::string>{"true"});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->input.is_open());

  CommandSetup nowhere;
  nowhere.working_folder = scratch / "missing";
  const auto refused = start_command_job(std::vector<std::string>{"true"}, nowhere, JobContainment::subreaper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FsErrorKind::not_found);
}

// A desktop opener's job: what the command started lives on after the command ended and its job was dropped,
// and the command itself is reaped.
TEST(ReleasedJob, WhatTheCommandStartedOutlivesTheJob) {
  CommandSetup setup;
  setup.discard_errors = true;
  auto started = start_command_job(std::vector<std::string>{"sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"}, setup,
                                   JobContainment::released);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->job->containment(), JobContainment::released);
  const std::string printed = read_all(started->output.fd());
  const pid_t application = static_cast<pid_t>(std::stol(printed));
  const auto leader = static_cast<pid_t>(started->job->group());
  EXPECT_EQ(started->job->exit_code(10s), 0);
  started->job.reset();
  errno = 0;
  EXPECT_TRUE(::waitpid(leader, nullptr, WNOHANG) == -1 && errno == ECHILD);
  EXPECT_EQ(::kill(application, 0), 0);
  ::kill(application, SIGKILL);

  const auto missing = start_command_job(std::vector<std::string>{"no-such-command-anywhere"}, setup,
                                         JobContainment::released);
  EXPECT_FALSE(missing);
}

}  // namespace process_job_test
