/*
 * Asks the loader for an environment twice, once by a profile folder and once by a symlink to it,
 * and expects the same object both times. What that environment reports is then compared with the
 * live browser process and with the loader's own version answer. Last, the browser is killed and
 * its exit event awaited. Results arrive through callbacks while run_until turns the loop, so each
 * asynchronous step is followed by such a wait.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "x11_session.hpp"

namespace loader_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;

TEST(RealLoader, OneBrowserPerFolderReportingItsFolderVersionAndEnd) {
  if (!x11_session::ready()) GTEST_SKIP() << "no X session";
  // Without the browser binary the case fails where CI is set, so a broken installation can't pass
  // there as a skip.
  if (!fs::exists(cdp::kBrowserBinary)) {
    if (std::getenv("CI") != nullptr) FAIL() << "the browser is not installed";
    GTEST_SKIP() << "no browser";
  }
  auto loop = std::move(*PollLoop::create());
  auto loader = chromium::make_loader(*loop, chromium::LoaderOptions{});
  const fs::path root = fs::temp_directory_path() / ("nomvel-real-loader-" + std::to_string(::getpid()));
  fs::create_directories(root / "profile");
  fs::create_directory_symlink(root / "profile", root / "link");
  std::vector<std::shared_ptr<Environment>> environments;
  // The second request starts after the first has finished, so it meets a browser already running
  // on the folder.
  for (const auto& folder : {root / "profile", root / "link"}) {
    std::optional<Hr> hr;
    loader->CreateCoreWebView2EnvironmentWithOptions(
        "", folder.string(), EnvironmentOptions{}, [&](Hr result, std::shared_ptr<Environment> environment) {
          hr = result;
          environments.push_back(std::move(environment));
        });
    ASSERT_TRUE(loop->run_until([&] { return hr.has_value(); }, loop->clock().now() + 60s));
    ASSERT_EQ(*hr, S_OK);
  }
  ASSERT_EQ(environments.size(), 2u);
  EXPECT_EQ(environments[0], environments[1]);
  auto& environment = *environments[0];
  const auto infos = (*environment.as_Environment8())->GetProcessInfos();
  // The browser comes first and is the only one of its kind; its helpers follow.
  ASSERT_TRUE(infos && !infos->empty() && infos->front().kind == ProcessKind::BROWSER);
  EXPECT_EQ(std::ranges::count(*infos, ProcessKind::BROWSER, &ProcessInfo::kind), 1);
  const pid_t pid = infos->front().process_id;

  // The folder the environment reports is the one the browser was started with.
  const auto folder = (*environment.as_Environment7())->get_UserDataFolder();
  ASSERT_TRUE(folder);
  // canonical() resolves symlinks, those in the temp path included, so the reported folder must be
  // the resolved one.
  EXPECT_EQ(*folder, fs::canonical(root / "profile").string());
  // The kernel separates the arguments in cmdline with NUL bytes, hence the delimiter given to
  // getline.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string arg;
  int matching = 0;
  while (std::getline(cmdline, arg, '\0')) matching += arg == "--user-data-dir=" + *folder;
  EXPECT_EQ(matching, 1);
  EXPECT_EQ(*environment.get_BrowserVersionString(), loader->GetAvailableCoreWebView2BrowserVersionString("").value_or(""));

  // The handler is added before the kill, so the exit can't come unheard.
  std::optional<BrowserProcessExitKind> kind;
  (*environment.as_Environment5())->add_BrowserProcessExited([&](Environment&, BrowserProcessExitedEventArgs& args) {
    kind = *args.get_BrowserProcessExitKind();
    return S_OK;
  });
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(loop->run_until([&] { return kind.has_value(); }, loop->clock().now() + 30s));
  EXPECT_EQ(*kind, BrowserProcessExitKind::FAILED);
  // `environment` refers into this vector and must not be used from here on.
  environments.clear();
  loader.reset();
  fs::remove_all(root);
  fs::remove_all(root.string() + "/profile.browser-home");
}

}  // namespace loader_x11_test
