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
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"
#include "recording_favicon_cache.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace projections_test {

using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

// Copies what it is given into one list per event kind, in order of arrival, so a test can count
// events and read the newest with back(). The leading number of each call is dropped. Event kinds
// not overridden here keep the base class's behaviour.
struct RecordingSink : ShellEventSink {
  void tab_view(std::uint64_t, const TabView& view) override { tabs.push_back(view); }
  void items_state(std::uint64_t, const ItemsState& items) override { layouts.push_back(items); }
  void window_scope(std::uint64_t, const WindowScopeView& scope) override { scopes.push_back(scope); }
  void runtime_status(std::uint64_t, const RuntimeStatus& status) override { statuses.push_back(status); }
  void extension_actions(std::uint64_t, const ipc::ExtensionActionsView& view) override { actions.push_back(view); }
  void extension_action_failed(std::uint64_t, const ipc::ExtensionActionFailedView& view) override {
    failures.push_back(view);
  }
  void extension_action_shortcut(std::uint64_t, const ipc::ExtensionActionShortcutView& view) override {
    shortcuts.push_back(view);
  }
  std::vector<ipc::ExtensionActionsView> actions;
  std::vector<ipc::ExtensionActionFailedView> failures;
  std::vector<ipc::ExtensionActionShortcutView> shortcuts;
  std::vector<TabView> tabs;
  std::vector<ItemsState> layouts;
  std::vector<WindowScopeView> scopes;
  std::vector<RuntimeStatus> statuses;
};

struct Projections : ::testing::Test {
  // The tables are filled inside the fixture first and moved into the state at the end, so a test
  // body has to edit state.tables; fixture.shell is moved-from by then.
  Projections() {
    for (std::uint64_t n = 1; n <= 10; ++n) fixture.add_tab(n);
    fixture.add_tab(20, test_support::kSpaceB);
    for (std::uint64_t n = 1; n <= 10; ++n) {
      EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(n), *url::parse("https://a.test/" + std::to_string(n))));
    }
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    // Indexing creates the record. The window is usable only once its id is also in the order list
    // and set as the focused window, which the lines below do.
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
    // A raw pointer into this object's own state: it stays valid because the state is a member
    // that is never moved, and it sees edits that tests make later.
    engine->items = &state.tables.items;
    cache.focused_profile = kProfileA;
    // Cached per origin, so one entry serves all ten addresses. Its revision reads "r1" in the
    // expectations below.
    cache.cache(kProfileA, "https://a.test");
  }

  // Gives write access to a tab in place, past the items functions. The number must name an
  // existing item that is a tab: a missing item would be a null dereference, and a folder makes
  // std::get throw.
  core::Tab& tab(std::uint64_t n) {
    return std::get<core::Tab>(const_cast<core::Item*>(core::items_get(state.tables.items, item_id(n)))->kind);
  }
  // Chains the leaves, each inserted beside the one before it. For {1, 2, 3} the tree starts as
  // leaf 1, then 2 goes beside 1 and 3 beside 2; the loop ends when the iterator has passed 3. The
  // list must not be empty, as the first leaf is read unchecked.
  void split(std::initializer_list<std::uint64_t> leaves) {
    auto it = leaves.begin();
    core::SplitTree tree = core::SplitTree::leaf(item_id(*it));
    for (auto prev = *it++; it != leaves.end(); prev = *it++) {
      EXPECT_TRUE(core::split_tree_insert_beside(tree, item_id(prev), item_id(*it), core::SplitAxis::SideBySide, false));
    }
    // Replaces whatever split window 1 had, so a test can call this repeatedly. The tree holds ids
    // only, which is how a leaf from another space can get in.
    state.tables.windows.records[1].split = std::move(tree);
  }

  test_support::ShellTablesFixture fixture;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  test_support::RecordingFaviconCache cache;
  ShellState state;
};

