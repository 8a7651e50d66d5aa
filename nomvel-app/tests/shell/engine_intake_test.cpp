// The engine event intake and the tab page reports: events go through a real shell mailbox as message 165, the
// areas the intake hands events to are recorded, time is the manual clock, and stderr and the Work diagnostics sink
// are captured.

#include "nomvel/app/shell/engine_intake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine_owners_stand_in.hpp"
#include "fake_engine.hpp"
#include "model_stand_in.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "page_requests_stand_in.hpp"
#include "recording_favicon_cache.hpp"
#include "shell_fixture.hpp"
#include "tab_lifecycle_stand_in.hpp"

namespace nomvel::app {
namespace engine_intake_test {

using namespace std::chrono_literals;
using core::ids::ItemId;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;
using Kind = EngineEventKind;

// Turns "does this call compile" into a value: the requires-expression is false when
// EngineEvent::of<K> has no overload for Body, instead of breaking the build.
// AKindIsBuiltOnlyWithItsOwnFamilyAndARecordReadsOnlyAsItsType relies on this to assert refusals
// with static_assert.
template <Kind K, class Body>
concept BuildsEvent = requires(Body body) { EngineEvent::of<K>(std::move(body)); };

using RecordingOwners = test_support::RecordingEngineOwners;

// Keeps what the intake projects. Tab views are stored by id in order of arrival, so a test can
// tell which tab was projected. Statuses and layouts are bare counts, which is enough to show that
// a report caused one more projection or none.
struct RecordingSink : ShellEventSink {
  void tab_view(std::uint64_t, const TabView& view) override { tabs.push_back(view.id); }
  void runtime_status(std::uint64_t, const RuntimeStatus&) override { ++statuses; }
  void window_layout(std::uint64_t, const WindowLayoutEvent&) override { ++layouts; }
  std::vector<std::string> tabs;
  int statuses = 0;
  int layouts = 0;
};

// Both lists hold attempts in order. A title update is written down as the address, a space and
// the title before accept_titles is consulted, so a refused update still counts in titles.
// ARefusedTitleUpdateIsRetriedWhileTheVisitIsRecent counts attempts that way.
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
  // Answers kEngineQueued for each call, so the caller sees an engine that took the answer. The
  // deny flag is kept as passed, which lets a test tell a refusal from a grant.
  std::uint8_t resolve_page_permission(ProfileId profile, ItemId item, std::uint64_t serial, bool deny) override {
    resolved.push_back({profile, item, serial, deny});
    return kEngineQueued;
  }
  struct Answer {
    ProfileId profile;
    ItemId item;
    std::uint64_t serial;
    bool deny;
    // Lets a test compare the whole resolved vector at once, so an extra answer, a missing one or
    // a wrong serial all fail the same assertion.
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  std::vector<Answer> resolved;
};

// A plain struct rather than a googletest fixture, because AReportOfAViewThatIsGoneChangesNothing
// needs a fresh rig for each combination inside one test. EngineIntake inherits it for the tests
// that need just one.
struct IntakeRig {
  IntakeRig() {
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    // The two tabs differ on purpose. Tab 1 has a live view and an address, so reports about it
    // are heard; tab 2 has no live view, so it serves for reports about a view the shell does not
    // hold. Tests that need tab 2 live call items_open_blank_view first.
    fixture.add_tab(1);
    EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(1), *url::parse("https://a.test/")));
    fixture.add_tab(2, kSpaceA, false);  // no live view
    fixture.add_window(1, kProfileA, 1);
    fixture.shell.focused_window = 1;
    // From here on the tables live in state, and fixture.shell has been moved from. Profiles, tabs
    // and windows must therefore be added through the fixture before this line, and tests must
    // look at state.tables afterwards.
    state.tables = std::move(fixture.shell);
    state.tables.windows.records.at(1).width = 1200;
    state.tables.windows.records.at(1).height = 800;
    state.ports.engine = engine;
    // The engine holds a raw pointer into this rig's own state. A copied or moved rig would leave
    // the engine looking at the tables of the old one, so a rig has to stay where it was built.
    engine->items = &state.tables.items;
    state.ports.events = sink;
    state.ports.store = store;
    state.ports.desktop_host = std::make_shared<test_support::RecordingDesktop>();
    state.actor_core = shared;
    // Puts the rig in the state after bootstrap. With tracking false the intake drops most kinds
    // and writes kBeforeBootstrap, which BeforeBootstrapOnlyFiveKindsAreTaken brings about by
    // turning it off again.
    state.session_save.tracking = true;
  }

  // Through the mailbox, as the desktop forwards it.
  void post(EngineEvent event) {
    // The message is taken out right after it is pushed, so two events posted in a row cannot
    // merge in the mailbox and each reaches the intake. A test about merging has to push by hand.
    // A failed ASSERT here leaves post alone; the calling test goes on.
    ASSERT_TRUE(shell_mailbox_push(*shared, engine_event_message(std::move(event))).has_value());
    ShellMessage message = recv_shell_message(*shared);
    ASSERT_EQ(message.kind(), kShellEngineEvent);
    take_engine_event_message(state, owners, cache, message);
  }
  // The stderr lines one posted event writes.
  std::string post_and_read(EngineEvent event) {
    ::testing::internal::CaptureStderr();
    // googletest allows one stderr capture at a time, so this must not be called while a test
    // holds a capture of its own. The returned text belongs to this event alone and keeps the line
    // break at its end, hence the "\n" in the expected strings.
    post(std::move(event));
    return ::testing::internal::GetCapturedStderr();
  }
  // An event of any kind about tab n (or its profile, or window 1), from view generation `generation`.
  static EngineEvent of_view(Kind kind, std::uint64_t n = 1, std::uint64_t generation = 1) {
    // The family of the kind decides which body type EngineEvent::make accepts, so the body is
    // chosen by family and not by kind. A new family needs its own case here; otherwise it would
    // fall to the default with an unset body.
    EngineEventBody body;
    switch (engine_event_family(kind)) {
      case 1:
        body = ProfileReport{kProfileA, item_id(n)};
        break;
      case 2:
        body = UserContentSettlement{};
        break;
      case 3:
        body = BoxedRequest{};
        break;
      case 4:
        // The generation matters for families 4 and 5 alone; in the other cases it is dropped
        // because their bodies are built without one. Text, flags and serial stay at their
        // defaults, so a test that needs them builds the report itself.
        body = view_report(n, generation);
        break;
      case 5:
        body = SleepReport{item_id(n), generation, kProfileA};
        break;
      case 6:
        body = ProfileViewsReport{kProfileA, {item_id(n)}};
        break;
      case 7:
        body = SplitTreeReport{1, std::nullopt};
        break;
      default:
        break;
    }
    // make yields an empty result when kind and body do not belong together, and dereferencing
    // that would be undefined. The switch above is what keeps the pair matched.
    return *EngineEvent::make(kind, std::move(body));
  }
  static ViewReport view_report(std::uint64_t n, std::uint64_t generation = 1) {
    ViewReport report;
    report.view = item_id(n);
    report.view_generation = generation;
    return report;
  }
  // The kind must be one whose family takes a ViewReport. With any other kind make returns nothing
  // and the dereference is undefined, so the mistake would not show as a neat test failure.
  static EngineEvent view_event(Kind kind, ViewReport report) { return *EngineEvent::make(kind, std::move(report)); }
  static EngineEvent text_event(Kind kind, std::string text, std::uint64_t n = 1, std::uint64_t generation = 1) {
    ViewReport report = view_report(n, generation);
    report.text = std::move(text);
    return view_event(kind, std::move(report));
  }
  // Gives write access to a tab through the read-only lookup. The item must exist, since a missing
  // id yields a null pointer that is dereferenced here, and it must be a tab, since std::get
  // throws for another kind. Use trace_of's items_tab check when the tab may have been closed.
  core::Tab& tab(std::uint64_t n) {
    return std::get<core::Tab>(const_cast<core::Item*>(core::items_get(state.tables.items, item_id(n)))->kind);
  }

