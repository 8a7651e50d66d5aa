// The shell's first steps: what storage answers decides whether a window is made, which failure the desktop is told
// of and what the first window shows.

#include "nomvel/app/shell/bootstrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/favicon_warm_up.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/start_settings.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_stand_in.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace {
namespace bootstrap_test {

using core::ids::ItemId;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

// Sends the shell dispatch a bootstrap message, with storage, engine, desktop and clock replaced
// by fakes, and then compares the shell's state with what the fakes recorded. A test builds a
// Shell, scripts its store or presets its settings and tables, and only then calls bootstrap,
// since the stored session is read while that message is handled. The dispatch works on the
// Shell's one ShellState, so tests look straight into its tables, its save bookkeeping and its
// window record. Calling bootstrap a second time on the same Shell plays the front-end asking
// again, and a maintenance tick plays a retry after a refused start.
const ProfileId kProfileB(core::Ulid{1, 2});

// Sessions hold a move-only split tree; the bounded copy of a valid one is equal to it.
StoredSessionLoad copy_of(const StoredSessionLoad& load) {
  // Only the session goes through bound_session. The profile list, reason and preferences are
  // copied as they stand, so a deliberately malformed list reaches the shell exactly as the case
  // scripted it.
  return StoredSessionLoad{load.kind, core::bound_session(load.session), load.degraded_profiles, load.reason,
                           load.blocker_preferences};
}

// Storage as scripted: the fault of each case is injected here.
struct ScriptedStore : AppStorePort {
  std::optional<std::vector<ProfileId>> read_profile_deletion_journal() override { return journal; }
  StoredSessionLoad load_authoritative_session() override {
    // Counted so that a test can show a second bootstrap of a running shell does not read the
    // session again.
    ++loads;
    return copy_of(load);
  }
  std::optional<StoredSessionLoad> set_session_aside() override {
    ++set_asides;
    // With no replacement scripted, storage refuses to set the session aside. The start then fails
    // with the reason of the first load, as the "set-aside refused" row expects.
    if (!aside) return std::nullopt;
    return copy_of(*aside);
  }
  void save_session_snapshot(const core::BoundedSessionState& session) override {
    // The argument is only a reference and the session cannot be copied directly, so the store
    // keeps a bounded copy that later changes to the shell cannot alter.
    saved.push_back(core::bound_session(session));
  }