// One change of what a tab shows, made to tab 1.
struct TabChange {
  // Printed when an expectation fails, since the loop runs all rows through the same lines.
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture and must reach everything
  // through the fixture argument.
  void (*apply)(Projections&);
};
const TabChange kTabChanges[] = {
    {"title", [](Projections& p) { p.tab(1).title = "Renamed"; }},
    {"address", [](Projections& p) { p.tab(1).url = url::parse("https://a.test/moved"); }},
    {"loading", [](Projections& p) { p.state.intake.loading_views.insert(item_id(1)); }},
    {"back", [](Projections& p) { p.tab(1).can_go_back = true; }},
    {"forward", [](Projections& p) { p.tab(1).can_go_forward = true; }},
    {"muted", [](Projections& p) { p.tab(1).muted = true; }},
    {"zoom", [](Projections& p) { p.state.projections.view_zoom[item_id(1)] = 1.1; }},
    {"crash", [](Projections& p) { p.state.projections.crashed_views.insert(item_id(1)); }},
    {"icon", [](Projections& p) { p.cache.cache(kProfileA, "https://a.test", "r2"); }},
    {"capture", [](Projections& p) { p.state.tabs.captures[item_id(1)] = TabCapture{0, 1, true, 5, true, false}; }},
    {"sleeping",
     [](Projections& p) {
       p.tab(1).availability = core::TabAvailabilityReport{core::TabAvailabilityKind::Sleeping, 0, 0};
     }},
};

// A projection is sent on each call even when nothing changed; what tells the receiver that
// nothing changed is the repeated revision.
TEST_F(Projections, AnUnchangedTabKeepsItsRevisionAndAnyChangeDrawsAHigherOne) {
  project_tab_view(state, cache, item_id(1));
  project_tab_view(state, cache, item_id(1));
  ASSERT_EQ(sink->tabs.size(), 2u);
  const auto first = sink->tabs[0].projection_revision;
  // Revisions are compared as strings below. That matches numeric order only because they have a
  // fixed width of 32 lower-case hex digits, where "9" sorts before "a"; a shorter or upper-case
  // text would break the comparison.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sink->tabs[1].projection_revision, first);
  EXPECT_EQ(sink->tabs[0].url, "https://a.test/1");
  EXPECT_EQ(sink->tabs[0].icon, (IconRef{"https://a.test", "r1"}));
  // The state remembers the last revision per item, and the next projection can reuse it from
  // there.
  EXPECT_EQ(state.projections.projected_revisions.at(item_id(1)), first);

  // Each row is projected twice: the first must draw a higher revision, the second must repeat it.
  // The second pass catches a source that looks different each time it is read.
  for (const auto& change : kTabChanges) {
    const std::string before = sink->tabs.back().projection_revision;
    change.apply(*this);
    project_tab_view(state, cache, item_id(1));
    EXPECT_GT(sink->tabs.back().projection_revision, before) << change.name;
    const std::string changed = sink->tabs.back().projection_revision;
    project_tab_view(state, cache, item_id(1));
    EXPECT_EQ(sink->tabs.back().projection_revision, changed) << change.name;
  }
  // Rows are not undone, so the mute from an earlier row still shows in the last view.
  EXPECT_EQ(sink->tabs.back().audio, (TabAudioView{true, true}));
}

// Membership in hidden_exact_views alone hides the tab. The title and the back flag are set first,
// and the tab already has an address with a cached icon, so the blank values must come from the
// barrier and not from an empty tab.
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
  // Factor 1.0 is 100 percent.
  double factor;
  int percent;
};
// The result is rounded and kept within 30 to 300: 0.25 would be 25 and rises to 30, 3.5 would be
// 350 and falls to 300, 1.234 rounds to 123. NaN and infinity give the neutral 100, while 1e300 is
// finite and is therefore clamped to 300. Such values must be handled before the conversion to
// int, which is undefined for a double that does not fit.
constexpr ZoomCase kZooms[] = {
    {0.25, 30}, {3.5, 300}, {1.234, 123}, {1.0, 100}, {std::numeric_limits<double>::quiet_NaN(), 100},
    {std::numeric_limits<double>::infinity(), 100}, {1e300, 300},
};