  // Members are initialised in the order they are declared. The clock has to stand above shared,
  // which is constructed from it, and both must stay above anything that comes to depend on them.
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

struct EngineIntake : ::testing::Test, IntakeRig {};

TEST_F(EngineIntake, EveryKindReachesItsHandlerOrItsOwner) {
  for (std::size_t k = 0; k < kEngineEventKinds; ++k) {
    const EngineEventRow& row = kEngineEventRows[k];
    // Pins the table to the enum: row k must describe kind k. The lookup further down, which
    // indexes kEngineEventRows by the value of a kind, depends on it.
    ASSERT_EQ(static_cast<std::size_t>(row.kind), k);
    owners.handed.clear();
    // Each view a newer generation than the last, as after the view that ended with kinds 62 and 64.
    const std::string lines = post_and_read(of_view(row.kind, 1, k + 1));
    // Each route leaves a different trace. A handed-over kind appears exactly once at the owners,
    // and the others do not appear there at all. Of those, a kind that is released must also write
    // nothing, while one with a handler of its own may write a line, so its output is not checked.
    if (row.route == EngineEventRoute::HandedOver) {
      EXPECT_EQ(owners.handed, std::vector{row.kind}) << k;
    } else {
      EXPECT_TRUE(owners.handed.empty()) << k;
    }
    if (row.route == EngineEventRoute::ReleasedOnly) {
      EXPECT_EQ(lines, "") << k;
    }
  }
  for (const auto released : {Kind::Unused61, Kind::Unused65, Kind::PageWindowCommand}) {
    EXPECT_EQ(kEngineEventRows[static_cast<std::size_t>(released)].route, EngineEventRoute::ReleasedOnly);
  }
  // Kind 52 closes only a blank view; kind 67 reaches the find session only for its target.
  owners.handed.clear();
  // Gives tab 2 a blank live view, which the close request needs before it is handed on.
  ASSERT_TRUE(core::items_open_blank_view(state.tables.items, item_id(2)));
  post(of_view(Kind::BlankViewCloseRequested, 2));
  owners.find = item_id(2);
  post(of_view(Kind::FindResult, 2));
  // This result is about tab 1 while the find target is tab 2, so it must be missing from the
  // expected list. It carries kEngineEventKinds as generation, the number the loop's last event
  // used (k + 1 for the last k), so the target is what keeps it out and not an outdated
  // generation.
  post(of_view(Kind::FindResult, 1, kEngineEventKinds));
  EXPECT_EQ(owners.handed, (std::vector{Kind::BlankViewCloseRequested, Kind::FindResult}));
}

TEST_F(EngineIntake, PagesOpeningClosingAndFocusingTabsReachTheTabLifecycle) {
  test_support::ModelStandIn model;
  test_support::TabLifecycleStandIn hooks;
  TabLifecycle life{model, hooks};
  // Does what post does, but passes the tab lifecycle as the last argument. With it the intake
  // acts on opening, closing and focusing itself; without it, as in the loop over every kind,
  // these go to the owners, which is why handed has to stay empty below.
  const auto take = [&](EngineEvent event) {
    ASSERT_TRUE(shell_mailbox_push(*shared, engine_event_message(std::move(event))).has_value());
    ShellMessage message = recv_shell_message(*shared);
    take_engine_event_message(state, owners, cache, message, &life);
  };
  take(text_event(Kind::NewTabRequested, "https://b.test/"));
  take(of_view(Kind::ViewFocusRequested));
  take(of_view(Kind::ViewCloseRequested));  // an ordinary page without an opener stays
  ViewReport opening = view_report(1);
  opening.new_item = item_id(9);
  take(view_event(Kind::OpenedViewAdoption, std::move(opening)));
  EXPECT_TRUE(owners.handed.empty());
  // The rig starts with two items. The requested new tab makes three and the adopted item 9 makes
  // four, so the count also proves that the close request for tab 1 removed nothing.
  EXPECT_EQ(state.tables.items.size(), 4u);
  EXPECT_NE(core::items_get(state.tables.items, item_id(9)), nullptr);
  // One entry: the focus request for tab 1 brought it forward, and neither the new tab nor the
  // adopted view was brought forward through this hook.
  EXPECT_EQ(hooks.brought, std::vector{item_id(1)});
  const auto today = core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today);
  // The extension page is put in by hand so that the close request has something to close. Unlike
  // the ordinary page above, it goes at once, without needing an opener.
  ASSERT_TRUE(core::items_insert_extension_page(state.tables.items, item_id(8), today));
  take(EngineEvent::of<Kind::ExtensionPageCloseRequest>(ProfileReport{kProfileA, item_id(8)}));
  EXPECT_EQ(core::items_get(state.tables.items, item_id(8)), nullptr);
  // Other handed-over kinds still reach their owners.
  take(of_view(Kind::PopupBlocked));
  EXPECT_EQ(owners.handed, std::vector{Kind::PopupBlocked});
}

TEST_F(EngineIntake, TheMailboxMergesTitlesOfOneViewOnly) {
  // Three titles go in and two messages come out: "Second" takes the place of "First" because both
  // are for tab 1, while "Other" for tab 2 is kept. The events are pushed without being received
  // in between, since post would leave nothing to merge with.
  for (const auto& [n, text] : {std::pair(1, "First"), std::pair(2, "Other"), std::pair(1, "Second")}) {
    ASSERT_TRUE(
        shell_mailbox_push(*shared, engine_event_message(text_event(Kind::TitleChanged, text, n))).has_value());
  }
  std::vector<std::string> taken;
  for (int i = 0; i < 2; ++i) {
    ShellMessage message = recv_shell_message(*shared);
    ASSERT_EQ(message.kind(), kShellEngineEvent);
    // Reads the event straight from the message instead of running the intake, so the test sees
    // what the mailbox delivered and not what the shell made of it.
    taken.push_back(message.attached<EngineEvent>(kEngineEventRecordAt)->as<ViewReport>()->text);
  }
  // Which of the two views comes out first is not part of what is tested, so the titles are sorted
  // before they are compared.
  std::ranges::sort(taken);
  EXPECT_EQ(taken, (std::vector<std::string>{"Other", "Second"}));
}

