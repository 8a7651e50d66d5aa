#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/app/work_commands/confined_process.hpp"
#include "nomvel/app/work_commands/container.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/process.hpp"

namespace confined_process_test {

using namespace nomvel::app::work_commands;
using namespace std::chrono_literals;
namespace platform = nomvel::platform;
namespace sandbox = nomvel::platform::sandbox;
namespace base = nomvel::base;

std::string sandbox_missing() { return sandbox::sandbox_missing_reason(); }

SpawnRequest plain(std::string program, std::vector<std::string> arguments = {}) {
  SpawnRequest request;
  request.working_folder = "/";
  request.program = std::move(program);
  request.arguments = std::move(arguments);
  request.environment = {{"PATH", "/usr/bin:/bin"}};
  return request;
}

// A copied workspace granted to a fresh profile.
struct GrantedCopy {
  platform::ScratchDirectory scratch;
  std::string root = scratch / "copy";
  CommandContainerProfile profile;

  explicit GrantedCopy(bool read_only = false) {
    for (const char* folder : {"", "/work", "/work/.git", "/home", "/tmp", "/empty"}) {
      std::filesystem::create_directories(root + folder);
    }
    profile = *create_command_app_container();
    EXPECT_EQ(grant_container_access(profile, root, read_only), RunnerFailure::Done);
  }
  SpawnRequest request(std::string program, std::vector<std::string> arguments = {}) const {
    SpawnRequest r = plain(std::move(program), std::move(arguments));
    r.working_folder = root + "/work";
    r.container = container_capabilities(profile);
    return r;
  }
};

// Everything the command writes, item by item, until the output ends.
struct Collected {
  std::vector<std::size_t> sizes;
  std::string bytes;
  std::vector<int> failures;
};
Collected collect(SpawnedCommand& command) {
  Collected out;
  for (;;) {
    auto item = command.output().recv_until(platform::real_clock().now() + 20s);
    if (!item) break;
    if (!item->has_value()) {
      out.failures.push_back(item->error());
      continue;
    }
    out.sizes.push_back((*item)->size());
    out.bytes += **item;
  }
  return out;
}

std::optional<std::uint32_t> exit_within(SpawnedCommand& command, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto waited = try_wait_command_process(command);
    if (waited && *waited) return **waited;
    std::this_thread::sleep_for(kCommandExitPoll);
  }
  return std::nullopt;
}

TEST(SpawnConfinedProcess, CommandLinesAreQuotedAsTheWindowsRulesMeasureThem) {
  struct Case {
    std::vector<std::string> arguments;
    const char* line;
  };
  const Case cases[] = {
      {{""}, R"("p" "")"},
      {{R"(a\b)"}, R"("p" "a\b")"},
      {{R"(a\"b)"}, R"("p" "a\\\"b")"},
      {{R"(a\\)"}, R"("p" "a\\\\")"},
      {{R"(say "hi")", "x y"}, R"("p" "say \"hi\"" "x y")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(quote_command_line("p", c.arguments), c.line);
  }
  EXPECT_EQ(utf16_units("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 5u);  // a, é, €, and a pair for the emoji
}

TEST(SpawnConfinedProcess, TheEnvironmentIsOrderedByUpperCasedKeyAndTheFirstOfACaseTwinWins) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"b", "1"}, {"A", "2"}, {"a", "3"}, {"B", "4"}, {"_x", "5"}};
  EXPECT_EQ(environment_block(pairs), (std::vector<std::string>{"A=2", "b=1", "_x=5"}));
}