TEST_F(Projections, ZoomPercent) {
  for (const auto& c : kZooms) EXPECT_EQ(zoom_percent(c.factor), c.percent) << c.factor;
  // Zoom is stored per item as a factor and projected as a percentage, here 1.5 as 150.
  state.projections.view_zoom[item_id(3)] = 1.5;
  project_tab_view(state, cache, item_id(3));
  EXPECT_EQ(sink->tabs.back().zoom, 150);
  // A tab without an open view reports no zoom at all, rather than 100.
  tab(4).view_open = false;
  project_tab_view(state, cache, item_id(4));
  EXPECT_EQ(sink->tabs.back().zoom, std::nullopt);
}

// Three causes can apply to one tab at once, and they pile up here without being cleared: a
// failure record outranks the crash mark, and a restart required for the profile outranks both.
TEST_F(Projections, FailuresShowTheRestartTheCrashOrTheRecord) {
  // A crash has no address of its own, so the failure names the tab's current one.
  state.projections.crashed_views.insert(item_id(5));
  project_tab_view(state, cache, item_id(5));
  EXPECT_EQ(sink->tabs.back().failure->reason, ipc::TabFailureReason::Crashed);
  EXPECT_EQ(sink->tabs.back().failure->url, "https://a.test/5");

  // The crash mark is still set, yet the record decides. Its address replaces the tab's in the
  // failure, and the title becomes the host of the failed address. The icon cached for a.test must
  // not appear beside it.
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

  // The address, the certificate problem and the last flag all change together here, so these
  // expectations do not tell which of them turns can_continue round. A public IP address is not on
  // the user's own network.
  tab(5).failure = core::TabFailureRecord{*url::parse("https://8.8.8.8/x"), core::TabFailureKind::CertificateRefused,
                                          static_cast<std::uint8_t>(core::TabCertificateProblem::Untrusted), true, false};
  project_tab_view(state, cache, item_id(5));
  EXPECT_EQ(sink->tabs.back().failure->certificate, ipc::TabCertificateProblem::Untrusted);
  EXPECT_TRUE(sink->tabs.back().failure->can_continue);
  EXPECT_FALSE(sink->tabs.back().failure->on_own_network);

  // Kept per profile, not per tab; the record and the crash mark of tab 5 remain in place
  // underneath.
  state.projections.restart_profiles.insert(kProfileA);
  project_tab_view(state, cache, item_id(5));
  EXPECT_EQ(sink->tabs.back().failure->reason, ipc::TabFailureReason::RestartRequired);
}

TEST_F(Projections, APageRequestAndTheAvailabilityShowAsTheirViews) {
  namespace view = ipc::page_request_view;
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request, std::nullopt);
  EXPECT_EQ(sink->tabs.back().page_request_serial, std::nullopt);

  // The serial is projected beside the request, and without a request both are absent.
  tab(6).page_request_serial = 7;
  // Only the scheme of the requested address reaches the view: "mailto", not the mailbox behind
  // it.
  tab(6).page_request = core::ExternalAppRequest{*url::parse("mailto:x@a.test"), "Mail", "https://a.test"};
  // The waiting view carries the tab's address, whereas the sleeping one further down carries
  // nothing.
  tab(6).availability = core::TabAvailabilityReport{core::TabAvailabilityKind::WaitingForCapacity, 0, 0};
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request,
            ipc::PageRequestView(view::ExternalApp{"https://a.test", "mailto", "Mail"}));
  EXPECT_EQ(sink->tabs.back().page_request_serial, 7u);
  EXPECT_EQ(sink->tabs.back().availability,
            ipc::TabAvailability(ipc::tab_availability::WaitingForCapacity{"https://a.test/6"}));

  // The popup is named twice: the host without its port, and the origin, which keeps the
  // non-default port 8443.
  tab(6).page_request = core::PopupRequest{*url::parse("https://b.test:8443/p")};
  tab(6).availability = core::TabAvailabilityReport{core::TabAvailabilityKind::Sleeping, 0, 0};
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request, ipc::PageRequestView(view::Popup{"b.test", "https://b.test:8443"}));
  EXPECT_EQ(sink->tabs.back().availability, ipc::TabAvailability(ipc::tab_availability::Sleeping{}));

  // The view takes the origin before the file name, the reverse of the request. Both are strings
  // in positional initializers, so a swap would still compile; only the comparison catches it.
  tab(6).page_request = core::DownloadRequest{3, "f.zip", "https://a.test", true, false};
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request,
            ipc::PageRequestView(view::Download{3, "https://a.test", "f.zip", true, false}));

  tab(6).page_request = core::InsecureAutofillRequest{};
  project_tab_view(state, cache, item_id(6));
  EXPECT_EQ(sink->tabs.back().page_request, ipc::PageRequestView(view::InsecureAutofill{"a.test"}));
}

