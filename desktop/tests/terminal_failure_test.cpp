// The terminal reactions on a real host application over the manual loop: the core's signals through the lifecycle
// callback, called from a thread of the core's own, and the engine's native lifecycle failure. The hard-exit watchdog
// is a recording arming (its thread is not part of the desktop yet); the blocking dialog records what it was asked
// to show. One case runs in a child process of its own, to see the process end after the dialog.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/terminal_failure.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::desktop {
namespace terminal_failure_test {

struct Terminal {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::mutex mutex;
  int armed = 0;
  // Each dialog shown, with how often the watchdog had been armed when it showed.
  std::vector<std::pair<host::MessageDialog, int>> dialogs;
  std::unique_ptr<host::Application> app;

  // A watchdog that arms (or, unprepared, refuses) and a coordinator, each when asked for.
  explicit Terminal(std::optional<bool> watchdog_prepared, bool with_coordinator = true) {
    host::Builder builder;
    if (with_coordinator) builder.manage(coordinator);
    if (watchdog_prepared) {
      builder.manage(std::make_shared<HardExitArming>(HardExitArming{[this, prepared = *watchdog_prepared] {
        std::lock_guard lock(mutex);
        if (prepared) ++armed;
        return prepared;
      }}));
    }
    auto built = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                  "app.nomvel", std::nullopt, {}, {}});
    if (built) app = std::move(std::get<std::unique_ptr<host::Application>>(*built));
  }
  BlockingDialog dialog() {
    return [this](const host::MessageDialog& shown) {
      std::lock_guard lock(mutex);
      dialogs.emplace_back(shown, armed);
      return host::DialogAnswer{host::DialogAnswer::Kind::Ok, {}};
    };
  }
  int armed_count() {
    std::lock_guard lock(mutex);
    return armed;
  }
  // Runs `call` on a thread of its own, as the core's threads do, and answers what it logged.
  template <class Call>
  static std::string from_core_thread(Call call) {
    ::testing::internal::CaptureStderr();
    std::thread(call).join();
    return ::testing::internal::GetCapturedStderr();
  }
};

bool logged(const std::string& log, std::string_view line) { return log.find(std::string(line) + "\n") != log.npos; }

TEST(TerminalLifecycle, SignalsZeroAndOneArmAtOnceOnTheCallingThreadAndASecondCallDoesNothing) {
  struct Case {
    std::uint8_t signal;
    bool prepared;
    std::string_view text;
  };
  for (const Case& c : {Case{0, true, "profile deletion violated a post-retirement invariant"},
                        Case{1, true, "application shell actor exited unexpectedly"},
                        Case{1, false, "application shell actor exited unexpectedly"},
                        Case{9, true, "terminal failure 9"}}) {
    SCOPED_TRACE(static_cast<int>(c.signal));
    Terminal t(c.prepared);
    ASSERT_TRUE(t.app);
    auto callback = std::make_shared<TerminalLifecycle>(*t.app, t.dialog());
    const std::string log = Terminal::from_core_thread([&] { callback->shell_ended(c.signal); });
    // Everything but the loop's exit happened before the call returned.
    EXPECT_EQ(t.armed_count(), c.prepared ? 1 : 0);
    EXPECT_TRUE(t.coordinator->shutdown_requested.load());
    EXPECT_TRUE(t.coordinator->unsuccessful.load());
    EXPECT_TRUE(logged(log, std::string(kTerminalShellFailure) + std::string(c.text))) << log;
    EXPECT_EQ(logged(log, kTerminalSignalNotArmed), !c.prepared) << log;
    EXPECT_EQ(t.loop.pending_quit(), std::nullopt);
    t.loop.run_until_idle();
    EXPECT_EQ(t.loop.pending_quit(), kExitUnsuccessful);
    // Armed, the terminal shutdown begins; unprepared, the immediate exit ends the loop before it.
    EXPECT_EQ(t.coordinator->shutdown_begun.load(), c.prepared);

    // The callback is spent: a later signal, even one with a dialog, changes nothing.
    const std::size_t posts = t.loop.pending_posts();
    const std::string again = Terminal::from_core_thread([&] { callback->shell_ended(app::kSavedSessionUnreadable); });
    EXPECT_EQ(again, "");
    EXPECT_EQ(t.loop.pending_posts(), posts);
    EXPECT_TRUE(t.dialogs.empty());
    // The terminal shutdown arms once more, which keeps the first deadline.
    EXPECT_EQ(t.armed_count(), c.prepared ? 2 : 0);
  }
}