  // An engaged but empty list means the journal was read and names no profile. Resetting the
  // optional means the read itself failed, which is a different refusal.
  std::optional<std::vector<ProfileId>> journal = std::vector<ProfileId>{};
  std::vector<std::pair<ProfileId, ProfileAvatar>> list_profile_avatars() override { return avatars; }
  // Kind none is a first run: storage answered and holds no session. It must be spelled out,
  // because a load built as StoredSessionLoad{} is what the refusal table uses for storage that is
  // unavailable.
  StoredSessionLoad load{StoredSessionKind::none, {}, std::nullopt, {}, std::nullopt};
  // Left empty, the set-aside is refused; filled, it is the load the start continues with.
  std::optional<StoredSessionLoad> aside;
  std::vector<std::pair<ProfileId, ProfileAvatar>> avatars;
  std::vector<core::BoundedSessionState> saved;
  int loads = 0;
  int set_asides = 0;
};

// Keeps the outcomes as a list rather than the last one, so a failure reported twice would show as
// {2, 2} where {2} is expected.
struct RecordingLifecycle : LifecycleCallback {
  void shell_ended(std::uint8_t outcome) override { outcomes.push_back(outcome); }
  std::vector<std::uint8_t> outcomes;
};

core::BoundedItem web_tab(std::uint64_t n) {
  return core::BoundedItem{item_id(n), std::nullopt, core::BoundedSpaceSection{kSpaceA, core::ItemSection::Today},
                           core::BoundedTab{"https://t" + std::to_string(n) + ".test/", "T", 1.0, std::nullopt}};
}

// Profile A with space A and two web tabs, tab 2 the remembered one.
core::BoundedSessionState two_tab_session() {
  core::BoundedSessionState session;
  session.profiles.push_back(core::BoundedProfile{kProfileA, "A", core::ProfileKind::Default});
  session.spaces.push_back(core::BoundedSpace{kSpaceA, kProfileA, "Space", {}});
  // The order here is the order of the strip after a restore.
  session.items = {web_tab(1), web_tab(2)};
  session.active_space = kSpaceA;
  // The remembered tab is not the first of the strip, so showing the remembered one and falling
  // back to the first can be told apart.
  session.active_item = item_id(2);
  return session;
}

// Takes the session by value and moves it in, as it is move-only. No degradation report and no
// preferences are given; both optionals stay empty, which the start accepts, whereas an engaged
// empty list in either is refused.
StoredSessionLoad loaded(core::BoundedSessionState session) {
  return StoredSessionLoad{StoredSessionKind::session, std::move(session), std::nullopt, {}, std::nullopt};
}

// Counts the layout projections besides what the tab-view sink records.
struct ProjectionSink : test_support::TabViewSink {
  void items_state(std::uint64_t, const ItemsState&) override { ++layouts; }
  int layouts = 0;
};

// A whole shell on fakes. The shared pointers are held both here and in the state's ports, so a
// test can script or inspect a fake while the shell is using it.
struct Shell {
  Shell() {
    clock.advance(std::chrono::hours(1));
    state.ports.engine = engine;
    // The fake engine is given the address of this object's own item table. A Shell therefore has
    // to stay where it was built, or the engine would go on looking at the old table.
    engine->items = &state.tables.items;
    state.ports.events = sink;
    state.ports.store = store;
    state.ports.lifecycle = lifecycle;
    state.actor_core = shared;
  }
  // Handled before the call returns, so the state can be checked on the next line.
  void bootstrap() { dispatch->handle_shell_message(state, ShellMessage(shell_kind::kBootstrap)); }
  void tick() { dispatch->handle_shell_message(state, ShellMessage(kMaintenanceTickKind)); }
  // Bound to space A of the scripted session. A first run makes a space with an id of its own, so
  // those tests ask for the tabs of the window's active space instead.
  std::vector<ItemId> strip() const { return tabs_of_space(state, kSpaceA); }
  // Null until a start has succeeded, hence the ASSERT_NE before the tests dereference it.
  const ShellWindowRecord* window() const { return focused_window_record(state); }