// Only the layout is held back when unchanged. The window scope goes out with each projection,
// hence one layout but two scopes after two calls.
TEST_F(Projections, AnUnchangedLayoutIsSentOnceUntilItIsForgotten) {
  project_shell_views(state, cache);
  project_shell_views(state, cache);
  ASSERT_EQ(sink->layouts.size(), 1u);
  const ItemsState layout = sink->layouts[0];
  EXPECT_EQ(layout.tabs.size(), 10u);  // the other space's tab is not the window's
  EXPECT_EQ(layout.nodes.size(), 10u);
  EXPECT_EQ(layout.active, item_id(1).to_string());
  // The list covers the spaces of the window's profile, so space B is missing.
  EXPECT_EQ(layout.spaces.size(), 1u);
  EXPECT_EQ(layout.profile, (ipc::ProfileView{kProfileA.to_string(), "A", ipc::ProfileKindView::Named}));
  // No value means that the check found nothing to object to.
  EXPECT_EQ(ipc::items_state_check(layout), std::nullopt);
  EXPECT_EQ(sink->scopes.size(), 2u);
  EXPECT_EQ(sink->scopes[0], (WindowScopeView{"1", kProfileA.to_string(), kSpaceA.to_string(), false}));

  // Drops the memory of what was sent, so an identical layout goes out again, under a higher
  // revision than the first.
  forget_layout_projection(state);
  project_shell_views(state, cache);
  ASSERT_EQ(sink->layouts.size(), 2u);
  EXPECT_GT(sink->layouts[1].projection_revision, layout.projection_revision);
  EXPECT_EQ(sink->layouts[1].tabs, layout.tabs);  // unchanged tabs keep their revisions
}

TEST_F(Projections, ASpaceCountsItsTabsAndShowsTheIconsOfItsFirstThree) {
  // A pinned folder holding a tab without an address comes first in sidebar order.
  const auto pinned = core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Pinned);
  // The folder must be inserted before its child, which refers to it by id. The child tab has no
  // address and so can have no icon.
  ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(30), std::nullopt, pinned, core::Folder{"F"}}));
  ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(31), item_id(30), pinned, core::Tab{}}));
  ASSERT_TRUE(core::space_list_update(state.tables.spaces, kSpaceA, "A",
                                      core::SpaceLook{core::SpaceThemePreset{"nomvel"}, core::SpaceIconSymbol{3}, 4}));
  // Builds the layout without sending it, so the sink stays out of this test.
  const auto items = build_layout_state(state, cache);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->spaces.size(), 1u);
  const IconRef icon{"https://a.test", "r1"};
  // The count is 11: the ten tabs plus tab 31 inside the folder, with the folder itself not
  // counted. The icons are those of tabs 31, 1 and 2 in sidebar order; a tab without an icon keeps
  // its place as an empty entry instead of being skipped.
  EXPECT_EQ(items->spaces[0], (SpaceView{kSpaceA.to_string(), "A", ipc::space_icon_view::Symbol{3}, 4,
                                         ipc::space_theme_view::Preset{"nomvel"}, 11, {std::nullopt, icon, icon}}));
  // Nodes form a flat list with the folder ahead of its child, and the child points back through
  // parent_id.
  EXPECT_EQ(items->nodes[0].kind, ipc::SidebarNodeKindView(ipc::sidebar_node_kind_view::Folder{"F"}));
  EXPECT_EQ(items->nodes[1].parent_id, item_id(30).to_string());
  EXPECT_EQ(ipc::items_state_check(*items), std::nullopt);
}

