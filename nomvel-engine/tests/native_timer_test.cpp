/*
 * Runs one-shot native timeouts and the download tick against a simulated window system and clock,
 * with the test bodies passed to on_ui_thread. Callbacks share a Witness with the test, which can
 * still read it after the callback is gone to learn whether it ran or was destroyed unrun. Time
 * moves in two ways: t.loop.advance delivers ticks as timers come due, while t.clock.advance
 * followed by t.tick delivers one chosen tick at a chosen moment. The timer table and the download
 * slot are borrow cells, and some tests hold a borrow so that the code under test finds them busy.
 * A TimerThread has to exist before anything is armed, because arming is refused without a window
 * system.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "timeout/timer_cells.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace native_timer_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using nomvel::platform::win32::kNoWindow;
using nomvel::platform::win32::UINT_PTR;
using nomvel::platform::win32::WM_TIMER;
using ui_thread::on_ui_thread;

using timer_thread::TimerThread;

// Records whether a callback ran and whether it was dropped (destroyed) without running.
struct Witness {
  int runs = 0;
  bool dropped = false;
};
// Move-only, since declaring the move constructor removes the copies. However often arming moves
// the callback along, only the last instance reports to the witness.
struct WitnessedCallback {
  std::shared_ptr<Witness> witness;
  bool moved_from = false;
  explicit WitnessedCallback(std::shared_ptr<Witness> w) : witness(std::move(w)) {}
  // The pointer is copied so both sides refer to the same witness; the flag is what silences the
  // source's destructor. Without it, the first move would already count as a drop.
  WitnessedCallback(WitnessedCallback&& other) noexcept : witness(other.witness) { other.moved_from = true; }
  ~WitnessedCallback() {
    // A callback that ran is destroyed too, so the run count keeps a normal end from being
    // recorded as a drop.
    if (!moved_from && witness->runs == 0) witness->dropped = true;
  }
  void operator()() { ++witness->runs; }
};

// The callback is passed as a temporary, so after a refusal no instance of it is left when this
// returns and the caller can check dropped at once.
std::optional<NativeTimerHandle> arm(NativeTimerPool pool, std::chrono::nanoseconds delay,
                                     const std::shared_ptr<Witness>& witness) {
  return arm_native_timeout(pool, delay, WitnessedCallback(witness));
}

struct ElapseCase {
  std::int64_t delay_ns;
  std::int64_t elapse_ms;  // 0: refused
};
// Rounding up comes with a floor of ten: 1 ns becomes 1 ms and is raised to 10, 10'500'000 ns
// (10.5 ms) becomes 11, and 11'000'000 ns stays 11. Zero and negative delays are refused, not
// raised to the floor.
constexpr ElapseCase kElapses[] = {
    {0, 0},
    {-1'000'000, 0},
    {1'000'000, 10},
    {1, 10},
    {10'000'000, 10},
    {10'500'000, 11},
    {11'000'000, 11},
    {5'000'000'000, 5'000},
    {4'294'967'296'000'000, 0},  // 2^32 ms does not fit the elapse
};

TEST(NativeTimerArming, TheElapseIsWholeMillisecondsRoundedUpAtLeastTen) {
  for (const auto& c : kElapses) {
    SCOPED_TRACE(c.delay_ns);
    // The thread ends before on_ui_thread returns and takes its timer table with it, so a timeout
    // left pending by one row cannot be seen by the next.
    on_ui_thread([&c] {
      TimerThread t;
      auto witness = std::make_shared<Witness>();
      const auto handle = arm(NativeTimerPool::General, std::chrono::nanoseconds(c.delay_ns), witness);
      if (c.elapse_ms == 0) {
        EXPECT_FALSE(handle.has_value());
        EXPECT_EQ(t.timers(), 0u) << "no SetTimer for a refused delay";
        EXPECT_TRUE(witness->dropped);
      } else {
        ASSERT_TRUE(handle.has_value());
        EXPECT_EQ(t.next_elapse(), std::chrono::milliseconds(c.elapse_ms));
      }
    });
  }
}

// The 1 ms delay is raised to an elapse of 10 ms, so nothing arrives at 9 ms and the first tick,
// at 10 ms, is already past the deadline. The last 100 ms would bring ten more ticks if the timer
// were still alive.
TEST(NativeTimerArming, AOneMillisecondTimeoutFiresOnTheFirstTickOfTheLoop) {
  on_ui_thread([] {
    TimerThread t;
    auto witness = std::make_shared<Witness>();
    ASSERT_TRUE(arm(NativeTimerPool::General, 1ms, witness).has_value());
    t.loop.advance(9ms);
    EXPECT_EQ(witness->runs, 0);
    t.loop.advance(1ms);
    EXPECT_EQ(witness->runs, 1);
    EXPECT_EQ(t.timers(), 0u) << "the one-shot timeout kills its periodic timer";
    t.loop.advance(100ms);
    EXPECT_EQ(witness->runs, 1);
  });
}

TEST(NativeTimerArming, AFullReservedPoolRefusesBeforeSetTimerAndLeavesTheGeneralPoolOpen) {
  on_ui_thread([] {
    TimerThread t;
    std::vector<NativeTimerHandle> handles;
    // Nothing advances the clock in this test, so each 5 s timeout stays pending and keeps its
    // slot.
    for (std::size_t i = 0; i < kReservedTimerSlots; ++i) {
      auto handle = arm(NativeTimerPool::Reserved, 5s, std::make_shared<Witness>());
      ASSERT_TRUE(handle.has_value());
      handles.push_back(*handle);
    }
    auto refused = std::make_shared<Witness>();
    EXPECT_FALSE(arm(NativeTimerPool::Reserved, 5s, refused).has_value());
    EXPECT_TRUE(refused->dropped);
    // The count still equals the number of filled slots, so the refused arming left no timer
    // behind.
    EXPECT_EQ(t.timers(), kReservedTimerSlots);
    EXPECT_TRUE(arm(NativeTimerPool::General, 5s, std::make_shared<Witness>()).has_value());
    // A freed reserved slot takes armings again.
    cancel_native_timer(handles.front());
    EXPECT_TRUE(arm(NativeTimerPool::Reserved, 5s, std::make_shared<Witness>()).has_value());
  });
}

TEST(NativeTimerArming, AFullGeneralPoolRefusesAsWell) {
  on_ui_thread([] {
    TimerThread t;
    // Only the number of rounds matters here: the general pool has the slots that remain once the
    // reserved ones are taken off the table.
    for (std::size_t i = kReservedTimerSlots; i < kNativeTimerSlots; ++i)
      ASSERT_TRUE(arm(NativeTimerPool::General, 5s, std::make_shared<Witness>()).has_value());
    EXPECT_FALSE(arm(NativeTimerPool::General, 5s, std::make_shared<Witness>()).has_value());
    EXPECT_EQ(t.timers(), kNativeTimerSlots - kReservedTimerSlots);
    // The pools are separate in this direction too: a full general pool does not use up reserved
    // slots.
    EXPECT_TRUE(arm(NativeTimerPool::Reserved, 5s, std::make_shared<Witness>()).has_value());
  });
}

// (A deadline past the clock's range is refused as well, but the 32-bit elapse keeps a real clock from reaching it.)
enum class Refusal : std::uint8_t { TableBorrowed, SequenceExhausted, NoWindowSystem };
constexpr Refusal kRefusals[] = {Refusal::TableBorrowed, Refusal::SequenceExhausted, Refusal::NoWindowSystem};

TEST(NativeTimerArming, RefusalsDropTheCallbackUnrunAndLeaveNoTimer) {
  for (const Refusal refusal : kRefusals) {
    SCOPED_TRACE(static_cast<int>(refusal));
    on_ui_thread([refusal] {
      // Held by pointer so that the NoWindowSystem case can destroy it halfway through the test.
      auto t = std::make_unique<TimerThread>();
      // Declared outside the switch so that the borrow lasts until the arming below; inside the
      // case it would end too early and the table would be free again.
      BorrowCell<timer_cells::TimerTable>::Mut held;
      switch (refusal) {
        case Refusal::TableBorrowed: held = timer_cells::table().try_borrow_mut(); break;
        case Refusal::SequenceExhausted:
          // The borrow is a temporary that ends with this statement, so the arming below is
          // refused for the sequence and not for a busy table.
          timer_cells::table().try_borrow_mut()->next_sequence = std::numeric_limits<std::uint64_t>::max();
          break;
        case Refusal::NoWindowSystem: {
          // This case needs its own witness and an early return, because once t is reset the
          // shared checks below could no longer ask it for its timers.
          auto loose = std::make_shared<Witness>();
          t.reset();
          EXPECT_FALSE(arm(NativeTimerPool::General, 5ms, loose).has_value());
          EXPECT_TRUE(loose->dropped);
          return;
        }
      }
      auto witness = std::make_shared<Witness>();
      EXPECT_FALSE(arm(NativeTimerPool::General, 5ms, witness).has_value());
      EXPECT_TRUE(witness->dropped);
      EXPECT_EQ(t->timers(), 0u);
    });
  }
}

TEST(NativeTimerArming, TheLastSequenceBeforeTheLargestValueIsStillHandedOut) {
  on_ui_thread([] {
    TimerThread t;
    // The largest value is never handed out; it marks the sequence as used up. Starting at the
    // largest value minus one, the first arming gets that number and moves the counter to the end,
    // so the second arming is refused.
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 1;
    timer_cells::table().try_borrow_mut()->next_sequence = last;
    const auto handle = arm(NativeTimerPool::General, 5ms, std::make_shared<Witness>());
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->sequence, last);
    EXPECT_FALSE(arm(NativeTimerPool::General, 5ms, std::make_shared<Witness>()).has_value());
  });
}

TEST(NativeTimerArming, ARefusalAfterSetTimerKillsTheNewTimer) {
  on_ui_thread([] {
    TimerThread t;
    auto first = std::make_shared<Witness>();
    const auto handle = arm(NativeTimerPool::General, 20ms, first);
    ASSERT_TRUE(handle.has_value());
    // Someone kills the table's timer behind its back: SetTimer hands the same id out again, which the table
    // still holds, so the new arming is not stored.
    ASSERT_TRUE(t.windows.KillTimer(kNoWindow, handle->timer_id));
    auto second = std::make_shared<Witness>();
    EXPECT_FALSE(arm(NativeTimerPool::General, 20ms, second).has_value());
    EXPECT_TRUE(second->dropped);
    // The first timer was killed by hand and the second by the refused arming, so none is left,
    // although the table still holds the first timeout.
    EXPECT_EQ(t.timers(), 0u);
    t.clock.advance(20ms);
    // t.tick delivers a tick for an id even when no timer with it is alive. The first callback
    // still runs at its 20 ms deadline, which shows that the refusal left its table entry alone.
    t.tick(handle->timer_id);
    EXPECT_EQ(first->runs, 1);
  });
}

struct TickCase {
  std::int64_t before_deadline_ms;
  bool fires;
};
// The boundary lies between 33 and 32. With a 100 ms timeout, 33 puts the tick at 67 ms, which is
// too early, and 32 puts it at 68 ms, which fires. A negative value is a late tick: -500 means 600
// ms after arming.
constexpr TickCase kTicks[] = {{40, false}, {33, false}, {32, true}, {20, true}, {0, true}, {-500, true}};

TEST(NativeTimerFiring, ATickWithin32MillisecondsOfTheDeadlineFires) {
  for (const auto& c : kTicks) {
    SCOPED_TRACE(c.before_deadline_ms);
    on_ui_thread([&c] {
      TimerThread t;
      auto witness = std::make_shared<Witness>();
      const auto handle = arm(NativeTimerPool::General, 100ms, witness);
      ASSERT_TRUE(handle.has_value());
      t.clock.advance(std::chrono::milliseconds(100 - c.before_deadline_ms));
      t.tick(handle->timer_id);
      EXPECT_EQ(witness->runs, c.fires ? 1 : 0);
      EXPECT_EQ(t.timers(), c.fires ? 0u : 1u);
      if (!c.fires) {
        // An early tick waits for a later one.
        t.clock.advance(std::chrono::milliseconds(c.before_deadline_ms));
        t.tick(handle->timer_id);
        EXPECT_EQ(witness->runs, 1);
        EXPECT_EQ(t.timers(), 0u);
      }
    });
  }
}

TEST(NativeTimerFiring, ACallbackMayArmAgain) {
  on_ui_thread([] {
    TimerThread t;
    std::optional<NativeTimerHandle> rearmed;
    auto second = std::make_shared<Witness>();
    // Arming is refused while the table is borrowed, so this passes only if the firing code has
    // let go of the table before it runs the callback. The new 50 ms count from the callback's run
    // at 10 ms, so the second one runs at 60 ms.
    ASSERT_TRUE(arm_native_timeout(NativeTimerPool::General, 10ms, [&] {
                  rearmed = arm(NativeTimerPool::General, 50ms, second);
                }).has_value());
    t.loop.advance(10ms);
    ASSERT_TRUE(rearmed.has_value());
    t.loop.advance(50ms);
    EXPECT_EQ(second->runs, 1);
  });
}

TEST(NativeTimerCancelling, ACancelledTimeoutIsKilledAndDroppedUnrun) {
  on_ui_thread([] {
    TimerThread t;
    auto witness = std::make_shared<Witness>();
    const auto handle = arm(NativeTimerPool::Reserved, 10ms, witness);
    ASSERT_TRUE(handle.has_value());
    cancel_native_timer(*handle);
    EXPECT_TRUE(witness->dropped);
    EXPECT_EQ(t.timers(), 0u);
    // A second cancel with the same handle has to be harmless, since the handle's entry is already
    // gone.
    cancel_native_timer(*handle);
    t.loop.advance(1s);
    EXPECT_EQ(witness->runs, 0);
  });
}

TEST(NativeTimerCancelling, AFiredHandleNeverKillsTheArmingThatReusedItsId) {
  on_ui_thread([] {
    TimerThread t;
    const auto first = arm(NativeTimerPool::General, 10ms, std::make_shared<Witness>());
    ASSERT_TRUE(first.has_value());
    t.loop.advance(10ms);
    auto witness = std::make_shared<Witness>();
    const auto second = arm(NativeTimerPool::General, 30ms, witness);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->timer_id, first->timer_id) << "Windows hands the killed id out again";
    // Both handles carry the same timer id, so a cancel that went by the id alone would kill the
    // second timeout. Each arming takes a new sequence number, and that differs between the two.
    cancel_native_timer(*first);
    EXPECT_EQ(t.timers(), 1u) << "no KillTimer for a handle that already fired";
    t.loop.advance(30ms);
    EXPECT_EQ(witness->runs, 1);
  });
}

TEST(NativeTimerFiring, AnOrphanTickKillsItsTimer) {
  on_ui_thread([] {
    TimerThread t;
    // Set directly, without arming, so the table has no entry for this id. The tick must kill the
    // timer itself, because a periodic timer that belongs to nobody would go on ticking.
    const UINT_PTR id = t.windows.SetTimer(kNoWindow, 0, 10, fire_native_timer);
    ASSERT_NE(id, 0u);
    t.tick(id);
    EXPECT_EQ(t.timers(), 0u);
  });
}

TEST(NativeTimerFiring, ATickWhileTheTableIsBorrowedReturnsAndTicksAgain) {
  on_ui_thread([] {
    TimerThread t;
    auto witness = std::make_shared<Witness>();
    ASSERT_TRUE(arm(NativeTimerPool::General, 10ms, witness).has_value());
    {
      // Even a shared borrow is enough to stop the firing code, which has to take the entry out of
      // the table. The timer is periodic, so the tick lost at 10 ms is followed by another at 20
      // ms, after this scope has released the borrow.
      auto held = timer_cells::table().try_borrow();
      t.loop.advance(10ms);
      EXPECT_EQ(witness->runs, 0);
      EXPECT_EQ(t.timers(), 1u) << "the timer keeps running";
    }
    t.loop.advance(10ms);
    EXPECT_EQ(witness->runs, 1);
  });
}

// What the thread saw after its table was destroyed.
struct AfterTeardown {
  bool pending_dropped = false;
  bool pending_ran = false;
  std::size_t timers_before_tick = 0;
  std::size_t timers_after_tick = 0;
  // Starts at the failing value, so a probe that never ran cannot pass the check.
  bool armed = true;
  bool armed_callback_dropped = false;
};

// Made before the table on the UI thread, so the thread's end destroys it after the table.
struct TeardownProbe {
  explicit TeardownProbe(AfterTeardown& seen) : seen(seen) {}
  // The body runs before the members are destroyed, so the fake window system in t still works
  // although the table is gone. The order matters: the timers are counted first, then cancelling
  // and arming are tried, and the late tick comes last because it kills the timer that was
  // counted.
  ~TeardownProbe() {
    seen.pending_dropped = pending->dropped;
    seen.pending_ran = pending->runs != 0;
    seen.timers_before_tick = t.timers();
    cancel_native_timer(*handle);
    auto late = std::make_shared<Witness>();
    seen.armed = arm(NativeTimerPool::General, 10ms, late).has_value();
    seen.armed_callback_dropped = late->dropped;
    t.clock.advance(1s);
    t.tick(handle->timer_id);
    seen.timers_after_tick = t.timers();
  }
  // Refers to a local of the test body, which outlives the probe because on_ui_thread returns only
  // after the thread has ended.
  AfterTeardown& seen;
  TimerThread t;
  // The probe keeps its own reference, so the result can still be read after the table has
  // destroyed the callback.
  std::shared_ptr<Witness> pending = std::make_shared<Witness>();
  std::optional<NativeTimerHandle> handle;
};

TEST(NativeTimerTeardown, TheThreadsEndDropsPendingCallbacksAndLateTicksOnlyKill) {
  AfterTeardown seen;
  on_ui_thread([&seen] {
    // Control has to pass here before the first arm call, since thread-local objects are destroyed
    // in the reverse order of their construction.
    static thread_local TeardownProbe probe(seen);
    probe.handle = arm(NativeTimerPool::General, 100ms, probe.pending);
    ASSERT_TRUE(probe.handle.has_value());
  });
  EXPECT_TRUE(seen.pending_dropped);
  EXPECT_FALSE(seen.pending_ran);
  EXPECT_EQ(seen.timers_before_tick, 1u) << "teardown issues no KillTimer";
  EXPECT_FALSE(seen.armed);
  EXPECT_TRUE(seen.armed_callback_dropped);
  EXPECT_EQ(seen.timers_after_tick, 0u);
}

TEST(NativeTimerSlotsDeathTest, ARangePastTheTableStopsTheProgram) {
  const auto insert = [](std::size_t first, std::size_t end) {
    insert_timer_slot(1, 1, {}, NativeTimerCallback([] {}), first, end);
  };
  // EXPECT_DEATH runs the call in a child process, so the program stop does not end the test run.
  // The first range ends one slot past the table; the second lies inside it but runs backwards.
  EXPECT_DEATH(insert(0, kNativeTimerSlots + 1), "slot range");
  EXPECT_DEATH(insert(20, 10), "slot range");
}

TEST(NativeTimerSlots, InsertingReportsEachOutcome) {
  on_ui_thread([] {
    // The range is half-open, so 0 to 1 is a single slot. Id 7 takes it, and id 8 then finds no
    // room in the same range.
    EXPECT_EQ(insert_timer_slot(7, 1, {}, NativeTimerCallback([] {}), 0, 1), TimerSlotInsert::Stored);
    EXPECT_EQ(insert_timer_slot(8, 2, {}, NativeTimerCallback([] {}), 0, 1), TimerSlotInsert::NotStored)
        << "range full";
    EXPECT_EQ(insert_timer_slot(7, 3, {}, NativeTimerCallback([] {}), 100, 144), TimerSlotInsert::NotStored)
        << "the id is live elsewhere in the table";
    EXPECT_EQ(insert_timer_slot(9, 4, {}, NativeTimerCallback(), 0, 144), TimerSlotInsert::Busy) << "no callback";
    // From here the outcome depends on the borrow alone: the id is unused, the callback is present
    // and the range has free slots.
    auto held = timer_cells::table().try_borrow();
    EXPECT_EQ(insert_timer_slot(9, 5, {}, NativeTimerCallback([] {}), 0, 144), TimerSlotInsert::Busy);
  });
}

// ---- the download tick ---------------------------------------------------------------------------------------------

void store_tick(UINT_PTR id, const std::shared_ptr<Witness>& witness) {
  auto slot = timer_cells::download_tick().try_borrow_mut();
  slot->timer_id = id;
  slot->callback.emplace(WitnessedCallback(witness));
}

// The slot must not be mutably borrowed when this is called, since the borrow is used without a
// check.
bool tick_pending() {
  auto slot = timer_cells::download_tick().try_borrow();
  return slot->callback.has_value();
}

TEST(DownloadTick, CancellingKillsTheGivenTimerAndForgetsOnlyItsOwnTick) {
  on_ui_thread([] {
    TimerThread t;
    const UINT_PTR stored = t.windows.SetTimer(kNoWindow, 0, 1'000, fire_download_tick);
    const UINT_PTR other = t.windows.SetTimer(kNoWindow, 0, 1'000, fire_download_tick);
    auto witness = std::make_shared<Witness>();
    store_tick(stored, witness);

    // The kill does not depend on the slot, but clearing the callback does: it needs a matching
    // id. This differs from cancel_native_timer, which kills nothing for a handle that has already
    // fired.
    cancel_download_tick(other);
    EXPECT_EQ(t.timers(), 1u);
    EXPECT_TRUE(tick_pending()) << "a slot holding another id is left alone";

    cancel_download_tick(stored);
    EXPECT_EQ(t.timers(), 0u);
    EXPECT_FALSE(tick_pending());
    EXPECT_TRUE(witness->dropped);
  });
}

TEST(DownloadTick, OnlyATickOfTheStoredIdFires) {
  on_ui_thread([] {
    TimerThread t;
    const UINT_PTR stored = t.windows.SetTimer(kNoWindow, 0, 1'000, fire_download_tick);
    const UINT_PTR other = t.windows.SetTimer(kNoWindow, 0, 5'000, fire_download_tick);
    auto witness = std::make_shared<Witness>();
    store_tick(stored, witness);

    // Calls the timer procedure directly, so the clock stays at zero and neither timer comes due
    // on its own.
    fire_download_tick(kNoWindow, WM_TIMER, other, 0);
    EXPECT_EQ(witness->runs, 0);
    EXPECT_EQ(t.timers(), 2u) << "another id is not killed";
    {
      auto held = timer_cells::download_tick().try_borrow();
      // The stored timer ticks at 1 s and again at 2 s. The other one is due at 5 s, so it stays
      // out of both advances and is the one timer left at the end.
      t.loop.advance(1s);
      EXPECT_EQ(witness->runs, 0) << "a borrowed slot waits for the next tick";
    }
    t.loop.advance(1s);
    EXPECT_EQ(witness->runs, 1) << "no deadline: the first matching tick fires";
    EXPECT_EQ(t.timers(), 1u);
    EXPECT_FALSE(tick_pending());
  });
}

}  // namespace native_timer_test
