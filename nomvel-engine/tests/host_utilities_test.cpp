/*
 * Exercises four host helpers: a completion slot that fires its callable once, the diagnostic line
 * that moves from standard error to a sink, the list of changed views, and the hand-over of
 * finished constructions with their reservations. The construction tests pass a fake record and a
 * fake ledger to hand_over_completed_construction, then drain the result with
 * take_completed_constructions. That list belongs to the thread that uses it, so filling, checking
 * and draining happen inside one on_ui_thread call. Tests that set process-wide state or end the
 * program run as death tests, in a process of their own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/thread_cells.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/engine/host_utilities.hpp"
#include "ui_thread.hpp"

namespace host_utilities_test {

using namespace nomvel::engine;
using ui_thread::on_ui_thread;

// ---- completion slots ----------------------------------------------------------------------------------------------

TEST(CompletionSlot, TwoCompletionsRunTheCallableOnceAlsoWhenTheLockIsPoisoned) {
  for (const bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned);
    CompletionSlot slot;
    std::vector<std::uint32_t> statuses;
    slot.with([&](std::optional<CompletionCallback>& held) {
      held.emplace([&statuses](std::uint32_t status) { statuses.push_back(status); });
    });
    if (poisoned) {
      // An exception that leaves with() marks the lock as poisoned. The callable stored before it
      // is still in the slot and must still be run.
      EXPECT_THROW(
          static_cast<void>(slot.with([](std::optional<CompletionCallback>&) { throw std::runtime_error("failed"); })),
          std::runtime_error);
      ASSERT_TRUE(slot.poisoned());
    }
    // The first completion takes the callable out of the slot, so status 9 finds it empty and is
    // dropped.
    take_and_fire_callback(slot, 7);
    take_and_fire_callback(slot, 9);
    EXPECT_EQ(statuses, (std::vector<std::uint32_t>{7}));
  }
}

TEST(CompletionSlot, TheCallableRunsAfterTheLockIsReleasedAndMayFillTheSlotAgain) {
  CompletionSlot slot;
  std::vector<std::uint32_t> statuses;
  slot.with([&](std::optional<CompletionCallback>& held) {
    // Status 1 reaches this callable, which stores another one in the slot it was just taken from.
    // Status 2 then reaches that second callable, which gives the list 1, 2.
    held.emplace([&](std::uint32_t status) {
      statuses.push_back(status);
      // Taking the lock here would deadlock if the completion still held it.
      slot.with([&](std::optional<CompletionCallback>& again) {
        again.emplace([&](std::uint32_t next) { statuses.push_back(next); });
      });
    });
  });
  // From another thread: completions arrive wherever the operation finished.
  auto thread = nomvel::base::Thread::start("completion", [&] { take_and_fire_callback(slot, 1); });
  ASSERT_TRUE(thread.has_value());
  // Waits without a deadline. The second completion starts after the first has ended, so the two
  // threads never write the status list at the same time.
  ASSERT_TRUE(thread->join_until(nomvel::platform::Clock::time_point::max()).has_value());
  take_and_fire_callback(slot, 2);
  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{1, 2}));
}

// ---- the engine's diagnostic line ------------------------------------------------------------------------------------

TEST(EngineDiagnosticsDeathTest, LinesGoToStandardErrorUntilTheSinkIsInstalledAndThenToItAlone) {
  // A fresh process: the sink is set once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports through its exit code: 0 when all the conditions hold. The second
  // sink would abort if it ever received a line, which is a different ending and fails the test
  // too.
  EXPECT_EXIT(
      {
        std::vector<std::string> sunk;
        testing::internal::CaptureStderr();
        nomvel::base::write_engine_diagnostic("engine: before the sink");
        const bool installed = nomvel::base::install_engine_diagnostic_sink(
            [&sunk](std::string_view line) { sunk.emplace_back(line); });
        const bool again = nomvel::base::install_engine_diagnostic_sink([](std::string_view) { std::abort(); });
        nomvel::base::write_engine_diagnostic("engine: after the sink");
        const std::string written = testing::internal::GetCapturedStderr();
        const bool ok = installed && !again && written == "engine: before the sink\n" &&
                        sunk == std::vector<std::string>{"engine: after the sink"};
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- presentation changes ----------------------------------------------------------------------------------------

struct ChangeCase {
  // Only the first entries, as many as the changes count says, are used. The rest are zero and
  // would otherwise be read as a view numbered 0.
  std::uint64_t views[4];
  std::size_t changes;
  std::uint64_t listed[2];
  std::size_t entries;
};
// Views 2, 1, 2, 1 give the list 2, 1: repeats are dropped and the order is that of the first
// change, not of the numbers.
constexpr ChangeCase kChanges[] = {
    {{1, 1, 1}, 3, {1}, 1},
    {{2, 1, 2, 1}, 4, {2, 1}, 2},
    {{1, 2}, 2, {1, 2}, 2},
};

TEST(PresentationChanges, EachViewIsListedOnceAtItsFirstChange) {
  for (const auto& c : kChanges) {
    EngineHost host{PreparedHostInputs{}};
    std::vector<PresentationChange> changes;
    for (std::size_t i = 0; i < c.changes; ++i) queue_presentation_change(host, ViewKey{0, c.views[i]}, changes);
    std::vector<PresentationChange> expected;
    for (std::size_t i = 0; i < c.entries; ++i) expected.push_back({kPresentationChanged, ViewKey{0, c.listed[i]}});
    EXPECT_EQ(changes, expected);
  }
}

// ---- finished constructions ----------------------------------------------------------------------------------------

class FakePending final : public PendingConstruction {
 public:
  ViewKey key;
  std::optional<FinishedConstruction> result;
  std::optional<NativeReservation> reservation;

  ViewKey view() const override { return key; }
  // Exchanging with an empty value gives the result away once, so a second take would find none.
  // The reservation works the same way, which lets the test see whether it was taken.
  std::optional<FinishedConstruction> take_finished_construction() override { return std::exchange(result, {}); }
  std::optional<NativeReservation> take_reservation() override { return std::exchange(reservation, {}); }
};

class FakeLedger final : public ReservationLedger {
 public:
  std::uint8_t answer = kReservationMoved;
  std::vector<std::uint8_t> targets;

  std::uint8_t move_reservation_class(NativeReservation& reservation, std::uint8_t target_class) override {
    targets.push_back(target_class);
    // Only a successful move changes the reservation. Other answers leave its class as it was, and
    // the code under test has to mark the failure itself.
    if (answer == kReservationMoved) reservation.reservation_class = target_class;
    return answer;
  }
};

enum class Account : std::uint8_t { None, Live, Released };
struct HandOverCase {
  bool has_result;
  Account account;
  std::uint8_t ledger_answer;
  bool appended;
  bool asked_ledger;
  bool moved;
  bool failed;
};
// Without a result nothing is taken and the ledger is not asked. With one, the construction is
// always listed, even if the ledger refuses; the refusal shows up as the failed mark on its
// reservation. A released or absent reservation skips the ledger and is not a failure.
constexpr HandOverCase kHandOvers[] = {
    {false, Account::Live, kReservationMoved, false, false, false, false},
    {true, Account::Live, kReservationMoved, true, true, true, false},
    {true, Account::Live, kReservationGone, true, true, false, true},
    {true, Account::Live, kConstructedReservationClass, true, true, false, true},  // the class is full
    {true, Account::Released, kReservationMoved, true, false, false, false},
    {true, Account::None, kReservationMoved, true, false, false, false},
};

TEST(CompletedConstructionHandOver, TheAccountMovesToTheConstructedClassOrIsMarkedFailed) {
  for (const auto& c : kHandOvers) {
    SCOPED_TRACE(testing::Message() << c.has_result << static_cast<int>(c.account) << int{c.ledger_answer});
    on_ui_thread([&c] {
      FakePending pending;
      pending.key = ViewKey{5, 6};
      if (c.has_result) pending.result.emplace();
      if (c.account != Account::None)
        pending.reservation = NativeReservation{11, 0, c.account == Account::Released, false};
      FakeLedger ledger;
      ledger.answer = c.ledger_answer;

      hand_over_completed_construction(pending, ledger);

      const auto list = take_completed_constructions();
      EXPECT_FALSE(construction_list_failed());
      EXPECT_EQ(ledger.targets, c.asked_ledger ? std::vector<std::uint8_t>{kConstructedReservationClass}
                                               : std::vector<std::uint8_t>{});
      if (!c.appended) {
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(pending.reservation.has_value()) << "the account stays with a record that has no result";
        // Leaves only the lambda for this case, so the loop goes on with the next one.
        return;
      }
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].view, (ViewKey{5, 6}));
      EXPECT_EQ(list[0].reservation_moved, c.moved);
      EXPECT_FALSE(pending.reservation.has_value());
      if (c.account == Account::None) {
        EXPECT_FALSE(list[0].reservation.has_value());
      } else {
        ASSERT_TRUE(list[0].reservation.has_value());
        EXPECT_EQ(list[0].reservation->failed, c.failed);
      }
    });
  }
}

TEST(CompletedConstructionHandOver, ANinthOrABorrowedListIsRefusedWithTheFailureFlag) {
  FakeLedger ledger;
  const auto hand_over = [&ledger](std::uint64_t n) {
    FakePending pending;
    pending.key = ViewKey{0, n};
    // No reservation is set, so the ledger plays no part here and the list alone decides.
    pending.result.emplace();
    hand_over_completed_construction(pending, ledger);
  };
  on_ui_thread([&] {
    for (std::uint64_t i = 0; i < kCompletedConstructionLimit; ++i) hand_over(i);
    EXPECT_FALSE(construction_list_failed());
    // Numbers 0 to 7 filled the list, so this is the ninth. It must raise the flag and be dropped,
    // and the last entry below is still number 7.
    hand_over(8);
    EXPECT_TRUE(construction_list_failed());
    const auto list = take_completed_constructions();
    ASSERT_EQ(list.size(), kCompletedConstructionLimit);
    EXPECT_EQ(list.back().view, (ViewKey{0, kCompletedConstructionLimit - 1}));
  });
  on_ui_thread([&] {
    {
      // The borrow lasts to the end of the inner block, so the hand-over finds the list in use. It
      // is given back before the list is taken, which then has to be empty.
      auto held = host_cells::constructions().try_borrow();
      hand_over(1);
    }
    EXPECT_TRUE(construction_list_failed());
    EXPECT_TRUE(take_completed_constructions().empty());
  });
}

// Made before the host's cells on the UI thread, so the thread's end destroys it after them.
struct LateHandOff {
  ~LateHandOff() { hand_off_completed_construction(CompletedConstruction()); }
};

TEST(CompletedConstructionHandOverDeathTest, AHandOffAfterTheThreadsTeardownStopsTheProgram) {
  EXPECT_DEATH(on_ui_thread([] {
                 static thread_local LateHandOff late;
                 // Reaching the list creates the thread's cells after the object above.
                 // Thread-local objects are destroyed in reverse order, so that object's
                 // destructor hands off when the cells are already gone.
                 static_cast<void>(take_completed_constructions());
               }),
               "used after the UI thread's teardown");
}

}  // namespace host_utilities_test
