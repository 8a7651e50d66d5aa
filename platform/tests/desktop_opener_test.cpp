// The desktop's opener with real opener processes: stand-in openers (a small shell script) that wait on a named
// pipe until the test tells them how to end, so an opener that never ends is one the test never releases.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "nomvel/platform/desktop_opener.hpp"

namespace desktop_opener_test {

using namespace nomvel::platform;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A guard against a hang, never a timing: every wait here ends as soon as its event happens.
constexpr auto kGuard = 10s;
constexpr std::string_view kNoneTookIt = "test: no opener took the target";

// Called with its name and the link (a path in the test's folder): notes its name and process id in the link's log,
// then ends with the status the test writes into its own named pipe, the link's path followed by its name.
constexpr const char* kScript =
    "echo \"$1 $$\" >> \"$2.log\"\n"
    "read code < \"$2.$1\"\n"
    "exit \"$code\"\n";

class DesktopOpenerTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nomvel-link-opener-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "opener") << kScript;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> opener(const char* name) { return {"/bin/sh", (dir_ / "opener").string(), name}; }
  // A link, with the pipes of both openers.
  std::string link(int n) {
    const std::string link = (dir_ / ("link-" + std::to_string(n))).string();
    for (const char* name : {"first", "second"}) EXPECT_EQ(mkfifo((link + "." + name).c_str(), 0600), 0);
    return link;
  }
  // Blocks until that opener of the link waits on its pipe, then tells it its exit status.
  static void release(const std::string& link, const std::string& name, int status) {
    const int fd = ::open((link + "." + name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string line = std::to_string(status) + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }
  // The openers that ran for the link, in order, and their process ids.
  static std::vector<std::pair<std::string, pid_t>> ran(const std::string& link) {
    std::vector<std::pair<std::string, pid_t>> out;
    std::ifstream log(link + ".log");
    std::string name;
    pid_t pid = 0;
    while (log >> name >> pid) out.emplace_back(name, pid);
    return out;
  }
  // Calls open() on another thread, so that a caller held by its opener shows as a failure, not a hang.
  static std::future<bool> open_async(DesktopOpener& links, std::string link) {
    return std::async(std::launch::async, [&links, link = std::move(link)] { return links.open(link); });
  }
  // The process is gone and no zombie of it is left for this process to collect.
  static bool reaped(pid_t pid) {
    errno = 0;
    return pid > 0 && waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && kill(pid, 0) == -1;
  }

  // What the opener's own thread reports, one promise per link.
  struct Outcomes {
    std::mutex mutex;
    std::vector<std::promise<bool>> promises = std::vector<std::promise<bool>>(8);
    std::size_t next = 0;
    // The value is set last, outside the lock: the test may drop the outcomes as soon as it is set.
    void settle(bool opened) {
      std::promise<bool>* promise = nullptr;
      {
        std::lock_guard lock(mutex);
        promise = &promises.at(next++);
      }
      promise->set_value(opened);
    }
  };

  fs::path dir_;
};

TEST_F(DesktopOpenerTargets, TheCallerNeverWaitsAndEveryLinkIsSettledOnTheOpenersOwnThread) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // what each opener tried ends with
    std::vector<std::string> openers;
    bool opened;
  };
  const Case cases[] = {
      {"the first opener takes it", {0}, {"first"}, true},
      {"the first fails, the second takes it", {3, 0}, {"first", "second"}, true},
      {"no opener takes it", {1, 1}, {"first", "second"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    Outcomes outcomes;
    auto settled = outcomes.promises[0].get_future();
    DesktopOpener links({opener("first"), opener("second")}, [&](bool opened) { outcomes.settle(opened); },
                        std::string(kNoneTookIt));
    const std::string pipe = link(n++);
    testing::internal::CaptureStderr();
    auto taken = open_async(links, pipe);
    // The opener has not ended (it waits for the test), yet the caller has its answer.
    ASSERT_EQ(taken.wait_for(kGuard), std::future_status::ready) << c.name;
    EXPECT_TRUE(taken.get()) << c.name;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) release(pipe, c.openers[i], c.statuses[i]);
    ASSERT_EQ(settled.wait_for(kGuard), std::future_status::ready) << c.name;
    EXPECT_EQ(settled.get(), c.opened) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.opened ? std::string() : std::string(kNoneTookIt) + "\n")
        << c.name;
    std::vector<std::string> names;
    for (const auto& [name, pid] : ran(pipe)) {
      names.push_back(name);
      EXPECT_TRUE(reaped(pid)) << c.name << " " << name;
    }
    EXPECT_EQ(names, c.openers) << c.name;
  }
}

TEST_F(DesktopOpenerTargets, AtMostFourLinksAreBeingOpenedAtATime) {
  Outcomes outcomes;
  std::vector<std::future<bool>> settled;
  for (int n = 0; n < kOpenersAtOnce; ++n) settled.push_back(outcomes.promises[n].get_future());
  DesktopOpener links({opener("first")}, [&](bool opened) { outcomes.settle(opened); });
  std::vector<std::string> pipes;
  for (int n = 0; n < kOpenersAtOnce; ++n) {
    pipes.push_back(link(n));
    auto taken = open_async(links, pipes.back());
    ASSERT_EQ(taken.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(taken.get());
  }
  // Four openers wait; a fifth link is not taken and starts nothing.
  const std::string fifth = link(kOpenersAtOnce);
  EXPECT_FALSE(links.open(fifth));
  for (const std::string& pipe : pipes) release(pipe, "first", 0);
  for (auto& s : settled) {
    ASSERT_EQ(s.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(s.get());
  }
  for (const std::string& pipe : pipes) {
    for (const auto& [name, pid] : ran(pipe)) EXPECT_TRUE(reaped(pid)) << pipe;
  }
  EXPECT_TRUE(ran(fifth).empty());
}

TEST_F(DesktopOpenerTargets, ATargetNoOpenerCanBeStartedForIsNotTakenAndLeftToTheCaller) {
  DesktopOpener links({{(dir_ / "missing").string()}, {}}, [](bool) { ADD_FAILURE() << "nothing to settle"; },
                      std::string(kNoneTookIt));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(links.open("magnet:?xt=urn:a"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace desktop_opener_test
