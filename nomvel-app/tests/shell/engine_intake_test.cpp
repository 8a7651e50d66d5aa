// The engine event intake and the tab page reports: events go through a real shell mailbox as message 165, the
// areas the intake hands events to are recorded, time is the manual clock, and stderr and the Work diagnostics sink
// are captured.

#include "nomvel/app/shell/engine_intake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "recording_favicon_cache.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace engine_intake_test {

using namespace std::chrono_literals;
using core::ids::ItemId;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;
using Kind = EngineEventKind;

struct RecordingOwners : EngineEventOwners {
  void hand_over(ShellState&, EngineEvent& event) override { handed.push_back(event.kind); }
  bool profile_quarantined(const ShellState&, ProfileId profile) override { return quarantined == profile; }
  void deny_page_permission_request(ShellState&, const EngineEvent& event) override { denied.push_back(event.generation); }
  void forget_profile_page_permissions(ShellState&, ProfileId) override { ++permissions_forgotten; }
  void cancel_prompt_of_item(ShellState&, ItemId view) override { prompts_cancelled.push_back(view); }
  void forget_other_page_decisions(ShellState&, ItemId, std::uint64_t) override {}
  void close_http_auth_request(ShellState&, ItemId view) override { auth_closed.push_back(view); }
  void forget_ended_view_media(ShellState&, ItemId view) override { media_forgotten.push_back(view); }
  ActionSettlementVerdict settle_action(ShellState&, const EngineEvent&) override { return verdict; }
  ToolbarRefresh refresh_toolbar_actions(ShellState&, ProfileId) override {
    ++refreshes;
    return refresh;
  }
  void project_toolbar_actions(ShellState&, ProfileId) override { ++toolbar_projections; }
  void report_action_failure(ShellState&, ProfileId, std::optional<ItemId>, ActionRejection reason) override {
    failures.push_back(reason);
  }
  void report_action_shortcut(ShellState&, const EngineEvent&) override { ++shortcuts; }
  bool receives_browser_metadata(const ShellState&, ProfileId) override { return metadata_profile; }
  bool project_browser_metadata(ShellState&, ProfileId) override { return metadata_admitted; }
  void notify_address_recorded(ShellState&, ProfileId, std::string_view address) override {
    recorded.emplace_back(address);
  }
  void note_tab_activity(ShellState&, ItemId) override { ++activity; }
  void forget_https_upgrade(ShellState&, ItemId, const url::Url&) override {}
  std::string site_label_of_url(const url::Url& url) override { return std::string(url.host()); }
  HttpsUpgradeAnswer https_upgrade_failed(ShellState&, ItemId) override { return upgrade; }
  void apply_tab_zoom(ShellState&, ItemId) override {}
  void note_favicon_navigation(ShellState&, ItemId) override {}
  void note_load_finished(ShellState&, ItemId) override { ++loads_finished; }
  void report_view_layout(ShellState&, ItemId) override {}
  void refresh_tab_preview(ShellState&, ItemId) override {}
  std::optional<std::uint64_t> presented_generation_of(const ShellState&, ItemId) override { return presented; }
  bool keep_awake(const ShellState& state, ItemId view) override { return state.tabs.captures.contains(view); }
  void reconcile_views(ShellState&) override { ++reconciles; }
  std::optional<ItemId> find_target(const ShellState&) override { return find; }

  std::vector<Kind> handed;
  std::optional<ProfileId> quarantined;
  std::vector<std::uint64_t> denied;
  int permissions_forgotten = 0;
  std::vector<ItemId> prompts_cancelled, auth_closed, media_forgotten;
  ActionSettlementVerdict verdict;
  ToolbarRefresh refresh = ToolbarRefresh::Queued;
  int refreshes = 0;
  int toolbar_projections = 0;
  std::vector<ActionRejection> failures;
  int shortcuts = 0;
  bool metadata_profile = false;
  bool metadata_admitted = true;
  std::vector<std::string> recorded;
  int activity = 0;
  HttpsUpgradeAnswer upgrade;
  int loads_finished = 0;
  std::optional<std::uint64_t> presented = 1;
  int reconciles = 0;
  std::optional<ItemId> find;
};