TEST_F(EngineIntake, BeforeBootstrapOnlyFiveKindsAreTaken) {
  state.session_save.tracking = false;
  EXPECT_EQ(post_and_read(text_event(Kind::TitleChanged, "New")), std::string(engine_line::kBeforeBootstrap) + "\n");
  EXPECT_EQ(tab(1).title, core::kNewTabTitle);

  // The need to restart is recorded and projected even with no session, and no kBeforeBootstrap
  // line is written for it. The projection is counted here for the first time, so the dropped
  // title before it caused none.
  EXPECT_EQ(post_and_read(EngineEvent::of<Kind::RuntimeRestartRequired>()), "");
  EXPECT_TRUE(state.projections.restart_required);
  EXPECT_EQ(sink->statuses, 1);
  post(of_view(Kind::ExtensionBrowserRequest));
  post(of_view(Kind::ExtensionPageCloseRequest));
  // An extension's data request waits for its answer: its owner refuses it before the session is restored.
  post(EngineEvent::of<Kind::ExtensionDataRequest>(BoxedRequest{}));
  // The last of the five kinds. The request is neither dropped nor prompted: it is refused through
  // the owners with its serial 9, so the page gets an answer. It does not show up in handed, which
  // is why denied is checked separately.
  post(EngineEvent::of<Kind::PagePermissionRequest>(ProfileReport{kProfileA, item_id(1), 9}));
  EXPECT_EQ(owners.handed, (std::vector{Kind::ExtensionBrowserRequest, Kind::ExtensionPageCloseRequest,
                                        Kind::ExtensionDataRequest}));
  EXPECT_EQ(owners.denied, std::vector<std::uint64_t>{9});
}

TEST_F(EngineIntake, AQuarantinedProfilesPermissionRequestIsDeniedAtTheEngine) {
  // Quarantine is checked ahead of the normal route. The refusal goes directly to the engine with
  // deny set, and the owners' own refusal, which the request before bootstrap takes, is not used.
  // The serial 12 must come back unchanged, as it tells the engine which request is answered.
  owners.quarantined = kProfileA;
  EXPECT_EQ(post_and_read(EngineEvent::of<Kind::PagePermissionRequest>(ProfileReport{kProfileA, item_id(1), 12})),
            std::string(engine_line::kQuarantined) + "\n");
  EXPECT_EQ(engine->resolved, (std::vector{PermissionEngine::Answer{kProfileA, item_id(1), 12, true}}));
  EXPECT_TRUE(owners.denied.empty());
  // A view of the quarantined profile is dropped before any clean-up.
  EXPECT_EQ(post_and_read(of_view(Kind::RendererGone)), std::string(engine_line::kQuarantined) + "\n");
  EXPECT_TRUE(owners.handed.empty());
  EXPECT_TRUE(owners.prompts_cancelled.empty());
}

// Once the session is restored a page's request goes to the prompt: the engine keeps waiting for the person.
TEST_F(EngineIntake, APermissionRequestAfterBootstrapIsPromptedNotDenied) {
  post(EngineEvent::of<Kind::PagePermissionRequest>(ProfileReport{kProfileA, item_id(1), 14}));
  EXPECT_EQ(owners.prompted, std::vector<std::uint64_t>{14});
  EXPECT_TRUE(owners.denied.empty());
  EXPECT_TRUE(engine->resolved.empty());
}

TEST_F(EngineIntake, AFailedNativeActionIsReportedOnlyForALiveView) {
  // Tab 2 has no live view, so its failed action is passed over in silence. The same report for
  // tab 1 gives the line. The 2 in flags[0] is what the intake words as "back"; the report is
  // filled in again because the first post moved it away.
  ViewReport back = view_report(2);
  back.flags[0] = 2;
  EXPECT_EQ(post_and_read(view_event(Kind::NavigationActionFailed, std::move(back))), "");
  back = view_report(1);
  back.flags[0] = 2;
  EXPECT_EQ(post_and_read(view_event(Kind::NavigationActionFailed, std::move(back))),
            "engine: native back action failed\n");
}

TEST_F(EngineIntake, AnEndedViewLosesItsPromptRequestsCaptureAndWorkSlot) {
  // Leaves a capture and the Work slot behind for tab 1, so that the checks after the event show
  // they were removed and not simply never there.
  state.tabs.captures[item_id(1)] = TabCapture{0, 4, true, 1, true, false};
  state.window_layout.work_presentation_slot = WorkPresentationSlot{item_id(1), 1, true};
  post(of_view(Kind::RendererGone));
  EXPECT_EQ(owners.prompts_cancelled, std::vector{item_id(1)});
  EXPECT_EQ(owners.auth_closed, std::vector{item_id(1)});
  EXPECT_EQ(owners.media_forgotten, std::vector{item_id(1)});
  EXPECT_FALSE(state.tabs.captures.contains(item_id(1)));
  EXPECT_FALSE(state.window_layout.work_presentation_slot);
  EXPECT_EQ(owners.handed, std::vector{Kind::RendererGone});

  // The end of a view the shell already let go (tab 2 has none) still clears what it left, but recovers nothing.
  owners.handed.clear();
  // Only handed was cleared above, so auth_closed still holds tab 1 and is expected to grow to
  // both ids. The empty handed list is the difference from the first half: the clean-up runs for
  // tab 2, but no owner is asked to recover a view.
  state.tabs.captures[item_id(2)] = TabCapture{0, 4, true, 1, true, false};
  post(view_event(Kind::RendererGone, view_report(2, 1)));
  EXPECT_EQ(owners.auth_closed, (std::vector{item_id(1), item_id(2)}));
  EXPECT_FALSE(state.tabs.captures.contains(item_id(2)));
  EXPECT_TRUE(owners.handed.empty());
}

EngineEvent settlement(std::uint64_t generation, UserContentOutcomeKind kind, std::uint64_t applied,
                       std::optional<ProfileId> scope) {
  // generation is what the settlement is about and applied is what the outcome claims. Keeping
  // them apart lets a test build a contradiction, such as generation 5 with Applied(4). The
  // failure text is "Busy" for every outcome except Applied, and an empty scope stands for the
  // global one.
  return EngineEvent::of<Kind::UserContentSettled>(UserContentSettlement{
      generation, UserContentOutcome{kind, applied, kind == UserContentOutcomeKind::Applied ? "" : "Busy"}, scope});
}

