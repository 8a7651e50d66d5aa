// Time charged after every message the production dispatch handles, in a fixed time zone with a daylight-saving
// change, against a store port that records the batches it is given and refuses when told to.

#include "nomvel/app/shell/time_tracking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/focus_rounds.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/platform/time_zone.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace time_tracking_test {

using test_support::item_id;
using test_support::kProfileA;

struct Batch {
  core::ids::ProfileId profile;
  std::vector<core::TimeBucket> buckets;
  std::int64_t cutoff = 0;
};

struct TimeStore : AppStorePort {
  bool record_time_batch(core::ids::ProfileId profile, const std::vector<core::TimeBucket>& batch,
                         std::int64_t retain_from_hour) override {
    if (refuse) return false;
    batches.push_back({profile, batch, retain_from_hour});
    return true;
  }
  bool write_application_setting(std::string_view, std::string_view) override { return true; }
  bool refuse = false;
  std::vector<Batch> batches;
};

// Central European time, whose summer time begins on the last Sunday of March.
class FixedZone : public ::testing::Test {
 private:
  platform::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

struct Shell : test_support::ShellAreasRig {
  Shell() {
    add_tab(1);
    window().active_item = item_id(1);
    state.ports.store = store;
    state.dispatch.chrome_shown = true;
  }
  // Any message: the charge follows it.
  void message() { dispatch->handle_shell_message(state, ShellMessage(kRestoreDeadlineKind)); }
  // The desktop's report of whether one of the program's windows holds the input focus.
  void application_focus(bool focused) {
    ShellMessage report(shell_kind::kChromeShown);
    report.set_byte(kCommandFlagAt, focused ? 1 : 0);
    dispatch->handle_shell_message(state, std::move(report));
  }
  std::int64_t now_ms() { return clock.wall_now_ms(); }
  // The milliseconds of every stored bucket of that site; no site is the time in Work.
  std::int64_t stored_ms(const std::optional<std::string>& site) const {
    std::int64_t sum = 0;
    for (const Batch& batch : store->batches) {
      for (const auto& bucket : batch.buckets) sum += bucket.site == site ? bucket.millis : 0;
    }
    return sum;
  }