struct RecordingSink : ShellEventSink {
  void tab_view(const TabView& view) override { tabs.push_back(view.id); }
  void runtime_status(const RuntimeStatus&) override { ++statuses; }
  void window_layout(const WindowLayoutEvent&) override { ++layouts; }
  std::vector<std::string> tabs;
  int statuses = 0;
  int layouts = 0;
};

struct HistoryStore : AppStorePort {
  void record_history_visit(ProfileId, std::string_view url, std::string_view) override { visits.emplace_back(url); }
  bool update_history_title(ProfileId, std::string_view url, std::string_view title) override {
    titles.emplace_back(std::string(url) + " " + std::string(title));
    return accept_titles;
  }
  std::vector<std::string> visits, titles;
  bool accept_titles = true;
};

// Engine that records the permission answers it is given.
struct PermissionEngine : test_support::FakeEngine {
  std::uint8_t resolve_page_permission(ProfileId profile, ItemId item, std::uint64_t serial, bool deny) override {
    resolved.push_back({profile, item, serial, deny});
    return kEngineQueued;
  }
  struct Answer {
    ProfileId profile;
    ItemId item;
    std::uint64_t serial;
    bool deny;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  std::vector<Answer> resolved;
};

struct EngineIntake : ::testing::Test {
  EngineIntake() {
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    fixture.add_tab(1);
    EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(1), *url::parse("https://a.test/")));
    fixture.add_tab(2, kSpaceA, false);  // no live view
    fixture.add_window(1, kProfileA, 1);
    fixture.shell.focused_window = 1;
    state.tables = std::move(fixture.shell);
    state.tables.windows.records.at(1).width = 1200;
    state.tables.windows.records.at(1).height = 800;
    state.ports.engine = engine;
    state.ports.events = sink;
    state.ports.store = store;
    state.ports.desktop_host = std::make_shared<test_support::RecordingDesktop>();
    state.actor_core = shared;
    state.session_save.tracking = true;
  }

  // Through the mailbox, as the desktop forwards it.
  void post(EngineEvent event) {
    ASSERT_TRUE(shell_mailbox_push(*shared, engine_event_message(std::move(event))).has_value());
    ShellMessage message = recv_shell_message(*shared);
    ASSERT_EQ(message.kind(), kShellEngineEvent);
    take_engine_event_message(state, owners, cache, message);
  }
  // The stderr lines one posted event writes.
  std::string post_and_read(EngineEvent event) {
    ::testing::internal::CaptureStderr();
    post(std::move(event));
    return ::testing::internal::GetCapturedStderr();
  }
  static EngineEvent of_view(Kind kind, std::uint64_t n = 1) {
    EngineEvent event(kind);
    event.view = item_id(n);
    event.profile = kProfileA;
    return event;
  }
  core::Tab& tab(std::uint64_t n) {
    return std::get<core::Tab>(const_cast<core::Item*>(core::items_get(state.tables.items, item_id(n)))->kind);
  }

  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  test_support::ShellTablesFixture fixture;
  std::shared_ptr<PermissionEngine> engine = std::make_shared<PermissionEngine>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<HistoryStore> store = std::make_shared<HistoryStore>();
  RecordingOwners owners;
  test_support::RecordingFaviconCache cache;
  ShellState state;
};