TEST_F(EngineIntake, TheUserContentLedgerHoldsSixtyFiveScopes) {
  // At most 64 profiles live at once: the ledger's other scopes are those of profiles deleted earlier in the run.
  EXPECT_EQ(post_and_read(settlement(1, UserContentOutcomeKind::Applied, 1, std::nullopt)), "");
  // Fills the ledger to its limit: the global scope settled above plus these 64 make 65. The
  // entries are written directly because these ids are not in the profile table, and a settlement
  // for an unknown profile would be refused.
  for (std::uint64_t n = 0; n < 64; ++n) {
    state.intake.user_content_settlements.entries[ProfileId(core::Ulid{3, n})] = UserContentEntry{1, false};
  }
  // A second known profile, so that there are two scopes without an entry: kProfileA becomes the
  // 66th and this one the 67th. It has to be in the profile table, otherwise its settlements would
  // be turned away as unknown before the limit is reached.
  const ProfileId later(core::Ulid{1, 20});
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{later, "Later"}));
  const std::vector<ProfileId> profiles{kProfileA, later};
  EXPECT_EQ(sink->statuses, 1);

  const std::string scope66 = "Profile(" + profiles[0].diagnostic() + ")";
  // The 66th scope finds no room. Two lines are written, one for the generation that failed and
  // one for the contradiction, the overflow mark is set in the ledger and in the projection, and
  // one status goes out. The entry itself is not added, so the size stays at 65.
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
  // An applied settlement for a scope without an entry leaves no trace at all: there is no failure
  // to write, and the overflow had already been projected.
  EXPECT_EQ(post_and_read(settlement(4, UserContentOutcomeKind::Applied, 4, profiles[1])), "");
  EXPECT_EQ(sink->statuses, 2);
}

TEST_F(EngineIntake, UserContentSettlementsOfOneScope) {
  const ProfileId unknown(core::Ulid{1, 99});
  EXPECT_EQ(post_and_read(settlement(1, UserContentOutcomeKind::Applied, 1, unknown)),
            std::string(engine_line::kUnknownUserContentProfile) + "\n");
  EXPECT_TRUE(state.intake.user_content_settlements.entries.empty());

  // The first settlement creates the entry for the profile and accounts for the first of the two
  // statuses counted below; the contradiction after it accounts for the second.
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
  EngineEvent commit = text_event(Kind::UrlCommitted, "about:blank");
  EXPECT_EQ(post_and_read(std::move(commit)), "");
  EXPECT_EQ(tab(1).url->href(), "https://a.test/");
  EXPECT_TRUE(store->visits.empty());
  // So it is while a navigation to another page is on its way: only one to the blank page makes it a page.
  ASSERT_TRUE(core::items_navigate_tab(state.tables.items, item_id(1), "https://next.test/"));
  // The refusal is set again after the navigation, and the check that follows makes sure a pending
  // navigation still stands beside it. Without that, this part would repeat the case above instead
  // of testing a commit that arrives in between.
  ASSERT_TRUE(core::items_set_failure(state.tables.items, item_id(1), *url::parse("https://blocked.test/"),
                                      core::TabFailureKind::Blocked, 1));
  ASSERT_TRUE(core::items_pending_navigation_serial(state.tables.items, item_id(1)));
  EXPECT_EQ(post_and_read(text_event(Kind::UrlCommitted, "about:blank")), "");
  EXPECT_EQ(tab(1).url->href(), "https://a.test/");

  // Three ways for a committed address to be unacceptable: a file address, text that is no URL,
  // and an address that carries a user name and password. Each gives one kRejectedCommit line.
  // None may touch history or the session, which the exact visits and revision checked further
  // down confirm.
  for (const char* bad : {"file:///etc/passwd", "not a url", "https://user:pw@a.test/"}) {
    commit = text_event(Kind::UrlCommitted, bad);
    EXPECT_EQ(post_and_read(std::move(commit)), std::string(engine_line::kRejectedCommit) + "\n") << bad;
  }

  // A tab's first address keeps it hidden until its first layout instead of projecting it.
  ASSERT_TRUE(core::items_open_blank_view(state.tables.items, item_id(2)));
  commit = text_event(Kind::UrlCommitted, "https://b.test/", 2);
  post(std::move(commit));
  // One commit has several effects: the tab is held back as hidden, the address is stored, the
  // title becomes the host "b.test", the visit goes to the store and to the owners, and the
  // session revision rises to 1. As the earlier commits in this test did none of this, the totals
  // are exact.
  EXPECT_TRUE(state.projections.hidden_exact_views.contains(item_id(2)));
  EXPECT_TRUE(sink->tabs.empty());
  EXPECT_EQ(tab(2).url->href(), "https://b.test/");
  EXPECT_EQ(tab(2).title, "b.test");
  EXPECT_EQ(store->visits, std::vector<std::string>{"https://b.test/"});
  EXPECT_EQ(owners.recorded, std::vector<std::string>{"https://b.test/"});
  EXPECT_EQ(state.session_save.revision, 1u);

  // A later one projects it.
  commit = text_event(Kind::UrlCommitted, "https://b.test/next", 2);
  post(std::move(commit));
  EXPECT_EQ(sink->tabs.size(), 1u);
  EXPECT_EQ(store->visits.size(), 1u);  // the same tab one second later: not yet another visit
}

TEST_F(EngineIntake, ACommittedDocumentKeepsOnlyThePageDecisionsOfThatDocument) {
  // As the engine sends them: the document's navigation epoch in `serial`, the view generation left at 0.
  const struct {
    Kind kind;
    std::uint64_t epoch;
  } cases[] = {{Kind::DocumentCommitted, 7}, {Kind::DocumentCommittedAgain, 7}, {Kind::DocumentCommittedAgain, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.epoch);
    // Cleared for each case so that exactly one entry must result, namely the epoch from serial.
    // handed is left to grow, which is why just its last element is compared. The third case
    // repeats the kind of the second with epoch 9 to show that the number comes from the report
    // and not from the kind.
    owners.page_decision_generations.clear();
    ViewReport report = view_report(1, 0);
    report.serial = c.epoch;
    report.text = "https://a.test/";
    post(view_event(c.kind, std::move(report)));
    EXPECT_EQ(owners.page_decision_generations, std::vector{c.epoch});
    ASSERT_FALSE(owners.handed.empty());
    EXPECT_EQ(owners.handed.back(), c.kind);
  }
}