  // Has to stay above the shared state: members are initialised in the order of declaration, and
  // the shared state is constructed from this clock. It is also destroyed after it.
  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  std::shared_ptr<ProjectionSink> sink = std::make_shared<ProjectionSink>();
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::shared_ptr<RecordingLifecycle> lifecycle = std::make_shared<RecordingLifecycle>();
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
  ShellState state;
};

// Each row injects one fault into a fresh shell. Rows with an empty outcomes list are refusals
// that are logged but not reported to the lifecycle callback; the others report one code. In every
// row the start leaves nothing half made.
TEST(ShellBootstrap, RefusalsLogTheirLineReportTheirFailureOnceAndMakeNoWindow) {
  struct Case {
    const char* name;
    // A plain function pointer, so only lambdas without captures fit. What they use must be static
    // or at namespace scope.
    void (*script)(ScriptedStore&);
    // The end of the expected log line, including the reason from storage where the shell appends
    // it.
    std::string line;
    std::vector<std::uint8_t> outcomes;
  };
  const auto journal_of = [](std::size_t n) {
    std::vector<ProfileId> profiles;
    // The ids run from {9, 1} to {9, n} and are all different, so a journal of 65 is refused for
    // its length and not for a repeated profile.
    for (std::size_t i = 0; i < n; ++i) profiles.emplace_back(core::Ulid{9, i + 1});
    return profiles;
  };
  // Static because the capture-free scripts below name it; an ordinary local could not be used
  // there.
  static const std::vector<ProfileId> kSixtyFive = journal_of(65);
  const Case cases[] = {
      {"no journal", [](ScriptedStore& s) { s.journal.reset(); }, std::string(kBootstrapJournalUnavailable), {2}},
      {"65 journal entries", [](ScriptedStore& s) { s.journal = kSixtyFive; }, std::string(kBootstrapJournalUnbounded),
       {2}},
      {"a journal profile twice", [](ScriptedStore& s) { s.journal = std::vector{kProfileB, kProfileB}; },
       std::string(kBootstrapJournalUnbounded), {2}},
      {"newer session",
       [](ScriptedStore& s) {
         // The same kind as the next row, but the reason decides the code: this text gives outcome
         // 3, while the reason "x" gives 2.
         s.load = StoredSessionLoad{StoredSessionKind::recovery_required, {}, std::nullopt,
                                    std::string(kSessionNewerThanSupported), std::nullopt};
       },
       std::string(kBootstrapRecoveryRequired) + std::string(kSessionNewerThanSupported), {3}},
      {"other recovery",
       [](ScriptedStore& s) { s.load = StoredSessionLoad{StoredSessionKind::recovery_required, {}, std::nullopt, "x", std::nullopt}; },
       std::string(kBootstrapRecoveryRequired) + "x", {2}},
      {"set-aside refused",
       [](ScriptedStore& s) { s.load = StoredSessionLoad{StoredSessionKind::unrestorable, {}, std::nullopt, "torn", std::nullopt}; },
       std::string(kBootstrapRecoveryRequired) + "torn", {2}},
      {"storage unavailable", [](ScriptedStore& s) { s.load = StoredSessionLoad{}; },
       std::string(kBootstrapSessionStoreUnavailable), {2}},
      {"empty degradation report",
       [](ScriptedStore& s) {
         s.load = loaded(two_tab_session());
         // An empty report is not the same as none. A store with nothing degraded leaves the
         // optional unset; an engaged list has to name at least one profile.
         s.load.degraded_profiles = std::vector<ProfileId>{};
       },
       std::string(kBootstrapDegradationInvalid), {}},
      {"65 degraded",
       [](ScriptedStore& s) {
         s.load = loaded(two_tab_session());
         s.load.degraded_profiles = kSixtyFive;
       },
       std::string(kBootstrapDegradationInvalid), {}},
      {"degraded twice",
       [](ScriptedStore& s) {
         s.load = loaded(two_tab_session());
         // Profile A is in the session, so it is the repetition that makes this report invalid.
         s.load.degraded_profiles = std::vector{kProfileA, kProfileA};
       },
       std::string(kBootstrapDegradationInvalid), {}},
      {"degraded profile the session lacks",
       [](ScriptedStore& s) {
         s.load = loaded(two_tab_session());
         // A report may only name profiles of the session loaded with it, and that session holds
         // profile A alone.
         s.load.degraded_profiles = std::vector{kProfileB};
       },
       std::string(kBootstrapDegradationInvalid), {}},
      {"blocker preferences missing a session profile",
       [](ScriptedStore& s) {
         s.load = loaded(two_tab_session());
         // Once preferences are given they must match the session's profiles exactly, one for
         // each. Here profile A has none; in the next row A is covered but B is one too many.
         s.load.blocker_preferences = std::vector<StoredBlockerPreference>{};
       },
       std::string(kBootstrapBlockerCohortInexact), {}},
      {"blocker preferences naming a profile the session lacks",
       [](ScriptedStore& s) {
         s.load = loaded(two_tab_session());
         s.load.blocker_preferences = std::vector{StoredBlockerPreference{kProfileA, 1, true},
                                                  StoredBlockerPreference{kProfileB, 1, true}};
       },
       std::string(kBootstrapBlockerCohortInexact), {}},
      {"first run with a journal", [](ScriptedStore& s) { s.journal = std::vector{kProfileB}; },
       std::string(kBootstrapJournalConflict), {}},
      {"session naming a journal profile",
       [](ScriptedStore& s) {
         // A profile listed in the deletion journal may not also be in the stored session. The row
         // before shows the other conflict: a journal that names a profile while there is no
         // session at all.
         s.journal = std::vector{kProfileA};
         s.load = loaded(two_tab_session());
       },
       std::string(kBootstrapJournalConflict), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    // Must come before bootstrap, which is when the store is read.
    c.script(*shell.store);
    ::testing::internal::CaptureStderr();
    shell.bootstrap();
    // Each tick tries again; the failure is reported only the first time.
    shell.tick();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The line break is part of the search, so the message has to end exactly there: a reason of
    // "x" followed by more text would not match. What comes before it on the line is not checked.
    EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << log;
    EXPECT_EQ(shell.lifecycle->outcomes, c.outcomes);
    EXPECT_FALSE(shell.state.dispatch.bootstrapped);
    // Saving must not start after a refusal, since the state is empty and a snapshot of it would
    // replace what storage still holds.
    EXPECT_FALSE(shell.state.session_save.tracking);
    EXPECT_EQ(shell.window(), nullptr);
    EXPECT_TRUE(shell.state.tables.windows.records.empty());
    EXPECT_TRUE(shell.store->saved.empty());
  }
}

// The store is left at its defaults, an empty journal and no session, which is what makes this a
// first run.
TEST(ShellBootstrap, AFirstRunMakesOneWindowWithOneBlankTabAndSavesAtOnce) {
  Shell shell;
  shell.bootstrap();
  ASSERT_TRUE(shell.state.dispatch.bootstrapped);
  ASSERT_NE(shell.window(), nullptr);
  EXPECT_EQ(shell.state.tables.windows.records.size(), 1u);
  EXPECT_EQ(shell.state.tables.profiles.order.size(), 1u);
  const auto tabs = tabs_of_space(shell.state, shell.window()->active_space);
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(shell.window()->active_item, tabs.front());
  // A blank tab is a tab record without an address.
  EXPECT_FALSE(core::items_tab(shell.state.tables.items, tabs.front())->url);
  // The new profile and space are what the next start finds (a blank tab has nothing to restore).
  ASSERT_EQ(shell.store->saved.size(), 1u);
  EXPECT_EQ(shell.store->saved[0].profiles.size(), 1u);
  EXPECT_EQ(shell.store->saved[0].active_space, shell.window()->active_space);
  EXPECT_FALSE(shell.sink->profile_views.empty());
}

TEST(ShellBootstrap, TheStartHandsTheProxyOverWarmsTheSpacesIconsAndRunsTheExtensionSetsThatCameBefore) {
  struct Case {
    // Names the row in the trace, as both rows run the same checks.
    const char* name;
    NetworkPreferences network;
    // What the engine should be told. The text "proxy.test:1080" has to arrive as host proxy.test
    // and port 1080. For a direct connection the engine is still told once, with an empty setting,
    // so the expected list holds one nullopt and is not itself empty.
    std::optional<core::ProxySetting> proxy;
  };
  for (const Case& c : {Case{"direct", {}, std::nullopt},
                        Case{"socks5", {"socks5", "proxy.test:1080"}, core::ProxySetting{true, "proxy.test", 1080}}}) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.state.settings.network = c.network;
    shell.state.read_lanes = std::make_shared<StoreReaderQueue>(shell.clock);
    // An extension set the desktop handed over before the session was there.
    const core::Ulid extension{3, 1};
    // Filed under profile A while the profile tables are still empty. The set has to wait here
    // until the restore brings that profile in.
    shell.state.extension_runtimes.pending_sets[kProfileA] =
        PendingExtensionSet{{ExtensionRuntimeRecord{extension, "1.0", "{}", 0, {}, {}}}, std::nullopt, {}};
    shell.store->load = loaded(two_tab_session());
    shell.bootstrap();
    ASSERT_TRUE(shell.state.dispatch.bootstrapped);
    // The engine was told the proxy (none for a direct connection) before any page of the session.
    EXPECT_EQ(shell.engine->proxies, std::vector<std::optional<core::ProxySetting>>{c.proxy});
    // The icons of the window's space are read for it.
    const auto& warm_up = shell.state.favicons.warm_up;
    ASSERT_TRUE(warm_up);
    EXPECT_EQ(warm_up->profile, kProfileA);
    EXPECT_EQ(warm_up->space, kSpaceA);
    for (const char* origin : {"https://t1.test", "https://t2.test"}) {
      EXPECT_NE(std::ranges::find(warm_up->keys, origin), warm_up->keys.end()) << origin;
    }
    // The waiting set ran once its profile was restored.
    EXPECT_TRUE(shell.state.extension_runtimes.pending_sets.empty());
    EXPECT_TRUE(shell.state.extension_runtimes.runtime_tables[kProfileA].contains(extension));
    EXPECT_NE(std::ranges::find(shell.engine->extension_calls,
                                test_support::FakeEngine::ExtensionCall{"start_extension", kProfileA, extension}),
              shell.engine->extension_calls.end());
  }
}

TEST(ShellBootstrap, TheEngineIsAskedWhetherItsRuntimeMustRestartUntilItIsKnown) {
  for (const bool required : {false, true}) {
    SCOPED_TRACE(required);
    Shell shell;
    // Set before the start, because the engine is first asked during it.
    shell.engine->restart_required = required;
    shell.bootstrap();
    ASSERT_TRUE(shell.state.dispatch.bootstrapped);
    EXPECT_EQ(shell.engine->restart_queries, 1);
    EXPECT_EQ(shell.state.projections.restart_required, required);
    // The front-end asks again: a restart already known is not asked about again.
    shell.bootstrap();
    // With true, the first answer is kept and the count stays at 1. With false nothing is settled
    // yet, so the second bootstrap asks once more and the count reaches 2.
    EXPECT_EQ(shell.engine->restart_queries, required ? 1 : 2);
  }
}

TEST(ShellBootstrap, ASavedSessionComesBackAndItsRememberedTabIsShownUnlessANewTabIsAsked) {
  struct Case {
    bool startup_new_tab;
    bool remembered_shown;
  };
  // With the setting off, the strip is tabs 1 and 2 and tab 2 is shown. With it on, a third tab
  // follows them and is shown instead, while tab 2 stays unloaded.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.startup_new_tab);
    Shell shell;
    shell.state.settings.tabs.startup_new_tab = c.startup_new_tab;
    shell.store->load = loaded(two_tab_session());
    shell.bootstrap();
    ASSERT_NE(shell.window(), nullptr);
    EXPECT_EQ(shell.window()->profile, kProfileA);
    EXPECT_EQ(shell.window()->active_space, kSpaceA);
    const auto strip = shell.strip();
    // Stops the row here if tabs are missing, since the next lines index the strip directly.
    ASSERT_GE(strip.size(), 2u);
    EXPECT_EQ(strip[0], item_id(1));
    EXPECT_EQ(strip[1], item_id(2));
    EXPECT_EQ(strip.size(), c.remembered_shown ? 2u : 3u);
    EXPECT_EQ(shell.window()->active_item == item_id(2), c.remembered_shown);
    // The remembered tab, shown, loads its address once the profile's first policy is in force; nothing else
    // restored is loaded.
    EXPECT_TRUE(shell.engine->created.empty());
    // The fake engine does not settle the policy by itself, so the test sends the event. Until it
    // arrives no page may be created, which the check before this shows.
    ProfileReport settled;
    settled.profile = kProfileA;
    // Answers the first policy handed over for this profile, which is the one the page load is
    // waiting on.
    settled.serial = 1;
    settled.record =
        EngineRecord::of(engine::ContentPolicyReport{engine::kHadNoPolicyBefore, engine::kPolicyOutcomeDone, {}});
    shell.dispatch->handle_shell_message(
        shell.state, engine_event_message(EngineEvent::of<EngineEventKind::ContentPolicySettled>(std::move(settled))));
    std::vector<std::string> created;
    for (const auto& [request, owner] : shell.engine->created) created.emplace_back(request.url.href());
    EXPECT_EQ(created, c.remembered_shown ? std::vector<std::string>{"https://t2.test/"} : std::vector<std::string>{});
    // A restored session is saved only when it changes.
    EXPECT_TRUE(shell.store->saved.empty());
    // Tracking is on although nothing has been written, so the first later change will be noticed
    // and saved.
    EXPECT_TRUE(shell.state.session_save.tracking);
  }
}

