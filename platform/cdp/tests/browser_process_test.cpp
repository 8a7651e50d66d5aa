#include "nomvel/platform/cdp/browser_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "nomvel/platform/cdp/frames.hpp"
#include "nomvel/platform/poll_loop.hpp"

extern char** environ;

namespace browser_process_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::cdp;

// A stand-in browser in a real second process: this test binary started again with NOMVEL_FAKE_BROWSER set. It reads
// commands on fd 3 and answers on fd 4 as the browser does, in the way its mode says.
void answer(const std::string& text) {
  const std::string frame = text + '\0';
  [[maybe_unused]] const auto written = ::write(4, frame.data(), frame.size());
}

[[noreturn]] void run_fake_browser(std::string_view mode) {
  if (mode == "in_use") ::_exit(kProfileInUseExitCode);
  if (mode == "garbage") {
    answer("this is not json");
    ::pause();
  }
  FrameSplitter splitter;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(3, buffer, sizeof buffer);
    if (n <= 0) ::_exit(0);  // our end closed: exit cleanly, as the browser does
    std::vector<std::string> frames;
    if (!splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), frames)) ::_exit(3);
    for (const auto& frame : frames) {
      const auto command = read_envelope(frame);
      if (!command || !command->id) ::_exit(4);
      const std::string id = std::to_string(*command->id);
      if (command->method == "Browser.getVersion") {
        const char* product = mode == "old" ? "Chrome/120.0.6099.1" : "Chrome/156.0.8078.149";
        answer(R"({"id":)" + id + R"(,"result":{"protocolVersion":"1.3","product":")" + product +
               R"(","userAgent":"Mozilla/5.0"}})");
      } else if (command->method == "Browser.close") {
        answer(R"({"id":)" + id + R"(,"result":{}})");
        ::_exit(0);
      } else {
        answer(R"({"id":)" + id + R"(,"result":{}})");
      }
    }
  }
}

const bool fake_browser_started = [] {
  if (const char* mode = std::getenv("NOMVEL_FAKE_BROWSER")) run_fake_browser(mode);
  return false;
}();

struct Launches : ::testing::Test {
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());
  std::string log = std::filesystem::temp_directory_path() / ("nomvel-fake-browser-" + std::to_string(::getpid()));
  std::optional<std::expected<BrowserInfo, LaunchFailure>> ready;
  std::optional<BrowserExitKind> exit_kind;
  pid_t exited_pid = 0;

  std::unique_ptr<BrowserProcess> start(const char* mode) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string("NOMVEL_FAKE_BROWSER=") + mode);
    char self[4096] = {};
    EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    auto process = BrowserProcess::launch(*loop, {self}, env, log,
                                          [&](std::expected<BrowserInfo, LaunchFailure> r) { ready = std::move(r); });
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
    ready.reset();
    exit_kind.reset();
    auto browser = start(c.mode);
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
