// The tab sleep controller against the real items table, the manual clock, a scripted engine and a stand-in for
// view creation.

#include "nomvel/app/shell/tab_sleep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/base/thread.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace tab_sleep_test {

using namespace std::chrono_literals;
using core::ids::ItemId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct TabSleep : test_support::ShellAreasFixture {
  // Tests start under the save-memory setting, so the idle times and sizes they expect are those
  // in force under it. A test about another setting applies that one itself.
  TabSleep() {
    apply_performance_setting(settings(), "performance.memory", "save-memory");
    add_tab(1);
  }
  ViewLifecycleSettings& settings() { return state.settings.view_lifecycle; }
  // The last use is written straight into the controller's table, dated back from the manual
  // clock, so a tab can be made idle without advancing time for the others.
  void used(std::uint64_t n, std::chrono::seconds idle) {
    state.view_lifecycle.last_activated[item_id(n)] = clock.now() - idle;
  }
  void memory(std::uint64_t n, std::uint64_t mib) { state.view_lifecycle.memory_use[item_id(n)] = mib * kMiB; }
  // The tabs come in the order their sleeps were begun, without their generations. A tab put to
  // sleep twice appears twice, so the size counts attempts.
  std::vector<ItemId> begun() const {
    std::vector<ItemId> out;
    for (const auto& [item, generation] : engine->sleeps_begun) out.push_back(item);
    return out;
  }
  // The pointer to member picks which deadline to read. The value is copied out inside recover,
  // because the timer state is shared with the worker thread.
  Deadline timer_slot(Deadline TimerDeadlines::*slot) {
    Deadline out;
    shared->timer.recover([&](TimerDeadlines& d, bool) { out = d.*slot; });
    return out;
  }
};

TEST_F(TabSleep, EligibilityFollowsTheRulesInOrder) {
  // Where tab 2 stands in the warm set. The set is listed with the most recent tab first, so
  // kMostRecent puts it ahead of tab 3 and kSecond behind it.
  enum Warm : std::uint8_t { kOutside, kMostRecent, kSecond };
  // The rows bracket each threshold: 61 against 59 seconds for idleness, 170 against 150 MiB for
  // weight. A light tab can still sleep after the longer sleep_after, but only outside the warm
  // set, while a heavy one needs just not to be its first. Pressure 2 lifts the idle and warm
  // rules, yet not those for audio or excepted sites.
  const struct {
    const char* name;
    std::uint64_t mib;
    std::chrono::seconds idle;
    Warm warm;
    std::uint8_t pressure;
    bool awake, requested, excepted, sleep_off;
    bool eligible;
  } cases[] = {
      {"heavy, idle 61 s, not the warm set's most recent", 170, 61s, kSecond, 0, false, false, false, false, true},
      {"heavy, idle 61 s, outside the warm set", 170, 61s, kOutside, 0, false, false, false, false, true},
      {"heavy but the warm set's most recent", 170, 61s, kMostRecent, 0, false, false, false, false, false},
      {"heavy, idle 59 s", 170, 59s, kOutside, 0, false, false, false, false, false},
      {"light, idle 61 s", 150, 61s, kOutside, 0, false, false, false, false, false},
      {"light, idle for sleep_after outside the warm set", 150, 1800s, kOutside, 0, false, false, false, false, true},
      {"light, idle for sleep_after inside the warm set", 150, 1800s, kSecond, 0, false, false, false, false, false},
      {"pressure 2, just used", 0, 0s, kMostRecent, 2, false, false, false, false, true},
      {"pressure 2 but playing audio", 0, 0s, kOutside, 2, true, false, false, false, false},
      {"pressure 2 but an excepted site", 0, 0s, kOutside, 2, false, false, true, false, false},
      {"asked to sleep", 0, 0s, kMostRecent, 0, false, true, false, false, true},
      {"sleep switched off, heavy and idle", 170, 7200s, kOutside, 0, false, false, false, true, false},
  };
  add_tab(2);
  add_tab(3);
  for (const auto& c : cases) {
    // Each case writes all its inputs again, the false and empty ones too, so no row inherits a
    // flag, an exception or a request from the one before.
    recompute_effective_budgets(settings(), c.pressure);
    settings().sleep_enabled = !c.sleep_off;
    settings().exceptions = c.excepted ? std::vector<std::string>{"t2.test"} : std::vector<std::string>{};
    hooks.awake = c.awake ? std::set{item_id(2)} : std::set<ItemId>{};
    state.tabs.sleep_requested = c.requested ? std::set{item_id(2)} : std::set<ItemId>{};
    memory(2, c.mib);
    used(2, c.idle);
    const std::vector<ItemId> warm = c.warm == kOutside      ? std::vector<ItemId>{}
                                     : c.warm == kMostRecent ? std::vector{item_id(2), item_id(3)}
                                                             : std::vector{item_id(3), item_id(2)};
    EXPECT_EQ(is_sleep_eligible(state, hooks, item_id(2), 3, warm), c.eligible) << c.name;
  }
}