// Every restored profile gets its policy entry; the window's profile has its allow-all policy handed to the engine
// at once, the other waits until it is needed. Entries that disagree with the registry refuse the start.
TEST(ShellBootstrap, TheRestoredProfilesArePolicyEntriesAndTheWindowsProfileGetsItsFirstPolicy) {
  Shell shell;
  core::BoundedSessionState session = two_tab_session();
  // Profile B gets no space. The window belongs to profile A, which is why only A's policy is due
  // at once.
  session.profiles.push_back(core::BoundedProfile{kProfileB, "B", core::ProfileKind::Named});
  shell.store->load = loaded(std::move(session));
  shell.bootstrap();
  ASSERT_NE(shell.window(), nullptr);
  ASSERT_NE(profile_policy(shell.state, kProfileA), nullptr);
  ASSERT_NE(profile_policy(shell.state, kProfileB), nullptr);
  // Handed over but not yet in force: no settled event is sent in this test, so the phase stays
  // here.
  EXPECT_EQ(profile_policy(shell.state, kProfileA)->status.phase, PolicyPhase::Installing);
  EXPECT_EQ(profile_policy(shell.state, kProfileB)->status.phase, PolicyPhase::Uninitialized);
  EXPECT_EQ(shell.engine->rule_policies,
            (std::vector<test_support::FakeEngine::RulePolicy>{{kProfileA, 1, 0}}));

  Shell disagreeing;
  disagreeing.store->load = loaded(two_tab_session());
  // Puts an entry for profile A in the registry before the start would make it. The session is
  // fine in itself; the entry already there is what makes the start refuse, with the same line as
  // preferences that do not match.
  ASSERT_TRUE(register_profile_policy(disagreeing.state, kProfileA, true));
  ::testing::internal::CaptureStderr();
  disagreeing.bootstrap();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(std::string(kBootstrapBlockerCohortInexact) + "\n"), std::string::npos) << log;
  EXPECT_EQ(disagreeing.window(), nullptr);
  // The refusal comes before any policy reaches the engine.
  EXPECT_TRUE(disagreeing.engine->rule_policies.empty());
}

