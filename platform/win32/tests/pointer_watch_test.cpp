// The pointer watch on the in-memory display and the manual clock: when its clients are called, when raw motion is
// taken, and how a failing set-up is tried again.

#include "nomvel/platform/win32/pointer_watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace pointer_watch_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::win32;
using nomvel::platform::ManualClock;
using nomvel::platform::ManualLoop;

WindowSystem* system_in_test = nullptr;
LRESULT plain_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return system_in_test->DefWindowProcW(window, message, wparam, lparam);
}

// Notes each call as (client, window) in one shared list.
struct Client final : PointerClient {
  // Holds the shared list by reference, so the list must be declared before the clients and
  // outlive them.
  Client(int name, std::vector<std::pair<int, HWND>>& calls) : name(name), calls(calls) {}
  void on_pointer(HWND window) override {
    calls.emplace_back(name, window);
    // Runs after the call is noted, so a test can change the registry in the middle of a round.
    if (then) then();
  }
  int name;
  std::vector<std::pair<int, HWND>>& calls;
  std::function<void()> then;
};

struct PointerWatchTest : ::testing::Test {
  // Later members are built from earlier ones, so the order of declaration matters.
  ManualClock clock;
  ManualLoop loop{clock};
  FakeDisplay display{loop};
  WindowSystem ws{loop, display};
  std::vector<std::pair<int, HWND>> calls;
  Client first{1, calls};
  Client second{2, calls};
  HWND main = kNoWindow;
  HWND other = kNoWindow;
  void SetUp() override {
    system_in_test = &ws;
    ASSERT_NE(ws.RegisterClassW(WNDCLASSW{plain_proc, u"Plain"}), 0);
    main = ws.CreateWindowExW(0, u"Plain", u"", WS_VISIBLE, 100, 50, 800, 600, kNoWindow);
    other = ws.CreateWindowExW(0, u"Plain", u"", WS_VISIBLE, 1000, 50, 400, 400, kNoWindow);
    // Raw motion is taken only for a watched window in front, so main is activated before a test
    // builds its watch.
    ASSERT_EQ(display.activate(main), ERROR_SUCCESS);
    loop.run_until_idle();
  }
  // The point lies inside main and is the same each time; the display still reports a motion.
  // Running the loop until idle leaves the manual clock where it is, so several moves fit into one
  // throttle window.
  void move() {
    display.move_pointer(POINT{300, 300});
    loop.run_until_idle();
  }
};

TEST_F(PointerWatchTest, ClientsHearTheFirstMotionThenTheEndOfEach16MsWindowInRegistrationOrder) {
  PointerWatch watch{ws};
  watch.watch_pointer(main, first);
  watch.watch_pointer(main, second);
  watch.watch_pointer(main, first);  // a pair is registered once
  EXPECT_EQ(watch.pairs(), 2u);
  ASSERT_TRUE(watch.raw_registered());

  move();
  const std::vector<std::pair<int, HWND>> one_round{{1, main}, {2, main}};
  EXPECT_EQ(calls, one_round) << "the first motion, at once";
  EXPECT_TRUE(watch.throttled());
  EXPECT_FALSE(display.raw_motion_selected()) << "no raw motion during the window";
  calls.clear();
  move();
  move();
  // 15 ms and then 1 ms bracket the end of the 16 ms window. Raw motion is off meanwhile, so the
  // call at the end is how the two moves reach the clients.
  loop.advance(15ms);
  EXPECT_TRUE(calls.empty()) << "motion within the window is not told";
  loop.advance(1ms);
  EXPECT_EQ(calls, one_round) << "one call at the window's end";
  EXPECT_FALSE(watch.throttled());
  EXPECT_TRUE(display.raw_motion_selected());
  calls.clear();
  loop.advance(100ms);
  EXPECT_TRUE(calls.empty()) << "a still pointer costs nothing";

  // The calls go to the pairs of the round's start: a client that unwatches the other still lets it hear this round.
  first.then = [&] { watch.unwatch_pointer(main, second); };
  move();
  // The first client removed the second before its turn, yet both are in this round; the registry
  // itself already holds one pair.
  EXPECT_EQ(calls, one_round);
  EXPECT_EQ(watch.pairs(), 1u);
}