TEST(SpawnConfinedProcess, RefusalsComeBeforeAnyJobExists) {
  CommandJobRegistry registry;
  const std::string long_head = R"("/usr/bin/true" ")";
  const auto with_length = [&](std::size_t units) {
    return plain("/usr/bin/true", {std::string(units - long_head.size() - 1, 'x')});
  };
  struct Case {
    const char* what;
    SpawnRequest request;
    std::optional<std::string_view> refusal;
  };
  auto nul_value = plain("/usr/bin/true");
  nul_value.environment.emplace_back("K", std::string("a\0b", 3));
  auto nul_folder = plain("/usr/bin/true");
  nul_folder.working_folder = std::string("/\0tmp", 5);
  auto nul_argument = plain("/usr/bin/true", {std::string("a\0b", 3)});
  const Case cases[] = {
      {"a NUL in an environment value", nul_value, kSpawnInvalidPathText},
      {"a NUL in the working folder", nul_folder, kSpawnInvalidPathText},
      {"a NUL in an argument", nul_argument, kSpawnInvalidArgumentText},
      {"a program looked up on PATH", plain("true"), kSpawnInvalidPathText},
      {"32,767 units", with_length(32'767), kSpawnTooLongText},
      {"32,766 units", with_length(32'766), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto spawned = spawn_confined_process(c.request, registry);
    if (c.refusal) {
      ASSERT_FALSE(spawned);
      EXPECT_EQ(spawned.error(), *c.refusal);
      EXPECT_EQ(registry.live_jobs(), 0u);
    } else {
      ASSERT_TRUE(spawned) << spawned.error();
      EXPECT_EQ(exit_within(*spawned, 20s), 0u);
    }
  }
}

TEST(SpawnConfinedProcess, DroppingTheCommandEndsItsWholeTreeWithCodeOne) {
  CommandJobRegistry registry;
  auto spawned = spawn_confined_process(
      plain("/bin/sh", {"-c", "sh -c 'echo child $$; exec sleep 600' & exec sleep 600"}), registry);
  ASSERT_TRUE(spawned) << spawned.error();
  std::string seen;
  while (seen.find('\n') == std::string::npos) {
    auto item = spawned->output().recv_until(platform::real_clock().now() + 20s);
    ASSERT_TRUE(item && item->has_value());
    seen += **item;
  }
  const auto child = platform::read_process_identity(static_cast<std::uint32_t>(std::stoul(seen.substr(6))));
  ASSERT_TRUE(child);
  const auto job = spawned->job()->processes;
  std::optional<SpawnedCommand> held(std::move(*spawned));
  held.reset();
  EXPECT_EQ(job->exit_code(20s), kTerminatedCommandExitCode);
  EXPECT_TRUE(platform::await_process_exit(*child, 20s));
}

TEST(SpawnConfinedProcess, OutputComesInBoundedChunksInOrderAndEndsWithTheCommand) {
  CommandJobRegistry registry;
  // Silent: the end comes with no chunk.
  auto silent = spawn_confined_process(plain("/usr/bin/true"), registry);
  ASSERT_TRUE(silent);
  const Collected nothing = collect(*silent);
  EXPECT_TRUE(nothing.sizes.empty());
  EXPECT_TRUE(nothing.failures.empty());

  // About 1.1 MiB of numbered lines, and standard error in the same pipe after it.
  auto counting = spawn_confined_process(plain("/bin/sh", {"-c", "seq 1 160000; echo done >&2"}), registry);
  ASSERT_TRUE(counting);
  const Collected counted = collect(*counting);
  std::string expected;
  for (int i = 1; i <= 160'000; ++i) expected += std::to_string(i) + "\n";
  expected += "done\n";
  EXPECT_EQ(counted.bytes, expected);
  for (const std::size_t size : counted.sizes) {
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, kCommandOutputChunkBytes);
  }
  EXPECT_EQ(exit_within(*counting, 20s), 0u);
}

std::atomic<int> g_reads{0};
long reader_full_chunks(int, char* buffer, std::size_t size) {
  if (g_reads.fetch_add(1) >= 64) return 0;
  std::fill(buffer, buffer + size, 'z');
  return static_cast<long>(size);
}
long reader_failing(int, char*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST(SpawnConfinedProcess, TheReaderHoldsAtMostEightChunksAndReportsAFailedRead) {
  CommandJobRegistry registry;
  g_reads = 0;
  SpawnSeams seams;
  seams.read = &reader_full_chunks;
  auto spawned = spawn_confined_process(plain("/usr/bin/sleep", {"600"}), registry, seams);
  ASSERT_TRUE(spawned);
  int received = 0;
  for (;;) {
    auto item = spawned->output().recv_until(platform::real_clock().now() + 20s);
    if (!item) break;
    ++received;
    // Eight queued, one in hand waiting for room, one being read: never more ahead of the receiver.
    EXPECT_LE(g_reads.load(), received + static_cast<int>(kCommandOutputQueue) + 2);
  }
  EXPECT_EQ(received, 64);

  seams.read = &reader_failing;
  auto failing = spawn_confined_process(plain("/usr/bin/sleep", {"600"}), registry, seams);
  ASSERT_TRUE(failing);
  EXPECT_EQ(collect(*failing).failures, std::vector<int>{EIO});
}

TEST(SpawnConfinedProcess, ADroppedReceiverStopsTheReaderWhichClosesThePipe) {
  CommandJobRegistry registry;
  auto spawned = spawn_confined_process(plain("/usr/bin/yes"), registry);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->output().recv_until(platform::real_clock().now() + 20s));
  spawned->drop_output();
  // The writer meets a pipe nobody reads: SIGPIPE.
  EXPECT_EQ(exit_within(*spawned, 20s), 128u + SIGPIPE);
}

TEST(SpawnConfinedProcess, AWaitSeesTheCommandRunThenItsExitCode) {
  CommandJobRegistry registry;
  auto spawned = spawn_confined_process(plain("/usr/bin/sleep", {"600"}), registry);
  auto exits = spawn_confined_process(plain("/bin/sh", {"-c", "exec sleep 0.3"}), registry);
  auto three = spawn_confined_process(plain("/bin/sh", {"-c", "exit 3"}), registry);
  ASSERT_TRUE(spawned && exits && three);
  EXPECT_EQ(try_wait_command_process(*spawned).value(), std::optional<std::uint32_t>());
  asio::io_context context;
  bool waited = false;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await wait_for_command_exit(*three);
    co_await wait_for_command_exit(*exits);
    waited = true;
  }, asio::detached);
  context.run_for(20s);
  EXPECT_TRUE(waited);
  EXPECT_EQ(try_wait_command_process(*three).value(), std::optional<std::uint32_t>(3));
  EXPECT_EQ(try_wait_command_process(*exits).value(), std::optional<std::uint32_t>(0));
}

TEST(SpawnConfinedProcess, AfterQuitEveryJobIsStoppedAndOnlyUnconfinedStartsRemain) {
  CommandJobRegistry registry;
  std::vector<SpawnedCommand> running;
  auto unconfined = spawn_confined_process(plain("/usr/bin/sleep", {"600"}), registry);
  ASSERT_TRUE(unconfined);
  running.push_back(std::move(*unconfined));
  const std::string missing = sandbox_missing();
  std::optional<GrantedCopy> copy;
  if (missing.empty()) {
    copy.emplace();
    auto confined = spawn_confined_process(copy->request("/usr/bin/sleep", {"600"}), registry);
    ASSERT_TRUE(confined) << confined.error();
    running.push_back(std::move(*confined));
  }
  EXPECT_EQ(registry.live_jobs(), running.size());
  stop_all_command_jobs(registry);
  EXPECT_TRUE(registry.shutting_down());
  for (SpawnedCommand& command : running) {
    EXPECT_TRUE(command.job()->stop_requested.load());
    EXPECT_EQ(exit_within(command, 20s), static_cast<std::uint32_t>(kTerminatedCommandExitCode));
  }
  if (copy) {
    EXPECT_EQ(spawn_confined_process(copy->request("/usr/bin/true"), registry).error(), kSpawnShuttingDownText);
  }
  auto later = spawn_confined_process(plain("/usr/bin/true"), registry);
  ASSERT_TRUE(later);
  EXPECT_EQ(exit_within(*later, 20s), 0u);
  if (!missing.empty()) GTEST_SKIP() << "the confined half needs the sandbox: " << missing;
}

TEST(SpawnConfinedProcess, AConfinedCommandRunsInTheCopyAndEveryFailedStageHasItsText) {
  if (const std::string missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  CommandJobRegistry registry;
  GrantedCopy copy;
  auto ran = spawn_confined_process(copy.request("/bin/sh", {"-c", "echo \"$PWD\"; exit 3"}), registry);
  auto direct = spawn_confined_process(copy.request("/usr/bin/id", {"-u"}), registry);
  ASSERT_TRUE(ran && direct);
  EXPECT_EQ(collect(*ran).bytes, copy.root + "/work\n");
  EXPECT_EQ(exit_within(*ran, 20s), 3u);
  EXPECT_EQ(collect(*direct).bytes, "65534\n");

  struct Case {
    const char* what;
    std::function<void(sandbox::SandboxSeams&)> seam;
    std::string_view text;
  };
  const Case cases[] = {
      {"bubblewrap missing", [](auto& s) { s.bubblewrap = "/nonexistent/bwrap"; }, kSpawnTokenNotConfiguredText},
      {"namespaces refused", [](auto& s) { s.bubblewrap = "/bin/false"; }, kSpawnTokenNotConfiguredText},
      {"the bounding set kept",
       [](auto& s) {
         s.inspect = [](sandbox::ChildView& v) { v.status.replace(v.status.find("NoNewPrivs:"), 13, "NoNewPrivs:\t0"); };
       },
       kSpawnTokenNotAppliedText},
      {"a namespace shared",
       [](auto& s) { s.inspect = [](sandbox::ChildView& v) { v.child_namespaces[2] = v.own_namespaces[2]; }; },
       kSpawnIdentityMismatchText},
      {"the self-check failed", [](auto& s) { s.expected_identity = 0; }, kSpawnNotResumedText},
      {"the Landlock ruleset refused", [](auto& s) { s.extra_landlock_path = "/nonexistent"; },
       kSpawnLessPrivilegedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text == kSpawnLessPrivilegedText && sandbox::landlock_abi() == 0) continue;
    SpawnSeams seams;
    seams.sandbox.stage_limit = 300ms;
    c.seam(seams.sandbox);
    auto refused = spawn_confined_process(copy.request("/usr/bin/true"), registry, seams);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.text);
  }
}

// The first line "child <pid>" in the text read so far.
std::uint32_t child_pid_in(const std::string& text) {
  const auto at = text.find("child ");
  if (at == std::string::npos) return 0;
  const auto end = text.find('\n', at);
  if (end == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::stoul(text.substr(at + 6, end - at - 6)));
}

// A SpawnedCommand over a job started directly, with no reader: what dropping it does to each containment.
void hold_started(platform::StartedCommand& started) {
  auto [sender, receiver] = base::make_channel<CommandOutputItem>(1);
  SpawnedCommand held(std::make_shared<CommandJob>(std::move(started.job)), std::move(receiver),
                      std::move(started.process), base::Thread());
}

// Both ways of holding a job; the cgroup where this machine lets the program make one.
constexpr platform::JobContainment kContainments[] = {platform::JobContainment::subreaper,
                                                      platform::JobContainment::cgroup};

const char* name_of(platform::JobContainment containment) {
  return containment == platform::JobContainment::cgroup ? "cgroup" : "subreaper";
}

TEST(SpawnedCommandJobs, ACommandThatEndedKeepsItsOwnCode) {
  for (const auto containment : kContainments) {
    SCOPED_TRACE(name_of(containment));
    auto started = platform::start_command_job(std::vector<std::string>{"sh", "-c", "exit 7"}, containment);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->job->exit_code(10s), 7);
    const auto job = started->job;
    hold_started(*started);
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

TEST(SpawnedCommandJobs, ProcessesThatLeaveTheGroupOrTheirParentEndWithTheJob) {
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
      hold_started(*started);
      EXPECT_EQ(job->exit_code(10s), kTerminatedCommandExitCode);
      EXPECT_TRUE(platform::await_process_exit(*escaped, 10s));
      // Nothing of the command holds its output any more.
      EXPECT_TRUE(output_ends(started->output));
      platform::end_process(*escaped, 10s);  // should the check above have failed
    }
  }
}

}  // namespace confined_process_test