// The pictures saved for the restored profiles are theirs after the start; one saved for a profile the session no
// longer holds is not kept, and a profile with none is drawn in the colour its id folds to.
TEST(ShellBootstrap, TheSavedPicturesOfTheRestoredProfilesAreTheirsAfterTheStart) {
  Shell shell;
  core::BoundedSessionState session = two_tab_session();
  session.profiles.push_back(core::BoundedProfile{kProfileB, "B", core::ProfileKind::Named});
  shell.store->load = loaded(std::move(session));
  const ProfileAvatar green = ProfileAvatar::make(2, 2, 0, kAvatarStyleInitials);
  // An id that is in no profile of the session, so its picture must be dropped from the table and
  // not merely go unused.
  const ProfileId gone(core::Ulid{9, 9});
  shell.store->avatars = {{kProfileB, green}, {gone, ProfileAvatar::make(1, 5, 0, kAvatarStyleInitials)}};
  shell.bootstrap();
  ASSERT_NE(shell.window(), nullptr);
  EXPECT_EQ(profile_avatar_of(shell.state, kProfileB), green);
  // Profile A has no saved picture and falls back to the one derived from its id.
  EXPECT_EQ(profile_avatar_of(shell.state, kProfileA), default_profile_avatar(kProfileA));
  EXPECT_FALSE(shell.state.profiles.avatar_table.contains(gone));
}