TEST_F(Projections, ASplitGroupNeedsTwoToEightListedLeaves) {
  split({1, 2, 3});
  auto layout = build_layout_state(state, cache);
  ASSERT_TRUE(layout && layout->split_group);
  EXPECT_EQ(layout->split_group->members.size(), 3u);

  // Nine leaves, one above the limit: the whole group is left out, not cut down to eight.
  split({1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(build_layout_state(state, cache)->split_group, std::nullopt);
  split({1, 20});  // a tab of another space is not listed
  EXPECT_EQ(build_layout_state(state, cache)->split_group, std::nullopt);
  // Two leaves of the window's own space satisfy the size rule, so the missing group is due to the
  // tool view shown in this window.
  split({1, 2});
  state.projections.tool_view_windows.insert(1);
  EXPECT_EQ(build_layout_state(state, cache)->split_group, std::nullopt);
}

TEST_F(Projections, NoLayoutWithoutAFocusedWindowOrWithAForeignSpace) {
  // The window still belongs to profile A, so its active space is not among the spaces of its
  // profile and no layout can be built.
  state.tables.windows.records[1].active_space = test_support::kSpaceB;
  EXPECT_EQ(build_layout_state(state, cache), std::nullopt);
  // The foreign space is still set, so the layout now has two obstacles. The scope list shows the
  // effect of the missing window: without one, not even the scope is sent.
  state.tables.focused_window.reset();
  project_shell_views(state, cache);
  EXPECT_TRUE(sink->layouts.empty());
  EXPECT_TRUE(sink->scopes.empty());
}

TEST_F(Projections, RuntimeStatus) {
  // Above the reported limit: 100 scopes are projected as 65.
  state.projections.degraded_user_content_scopes = 100;
  // Bits 0 and 5, which appear as two advisories in rising bit order.
  engine->security_state = 0b100001;
  emit_runtime_status(state);
  ASSERT_EQ(sink->statuses.size(), 1u);
  // Refers into the sink's vector, so it must not be used after the next status is pushed, which
  // may reallocate.
  const RuntimeStatus& first = sink->statuses[0];
  EXPECT_FALSE(first.restart_required);
  EXPECT_EQ(first.restart_reason, std::nullopt);
  EXPECT_EQ(first.user_content_degraded_scope_count, 65u);
  EXPECT_EQ(first.security_advisories, 
            (std::vector<RuntimeSecurityAdvisory>{
                {ipc::RuntimeSecurityAdvisoryKind::ReviewOverdue, ipc::RuntimeSecurityUpdateTarget::Nomvel},
                {ipc::RuntimeSecurityAdvisoryKind::CleanupOverdue, ipc::RuntimeSecurityUpdateTarget::OperatingSystem}}));

  // The call returns true only on the change to "required", and sends a status itself at that
  // moment. The three statuses counted below are the explicit one above, the one from the second
  // note call, and the final explicit one; the other two note calls send nothing.
  EXPECT_FALSE(note_runtime_restart_required(state));
  engine->restart_required = true;
  EXPECT_TRUE(note_runtime_restart_required(state));
  EXPECT_FALSE(note_runtime_restart_required(state));
  // The engine withdraws its demand, but the state has latched it and keeps the reason too.
  engine->restart_required = false;
  emit_runtime_status(state);
  ASSERT_EQ(sink->statuses.size(), 3u);
  EXPECT_TRUE(sink->statuses[1].restart_required);
  EXPECT_TRUE(sink->statuses[2].restart_required);  // never goes back
  EXPECT_EQ(sink->statuses[2].restart_reason, RuntimeRestartReason::RuntimeUpdate);
}

// Each bit of the engine's security state alone, as the chrome reads the advisory.
struct AdvisoryCase {
  // Position in the state byte, counted from the lowest bit.
  unsigned bit;
  // Compared as exact text, so the key order and the spelling of each name are part of the
  // expectation.
  const char* json;
};
// Bits 1 to 3 share one kind and differ only in what has to be updated.
constexpr AdvisoryCase kAdvisories[] = {
    {0, R"({"kind":"review_overdue","update_target":"nomvel"})"},
    {1, R"({"kind":"update_recommended","update_target":"nomvel"})"},
    {2, R"({"kind":"update_recommended","update_target":"operating_system"})"},
    {3, R"({"kind":"update_recommended","update_target":"browser_runtime"})"},
    {4, R"({"kind":"unreviewed_runtime","update_target":"nomvel"})"},
    {5, R"({"kind":"cleanup_overdue","update_target":"operating_system"})"},
};

TEST_F(Projections, EachSecurityBitIsOneAdvisory) {
  for (const auto& c : kAdvisories) {
    engine->security_state = static_cast<std::uint8_t>(1U << c.bit);
    const RuntimeStatus status = runtime_status(state);
    ASSERT_EQ(status.security_advisories.size(), 1u) << c.bit;
    EXPECT_EQ(json::write(status.security_advisories[0]), c.json) << c.bit;
  }
  engine->security_state = 0b1100'0000;  // bits beyond the six name nothing
  EXPECT_TRUE(runtime_status(state).security_advisories.empty());
}

TEST_F(Projections, ACaptureBelongsToItsViewGeneration) {
  using ipc::CaptureDeviceStateView;
  // The number 42 becomes the text "42", and the last two flags become the two device states in
  // the same order: false is None, true is Active.
  state.tabs.captures[item_id(7)] = TabCapture{1, 9, true, 42, false, true};
  project_tab_view(state, cache, item_id(7));
  EXPECT_EQ(sink->tabs.back().capture,
            (ipc::MediaCaptureView{"42", CaptureDeviceStateView::None, CaptureDeviceStateView::Active}));
  state.tabs.captures[item_id(7)] = TabCapture{0, 9, true, 43, true, true};
  project_tab_view(state, cache, item_id(7));
  EXPECT_EQ(sink->tabs.back().capture,
            (ipc::MediaCaptureView{"43", CaptureDeviceStateView::Active, CaptureDeviceStateView::Active}));
  // Without a capture entry the view has no capture at all, rather than one with both devices at
  // None.
  state.tabs.captures.erase(item_id(7));
  project_tab_view(state, cache, item_id(7));
  EXPECT_EQ(sink->tabs.back().capture, std::nullopt);
}

// A minimal valid action. All of them share one install id, generation and revision, so the label
// is what tells them apart. The conversion's result is dereferenced unchecked, so the state filled
// in here must remain one that it accepts.
ipc::ExtensionActionView action(const char* label) {
  ipc::ExtensionActionState s;
  s.install_id = core::format_ulid(core::Ulid{9, 1});
  s.generation = 1;
  s.revision = 1;
  s.label = label;
  return *ipc::extension_action_view(s);
}

TEST_F(Projections, TheFocusedTabsActionsReplaceTheChromes) {
  // A record counts only if its window and its tab both match the focused ones. The second fails
  // on the window and the third on the tab; the actions of the remaining two are joined in record
  // order.
  auto& records = state.projections.toolbar_action_records[kProfileA];
  records.push_back({1, item_id(1), {action("one")}});
  records.push_back({2, item_id(1), {action("other window")}});
  records.push_back({1, item_id(2), {action("other tab")}});
  records.push_back({1, item_id(1), {action("two"), action("three")}});
  project_toolbar_actions(state, kProfileA);
  project_toolbar_actions(state, test_support::kProfileB);  // not the focused window's profile
  ASSERT_EQ(sink->actions.size(), 1u);
  EXPECT_EQ(sink->actions[0].profile_id, kProfileA.to_string());
  EXPECT_EQ(sink->actions[0].tab_id, item_id(1).to_string());
  std::vector<std::string> labels;
  for (const auto& a : sink->actions[0].actions) labels.push_back(a.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"one", "two", "three"}));

  // No active tab: only the records bound to none, here none at all, which clears the chrome's actions.
  state.tables.windows.records[1].active_item.reset();
  project_toolbar_actions(state, kProfileA);
  ASSERT_EQ(sink->actions.size(), 2u);
  EXPECT_EQ(sink->actions[1].tab_id, std::nullopt);
  EXPECT_TRUE(sink->actions[1].actions.empty());
  EXPECT_GT(sink->actions[1].projection_revision, sink->actions[0].projection_revision);
}