TEST_F(TabSleep, ExceptionsMatchWholeDomainLabels) {
  // A match has to start at a dot and reach the end of the host. The subdomain mail.t2.test.
  // passes, its trailing dot ignored; xt2.test ends in the same letters without a dot before them,
  // and t2.test.org has them at the front.
  const struct {
    const char* address;
    bool excepted;
  } cases[] = {{"https://mail.t2.test./", true}, {"https://t2.test/", true}, {"https://xt2.test/", false},
               {"https://t2.test.org/", false}};
  add_tab(2);
  settings().exceptions = {"t2.test"};
  for (const auto& c : cases) {
    // The address is changed through the items table on one and the same tab, since the check
    // finds the site from the item and takes no address itself.
    ASSERT_TRUE(core::items_set_url(state.tables.items, item_id(2), *url::parse(c.address)));
    EXPECT_EQ(is_site_excepted(state, item_id(2)), c.excepted) << c.address;
  }
}

TEST_F(TabSleep, UnderPressureTheLargestSleepFirstFourAtATime) {
  // Tabs 2 to 6 take these sizes in turn, and tab 7 is left without a memory report. Tab 3 is the
  // largest at 60 MiB.
  const std::uint64_t sizes[] = {10, 60, 30, 50, 40};
  for (std::uint64_t n = 2; n <= 7; ++n) {
    add_tab(n);
    used(n, 1s);
    if (n <= 6) memory(n, sizes[n - 2]);
  }
  hooks.awake = {item_id(3)};  // the 60 MiB tab plays audio
  take_view_lifecycle_message(state, hooks, memory_pressure_message(2));
  // With tab 3 kept awake the order by size is tab 5 with 50 MiB, tab 6 with 40, tab 4 with 30 and
  // tab 2 with 10. That fills the four places, so tab 7 has to wait.
  EXPECT_EQ(begun(), (std::vector{item_id(5), item_id(6), item_id(4), item_id(2)}));
  // A further pass must not begin a fifth sleep while the four are unsettled.
  reconcile_views(state, hooks);
  EXPECT_EQ(begun().size(), 4u);

  // A settlement of an earlier generation changes nothing; the right one commits and the record stays in flight.
  take_sleep_settlement(state, hooks, item_id(5), 2, true);
  EXPECT_TRUE(state.view_lifecycle.pending_sleeps.contains(item_id(5)));
  take_sleep_settlement(state, hooks, item_id(5), 1, true);
  EXPECT_EQ(state.tabs.sleep_records.at(item_id(5)).generation, 1u);
  EXPECT_EQ(engine->sleeps_committed, (std::vector{std::pair(item_id(5), std::uint64_t{1})}));
  // The commit alone frees no place: tab 5 counts among the four until the engine reports the end
  // of its view, so tab 7 is still not begun.
  EXPECT_EQ(begun().size(), 4u);

  // The engine ending the slept view frees a place: the tab without a report goes next.
  take_slept_view_end(state, hooks, kProfileA, item_id(5), 1);
  // The view is gone but the item stays in the table, and no view is created in its place, which
  // would undo the sleep at once.
  EXPECT_FALSE(core::items_tab(state.tables.items, item_id(5))->view_open);
  EXPECT_TRUE(hooks.created.empty());
  ASSERT_EQ(begun().size(), 5u);
  EXPECT_EQ(begun().back(), item_id(7));
  // The tab playing audio was passed over in both rounds, although it is the largest of all.
  const auto all = begun();
  EXPECT_EQ(std::count(all.begin(), all.end(), item_id(3)), 0);
}

