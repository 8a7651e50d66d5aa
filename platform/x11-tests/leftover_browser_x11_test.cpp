// A browser an earlier run left behind, as the generation code checks and ends it: the real browser binary started
// on a folder of its own and left running, its process tree found by the engine's openers, proven to be the
// browser's own, ended children first and proven gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/process.hpp"
#include "real_browser.hpp"

namespace leftover_browser_x11_test {

using namespace std::chrono_literals;
using nomvel::platform::ProcessIdentity;

// The browser started headless on a folder of its own, as a process this case reaps.
class LeftoverBrowser {
 public:
  LeftoverBrowser() : folder_(std::filesystem::temp_directory_path() / ("leftover-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    const std::string binary(nomvel::platform::cdp::kBrowserBinary);
    const std::string data = "--user-data-dir=" + folder_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The browser's own complaints (no session bus here) say nothing of the case.
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      ::execl(binary.c_str(), binary.c_str(), "--headless=new", "--no-sandbox", "--no-first-run", data.c_str(),
              "about:blank", nullptr);
      ::_exit(127);
    }
  }
  ~LeftoverBrowser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(folder_);
  }
  // The browser's identity once it runs with `children` processes of its own; none when it never got there.
  std::optional<ProcessIdentity> running_with(std::size_t children) const {
    for (int i = 0; i < 1000; ++i) {
      const auto identity = nomvel::platform::read_process_identity(static_cast<std::uint32_t>(pid_));
      if (identity) {
        const auto found = nomvel::engine::find_child_processes(*identity);
        if (found && found->size() >= children) return *identity;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

TEST(LeftoverBrowser, ItsTreeIsFoundProvenTheBrowsersAndEndedChildrenFirst) {
  if (!std::filesystem::exists(std::string(nomvel::platform::cdp::kBrowserBinary))) GTEST_SKIP() << "no browser";
  LeftoverBrowser browser;
  const auto root = browser.running_with(2);
  ASSERT_TRUE(root) << "the browser did not start its processes";

  // Every child is held, runs the browser binary and is no older than the browser.
  const auto children = nomvel::engine::find_child_processes(*root);
  ASSERT_TRUE(children);
  std::vector<ProcessIdentity> held;
  for (const auto& child : *children) {
    ASSERT_TRUE(child.handle) << child.pid;
    const auto image = child.handle->image_path();
    ASSERT_TRUE(image) << child.pid;
    EXPECT_TRUE(nomvel::engine::is_browser_image(*image)) << *image;
    EXPECT_GE(child.handle->start_time(), root->start_time);
    held.push_back(child.handle->identity());
  }

  const auto checker = nomvel::engine::leftover_process_checker();
  const nomvel::core::BrowserProcessIdentity recorded{root->pid, root->start_time};
  EXPECT_EQ(checker->check(recorded), nomvel::core::BrowserProcessState::running);
  // The id recorded for an earlier process: not this browser, which is left alone.
  const nomvel::core::BrowserProcessIdentity earlier{root->pid, root->start_time - 1};
  EXPECT_EQ(checker->check(earlier), nomvel::core::BrowserProcessState::exited);
  EXPECT_TRUE(checker->end(earlier));
  EXPECT_EQ(checker->check(recorded), nomvel::core::BrowserProcessState::running);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(checker->end(recorded));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(checker->check(recorded), nomvel::core::BrowserProcessState::exited);
  for (const ProcessIdentity& child : held) {
    EXPECT_EQ(nomvel::engine::probe_leftover_process(child), nomvel::engine::kLeftoverExited) << child.pid;
  }
}

}  // namespace leftover_browser_x11_test