// The preferences storage holds beside the session are the entries' stored ones: the window's profile, whose blocker
// is on, starts from the allow-all policy with its protection armed and an enabled policy wanted next.
TEST(ShellBootstrap, TheStoredBlockerPreferencesAreTheEntriesStoredOnes) {
  Shell shell;
  core::BoundedSessionState session = two_tab_session();
  session.profiles.push_back(core::BoundedProfile{kProfileB, "B", core::ProfileKind::Named});
  shell.store->load = loaded(std::move(session));
  shell.store->load.blocker_preferences =
      std::vector{StoredBlockerPreference{kProfileB, 3, false}, StoredBlockerPreference{kProfileA, 7, true}};
  shell.bootstrap();
  ASSERT_NE(shell.window(), nullptr);
  const ProfilePolicy* a = profile_policy(shell.state, kProfileA);
  const ProfilePolicy* b = profile_policy(shell.state, kProfileB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(a->stored_enabled);
  EXPECT_EQ(a->stored_revision, 7u);
  EXPECT_FALSE(b->stored_enabled);
  EXPECT_EQ(b->stored_revision, 3u);
  EXPECT_TRUE(a->protection_armed);
  // The stored choice only records what is wanted next. The engine is still given the same first
  // policy, {A, 1, 0}, as a profile without stored preferences.
  EXPECT_EQ(a->wanted_enabled, 1);
  EXPECT_EQ(shell.engine->rule_policies, (std::vector<test_support::FakeEngine::RulePolicy>{{kProfileA, 1, 0}}));
}

TEST(ShellBootstrap, AnUnrestorableSessionIsSetAsideAndTheReplacementRestored) {
  Shell shell;
  shell.store->load = StoredSessionLoad{StoredSessionKind::unrestorable, {}, std::nullopt, "bad json", std::nullopt};
  // The replacement is a complete load of its own, and the same bootstrap goes on to restore it,
  // so no second message is needed.
  shell.store->aside = loaded(two_tab_session());
  ::testing::internal::CaptureStderr();
  shell.bootstrap();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("bootstrap: session cannot be restored (bad json); setting it aside\n"), std::string::npos);
  EXPECT_EQ(shell.store->set_asides, 1);
  // Kept in the projections as well as in the log.
  EXPECT_TRUE(shell.state.projections.session_set_aside);
  ASSERT_NE(shell.window(), nullptr);
  EXPECT_EQ(shell.window()->active_space, kSpaceA);
}