TEST_F(EngineIntake, ATitleFollowsTheVisitForSixtySeconds) {
  EngineEvent commit = text_event(Kind::UrlCommitted, "https://c.test/");
  post(std::move(commit));
  ASSERT_EQ(store->visits.size(), 1u);
  // The commit itself puts the tab among the recent title views. It is taken out by hand, so
  // finding it there again after the title event proves that the title put it back.
  state.intake.visits.recent_title_views.clear();  // as after a flush

  clock.advance(59s);
  EngineEvent title = text_event(Kind::TitleChanged, "C at 59");
  post(std::move(title));
  EXPECT_TRUE(state.intake.visits.recent_title_views.contains(item_id(1)));
  // The result has two layers: the outer one comes from with, the inner one is the slot, which is
  // empty when nothing is armed. Both must hold before the time can be read, and it must be one
  // second after the title arrived.
  const auto armed = shared->timer.with([](TimerDeadlines& d) { return d.slot4; });
  ASSERT_TRUE(armed && *armed);
  EXPECT_EQ(**armed, clock.now() + 1s);
  flush_history_titles(state);
  EXPECT_EQ(store->titles, std::vector<std::string>{"https://c.test/ C at 59"});
  EXPECT_TRUE(state.intake.visits.recent_title_views.empty());

  // 59 s and 2 s make 61 s since the visit, past the limit of 60. The title still changes on the
  // tab, but the visit is no longer marked for an update.
  clock.advance(2s);
  title = text_event(Kind::TitleChanged, "C at 61");
  post(std::move(title));
  EXPECT_FALSE(state.intake.visits.recent_title_views.contains(item_id(1)));
}

// The shell's own dispatch gives the visit its title when the title deadline fires and on the maintenance tick.
TEST_F(EngineIntake, TheTitleDeadlineAndTheMaintenanceTickGiveTheVisitItsTitle) {
  // A different switch from session_save.tracking, which the rig already sets: this one belongs to
  // the shell's own dispatch, and this test goes through that dispatch and not just through the
  // intake.
  state.dispatch.bootstrapped = true;
  const auto dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
  // Hands the message to the shell's dispatch, whereas post calls the intake directly. Timer and
  // maintenance messages are not engine events, so post could not carry them.
  const auto deliver = [&](ShellMessage message) {
    ASSERT_TRUE(shell_mailbox_push(*shared, std::move(message)).has_value());
    dispatch->handle_shell_message(state, recv_shell_message(*shared));
  };
  post(text_event(Kind::UrlCommitted, "https://c.test/"));
  post(text_event(Kind::TitleChanged, "C"));
  EXPECT_TRUE(store->titles.empty());
  clock.advance(1s);
  bool title_deadline = false;
  // Takes expired timers until none is left, because the one for titles need not be the first or
  // the sole one due. Each is delivered as the shell would get it, and title_deadline notes
  // whether kPendingWorkStep was among them.
  while (const auto firing = *shared->timer.with([&](TimerDeadlines& d) { return d.take_expired(clock.now()); })) {
    ShellMessage message = timer_message(*firing);
    title_deadline = title_deadline || message.kind() == shell_kind::kPendingWorkStep;
    deliver(std::move(message));
  }
  EXPECT_TRUE(title_deadline);
  EXPECT_EQ(store->titles, std::vector<std::string>{"https://c.test/ C"});

  // The clock is not moved after this title, so its deadline cannot have passed. The second update
  // in the store must therefore come from the maintenance tick.
  post(text_event(Kind::TitleChanged, "C again"));
  deliver(ShellMessage(shell_kind::kMaintenanceTick));
  EXPECT_EQ(store->titles, (std::vector<std::string>{"https://c.test/ C", "https://c.test/ C again"}));
}

TEST_F(EngineIntake, ARefusedTitleUpdateIsRetriedWhileTheVisitIsRecent) {
  EngineEvent commit = text_event(Kind::UrlCommitted, "https://c.test/");
  post(std::move(commit));
  store->accept_titles = false;
  // The title is written to the tab directly, without a title event. The tab is in the recent set
  // because of the commit, and the flush reads the title from the tab at the time it runs.
  ASSERT_TRUE(core::items_set_title(state.tables.items, item_id(1), "C"));
  flush_history_titles(state);
  EXPECT_TRUE(state.intake.visits.recent_title_views.contains(item_id(1)));
  // The first flush was refused at 0 s and kept the tab for another try. At 61 s the visit is too
  // old, so the tab is dropped without asking the store again: titles still holds the single
  // attempt made before.
  clock.advance(61s);
  flush_history_titles(state);
  EXPECT_TRUE(state.intake.visits.recent_title_views.empty());
  EXPECT_EQ(store->titles.size(), 1u);
}

EngineEvent failure(std::uint8_t kind, std::optional<std::string> address, bool address_flag = true) {
  ViewReport report;
  report.view = item_id(1);
  report.view_generation = 1;
  // flags[0] says whether an address is given, flags[1] is the number of the failure and flags[2]
  // is a detail, which stays 0 unless the caller changes it afterwards. The view is tab 1 at
  // generation 1, the one the rig presents.
  report.flags = {static_cast<std::uint8_t>(address_flag ? 1 : 0), kind, 0};
  report.address = std::move(address);
  return EngineEvent::of<Kind::NavigationFailed>(std::move(report));
}