TEST_F(TabSleep, AWokenTabIsSparedForFiveMinutesUnlessAskedOrUnderPressure) {
  add_tab(2);
  // Two hours idle against a sleep_after of 60 seconds makes the tab long overdue, so nothing but
  // the cooldown can be what holds it back.
  used(2, 2h);
  settings().sleep_after = 60s;
  start_wake_cooldown(state, item_id(2));
  // One second short of the 300 the cooldown lasts, so it is still running both for the pass that
  // spares the tab and for the one that obeys the request.
  clock.advance(299s);
  reconcile_views(state, hooks);
  EXPECT_TRUE(begun().empty());
  state.tabs.sleep_requested.insert(item_id(2));
  reconcile_views(state, hooks);
  EXPECT_EQ(begun(), std::vector{item_id(2)});
}

TEST_F(TabSleep, FailedSettlementsEndTheAttemptAndStartTheCooldown) {
  const struct {
    const char* name;
    // What the engine answers. The second row shows that a good answer is not enough: one that
    // arrives 2 seconds after the start, exactly at the deadline, already counts as a failure.
    bool ready;
    std::chrono::milliseconds after;
  } cases[] = {{"not ready", false, 0ms}, {"ready after the prepare deadline", true, 2s}};
  for (const auto& c : cases) {
    add_tab(2);
    state.tabs.sleep_requested = {item_id(2)};
    reconcile_views(state, hooks);
    ASSERT_TRUE(state.view_lifecycle.pending_sleeps.contains(item_id(2))) << c.name;
    // The generation is read from the pending record, not assumed, because the loop makes a second
    // attempt for the same tab and a settlement with the wrong number would be ignored.
    const std::uint64_t generation = state.view_lifecycle.pending_sleeps.at(item_id(2)).generation;
    clock.advance(c.after);
    take_sleep_settlement(state, hooks, item_id(2), generation, c.ready);
    EXPECT_FALSE(state.view_lifecycle.pending_sleeps.contains(item_id(2))) << c.name;
    EXPECT_FALSE(state.tabs.sleep_records.contains(item_id(2))) << c.name;
    // The cooldown runs from the moment of the settlement, not from the start of the attempt. In
    // the second case the two differ by 2 seconds.
    EXPECT_EQ(state.view_lifecycle.wake_cooldown_until.at(item_id(2)), clock.now() + 300s) << c.name;
    // The request has to go with the failed attempt. A request overrides the cooldown, so one left
    // behind would start the same sleep again on the next pass.
    EXPECT_TRUE(state.tabs.sleep_requested.empty()) << c.name;
    // The tab is removed so that the next case can add it afresh under the same number.
    static_cast<void>(core::items_remove_many(state.tables.items, std::vector{item_id(2)}));
  }
}

TEST_F(TabSleep, TheEngineRefusingTheCommitWakesTheTab) {
  add_tab(2);
  state.tabs.sleep_requested = {item_id(2)};
  reconcile_views(state, hooks);
  // The refusal is switched on after the prepare step has begun, so the attempt gets as far as its
  // commit and fails there. No sleep record may remain, since the view was never slept.
  engine->accept_sleep = false;
  take_sleep_settlement(state, hooks, item_id(2), 1, true);
  EXPECT_FALSE(state.tabs.sleep_records.contains(item_id(2)));
  EXPECT_TRUE(state.view_lifecycle.wake_cooldown_until.contains(item_id(2)));
}