struct ActionNoticeCase {
  const char* name;
  // False stands for profile B, which the focused window does not show.
  bool focused_profile;
  std::optional<std::uint64_t> tab;  // the tab the notice is bound to
  bool shown;
};
// Only the first and third rows are shown, which gives the two failures counted after the loop.
const ActionNoticeCase kActionNotices[] = {
    {"the focused tab", true, 1, true},
    {"a tab no longer focused", true, 2, false},
    {"bound to no tab", true, std::nullopt, true},
    {"another profile", false, 1, false},
};

TEST_F(Projections, ActionFailuresAndShortcutsReachOnlyTheFocusedTab) {
  for (const auto& c : kActionNotices) {
    const auto profile = c.focused_profile ? kProfileA : test_support::kProfileB;
    const auto tab = c.tab ? std::optional(item_id(*c.tab)) : std::nullopt;
    // The sink keeps collecting over all rows, so each row is judged by the growth of the lists.
    const std::size_t failures = sink->failures.size();
    const std::size_t shortcuts = sink->shortcuts.size();
    report_action_failure(state, profile, tab, ipc::ExtensionActionFailure::ActionDisabled);
    // A shortcut must name a tab, so the row bound to none falls back to tab 1, the active one.
    // Only the failure call really tests the unbound case.
    report_action_shortcut(state, ActionShortcutRequest{profile, action("x").runtime, 0xab}, tab.value_or(item_id(1)));
    EXPECT_EQ(sink->failures.size() - failures, c.shown ? 1u : 0u) << c.name;
    EXPECT_EQ(sink->shortcuts.size() - shortcuts, c.shown ? 1u : 0u) << c.name;
  }
  ASSERT_EQ(sink->failures.size(), 2u);
  // This one came from the unbound row, yet it names the active tab. The revision is copied from
  // the event, because its value is not predictable; its order is checked separately.
  EXPECT_EQ(sink->failures[1], (ipc::ExtensionActionFailedView{sink->failures[1].projection_revision,
                                                               kProfileA.to_string(), item_id(1).to_string(),
                                                               ipc::ExtensionActionFailure::ActionDisabled}));
  EXPECT_GT(sink->failures[1].projection_revision, sink->failures[0].projection_revision);
  // The number 0xab is written as 16 hex digits, padded with zeros.
  EXPECT_EQ(sink->shortcuts[0].action_revision, "00000000000000ab");
  EXPECT_EQ(sink->shortcuts[0].tab_id, item_id(1).to_string());
  // Without an active tab a notice bound to none has no tab to name.
  state.tables.windows.records[1].active_item.reset();
  report_action_failure(state, kProfileA, std::nullopt, ipc::ExtensionActionFailure::ActionDisabled);
  EXPECT_EQ(sink->failures.size(), 2u);
}

TEST(ProjectionTexts, StripSchemeOfAddress) {
  // Only the first "://" ends the scheme; the second is part of the path and stays. An address
  // without "://", such as about:blank, is returned whole.
  EXPECT_EQ(strip_scheme_of_address("https://a.test/x://y"), "a.test/x://y");
  EXPECT_EQ(strip_scheme_of_address("about:blank"), "about:blank");
}

}  // namespace projections_test
}  // namespace nomvel::app
