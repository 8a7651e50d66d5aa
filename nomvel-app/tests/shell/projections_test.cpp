// Tab and layout projections with their revisions, and the runtime status.

#include "nomvel/app/shell/projections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/url/url.hpp"
#include "recording_favicon_cache.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace projections_test {

using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

struct RecordingSink : ShellEventSink {
  void tab_view(const TabView& view) override { tabs.push_back(view); }
  void items_state(const ItemsState& items) override { layouts.push_back(items); }
  void window_scope(const WindowScopeView& scope) override { scopes.push_back(scope); }
  void runtime_status(const RuntimeStatus& status) override { statuses.push_back(status); }
  std::vector<TabView> tabs;
  std::vector<ItemsState> layouts;
  std::vector<WindowScopeView> scopes;
  std::vector<RuntimeStatus> statuses;
};

struct Projections : ::testing::Test {
  Projections() {
    for (std::uint64_t n = 1; n <= 10; ++n) fixture.add_tab(n);
    fixture.add_tab(20, test_support::kSpaceB);
    for (std::uint64_t n = 1; n <= 10; ++n) {
      EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(n), *url::parse("https://a.test/" + std::to_string(n))));
    }
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    auto& window = fixture.shell.windows.records[1];
    window.profile = kProfileA;
    window.active_space = kSpaceA;
    window.active_item = item_id(1);
    window.number = 1;
    fixture.shell.windows.order.push_back(1);
    fixture.shell.focused_window = 1;
    state.tables = std::move(fixture.shell);
    state.ports.events = sink;
    state.ports.engine = engine;
    cache.focused_profile = kProfileA;
    cache.cache(kProfileA, "https://a.test");
  }

  core::Tab& tab(std::uint64_t n) {
    return std::get<core::Tab>(const_cast<core::Item*>(core::items_get(state.tables.items, item_id(n)))->kind);
  }
  void split(std::initializer_list<std::uint64_t> leaves) {
    auto it = leaves.begin();
    core::SplitTree tree = core::SplitTree::leaf(item_id(*it));
    for (auto prev = *it++; it != leaves.end(); prev = *it++) {
      EXPECT_TRUE(core::split_tree_insert_beside(tree, item_id(prev), item_id(*it), core::SplitAxis::SideBySide, false));
    }
    state.tables.windows.records[1].split = std::move(tree);
  }

  test_support::ShellTablesFixture fixture;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  test_support::RecordingFaviconCache cache;
  ShellState state;
};

TEST_F(Projections, AnUnchangedTabKeepsItsRevisionAndAChangeDrawsAHigherOne) {
  project_tab_view(state, cache, item_id(1));
  project_tab_view(state, cache, item_id(1));
  ASSERT_EQ(sink->tabs.size(), 2u);
  const auto first = sink->tabs[0].projection_revision;
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sink->tabs[1].projection_revision, first);
  EXPECT_EQ(sink->tabs[0].url, "https://a.test/1");
  EXPECT_EQ(sink->tabs[0].icon, (IconRef{"https://a.test", "r1"}));
  EXPECT_EQ(state.projections.projected_revisions.at(item_id(1)), first);

  tab(1).muted = true;
  project_tab_view(state, cache, item_id(1));
  EXPECT_GT(sink->tabs[2].projection_revision, first);
  EXPECT_EQ(sink->tabs[2].audio, (TabAudioView{true, true}));
}

TEST_F(Projections, ATabBehindTheBarrierIsANewTabWithoutAddressOrIcon) {
  state.projections.hidden_exact_views.insert(item_id(2));
  tab(2).title = "Secret";
  tab(2).can_go_back = true;
  project_tab_view(state, cache, item_id(2));
  const TabView& view = sink->tabs.back();
  EXPECT_EQ(view.title, "New Tab");
  EXPECT_EQ(view.url, std::nullopt);
  EXPECT_EQ(view.icon, std::nullopt);
  EXPECT_EQ(view.zoom, std::nullopt);
  EXPECT_FALSE(view.can_go_back);
}

struct ZoomCase {
  double factor;
  int percent;
};
constexpr ZoomCase kZooms[] = {
    {0.25, 30}, {3.5, 300}, {1.234, 123}, {1.0, 100}, {std::numeric_limits<double>::quiet_NaN(), 100},
    {std::numeric_limits<double>::infinity(), 100}, {1e300, 300},
};

TEST_F(Projections, ZoomPercent) {
  for (const auto& c : kZooms) EXPECT_EQ(zoom_percent(c.factor), c.percent) << c.factor;
  state.projections.view_zoom[item_id(3)] = 1.5;
  project_tab_view(state, cache, item_id(3));
  EXPECT_EQ(sink->tabs.back().zoom, 150);
  tab(4).view_open = false;
  project_tab_view(state, cache, item_id(4));
  EXPECT_EQ(sink->tabs.back().zoom, std::nullopt);
}