  std::shared_ptr<TimeStore> store = std::make_shared<TimeStore>();
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

constexpr std::int64_t kHour = 3'600'000;

TEST_F(FixedZone, TimeIsChargedPerLocalHourWithTheRetentionCutoff) {
  Shell shell;
  shell.message();  // t1.test is in front from now on: a visit
  ASSERT_EQ(shell.store->batches.size(), 1u);
  EXPECT_EQ(shell.store->batches[0].buckets.at(0).visits, 1u);
  // 01:00 UTC is 02:00 local time in winter.
  const std::int64_t start = shell.now_ms();
  ASSERT_EQ(core::local_hour_number(start), start / kHour + 1);

  shell.clock.advance(std::chrono::minutes(90));
  shell.message();
  ASSERT_EQ(shell.store->batches.size(), 2u);
  const Batch& batch = shell.store->batches[1];
  EXPECT_EQ(batch.profile, kProfileA);
  const std::int64_t hour = core::local_hour_number(start);
  EXPECT_EQ(batch.buckets, (std::vector<core::TimeBucket>{{hour, std::string("t1.test"), kHour, 0},
                                                           {hour + 1, std::string("t1.test"), kHour / 2, 0}}));
  // Ninety days of retention keep the hours from 2,160 before the current local hour.
  EXPECT_EQ(batch.cutoff, core::local_hour_number(shell.now_ms()) - 2'160);

  // In summer the local hour is two hours ahead of UTC.
  const std::int64_t july = 1'782'864'000'000;  // 2026-07-01T00:00:00Z
  EXPECT_EQ(time_retention_cutoff_hour(july, 90), july / kHour + 2 - 2'160);
  EXPECT_EQ(time_retention_cutoff_hour(july, 1), july / kHour + 2 - 24);
}

// The shutdown charges the page in front up to its own start; a batch storage refuses then leaves the end unproven.
TEST_F(FixedZone, ShutdownChargesTheLastSlice) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "stored");
    Shell shell;
    shell.message();
    shell.clock.advance(std::chrono::minutes(7));
    shell.store->refuse = refuse;
    auto [sender, receiver] = base::make_reply<std::uint8_t>(shell.clock);
    ShellMessage shutdown(kShellShutdown);
    shutdown.set_instant(8, 16, shell.clock.now() + std::chrono::seconds(24));
    shutdown.attach(24, std::move(sender));
    shell.dispatch->handle_shell_message(shell.state, std::move(shutdown));
    const auto acknowledged = receiver.try_recv();
    ASSERT_TRUE(acknowledged.has_value());
    // This store proves no durable end either way; what is tested is the charge.
    EXPECT_EQ(*acknowledged, 2);
    EXPECT_EQ(shell.stored_ms("t1.test"), refuse ? 0 : 7 * 60'000);
    EXPECT_EQ(shell.state.time_tracking.buckets.size(), refuse ? 1u : 0u);
  }
}

TEST_F(FixedZone, ARefusedBatchIsSentWithTheNextCharge) {
  Shell shell;
  shell.message();
  shell.store->refuse = true;
  shell.clock.advance(std::chrono::minutes(10));
  shell.message();
  EXPECT_EQ(shell.stored_ms("t1.test"), 0);
  shell.store->refuse = false;
  shell.clock.advance(std::chrono::minutes(5));
  shell.message();
  EXPECT_EQ(shell.stored_ms("t1.test"), 15 * 60'000);
  shell.message();
  EXPECT_EQ(shell.stored_ms("t1.test"), 15 * 60'000);
}

TEST_F(FixedZone, NothingIsChargedWhileTrackingIsOffOrForAPrivateProfile) {
  struct Case {
    const char* name;
    bool tracking;
    core::ProfileKind kind;
    bool shown;
  };
  const Case cases[] = {{"tracking off", false, core::ProfileKind::Named, true},
                        {"private profile", true, core::ProfileKind::Incognito, true},
                        {"no window of the program focused", true, core::ProfileKind::Named, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.state.settings.time.active = c.tracking;
    shell.state.dispatch.chrome_shown = c.shown;
    shell.state.tables.profiles.profiles.at(kProfileA).kind = c.kind;
    shell.message();
    shell.clock.advance(std::chrono::minutes(30));
    shell.message();
    EXPECT_EQ(shell.stored_ms("t1.test"), 0);
  }
  // Switching tracking off charges what was timed until then, and nothing after.
  Shell shell;
  shell.message();
  shell.clock.advance(std::chrono::minutes(20));
  shell.state.settings.time.active = false;
  shell.message();
  shell.clock.advance(std::chrono::minutes(20));
  shell.message();
  EXPECT_EQ(shell.stored_ms("t1.test"), 20 * 60'000);
}

// Ten minutes of each thing the window can show: a site is timed under its own name, the Work surface under none,
// and a blank tab or a tool view covering the page (settings, the time report) is not timed at all.
TEST_F(FixedZone, OnlyASiteOrTheWorkSurfaceIsTimed) {
  Shell shell;
  shell.add_tab_showing(2, "");
  const auto ten_minutes_of = [&](std::optional<std::uint64_t> tab, ToolView tool) {
    if (tab) shell.window().active_item = item_id(*tab);
    store_tool_view(shell.state, tool == ToolView::None ? std::nullopt : std::optional(shell.window().number), tool);
    shell.message();
    shell.clock.advance(std::chrono::minutes(10));
  };
  ten_minutes_of(1, ToolView::None);
  ten_minutes_of(2, ToolView::None);
  ten_minutes_of(1, ToolView::Settings);
  ten_minutes_of(std::nullopt, ToolView::Time);
  ten_minutes_of(1, ToolView::Work);
  ten_minutes_of(2, ToolView::None);
  charge_time(shell.state, TimeHandOver::now);
  EXPECT_EQ(shell.stored_ms("t1.test"), 10 * 60'000);
  EXPECT_EQ(shell.stored_ms(std::nullopt), 10 * 60'000);
}

// The person works in another program, or minimizes the window, for half an hour: the page in front of the
// window the shell still calls focused is charged only for the time around it.
TEST_F(FixedZone, TimeInAnotherProgramIsNotCharged) {
  Shell shell;
  shell.message();
  shell.clock.advance(std::chrono::minutes(10));
  shell.application_focus(false);
  shell.clock.advance(std::chrono::minutes(30));
  shell.message();
  EXPECT_EQ(shell.stored_ms("t1.test"), 10 * 60'000);
  shell.application_focus(true);
  shell.clock.advance(std::chrono::minutes(5));
  shell.message();
  EXPECT_EQ(shell.stored_ms("t1.test"), 15 * 60'000);
}

// A window left in front while nobody touches it gets the shell's heartbeat every 30 seconds: its time is counted at
// each one but handed to storage once per gap, and a report asked meanwhile gets all of it at once. With nothing in
// front nothing is handed over at all.
TEST_F(FixedZone, IdleHeartbeatsHandTheTimeOverOncePerGap) {
  Shell shell;
  shell.message();
  ASSERT_EQ(shell.store->batches.size(), 1u);
  const auto heartbeats = [&](int count) {
    for (int beat = 0; beat < count; ++beat) {
      shell.clock.advance(std::chrono::seconds(30));
      shell.message();
    }
  };
  heartbeats(9);
  EXPECT_EQ(shell.store->batches.size(), 1u);
  EXPECT_EQ(shell.stored_ms("t1.test"), 0);
  heartbeats(1);
  ASSERT_EQ(shell.store->batches.size(), 2u);
  EXPECT_EQ(shell.stored_ms("t1.test"), kTimeHandOverGap / std::chrono::milliseconds(1));

  // A report asked after two more minutes hands those over first.
  heartbeats(4);
  EXPECT_EQ(shell.store->batches.size(), 2u);
  charge_time(shell.state, TimeHandOver::now);
  EXPECT_EQ(shell.store->batches.size(), 3u);
  EXPECT_EQ(shell.stored_ms("t1.test"), 7 * 60'000);

  shell.application_focus(false);
  const auto written = shell.store->batches.size();
  heartbeats(40);
  charge_time(shell.state, TimeHandOver::now);
  EXPECT_EQ(shell.store->batches.size(), written);
  EXPECT_EQ(shell.stored_ms("t1.test"), 7 * 60'000);
}

TEST_F(FixedZone, AShutSiteInFrontIsCoveredUntilItIsLetThrough) {
  Shell shell;
  shell.state.settings.time.blocked_sites = {"t1.test"};
  ShellMessage operation(kShellOperation);
  operation.attach(8, focus_control_message(ipc::time::focus_control::Start{25, true}));
  operation.attach(16, std::string("op"));
  shell.dispatch->handle_shell_message(shell.state, std::move(operation));
  ASSERT_FALSE(shell.sink->preference_texts.empty());
  EXPECT_EQ(shell.sink->preference_texts.back(), "focus.cover=t1.test");
  EXPECT_EQ(focus_shut_domains(shell.state), std::vector<std::string>{"t1.test"});

  ShellMessage allow(kShellOperation);
  allow.attach(8, focus_control_message(ipc::time::focus_control::Allow{"t1.test"}));
  allow.attach(16, std::string("op"));
  shell.dispatch->handle_shell_message(shell.state, std::move(allow));
  EXPECT_EQ(shell.sink->preference_texts.back(), "focus.cover=");
  EXPECT_EQ(focus_shut_domains(shell.state), std::nullopt);
  // Five minutes later the allowance has run out and the site is shut again.
  shell.clock.advance(std::chrono::minutes(5));
  shell.message();
  EXPECT_EQ(shell.sink->preference_texts.back(), "focus.cover=t1.test");
}

// While a round runs the tabs of a shut site are covered and the engine stops the site; a blank tab's shut navigation
// waits for the site to open and then loads, one in another tab is told which site is shut.
TEST_F(FixedZone, ShutSitesAreCoveredAndABlankTabsShutNavigationLoadsOnceAllowed) {
  Shell shell;
  shell.add_tab(2);
  shell.add_tab_showing(3, "", true);
  shell.state.settings.time.blocked_sites = {"t1.test"};
  const auto control = [&shell](ipc::time::FocusControl focus) {
    ShellMessage operation(kShellOperation);
    operation.attach(8, focus_control_message(std::move(focus)));
    operation.attach(16, std::string("op"));
    shell.dispatch->handle_shell_message(shell.state, std::move(operation));
  };
  control(ipc::time::focus_control::Start{25, true});
  using Covers = std::vector<std::pair<core::ids::ItemId, bool>>;
  EXPECT_EQ(shell.engine->focus_covers, (Covers{{item_id(1), true}}));
  ASSERT_FALSE(shell.engine->focus_block_states.empty());
  EXPECT_EQ(shell.engine->focus_block_states.back(), std::vector<std::string>{"t1.test"});

  // The engine's refusals come back as its event 50 for the view of the tab it stopped.
  shell.state.session_save.tracking = true;  // engine events are taken once the session is up
  const auto shut_navigation = [&shell](std::uint64_t tab, std::string address) {
    engine::ViewReport report;
    report.view = item_id(tab);
    report.view_generation = 1;
    report.text = std::move(address);
    shell.dispatch->handle_shell_message(
        shell.state, engine_event_message(engine::EngineEvent::of<EngineEventKind::FocusSiteShut>(std::move(report))));
  };
  shut_navigation(3, "https://www.t1.test/news");
  EXPECT_EQ(shell.state.focus_blocking.held.at(item_id(3)), "https://www.t1.test/news");
  shut_navigation(2, "https://www.t1.test/news");
  EXPECT_EQ(shell.sink->preference_texts.back(), "focus.shut=t1.test");
  shell.message();
  EXPECT_FALSE(shell.tab(3).url) << "still shut: the tab stays blank";
  EXPECT_TRUE(shell.engine->navigations.empty());

  const auto states = shell.engine->focus_block_states.size();
  control(ipc::time::focus_control::Allow{"t1.test"});
  EXPECT_EQ(shell.engine->focus_covers, (Covers{{item_id(1), true}, {item_id(1), false}}));
  EXPECT_EQ(shell.engine->focus_block_states.size(), states + 1);
  EXPECT_TRUE(shell.engine->focus_block_states.back().empty());
  EXPECT_TRUE(shell.state.focus_blocking.held.empty());
  ASSERT_EQ(shell.engine->navigations.size(), 1u) << "the kept address is loaded";
  EXPECT_EQ(shell.engine->navigations[0].item, item_id(3));
  EXPECT_EQ(shell.engine->navigations[0].url.href(), "https://www.t1.test/news");

  // The allowance runs out without a change of phase: the timer's tick shuts the site again in the engine.
  shell.clock.advance(std::chrono::minutes(5));
  tick_focus_session(shell.state);
  EXPECT_EQ(shell.engine->focus_block_states.back(), std::vector<std::string>{"t1.test"});
  EXPECT_EQ(shell.engine->focus_covers.back(), (std::pair{item_id(1), true}));
}

TEST_F(FixedZone, AtMostSixtyFourBlankTabsKeepTheirShutAddress) {
  Shell shell;
  for (std::uint64_t n = 10; n < 10 + kMaxHeldFocusTabs + 1; ++n) shell.add_tab_showing(n, "", true);
  for (std::uint64_t n = 10; n < 10 + kMaxHeldFocusTabs + 1; ++n) {
    take_focus_blocked_navigation(shell.state, item_id(n), "https://t1.test/" + std::to_string(n));
  }
  const auto& held = shell.state.focus_blocking.held;
  EXPECT_EQ(held.size(), kMaxHeldFocusTabs);
  EXPECT_FALSE(held.contains(item_id(10 + kMaxHeldFocusTabs))) << "the 65th address is dropped";
  // A tab already kept takes its newer address.
  take_focus_blocked_navigation(shell.state, item_id(10), "https://t1.test/again");
  EXPECT_EQ(held.at(item_id(10)), "https://t1.test/again");
  EXPECT_EQ(held.size(), kMaxHeldFocusTabs);
  // Once kept tabs are closed, a full map makes room for the next blank tab instead of turning it away.
  const core::ids::ItemId closed[] = {item_id(11), item_id(12)};
  static_cast<void>(core::items_remove_many(shell.state.tables.items, closed));
  const auto late = item_id(10 + kMaxHeldFocusTabs);
  take_focus_blocked_navigation(shell.state, late, "https://t1.test/late");
  EXPECT_EQ(held.at(late), "https://t1.test/late");
  EXPECT_FALSE(held.contains(item_id(11)));
  EXPECT_FALSE(held.contains(item_id(12)));
  EXPECT_EQ(held.at(item_id(13)), "https://t1.test/13");
  EXPECT_EQ(held.size(), kMaxHeldFocusTabs - 1);
}

}  // namespace time_tracking_test
}  // namespace nomvel::app
