// The download tick slot on a UI thread of its own: idle until a tick is stored, idle again once it ran or was
// cancelled, a second store dropping the first tick unrun, the tick's body against a manager that may be gone, and
// the manager's scheduling of its one-shot timer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/engine/download_tick.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace download_tick_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using nomvel::platform::win32::kNoWindow;
using nomvel::platform::win32::UINT_PTR;
using ui_thread::on_ui_thread;

// The thread's timers with the download tick's procedure.
struct TickThread : timer_thread::TimerThread {
  UINT_PTR start_tick() { return windows.SetTimer(kNoWindow, 0, 1'000, fire_download_tick); }
};

// A download manager that records its own tick as the real one does and counts its periodic work.
class CountingManager final : public DownloadTickOwner {
 public:
  std::optional<UINT_PTR> take_tick_timer() override { return std::exchange(timer, std::nullopt); }
  void run_periodic_work() override { ++work_runs; }
  std::optional<UINT_PTR> timer;
  int work_runs = 0;
};

TEST(DownloadTickSlot, IdleUntilStoredAndAgainOnceTheTickRanOrWasCancelled) {
  on_ui_thread([] {
    TickThread t;
    auto manager = std::make_shared<CountingManager>();
    EXPECT_TRUE(download_tick_idle()) << "a fresh slot";

    const UINT_PTR first = t.start_tick();
    manager->timer = first;
    store_download_tick(first, manager);
    EXPECT_FALSE(download_tick_idle());
    t.loop.advance(1s);
    EXPECT_EQ(manager->work_runs, 1);
    EXPECT_EQ(manager->timer, std::nullopt) << "the tick emptied the manager's record";
    EXPECT_EQ(t.loop.pending_timers(), 0u);
    EXPECT_TRUE(download_tick_idle());

    const UINT_PTR second = t.start_tick();
    store_download_tick(second, manager);
    EXPECT_FALSE(download_tick_idle());
    cancel_download_tick(second);
    EXPECT_TRUE(download_tick_idle());
    t.loop.advance(5s);
    EXPECT_EQ(manager->work_runs, 1) << "a cancelled tick never runs";
  });
}

TEST(DownloadTickSlot, StoringTwiceDropsTheFirstTickUnrunAndKeepsTheSecondId) {
  on_ui_thread([] {
    TickThread t;
    auto first_manager = std::make_shared<CountingManager>();
    auto second_manager = std::make_shared<CountingManager>();
    const UINT_PTR first = t.start_tick();
    store_download_tick(first, first_manager);
    const UINT_PTR second = t.start_tick();
    store_download_tick(second, second_manager);
    EXPECT_EQ(timer_cells::download_tick().try_borrow()->timer_id, second);
    EXPECT_EQ(first_manager.use_count(), 1) << "the first tick was dropped with its hold on the manager";
    t.loop.advance(1s);
    EXPECT_EQ(first_manager->work_runs, 0);
    EXPECT_EQ(second_manager->work_runs, 1);
    EXPECT_TRUE(download_tick_idle());
  });
}

TEST(DownloadTickSlot, ATickWhoseManagerIsGoneDoesNothing) {
  on_ui_thread([] {
    TickThread t;
    auto manager = std::make_shared<CountingManager>();
    const UINT_PTR id = t.start_tick();
    store_download_tick(id, manager);
    manager.reset();
    t.loop.advance(1s);
    EXPECT_TRUE(download_tick_idle());
    EXPECT_EQ(t.loop.pending_timers(), 0u) << "the firing killed the timer all the same";
  });
}

void ask_idle_while_the_slot_is_held() {
  on_ui_thread([] {
    auto held = timer_cells::download_tick().try_borrow_mut();
    (void)download_tick_idle();
  });
}

void store_while_the_slot_is_read() {
  on_ui_thread([] {
    auto held = timer_cells::download_tick().try_borrow();
    store_download_tick(1, {});
  });
}

TEST(DownloadTickSlotDeathTest, ABorrowedSlotIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ask_idle_while_the_slot_is_held(), "download tick slot");
  EXPECT_DEATH(store_while_the_slot_is_read(), "download tick slot");
}

// The manager's scheduling: the timer runs after the asked wait (at least 10 ms) and then once only; a wait past 32
// bits of milliseconds, or no window system to arm it in, schedules nothing.
TEST(DownloadTickSchedule, ATickRunsOnceAfterItsWaitOfAtLeastTenMilliseconds) {
  on_ui_thread([] {
    struct Case {
      std::chrono::nanoseconds wait;
      std::chrono::milliseconds elapse;
    };
    for (const Case& c : {Case{200ms, 200ms}, Case{0ns, 10ms}, Case{3ms, 10ms}, Case{1500ms, 1500ms}}) {
      SCOPED_TRACE(c.wait.count());
      TickThread t;
      auto manager = std::make_shared<CountingManager>();
      const auto timer = schedule_download_tick(c.wait, manager);
      ASSERT_TRUE(timer);
      manager->timer = timer;
      EXPECT_EQ(t.next_elapse(), c.elapse);
      EXPECT_FALSE(download_tick_idle());
      t.loop.advance(c.elapse - 1ms);
      EXPECT_EQ(manager->work_runs, 0);
      t.loop.advance(1ms);
      EXPECT_EQ(manager->work_runs, 1);
      t.loop.advance(10s);
      EXPECT_EQ(manager->work_runs, 1) << "one-shot";
      EXPECT_TRUE(download_tick_idle());
    }
    TickThread t;
    auto manager = std::make_shared<CountingManager>();
    EXPECT_FALSE(schedule_download_tick(std::chrono::hours(24 * 50), manager)) << "past 32 bits of milliseconds";
    EXPECT_TRUE(download_tick_idle());
  });
  on_ui_thread([] {
    auto manager = std::make_shared<CountingManager>();
    EXPECT_FALSE(schedule_download_tick(200ms, manager)) << "no window system bound";
    EXPECT_TRUE(download_tick_idle());
  });
}

}  // namespace download_tick_test
