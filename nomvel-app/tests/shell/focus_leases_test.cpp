/*
 * Tests how the shell gives up its hold on a profile, a page or a Work resource. Profile and page
 * leases are shared marks: the shell clears the mark and drops its reference, and a task holding
 * the same mark sees the loss. Resource leases are guards whose destruction sets a flag on the
 * resource and then counts a change that wakes waiting threads. The tests keep their own
 * references or watch from a second thread, so they can look at the state after the holder has let
 * go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nomvel/app/shell/focus_leases.hpp"
#include "nomvel/app/work/resource_leases.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/fakes.hpp"

namespace focus_leases_test {

using namespace nomvel::app;
using nomvel::core::Ulid;
using nomvel::core::ids::ItemId;
using nomvel::core::ids::ProfileId;

// Both notifications go into one list, so a test can check their order as well as their number.
struct RecordingObserver final : WorkResourceObserver {
  void focus_released() override { calls.push_back("focus released"); }
  void shell_stopped() override { calls.push_back("shell stopped"); }
  std::vector<std::string> calls;
};

const ProfileId kP1(Ulid{1, 1});
const ProfileId kP2(Ulid{1, 2});
// A page key is the tab's item plus its address. A change in either one makes it another page.
const FollowedPageKey kPageA{ItemId(Ulid{3, 1}), "https://a.example/"};

// The holder and this setup share the same marks, so a test can still read a mark after the
// holder's slot is empty. It is a plain struct so that a loop can build a new one for each row.
struct FocusSetup {
  FocusSetup() {
    holder.observer = observer;
    // The flag says whether the profile is admitted. When it is false, the id beside it does not
    // count in comparisons.
    holder.profile_key = {true, kP1};
    holder.page_key = kPageA;
    holder.profile_lease = profile_lease;
    holder.page_lease = page_lease;
  }
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  // A Work task's own references to the two leases.
  LeaseRef profile_lease = std::make_shared<LeaseMark>();
  LeaseRef page_lease = std::make_shared<LeaseMark>();
  ShellFocusHolder holder;
};

struct FocusLeases : ::testing::Test, FocusSetup {};

// Leaving a page releases the page lease alone. Leaving a profile releases both, even when the
// page key stays the same.
TEST_F(FocusLeases, FocusChangesReleaseWhatTheyLeave) {
  using Calls = std::vector<std::string>;
  const struct {
    const char* name;
    FollowedProfileKey profile;
    FollowedPageKey page;
    bool profile_released;
    bool page_released;
    Calls calls;
  } cases[] = {
      {"same focus", {true, kP1}, kPageA, false, false, {}},
      {"another tab, same profile", {true, kP1}, {ItemId(Ulid{3, 2}), "https://b.example/"}, false, true, {}},
      {"same tab, address gone", {true, kP1}, {kPageA.item, std::nullopt}, false, true, {}},
      {"another profile", {true, kP2}, {ItemId(Ulid{3, 2}), std::nullopt}, true, true, {"focus released"}},
      {"another profile, same page key", {true, kP2}, kPageA, true, true, {"focus released"}},
      {"profile no longer admitted", {false, kP1}, kPageA, true, true, {"focus released"}},
  };
  for (const auto& c : cases) {
    // Following the focus changes the holder and clears marks for good, so each row needs its own.
    FocusSetup fresh;
    follow_focus(fresh.holder, c.profile, c.page);
    // The task's reference keeps the mark alive, so the release has to show in the value: held
    // goes from 1 to 0.
    EXPECT_EQ(fresh.profile_lease->held.load(), c.profile_released ? 0 : 1) << c.name;
    EXPECT_EQ(fresh.holder.profile_lease == nullptr, c.profile_released) << c.name;
    EXPECT_EQ(fresh.page_lease->held.load(), c.page_released ? 0 : 1) << c.name;
    EXPECT_EQ(fresh.holder.page_lease == nullptr, c.page_released) << c.name;
    // The observer hears about a change of profile, not about a mere change of page.
    EXPECT_EQ(fresh.observer->calls, c.calls) << c.name;
    EXPECT_EQ(fresh.holder.page_key, c.page) << c.name;
    EXPECT_FALSE(profile_keys_differ(fresh.holder.profile_key, c.profile)) << c.name;
  }
}

TEST_F(FocusLeases, KeysOfUnadmittedProfilesDoNotDiffer) {
  EXPECT_FALSE(profile_keys_differ({false, kP1}, {false, kP2}));
  EXPECT_TRUE(profile_keys_differ({false, kP1}, {true, kP1}));
}

TEST_F(FocusLeases, ReleasingEmptySlotsStillTellsTheObserver) {
  release_focus_leases(holder);
  // The first call empties the slots and the second finds them empty, yet both notify the
  // observer.
  release_focus_leases(holder);
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"focus released", "focus released"}));
  EXPECT_EQ(holder.observer, observer);  // stays attached
  EXPECT_EQ(profile_lease.use_count(), 1);  // the shell's references are gone
  EXPECT_EQ(page_lease.use_count(), 1);
}

TEST_F(FocusLeases, ShutdownClearsTableLeasesThenReleasesThenStops) {
  // The null entry stands among real leases, so shutdown has to step over it and still reach the
  // third.
  const std::vector<LeaseRef> tables{std::make_shared<LeaseMark>(), nullptr, std::make_shared<LeaseMark>()};
  shut_down_focus_leases(holder, tables);
  EXPECT_EQ(tables[0]->held.load(), 0);
  EXPECT_EQ(tables[2]->held.load(), 0);
  EXPECT_EQ(profile_lease->held.load(), 0);
  EXPECT_EQ(page_lease->held.load(), 0);
  // The release is announced before the stop, and each just once.
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"focus released", "shell stopped"}));

  ShellFocusHolder bare;  // no observer, no leases: nothing to skip over but the steps themselves
  shut_down_focus_leases(bare, {});
  EXPECT_EQ(bare.page_lease, nullptr);
}

TEST(ResourceLeaseGuards, DroppingMarksReleasedThenWakesWaiters) {
  nomvel::platform::ManualClock clock;
  auto resource = std::make_shared<WorkResourceRecord>(clock);
  auto state = std::make_shared<ResourceLeaseState>(resource);
  // A weak reference does not keep the state alive, so it can show later that the guard was its
  // last owner.
  std::weak_ptr<ResourceLeaseState> state_seen = state;
  auto guard = std::make_unique<ResourceLeaseGuard>(PageResourceLease{ItemId(Ulid{3, 1})}, std::move(state));

  // A thread waits on the resource's change signal and looks at the flag when it wakes.
  std::atomic<int> seen_released{-1};
  // Taken before the thread starts. The wait compares against this value, so a change made before
  // the thread is parked would not be missed.
  const auto word = resource->change.load();
  auto waiter = nomvel::base::Thread::start("lease-waiter", [&] {
    // With the largest time point as its deadline, a change is what ends this wait, not the clock.
    if (resource->change.wait_until(word, nomvel::platform::Clock::time_point::max())) {
      const auto flags = resource_flags(*resource);
      seen_released = flags && flags->released ? 1 : 0;
    }
  });
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(clock.await_waiters(1));
  guard.reset();
  // The bound is real time, because the manual clock stands still. Without it a lost wake-up would
  // hang the test.
  ASSERT_TRUE(waiter->join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(seen_released.load(), 1);
  EXPECT_EQ(resource->change.load(), word + 1);  // one change counted
  EXPECT_TRUE(state_seen.expired());

  // A moved-from guard releases nothing.
  auto other = std::make_shared<WorkResourceRecord>(clock);
  ResourceLeaseGuard first(PersonResourceLease{"p"}, std::make_shared<ResourceLeaseState>(other));
  { ResourceLeaseGuard second(std::move(first)); }
  // The move handed the lease to the second guard, and the end of its scope released the resource.
  // That accounts for the single change counted below.
  EXPECT_TRUE(resource_flags(*other).value_or(WorkResourceFlags{}).released);
  EXPECT_EQ(other->change.load(), 1u);
}

TEST(ResourceLeaseGuards, ReleaseTrustsNoPoisonedResourceAndLeavesARetiredOne) {
  struct Case {
    const char* name;
    bool poisoned;
    bool retired;
    bool released;  // the resource's flag after the drop
    bool closed;    // the holder's flag after the drop
    std::uint64_t changes;
  };
  const Case cases[] = {
      {"free resource", false, false, true, true, 1},
      {"retired resource", false, true, false, false, 0},
      {"poisoned resource lock", true, false, false, true, 1},
      {"poisoned and retired", true, true, false, true, 1},
  };
  for (const Case& c : cases) {
    nomvel::platform::ManualClock clock;
    auto resource = std::make_shared<WorkResourceRecord>(clock);
    // The retired mark is set first, while the lock is still healthy.
    static_cast<void>(resource->flags.with([&](WorkResourceFlags& flags) { flags.retired = c.retired; }));
    if (c.poisoned) {
      const auto fail = [](WorkResourceFlags&) -> int { throw std::runtime_error("holder failed"); };
      // An exception that leaves the callback poisons the lock and is passed on to the caller.
      EXPECT_THROW(static_cast<void>(resource->flags.with(fail)), std::runtime_error);
    }
    // This second reference outlives the guard, so the closed flag can be read after the drop.
    auto holder = std::make_shared<ResourceLeaseState>(resource);
    { ResourceLeaseGuard guard(GithubItemResourceLease{"o/r#1"}, holder); }
    // A retired resource with a healthy lock is left alone: nothing is closed or signalled. Under
    // a poisoned lock the flags are not relied on, so the holder is closed and a change counted
    // even when the resource is retired.
    EXPECT_EQ(holder->closed.load(), c.closed) << c.name;
    EXPECT_EQ(resource->flags.poisoned(), c.poisoned) << c.name;  // the mark outlives the release
    // The recovering access hands over the flags of a poisoned lock too, so one check serves all
    // four rows.
    const WorkResourceFlags after = resource->flags.recover([](WorkResourceFlags& flags, bool) { return flags; });
    EXPECT_EQ(after.released, c.released) << c.name;
    EXPECT_EQ(after.retired, c.retired) << c.name;
    EXPECT_EQ(resource->change.load(), c.changes) << c.name;
  }
}

}  // namespace focus_leases_test