TEST(ShellBootstrap, ARetiredSettingsTabIsRemovedWithTheSplitHoldingItAndTheSessionRevisionRises) {
  Shell shell;
  // Without a new tab at the start, the shown tab has to be one of the session's, which makes the
  // fallback below visible.
  shell.state.settings.tabs.startup_new_tab = false;
  auto session = two_tab_session();
  session.items.push_back(core::BoundedItem{item_id(3), std::nullopt,
                                            core::BoundedSpaceSection{kSpaceA, core::ItemSection::Today},
                                            core::BoundedBrowserTab{core::InternalPage::Settings}});
  session.active_item = item_id(3);
  // Pairs a tab that stays with the one that is removed. With tab 3 gone only tab 1 would be left
  // in the split, so the window ends up with no split while tab 1 remains in the strip.
  session.splits = core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(1)),
                                           core::SplitTree::leaf(item_id(3)));
  // Building a branch can fail. Without this check the test could pass with no split ever
  // restored.
  ASSERT_TRUE(session.splits);
  shell.store->load = loaded(std::move(session));
  const auto before = shell.state.session_save.revision;
  shell.bootstrap();
  ASSERT_NE(shell.window(), nullptr);
  EXPECT_EQ(core::items_get(shell.state.tables.items, item_id(3)), nullptr);
  EXPECT_FALSE(shell.window()->split);
  EXPECT_EQ(shell.strip(), (std::vector{item_id(1), item_id(2)}));
  // The remembered Settings tab is forgotten: the strip's first tab is shown.
  EXPECT_EQ(shell.window()->active_item, item_id(1));
  EXPECT_GT(shell.state.session_save.revision, before);
  // Unlike a plain restore, this start leaves something to save, because storage still holds the
  // Settings tab. The mark shows that a change is waiting.
  EXPECT_TRUE(shell.state.session_save.first_unsaved);
}

TEST(ShellBootstrap, AValidDegradationReportIsLoggedAndKept) {
  Shell shell;
  shell.store->load = loaded(two_tab_session());
  // Valid because it is not empty, names no profile twice and only names one the session holds.
  // Such a report does not stop the start.
  shell.store->load.degraded_profiles = std::vector{kProfileA};
  ::testing::internal::CaptureStderr();
  shell.bootstrap();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(std::string(kBootstrapDegradedProfiles) + kProfileA.to_string() + "\n"), std::string::npos);
  EXPECT_TRUE(shell.state.profiles.ancillary_degraded.contains(kProfileA));
  EXPECT_NE(shell.window(), nullptr);
}

TEST(ShellBootstrap, AskedAgainItChangesNoTableAndSendsTheProjectionsAgain) {
  Shell shell;
  shell.store->load = loaded(two_tab_session());
  shell.bootstrap();
  ASSERT_NE(shell.window(), nullptr);
  const auto strip = shell.strip();
  const auto active = shell.window()->active_item;
  const auto revision = shell.state.session_save.revision;
  const std::size_t profile_views = shell.sink->profile_views.size();
  const int layouts = shell.sink->layouts;
  // The first start may already have sent this text, so the count so far is taken and exactly one
  // more is expected.
  const auto covers = std::ranges::count(shell.sink->preference_texts, std::string("focus.cover="));
  shell.bootstrap();
  // The session is not read again: the tables in memory are the truth once the shell runs.
  EXPECT_EQ(shell.store->loads, 1);
  EXPECT_EQ(shell.strip(), strip);
  EXPECT_EQ(shell.window()->active_item, active);
  EXPECT_EQ(shell.state.tables.windows.records.size(), 1u);
  EXPECT_EQ(shell.state.session_save.revision, revision);
  EXPECT_GT(shell.sink->profile_views.size(), profile_views);
  EXPECT_GT(shell.sink->layouts, layouts);
  // The focus round's state is told again too.
  EXPECT_EQ(std::ranges::count(shell.sink->preference_texts, std::string("focus.cover=")), covers + 1);
}