TEST_F(EngineIntake, FailedNavigations) {
  // While the fallback is still running the failure is not final, so nothing is recorded on the
  // tab.
  owners.upgrade = {HttpsUpgradeAnswer::Kind::FallbackRunning, std::nullopt};
  post(failure(2, "https://a.test/"));
  EXPECT_FALSE(tab(1).failure);

  owners.upgrade = {HttpsUpgradeAnswer::Kind::Repoint, "http://a.test/"};
  post(failure(3, "https://a.test/"));
  ASSERT_TRUE(tab(1).failure);
  EXPECT_EQ(tab(1).failure->url.href(), "http://a.test/");
  EXPECT_FALSE(tab(1).failure->covers_page);
  EXPECT_EQ(sink->tabs.size(), 1u);

  // With a default answer no upgrade is involved, and the reported address stands. Number 1 is
  // recorded as HostNotFound. The second projection shows that a failure replacing another one is
  // projected again.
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

// A page the blocker refused is recorded as blocked at the refused address and covers the page (the old one stays
// underneath); the filter lists' refusal may be passed, the badware check's may not.
TEST_F(EngineIntake, ABlockedPageIsRecordedWithWhyAndWhetherItMayBeOpenedAnyway) {
  // detail is the byte the engine sends in flags[2], why is the reason the shell should store for
  // it: 1 gives FilterLists and 0 gives Badware. Only the first may be opened anyway.
  struct Case {
    const char* name;
    std::uint8_t detail;
    std::optional<std::string> address;
    bool address_flag;
    core::TabBlockReason why;
    bool can_continue;
  };
  const Case cases[] = {
      {"the filter lists", 1, "https://ads.test/x", true, core::TabBlockReason::FilterLists, true},
      {"the badware check", 0, "https://bad.test/", true, core::TabBlockReason::Badware, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts a navigation to the refused address, so that the last check in the loop means
    // something: recording the block must also end the pending navigation.
    ASSERT_TRUE(core::items_navigate_tab(state.tables.items, item_id(1), *c.address));
    EngineEvent blocked = failure(6, c.address, c.address_flag);
    // failure leaves the detail at 0, so it is written into the finished event through the pointer
    // that as returns. That pointer is null for another body type; here failure built the event
    // with a ViewReport.
    blocked.as<ViewReport>()->flags[2] = c.detail;
    post(std::move(blocked));
    ASSERT_TRUE(tab(1).failure);
    EXPECT_EQ(tab(1).failure->reason, core::TabFailureKind::Blocked);
    EXPECT_EQ(tab(1).failure->detail, static_cast<std::uint8_t>(c.why));
    EXPECT_EQ(tab(1).failure->url.href(), *c.address);
    EXPECT_TRUE(tab(1).failure->covers_page);
    EXPECT_EQ(tab(1).failure->can_continue, c.can_continue);
    EXPECT_FALSE(core::items_pending_navigation_serial(state.tables.items, item_id(1)));
  }
}

TEST_F(EngineIntake, LoadingMediaSplitAndFindReports) {
  // Begins with tab 2, which has no live view, so its report is refused with a line. The report is
  // copied into each event, not moved, and can be used again with tab 1.
  ViewReport loading = view_report(2);
  loading.flags[0] = 1;
  EXPECT_EQ(post_and_read(view_event(Kind::LoadingChanged, loading)),
            std::string(engine_line::kUnknownLoadingView) + "\n");
  loading.view = item_id(1);
  post(view_event(Kind::LoadingChanged, loading));
  EXPECT_TRUE(state.intake.loading_views.contains(item_id(1)));
  // of_view leaves the flags at 0, which means loading has stopped. That takes tab 1 out of the
  // set and counts one finished load; the start of loading counted none.
  post(of_view(Kind::LoadingChanged, 1));
  EXPECT_FALSE(state.intake.loading_views.contains(item_id(1)));
  EXPECT_EQ(owners.loads_finished, 1);

  // Camera use reported for another page than the one presented changes nothing; for the presented one it keeps
  // the tab awake.
  ViewReport capture = view_report(1, 2);
  capture.flags = {1, 0, 0};
  post(view_event(Kind::MediaCaptureChanged, capture));
  EXPECT_FALSE(state.tabs.captures.contains(item_id(1)));
  owners.presented = 2;
  post(view_event(Kind::MediaCaptureChanged, capture));
  ASSERT_TRUE(state.tabs.captures.contains(item_id(1)));
  EXPECT_EQ(owners.reconciles, 1);

  // A split report that does not match the window's split is refused, and the layout is projected all the same.
  const int layouts = sink->layouts;
  EXPECT_EQ(post_and_read(EngineEvent::of<Kind::SplitTreeReported>(SplitTreeReport{1, core::SplitTree::leaf(item_id(1))})),
            std::string(engine_line::kRejectedSplit) + "\n");
  EXPECT_EQ(sink->layouts, layouts + 1);
}

TEST_F(EngineIntake, AValidSplitReportReplacesTheWindowsSplit) {
  ASSERT_TRUE(core::items_open_blank_view(state.tables.items, item_id(2)));
  // The window holds tab 1 beside tab 2, and the report has tab 2 and tab 1 stacked. The tabs are
  // the same while order and axis differ, which is the kind of change a report may make.
  core::SplitTree held = core::SplitTree::leaf(item_id(1));
  ASSERT_TRUE(core::split_tree_insert_beside(held, item_id(1), item_id(2), core::SplitAxis::SideBySide, false));
  state.tables.windows.records.at(1).split = std::move(held);
  core::SplitTree reported = core::SplitTree::leaf(item_id(2));
  ASSERT_TRUE(core::split_tree_insert_beside(reported, item_id(2), item_id(1), core::SplitAxis::Stacked, false));
  // The event takes the tree it is given, so a clone is sent and reported stays intact for the
  // comparison below.
  EXPECT_EQ(
      post_and_read(EngineEvent::of<Kind::SplitTreeReported>(SplitTreeReport{1, core::split_tree_clone(reported)})),
      "");
  EXPECT_TRUE(core::split_tree_equal(*state.tables.windows.records.at(1).split, reported));
  EXPECT_EQ(state.session_save.revision, 1u);
}

TEST_F(EngineIntake, RestartHistoryFlagsSettledNavigationsAndExtensionPages) {
  // The same report twice: the profile is new once, so one status is projected, but the owners are
  // told to forget permissions both times.
  post(of_view(Kind::ProfileRestartRequired));
  post(of_view(Kind::ProfileRestartRequired));
  EXPECT_TRUE(state.projections.restart_required);
  EXPECT_TRUE(state.projections.restart_profiles.contains(kProfileA));
  EXPECT_EQ(sink->statuses, 1);  // only when the profile was new
  EXPECT_EQ(owners.permissions_forgotten, 2);

  ViewReport flags = view_report(1);
  flags.flags = {1, 0, 0};
  post(view_event(Kind::HistoryFlagsChanged, flags));
  EXPECT_TRUE(tab(1).can_go_back);
  EXPECT_FALSE(tab(1).can_go_forward);

  ASSERT_TRUE(core::items_navigate_tab(state.tables.items, item_id(1), "https://a.test/next"));
  const auto serial = *core::items_pending_navigation_serial(state.tables.items, item_id(1));
  ViewReport settled = view_report(1);
  // A serial that is not the pending one must leave the navigation alone, otherwise the end of an
  // earlier navigation would settle the one that replaced it. The same report with the matching
  // serial then ends it.
  settled.serial = serial + 1;  // another navigation's
  post(view_event(Kind::NavigationSettled, settled));
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, item_id(1)));
  settled.serial = serial;
  post(view_event(Kind::NavigationSettled, settled));
  EXPECT_FALSE(core::items_pending_navigation_serial(state.tables.items, item_id(1)));
  EXPECT_EQ(owners.prompts_cancelled.size(), 2u);

  // An extension page of the event's profile follows the report; a web tab does not.
  ASSERT_TRUE(core::items_insert_extension_page(state.tables.items, item_id(3),
                                                core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today)));
  ProfileReport update{kProfileA, item_id(3)};
  update.text = "Options";
  // The places differ from those in HistoryFlagsChanged, where {1, 0, 0} means back without
  // forward. Here the two ones give forward and loading, as the checks below show.
  update.flags = {1, 0, 1};
  post(EngineEvent::of<Kind::ExtensionPageUpdated>(std::move(update)));
  EXPECT_EQ(tab(3).title, "Options");
  EXPECT_TRUE(tab(3).can_go_forward);
  EXPECT_TRUE(state.intake.loading_views.contains(item_id(3)));
  // Item 1 exists and belongs to the same profile, so it is its being a web tab that makes the
  // report have no effect.
  ProfileReport web{kProfileA, item_id(1)};
  web.text = "Not an extension page";
  post(EngineEvent::of<Kind::ExtensionPageUpdated>(std::move(web)));
  EXPECT_NE(tab(1).title, "Not an extension page");
}

