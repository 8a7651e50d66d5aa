/*
 * Exercises the registry of privileged WebView2 environments and the teardown that waits for their
 * browsers to end. Registration puts an update observer and an exit watch on an environment under
 * a label; the observer can be removed alone, while the watch stays for the teardown. The teardown
 * checks the expected labels against the registry, then pumps the loop until the exits are proved,
 * a proof fails or the deadline passes. Afterwards new registrations are refused.
 */
#include "nomvel/engine/privileged_environments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exit_rig.hpp"
#include "ui_thread.hpp"

namespace privileged_environments_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
using exit_rig::LoopRig;
using exit_rig::SleepingChild;
using Kind = wv::BrowserProcessExitKind;
using ui_thread::on_ui_thread;

TEST(RegisterPrivilegedEnvironment, OneEnvironmentPerLabelWithItsUpdateObserver) {
  on_ui_thread([] {
    LoopRig rig;
    const auto panel = rig.environment();
    int announced = 0;
    // Registering the same environment under its label again succeeds without adding handlers, and
    // the first callback stays in use: one announcement raises `announced` to 1. A different
    // environment under that label is refused.
    ASSERT_TRUE(register_privileged_environment("panel", panel, [&announced] { ++announced; }));
    EXPECT_TRUE(register_privileged_environment("panel", panel, [] {}));
    EXPECT_EQ(privileged_environment_count(), 1u);
    EXPECT_EQ(panel->exit_handlers(), 1u);
    EXPECT_EQ(panel->version_handlers(), 1u);
    EXPECT_EQ(register_privileged_environment("panel", rig.environment(), [] {}).error(),
              (PrivilegedRefusal{wv::E_UNEXPECTED, kPrivilegedEnvironmentChanged}));
    panel->announce_version();
    EXPECT_EQ(announced, 1);

    // A failed removal keeps the observer registered, so that it is retried.
    panel->remove_version_failure = wv::E_FAIL;
    EXPECT_FALSE(remove_privileged_update_observer("panel"));
    panel->remove_version_failure = wv::S_OK;
    EXPECT_TRUE(remove_privileged_update_observer("panel"));
    EXPECT_EQ(panel->version_handlers(), 0u);
    EXPECT_TRUE(remove_privileged_update_observer("panel"));
    EXPECT_TRUE(remove_privileged_update_observer("never registered"));
    // The close of the view keeps the exit watch.
    EXPECT_EQ(panel->exit_handlers(), 1u);

    // A browser that is not running is refused as the exit watch refuses it.
    const auto ended = rig.environment();
    ended->browser.exit_now();
    EXPECT_EQ(register_privileged_environment("ended", ended, [] {}).error().hr, wv::HRESULT_FROM_WIN32(87));
    const auto no_updates = rig.environment();
    // When the update observer cannot be added, the registration leaves nothing behind: no exit
    // watch and no entry, so the count stays at 1 for "panel".
    no_updates->add_version_failure = wv::E_FAIL;
    EXPECT_EQ(register_privileged_environment("no updates", no_updates, [] {}).error().hr, wv::E_FAIL);
    EXPECT_EQ(no_updates->exit_handlers(), 0u);
    EXPECT_EQ(privileged_environment_count(), 1u);
  });
}

TEST(RegisterPrivilegedEnvironment, TheRegistryIsBoundedAndAnInstallationRacedByAnotherIsRefused) {
  on_ui_thread([] {
    LoopRig rig;
    const auto browser = std::make_shared<SleepingChild>();
    std::vector<std::shared_ptr<exit_rig::TestEnvironment>> environments;
    for (std::size_t i = 0; i < kMaxPrivilegedEnvironments; ++i) {
      environments.push_back(rig.environment(browser));
      ASSERT_TRUE(register_privileged_environment("view-" + std::to_string(i), environments.back(), [] {}));
    }
    const auto one_more = rig.environment(browser);
    EXPECT_EQ(register_privileged_environment("view-1024", one_more, [] {}).error(),
              (PrivilegedRefusal{wv::E_OUTOFMEMORY, kPrivilegedRegistryFull}));
    EXPECT_EQ(one_more->exit_handlers(), 0u);
    EXPECT_EQ(privileged_environment_count(), kMaxPrivilegedEnvironments);
  });
  // The second on_ui_thread call starts with an empty registry: the count below is 1 although the
  // block above filled it.
  on_ui_thread([] {
    LoopRig rig;
    const auto panel = rig.environment();
    // While the outer registration adds its observer, the same label is registered from a handler.
    bool inner = false;
    // The inner registration completes inside the outer one, so the outer finds the registry
    // changed once its observer is added. It has to withdraw its own handlers, which is why only
    // one of each kind remains.
    panel->during_version_registration = [&] { inner = register_privileged_environment("panel", panel, [] {}).has_value(); };
    EXPECT_EQ(register_privileged_environment("panel", panel, [] {}).error(),
              (PrivilegedRefusal{wv::E_UNEXPECTED, kPrivilegedRegistryChanged}));
    EXPECT_TRUE(inner);
    EXPECT_EQ(privileged_environment_count(), 1u);
    EXPECT_EQ(panel->exit_handlers(), 1u);
    EXPECT_EQ(panel->version_handlers(), 1u);
  });
}