TEST_F(PointerWatchTest, RawMotionIsTakenOnlyWhileAWatchedWindowIsInFrontAndNotMinimised) {
  PointerWatch watch{ws};
  watch.watch_pointer(main, first);
  EXPECT_TRUE(display.raw_motion_selected());

  // Another window in front: every client hears of it, and raw motion stops.
  ASSERT_EQ(display.activate(other), ERROR_SUCCESS);
  loop.run_until_idle();
  // The client is given the window it watches, not the one that came to the front.
  EXPECT_EQ(calls, (std::vector<std::pair<int, HWND>>{{1, main}}));
  EXPECT_FALSE(display.raw_motion_selected());
  calls.clear();
  move();
  EXPECT_TRUE(calls.empty());

  ASSERT_EQ(display.activate(main), ERROR_SUCCESS);
  loop.run_until_idle();
  EXPECT_TRUE(display.raw_motion_selected());
  // Drops whatever the return to the front told, so the next check sees the minimise alone.
  calls.clear();
  display.set_iconic(main, true);
  loop.run_until_idle();
  EXPECT_EQ(calls, (std::vector<std::pair<int, HWND>>{{1, main}})) << "a minimise is told";
  EXPECT_FALSE(display.raw_motion_selected());
  display.set_iconic(main, false);
  loop.run_until_idle();
  EXPECT_TRUE(display.raw_motion_selected());

  // Removing the last pair stops raw motion within the call; the loop does not have to run first.
  watch.unwatch_pointer(main, first);
  EXPECT_FALSE(display.raw_motion_selected()) << "nothing watched";
  EXPECT_FALSE(watch.raw_registered());
}

TEST_F(PointerWatchTest, AFailingRegistrationIsTriedAfterASecondEightTimesThenEvery30Seconds) {
  display.set_raw_motion_supported(false);
  PointerWatch watch{ws};
  watch.watch_pointer(main, first);
  EXPECT_FALSE(watch.raw_registered());
  ASSERT_TRUE(watch.retry_pending());
  // The count is already 1 after the failed first attempt, as it numbers the pending retry. Each
  // pass lets one second go by and one more attempt fail; after the eighth the count stays at 8
  // and the wait becomes 30 seconds.
  for (int retry = 1; retry <= 8; ++retry) {
    EXPECT_EQ(watch.retry_count(), retry);
    loop.advance(999ms);
    EXPECT_EQ(watch.retry_count(), retry) << "not before its second";
    loop.advance(1ms);
    ASSERT_TRUE(watch.retry_pending());
  }
  EXPECT_EQ(watch.retry_count(), 8);
  loop.advance(29s);
  EXPECT_EQ(watch.retry_count(), 8);
  // While it fails, the clients still hear of the window changes.
  ASSERT_EQ(display.activate(other), ERROR_SUCCESS);
  loop.run_until_idle();
  EXPECT_EQ(calls, (std::vector<std::pair<int, HWND>>{{1, main}}));
  ASSERT_EQ(display.activate(main), ERROR_SUCCESS);
  loop.run_until_idle();

  // Support coming back is not noticed by itself. The 29 s already spent plus this 1 s make up the
  // 30 s wait, as activating windows does not move the clock.
  display.set_raw_motion_supported(true);
  loop.advance(1s);  // the 30-second retry comes due
  EXPECT_TRUE(watch.raw_registered());
  EXPECT_EQ(watch.retry_count(), 0) << "a success starts the count again";
  EXPECT_FALSE(watch.retry_pending());
}

TEST_F(PointerWatchTest, AnEmptyRegistryLetsAPendingRetryDoNothingAndTheWatchGivesEverythingBack) {
  display.set_raw_motion_supported(false);
  {
    PointerWatch watch{ws};
    watch.watch_pointer(main, first);
    watch.unwatch_pointer(main, first);
    // Support is back before the retry comes due, so only the empty registry can keep it from
    // registering.
    display.set_raw_motion_supported(true);
    loop.advance(1s);
    EXPECT_FALSE(watch.raw_registered()) << "nothing is watched any more";
    // Watching again registers at once, without waiting for a retry.
    watch.watch_pointer(main, first);
    EXPECT_TRUE(display.raw_motion_selected());
  }
  // The inner scope has ended the watch, while the client and the display live on in the fixture
  // to show what is left.
  EXPECT_FALSE(display.raw_motion_selected()) << "the watch's end stops raw motion";
  ASSERT_EQ(display.activate(other), ERROR_SUCCESS);
  loop.run_until_idle();
  // The list was not cleared in this test, so it also shows that the steps before made no call.
  EXPECT_TRUE(calls.empty()) << "its hooks are gone";
}

}  // namespace pointer_watch_test