TEST_F(Projections, FailuresShowTheRestartTheCrashOrTheRecord) {
  state.projections.crashed_views.insert(item_id(5));
  project_tab_view(state, cache, item_id(5));
  EXPECT_EQ(sink->tabs.back().failure->reason, ipc::TabFailureReason::Crashed);
  EXPECT_EQ(sink->tabs.back().failure->url, "https://a.test/5");

  tab(5).failure = core::TabFailureRecord{*url::parse("https://bad.test/x"), core::TabFailureKind::CertificateRefused,
                                          static_cast<std::uint8_t>(core::TabCertificateProblem::Revoked), true, true};
  project_tab_view(state, cache, item_id(5));
  EXPECT_EQ(sink->tabs.back().failure->reason, ipc::TabFailureReason::Insecure);
  EXPECT_EQ(sink->tabs.back().failure->certificate, ipc::TabCertificateProblem::Revoked);
  EXPECT_EQ(sink->tabs.back().failure->url, "https://bad.test/x");
  EXPECT_TRUE(sink->tabs.back().failure->covers_page);
  EXPECT_TRUE(sink->tabs.back().failure->on_own_network);  // a name under a special-use domain
  EXPECT_FALSE(sink->tabs.back().failure->can_continue);
  EXPECT_EQ(sink->tabs.back().title, "bad.test");
  EXPECT_EQ(sink->tabs.back().icon, std::nullopt);

  tab(5).failure = core::TabFailureRecord{*url::parse("https://8.8.8.8/x"), core::TabFailureKind::CertificateRefused,
                                          static_cast<std::uint8_t>(core::TabCertificateProblem::Untrusted), true, false};
  project_tab_view(state, cache, item_id(5));
  EXPECT_EQ(sink->tabs.back().failure->certificate, ipc::TabCertificateProblem::Untrusted);
  EXPECT_TRUE(sink->tabs.back().failure->can_continue);
  EXPECT_FALSE(sink->tabs.back().failure->on_own_network);

  state.projections.restart_profiles.insert(kProfileA);
  project_tab_view(state, cache, item_id(5));
  EXPECT_EQ(sink->tabs.back().failure->reason, ipc::TabFailureReason::RestartRequired);
}

TEST_F(Projections, APageRequestAndTheAvailabilityShowAsTheirViews) {
  namespace view = ipc::page_request_view;
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request, std::nullopt);
  EXPECT_EQ(sink->tabs.back().page_request_serial, std::nullopt);

  tab(6).page_request_serial = 7;
  tab(6).page_request = core::ExternalAppRequest{*url::parse("mailto:x@a.test"), "Mail", "https://a.test"};
  tab(6).availability = core::TabAvailabilityReport{core::TabAvailabilityKind::WaitingForCapacity, 0, 0};
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request,
            ipc::PageRequestView(view::ExternalApp{"https://a.test", "mailto", "Mail"}));
  EXPECT_EQ(sink->tabs.back().page_request_serial, 7u);
  EXPECT_EQ(sink->tabs.back().availability,
            ipc::TabAvailability(ipc::tab_availability::WaitingForCapacity{"https://a.test/6"}));

  tab(6).page_request = core::PopupRequest{*url::parse("https://b.test:8443/p")};
  tab(6).availability = core::TabAvailabilityReport{core::TabAvailabilityKind::Sleeping, 0, 0};
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request, ipc::PageRequestView(view::Popup{"b.test", "https://b.test:8443"}));
  EXPECT_EQ(sink->tabs.back().availability, ipc::TabAvailability(ipc::tab_availability::Sleeping{}));

  tab(6).page_request = core::DownloadRequest{3, "f.zip", "https://a.test", true, false};
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request,
            ipc::PageRequestView(view::Download{3, "https://a.test", "f.zip", true, false}));

  tab(6).page_request = core::InsecureAutofillRequest{};
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request, ipc::PageRequestView(view::InsecureAutofill{"a.test"}));
}

TEST_F(Projections, AnUnchangedLayoutIsSentOnceUntilItIsForgotten) {
  project_shell_views(state, cache);
  project_shell_views(state, cache);
  ASSERT_EQ(sink->layouts.size(), 1u);
  const ItemsState layout = sink->layouts[0];
  EXPECT_EQ(layout.tabs.size(), 10u);  // the other space's tab is not the window's
  EXPECT_EQ(layout.nodes.size(), 10u);
  EXPECT_EQ(layout.active, item_id(1).to_string());
  EXPECT_EQ(layout.spaces.size(), 1u);
  EXPECT_EQ(layout.profile, (ipc::ProfileView{kProfileA.to_string(), "A", ipc::ProfileKindView::Named}));
  EXPECT_EQ(ipc::items_state_check(layout), std::nullopt);
  EXPECT_EQ(sink->scopes.size(), 2u);
  EXPECT_EQ(sink->scopes[0], (WindowScopeView{"1", kProfileA.to_string(), kSpaceA.to_string(), false}));

  forget_layout_projection(state);
  project_shell_views(state, cache);
  ASSERT_EQ(sink->layouts.size(), 2u);
  EXPECT_GT(sink->layouts[1].projection_revision, layout.projection_revision);
  EXPECT_EQ(sink->layouts[1].tabs, layout.tabs);  // unchanged tabs keep their revisions
}

