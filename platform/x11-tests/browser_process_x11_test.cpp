/*
 * Starts the installed browser through `BrowserProcess` and checks the switches its process
 * receives, how a normal and a killed exit are reported, and that a browser ends when its host
 * dies. Both tests take their launch from `options_for` and run a `PollLoop` until the ready and
 * exit callbacks have filled local optionals. With NOMVEL_BROWSER_HELPER set, the same program
 * acts as a host instead: a static initialiser launches a browser, prints its pid and pauses, so
 * no test runs in that process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "nomvel/platform/cdp/browser_arguments.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/cdp/browser_process.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "x11_session.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace browser_process_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::cdp;
namespace fs = std::filesystem;

constexpr const char* kBootstrap = "data:text/html,<title>nomvel-bootstrap</title>";

LaunchOptions options_for(const fs::path& folder_path) {
  LaunchOptions options;
  options.folder = *canonical_user_data_folder(folder_path.string());
  // The private home is derived from the canonical folder, so the folder has to be set first.
  options.private_home = *prepare_private_home(options.folder);
  // Input for the switch checks in the first test: a list of disabled features that gets
  // rewritten, and two switches that must arrive unchanged.
  options.additional_arguments =
      "--disable-features=msWebOOUI,msPdfOOUI,SpareRendererForSitePerProcess "
      "--enable-features=NetworkServiceInProcess2 --proxy-server=socks5://[::1]:1080";
  options.language = "en-US";
  options.bootstrap_url = kBootstrap;
  // Chromium refuses to start as root with its sandbox on, so the launch has to know.
  options.running_as_root = ::geteuid() == 0;
  return options;
}

// The kernel ends each argument with a zero byte, so splitting there keeps spaces inside an
// argument intact. A process that is gone yields an empty list.
std::vector<std::string> cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// An exited process keeps its /proc entry until it is reaped, so this turns false only after that.
bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// A helper process that starts a browser and then waits to be killed: the browser must not outlive it.
const bool helper_started = [] {
  // Runs before `main`. Without the variable it returns at once and the tests go ahead; with it,
  // this function never returns.
  const char* folder = std::getenv("NOMVEL_BROWSER_HELPER");
  if (folder == nullptr) return false;
  auto loop = std::move(*PollLoop::create());
  const auto options = options_for(folder);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::optional<bool> ok;
  auto browser = BrowserProcess::launch(*loop, browser_command_line(options), browser_environment(options, environ),
                                        options.private_home + "/browser.log", [&](auto r) { ok = r.has_value(); });
  // Nothing has been printed at this point, so the test reading the pid fails there instead of
  // waiting on.
  if (!browser) ::_exit(2);
  loop->run_until([&] { return ok.has_value(); }, loop->clock().now() + 60s);
  std::printf("%d\n", static_cast<int>((*browser)->pid()));
  // Output to a pipe is buffered and `pause` does not return on its own, so without the flush the
  // pid would never reach the reader.
  std::fflush(stdout);
  ::pause();
  ::_exit(0);
}();

// A fresh temporary folder given to this process (TMPDIR) while it lives. The browser must write its own temporary
// files into its private home, not here: a browser that dies leaves them behind.
struct GivenTemporaryFolder {
  fs::path folder;
  // Empty when TMPDIR was not set, in which case the destructor removes the variable instead of
  // setting it to an empty text. The value is copied because `setenv` may invalidate what `getenv`
  // returned.
  std::optional<std::string> before;
  explicit GivenTemporaryFolder(fs::path path) : folder(std::move(path)) {
    fs::create_directories(folder);
    if (const char* tmp = std::getenv("TMPDIR")) before = tmp;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~GivenTemporaryFolder() {
    if (before) {
      ::setenv("TMPDIR", before->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
};

struct RealBrowser : ::testing::Test {
  std::unique_ptr<PollLoop> loop;
  fs::path root;
  void SetUp() override {
    if (!x11_session::ready()) GTEST_SKIP() << "no X session";
    if (!fs::exists(kBrowserBinary)) {
      // A missing browser fails a CI run, where a skip could go unnoticed; elsewhere the test is
      // skipped.
      if (std::getenv("CI") != nullptr) FAIL() << "the browser is not installed";
      GTEST_SKIP() << "no browser";
    }
    loop = std::move(*PollLoop::create());
    // The pid keeps test processes running at the same time out of each other's folders.
    root = fs::temp_directory_path() / ("nomvel-browser-" + std::to_string(::getpid()));
    fs::create_directories(root);
  }
  void TearDown() override {
    // Also reached after a skip, when `root` was never set.
    if (!root.empty()) fs::remove_all(root);
  }
  bool wait(WaitCondition ready_now, std::chrono::seconds limit = 60s) {
    return loop->run_until(ready_now, loop->clock().now() + limit);
  }
};

TEST_F(RealBrowser, StartsWithOneSwitchOfEachAndClosesNormally) {
  const char* home = std::getenv("HOME");
  const fs::path real_config = fs::path(home != nullptr ? home : "/root") / ".config" / "chromium";
  // Taken before the start and compared after the exit, so the check holds whether or not this
  // user already has a Chromium configuration.
  const bool had_config = fs::exists(real_config);
  // Must come before `browser_environment` reads `environ`, or the launch would not see the
  // changed TMPDIR.
  const GivenTemporaryFolder given_tmp(root / "tmp");
  const auto options = options_for(root / "profile");
  // Three states: no answer yet, a start failure, or the browser's details.
  std::optional<std::expected<BrowserInfo, LaunchFailure>> ready;
  std::optional<BrowserExitKind> exit_kind;
  auto browser = BrowserProcess::launch(*loop, browser_command_line(options), browser_environment(options, environ),
                                        options.private_home + "/browser.log", [&](auto r) { ready = r; });
  ASSERT_TRUE(browser);
  (*browser)->on_exit([&](pid_t, BrowserExitKind kind) { exit_kind = kind; });
  ASSERT_TRUE(wait([&] { return ready.has_value(); }));
  ASSERT_TRUE(*ready) << "start failed: " << static_cast<int>(ready->error());

  // The version the browser reports is the one the binary prints.
  std::FILE* pipe = ::popen("/usr/lib/chromium/chromium --version 2>/dev/null", "r");
  char text[300] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, pipe);
  ::pclose(pipe);
  const auto printed = version_of_version_text(std::string_view(text, n));
  ASSERT_TRUE(printed);
  EXPECT_EQ((*ready)->version, *printed);

  const auto args = cmdline_of((*browser)->pid());
  const auto count = [&](std::string_view prefix) {
    return std::count_if(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
  };
  // Chromium uses only the last of a repeated switch, so two feature lists side by side would lose
  // the first one's names.
  EXPECT_EQ(count("--disable-features="), 1);
  EXPECT_EQ(count("--enable-features="), 1);
  // The whole argument is compared, order included: of the three names given, msWebOOUI and
  // msPdfOOUI are gone, SpareRendererForSitePerProcess stays, and
  // TouchpadOverscrollHistoryNavigation is added.
  EXPECT_EQ(std::count(args.begin(), args.end(),
                       "--disable-features=SpareRendererForSitePerProcess,TouchpadOverscrollHistoryNavigation"),
            1);
  // The spare renderer switched off marks one of the program's own browsers, which goes without GPU rasterisation.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--disable-gpu"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--enable-features=NetworkServiceInProcess2"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--proxy-server=socks5://[::1]:1080"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--user-data-dir=" + options.folder.path), 1);

  (*browser)->close();
  ASSERT_TRUE(wait([&] { return exit_kind.has_value(); }));
  EXPECT_EQ(*exit_kind, BrowserExitKind::normal);
  EXPECT_EQ(fs::exists(real_config), had_config);
  EXPECT_TRUE(fs::is_empty(given_tmp.folder));
}

TEST_F(RealBrowser, AKilledBrowserFailsAndADeadHostLeavesNone) {
  const GivenTemporaryFolder given_tmp(root / "tmp");
  const auto options = options_for(root / "killed");
  std::optional<std::expected<BrowserInfo, LaunchFailure>> ready;
  std::optional<BrowserExitKind> exit_kind;
  auto browser = BrowserProcess::launch(*loop, browser_command_line(options), browser_environment(options, environ),
                                        options.private_home + "/browser.log", [&](auto r) { ready = r; });
  ASSERT_TRUE(browser);
  (*browser)->on_exit([&](pid_t, BrowserExitKind kind) { exit_kind = kind; });
  ASSERT_TRUE(wait([&] { return ready.has_value(); }));
  ASSERT_TRUE(*ready);
  ::kill((*browser)->pid(), SIGKILL);
  ASSERT_TRUE(wait([&] { return exit_kind.has_value(); }));
  EXPECT_EQ(*exit_kind, BrowserExitKind::failed);
  // SIGKILL leaves the browser no chance to clean up, so any temporary file it had made here would
  // still be present.
  EXPECT_TRUE(fs::is_empty(given_tmp.folder));

  // A helper that owned a browser is killed: its browser reads the end of its pipe and exits.
  const auto [helper, output] = x11_session::start_helper("NOMVEL_BROWSER_HELPER", (root / "helper").string());
  ASSERT_GT(helper, 0);
  std::FILE* from_helper = ::fdopen(output, "r");
  int browser_pid = 0;
  // Blocks until the helper prints the pid or its output ends; the helper itself waits up to 60
  // seconds for its browser.
  ASSERT_EQ(std::fscanf(from_helper, "%d", &browser_pid), 1);
  std::fclose(from_helper);
  ASSERT_GT(browser_pid, 0);
  // Seen alive before the helper is killed; otherwise a browser that had died early would pass the
  // last check.
  ASSERT_TRUE(alive(browser_pid));
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  // The browser is the helper's child, not this process's, so `waitpid` cannot be used on it.
  // Polling 500 times at 20 ms allows about 10 seconds.
  for (int i = 0; i < 500 && alive(browser_pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(browser_pid));
}

}  // namespace browser_process_x11_test
