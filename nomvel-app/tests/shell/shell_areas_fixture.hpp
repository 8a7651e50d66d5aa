#pragma once
// A shell on the manual clock, an hour after its epoch: profile A, its focused window 1 (1200 by 800) showing tab 1
// of space A, the scripted engine, the recording desktop and tab sink, the mailbox and timer table of a running
// shell (without its threads) and the stand-in for the other shell areas. The rig alone serves table cases that
// want a fresh shell each.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "fake_engine.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "shell_areas_stand_in.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app::test_support {

struct ShellAreasRig {
  ShellAreasRig() {
    clock.advance(std::chrono::hours(1));
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    auto& shown = fixture.add_window(1, kProfileA, 1);
    shown.width = 1200;
    shown.height = 800;
    fixture.shell.focused_window = 1;
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    engine->items = &state.tables.items;
    state.ports.desktop_host = desktop;
    state.ports.events = sink;
    state.actor_core = shared;
  }
  // A tab of space A showing "https://tN.test/" with a view, or an internal page without an address or view.
  void add_tab(std::uint64_t n, bool live = true, core::TabContent content = core::TabContent::web()) {
    add_tab_showing(n, content.is_web() ? "https://t" + std::to_string(n) + ".test/" : "", live, content);
  }
  void add_tab_showing(std::uint64_t n, const std::string& address, bool live = true,
                       core::TabContent content = core::TabContent::web()) {
    core::Tab tab;
    tab.view_open = live;
    if (!address.empty()) tab.url = url::parse(address);
    tab.content = content;
    ASSERT_TRUE(core::items_insert(state.tables.items,
                                   core::Item{item_id(n), std::nullopt,
                                              core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today), tab}));
  }
  // The profile's content policy in force with the blocker off, as a started shell has it for every profile: its
  // views start without waiting.
  void admit_views(core::ids::ProfileId profile = kProfileA) {
    ASSERT_TRUE(register_profile_policy(state, profile));
    ProfilePolicy& policy = *profile_policy(state, profile);
    policy.status.phase = PolicyPhase::Ready;
    policy.applied_enabled = 0;
    policy.requested_enabled = 0;
  }
  core::Tab& tab(std::uint64_t n) {
    return std::get<core::Tab>(const_cast<core::Item*>(core::items_get(state.tables.items, item_id(n)))->kind);
  }
  bool live(std::uint64_t n) const { return core::items_tab(state.tables.items, item_id(n))->view_open; }
  ShellWindowRecord& window() { return state.tables.windows.records.at(1); }
  // A page-lane request of profile A prepared for this shell's ports and `snapshot`, due a minute from now.
  PageLaneRequest page_lane_request(std::uint64_t snapshot) {
    PageLaneRequest r;
    r.owner = std::make_shared<PageLaneOwner>();
    r.engine_port = state.ports.engine.get();
    r.store_port = state.ports.store.get();
    r.profile = kProfileA;
    r.policy_snapshot = snapshot;
    r.deadline = clock.now() + std::chrono::minutes(1);
    return r;
  }

  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  ShellTablesFixture fixture;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<TabViewSink> sink = std::make_shared<TabViewSink>();
  ShellAreasStandIn hooks;
  ShellState state;
};

struct ShellAreasFixture : ::testing::Test, ShellAreasRig {};

}  // namespace nomvel::app::test_support