TEST_F(Projections, ASpaceCountsItsTabsAndShowsTheIconsOfItsFirstThree) {
  // A pinned folder holding a tab without an address comes first in sidebar order.
  const auto pinned = core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Pinned);
  ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(30), std::nullopt, pinned, core::Folder{"F"}}));
  ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(31), item_id(30), pinned, core::Tab{}}));
  ASSERT_TRUE(core::space_list_update(state.tables.spaces, kSpaceA, "A",
                                      core::SpaceLook{core::SpaceThemePreset{"nomvel"}, core::SpaceIconSymbol{3}, 4}));
  const auto items = build_layout_state(state, cache);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->spaces.size(), 1u);
  const IconRef icon{"https://a.test", "r1"};
  EXPECT_EQ(items->spaces[0], (SpaceView{kSpaceA.to_string(), "A", ipc::space_icon_view::Symbol{3}, 4,
                                         ipc::space_theme_view::Preset{"nomvel"}, 11, {std::nullopt, icon, icon}}));
  EXPECT_EQ(items->nodes[0].kind, ipc::SidebarNodeKindView(ipc::sidebar_node_kind_view::Folder{"F"}));
  EXPECT_EQ(items->nodes[1].parent_id, item_id(30).to_string());
  EXPECT_EQ(ipc::items_state_check(*items), std::nullopt);
}

TEST_F(Projections, ASplitGroupNeedsTwoToEightListedLeaves) {
  split({1, 2, 3});
  auto layout = build_layout_state(state, cache);
  ASSERT_TRUE(layout && layout->split_group);
  EXPECT_EQ(layout->split_group->members.size(), 3u);

  split({1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(build_layout_state(state, cache)->split_group, std::nullopt);
  split({1, 20});  // a tab of another space is not listed
  EXPECT_EQ(build_layout_state(state, cache)->split_group, std::nullopt);
  split({1, 2});
  state.projections.tool_view_windows.insert(1);
  EXPECT_EQ(build_layout_state(state, cache)->split_group, std::nullopt);
}

TEST_F(Projections, NoLayoutWithoutAFocusedWindowOrWithAForeignSpace) {
  state.tables.windows.records[1].active_space = test_support::kSpaceB;
  EXPECT_EQ(build_layout_state(state, cache), std::nullopt);
  state.tables.focused_window.reset();
  project_shell_views(state, cache);
  EXPECT_TRUE(sink->layouts.empty());
  EXPECT_TRUE(sink->scopes.empty());
}

TEST_F(Projections, RuntimeStatus) {
  state.projections.degraded_user_content_scopes = 100;
  engine->security_state = 0b100001;
  emit_runtime_status(state);
  ASSERT_EQ(sink->statuses.size(), 1u);
  const RuntimeStatus& first = sink->statuses[0];
  EXPECT_FALSE(first.restart_required);
  EXPECT_EQ(first.restart_reason, std::nullopt);
  EXPECT_EQ(first.user_content_degraded_scope_count, 65u);
  EXPECT_EQ(first.security_advisories, 
            (std::vector<RuntimeSecurityAdvisory>{
                {ipc::RuntimeSecurityAdvisoryKind::ReviewOverdue, ipc::RuntimeSecurityUpdateTarget::Nomvel},
                {ipc::RuntimeSecurityAdvisoryKind::CleanupOverdue, ipc::RuntimeSecurityUpdateTarget::OperatingSystem}}));

  EXPECT_FALSE(note_runtime_restart_required(state));
  engine->restart_required = true;
  EXPECT_TRUE(note_runtime_restart_required(state));
  EXPECT_FALSE(note_runtime_restart_required(state));
  engine->restart_required = false;
  emit_runtime_status(state);
  ASSERT_EQ(sink->statuses.size(), 3u);
  EXPECT_TRUE(sink->statuses[1].restart_required);
  EXPECT_TRUE(sink->statuses[2].restart_required);  // never goes back
  EXPECT_EQ(sink->statuses[2].restart_reason, RuntimeRestartReason::RuntimeUpdate);
}

TEST(ProjectionTexts, StripSchemeOfAddress) {
  EXPECT_EQ(strip_scheme_of_address("https://a.test/x://y"), "a.test/x://y");
  EXPECT_EQ(strip_scheme_of_address("about:blank"), "about:blank");
}

}  // namespace projections_test
}  // namespace nomvel::app
