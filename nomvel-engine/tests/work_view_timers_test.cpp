// The timed steps of a Work resource view on the thread's native timer table.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace work_view_timers_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using timer_thread::TimerThread;
using ui_thread::on_ui_thread;

TEST(PlacementTimer, ArmsOneHundredMillisecondRetryOnceAndAgainAfterItFired) {
  on_ui_thread([] {
    TimerThread t;
    auto timer = std::make_shared<PlacementTimer>();
    int wakes = 0;
    ASSERT_TRUE(arm_placement_timer(timer, [&] { ++wakes; }));
    EXPECT_EQ(t.next_elapse(), 100ms);
    const NativeTimerHandle first = timer->handle;
    // Armed: nothing more is armed.
    ASSERT_TRUE(arm_placement_timer(timer, [&] { ++wakes; }));
    EXPECT_EQ(timer->handle, first);
    EXPECT_EQ(t.timers(), 1u);
    t.clock.advance(100ms);
    t.tick(first.timer_id);
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(timer->armed);
    ASSERT_TRUE(arm_placement_timer(timer, [&] { ++wakes; }));
    EXPECT_NE(timer->handle, first);
  });
}

TEST(PlacementTimer, AFullTableAnswersFalseAndLeavesTheRetryUnarmed) {
  on_ui_thread([] {
    TimerThread t;
    for (std::size_t i = kReservedTimerSlots; i < kNativeTimerSlots; ++i) {
      ASSERT_TRUE(arm_native_timeout(NativeTimerPool::General, 5s, [] {}).has_value());
    }
    auto timer = std::make_shared<PlacementTimer>();
    EXPECT_FALSE(arm_placement_timer(timer, [] {}));
    EXPECT_FALSE(timer->armed);
    EXPECT_EQ(t.timers(), kNativeTimerSlots - kReservedTimerSlots);
  });
}

}  // namespace work_view_timers_test