TEST_F(TabSleep, WithSixtyFourLiveTabsAShownTabWaitsForAViewToEnd) {
  // With sleep enabled the controller could free a place on its own. Switched off, the live count
  // changes only when the test changes it.
  settings().sleep_enabled = false;
  for (std::uint64_t n = 2; n <= kMaxLiveViews; ++n) add_tab(n);
  add_tab(100, false);
  // Being the active item of its window is what makes tab 100 a shown tab, and so one that may
  // wait for a place.
  state.tables.windows.records.at(1).active_item = item_id(100);
  const core::CreateViewRequest request{item_id(100), *url::parse("https://t100.test/"), std::nullopt};

  EXPECT_FALSE(create_or_queue_view(state, hooks, request));
  EXPECT_EQ(restore_url_of(state, item_id(100)).kind, RestoreUrl::Kind::Queued);
  // The queued restore arms the second timer slot, so that the 4 second wait ends even if nothing
  // else happens in the shell.
  EXPECT_EQ(timer_slot(&TimerDeadlines::slot2), clock.now() + 4s);
  reconcile_views(state, hooks);
  EXPECT_TRUE(hooks.created.empty());
  EXPECT_EQ(restore_url_of(state, item_id(100)).kind, RestoreUrl::Kind::Queued);

  // Ending tab 30's view leaves 63 live ones. The pass below comes after 3 of the 4 seconds, so
  // the waiting restore is still in time to take the place.
  ASSERT_TRUE(core::items_reset_view(state.tables.items, item_id(30)));
  clock.advance(3s);
  reconcile_views(state, hooks);
  EXPECT_EQ(hooks.created, std::vector{item_id(100)});
  EXPECT_EQ(restore_url_of(state, item_id(100)).kind, RestoreUrl::Kind::None);
}

TEST_F(TabSleep, ARestoreThatMissesItsDeadlineOrFindsEightWaitingIsParked) {
  settings().sleep_enabled = false;
  for (std::uint64_t n = 2; n <= kMaxLiveViews; ++n) add_tab(n);
  add_tab(100, false);
  state.tables.windows.records.at(1).active_item = item_id(100);
  const core::CreateViewRequest request{item_id(100), *url::parse("https://t100.test/"), std::nullopt};
  EXPECT_FALSE(create_or_queue_view(state, hooks, request));
  // The wait is over at exactly 4 seconds. The restore leaves the queue but keeps its address, so
  // the tab can still be loaded later.
  clock.advance(4s);
  reconcile_views(state, hooks);
  EXPECT_EQ(restore_url_of(state, item_id(100)).kind, RestoreUrl::Kind::Parked);
  EXPECT_EQ(restore_url_of(state, item_id(100)).url, "https://t100.test/");

  // The expired entry has left the queue, so these entries fill it exactly to its limit. They are
  // pushed directly and no pass runs afterwards, so their items need not exist in the table.
  for (std::uint64_t n = 0; n < kMaxQueuedRestores; ++n) {
    state.view_lifecycle.restore_queue.push_back(
        QueuedRestore{item_id(200 + n), 1, kSpaceA, kProfileA, clock.now() + 4s, "https://q.test/"});
  }
  // The tab is shown, which would otherwise let it wait, but the queue is full. It stays parked,
  // and no waiting entry is pushed out to make room.
  EXPECT_FALSE(create_or_queue_view(state, hooks, request));
  EXPECT_EQ(state.view_lifecycle.restore_queue.size(), kMaxQueuedRestores);
  EXPECT_EQ(restore_url_of(state, item_id(100)).kind, RestoreUrl::Kind::Parked);
}