// The front-end asks once its document is ready: the shown tab, held behind its barrier since its page committed,
// is handed to the chrome then rather than at its next retry moment.
TEST(ShellBootstrap, AskedAgainItPresentsATabHeldBehindItsBarrierAtOnce) {
  Shell shell;
  const auto desktop = std::make_shared<test_support::RecordingDesktop>();
  // The fixture sets no desktop host, and this test needs one that records what is presented.
  shell.state.ports.desktop_host = desktop;
  shell.store->load = loaded(two_tab_session());
  shell.bootstrap();
  ASSERT_NE(shell.window(), nullptr);
  const ItemId shown = *shell.window()->active_item;
  // Its page committed in its view.
  const std::string address = "https://held.test/";
  // Gives the tab the address its barrier below carries, as a committed page would have.
  ASSERT_TRUE(core::items_set_url(shell.state.tables.items, shown, *url::parse(address)));
  // The lookup hands out a const tab, so the flag is written through a cast. The table itself
  // belongs to the shell's state and is not const, which makes the write legal.
  const_cast<core::Tab*>(core::items_tab(shell.state.tables.items, shown))->view_open = true;
  // The deadline lies ten seconds ahead on a clock that this test never moves on, so the barrier
  // cannot be lifted by running out. Only the second bootstrap can explain the presentation.
  shell.state.chrome_presentation.presentation_barriers.emplace(
      shown, PresentationBarrier{address, shell.clock.now() + std::chrono::seconds(10), 7, false, false, 1});
  shell.bootstrap();
  // Exactly one: the first start presented nothing, and the second presents the tab once.
  ASSERT_EQ(desktop->presented.size(), 1u);
  EXPECT_EQ(desktop->presented.front().second.committed_url, address);
  EXPECT_EQ(desktop->presented.front().second.item, shown);
}

// Addresses handed over before the start (a command line's) open as tabs of their own, the last one shown, with no
// blank tab beside them; only when none of them can open does the window get its blank tab.
TEST(ShellBootstrap, AddressesHandedOverBeforeTheStartAreOpenedInsteadOfABlankTab) {
  struct Case {
    const char* name;
    bool with_session;
    std::vector<std::string> addresses;
    // One tab on a first start is the address alone, without a blank one. With a session it is 2
    // restored + 1 opened = 3. When the address cannot be opened, the 1 is the blank tab.
    std::size_t tabs;  // in the window's space afterwards
    bool address_shown;
  };
  for (const Case& c : {Case{"first start", false, {"https://early.test/"}, 1, true},
                        Case{"kept tabs", true, {"https://early.test/"}, 3, true},
                        Case{"nothing to open", false, {"file:///etc/passwd"}, 1, false}}) {
    SCOPED_TRACE(c.name);
    Shell shell;
    // Otherwise the store keeps its default answer, and the start is a first run.
    if (c.with_session) shell.store->load = loaded(two_tab_session());
    shell.state.tabs.pending_url_lists = c.addresses;
    shell.bootstrap();
    ASSERT_NE(shell.window(), nullptr);
    const auto tabs = tabs_of_space(shell.state, shell.window()->active_space);
    EXPECT_EQ(tabs.size(), c.tabs);
    ASSERT_TRUE(shell.window()->active_item);
    const ItemId shown = *shell.window()->active_item;
    // A pending navigation marks a tab whose address is on its way. The blank tab has none, which
    // tells it from an opened address.
    EXPECT_EQ(core::items_pending_navigation_serial(shell.state.tables.items, shown).has_value(), c.address_shown);
    // Counted over the whole space, so that in the "kept tabs" row the two restored tabs are shown
    // not to be loading as well.
    const std::size_t on_their_way = std::ranges::count_if(tabs, [&](ItemId tab) {
      return core::items_pending_navigation_serial(shell.state.tables.items, tab).has_value();
    });
    EXPECT_EQ(on_their_way, c.address_shown ? 1u : 0u);
    // Emptied even when nothing could be opened, so an address that was turned down does not stay
    // in the list.
    EXPECT_TRUE(shell.state.tabs.pending_url_lists.empty());
  }
}

}  // namespace bootstrap_test
}  // namespace
}  // namespace nomvel::app
