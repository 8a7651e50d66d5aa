// Which extensions run, against the shell's own profile registry and the scripted engine, which records every start,
// stop and erasure. The other shell areas the runtimes call (surfaces, toolbar actions) are recorded hooks.

#include "nomvel/app/shell/extension_runtimes.hpp"

#include <memory>

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model_stand_in.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/extension_data.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "shell_areas_fixture.hpp"
#include "tab_lifecycle_stand_in.hpp"

namespace nomvel::app {
namespace extension_runtimes_test {

using core::Ulid;
using core::ids::ProfileId;
using test_support::kProfileA;
using test_support::item_id;
using test_support::kProfileB;
using Call = test_support::FakeEngine::ExtensionCall;

// C sorts before D by identifier, and the rig registers them in that order too, so the tests about
// which profile comes first hold for either ordering.
const ProfileId kProfileC(Ulid{1, 3});
const ProfileId kProfileD(Ulid{1, 4});
const ProfileId kPrivate(Ulid{1, 9});

// The high half of the identifier is 3 for all of these, so n alone names an extension. Two calls
// with the same arguments give equal records, which is why sending extensions(1, 3) twice counts
// as an unchanged set.
ExtensionRuntimeRecord extension(std::uint64_t n, std::string version = "1.0") {
  return ExtensionRuntimeRecord{Ulid{3, n}, std::move(version), "{}", 0, {}, {}};
}
// Both ends are included: extensions(1, 9) gives nine records, one more than the eight that may
// start at once.
std::vector<ExtensionRuntimeRecord> extensions(std::uint64_t first, std::uint64_t last) {
  std::vector<ExtensionRuntimeRecord> out;
  for (std::uint64_t n = first; n <= last; ++n) out.push_back(extension(n));
  return out;
}

struct Hooks : ExtensionRuntimeHooks {
  bool profile_being_deleted(const ShellState&, ProfileId p) override { return deleting.contains(p); }
  bool sync_extension_surfaces(ShellState& state) override {
    ++syncs;
    // Copies the running profiles as they are at the moment of the call, so a test can tell that
    // the running set was already updated when the surfaces were synced.
    synced_running.assign(state.extension_runtimes.running.profiles().begin(),
                          state.extension_runtimes.running.profiles().end());
    return sync_retry;
  }
  void announce_extension_actions(ShellState&, ProfileId p) override { announced.push_back(p); }

  // Read on each query, so a test can mark a profile as being deleted, or clear the mark, between
  // two calls on the same rig.
  std::set<ProfileId> deleting;
  bool sync_retry = false;
  int syncs = 0;
  // The list of announced profiles grows over the whole test, so a test that checks a later step
  // clears it first.
  std::vector<ProfileId> synced_running, announced;
};

// Kept apart from the gtest fixture so that the table-driven tests can build a fresh rig for each
// case, with no slots or tables left over from the case before.
struct RuntimesRig : test_support::ShellAreasRig {
  RuntimesRig() {
    // kProfileA is not inserted here, yet the tests count on it being registered as well, so it
    // has to come with the base rig.
    for (const ProfileId p : {kProfileB, kProfileC, kProfileD}) {
      EXPECT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{p, "P"}));
    }
    // Registered like the others, so when its extensions are refused the cause is its Incognito
    // kind and not a missing profile record.
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles,
                                      core::ProfileRecord{kPrivate, "I", core::ProfileKind::Incognito}));
    // Until this is set, an extension set is only held as pending and the engine is asked nothing.
    // The tests about bootstrap turn it off again.
    state.dispatch.bootstrapped = true;
  }
  // The line written while reconciling.
  std::string reconcile(ProfileId profile, std::vector<ExtensionRuntimeRecord> set,
                        std::optional<Ulid> restart = std::nullopt) {
    ::testing::internal::CaptureStderr();
    // gtest allows one stderr capture at a time, so this helper and start_result must not be
    // called while a test has its own capture open.
    reconcile_profile_extensions(state, runtime_hooks, profile, std::move(set), restart);
    return ::testing::internal::GetCapturedStderr();
  }
  // Plays the engine's later answer to a start: a record means the extension runs, and an
  // unexpected text is the reason it failed. Returns what was logged meanwhile.
  std::string start_result(ProfileId profile, std::uint64_t n,
                           const std::expected<RunningExtensionRecord, std::string>& result) {
    ::testing::internal::CaptureStderr();
    extension_start_result(state, runtime_hooks, profile, Ulid{3, n}, result);
    return ::testing::internal::GetCapturedStderr();
  }
  // A missing entry fails the test and then yields NotRunning instead of a null dereference, so
  // the rest of the test can still report.
  ExtensionStartKind kind(ProfileId profile, std::uint64_t n) const {
    const ExtensionStartState* start = extension_start_state(state, profile, Ulid{3, n});
    EXPECT_NE(start, nullptr) << n;
    return start == nullptr ? ExtensionStartKind::NotRunning : start->kind;
  }
  std::string reason(ProfileId profile, std::uint64_t n) const {
    const ExtensionStartState* start = extension_start_state(state, profile, Ulid{3, n});
    return start == nullptr ? "<none>" : start->reason;
  }
  // The engine records starts, stops and erasures in one list. Filtering keeps the order of the
  // starts, so back() is the latest start asked for.
  std::vector<Call> starts() const {
    std::vector<Call> out;
    for (const Call& c : engine->extension_calls) {
      if (c.call == "start_extension") out.push_back(c);
    }
    return out;
  }
  std::vector<ProfileId> running() const {
    const auto p = state.extension_runtimes.running.profiles();
    return {p.begin(), p.end()};
  }

  Hooks runtime_hooks;
};
struct ExtensionRuntimes : ::testing::Test, RuntimesRig {};