TEST_F(EngineIntake, EveryKindReachesItsHandlerOrItsOwner) {
  for (std::size_t k = 0; k < kEngineEventKinds; ++k) {
    const EngineEventRow& row = kEngineEventRows[k];
    ASSERT_EQ(static_cast<std::size_t>(row.kind), k);
    owners.handed.clear();
    EngineEvent event = of_view(row.kind);
    event.window = 1;
    const std::string lines = post_and_read(std::move(event));
    if (row.route == EngineEventRoute::HandedOver) {
      EXPECT_EQ(owners.handed, std::vector{row.kind}) << k;
    } else {
      EXPECT_TRUE(owners.handed.empty()) << k;
    }
    if (row.route == EngineEventRoute::ReleasedOnly) {
      EXPECT_EQ(lines, "") << k;
    }
  }
  for (const auto released : {Kind::Unused61, Kind::Unused65, Kind::DesktopOnly70}) {
    EXPECT_EQ(kEngineEventRows[static_cast<std::size_t>(released)].route, EngineEventRoute::ReleasedOnly);
  }
  // Kind 52 closes only a blank view; kind 67 reaches the find session only for its target.
  owners.handed.clear();
  post(of_view(Kind::BlankViewCloseRequested, 2));
  owners.find = item_id(2);
  post(of_view(Kind::FindResult, 2));
  post(of_view(Kind::FindResult, 1));
  EXPECT_EQ(owners.handed, (std::vector{Kind::BlankViewCloseRequested, Kind::FindResult}));
}

TEST_F(EngineIntake, TheMailboxMergesTitlesOfOneViewOnly) {
  for (const auto& [n, text] : {std::pair(1, "First"), std::pair(2, "Other"), std::pair(1, "Second")}) {
    EngineEvent title = of_view(Kind::TitleChanged, n);
    title.text = text;
    ASSERT_TRUE(shell_mailbox_push(*shared, engine_event_message(std::move(title))).has_value());
  }
  std::vector<std::string> taken;
  for (int i = 0; i < 2; ++i) {
    ShellMessage message = recv_shell_message(*shared);
    ASSERT_EQ(message.kind(), kShellEngineEvent);
    taken.push_back(message.attached<EngineEvent>(kEngineEventRecordAt)->text);
  }
  std::ranges::sort(taken);
  EXPECT_EQ(taken, (std::vector<std::string>{"Other", "Second"}));
}

TEST_F(EngineIntake, BeforeBootstrapOnlyFiveKindsAreTaken) {
  state.session_save.tracking = false;
  EngineEvent title = of_view(Kind::TitleChanged);
  title.text = "New";
  EXPECT_EQ(post_and_read(std::move(title)), std::string(engine_line::kBeforeBootstrap) + "\n");
  EXPECT_EQ(tab(1).title, core::kNewTabTitle);

  EXPECT_EQ(post_and_read(EngineEvent(Kind::RuntimeRestartRequired)), "");
  EXPECT_TRUE(state.projections.restart_required);
  EXPECT_EQ(sink->statuses, 1);
  post(of_view(Kind::ExtensionBrowserRequest));
  post(of_view(Kind::ExtensionPageCloseRequest));
  // An extension's data request waits for its answer: its owner refuses it before the session is restored.
  post(EngineEvent(Kind::ExtensionDataRequest));
  EngineEvent permission = of_view(Kind::PagePermissionRequest);
  permission.generation = 9;
  post(std::move(permission));
  EXPECT_EQ(owners.handed, (std::vector{Kind::ExtensionBrowserRequest, Kind::ExtensionPageCloseRequest,
                                        Kind::ExtensionDataRequest}));
  EXPECT_EQ(owners.denied, std::vector<std::uint64_t>{9});
}

TEST_F(EngineIntake, AQuarantinedProfilesPermissionRequestIsDeniedAtTheEngine) {
  owners.quarantined = kProfileA;
  EngineEvent permission = of_view(Kind::PagePermissionRequest);
  permission.generation = 12;
  EXPECT_EQ(post_and_read(std::move(permission)), std::string(engine_line::kQuarantined) + "\n");
  EXPECT_EQ(engine->resolved, (std::vector{PermissionEngine::Answer{kProfileA, item_id(1), 12, true}}));
  EXPECT_TRUE(owners.denied.empty());
  // A view of the quarantined profile is dropped before any clean-up.
  EXPECT_EQ(post_and_read(of_view(Kind::RendererGone)), std::string(engine_line::kQuarantined) + "\n");
  EXPECT_TRUE(owners.handed.empty());
  EXPECT_TRUE(owners.prompts_cancelled.empty());
}

