#include "nomvel/platform/cdp/browser_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "nomvel/platform/poll_loop.hpp"
#include "nomvel_test_paths.hpp"

extern char** environ;

namespace browser_process_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::cdp;

// The tests hold the returned process in a local, so it is destroyed before the loop and before
// the members its callbacks write to.
struct Launches : ::testing::Test {
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());
  std::string log = std::filesystem::temp_directory_path() / ("nomvel-fake-browser-" + std::to_string(::getpid()));
  // The optional says whether the launch has answered yet; the expected inside it says how.
  std::optional<std::expected<BrowserInfo, LaunchFailure>> ready;
  std::optional<BrowserExitKind> exit_kind;
  pid_t exited_pid = 0;

  std::unique_ptr<BrowserProcess> start(const char* mode) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // The mode goes in behind a copy of this process's own environment.
    env.push_back(std::string("NOMVEL_FAKE_BROWSER_MODE=") + mode);
    auto process = BrowserProcess::launch(*loop, {NOMVEL_FAKE_BROWSER}, env, log,
                                          [&](std::expected<BrowserInfo, LaunchFailure> r) { ready = std::move(r); });
    // ASSERT_TRUE returns without a value and cannot stand in a function that returns a pointer,
    // so the null return leaves stopping to the caller's own ASSERT.
    EXPECT_TRUE(process);
    if (!process) return nullptr;
    (*process)->on_exit([&](pid_t pid, BrowserExitKind kind) {
      exited_pid = pid;
      exit_kind = kind;
    });
    return std::move(*process);
  }
  bool wait(WaitCondition ready_now) { return loop->run_until(ready_now, loop->clock().now() + 20s); }
  void TearDown() override { std::filesystem::remove(log); }
};

TEST_F(Launches, AnsweredStartThenANormalClose) {
  auto browser = start("normal");
  ASSERT_TRUE(browser);
  EXPECT_FALSE(ready);  // never inside the call
  ASSERT_TRUE(wait([&] { return ready.has_value(); }));
  ASSERT_TRUE(*ready);
  EXPECT_EQ((*ready)->version, "156.0.8078.149");
  EXPECT_EQ((*ready)->user_agent, "Mozilla/5.0");
  browser->close();
  ASSERT_TRUE(wait([&] { return exit_kind.has_value(); }));
  EXPECT_EQ(*exit_kind, BrowserExitKind::normal);
  EXPECT_EQ(exited_pid, browser->pid());
}

TEST_F(Launches, AKilledBrowserEndsAsFailed) {
  auto browser = start("normal");
  ASSERT_TRUE(browser);
  ASSERT_TRUE(wait([&] { return ready.has_value(); }));
  bool answered = false;
  // Sent just before the kill, so the callback may get a real answer or a failure. Only its being
  // called is checked, and that must have happened by the time the exit is seen.
  browser->connection().send("", "Browser.getVersion", "", [&](Reply) { answered = true; });
  ::kill(browser->pid(), SIGKILL);
  ASSERT_TRUE(wait([&] { return exit_kind.has_value(); }));
  EXPECT_EQ(*exit_kind, BrowserExitKind::failed);
  EXPECT_TRUE(answered);
}

struct FailureCase {
  const char* mode;
  LaunchFailure failure;
};

constexpr FailureCase kFailures[] = {
    {"in_use", LaunchFailure::folder_in_use},
    {"old", LaunchFailure::too_old},
    {"garbage", LaunchFailure::no_answer},
};

TEST_F(Launches, FailedStartsSayWhyAndLeaveNoProcess) {
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.mode);
    // Left over from the case before, these values would satisfy the wait below at once.
    ready.reset();
    exit_kind.reset();
    auto browser = start(c.mode);
    // These launches succeed as calls; the failure comes later through `ready`, unlike a binary
    // that cannot be spawned.
    ASSERT_TRUE(browser);
    ASSERT_TRUE(wait([&] { return ready.has_value() && exit_kind.has_value(); }));
    ASSERT_FALSE(*ready);
    EXPECT_EQ(ready->error(), c.failure);
    EXPECT_EQ(*exit_kind, BrowserExitKind::failed);
    EXPECT_TRUE(browser->exited());
  }
}

TEST_F(Launches, AMissingBinaryFailsAtOnce) {
  auto browser = BrowserProcess::launch(*loop, {"/nonexistent/chromium"}, {}, log, [](auto) {});
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error(), LaunchFailure::spawn_failed);
}

}  // namespace browser_process_test