// Eight slots are shared by starting and running extensions alike. The ninth has an entry, but it
// stays NotRunning with the waiting reason until another one gives up its slot.
TEST_F(ExtensionRuntimes, ANinthExtensionWaitsUntilASlotFreesUp) {
  // How the slot of extension 3 (starting) or 4 (running) frees up, and whether the waiting ninth then starts.
  struct Case {
    const char* name;
    void (*free_slot)(RuntimesRig&) = nullptr;
    bool ninth_starts;
  };
  // A successful start frees nothing, since a running extension keeps its slot. For a failure the
  // text matters: after "boom" the ninth is started, but after kWaitingForSlotReason no further
  // start is asked for.
  const Case cases[] = {
      {"removed from the set",
       [](RuntimesRig& t) {
         // Index 2 holds extension 3, which is still starting. Without it the set is 1, 2 and 4 to
         // 9, eight in all, so extension 9 now fits.
         auto set = extensions(1, 9);
         set.erase(set.begin() + 2);
         t.reconcile(kProfileA, set);
       },
       true},
      {"failed with its own text", [](RuntimesRig& t) { t.start_result(kProfileA, 3, std::unexpected("boom")); },
       true},
      {"failed with the waiting text",
       [](RuntimesRig& t) { t.start_result(kProfileA, 3, std::unexpected(std::string(kWaitingForSlotReason))); },
       false},
      {"uninstalled", [](RuntimesRig& t) { extension_removed(t.state, kProfileA, extension(4)); }, true},
      {"started", [](RuntimesRig& t) { t.start_result(kProfileA, 3, RunningExtensionRecord{Ulid{9, 3}, 1}); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimesRig t;
    t.reconcile(kProfileA, extensions(1, 9));
    ASSERT_EQ(t.starts().size(), 8u);
    EXPECT_EQ(t.starts().back(), (Call{"start_extension", kProfileA, Ulid{3, 8}}));
    // From here extension 4 is running while the other seven are still starting, so the cases can
    // free a slot of either kind.
    t.start_result(kProfileA, 4, RunningExtensionRecord{Ulid{9, 4}, 7});
    EXPECT_EQ(t.kind(kProfileA, 4), ExtensionStartKind::Running);
    EXPECT_EQ(extension_start_state(t.state, kProfileA, Ulid{3, 4})->running, (RunningExtensionRecord{Ulid{9, 4}, 7}));
    EXPECT_EQ(t.kind(kProfileA, 9), ExtensionStartKind::NotRunning);
    EXPECT_EQ(t.reason(kProfileA, 9), kWaitingForSlotReason);

    c.free_slot(t);
    // Nine means exactly one new start. A higher count would mean that an extension already
    // holding a slot was asked to start again.
    EXPECT_EQ(t.starts().size(), c.ninth_starts ? 9u : 8u);
    EXPECT_EQ(t.kind(kProfileA, 9), c.ninth_starts ? ExtensionStartKind::Starting : ExtensionStartKind::NotRunning);
  }
}

TEST_F(ExtensionRuntimes, AFreedSlotGoesToTheOldestProfileAndItsLowestExtension) {
  // B comes first here and takes all eight slots, so being the older profile does not let A push
  // out extensions that have already started.
  reconcile(kProfileB, extensions(1, 8));
  // A is the older profile; its extensions 20 and 12 wait behind B's eight, listed out of order.
  reconcile(kProfileA, {extension(20), extension(12)});
  ASSERT_EQ(starts().size(), 8u);
  EXPECT_EQ(reason(kProfileA, 12), kWaitingForSlotReason);
  EXPECT_EQ(reason(kProfileA, 20), kWaitingForSlotReason);
  // B's extension 5 failed: the slot goes to A's extension 12, not to 20.
  const std::string logged = start_result(kProfileB, 5, std::unexpected("manifest unreadable"));
  EXPECT_EQ(logged, "extensions: an extension failed to start: manifest unreadable\n");
  EXPECT_EQ(reason(kProfileB, 5), "manifest unreadable");
  EXPECT_EQ(starts().back(), (Call{"start_extension", kProfileA, Ulid{3, 12}}));
  EXPECT_EQ(kind(kProfileA, 20), ExtensionStartKind::NotRunning);
}

TEST_F(ExtensionRuntimes, AnEngineRefusalIsRecordedAndTheNextWaitingOneIsTried) {
  // A nonzero answer is a refusal given by the start call itself, unlike a failure that arrives
  // later through extension_start_result.
  engine->answers["start_extension"] = 1;
  reconcile(kProfileA, extensions(1, 2));
  EXPECT_EQ(reason(kProfileA, 1), kStartRefusedReason);
  EXPECT_EQ(reason(kProfileA, 2), kStartRefusedReason);
  // Both were asked: a refused start neither ends the pass nor keeps the next extension from its
  // turn.
  EXPECT_EQ(starts().size(), 2u);
  // A refusal is not retried by itself: re-sending the same set asks nothing.
  engine->answers.erase("start_extension");
  reconcile(kProfileA, extensions(1, 2));
  EXPECT_EQ(starts().size(), 2u);
  // A result for an extension the profile does not have is dropped.
  start_result(kProfileA, 7, RunningExtensionRecord{Ulid{9, 7}, 1});
  // The late result must not create an entry, or an extension outside the set would be shown as
  // running.
  EXPECT_EQ(extension_start_state(state, kProfileA, Ulid{3, 7}), nullptr);
}

TEST_F(ExtensionRuntimes, ReconcilingRestartsOnlyWhatChangedOrWasNamed) {
  reconcile(kProfileA, extensions(1, 3));
  // Brings all three to Running first, so that a Starting state seen later can only come from a
  // restart.
  for (std::uint64_t n = 1; n <= 3; ++n) start_result(kProfileA, n, RunningExtensionRecord{Ulid{9, n}, n});
  ASSERT_EQ(starts().size(), 3u);

  struct Case {
    const char* name;
    std::vector<ExtensionRuntimeRecord> set;
    std::optional<Ulid> restart;
    std::vector<std::uint64_t> restarted;
  };
  // The cases run in order on one rig, each against the set the previous one left. The last leaves
  // extension 3 at version 2.0, so a case added after it with extensions(1, 3) would restart 3 for
  // its changed version.
  const Case cases[] = {
      {"unchanged", extensions(1, 3), std::nullopt, {}},
      {"a zero restart id names nothing", extensions(1, 3), Ulid{}, {}},
      {"restart of one", extensions(1, 3), Ulid{3, 2}, {2}},
      {"a new version", {extension(1), extension(2), extension(3, "2.0")}, std::nullopt, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = starts().size();
    reconcile(kProfileA, c.set, c.restart);
    std::vector<std::uint64_t> restarted;
    // Looks at the starts added by this reconcile alone. The low half of the identifier is the
    // extension's number, so a restart of {3, 2} is listed as 2.
    for (std::size_t i = before; i < starts().size(); ++i) restarted.push_back(starts()[i].extension.lo);
    EXPECT_EQ(restarted, c.restarted);
    for (const std::uint64_t n : c.restarted) {
      EXPECT_EQ(kind(kProfileA, n), ExtensionStartKind::Starting);
      // Returns the extension to Running, so the next case again begins with three running
      // extensions.
      start_result(kProfileA, n, RunningExtensionRecord{Ulid{9, n}, n});
    }
  }
  // An extension left out of the set is stopped and forgotten.
  reconcile(kProfileA, extensions(1, 2));
  EXPECT_EQ(engine->extension_calls.back(), (Call{"stop_extension", kProfileA, Ulid{3, 3}}));
  EXPECT_EQ(extension_start_state(state, kProfileA, Ulid{3, 3}), nullptr);
  // Extensions 1 and 2 are left, so the profile itself stays in the running set when one of its
  // extensions is stopped.
  EXPECT_EQ(running(), std::vector<ProfileId>{kProfileA});
  EXPECT_EQ(runtime_hooks.synced_running, std::vector<ProfileId>{kProfileA});
}

TEST_F(ExtensionRuntimes, ProfilesThatMayNotRunExtensionsStartNothing) {
  runtime_hooks.deleting.insert(kProfileB);
  const ProfileId kUnregistered(Ulid{1, 7});
  // Three separate grounds for refusal: the private kind, a deletion under way, and a profile that
  // the registry does not know.
  for (const ProfileId p : {kPrivate, kProfileB, kUnregistered}) {
    reconcile(p, extensions(1, 2));
    EXPECT_EQ(extension_start_state(state, p, Ulid{3, 1}), nullptr);
    // Not even an empty table may be left behind, and the surfaces are not synced for a refused
    // set either.
    EXPECT_FALSE(state.extension_runtimes.runtime_tables.contains(p));
  }
  EXPECT_TRUE(engine->extension_calls.empty());
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(runtime_hooks.syncs, 0);
  EXPECT_FALSE(extensions_allowed(state, runtime_hooks, kPrivate));
  EXPECT_TRUE(extensions_allowed(state, runtime_hooks, kProfileA));
}

TEST_F(ExtensionRuntimes, TheListShowsEachExtensionWithItsStartState) {
  engine->answers["start_extension"] = 1;
  reconcile(kProfileA, {extension(2)});
  engine->answers.erase("start_extension");
  // Extension 2 was refused before and is not asked for again, though the engine would now accept
  // it. Only extension 1 starts here. The set names 2 before 1, while the list is expected in
  // identifier order.
  reconcile(kProfileA, {extension(2), extension(1)});
  start_result(kProfileA, 1, RunningExtensionRecord{Ulid{9, 1}, 5});
  const std::vector<ExtensionListEntry> expected = {
      {extension(1), ExtensionStartState{ExtensionStartKind::Running, {Ulid{9, 1}, 5}, ""}},
      {extension(2), ExtensionStartState{ExtensionStartKind::NotRunning, {}, std::string(kStartRefusedReason)}},
  };
  EXPECT_EQ(extension_list(state, runtime_hooks, kProfileA), expected);
  // A profile being deleted lists nothing, though its table is still there.
  runtime_hooks.deleting.insert(kProfileA);
  // The list checks the deletion mark itself and does not rely on the table having been removed.
  EXPECT_TRUE(extension_list(state, runtime_hooks, kProfileA).empty());
  EXPECT_TRUE(extension_list(state, runtime_hooks, kPrivate).empty());
}

TEST_F(ExtensionRuntimes, AFourthProfileIsLoggedAndItsExtensionsWait) {
  reconcile(kProfileA, {extension(1)});
  reconcile(kProfileB, {extension(2)});
  reconcile(kProfileC, {extension(3)});
  const std::string logged = reconcile(kProfileD, {extension(4)});
  EXPECT_EQ(logged, std::string(core::extensions::kTooManyExtensionProfilesLog) + "\n");
  EXPECT_EQ(running(), (std::vector<ProfileId>{kProfileA, kProfileB, kProfileC}));
  // Only three of the eight slots are taken here. What holds extension 4 back is the limit of
  // three running profiles, yet it shows the same waiting reason.
  EXPECT_EQ(reason(kProfileD, 4), kWaitingForSlotReason);
  EXPECT_EQ(starts().size(), 3u);
  // Each profile that does not fit is logged on its own line.
  const ProfileId kProfileE(Ulid{1, 5});
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfileE, "P"}));
  const std::string line = std::string(core::extensions::kTooManyExtensionProfilesLog) + "\n";
  // Reconciling one profile works out the running set for all of them, so D, which still does not
  // fit, is logged again beside E.
  EXPECT_EQ(reconcile(kProfileE, {extension(5)}), line + line);
  EXPECT_EQ(reason(kProfileE, 5), kWaitingForSlotReason);
  // With E's set emptied, D is the one profile left waiting when A gives up its place.
  reconcile(kProfileE, {});
  // Once A has no extensions left, D fits and its extension starts; A's surface is retired.
  reconcile(kProfileA, {});
  EXPECT_EQ(running(), (std::vector<ProfileId>{kProfileB, kProfileC, kProfileD}));
  EXPECT_EQ(starts().back(), (Call{"start_extension", kProfileD, Ulid{3, 4}}));
  EXPECT_TRUE(core::extensions::has_active_extension_profile(state.extension_runtimes.retirement, kProfileA));
}