TEST_F(EngineIntake, AFailedNativeActionIsReportedOnlyForALiveView) {
  EngineEvent back = of_view(Kind::NavigationActionFailed, 2);
  back.flags[0] = 2;
  EXPECT_EQ(post_and_read(std::move(back)), "");
  back = of_view(Kind::NavigationActionFailed, 1);
  back.flags[0] = 2;
  EXPECT_EQ(post_and_read(std::move(back)), "engine: native back action failed\n");
}

TEST_F(EngineIntake, AnEndedViewLosesItsPromptRequestsCaptureAndWorkSlot) {
  state.tabs.captures[item_id(1)] = TabCapture{0, 4, true, 1, true, false};
  state.window_layout.work_presentation_slot = WorkPresentationSlot{item_id(1), 1, true};
  post(of_view(Kind::RendererGone));
  EXPECT_EQ(owners.prompts_cancelled, std::vector{item_id(1)});
  EXPECT_EQ(owners.auth_closed, std::vector{item_id(1)});
  EXPECT_EQ(owners.media_forgotten, std::vector{item_id(1)});
  EXPECT_FALSE(state.tabs.captures.contains(item_id(1)));
  EXPECT_FALSE(state.window_layout.work_presentation_slot);
  EXPECT_EQ(owners.handed, std::vector{Kind::RendererGone});
}

EngineEvent settlement(std::uint64_t generation, UserContentOutcomeKind kind, std::uint64_t applied,
                       std::optional<ProfileId> scope) {
  EngineEvent event(Kind::UserContentSettled);
  event.user_content.generation = generation;
  event.user_content.outcome = UserContentOutcome{kind, applied, kind == UserContentOutcomeKind::Applied ? "" : "Busy"};
  event.user_content.scope = scope;
  return event;
}

TEST_F(EngineIntake, TheUserContentLedgerHoldsSixtyFiveScopes) {
  // At most 64 profiles live at once: the ledger's other scopes are those of profiles deleted earlier in the run.
  EXPECT_EQ(post_and_read(settlement(1, UserContentOutcomeKind::Applied, 1, std::nullopt)), "");
  for (std::uint64_t n = 0; n < 64; ++n) {
    state.intake.user_content_settlements.entries[ProfileId(core::Ulid{3, n})] = UserContentEntry{1, false};
  }
  const ProfileId later(core::Ulid{1, 20});
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{later, "Later"}));
  const std::vector<ProfileId> profiles{kProfileA, later};
  EXPECT_EQ(sink->statuses, 1);

  const std::string scope66 = "Profile(" + profiles[0].diagnostic() + ")";
  EXPECT_EQ(post_and_read(settlement(3, UserContentOutcomeKind::Retained, 0, profiles[0])),
            "engine: user-content generation 3 for " + scope66 +
                " was not applied: Retained { failure: Busy }\n" + std::string(engine_line::kUserContentContradiction) +
                "\n");
  EXPECT_TRUE(state.intake.user_content_settlements.overflow);
  EXPECT_TRUE(state.projections.user_content_overflow);
  EXPECT_EQ(state.intake.user_content_settlements.entries.size(), 65u);
  EXPECT_EQ(sink->statuses, 2);

  // The 67th: nothing re-projected, only the generation line when it failed.
  const std::string scope67 = "Profile(" + profiles[1].diagnostic() + ")";
  EXPECT_EQ(post_and_read(settlement(4, UserContentOutcomeKind::Unavailable, 0, profiles[1])),
            "engine: user-content generation 4 for " + scope67 + " was not applied: Unavailable { failure: Busy }\n");
  EXPECT_EQ(post_and_read(settlement(4, UserContentOutcomeKind::Applied, 4, profiles[1])), "");
  EXPECT_EQ(sink->statuses, 2);
}