TEST_F(EngineIntake, ExtensionActionSettlements) {
  // The verdict is set at the owners, so the event itself can be a bare one from of_view. This
  // rejection names a tab and leads to a refresh; the next one, for a shortcut and without a tab,
  // leaves the count at 1.
  owners.verdict = {ActionSettlementJudgement::Rejected, ActionRejection::ActionDisabled, item_id(1)};
  EXPECT_EQ(post_and_read(of_view(Kind::ToolbarActionSettled)), "extensions: toolbar action rejected with typed reason ActionDisabled\n");
  EXPECT_EQ(owners.failures, std::vector{ActionRejection::ActionDisabled});
  EXPECT_EQ(owners.refreshes, 1);
  owners.verdict = {ActionSettlementJudgement::Rejected, ActionRejection::TabDiscarded, std::nullopt};
  EXPECT_EQ(post_and_read(of_view(Kind::ActionShortcutSettled)),
            "extensions: action shortcut rejected with typed reason TabDiscarded\n");
  EXPECT_EQ(owners.refreshes, 1);
  // Changes just the judgement and leaves the old rejection in place. The refresh line must come
  // out alone, without the reason TabDiscarded.
  owners.verdict.judgement = ActionSettlementJudgement::RefreshFailed;
  EXPECT_EQ(post_and_read(of_view(Kind::ToolbarActionsRefreshed)), std::string(engine_line::kToolbarRefreshFailed) + "\n");

  // Of the two invalidations the one that was not admitted writes a line, as it waits for another
  // try, and the unsupported one is silent. Together they account for a single toolbar projection.
  owners.refresh = ToolbarRefresh::NotAdmitted;
  EXPECT_EQ(post_and_read(of_view(Kind::ToolbarActionsInvalidated)),
            std::string(engine_line::kInvalidationAwaitsRetry) + "\n");
  owners.refresh = ToolbarRefresh::Unsupported;
  EXPECT_EQ(post_and_read(of_view(Kind::ToolbarActionsInvalidated)), "");
  EXPECT_EQ(owners.toolbar_projections, 1);
}

TEST_F(EngineIntake, ExtensionMetadataThatWasNotAdmittedIsReported) {
  // Both settings are needed: the profile has to be one whose metadata is passed on, and passing
  // it on has to fail. The title event then writes the one line expected here.
  owners.metadata_profile = true;
  owners.metadata_admitted = false;
  EngineEvent title = text_event(Kind::TitleChanged, "T");
  EXPECT_EQ(post_and_read(std::move(title)), std::string(engine_line::kMetadataNotAdmitted) + "\n");
}

TEST(EngineEventShape, AKindIsBuiltOnlyWithItsOwnFamilyAndARecordReadsOnlyAsItsType) {
  static_assert(BuildsEvent<Kind::TitleChanged, ViewReport>);
  static_assert(!BuildsEvent<Kind::TitleChanged, ProfileReport>);
  static_assert(!BuildsEvent<Kind::PagePermissionRequest, ViewReport>);
  static_assert(!BuildsEvent<Kind::SleepSettled, ViewReport>);
  // The same rule at run time, where the kind is a value and the compiler cannot help: make
  // returns nothing for a body of the wrong family. Kinds run from 0 to kEngineEventKinds - 1, so
  // kEngineEventKinds itself is the first number that is no kind.
  EXPECT_FALSE(EngineEvent::make(Kind::NavigationSettled, ProfileReport{}));
  EXPECT_FALSE(EngineEvent::make(Kind::SplitTreeReported, NoDetail{}));
  EXPECT_FALSE(EngineEvent::make(static_cast<Kind>(kEngineEventKinds), NoDetail{}));
  auto event = EngineEvent::make(Kind::HttpAuthRequested, ViewReport{});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->as<ProfileReport>(), nullptr);

  ViewReport report;
  // The record remembers the type it was made from. Asking for another type gives a null pointer
  // instead of misread bytes, and so does asking an empty record, so callers have to test the
  // result.
  report.record = EngineRecord::of(std::string("request"));
  EXPECT_EQ(report.record.get<std::vector<std::uint8_t>>(), nullptr);
  ASSERT_NE(report.record.get<std::string>(), nullptr);
  EXPECT_EQ(*report.record.get<std::string>(), "request");
  EXPECT_EQ(EngineRecord().get<std::string>(), nullptr);
}

// What a report could change about tab 1, and what it could leave behind.
struct TabTrace {
  bool exists = false;
  // Optional, so that a tab without an address differs from one with an empty text.
  std::optional<std::string> url;
  std::string title;
  bool failed = false;
  bool can_go_back = false;
  std::optional<std::uint64_t> pending;
  bool captured = false;
  bool crashed = false;
  std::size_t visits = 0;
  std::uint64_t revision = 0;
  // Compares every field, so one added to the struct takes part in the before and after check
  // without further work, provided trace_of fills it.
  friend bool operator==(const TabTrace&, const TabTrace&) = default;
};

TabTrace trace_of(IntakeRig& rig) {
  TabTrace trace;
  // For a closed tab the fields read from it keep their defaults. What lies below is read in any
  // case, because a late report could leave a capture, a crash mark or a visit behind for a tab
  // that no longer exists.
  if (const core::Tab* tab = core::items_tab(rig.state.tables.items, item_id(1))) {
    trace.exists = true;
    trace.url = tab->url ? std::optional(std::string(tab->url->href())) : std::nullopt;
    trace.title = tab->title;
    trace.failed = tab->failure.has_value();
    trace.can_go_back = tab->can_go_back;
  }
  trace.pending = core::items_pending_navigation_serial(rig.state.tables.items, item_id(1));
  trace.captured = rig.state.tabs.captures.contains(item_id(1));
  trace.crashed = rig.state.projections.crashed_views.contains(item_id(1));
  trace.visits = rig.store->visits.size();
  trace.revision = rig.state.session_save.revision;
  return trace;
}

// What happened to tab 1's view of generation 1 before its late report arrives.
enum class ViewEnd : std::uint8_t { StillCurrent, TabClosed, CreationFailed, RendererGone, ReplacedByShell };

struct LateReportCase {
  Kind kind;
  ViewEnd end;
};
constexpr Kind kLateKinds[] = {Kind::TitleChanged,      Kind::UrlCommitted,        Kind::NavigationSettled,
                               Kind::NavigationFailed,  Kind::MediaCaptureChanged, Kind::HistoryFlagsChanged};