TEST_F(ExtensionRuntimes, AFullRetirementSetKeepsTheRunningSet) {
  reconcile(kProfileA, {extension(1)});
  for (const ProfileId p : {kProfileB, kProfileC, kProfileD}) {
    // Three profiles fill the retirement set, so there is no room for A when its last extension
    // goes.
    ASSERT_TRUE(core::extensions::add_active_extension_profile(state.extension_runtimes.retirement, p));
  }
  // Remembers the count after A's first start, so the check below covers the second reconcile
  // alone.
  const int syncs = runtime_hooks.syncs;
  state.extension_runtimes.host_registrations[kProfileA] = ExtensionActionState{kProfileA, Ulid{5, 1}, 1, {}};
  runtime_hooks.announced.clear();
  reconcile(kProfileA, {});
  // A leaves the running set only if it can be retired. As that fails, it stays listed without any
  // extensions, and the surfaces are not synced.
  EXPECT_EQ(running(), std::vector<ProfileId>{kProfileA});
  EXPECT_FALSE(core::extensions::has_active_extension_profile(state.extension_runtimes.retirement, kProfileA));
  EXPECT_EQ(runtime_hooks.syncs, syncs);
  // The profile's actions are still renewed: its registration goes and the front-end hears of it.
  EXPECT_FALSE(state.extension_runtimes.host_registrations.contains(kProfileA));
  EXPECT_EQ(runtime_hooks.announced, std::vector<ProfileId>{kProfileA});
}