TEST_F(EngineIntake, UserContentSettlementsOfOneScope) {
  const ProfileId unknown(core::Ulid{1, 99});
  EXPECT_EQ(post_and_read(settlement(1, UserContentOutcomeKind::Applied, 1, unknown)),
            std::string(engine_line::kUnknownUserContentProfile) + "\n");
  EXPECT_TRUE(state.intake.user_content_settlements.entries.empty());

  post(settlement(5, UserContentOutcomeKind::Applied, 5, kProfileA));
  // Applied with another generation than the settlement's counts as failed.
  EXPECT_EQ(post_and_read(settlement(5, UserContentOutcomeKind::Applied, 4, kProfileA)),
            "engine: user-content generation 5 for Profile(" + kProfileA.diagnostic() +
                ") was not applied: Applied(4)\n" + std::string(engine_line::kUserContentContradiction) + "\n");
  EXPECT_TRUE(state.intake.user_content_settlements.entries.at(kProfileA).failed);
  EXPECT_EQ(state.projections.degraded_user_content_scopes, 1u);
  EXPECT_EQ(sink->statuses, 2);
  // Older: nothing changes, nothing is projected.
  EXPECT_EQ(post_and_read(settlement(4, UserContentOutcomeKind::Applied, 4, kProfileA)), "");
  EXPECT_EQ(sink->statuses, 2);
  EXPECT_EQ(state.intake.user_content_settlements.entries.at(kProfileA).generation, 5u);
  // Newer and applied: the scope is healthy again.
  post(settlement(6, UserContentOutcomeKind::Applied, 6, kProfileA));
  EXPECT_EQ(state.projections.degraded_user_content_scopes, 0u);
  EXPECT_EQ(user_content_scope_text(std::nullopt), "Global");
}

TEST_F(EngineIntake, CommittedAddresses) {
  // A blank page over the filter lists' refusal changes nothing and writes nothing.
  ASSERT_TRUE(core::items_set_failure(state.tables.items, item_id(1), *url::parse("https://blocked.test/"),
                                      core::TabFailureKind::Blocked, 1));
  EngineEvent commit = of_view(Kind::UrlCommitted);
  commit.text = "about:blank";
  EXPECT_EQ(post_and_read(std::move(commit)), "");
  EXPECT_EQ(tab(1).url->href(), "https://a.test/");
  EXPECT_TRUE(store->visits.empty());

  for (const char* bad : {"file:///etc/passwd", "not a url", "https://user:pw@a.test/"}) {
    commit = of_view(Kind::UrlCommitted);
    commit.text = bad;
    EXPECT_EQ(post_and_read(std::move(commit)), std::string(engine_line::kRejectedCommit) + "\n") << bad;
  }

  // A tab's first address keeps it hidden until its first layout instead of projecting it.
  ASSERT_TRUE(core::items_open_blank_view(state.tables.items, item_id(2)));
  commit = of_view(Kind::UrlCommitted, 2);
  commit.text = "https://b.test/";
  post(std::move(commit));
  EXPECT_TRUE(state.projections.hidden_exact_views.contains(item_id(2)));
  EXPECT_TRUE(sink->tabs.empty());
  EXPECT_EQ(tab(2).url->href(), "https://b.test/");
  EXPECT_EQ(tab(2).title, "b.test");
  EXPECT_EQ(store->visits, std::vector<std::string>{"https://b.test/"});
  EXPECT_EQ(owners.recorded, std::vector<std::string>{"https://b.test/"});
  EXPECT_EQ(state.session_save.revision, 1u);

  // A later one projects it.
  commit = of_view(Kind::UrlCommitted, 2);
  commit.text = "https://b.test/next";
  post(std::move(commit));
  EXPECT_EQ(sink->tabs.size(), 1u);
  EXPECT_EQ(store->visits.size(), 1u);  // the same tab one second later: not yet another visit
}

