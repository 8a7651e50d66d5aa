// Toolbar actions against a profile's surface runtime, with the scripted engine recording every refresh it is asked
// for; the front-end's re-announcement of a profile's actions is recorded.

#include "nomvel/app/shell/extension_toolbar.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/engine_intake.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace extension_toolbar_test {

using core::Ulid;
using core::ids::ItemId;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using Failure = ipc::ExtensionActionFailure;
using J = ActionSettlementJudgement;
namespace ext = core::extensions;

// A settlement has to match both the runtime and the handle of the profile's surface; the tests
// vary them one at a time.
const Ulid kRuntime{5, 1};
constexpr std::uint64_t kHandle = 2;

// Records each announcement in call order. The refresh test reads the count to tell a dropped
// registration from a kept one.
struct Hooks : ExtensionRuntimeHooks {
  bool profile_being_deleted(const ShellState&, ProfileId) override { return false; }
  bool sync_extension_surfaces(ShellState&) override { return false; }
  void announce_extension_actions(ShellState&, ProfileId p) override { announced.push_back(p); }
  std::vector<ProfileId> announced;
};

// The defaults match the rig's surface, and a test overrides one argument to break the match. The
// single entry gives the profile, the tab, whether it is enabled, its kind, and last the action
// number that a shortcut resolves to, here 70.
ExtensionActionState actions(ProfileId profile = kProfileA, Ulid runtime = kRuntime, std::uint64_t handle = kHandle) {
  return ExtensionActionState{profile, runtime, handle, {{profile, item_id(1), true, 0, 70}}};
}

// Kept apart from the gtest fixture so that the table-driven tests can build a fresh state for
// each row; otherwise a registration or stale mark from one row would reach the next.
struct ToolbarRig : test_support::ShellAreasRig {
  // Profile A's surface of generation 3 runs in a live runtime that lets runtime 5.7's actions run on any tab.
  ToolbarRig() {
    auto runtime = std::make_shared<ExtensionSurfaceRuntime>(true, kRuntime, kHandle);
    runtime->runs_on_refusing_tabs[Ulid{5, 7}] = true;
    // The rig and the surface share one runtime object, so a test that changes live->live or
    // live->identity changes what the shell's state sees.
    live = runtime;
    auto& surface = state.extension_runtimes.surfaces[kProfileA];
    surface.runtime = runtime;
    surface.runtime_present = true;
    surface.generation = 3;
  }
  // Adds the profiles numbered 2 to 4, after which the stale set has no room for profile A. It has
  // to start from an empty set, or one of the three insertions could be refused.
  void fill_stale() {
    for (std::uint64_t n = 2; n <= 4; ++n) {
      ASSERT_TRUE(ext::add_active_extension_profile(state.extension_runtimes.stale_actions, ProfileId(Ulid{1, n})));
    }
  }
  bool stale(ProfileId p) const {
    return ext::has_active_extension_profile(state.extension_runtimes.stale_actions, p);
  }
  std::shared_ptr<ExtensionSurfaceRuntime> live;
  Hooks hooks;
};
struct ExtensionToolbar : ::testing::Test, ToolbarRig {};