TEST_F(ExtensionRuntimes, TheRuntimeChangeRenewsTheProfilesActionsAndReportsASurfaceRetry) {
  auto& runtimes = state.extension_runtimes;
  runtimes.host_registrations[kProfileA] = ExtensionActionState{kProfileA, Ulid{5, 1}, 1, {}};
  runtimes.surfaces[kProfileA].runtime = std::make_shared<ExtensionSurfaceRuntime>(true, Ulid{5, 2}, 3);
  // The generation 4 differs from the 3 given to the runtime, so the refresh checked below shows
  // which of them is sent: the runtime's identifier goes with the surface's generation.
  runtimes.surfaces[kProfileA].generation = 4;
  // Makes the surface sync ask for a retry, which is expected to add one log line and not to stop
  // the actions from being renewed.
  runtime_hooks.sync_retry = true;
  const std::string logged = reconcile(kProfileA, {extension(1)});
  EXPECT_EQ(logged, std::string(kSurfaceSyncAwaitsRetryLog) + "\n");
  EXPECT_FALSE(runtimes.host_registrations.contains(kProfileA));
  EXPECT_EQ(runtime_hooks.announced, std::vector<ProfileId>{kProfileA});
  // The fresh actions are asked for the surface's runtime and generation.
  ASSERT_EQ(engine->action_refreshes.size(), 1u);
  EXPECT_EQ(engine->action_refreshes[0], (test_support::FakeEngine::ActionRefresh{kProfileA, Ulid{5, 2}, 4}));
}

