/*
 * Drives the tab switcher's panel by hand, with made-up times, and checks the messages it sends to
 * the shell and what it puts on screen. Opening starts a numbered session, or steps the one
 * already open in that window, and says whether its keys need watching. The watch is then asked
 * again and again with the state of Ctrl: it reveals the switcher after 120 ms and commits when
 * Ctrl is let go. The shell's state comes back through follow, which shows or hides the panel.
 * Sessions are numbered from 1 in a fresh fixture, so the numbers expected here depend on the
 * order of the openings in a test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace tab_switcher_keys_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
namespace act = ipc::tab_switcher_action;

// The shell's mailbox as the switcher sees it: every message it took, written "<window> <kind> <session>[ <detail>]",
// and the kinds it refuses.
struct ShellMailbox {
  // Holds accepted messages alone and in order, so a missing entry means either that nothing was
  // sent or that it was refused.
  std::vector<std::string> taken;
  std::set<std::string> refused;  // "open", "reveal" or an action's name

  // Takes the action's name from its JSON. The searched text is 8 characters long: in
  // {"type":"commit"} it starts at 1, the name starts at 9 and the next quote is at 15, so 15 - 8
  // - 1 = 6 characters are kept. This relies on a writer that puts no space after the colon.
  static std::string name(const ipc::TabSwitcherAction& action) {
    const std::string text = json::write(action);
    const auto at = text.find("\"type\":\"");
    return text.substr(at + 8, text.find('"', at + 8) - at - 8);
  }
  // The refusal looks at the kind alone, without window, session or detail, and false is what the
  // panel gets for a message the shell did not take.
  bool take(std::string kind, std::uint64_t window, std::uint64_t session, std::string detail = {}) {
    if (refused.contains(kind)) return false;
    taken.push_back(std::to_string(window) + " " + kind + " " + std::to_string(session) +
                    (detail.empty() ? "" : " " + detail));
    return true;
  }
  // The functions point back at this mailbox, so it must outlive them. They hold no state of their
  // own, which is why a test can ask for a new set on each call. An action is recorded by name
  // only: a step forward and a step back both read "1 step 1".
  TabSwitcherMessages messages() {
    return {[this](std::uint64_t w, std::uint64_t s, bool reverse, bool keyboard) {
              return take("open", w, s, std::string(reverse ? "reverse" : "forward") + (keyboard ? " keyboard" : ""));
            },
            [this](std::uint64_t w, std::uint64_t s, const ipc::TabSwitcherAction& a) { return take(name(a), w, s); },
            [this](std::uint64_t w, std::uint64_t s) { return take("reveal", w, s); }};
  }
};

class TabSwitcherKeys : public testing::Test {
 protected:
  TabSwitcherPanel::Instant at(std::chrono::milliseconds after) { return start + after; }
  // The smallest state worth showing, with one entry. The ids are decimal text here although the
  // panel's calls take numbers, and window_id is "1" for any session.
  ipc::TabSwitcherState state(std::uint64_t session, bool keyboard) {
    ipc::TabSwitcherState s;
    s.session_id = std::to_string(session);
    s.window_id = "1";
    ipc::TabSwitcherEntry entry;
    entry.tab_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    entry.title = "Red page";
    s.entries.push_back(std::move(entry));
    s.keyboard = keyboard;
    return s;
  }

  // Times in the tests are offsets from this fixed instant, so no test waits or depends on the
  // real clock.
  const TabSwitcherPanel::Instant start{std::chrono::seconds(1000)};
  ShellMailbox shell;
  // The JSON texts handed to the surface, one for each time the panel was shown.
  std::vector<std::string> shown;
  int hides = 0;
  // Declared last because its surface writes to the members above. It is shared because the watch
  // on the loop takes the panel as a shared pointer.
  std::shared_ptr<TabSwitcherPanel> switcher =
      std::make_shared<TabSwitcherPanel>(LauncherWindow::Surface{[this](std::string detail) {
                                                                   shown.push_back(std::move(detail));
                                                                   return true;
                                                                 },
                                                                 [this] { ++hides; }});
};

TEST_F(TabSwitcherKeys, CtrlLetGoWithin120MsTakesTheTabWithoutShowingTheSwitcher) {
  const auto opened = switcher->open(shell.messages(), 1, false, true, at(0ms));
  ASSERT_TRUE(opened.done);
  // The value is the number of the session to watch; it is empty when no new watch is needed.
  ASSERT_EQ(opened.watch, std::optional<std::uint64_t>(1));
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 1, true, false, at(119ms)), TabSwitcherPanel::KeyWatch::Continue);
  // Let go at 119 ms, one short of the limit: the commit goes out with no reveal before it.
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 1, false, false, at(119ms)), TabSwitcherPanel::KeyWatch::Stop);
  EXPECT_EQ(shell.taken, (std::vector<std::string>{"1 open 1 forward keyboard", "1 commit 1"}));
  // Ended by taking a tab: a further Commit from the panel answers so, a Cancel does not undo it.
  EXPECT_TRUE(switcher->act(shell.messages(), 1, act::Commit{}));
  EXPECT_FALSE(switcher->act(shell.messages(), 1, act::Cancel{}));
  EXPECT_EQ(shell.taken.size(), 2u) << "nothing more reaches the shell";
}

TEST_F(TabSwitcherKeys, HeldCtrlShowsTheSwitcherAt120MsFurtherPressesStepItAndLettingGoCommits) {
  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, true, at(0ms)).done);
  // A second press before the reveal steps and shows it at once.
  const auto again = switcher->open(shell.messages(), 1, false, true, at(40ms));
  EXPECT_TRUE(again.done);
  EXPECT_FALSE(again.watch) << "the session is watched already";
  // The 120 ms are long past, but the early press has revealed the switcher already, so the watch
  // sends no second reveal.
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 1, true, false, at(200ms)), TabSwitcherPanel::KeyWatch::Continue);
  EXPECT_TRUE(switcher->open(shell.messages(), 1, true, true, at(220ms)).done);
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 1, false, false, at(300ms)), TabSwitcherPanel::KeyWatch::Stop);
  // In order: the opening at 0 ms, the step and the reveal of the press at 40 ms, the reverse step
  // at 220 ms, the commit at 300 ms.
  EXPECT_EQ(shell.taken, (std::vector<std::string>{"1 open 1 forward keyboard", "1 step 1", "1 reveal 1", "1 step 1",
                                                   "1 commit 1"}));

  // Without the early press the watch shows it once Ctrl was held 120 ms, not a moment before.
  shell.taken.clear();
  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, true, at(1000ms)).done);
  // The limit counts from this session's own opening at 1000 ms: 1119 is 119 ms in and sends
  // nothing, 1120 is the full 120.
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 2, true, false, at(1119ms)), TabSwitcherPanel::KeyWatch::Continue);
  EXPECT_EQ(shell.taken.back(), "1 open 2 forward keyboard");
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 2, true, false, at(1120ms)), TabSwitcherPanel::KeyWatch::Continue);
  EXPECT_EQ(shell.taken.back(), "1 reveal 2");
  const auto revealed = state(2, true);
  // The reveal only asks the shell. The panel goes on screen when the shell's state arrives here,
  // which is why the count is 1 after both sessions.
  switcher->follow(shell.messages(), 1, 2, &revealed);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(json::read<ipc::TabSwitcherState>(shown[0], json::front_end)->session_id, "2");
}

TEST_F(TabSwitcherKeys, AStateThatComesAfterCtrlWasLetGoIsNotShownAndTakesTheTab) {
  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, true, at(0ms)).done);
  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, true, at(10ms)).done);  // revealed by the second press
  // The commit of the watch did not reach the shell; the shell's state comes meanwhile.
  shell.refused = {"commit"};
  // A refused commit does not end the session: Continue keeps the watch going so that it can be
  // tried again.
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 1, false, false, at(20ms)), TabSwitcherPanel::KeyWatch::Continue);
  shell.refused.clear();
  const auto late = state(1, true);
  // Here follow itself sends the commit again, since Ctrl is known to be up, and does not show the
  // state it was given.
  switcher->follow(shell.messages(), 1, 1, &late);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(shell.taken.back(), "1 commit 1");
  // The session ended with that commit, so the next look at the keys only stops the watch.
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 1, false, false, at(28ms)), TabSwitcherPanel::KeyWatch::Stop);
}

TEST_F(TabSwitcherKeys, ASessionOpenElsewhereIsCancelledInItsWindowBeforeTheNewOneOpens) {
  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, true, at(0ms)).done);
  // While the shell refuses the cancel nothing opens and the first session stays.
  shell.refused = {"cancel"};
  // The cancel must be taken before the new session opens; otherwise the shell would have two at
  // once.
  EXPECT_FALSE(switcher->open(shell.messages(), 2, false, true, at(5ms)).done);
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 1, true, false, at(6ms)), TabSwitcherPanel::KeyWatch::Continue);
  shell.refused.clear();
  const auto opened = switcher->open(shell.messages(), 2, false, true, at(7ms));
  EXPECT_TRUE(opened.done);
  // The failed attempt used no number: it stopped at the cancel, so this session is 2 and not 3.
  EXPECT_EQ(opened.watch, std::optional<std::uint64_t>(2));
  EXPECT_EQ(shell.taken,
            (std::vector<std::string>{"1 open 1 forward keyboard", "1 cancel 1", "2 open 2 forward keyboard"}));
  // The first session's watch ends; its late intents go nowhere.
  EXPECT_EQ(switcher->watch_keys(shell.messages(), 1, true, false, at(8ms)), TabSwitcherPanel::KeyWatch::Stop);
  EXPECT_FALSE(switcher->act(shell.messages(), 1, act::Step{false}));
}

TEST_F(TabSwitcherKeys, TheCloseKeyClosesTheSwitchersTabOnlyWhileTheSwitcherShows) {
  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, true, at(0ms)).done);
  EXPECT_FALSE(switcher->close_shown(shell.messages(), 1)) << "not on screen yet: the window's tab closes";
  // Only the effect matters here: at 150 ms the reveal goes out. That is enough for the close key
  // to count the switcher as showing, with no state from the shell yet.
  static_cast<void>(switcher->watch_keys(shell.messages(), 1, true, false, at(150ms)));
  EXPECT_FALSE(switcher->close_shown(shell.messages(), 2)) << "another window's key";
  EXPECT_TRUE(switcher->close_shown(shell.messages(), 1));
  EXPECT_EQ(shell.taken.back(), "1 close 1");
  // A session opened by a click shows at once.
  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, false, at(200ms)).done);
  EXPECT_TRUE(switcher->close_shown(shell.messages(), 1));
}

TEST_F(TabSwitcherKeys, ARefusedOpeningLeavesNoSession) {
  shell.refused = {"open"};
  // The number 1 is used up even though the shell refused, so the opening at the end of this test
  // gets 2.
  const auto opened = switcher->open(shell.messages(), 1, false, true, at(0ms));
  EXPECT_FALSE(opened.done);
  EXPECT_FALSE(opened.watch);
  shell.refused.clear();
  EXPECT_FALSE(switcher->act(shell.messages(), 1, act::Commit{}));
  EXPECT_FALSE(switcher->close_shown(shell.messages(), 1));
  // The next opening is a session of its own, with the next number.
  EXPECT_EQ(switcher->open(shell.messages(), 1, false, true, at(1ms)).watch, std::optional<std::uint64_t>(2));
}

// The session numbers stop at their end instead of wrapping to a number the shell has seen: the session before the
// last one still opens, the one after it does not.
TEST_F(TabSwitcherKeys, TheLastSessionNumberOpensOnceAndNothingAfterIt) {
  constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
  // The second argument is the number before the next one, so the first opening takes kEnd - 1 + 1
  // = kEnd. The surface does nothing, as only the messages are checked.
  TabSwitcherPanel near_end(LauncherWindow::Surface{[](std::string) { return true; }, [] {}}, kEnd - 1);
  const auto last = near_end.open(shell.messages(), 1, false, false, at(0ms));
  EXPECT_TRUE(last.done);
  EXPECT_EQ(shell.taken.back(), "1 open " + std::to_string(kEnd) + " forward");
  // Ends the session first. While it was open, a press in the same window would be a step, which
  // needs no new number, and the loop below would not test the end of the numbers.
  ASSERT_TRUE(near_end.act(shell.messages(), kEnd, act::Commit{}));
  const std::size_t taken = shell.taken.size();
  for (const bool keyboard : {false, true}) {
    const auto after = near_end.open(shell.messages(), 1, false, keyboard, at(1ms));
    EXPECT_FALSE(after.done) << keyboard;
    EXPECT_FALSE(after.watch) << keyboard;
  }
  EXPECT_EQ(shell.taken.size(), taken) << "nothing reached the shell";
}

TEST_F(TabSwitcherKeys, ThePanelHidesOnlyForTheEndOfTheSessionItShows) {
  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, false, at(0ms)).done);
  const auto first = state(1, false);
  switcher->follow(shell.messages(), 1, 1, &first);
  ASSERT_EQ(shown.size(), 1u);
  // Another window's session starts; the end of the first, reported late, must not hide the second.
  ASSERT_TRUE(switcher->open(shell.messages(), 2, false, false, at(1ms)).done);
  const auto second = state(2, false);
  switcher->follow(shell.messages(), 2, 2, &second);
  ASSERT_EQ(shown.size(), 2u);
  // A null state reports that the session ended. Session 1 is no longer the one on screen, so the
  // panel stays, and session 2 still takes a step afterwards.
  switcher->follow(shell.messages(), 1, 1, nullptr);
  EXPECT_EQ(hides, 0);
  EXPECT_TRUE(switcher->act(shell.messages(), 2, act::Step{true}));
  switcher->follow(shell.messages(), 2, 2, nullptr);
  EXPECT_EQ(hides, 1);
  EXPECT_FALSE(switcher->act(shell.messages(), 2, act::Step{true})) << "the shell ended it";
}

TEST_F(TabSwitcherKeys, TheWatchOnTheLoopRevealsThenCommitsAndStopsAndShutdownEndsItWithoutAnAction) {
  // The loop runs on this clock and the openings take their time from it too, so the 120 ms are
  // measured on one time line.
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  // The watch reads both flags through references, so changing one between two advances acts like
  // a key or a shutdown between two looks.
  bool control = true;
  bool closing = false;
  const auto watch = [&](std::uint64_t session) {
    watch_tab_switcher_keys(
        loop, switcher, shell.messages(), session, [&] { return control; }, [&] { return closing; });
  };
  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, true, clock.now()).done);
  watch(1);
  // 112 ms is 8 short of the limit and must send nothing; the next 8 ms bring the look that finds
  // 120 reached.
  loop.advance(112ms);
  EXPECT_EQ(shell.taken.back(), "1 open 1 forward keyboard");
  loop.advance(8ms);
  EXPECT_EQ(shell.taken.back(), "1 reveal 1");
  control = false;
  loop.advance(8ms);
  EXPECT_EQ(shell.taken.back(), "1 commit 1");
  EXPECT_EQ(loop.pending_timers(), 0u) << "the watch stopped";

  ASSERT_TRUE(switcher->open(shell.messages(), 1, false, true, clock.now()).done);
  // Ctrl is down again before the watch starts, so the shutdown and not a release is what ends it.
  control = true;
  watch(2);
  closing = true;
  loop.advance(8ms);
  EXPECT_EQ(loop.pending_timers(), 0u);
  EXPECT_EQ(shell.taken.back(), "1 open 2 forward keyboard") << "no action at shutdown";
  // The shutdown dropped the session inside the panel without telling the shell, so a late commit
  // finds nothing to act on.
  EXPECT_FALSE(switcher->act(shell.messages(), 2, act::Commit{})) << "the session is gone";
}

}  // namespace tab_switcher_keys_test