TEST_F(EngineIntake, ATitleFollowsTheVisitForSixtySeconds) {
  EngineEvent commit = of_view(Kind::UrlCommitted);
  commit.text = "https://c.test/";
  post(std::move(commit));
  ASSERT_EQ(store->visits.size(), 1u);
  state.intake.visits.recent_title_views.clear();  // as after a flush

  clock.advance(59s);
  EngineEvent title = of_view(Kind::TitleChanged);
  title.text = "C at 59";
  post(std::move(title));
  EXPECT_TRUE(state.intake.visits.recent_title_views.contains(item_id(1)));
  const auto armed = shared->timer.with([](TimerDeadlines& d) { return d.slot4; });
  ASSERT_TRUE(armed && *armed);
  EXPECT_EQ(**armed, clock.now() + 1s);
  flush_history_titles(state);
  EXPECT_EQ(store->titles, std::vector<std::string>{"https://c.test/ C at 59"});
  EXPECT_TRUE(state.intake.visits.recent_title_views.empty());

  clock.advance(2s);
  title = of_view(Kind::TitleChanged);
  title.text = "C at 61";
  post(std::move(title));
  EXPECT_FALSE(state.intake.visits.recent_title_views.contains(item_id(1)));
}

TEST_F(EngineIntake, ARefusedTitleUpdateIsRetriedWhileTheVisitIsRecent) {
  EngineEvent commit = of_view(Kind::UrlCommitted);
  commit.text = "https://c.test/";
  post(std::move(commit));
  store->accept_titles = false;
  ASSERT_TRUE(core::items_set_title(state.tables.items, item_id(1), "C"));
  flush_history_titles(state);
  EXPECT_TRUE(state.intake.visits.recent_title_views.contains(item_id(1)));
  clock.advance(61s);
  flush_history_titles(state);
  EXPECT_TRUE(state.intake.visits.recent_title_views.empty());
  EXPECT_EQ(store->titles.size(), 1u);
}

EngineEvent failure(std::uint8_t kind, std::optional<std::string> address, bool address_flag = true) {
  EngineEvent event(Kind::NavigationFailed);
  event.view = item_id(1);
  event.flags = {static_cast<std::uint8_t>(address_flag ? 1 : 0), kind, 0};
  event.address = std::move(address);
  return event;
}

TEST_F(EngineIntake, FailedNavigations) {
  owners.upgrade = {HttpsUpgradeAnswer::Kind::FallbackRunning, std::nullopt};
  post(failure(2, "https://a.test/"));
  EXPECT_FALSE(tab(1).failure);

  owners.upgrade = {HttpsUpgradeAnswer::Kind::Repoint, "http://a.test/"};
  post(failure(3, "https://a.test/"));
  ASSERT_TRUE(tab(1).failure);
  EXPECT_EQ(tab(1).failure->url.href(), "http://a.test/");
  EXPECT_FALSE(tab(1).failure->covers_page);
  EXPECT_EQ(sink->tabs.size(), 1u);

  owners.upgrade = {};
  post(failure(1, "https://other.test/"));
  EXPECT_EQ(tab(1).failure->url.href(), "https://other.test/");
  EXPECT_EQ(tab(1).failure->reason, core::TabFailureKind::HostNotFound);
  EXPECT_EQ(sink->tabs.size(), 2u);

  // A certificate failure reported at a plain http address stands at the address the tab is on.
  ASSERT_TRUE(core::items_navigate_tab(state.tables.items, item_id(1), "https://a.test/next"));
  post(failure(5, "http://plain.test/"));
  EXPECT_EQ(tab(1).failure->reason, core::TabFailureKind::CertificateRefused);
  EXPECT_EQ(tab(1).failure->url.href(), "https://a.test/next");
}