TEST_F(ExtensionRuntimes, SetsBeforeBootstrapWaitForIt) {
  state.dispatch.bootstrapped = false;
  reconcile(kProfileA, extensions(1, 2));
  // A private profile's set is accepted as pending too. The check on whether the profile may run
  // extensions takes effect when the set is applied, and nothing starts for it then.
  reconcile(kPrivate, extensions(3, 3));
  EXPECT_TRUE(engine->extension_calls.empty());
  // Removed while pending: it never starts.
  extension_removed(state, kProfileA, extension(2));
  // Drops what the removal itself recorded, so the engine's list holds just the calls made while
  // the pending sets are applied.
  engine->extension_calls.clear();
  state.dispatch.bootstrapped = true;
  apply_pending_extension_sets(state, runtime_hooks);
  EXPECT_EQ(starts(), (std::vector<Call>{{"start_extension", kProfileA, Ulid{3, 1}}}));
  EXPECT_TRUE(state.extension_runtimes.pending_sets.empty());
  EXPECT_EQ(running(), std::vector<ProfileId>{kProfileA});
}

// The extras that come with a profile's set are listed beside its extensions, in identifier order, and only for a
// profile that may run extensions; a set from before bootstrap keeps its extras until it is applied.
TEST(ExtensionRuntimeExtras, TheExtrasAreKeptOnlyForAProfileThatMayRunExtensions) {
  const ExtensionListEntry disabled{extension(5), ExtensionStartState{ExtensionStartKind::NotRunning, {}, "Off."}};
  // Has the same identifier as the extension in the set. The set's own entry wins, so this one is
  // expected to be missing from the list.
  const ExtensionListEntry shadowed{extension(1), ExtensionStartState{ExtensionStartKind::NotRunning, {}, "Hidden."}};
  const ExtensionListEntry waiting_1{extension(1), ExtensionStartState{ExtensionStartKind::Starting, {}, ""}};
  struct Case {
    const char* name;
    ProfileId profile;
    void (*arrange)(RuntimesRig&) = nullptr;
    bool before_bootstrap;
    std::vector<ExtensionListEntry> listed;
  };
  const Case cases[] = {
      {"a named profile", kProfileB, [](RuntimesRig&) {}, false, {waiting_1, disabled}},
      {"applied at bootstrap", kProfileB, [](RuntimesRig&) {}, true, {waiting_1, disabled}},
      {"the private profile", kPrivate, [](RuntimesRig&) {}, false, {}},
      {"a profile being deleted", kProfileB, [](RuntimesRig& t) { t.runtime_hooks.deleting.insert(kProfileB); },
       false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimesRig t;
    c.arrange(t);
    t.state.dispatch.bootstrapped = !c.before_bootstrap;
    // The extras are given as 5 and then 1. The expected list is extension 1 in its Starting
    // state, then 5, so the order comes from the identifiers and not from the call.
    set_profile_extensions(t.state, t.runtime_hooks, c.profile, {extension(1)}, {disabled, shadowed}, std::nullopt);
    if (c.before_bootstrap) {
      EXPECT_FALSE(t.state.extension_runtimes.profile_extras.contains(c.profile));
      t.state.dispatch.bootstrapped = true;
      apply_pending_extension_sets(t.state, t.runtime_hooks);
    }
    EXPECT_EQ(t.state.extension_runtimes.profile_extras.contains(c.profile), !c.listed.empty());
    // A profile marked as being deleted lists nothing whatever is stored. With the mark gone, an
    // empty list proves that the extras were dropped and not merely hidden.
    t.runtime_hooks.deleting.clear();
    EXPECT_EQ(extension_list(t.state, t.runtime_hooks, c.profile), c.listed);
  }
}

TEST_F(ExtensionRuntimes, ANewSetReplacesTheExtras) {
  const ExtensionListEntry off{extension(7), ExtensionStartState{ExtensionStartKind::NotRunning, {}, "Off."}};
  set_profile_extensions(state, runtime_hooks, kProfileB, {}, {off}, std::nullopt);
  EXPECT_EQ(extension_list(state, runtime_hooks, kProfileB), std::vector<ExtensionListEntry>{off});
  // An empty set of extras clears the earlier ones. If the two were merged, the entry "Off." would
  // still be listed.
  set_profile_extensions(state, runtime_hooks, kProfileB, {}, {}, std::nullopt);
  EXPECT_TRUE(extension_list(state, runtime_hooks, kProfileB).empty());
}

TEST_F(ExtensionRuntimes, ARemovedExtensionsDataIsErased) {
  reconcile(kProfileA, extensions(1, 2));
  ::testing::internal::CaptureStderr();
  extension_removed(state, kProfileA, extension(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Removal also drops the extension's start state, so it can no longer be listed or take a free
  // slot.
  EXPECT_EQ(engine->extension_calls.back(), (Call{"erase_extension_data", kProfileA, Ulid{3, 1}}));
  EXPECT_EQ(extension_start_state(state, kProfileA, Ulid{3, 1}), nullptr);
  // A refused erasure does not go unnoticed: it is expected to write one log line, where a
  // successful one writes nothing.
  engine->answers["erase_extension_data"] = 1;
  ::testing::internal::CaptureStderr();
  extension_removed(state, kProfileA, extension(2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kExtensionEraseRefusedLog) + "\n");
}

// The front-end's store-button events.
struct StoreClickSink : ShellEventSink {
  void web_extension_store_click(Window window, const ipc::WebExtensionStoreClickView& view) override {
    clicks.emplace_back(window, view);
  }
  std::vector<std::pair<Window, ipc::WebExtensionStoreClickView>> clicks;
};

// The two ways of the store page's button, its click from the page and the chrome's button for the page, pass the
// same check: the focused window's active tab of a profile that runs extensions, showing that extension's page.
TEST(ExtensionStoreButton, ClicksAndButtonsPassOnlyForTheFocusedStorePageOfTheirExtension) {
  const std::string id(32, 'b');
  const std::string page = "https://" + std::string(kExtensionStoreNewerHost) + "/detail/name/" + id;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture id and spell out std::string(32,
    // 'b') again. The two have to stay equal, or the older host's case would no longer match its
    // extension.
    void (*arrange)(RuntimesRig&, test_support::ModelStandIn&) = nullptr;
    std::string extension;
    bool passes;
  };
  // The first case passes, and the failing ones each change one thing about it, so a failure
  // points to the condition that is not checked.
  const Case cases[] = {
      {"the focused store page", [](RuntimesRig&, test_support::ModelStandIn&) {}, id, true},
      {"the older store host", [](RuntimesRig& t, test_support::ModelStandIn&) {
         t.tab(1).url = url::parse("https://" + std::string(kExtensionStoreOlderHost) + "/webstore/detail/name/" +
                                   std::string(32, 'b'));
       }, id, true},
      {"another extension's id", [](RuntimesRig&, test_support::ModelStandIn&) {}, std::string(32, 'c'), false},
      {"no longer the active tab", [](RuntimesRig& t, test_support::ModelStandIn&) { t.window().active_item = item_id(2); },
       id, false},
      {"the Work pane's tab", [](RuntimesRig&, test_support::ModelStandIn& m) { m.tool.work_pane_item = item_id(1); }, id,
       false},
      {"a profile being deleted", [](RuntimesRig& t, test_support::ModelStandIn&) { t.runtime_hooks.deleting.insert(kProfileA); },
       id, false},
      {"not a store page", [](RuntimesRig& t, test_support::ModelStandIn&) {
         // The path is still that of a store page and ends in the same identifier, so the host
         // alone has to make the check fail.
         t.tab(1).url = url::parse("https://example.test/detail/name/" + std::string(32, 'b'));
       }, id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimesRig t;
    auto sink = std::make_shared<StoreClickSink>();
    t.state.ports.events = sink;
    t.add_tab_showing(1, page);
    // The second tab gives one case something to make active in place of tab 1. Adding it leaves
    // tab 1 active, or the first case could not pass.
    t.add_tab(2);
    test_support::ModelStandIn model;
    test_support::TabLifecycleStandIn life_hooks;
    // Has to follow the two tabs, since some cases change tab 1's address or the window's active
    // item.
    c.arrange(t, model);
    TabLifecycle life{model, life_hooks};
    store_button_clicked(t.state, t.runtime_hooks, life, item_id(1), c.extension);
    // ASSERT ends the test on a wrong count, so the element read below is known to exist.
    ASSERT_EQ(sink->clicks.size(), c.passes ? 1u : 0u);
    if (c.passes) {
      EXPECT_EQ(sink->clicks[0].first, 1u);
      EXPECT_EQ(sink->clicks[0].second, (ipc::WebExtensionStoreClickView{item_id(1).to_string(), id}));
    }
    const StoreButtonReport button{item_id(1).value(), c.extension, "Add to browser",
                                   ipc::desktop::webext::WebExtensionStoreButtonState::Adding};
    store_page_request(t.state, t.runtime_hooks, life, button);
    ASSERT_EQ(t.engine->store_requests.size(), c.passes ? 1u : 0u);
    if (c.passes) {
      EXPECT_EQ(t.engine->store_requests[0].first, kProfileA);
      // The chrome's button goes to the engine, with the tab's profile and the report unchanged,
      // while the click from the page went to the front-end's sink.
      EXPECT_EQ(t.engine->store_requests[0].second, button);
    }
  }
}

}  // namespace extension_runtimes_test
}  // namespace nomvel::app