TEST_F(TabSleep, AtTheCeilingOnlyAShownTabWaitsAndABackgroundOneStaysUnloadedWithItsAddress) {
  struct Case {
    bool shown;
    bool waits;
    RestoreUrl::Kind where;
  };
  for (const Case c : {Case{true, true, RestoreUrl::Kind::Queued}, Case{false, false, RestoreUrl::Kind::Parked}}) {
    SCOPED_TRACE(c.shown);
    // Both lists are emptied because the first case leaves tab 100 queued, which would hide where
    // the second case puts it.
    state.view_lifecycle.restore_queue.clear();
    state.view_lifecycle.parked_restores.clear();
    settings().sleep_enabled = false;
    for (std::uint64_t n = 2; n <= kMaxLiveViews; ++n) {
      // Tabs from the first case are still in the table, so they are added just once.
      if (core::items_get(state.tables.items, item_id(n)) == nullptr) add_tab(n);
    }
    // Tab 100 is about to get its view: marked live already, as a navigation leaves it.
    if (core::items_get(state.tables.items, item_id(100)) == nullptr) add_tab(100);
    // The mark has to be set again for each case, since the hold takes it back. The logged count
    // is 64 although tabs 1 to 64 are live beside this one, so the tab's own mark is not counted
    // against it.
    tab(100).view_open = true;
    state.tables.windows.records.at(1).active_item = c.shown ? item_id(100) : item_id(1);
    const core::CreateViewRequest request{item_id(100), *url::parse("https://t100.test/"), std::nullopt};
    hooks.created.clear();
    ::testing::internal::CaptureStderr();
    // The answer has three values: true when the tab was queued to wait, false when it was parked,
    // and empty when there was room and nothing was held.
    EXPECT_EQ(hold_at_resident_ceiling(state, hooks, request), c.waits);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("view-create: resident ceiling live=64 limit=64\n"),
              std::string::npos);
    EXPECT_FALSE(live(100));
    EXPECT_EQ(restore_url_of(state, item_id(100)).kind, c.where);
    EXPECT_EQ(restore_url_of(state, item_id(100)).url, "https://t100.test/");
    // The creation's own path answers the same and makes no view.
    EXPECT_FALSE(create_or_queue_view(state, hooks, request));
    EXPECT_TRUE(hooks.created.empty());
  }
  // Under the ceiling nothing holds the view.
  ASSERT_TRUE(core::items_reset_view(state.tables.items, item_id(30)));
  // With tab 30's view ended 63 are live, so the same request that was held twice now passes.
  const core::CreateViewRequest request{item_id(100), *url::parse("https://t100.test/"), std::nullopt};
  EXPECT_EQ(hold_at_resident_ceiling(state, hooks, request), std::nullopt);
}

TEST_F(TabSleep, TheSuspendableListIsSentOnlyWhenItChanges) {
  add_tab(2);
  add_tab(3);
  // Idle for 31 seconds, both tabs go on the list of those the engine may suspend. The second pass
  // finds the same list and sends nothing.
  used(2, 31s);
  used(3, 31s);
  reconcile_views(state, hooks);
  reconcile_views(state, hooks);
  ASSERT_EQ(engine->suspendable.size(), 1u);
  EXPECT_EQ(engine->suspendable[0], std::pair(std::vector{item_id(2), item_id(3)}, std::uint64_t{1}));

  // A refusal for an older list than the one that offered the tab is stale.
  take_sleep_refusal(state, hooks, kProfileA, item_id(2), 0);
  EXPECT_EQ(engine->suspendable.size(), 1u);
  // This refusal names list 1, the one last sent, so it counts. Tab 2 is dropped and the shorter
  // list goes out at once as number 2, without waiting for a pass.
  take_sleep_refusal(state, hooks, kProfileA, item_id(2), 1);
  ASSERT_EQ(engine->suspendable.size(), 2u);
  EXPECT_EQ(engine->suspendable[1], std::pair(std::vector{item_id(3)}, std::uint64_t{2}));
  // The number is current, but tab 3 belongs to the other profile, so the refusal is ignored and
  // the list stands.
  take_sleep_refusal(state, hooks, test_support::kProfileB, item_id(3), 2);
  EXPECT_EQ(engine->suspendable.size(), 2u);
}

TEST_F(TabSleep, MemoryIsSweptAtMostEveryThirtySeconds) {
  add_tab(2);
  add_tab(3);
  used(2, 31s);
  used(3, 1s);
  reconcile_views(state, hooks);
  ASSERT_EQ(engine->memory_queries.size(), 1u);
  EXPECT_EQ(engine->memory_queries[0].size(), 3u);
  // The first report matches the tab's profile and is kept. The one for tab 3 comes from the wrong
  // profile and is dropped, which leaves that tab without a figure for the next sweep.
  take_memory_report(state, kProfileA, item_id(2), 42);
  take_memory_report(state, test_support::kProfileB, item_id(3), 42);
  EXPECT_EQ(state.view_lifecycle.memory_use, (std::map<ItemId, std::uint64_t>{{item_id(2), 42}}));
  clock.advance(29s);
  reconcile_views(state, hooks);
  EXPECT_EQ(engine->memory_queries.size(), 1u);
  // 29 + 1 seconds make the gap exactly 30, and that is enough for the next sweep.
  clock.advance(1s);
  reconcile_views(state, hooks);
  ASSERT_EQ(engine->memory_queries.size(), 2u);
  // The suspendable tab that already reported is left out.
  auto second = engine->memory_queries[1];
  // The order of tabs within a query is not part of what is checked, so the list is sorted first.
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector{item_id(1), item_id(3)}));
}