TEST_F(EngineIntake, LoadingMediaSplitAndFindReports) {
  EngineEvent loading = of_view(Kind::LoadingChanged, 2);
  loading.flags[0] = 1;
  EXPECT_EQ(post_and_read(std::move(loading)), std::string(engine_line::kUnknownLoadingView) + "\n");
  loading = of_view(Kind::LoadingChanged, 1);
  loading.flags[0] = 1;
  post(std::move(loading));
  EXPECT_TRUE(state.intake.loading_views.contains(item_id(1)));
  post(of_view(Kind::LoadingChanged, 1));
  EXPECT_FALSE(state.intake.loading_views.contains(item_id(1)));
  EXPECT_EQ(owners.loads_finished, 1);

  // Camera use reported for an older page changes nothing; for the current one it keeps the tab awake.
  EngineEvent capture = of_view(Kind::MediaCaptureChanged);
  capture.flags = {1, 0, 0};
  capture.generation = 0;
  post(std::move(capture));
  EXPECT_FALSE(state.tabs.captures.contains(item_id(1)));
  capture = of_view(Kind::MediaCaptureChanged);
  capture.flags = {1, 0, 0};
  capture.generation = 1;
  post(std::move(capture));
  ASSERT_TRUE(state.tabs.captures.contains(item_id(1)));
  EXPECT_EQ(owners.reconciles, 1);

  // A split report that does not match the window's split is refused, and the layout is projected all the same.
  EngineEvent split(Kind::SplitTreeReported);
  split.window = 1;
  split.split = core::SplitTree::leaf(item_id(1));
  const int layouts = sink->layouts;
  EXPECT_EQ(post_and_read(std::move(split)), std::string(engine_line::kRejectedSplit) + "\n");
  EXPECT_EQ(sink->layouts, layouts + 1);
}

TEST_F(EngineIntake, AValidSplitReportReplacesTheWindowsSplit) {
  ASSERT_TRUE(core::items_open_blank_view(state.tables.items, item_id(2)));
  core::SplitTree held = core::SplitTree::leaf(item_id(1));
  ASSERT_TRUE(core::split_tree_insert_beside(held, item_id(1), item_id(2), core::SplitAxis::SideBySide, false));
  state.tables.windows.records.at(1).split = std::move(held);
  core::SplitTree reported = core::SplitTree::leaf(item_id(2));
  ASSERT_TRUE(core::split_tree_insert_beside(reported, item_id(2), item_id(1), core::SplitAxis::Stacked, false));
  EngineEvent split(Kind::SplitTreeReported);
  split.window = 1;
  split.split = core::split_tree_clone(reported);
  EXPECT_EQ(post_and_read(std::move(split)), "");
  EXPECT_TRUE(core::split_tree_equal(*state.tables.windows.records.at(1).split, reported));
  EXPECT_EQ(state.session_save.revision, 1u);
}

TEST_F(EngineIntake, RestartHistoryFlagsSettledNavigationsAndExtensionPages) {
  post(of_view(Kind::ProfileRestartRequired));
  post(of_view(Kind::ProfileRestartRequired));
  EXPECT_TRUE(state.projections.restart_required);
  EXPECT_TRUE(state.projections.restart_profiles.contains(kProfileA));
  EXPECT_EQ(sink->statuses, 1);  // only when the profile was new
  EXPECT_EQ(owners.permissions_forgotten, 2);

  EngineEvent flags = of_view(Kind::HistoryFlagsChanged);
  flags.flags = {1, 0, 0};
  post(std::move(flags));
  EXPECT_TRUE(tab(1).can_go_back);
  EXPECT_FALSE(tab(1).can_go_forward);

  ASSERT_TRUE(core::items_navigate_tab(state.tables.items, item_id(1), "https://a.test/next"));
  const auto serial = *core::items_pending_navigation_serial(state.tables.items, item_id(1));
  EngineEvent settled = of_view(Kind::NavigationSettled);
  settled.generation = serial + 1;  // another navigation's
  post(std::move(settled));
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, item_id(1)));
  settled = of_view(Kind::NavigationSettled);
  settled.generation = serial;
  post(std::move(settled));
  EXPECT_FALSE(core::items_pending_navigation_serial(state.tables.items, item_id(1)));
  EXPECT_EQ(owners.prompts_cancelled.size(), 2u);

  // An extension page of the event's profile follows the report; a web tab does not.
  ASSERT_TRUE(core::items_insert_extension_page(state.tables.items, item_id(3),
                                                core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today)));
  EngineEvent update = of_view(Kind::ExtensionPageUpdated, 3);
  update.text = "Options";
  update.flags = {1, 0, 1};
  post(std::move(update));
  EXPECT_EQ(tab(3).title, "Options");
  EXPECT_TRUE(tab(3).can_go_forward);
  EXPECT_TRUE(state.intake.loading_views.contains(item_id(3)));
  update = of_view(Kind::ExtensionPageUpdated, 1);
  update.text = "Not an extension page";
  post(std::move(update));
  EXPECT_NE(tab(1).title, "Not an extension page");
}

