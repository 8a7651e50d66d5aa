/*
 * Checks two one-shot hand-overs between a waiting task and the side that wakes it. In a wake cell
 * the owner marks the cell armed and registers a single waker, after which a handle bound to one
 * page key may arm it once; steps out of that order close the cell. In a completion cell a waker
 * registers, the other side claims, sets an outcome and fires, and the result can then be taken
 * once. The fixtures count wakes, so the tests compare the number of wakes as well as the state
 * left behind.
 */
#include "nomvel/agentic/policy/wake_cells.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "policy/poisoned_lock.hpp"

namespace wake_cells_test {

using poisoned_lock_testing::poison;

namespace policy = nomvel::agentic::policy;
using nomvel::agentic::observation::PageRecordIdentity;
using policy::CompletionTake;
using policy::CompletionTaken;
using policy::TaskWaker;

// Different n give identities that differ in both the key's last byte and the sequence.
PageRecordIdentity key(std::uint8_t n) {
  PageRecordIdentity identity;
  identity.key[15] = n;
  identity.sequence = n;
  return identity;
}

struct CellFixture {
  std::shared_ptr<policy::WakeCell> cell = std::make_shared<policy::WakeCell>();
  int wakes = 0;
  int task = 0;
  // The address of task serves as the waker's identity, and the callback captures this, so a
  // fixture must stay where it was built.
  TaskWaker waker{&task, [this] { ++wakes; }};
  policy::WakeHandle handle{key(1), cell};