// A shorter gap the settings set is the least time between two sweeps in its place.
TEST_F(TabSleep, MemoryIsSweptAtMostEveryGapTheSettingsSet) {
  settings().memory_sweep_gap = 2s;
  add_tab(2);
  used(2, 31s);
  reconcile_views(state, hooks);
  ASSERT_EQ(engine->memory_queries.size(), 1u);
  // One second is under the 2 second gap and the next reaches it. Tab 2 never reports its memory
  // here, so there is still something to ask about in the second sweep.
  clock.advance(1s);
  reconcile_views(state, hooks);
  EXPECT_EQ(engine->memory_queries.size(), 1u);
  clock.advance(1s);
  reconcile_views(state, hooks);
  EXPECT_EQ(engine->memory_queries.size(), 2u);
}

TEST_F(TabSleep, AWarmSpareIsReleasedAfterThreeMinutes) {
  // Reporting the layout of a loaded tab is what makes the shell ask for a spare, and the three
  // minutes count from here.
  report_view_layout(state, item_id(1));
  EXPECT_EQ(engine->spares_prepared, 1);
  clock.advance(179s);
  expire_warm_spare(state);
  EXPECT_EQ(engine->spares_released, 0);
  clock.advance(1s);
  // At 179 + 1 seconds the spare is due, and the maintenance tick releases it. The second tick
  // finds no spare left to time, so the count stays at one.
  take_view_lifecycle_message(state, hooks, ShellMessage(kMaintenanceTickKind));
  take_view_lifecycle_message(state, hooks, ShellMessage(kMaintenanceTickKind));
  EXPECT_EQ(engine->spares_released, 1);
  // Memory pressure forgets the spare's instant.
  report_view_layout(state, item_id(1));
  set_memory_pressure(state, hooks, 1);
  clock.advance(181s);
  expire_warm_spare(state);
  EXPECT_EQ(engine->spares_released, 1);
}