TEST_F(EngineIntake, ExtensionActionSettlements) {
  owners.verdict = {ActionSettlementJudgement::Rejected, ActionRejection::ActionDisabled, item_id(1)};
  EngineEvent settled = of_view(Kind::ToolbarActionSettled);
  EXPECT_EQ(post_and_read(std::move(settled)), "extensions: toolbar action rejected with typed reason ActionDisabled\n");
  EXPECT_EQ(owners.failures, std::vector{ActionRejection::ActionDisabled});
  EXPECT_EQ(owners.refreshes, 1);
  owners.verdict = {ActionSettlementJudgement::Rejected, ActionRejection::TabDiscarded, std::nullopt};
  EXPECT_EQ(post_and_read(of_view(Kind::ActionShortcutSettled)),
            "extensions: action shortcut rejected with typed reason TabDiscarded\n");
  EXPECT_EQ(owners.refreshes, 1);
  owners.verdict.judgement = ActionSettlementJudgement::RefreshFailed;
  EXPECT_EQ(post_and_read(of_view(Kind::ToolbarActionsRefreshed)), std::string(engine_line::kToolbarRefreshFailed) + "\n");

  owners.refresh = ToolbarRefresh::NotAdmitted;
  EXPECT_EQ(post_and_read(of_view(Kind::ToolbarActionsInvalidated)),
            std::string(engine_line::kInvalidationAwaitsRetry) + "\n");
  owners.refresh = ToolbarRefresh::Unsupported;
  EXPECT_EQ(post_and_read(of_view(Kind::ToolbarActionsInvalidated)), "");
  EXPECT_EQ(owners.toolbar_projections, 1);
}

TEST_F(EngineIntake, ExtensionMetadataThatWasNotAdmittedIsReported) {
  owners.metadata_profile = true;
  owners.metadata_admitted = false;
  EngineEvent title = of_view(Kind::TitleChanged);
  title.text = "T";
  EXPECT_EQ(post_and_read(std::move(title)), std::string(engine_line::kMetadataNotAdmitted) + "\n");
}

TEST(PageLane, ARefusalIsWrittenOnlyThroughTheWorkSink) {
  std::vector<std::string> lines;
  ::testing::internal::CaptureStderr();
  log_page_lane_refusal(PageLaneRefusal::QueueFull, {1, 2, 3, 4, 5, 6, 7});
  base::install_work_diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); });
  log_page_lane_refusal(PageLaneRefusal::QueueFull, {1, 2, 3, 4, 5, 6, 255});
  base::install_work_diagnostic_sink({});
  log_page_lane_refusal(PageLaneRefusal::Busy, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines, std::vector<std::string>{"work: phase=page_lane event=refused cause=QueueFull live=1 settled=2 lost=3 "
                                            "queued=4 unsettled=5 group_failed=6 group_sealed=255"});
}

}  // namespace engine_intake_test
}  // namespace nomvel::app