  // The owner's side: the cell armed and its task's waker registered.
  CellFixture& armed() {
    // The cell has to be marked armed by its owner before a handle can use it; the misuse cases
    // below show an unarmed cell being closed.
    cell->armed = 1;
    EXPECT_EQ(policy::register_cell_waker(*cell, waker), policy::kWakeCellIdle);
    return *this;
  }
};

TEST(WakeCell, TheHandleArmsOnceAndWakesTheOwnerOnce) {
  CellFixture f;
  f.armed();
  EXPECT_TRUE(policy::arm_handle_once(f.handle, key(1)));
  EXPECT_EQ(f.cell->state.load(), policy::kWakeCellArmed);
  EXPECT_EQ(f.wakes, 1);
  EXPECT_TRUE(policy::handle_cell_armed(f.handle, key(1)));
  // Asking with another page's key answers false but, unlike arming with it, leaves the cell
  // armed, as the next poll shows.
  EXPECT_FALSE(policy::handle_cell_armed(f.handle, key(2)));
  EXPECT_EQ(policy::cell_poll_state(*f.cell), policy::kWakeCellArmed);
  // The handle's later wakes find the wake already pending.
  EXPECT_TRUE(policy::wake_handle(f.handle));
  EXPECT_EQ(f.wakes, 1);
  // A second use closes the cell.
  EXPECT_FALSE(policy::arm_handle_once(f.handle, key(1)));
  EXPECT_EQ(f.cell->state.load(), policy::kWakeCellClosed);
  EXPECT_EQ(policy::cell_poll_state(*f.cell), policy::kWakeCellClosed);
}

TEST(WakeCell, EveryMisuseOfTheHandleClosesTheCellAndWakesItsOwner) {
  struct Case {
    const char* what;
    bool armed;
    bool waker;
    // Zero stands for the handle's own key(1); another value n asks with key(n).
    std::uint8_t other_key;
    std::uint8_t state_before;
    // 3 is the closed state. The values 2, 4 and 9 set beforehand survive the misuse, so closing
    // never overwrites an end already reached or a state of the owner's own.
    std::uint8_t state_after;
  };
  const std::vector<Case> cases = {
      {"another page", true, true, 2, 0, 3},
      {"an unarmed cell", false, true, 0, 0, 3},
      {"no waker", true, false, 0, 0, 3},
      {"a done cell stays done", true, true, 0, 2, 2},
      {"an owner's own state", true, true, 0, 4, 4},
      {"an owner's own state", true, true, 2, 9, 9},
  };
  for (const Case& c : cases) {
    CellFixture f;
    f.cell->armed = c.armed ? 1 : 0;
    if (c.waker) policy::register_cell_waker(*f.cell, f.waker);
    // Set after the waker is registered, so that registration still meets a fresh cell and only
    // the arming sees the prepared state.
    f.cell->state = c.state_before;
    EXPECT_FALSE(policy::arm_handle_once(f.handle, c.other_key ? key(c.other_key) : key(1))) << c.what;
    EXPECT_EQ(f.cell->state.load(), c.state_after) << c.what;
    EXPECT_EQ(f.wakes, c.waker ? 1 : 0) << c.what;
    // The wake is recorded even when there is no waker to call, which lets a later registration
    // deliver it.
    EXPECT_TRUE(f.cell->wake_pending.load()) << c.what;
  }
}

TEST(WakeCell, WakersAndPolls) {
  {
    // A second waker closes the cell, even one of the same task.
    CellFixture f;
    f.armed();
    EXPECT_EQ(policy::register_cell_waker(*f.cell, f.waker), policy::kWakeCellClosed);
    EXPECT_EQ(f.cell->state.load(), policy::kWakeCellClosed);
  }
  {
    // A handle never used wakes nobody.
    CellFixture f;
    f.armed();
    EXPECT_FALSE(policy::wake_handle(f.handle));
    EXPECT_EQ(f.wakes, 0);
  }
  {
    // Waking an owner without a waker closes the cell; with one it stays registered.
    CellFixture f;
    policy::wake_cell_owner(*f.cell);
    EXPECT_EQ(f.cell->state.load(), policy::kWakeCellClosed);
    CellFixture g;
    g.armed();
    policy::wake_cell_owner(*g.cell);
    policy::wake_cell_owner(*g.cell);
    // The owner's wake calls the waker both times, where repeated wakes through the handle are
    // folded into one.
    EXPECT_EQ(g.wakes, 2);
    EXPECT_EQ(g.cell->state.load(), policy::kWakeCellIdle);
  }
  {
    // A wake that came before the waker is delivered when it registers.
    CellFixture f;
    f.cell->armed = 1;
    // Fails and closes the cell because no waker is there yet, but leaves the wake pending.
    EXPECT_FALSE(policy::arm_handle_once(f.handle, key(1)));
    EXPECT_EQ(policy::register_cell_waker(*f.cell, f.waker), policy::kWakeCellClosed);
    // The late registration is told the cell is closed and is still woken, so its task cannot
    // sleep through the end.
    EXPECT_EQ(f.wakes, 1);
  }
  {
    // A poisoned lock reads as closed.
    CellFixture f;
    f.armed();
    poison(f.cell->waker);
    EXPECT_EQ(policy::cell_poll_state(*f.cell), policy::kWakeCellClosed);
    EXPECT_EQ(f.cell->state.load(), policy::kWakeCellClosed);
    // The waker was registered, yet behind a poisoned lock it no longer counts as a waiter.
    EXPECT_FALSE(policy::cell_has_waiter(*f.cell));
  }
  {
    // Done reads as done; armed without a waiter reads as closed.
    CellFixture f;
    f.cell->state = policy::kWakeCellDone;
    EXPECT_EQ(policy::cell_poll_state(*f.cell), policy::kWakeCellDone);
    f.cell->state = policy::kWakeCellArmed;
    // Nobody could have been woken for this armed state, so it is not believed.
    EXPECT_EQ(policy::cell_poll_state(*f.cell), policy::kWakeCellClosed);
  }
}

struct CompletionFixture {
  policy::CompletionCell cell;
  int wakes = 0;
  int task = 0;
  TaskWaker waker{&task, [this] { ++wakes; }};
};

// Reads the phase through the cell's lock without taking a step, so that looking does not move the
// cell on.
std::uint8_t phase_of(policy::CompletionCell& cell) {
  return cell.fields.recover([](policy::CompletionFields& f, bool) { return f.phase; });
}

TEST(CompletionCell, TheResultIsHandedOverOnce) {
  // Outcome 1 is taken as true and 2 as false; 3 - outcome below gives the opposite one, so the
  // refused second set would be visible if it replaced the first.
  for (const std::uint8_t outcome : {1, 2}) {
    CompletionFixture f;
    EXPECT_EQ(policy::register_completion_waker(f.cell, f.waker), 3);
    // Taking too early answers Unset and uses nothing up: the real take further down still
    // succeeds.
    EXPECT_EQ(policy::take_completion(f.cell), (CompletionTaken{CompletionTake::Unset, false}));
    EXPECT_EQ(policy::claim_completion(f.cell), 0);
    // The first claim answers 0 and a repeated one 2, without disturbing the claim already held.
    EXPECT_EQ(policy::claim_completion(f.cell), 2);
    EXPECT_TRUE(policy::set_completion(f.cell, outcome));
    EXPECT_FALSE(policy::set_completion(f.cell, 3 - outcome));
    EXPECT_TRUE(policy::fire_completion(f.cell));
    EXPECT_EQ(f.wakes, 1);
    EXPECT_EQ(phase_of(f.cell), policy::kCompletionFired);
    // Registration answers 3 while there is something to wait for and 0 once the cell has fired.
    EXPECT_EQ(policy::register_completion_waker(f.cell, f.waker), 0);
    EXPECT_EQ(policy::take_completion(f.cell), (CompletionTaken{CompletionTake::Taken, outcome == 1}));
    EXPECT_EQ(policy::take_completion(f.cell), (CompletionTaken{CompletionTake::Lost, false}));
  }
  {
    // Set without a claim: fired at once, taken once.
    CompletionFixture f;
    // With no waker registered there is nobody to wake, so setting the outcome fires the cell
    // without a claim or a separate fire.
    EXPECT_TRUE(policy::set_completion(f.cell, 2));
    EXPECT_EQ(phase_of(f.cell), policy::kCompletionFired);
    EXPECT_EQ(policy::take_completion(f.cell), (CompletionTaken{CompletionTake::Taken, false}));
    EXPECT_EQ(policy::take_completion(f.cell), (CompletionTaken{CompletionTake::Lost, false}));
  }
}

TEST(CompletionCell, OutOfOrderStepsAbandonIt) {
  {
    // The first outcome while a waker waits unclaimed.
    CompletionFixture f;
    EXPECT_EQ(policy::register_completion_waker(f.cell, f.waker), 3);
    // With a waker waiting, an outcome of 1 needs a claim first; without one it is refused and the
    // cell abandoned.
    EXPECT_FALSE(policy::set_completion(f.cell, 1));
    EXPECT_EQ(f.cell.abandoned.load(), 1);
    EXPECT_EQ(policy::take_completion(f.cell).kind, CompletionTake::Abandoned);
  }
  {
    // Firing an unset result.
    CompletionFixture f;
    EXPECT_EQ(policy::claim_completion(f.cell), 0);
    EXPECT_FALSE(policy::fire_completion(f.cell));
    EXPECT_EQ(phase_of(f.cell), policy::kCompletionAbandoned);
    EXPECT_EQ(f.cell.abandoned.load(), 1);
    EXPECT_EQ(f.wakes, 0);
  }
  {
    // A second waker is refused and abandons the cell.
    CompletionFixture f;
    EXPECT_EQ(policy::register_completion_waker(f.cell, f.waker), 3);
    EXPECT_EQ(policy::register_completion_waker(f.cell, f.waker), 1);
    EXPECT_EQ(policy::take_completion(f.cell).kind, CompletionTake::Abandoned);
  }
  {
    // A poisoned lock abandons every step; the second outcome is still recorded.
    CompletionFixture f;
    poison(f.cell.fields);
    EXPECT_FALSE(policy::set_completion(f.cell, 2));
    // The result lies outside the poisoned lock, so it holds 2 even though the call answered
    // false.
    EXPECT_EQ(f.cell.result.load(), 2);
    EXPECT_EQ(policy::claim_completion(f.cell), 2);
    EXPECT_FALSE(policy::fire_completion(f.cell));
    EXPECT_EQ(policy::register_completion_waker(f.cell, f.waker), 1);
    EXPECT_EQ(policy::take_completion(f.cell).kind, CompletionTake::Abandoned);
    EXPECT_EQ(f.wakes, 0);
  }
}

}  // namespace wake_cells_test