// Runtime and handle are checked first: a report that agrees with itself but not with the surface
// is unknown. Only then do the reported actions count. New ones replace the registration, equal
// ones change nothing, and those of another profile or a failed refresh leave the profile stale,
// if there is room.
TEST_F(ExtensionToolbar, ASettlementChangesTheRegistrationOnlyForTheSurfacesRuntime) {
  namespace code = toolbar_settlement;
  struct Case {
    const char* name;
    Ulid runtime;
    std::uint64_t handle;
    std::optional<ExtensionActionState> reported;
    bool registered_before, stale_full;
    std::uint8_t expected;
    J judgement;
    bool registered_after, stale_after;
  };
  const Case cases[] = {
      {"another runtime", Ulid{5, 9}, kHandle, actions(kProfileA, Ulid{5, 9}), false, false, code::kUnknownRuntime,
       J::Stale, false, false},
      {"another handle", kRuntime, 8, actions(kProfileA, kRuntime, 8), false, false, code::kUnknownRuntime, J::Stale,
       false, false},
      {"new actions", kRuntime, kHandle, actions(), false, false, code::kChanged, J::Accepted, true, false},
      {"the same actions", kRuntime, kHandle, actions(), true, false, code::kUnchanged, J::Stale, true, false},
      {"actions of another profile", kRuntime, kHandle, actions(kProfileB), false, false, code::kContradictory,
       J::ContradictoryOrOverCapacity, false, true},
      {"the refresh failed", kRuntime, kHandle, std::nullopt, false, false, code::kRefreshFailed, J::RefreshFailed,
       false, true},
      {"failed, no room to retry", kRuntime, kHandle, std::nullopt, false, true, code::kOverCapacity,
       J::ContradictoryOrOverCapacity, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolbarRig t;
    // The profile is marked stale first so that the row shows whether settling removes the mark.
    // The insertion is tried in each row; stale_full only excuses a refusal.
    ASSERT_TRUE(ext::add_active_extension_profile(t.state.extension_runtimes.stale_actions, kProfileA) ||
                c.stale_full);
    if (c.stale_full) {
      // The set is emptied because profile A has just taken a place in it. The three other
      // profiles then fill it and A is left out.
      t.state.extension_runtimes.stale_actions = {};
      t.fill_stale();
    }
    if (c.registered_before) t.state.extension_runtimes.host_registrations[kProfileA] = actions();
    const std::uint8_t answer = settle_toolbar_actions(t.state, kProfileA, c.runtime, c.handle, c.reported);
    EXPECT_EQ(answer, c.expected);
    // The byte is checked as well as the judgement because several bytes share one: an unknown
    // runtime and unchanged actions both become Stale, and contradictory actions share theirs with
    // a full set.
    EXPECT_EQ(toolbar_settlement_verdict(answer).judgement, c.judgement);
    const auto& registrations = t.state.extension_runtimes.host_registrations;
    EXPECT_EQ(registrations.contains(kProfileA), c.registered_after);
    if (c.registered_after) EXPECT_EQ(registrations.at(kProfileA), actions());
    // An unknown runtime changes nothing: the profile stays stale as it was.
    const bool untouched = c.expected == code::kUnknownRuntime;
    EXPECT_EQ(t.stale(kProfileA), untouched || c.stale_after);
  }
}

// The rows run in order on one state. Profile B's attempt on invocation 11 does not use it up, so
// A can still settle it in the third row, and the fourth finds it gone. A refusal also ends an
// invocation: 12 is no longer pending afterwards.
TEST_F(ExtensionToolbar, AnInvocationIsSettledOnceByItsOwnProfile) {
  note_action_invocation(state, kProfileA, 11);
  note_action_invocation(state, kProfileA, 12);
  struct Case {
    ProfileId profile;
    std::uint64_t invocation;
    std::optional<Failure> refusal;
    std::uint8_t code;
    J judgement;
  };
  const Case cases[] = {
      {kProfileA, 99, std::nullopt, invocation_settlement::kUnknown, J::Stale},
      {kProfileB, 11, std::nullopt, invocation_settlement::kCrossedProfile, J::CrossedAuthority},
      {kProfileA, 11, std::nullopt, invocation_settlement::kSettled, J::Accepted},
      {kProfileA, 11, std::nullopt, invocation_settlement::kUnknown, J::Stale},
      {kProfileA, 12, Failure::PopupUnavailable, invocation_settlement::kRefused, J::Rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invocation);
    const InvocationSettlement settled = settle_action_invocation(state, c.profile, c.invocation, c.refusal);
    EXPECT_EQ(settled.code, c.code);
    const ActionSettlementVerdict verdict = invocation_settlement_verdict(settled);
    EXPECT_EQ(verdict.judgement, c.judgement);
    // The reason is compared only for a refusal, the one case here in which the caller supplied
    // one.
    if (c.refusal) EXPECT_EQ(verdict.reason, *c.refusal);
  }
  EXPECT_TRUE(state.extension_runtimes.pending_invocations.empty());
  // Forgetting the host drops the profile's waiting invocations.
  note_action_invocation(state, kProfileA, 13);
  note_action_invocation(state, kProfileB, 14);
  // Pending invocations are dropped by owner, so 13 goes with profile A and B's 14 stays.
  forget_extension_host(state, kProfileA);
  EXPECT_EQ(state.extension_runtimes.pending_invocations.size(), 1u);
  EXPECT_TRUE(state.extension_runtimes.pending_invocations.contains(14));
}

// The live runtime and the identity asked for are settled first, then the registration for that
// runtime, then an entry for the tab, its enabled flag, and last whether it may run on this tab.
// Each failing row spoils one of these and keeps the others good, so the failure names the step
// that stopped it.
TEST_F(ExtensionToolbar, AShortcutResolvesOnlyAnEnabledActionOfTheLiveRuntime) {
  // This is the identity the rig lists in runs_on_refusing_tabs, so its actions are let through
  // where those of runtime 5.1 are refused.
  const Ulid kAnywhere{5, 7};
  // Profile and handle stay right in each registration made here, so only its runtime or its
  // entries can cause a failure.
  auto registration = [](Ulid runtime, std::vector<ExtensionActionEntry> entries) {
    return ExtensionActionState{kProfileA, runtime, kHandle, std::move(entries)};
  };
  struct Case {
    const char* name;
    Ulid surface_runtime;
    bool live;
    std::optional<ExtensionActionState> registered;
    Ulid asked;
    // Success carries the action number, the last value of the matching entry: 71 for any_tab and
    // 70 for enabled.
    std::expected<std::uint64_t, Failure> expected;
  };
  const ExtensionActionEntry enabled{kProfileA, item_id(1), true, 0, 70};
  const ExtensionActionEntry any_tab{kProfileA, item_id(1), true, 1, 71};
  // Kind 1 runs on any tab, so the refusal for this entry can only come from its being disabled.
  const ExtensionActionEntry disabled{kProfileA, item_id(1), false, 1, 72};
  // Put before any_tab in one row, this entry shows that the search passes over an action of
  // another tab instead of stopping at it.
  const ExtensionActionEntry other_tab{kProfileA, item_id(2), true, 1, 73};
  const Case cases[] = {
      {"runtime ended", kRuntime, false, registration(kRuntime, {any_tab}), kRuntime,
       std::unexpected(Failure::TabUnavailable)},
      {"another runtime asked", kRuntime, true, registration(kRuntime, {any_tab}), Ulid{5, 8},
       std::unexpected(Failure::TabUnavailable)},
      {"no registration", kRuntime, true, std::nullopt, kRuntime, std::unexpected(Failure::ActionUnavailable)},
      {"registration of an older runtime", kRuntime, true, registration(Ulid{5, 8}, {any_tab}), kRuntime,
       std::unexpected(Failure::ActionUnavailable)},
      {"no action for the tab", kRuntime, true, registration(kRuntime, {other_tab}), kRuntime,
       std::unexpected(Failure::ActionUnavailable)},
      {"disabled", kRuntime, true, registration(kRuntime, {disabled}), kRuntime,
       std::unexpected(Failure::ActionDisabled)},
      {"refusing tab", kRuntime, true, registration(kRuntime, {enabled}), kRuntime,
       std::unexpected(Failure::TabDiscarded)},
      {"kind that runs anywhere", kRuntime, true, registration(kRuntime, {other_tab, any_tab}), kRuntime, 71},
      {"runtime allowed on refusing tabs", kAnywhere, true, registration(kAnywhere, {enabled}), kAnywhere, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolbarRig t;
    // The registration is left as the row gives it; only the shared runtime behind the surface
    // changes.
    t.live->identity = c.surface_runtime;
    t.live->live = c.live;
    if (c.registered) t.state.extension_runtimes.host_registrations[kProfileA] = *c.registered;
    const auto resolved = resolve_action_shortcut(t.state, kProfileA, c.asked, kHandle, item_id(1), Ulid{});
    EXPECT_EQ(resolved, c.expected);
    const ActionSettlementVerdict verdict = shortcut_verdict(resolved, item_id(1));
    EXPECT_EQ(verdict.judgement, c.expected ? J::Accepted : J::Rejected);
    // The verdict names the tab for refusals as well as for successes.
    EXPECT_EQ(verdict.tab, item_id(1));
  }
}

// The profile is entered among the stale before the engine is asked, so a full set ends the
// refresh early with a retry and the engine hears nothing. Answers 0 and 1 keep the registration.
// Answer 2, or the lack of a live runtime, drops it and announces the profile.
TEST_F(ExtensionToolbar, ARefreshAsksTheEngineForTheSurfacesRuntimeAndGeneration) {
  struct Case {
    const char* name;
    bool live;
    bool stale_full;
    std::optional<std::uint8_t> engine_answer;
    std::uint32_t flags;
    ToolbarRefresh refresh;
    bool engine_asked, registration_kept;
  };
  const Case cases[] = {
      {"taken", true, false, 0, kToolbarRefreshAccepted, ToolbarRefresh::Queued, true, true},
      {"not now", true, false, 1, kToolbarRefreshRetry, ToolbarRefresh::NotAdmitted, true, true},
      {"failed", true, false, 2, kToolbarRefreshDropped, ToolbarRefresh::Unsupported, true, false},
      {"no room among the stale", true, true, std::nullopt, kToolbarRefreshRetry, ToolbarRefresh::NotAdmitted, false,
       true},
      {"no live runtime", false, false, std::nullopt, 0, ToolbarRefresh::Unsupported, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolbarRig t;
    t.live->live = c.live;
    if (c.stale_full) t.fill_stale();
    if (c.engine_answer) t.engine->answers["refresh_extension_actions"] = *c.engine_answer;
    t.state.extension_runtimes.host_registrations[kProfileA] = actions();
    const std::uint32_t flags = refresh_toolbar_actions(t.state, t.hooks, kProfileA);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(toolbar_refresh_of(flags), c.refresh);
    EXPECT_EQ(t.engine->action_refreshes.size(), c.engine_asked ? 1u : 0u);
    if (c.engine_asked) {
      EXPECT_EQ(t.engine->action_refreshes[0], (test_support::FakeEngine::ActionRefresh{kProfileA, kRuntime, 3}));
      // An accepted request leaves the profile stale too: the engine has only queued the work, and
      // the mark goes when the actions are settled.
      EXPECT_EQ(t.stale(kProfileA), c.registration_kept);
    }
    EXPECT_EQ(t.state.extension_runtimes.host_registrations.contains(kProfileA), c.registration_kept);
    EXPECT_EQ(t.hooks.announced.size(), c.registration_kept ? 0u : 1u);
  }
}

TEST_F(ExtensionToolbar, TheStaleProfilesAreRefreshedTogether) {
  ASSERT_TRUE(ext::add_active_extension_profile(state.extension_runtimes.stale_actions, kProfileA));
  ASSERT_TRUE(ext::add_active_extension_profile(state.extension_runtimes.stale_actions, kProfileB));
  engine->answers["refresh_extension_actions"] = 1;
  // A answers "later"; B has no live runtime and leaves the set.
  const std::uint32_t flags = refresh_stale_toolbar_actions(state, hooks);
  EXPECT_EQ(flags, kToolbarRefreshRetry);
  EXPECT_TRUE(stale(kProfileA));
  EXPECT_FALSE(stale(kProfileB));
}

}  // namespace extension_toolbar_test
}  // namespace nomvel::app