// Written out by hand: a new ViewEnd must be added here as well as to the switch in the test, or
// it is not exercised. With six kinds and five ends the test builds 30 rigs.
constexpr ViewEnd kViewEnds[] = {ViewEnd::StillCurrent, ViewEnd::TabClosed, ViewEnd::CreationFailed,
                                 ViewEnd::RendererGone, ViewEnd::ReplacedByShell};

// Each report is made so that it would visibly change the trace if it were heard. A settled
// navigation needs the pending serial for that, since another serial is ignored even for a current
// view and would prove nothing.
ViewReport late_report(Kind kind, std::uint64_t pending_serial) {
  ViewReport report = IntakeRig::view_report(1, 1);
  switch (kind) {
    case Kind::TitleChanged:
      report.text = "Late title";
      break;
    case Kind::UrlCommitted:
      report.text = "https://late.test/";
      break;
    case Kind::NavigationSettled:
      report.serial = pending_serial;
      break;
    case Kind::NavigationFailed:
      report.flags = {1, 1, 0};
      report.address = "https://late.test/";
      break;
    // Both flags are 1, as an all-zero report could match the state the tab already has and so
    // pass unnoticed.
    default:  // camera use; back and forward
      report.flags = {1, 1, 0};
      break;
  }
  return report;
}

TEST(EngineIntakeLateReports, AReportOfAViewThatIsGoneChangesNothing) {
  for (const ViewEnd end : kViewEnds) {
    for (const Kind kind : kLateKinds) {
      IntakeRig rig;
      const auto where = ::testing::Message() << "kind " << static_cast<int>(kind) << " end "
                                              << static_cast<int>(end);
      // Tab 1 shows generation 1, which crashed once, and a navigation is on its way.
      ASSERT_TRUE(admit_view_generation(rig.state, item_id(1), 1));
      // The crash mark is part of the trace, so a late report that removed it would be seen.
      rig.state.projections.crashed_views.insert(item_id(1));
      ASSERT_TRUE(core::items_navigate_tab(rig.state.tables.items, item_id(1), "https://a.test/next"));
      // Read before the view ends, because afterwards the pending navigation may be gone and the
      // dereference would have nothing to read.
      const std::uint64_t serial = *core::items_pending_navigation_serial(rig.state.tables.items, item_id(1));
      switch (end) {
        case ViewEnd::StillCurrent:
          break;
        case ViewEnd::TabClosed:
          static_cast<void>(core::items_remove_many(rig.state.tables.items, std::vector{item_id(1)}));
          forget_closed_tab(rig.state, item_id(1));
          break;
        case ViewEnd::CreationFailed:
          rig.post(rig.view_event(Kind::ViewCreationFailed, IntakeRig::view_report(1, 1)));
          break;
        case ViewEnd::RendererGone:
          rig.post(rig.view_event(Kind::RendererGone, IntakeRig::view_report(1, 1)));
          break;
        case ViewEnd::ReplacedByShell:
          // The hardest case: after the reset the tab is open again and has a live view. A late
          // report can therefore not be refused for want of a view; it has to be recognised as one
          // of generation 1.
          forget_view_bookkeeping(rig.state, item_id(1));
          ASSERT_TRUE(core::items_reset_view(rig.state.tables.items, item_id(1)));
          ASSERT_TRUE(core::items_open_view(rig.state.tables.items, item_id(1)));
          break;
      }
      // Taken after the view has ended, so that changes made by the end itself do not count and
      // the comparison shows the late report alone.
      const TabTrace before = trace_of(rig);
      rig.post(rig.view_event(kind, late_report(kind, serial)));
      if (end == ViewEnd::StillCurrent) {
        // The check on the test itself: with the view still current each report must change
        // something. Without it, the equality below could hold simply because a report had no
        // effect to begin with.
        EXPECT_NE(trace_of(rig), before) << where;  // the fixture sees what the report does
      } else {
        EXPECT_EQ(trace_of(rig), before) << where;
      }
    }
  }
}

TEST_F(EngineIntake, ReportsOfAnEndedViewAreWrittenOncePerKindAndTheNewViewIsHeard) {
  // Three generations drawn in order from the engine: one from before the view, the one that ends,
  // and the one that replaces it. Their order matters, as a report counts as late when its
  // generation is not newer than the one that ended.
  const std::uint64_t older = engine->next_view_generation();
  const std::uint64_t ended = engine->next_view_generation();
  const std::uint64_t replacing = engine->next_view_generation();
  post(view_event(Kind::RendererGone, view_report(1, ended)));
  const std::string stale = std::string(engine_line::kStaleViewEvent);
  // The number at the end of the line is the kind: 17 for a title, 43 for the history flags. The
  // second title is silent because its kind was already written, while the flags still get their
  // own line, even from an older generation.
  EXPECT_EQ(post_and_read(text_event(Kind::TitleChanged, "Late", 1, ended)), stale + "17\n");
  EXPECT_EQ(post_and_read(text_event(Kind::TitleChanged, "Later", 1, ended)), "");
  EXPECT_EQ(post_and_read(view_event(Kind::HistoryFlagsChanged, view_report(1, older))), stale + "43\n");
  EXPECT_EQ(tab(1).title, core::kNewTabTitle);
  // The view that replaced it is heard; a report of the ended one after that is not.
  post(text_event(Kind::TitleChanged, "New view", 1, replacing));
  EXPECT_EQ(tab(1).title, "New view");
  post(text_event(Kind::TitleChanged, "Old view", 1, ended));
  EXPECT_EQ(tab(1).title, "New view");
}

TEST(PageLane, ARefusalIsWrittenOnlyThroughTheWorkSink) {
  std::vector<std::string> lines;
  ::testing::internal::CaptureStderr();
  // No sink is installed yet, so this refusal must vanish without falling back to stderr. The call
  // after the sink is taken out again checks the same for the other end, which leaves one line in
  // all.
  log_page_lane_refusal(PageLaneRefusal::QueueFull, {1, 2, 3, 4, 5, 6, 7});
  base::install_work_diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); });
  log_page_lane_refusal(PageLaneRefusal::QueueFull, {1, 2, 3, 4, 5, 6, 255});
  base::install_work_diagnostic_sink({});
  log_page_lane_refusal(PageLaneRefusal::Busy, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The seven numbers appear in the order given, from live=1 to group_sealed=255. The last one is
  // the largest value a byte can hold and must be printed as a number, not as a character.
  EXPECT_EQ(lines, std::vector<std::string>{"work: phase=page_lane event=refused cause=QueueFull live=1 settled=2 lost=3 "
                                            "queued=4 unsettled=5 group_failed=6 group_sealed=255"});
}

}  // namespace engine_intake_test
}  // namespace nomvel::app