TEST(FinishPrivilegedWebView2, ProvesEveryExpectedBrowserEndedBeforeAnswering) {
  enum class Exit : std::uint8_t { normal, one_failed, withheld, contradicted, late_quit };
  // The first flag of `answer` is true when every expected browser was proved to have ended, the
  // second when, in addition, none of them reported a failure. `waited` is the least time the
  // teardown may take; the check allows up to kPumpRoundLimit more.
  struct Case {
    const char* name;
    std::vector<std::string> expected;
    Exit exit;
    PrivilegedTeardown answer;
    std::chrono::milliseconds waited;
    std::string line_end;  // of the line written, empty for none
  };
  const std::vector<std::string> both{"panel", "sidebar"};
  // The last three lists do not match the two registered labels and are answered without waiting.
  // "panel" twice has the right length, so comparing sizes would not be enough.
  const Case cases[] = {
      {"both end", both, Exit::normal, {true, true}, 300ms, ""},
      {"one ends with FAILED", both, Exit::one_failed, {true, false}, 300ms, ""},
      {"a quit request while waiting", both, Exit::late_quit, {true, true}, 300ms, ""},
      {"an event never comes", both, Exit::withheld, {false, false}, 2000ms,
       " exit proof was not delivered or contradicted by the exact process HANDLE\n"},
      {"an event names another process", both, Exit::contradicted, {false, false}, 300ms,
       " exit proof was invalid\n"},
      {"a label twice", {"panel", "panel"}, Exit::normal, {false, false}, 0ms, ""},
      {"a label missing", {"panel"}, Exit::normal, {false, false}, 0ms, ""},
      {"a label more", {"panel", "sidebar", "tabs"}, Exit::normal, {false, false}, 0ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      LoopRig rig;
      const auto panel = rig.environment();
      const auto sidebar = rig.environment();
      ASSERT_TRUE(register_privileged_environment("panel", panel, [] {}));
      ASSERT_TRUE(register_privileged_environment("sidebar", sidebar, [] {}));
      // The panel's exit comes at 100ms, so a wait of 300ms shows the teardown holding on for the
      // later sidebar.
      panel->end_browser_and_raise_after(100ms, Kind::NORMAL);
      switch (c.exit) {
        case Exit::normal: sidebar->end_browser_and_raise_after(300ms, Kind::NORMAL); break;
        case Exit::one_failed: sidebar->end_browser_and_raise_after(300ms, Kind::FAILED); break;
        // The process ends but no event follows, so the wait runs to the 2s deadline: an ended
        // process alone is not accepted as proof.
        case Exit::withheld: sidebar->browser.exit_now(); break;
        case Exit::contradicted:
          // The sidebar's process has ended, yet its event carries the panel's process id. The
          // teardown fails when that event arrives at 300ms rather than at the deadline.
          sidebar->browser.exit_now();
          rig.loop.start_timer(300ms, [&] { sidebar->raise_exit_as(Kind::NORMAL, panel->browser_pid()); });
          break;
        case Exit::late_quit:
          // The quit lands between the exits at 100ms and 300ms, so a wait that stopped on it
          // would miss the sidebar.
          rig.loop.start_timer(200ms, [&] { rig.loop.post_quit(0); });
          sidebar->end_browser_and_raise_after(300ms, Kind::NORMAL);
          break;
      }
      const auto start = rig.clock.now();
      testing::internal::CaptureStderr();
      const auto answer = finish_privileged_webview2(rig.loop, c.expected, start + 2s);
      const std::string written = testing::internal::GetCapturedStderr();
      EXPECT_EQ(answer, c.answer);
      EXPECT_GE(rig.clock.now() - start, c.waited);
      EXPECT_LE(rig.clock.now() - start, c.waited + kPumpRoundLimit);
      if (c.line_end.empty()) {
        EXPECT_EQ(written.find("privacy: "), std::string::npos) << written;
      } else {
        EXPECT_NE(written.find("privacy: privileged WebView2 process " + std::to_string(sidebar->browser_pid()) +
                               c.line_end),
                  std::string::npos)
            << written;
      }
      // The observers and watches are gone; the teardown happens once.
      EXPECT_EQ(panel->version_handlers() + sidebar->version_handlers(), 0u);
      EXPECT_EQ(panel->exit_handlers() + sidebar->exit_handlers(), 0u);
      // This holds after a label mismatch too: a teardown that answered at once has still used up
      // the one attempt and closed the registry.
      EXPECT_EQ(finish_privileged_webview2(rig.loop, c.expected, rig.clock.now() + 2s), (PrivilegedTeardown{}));
      EXPECT_EQ(register_privileged_environment("late", rig.environment(), [] {}).error(),
                (PrivilegedRefusal{wv::E_UNEXPECTED, kPrivilegedDuringTeardown}));
    });
  }
}

TEST(FinishPrivilegedWebView2, AnObserverThatCannotBeRemovedIsRetriedWhenItsEntryIsDropped) {
  on_ui_thread([] {
    LoopRig rig;
    const auto panel = rig.environment();
    ASSERT_TRUE(register_privileged_environment("panel", panel, [] {}));
    // Removal fails when the teardown starts, the timer lifts the failure at 5ms, and the browser
    // ends at 10ms, after which dropping the entry removes the observer. The answer is still
    // {true, true}, and the retry notice is the only output.
    panel->remove_version_failure = wv::E_FAIL;
    panel->end_browser_and_raise_after(10ms, Kind::NORMAL);
    testing::internal::CaptureStderr();
    // The failure hook is cleared by the time the entry is dropped, from inside the wait.
    rig.loop.start_timer(5ms, [&] { panel->remove_version_failure = wv::S_OK; });
    const std::vector<std::string> expected{"panel"};
    EXPECT_EQ(finish_privileged_webview2(rig.loop, expected, rig.clock.now() + 2s), (PrivilegedTeardown{true, true}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kPrivilegedRemovalRetried) + "\n");
    EXPECT_EQ(panel->version_handlers(), 0u);
  });
}

}  // namespace privileged_environments_test