TEST(TerminalLifecycle, SignalsTwoAndThreeShowTheirDialogOnTheLoopAndArmOnlyAfterIt) {
  struct Case {
    std::uint8_t signal;
    StartupProblem problem;
    std::string_view detail;
    std::string_view text;
  };
  for (const Case& c :
       {Case{2, StartupProblem::DamagedProfile, "the saved tabs and settings could not be opened",
             "the saved session could not be opened"},
        Case{3, StartupProblem::NewerProfile, "", "the saved session belongs to a newer Nomvel"}}) {
    SCOPED_TRACE(static_cast<int>(c.signal));
    Terminal t(true);
    ASSERT_TRUE(t.app);
    auto callback = std::make_shared<TerminalLifecycle>(*t.app, t.dialog());
    const std::string called = Terminal::from_core_thread([&] { callback->shell_ended(c.signal); });
    // Nothing on the core's thread: the dialog and everything after it belong to the loop.
    EXPECT_EQ(called, "");
    EXPECT_FALSE(t.coordinator->shutdown_requested.load());
    EXPECT_TRUE(t.dialogs.empty());
    ::testing::internal::CaptureStderr();
    t.loop.run_until_idle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.dialogs.size(), 1u);
    EXPECT_EQ(t.dialogs[0].first, startup_failure_dialog(c.problem, c.detail, std::nullopt));
    EXPECT_EQ(t.dialogs[0].second, 0);  // shown before the watchdog was armed
    EXPECT_EQ(t.armed_count(), 2);      // by the reaction, then by the terminal shutdown
    EXPECT_TRUE(logged(log, std::string(kTerminalShellFailure) + std::string(c.text))) << log;
    EXPECT_TRUE(t.coordinator->unsuccessful.load());
    EXPECT_EQ(t.loop.pending_quit(), kExitUnsuccessful);
  }
  EXPECT_NE(startup_failure_message(StartupProblem::DamagedProfile, kUnreadableSessionDetail, std::nullopt)
                .find("Details: the saved tabs and settings could not be opened"),
            std::string::npos);
}

TEST(TerminalLifecycle, ALoopThatCanNoLongerTakeTheDialogArmsAtOnceWithoutIt) {
  Terminal t(true);
  ASSERT_TRUE(t.app);
  t.loop.close();
  TerminalLifecycle callback(*t.app, t.dialog());
  const std::string log =
      Terminal::from_core_thread([&] { callback.shell_ended(app::kSavedSessionFromNewerVersion); });
  EXPECT_TRUE(t.dialogs.empty());
  EXPECT_EQ(t.armed_count(), 1);
  EXPECT_TRUE(t.coordinator->unsuccessful.load());
  EXPECT_TRUE(logged(log, "runtime: terminal application shell failure: the saved session belongs to a newer Nomvel"))
      << log;
}

TEST(TerminalNativeFailure, EndsTheLoopAtOnceAndOnlyMarksAShutdownUnderWay) {
  struct Case {
    std::string_view name;
    bool coordinator;
    bool begun;
    std::optional<bool> prepared;
    std::vector<std::string_view> lines;
    bool exits;
  };
  const std::string failure = std::string(kTerminalEngineFailure) + "engine: the host is gone";
  for (const Case& c : {
           Case{"armed", true, false, true, {failure}, true},
           Case{"unprepared", true, false, false, {failure, kNativeFailureNotArmed}, true},
           Case{"no watchdog", true, false, std::nullopt, {failure, kNativeFailureNotArmed}, true},
           Case{"under way", true, true, true, {failure}, false},
           Case{"no coordinator", false, false, true, {failure, kCoordinatorUnavailable}, true},
       }) {
    SCOPED_TRACE(c.name);
    Terminal t(c.prepared, c.coordinator);
    ASSERT_TRUE(t.app);
    t.coordinator->shutdown_begun.store(c.begun);
    const std::string log =
        Terminal::from_core_thread([&] { on_terminal_native_failure(*t.app, "engine: the host is gone"); });
    std::string expected;
    for (const auto line : c.lines) expected += std::string(line) + "\n";
    EXPECT_EQ(log, expected);
    EXPECT_EQ(t.coordinator->unsuccessful.load(), c.coordinator);
    EXPECT_EQ(t.armed_count(), c.coordinator && !c.begun && c.prepared == true ? 1 : 0);
    t.loop.run_until_idle();
    EXPECT_EQ(t.loop.pending_quit(), c.exits ? std::optional<int>(kExitUnsuccessful) : std::nullopt);
  }
}

// The child's body: a damaged-session signal from a core thread, the dialog on standard error, the loop's code
// through the process's own exit.
[[noreturn]] void end_after_unreadable_session() {
  Terminal t(std::nullopt);
  if (!t.app) std::_Exit(99);
  t.app->state().manage(std::make_shared<HardExitArming>(HardExitArming{[] {
    std::fputs("hard exit armed\n", stderr);
    return true;
  }}));
  TerminalLifecycle callback(*t.app, [](const host::MessageDialog& dialog) {
    std::fputs(("dialog: " + dialog.title + ": " + dialog.message + "\n").c_str(), stderr);
    return host::DialogAnswer{host::DialogAnswer::Kind::Ok, {}};
  });
  std::thread([&] { callback.shell_ended(app::kSavedSessionUnreadable); }).join();
  exit_process(t.app->run([](host::Application&, const host::RunEvent&) {}));
}

TEST(TerminalLifecycleDeathTest, AnUnreadableSessionShowsItsDialogBeforeTheProcessEndsUnsuccessfully) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_after_unreadable_session(), ::testing::ExitedWithCode(kExitUnsuccessful),
              "dialog: Nomvel couldn't start: Nomvel couldn't read your profile; it may be damaged\\. Nothing was "
              "deleted\\.\n\nDetails: the saved tabs and settings could not be opened\n"
              "hard exit armed\n"
              "runtime: terminal application shell failure: the saved session could not be opened\n");
}

}  // namespace terminal_failure_test
}  // namespace nomvel::desktop