// The engine keeps no spare while the person's memory setting saves memory or the system is short of it: it hears the
// spare-off byte before its first spare request and again at each change, never twice the same.
TEST_F(TabSleep, SparesAreOffWhileMemoryIsSavedOrShortAndTheEngineHearsEachChangeOnce) {
  // The fixture starts under save-memory, where spares are off already. Balanced gives a first
  // byte of 0 and lets pressure alone turn them off.
  apply_performance_setting(settings(), "performance.memory", "balanced");
  enum class Step { TabLoaded, Pressure, Setting };
  const struct {
    const char* name;
    Step step;
    std::uint8_t pressure;
    const char* memory;
    // All the bytes heard since the start of the test, not just those of this step, with 1 for
    // spares off and 0 for on. A row that repeats the list above it expects silence, as when
    // pressure goes from 1 to 2. The rows build on one another and cannot be reordered.
    std::vector<std::uint8_t> heard;
  } steps[] = {
      {"first spare request", Step::TabLoaded, 0, "", {0}},
      {"second spare request", Step::TabLoaded, 0, "", {0}},
      {"some pressure", Step::Pressure, 1, "", {0, 1}},
      {"low memory", Step::Pressure, 2, "", {0, 1}},
      {"plenty again", Step::Pressure, 0, "", {0, 1, 0}},
      {"save-memory chosen", Step::Setting, 0, "save-memory", {0, 1, 0, 1}},
      {"pressure under save-memory", Step::Pressure, 1, "", {0, 1, 0, 1}},
      {"its end under save-memory", Step::Pressure, 0, "", {0, 1, 0, 1}},
      {"keep-ready chosen", Step::Setting, 0, "keep-ready", {0, 1, 0, 1, 0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    switch (s.step) {
      case Step::TabLoaded: report_view_layout(state, item_id(1)); break;
      case Step::Pressure: set_memory_pressure(state, hooks, s.pressure); break;
      case Step::Setting:
        // Applying a setting changes only the settings, so the engine has to be told by the sync
        // that follows. A change of pressure needs no such call.
        apply_performance_setting(settings(), "performance.memory", s.memory);
        sync_spare_views(state);
        break;
    }
    EXPECT_EQ(engine->spare_off_bytes, s.heard);
  }
}

// The spare is asked for under the tab's profile kind: a private profile's view keeps nothing on disk.
TEST_F(TabSleep, AWarmSpareIsAskedForUnderTheTabsProfileKind) {
  // The same tab is reported twice while its profile's kind is changed underneath, so the kind
  // must be read at each request and not remembered from the first.
  for (const bool incognito : {false, true}) {
    state.tables.profiles.profiles.at(kProfileA).kind =
        incognito ? core::ProfileKind::Incognito : core::ProfileKind::Named;
    report_view_layout(state, item_id(1));
    EXPECT_EQ(engine->last_spare_private, incognito);
  }
  EXPECT_EQ(engine->spares_prepared, 2);
}

TEST_F(TabSleep, ActivityCancelsAPendingSleepAndWakesAnAsleepTab) {
  add_tab(2);
  add_tab(3);
  state.tabs.sleep_requested = {item_id(2)};
  reconcile_views(state, hooks);
  ASSERT_TRUE(state.view_lifecycle.pending_sleeps.contains(item_id(2)));
  // Using the tab while its sleep is still being prepared drops the attempt and makes this instant
  // its last use, so its idle time starts again from zero.
  touch_tab(state, item_id(2));
  EXPECT_FALSE(state.view_lifecycle.pending_sleeps.contains(item_id(2)));
  EXPECT_EQ(last_use(state, item_id(2)), clock.now());

  // The record is planted directly, as if an earlier sleep with generation 9 had been committed.
  state.tabs.sleep_records[item_id(3)] = AsleepRecord{9, std::nullopt, false, false};
  note_tab_activity(state, item_id(3));
  // Activity only asks for the wake. The record stays, marked, until the engine confirms it, and
  // the restoration carries the generation of the sleep it is to undo.
  EXPECT_TRUE(state.tabs.sleep_records.at(item_id(3)).wake_requested);
  EXPECT_EQ(engine->restorations, (std::vector{std::pair(item_id(3), std::uint64_t{9})}));
  // The wake settles: the record goes and the tab is spared for a while.
  take_wake_settlement(state, hooks, kProfileA, item_id(3), 8);
  EXPECT_TRUE(state.tabs.sleep_records.contains(item_id(3)));
  take_wake_settlement(state, hooks, kProfileA, item_id(3), 9);
  EXPECT_FALSE(state.tabs.sleep_records.contains(item_id(3)));
  EXPECT_TRUE(state.view_lifecycle.wake_cooldown_until.contains(item_id(3)));
}

// The prepare deadline goes through the real timer thread and comes back as message 152.
TEST_F(TabSleep, APrepareDeadlineThatPassesEndsTheAttempt) {
  // The thread gets its own copy of the shared pointer, so the state it works on lives at least as
  // long as its function does.
  auto started = base::Thread::start("nomvel-timer", [s = shared] { run_timer_worker(s); });
  ASSERT_TRUE(started.has_value());
  add_tab(2);
  state.tabs.sleep_requested = {item_id(2)};
  reconcile_views(state, hooks);
  ASSERT_TRUE(state.view_lifecycle.pending_sleeps.contains(item_id(2)));
  // The worker must already be waiting on the manual clock before time moves, so that the advance
  // is what wakes it.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(2s);
  // The receive takes whatever comes first, and messages of other kinds are passed over until the
  // deadline's own arrives.
  ShellMessage message = recv_shell_message(*shared);
  while (message.kind() != 152) message = recv_shell_message(*shared);
  take_view_lifecycle_message(state, hooks, message);
  EXPECT_FALSE(state.view_lifecycle.pending_sleeps.contains(item_id(2)));
  EXPECT_EQ(state.view_lifecycle.wake_cooldown_until.at(item_id(2)), clock.now() + 300s);
  // The deadlines are reset before the join, which then waits on the real clock: the manual one
  // stands still and could never bring a time limit to its end.
  reset_timer_deadlines(*shared);
  EXPECT_TRUE(started->join_until(std::chrono::steady_clock::now() + 10s).has_value());
}

}  // namespace tab_sleep_test
}  // namespace nomvel::app
