// The filter supply, the blocker status, the enable preference and the source refresh against the real shell state,
// mailbox and timer tables. The store's replies and the compiler's completions are called on threads of their own,
// as the storage actor and the service call them, and reach the shell through its mailbox; every deadline is taken
// from the real timer tables after the manual clock moved.

#include "nomvel/app/shell/policy_supply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blocker_preference_port.hpp"
#include "fake_engine.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/blocker_enable.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "policy_service_fake.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace policy_supply_test {

using core::ids::ProfileId;
using ipc::BlockerProtection;
using ipc::BlockerSourceFailure;
using ipc::OperationDisposition;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using Phase = PolicyPhase;
using Write = EnableWriteState;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace reply_kind = blocker_preference_reply;

// Status events and operation answers, as the front-end gets them.
struct StatusSink : ShellEventSink {
  // Keeps a copy of the view in order of arrival, so the size of statuses counts publications.
  // Tests read that size before and after a step to show that the step published something or
  // stayed silent.
  void blocker_status(std::uint64_t, const ipc::BlockerStatusView& view) override { statuses.push_back(view); }
  // Receives the answers that come later. An operation refused at once is answered by the return
  // value of the call that asked for it, and the tests look for that answer there and not in this
  // list.
  void operation_processed(std::uint64_t, const OperationDisposition& disposition) override {
    operations.push_back(disposition);
  }
  std::vector<ipc::BlockerStatusView> statuses;
  std::vector<OperationDisposition> operations;
};

// The running shell's publication: every status refresh goes through the deduplicating publisher.
struct PublishingHooks : ContentPolicyHooks, BlockerSiteHooks {
  // Both hook interfaces are the same object, so a status refresh requested through the policy
  // hooks ends in refresh_blocker_status below, just as one requested through the site hooks does.
  BlockerSiteHooks& status() override { return *this; }
  void refresh_blocker_status(ShellState& state) override { publish_blocker_status(state); }
  void create_held_views(ShellState&, ProfileId, std::deque<HeldViewRequest>) override {}
};

// Fills all 32 bytes with one value, which makes the hex form easy to write down: digest_of(0xab)
// is the text "ab" repeated 32 times.
std::array<std::uint8_t, 32> digest_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> digest{};
  digest.fill(fill);
  return digest;
}

// The digest is the same for all revisions unless a fill is given, so identity(2) and identity(3)
// differ in the revision alone. The values are positional: made at 1'000, expiring at 2'000, 4'096
// bytes. Rows that need a broken or changed identity edit one of these afterwards.
SourceIdentity identity(std::uint64_t revision, std::uint8_t fill = 0xab) {
  return {revision, digest_of(fill), 1'000, 2'000, 4'096, 2, 1};
}

// A fresh supply whose package is installed and usable at `revision`.
SupplySnapshot fresh(std::uint64_t generation, std::uint64_t revision, std::uint64_t updates = 0) {
  SupplySnapshot s;
  s.generation = generation;
  s.package = identity(revision);
  s.installed = identity(revision);
  // Repeats the revision and the 0xab digest of the installed identity. If the default fill of
  // identity() changes, this digest must change with it, or the snapshot no longer agrees with
  // itself.
  s.usable = {true, revision, true, 1, digest_of(0xab)};
  // The counter may not go down between two accepted snapshots. A test that starts with fresh(2,
  // 2, 1) therefore has to pass at least 1 in later snapshots that should be accepted, because the
  // default is 0.
  s.source_updates = updates;
  s.state = source_state::kFresh;
  s.refresh_supported = true;
  s.package_provenance = 1;
  s.installed_provenance = 1;
  return s;
}

OperationDisposition answered(const char* token, OperationOutcome outcome, OperationReason reason) {
  return {token, outcome, reason};
}

PolicyCompilation compiled(std::uint8_t enabled) {
  PolicyCompilation compilation;
  compilation.enabled = enabled;
  compilation.coverage.accepted_rules = 7;
  return compilation;
}

// Holds a shell state with two profiles, of which A has the focused window, and scripted ports
// around it. A typical test calls supply() to hand over a snapshot, in_force() to put a policy in
// place, then an operation, and plays the outside world with store_answers() and
// compiler_answers(). Results are read from the profile's policy, from the sink and from the
// requests the fakes recorded.
struct PolicySupply : ::testing::Test {
  PolicySupply() {
    // Tab 1 in window 1 is the focused view, so item_id(1) is the view whose filter drift shows in
    // the status, while drift of item_id(2) does not.
    fixture.add_tab(1);
    fixture.add_window(1, kProfileA, 1);
    fixture.shell.focused_window = 1;
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileB, "B"}));
    // From here on the tables live in state. fixture.shell has been moved from, so tests must
    // change state.tables instead.
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    // Has to follow the move above: the engine keeps a pointer to the items, and it must point at
    // the tables the shell works on.
    engine->items = &state.tables.items;
    state.ports.store = store;
    state.ports.content_policy = service;
    state.ports.events = sink;
    // The timer tables get the fixture's manual clock, so a deadline falls due only after a test
    // has advanced that clock; nothing here waits in real time.
    state.actor_core = std::make_shared<ShellSharedState>(clock);
    // A source refresh needs a valid wall time. With a default-constructed time point it is
    // refused as ContentPolicySourceUnavailable, so a plausible time is set before any test runs.
    clock.set_wall_now(platform::Clock::wall_time_point(seconds(1'700'000'000)));
  }

  // Dereferences the lookup without a check, so the profile must have been registered first, by
  // in_force() or register_profile_policy(). The reference is into the runtimes table and must not
  // be kept across start_over(), which clears it.
  ProfilePolicy& policy(ProfileId profile = kProfileA) { return *profile_policy(state, profile); }
  // The shell-wide content-policy state as at start (for the next row of a table).
  void start_over() {
    // Not everything is reset: the clock, the timer tables, the deletion table, the store's admits
    // flag and the service's status, refresh answer and diagnostics keep what the previous row
    // left. Tests that vary one of these put it back themselves.
    state.blocker.runtimes.clear();
    // Destroyed and built again in place, so a latched supply failure, the highest accepted
    // revision, the write ticket counter and a pending refresh all return to their start values.
    // Nothing may touch the policy state between this line and the next.
    state.blocker.policy.~ContentPolicyState();
    new (&state.blocker.policy) ContentPolicyState();
    state.tables.focused_window = 1;
    sink->operations.clear();
    sink->statuses.clear();
    store->reads.clear();
    store->writes.clear();
    // Requests a row left unanswered must go, because store_answers() takes the oldest one and
    // would otherwise answer the previous row's write.
    store->pending.clear();
    service->requests.clear();
    service->completions.clear();
  }
  // The supply the service reports now, taken by the shell.
  void supply(const SupplySnapshot& snapshot) {
    // The shell reads the status from the service during the sync, so it has to be in place first.
    // It stays there afterwards: a later sync without a new supply() sees the same snapshot again.
    service->status = snapshot;
    sync_policy_supply(state, hooks);
  }
  // The profile's policy in force, with its site preferences loaded: `enabled` built from installed `revision`.
  void in_force(ProfileId profile, std::uint8_t enabled, std::optional<std::uint64_t> revision, bool stored) {
    // Writes the end state straight into the tables, without a compile, a store write or a message
    // in the mailbox. The profile must not be in force already in the same row. A failing
    // assertion leaves this helper only, and the test goes on.
    ASSERT_TRUE(register_profile_policy(state, profile, stored));
    BlockerSiteRuntime& runtime = *blocker_site_runtime(state, profile);
    runtime.current = std::make_shared<const core::blocker::SitePreferencesWire>();
    runtime.ready = true;
    ProfilePolicy& p = policy(profile);
    // The policy in force has ticket 5, which the status shows as generation "5". Tables that
    // describe a following policy use ticket 6, with 5 as the last value when the old policy is
    // retained and nullopt when nothing is.
    p.status = PolicyStatus{Phase::Ready, kPolicyRetryBudget, 0, 0, 5, std::nullopt};
    p.requested_enabled = enabled;
    p.applied_enabled = enabled;
    p.applied_coverage = RuleCoverage{};
    // The installed source revision the policy was built from. An allow-all policy is built from
    // none and gets nullopt; an enabled one whose revision differs from the installed one counts
    // as outdated.
    p.applied_supply = revision;
    p.stored_enabled = stored;
    // The base for all store replies in the tests: a write is sent with revision 4, success must
    // report 5, and a conflict is believed only when its revision is above 4.
    p.stored_revision = 4;
  }
  // The last compile request's completion answers on the service's thread, and its wake-up is taken.
  void compiler_answers(PolicyCompileOutcome outcome) {
    ASSERT_FALSE(service->completions.empty());
    auto completion = std::move(service->completions.back());
    service->completions.pop_back();
    // Joined before the mailbox is read, so the wake-up has been posted and the outcome is visible
    // to this thread. The completion was taken off the list first and can be called once.
    std::thread([&] { completion(std::move(outcome)); }).join();
    const ShellMessage message = recv_shell_message(*state.actor_core);
    // The wake-up has to be the next message in the mailbox. A step that leaves another message
    // unread makes the following helper call fail here.
    ASSERT_EQ(message.kind(), kPolicyCompiledKind);
    // Only the profile is read from the message, at byte 16. The outcome is not handed over here,
    // so take_policy_compilation has to find it in the state, where the completion left it.
    take_policy_compilation(state, hooks, ProfileId(ulid_of_timer_key(message.bytes16(16))));
  }
  // The oldest store request is answered on the storage actor's thread; its wake-up (message 156) is taken.
  void store_answers(BlockerPreferenceReply reply) {
    ASSERT_FALSE(store->pending.empty());
    auto completion = store->take();
    // The reply goes through the completion the shell gave to the store, so it carries the ticket
    // of that request. To deliver a reply under another ticket a test has to call
    // record_store_reply itself.
    std::thread([&] { completion(reply); }).join();
    const ShellMessage message = recv_shell_message(*state.actor_core);
    ASSERT_EQ(message.kind(), kBlockerSiteReplyKind);
    take_enable_write_reply(state, hooks, ProfileId(ulid_of_timer_key(message.bytes16(kBlockerSiteReplyProfileAt))));
  }
  std::optional<ShellMessage> due_timer_message() {
    // Takes at most one expired deadline, measured by the manual clock. An empty result covers
    // both nothing due and a table that could not be accessed.
    auto firing = state.actor_core->timer.with([&](TimerDeadlines& d) { return d.take_expired(clock.now()); });
    if (!firing || !*firing) return std::nullopt;
    return timer_message(**firing);
  }
  TimerDeadlines::Kind159 poll_slot() {
    // This slot serves the refresh poll and the poll of a pending activation. Its sequence tells
    // them apart: 1 for the first refresh of a test, 0 for the activation. A copy is returned, so
    // it must be read again after a poll has armed the next one.
    return state.actor_core->timer.with([](TimerDeadlines& d) { return d.slot6; }).value();
  }
  // A profile whose allow-all policy is in force and whose stored preference is off asks for blocking.
  std::optional<OperationAnswer> switch_on(const char* token = "on") {
    // An empty result means the write was handed to the store and the answer will come through the
    // sink; a value is an immediate refusal.
    return set_blocker_enabled(state, hooks, true, token);
  }

  test_support::ShellTablesFixture fixture;
  platform::ManualClock clock;
  // The test and state.ports share these objects, so a test can change the scripted answers and
  // read the recorded calls while the shell is using them.
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  std::shared_ptr<test_support::BlockerPreferencePort> store = std::make_shared<test_support::BlockerPreferencePort>();
  std::shared_ptr<test_support::ScriptedPolicyService> service =
      std::make_shared<test_support::ScriptedPolicyService>();
  std::shared_ptr<StatusSink> sink = std::make_shared<StatusSink>();
  PublishingHooks hooks;
  // Declared last and therefore destroyed first, while the clock, the ports and the hooks it was
  // used with still exist.
  ShellState state;
};

// ---- supply ----

TEST_F(PolicySupply, ASnapshotIsAcceptedOnlyWhenConsistentAndNotMovingBackwards) {
  // next is called twice in a row that is accepted, once to supply the snapshot and once to work
  // out the expected revision, so it must build the same snapshot each time.
  struct Case {
    const char* name;
    SupplySnapshot (*next)();
    std::optional<BlockerSourceFailure> failure;
  };
  // All rows follow an accepted fresh(2, 2, 1). A snapshot that contradicts itself, or whose
  // generation is reused or goes back, is Internal. One that is sound in itself but takes back a
  // revision, its content or the update counter is Rollback.
  const Case cases[] = {
      {"a newer consistent snapshot", [] { return fresh(3, 3, 1); }, std::nullopt},
      {"the same snapshot again", [] { return fresh(2, 2, 1); }, std::nullopt},
      {"the same generation with another digest",
       [] {
         auto s = fresh(2, 2, 1);
         // Generation 2 was accepted with the digest 0xab. A generation number stands for one
         // exact content, so the same number with a different digest is refused and not taken as
         // an update.
         s.usable.digest = digest_of(0x01);
         return s;
       },
       BlockerSourceFailure::Internal},
      {"an older generation", [] { return fresh(1, 2, 1); }, BlockerSourceFailure::Internal},
      {"half an identity: a revision without a digest",
       [] {
         auto s = fresh(3, 3, 1);
         s.package.digest.reset();
         return s;
       },
       BlockerSourceFailure::Internal},
      {"an identity that expires before it was made",
       [] {
         auto s = fresh(3, 3, 1);
         // One second before the 1'000 at which identity() says the source was made.
         s.package.expires_unix = 999;
         return s;
       },
       BlockerSourceFailure::Internal},
      {"a usable source newer than the installed identity",
       [] {
         auto s = fresh(3, 3, 1);
         // The usable source may not be newer than the installed one, nor the installed one newer
         // than the package. Here 4 is above 3; the next row breaks the second half with installed
         // 3 and package 2.
         s.usable.installed_revision = 4;
         return s;
       },
       BlockerSourceFailure::Internal},
      {"an installed identity newer than the package",
       [] {
         auto s = fresh(3, 3, 1);
         s.package = identity(2);
         return s;
       },
       BlockerSourceFailure::Internal},
      {"both material-repair flags",
       [] {
         auto s = fresh(3, 3, 1);
         s.material_repair_pending = true;
         s.material_repair_retry_pending = true;
         return s;
       },
       BlockerSourceFailure::Internal},
      {"a repair retry without a pending activation",
       [] {
         auto s = fresh(3, 3, 1);
         s.state = source_state::kFailed;
         s.repair_retry_pending = true;
         return s;
       },
       BlockerSourceFailure::Internal},
      {"an installed revision lower than one accepted",
       [] {
         auto s = fresh(3, 1, 1);
         // The package stays at 2 so that the snapshot is consistent in itself: installed 1 is not
         // above package 2, and generation 3 is new. What fails is the comparison with installed
         // revision 2 accepted before, hence Rollback.
         s.package = identity(2);
         return s;
       },
       BlockerSourceFailure::Rollback},
      {"the same revision with other content",
       [] {
         auto s = fresh(3, 2, 1);
         // Installed and package change together and still agree with each other. Only the
         // comparison with the 4'096 bytes accepted for revision 2 shows that the content was
         // exchanged.
         s.installed.bytes = 8'192;
         s.package.bytes = 8'192;
         return s;
       },
       BlockerSourceFailure::Rollback},
      {"a source update counter going down", [] { return fresh(3, 3, 0); }, BlockerSourceFailure::Rollback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for every row, because a supply failure is latched: without the reset, the first
    // refused snapshot would decide all rows after it.
    start_over();
    supply(fresh(2, 2, 1));
    ASSERT_EQ(state.blocker.policy.supply_failure, std::nullopt);
    ASSERT_EQ(sink->statuses.size(), 1u);

    supply(c.next());
    EXPECT_EQ(state.blocker.policy.supply_failure, c.failure);
    // A refused snapshot changes no identity accepted before.
    const std::uint64_t highest = c.failure ? 2 : c.next().installed.revision.value();
    EXPECT_EQ(state.blocker.policy.highest_installed.revision, highest);
    // The row is recognised by its name, so renaming it in the table means renaming it here too.
    const bool identical = std::string_view(c.name) == "the same snapshot again";
    EXPECT_EQ(sink->statuses.size(), identical ? 1u : 2u) << "two identical snapshots publish nothing new";
    if (c.failure) {
      EXPECT_EQ(sink->statuses.back().source_phase, ipc::BlockerSourcePhase::Failed);
      EXPECT_EQ(sink->statuses.back().source_failure, c.failure);
    }
  }
}

TEST_F(PolicySupply, AfterASupplyFailureEveryCompileFailsAndStatusQueriesStillAnswer) {
  in_force(kProfileA, 0, std::nullopt, false);
  supply(fresh(2, 2));
  // Started while the supply is still good, so that the failure finds a refresh to end. An empty
  // result means it is pending.
  ASSERT_EQ(refresh_policy_sources(state, hooks, "refresh"), std::nullopt);
  service->status.generation = 1;  // the service's status goes back
  sync_policy_supply(state, hooks);
  ASSERT_EQ(state.blocker.policy.supply_failure, BlockerSourceFailure::Internal);
  // The pending refresh ends with the supply.
  EXPECT_EQ(sink->operations, (std::vector{answered("refresh", OperationOutcome::Rejected,
                                                    OperationReason::ContentPolicySourceRefreshFailed)}));

  // With a working supply this would send a compile request. After the failure the profile goes to
  // Failed without the service being asked, and a retry budget of 0 leaves no further attempt.
  policy().wanted_enabled = 1;
  advance_profile_policy(state, hooks, kProfileA);
  EXPECT_EQ(policy().status.phase, Phase::Failed);
  EXPECT_EQ(policy().status.failure, policy_failure::kCompilerUnavailable);
  EXPECT_EQ(policy().status.retry_budget, 0);
  EXPECT_TRUE(service->requests.empty());

  // A later snapshot that would be fine changes nothing any more.
  supply(fresh(9, 9));
  // The installed revision is still "2" and not "9", which shows that the snapshot was ignored and
  // not merely kept out of the failure fields.
  const ipc::BlockerStatusView view = answer_blocker_status(state);
  EXPECT_EQ(view.source_phase, ipc::BlockerSourcePhase::Failed);
  EXPECT_EQ(view.source_failure, BlockerSourceFailure::Internal);
  EXPECT_EQ(view.source_installed_revision, "2");
}

// ---- recompile ----

TEST_F(PolicySupply, AnInstalledRevisionChangeRecompilesEnabledProfilesAndLeavesDisabledOnesAlone) {
  supply(fresh(2, 1));
  in_force(kProfileA, 1, 1, true);
  in_force(kProfileB, 0, std::nullopt, false);
  supply(fresh(3, 2));
  // Profile A is enabled and built from revision 1, so the step to 2 outdates it. Profile B runs
  // an allow-all policy that depends on no source, so it sends nothing.
  ASSERT_EQ(service->requests.size(), 1u);
  EXPECT_EQ(service->requests[0].profile, kProfileA);
  EXPECT_EQ(service->requests[0].enabled, 1);
  // Set from the moment the new revision arrives until the rebuilt policy settles. The marks note
  // the source the compile started from.
  EXPECT_EQ(policy(kProfileA).supply_rebuild, 2u);
  EXPECT_EQ(policy(kProfileA).supply_marks.installed_revision, 2u);
  EXPECT_EQ(policy(kProfileB).status.phase, Phase::Ready);

  // The rebuilt policy in force is built from revision 2, and nothing waits for a rebuild any more.
  const std::uint64_t ticket = service->requests[0].ticket;
  compiler_answers(compiled(1));
  // A compiled policy is not in force yet: it waits in Installing until the engine settles the
  // same ticket. Only then do applied_supply and supply_rebuild change.
  ASSERT_EQ(policy().status.phase, Phase::Installing);
  settle_native_policy(state, hooks, kProfileA, ticket, {0, 0, ticket});
  EXPECT_EQ(policy().status.phase, Phase::Ready);
  EXPECT_EQ(policy().applied_supply, 2u);
  EXPECT_EQ(policy().supply_rebuild, std::nullopt);
  EXPECT_EQ(answer_blocker_status(state).protection, BlockerProtection::Active);

  // The same installed revision again recompiles nothing.
  supply(fresh(4, 2));
  // Generation 4 is new but the installed revision is still 2, so the count stays at the one
  // request made for the earlier step.
  EXPECT_EQ(service->requests.size(), 1u);
}

TEST_F(PolicySupply, AFailedCompileForAnUnavailableSourceIsRetriedOnlyOnNewerMaterial) {
  supply(fresh(2, 2, 1));
  in_force(kProfileA, 0, std::nullopt, true);
  policy().wanted_enabled = 1;
  advance_profile_policy(state, hooks, kProfileA);
  compiler_answers(std::unexpected(std::uint8_t{0}));
  // Kept because a retry names the ticket that failed. With the source unchanged the manual retry
  // is answered StateUnchanged, and the status does not offer one either.
  const std::uint64_t failed = policy().status.ticket;
  ASSERT_EQ(policy().status.failure, policy_failure::kCompileError);
  EXPECT_FALSE(answer_blocker_status(state).retryable);
  EXPECT_EQ(retry_profile_policy(state, hooks, kProfileA, failed).reason, OperationReason::StateUnchanged);

  // The service re-materialised the same source: the failed compile is tried again on its own.
  supply(fresh(3, 2, 2));
  // fresh(3, 2, 2) has the same installed revision as before, but the update counter went from 1
  // to 2. That alone counts as newer material for a failed compile.
  ASSERT_EQ(service->requests.size(), 2u);
  EXPECT_EQ(policy().status.phase, Phase::Compiling);
}

// ---- status ----

TEST_F(PolicySupply, ProtectionFollowsTheWriteThePolicyInForceAndTheSupply) {
  struct Case {
    const char* name;
    void (*set)(PolicySupply&, SupplySnapshot&);
    BlockerProtection protection;
  };
  // Rows start from an enabled policy built from the installed revision 2 and change one thing.
  // Blocking that is in force but outdated or uncertain is Degraded. An allow-all policy is
  // Disabled, Pending or Unavailable, depending on whether blocking is off, on its way or failed.
  // An unsettled enable write overrides a working policy.
  const Case cases[] = {
      {"enabled, built from the fresh installed source", [](PolicySupply&, SupplySnapshot&) {},
       BlockerProtection::Active},
      {"the source state is stale", [](PolicySupply&, SupplySnapshot& s) { s.state = source_state::kStale; },
       BlockerProtection::Degraded},
      {"the source state is refreshing",
       [](PolicySupply&, SupplySnapshot& s) {
         s.state = source_state::kRefreshing;
         s.refresh_operation = 4;
       },
       BlockerProtection::Active},
      {"an activation is pending", [](PolicySupply&, SupplySnapshot& s) { s.activation_pending = true; },
       BlockerProtection::Degraded},
      {"built from an older installed revision", [](PolicySupply& t, SupplySnapshot&) { t.policy().applied_supply = 1; },
       BlockerProtection::Degraded},
      {"the focused view is in the drift set",
       [](PolicySupply& t, SupplySnapshot&) { t.state.blocker.policy.drifted_views.insert(item_id(1)); },
       BlockerProtection::Degraded},
      {"a view in the drift set that is not focused",
       [](PolicySupply& t, SupplySnapshot&) { t.state.blocker.policy.drifted_views.insert(item_id(2)); },
       BlockerProtection::Active},
      {"the enable write is being read back",
       [](PolicySupply& t, SupplySnapshot&) { t.policy().enable_write = Write::InFlight; },
       BlockerProtection::Unavailable},
      {"the enable write failed", [](PolicySupply& t, SupplySnapshot&) { t.policy().enable_write = Write::Failed; },
       BlockerProtection::Unavailable},
      {"an enabled policy failed and the previous one is kept",
       [](PolicySupply& t, SupplySnapshot&) {
         // Ticket 6 failed and 5 is still retained, so blocking goes on with the older policy. The
         // same failure with an allow-all policy in force, further down, protects nothing and is
         // Unavailable.
         t.policy().status = PolicyStatus{Phase::Failed, 2, policy_failure::kEngineRefused, 0, 6, 5};
       },
       BlockerProtection::Degraded},
      {"the allow-all policy while blocking is off",
       [](PolicySupply& t, SupplySnapshot&) {
         t.policy().applied_enabled = 0;
         t.policy().requested_enabled = 0;
       },
       BlockerProtection::Disabled},
      {"the allow-all policy while an enabled one compiles",
       [](PolicySupply& t, SupplySnapshot&) {
         t.policy().applied_enabled = 0;
         t.policy().status = PolicyStatus{Phase::Compiling, 3, 0, 0, 6, 5};
       },
       BlockerProtection::Pending},
      {"the allow-all policy after the enabled one failed",
       [](PolicySupply& t, SupplySnapshot&) {
         t.policy().applied_enabled = 0;
         t.policy().status = PolicyStatus{Phase::Failed, 3, policy_failure::kEngineRefused, 0, 6, 5};
       },
       BlockerProtection::Unavailable},
      {"no policy in force yet", [](PolicySupply& t, SupplySnapshot&) { t.policy().applied_coverage.reset(); },
       BlockerProtection::Unavailable},
      {"never requested", [](PolicySupply& t, SupplySnapshot&) { t.policy().status = PolicyStatus{}; },
       BlockerProtection::Pending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.blocker.runtimes.clear();
    state.blocker.policy.drifted_views.clear();
    // Must come before the row's change, which edits the policy made here.
    in_force(kProfileA, 1, 2, true);
    SupplySnapshot s = fresh(2, 2);
    c.set(*this, s);
    // Set directly and not through a sync. The rows all use generation 2 with different contents,
    // which the sync would refuse as an inconsistent supply, and it could also start compiles.
    state.blocker.policy.supply = s;
    EXPECT_EQ(answer_blocker_status(state).protection, c.protection);
  }
}

TEST_F(PolicySupply, TheStatusTellsWhatTheSupplyAllows) {
  struct Case {
    const char* name;
    void (*set)(SupplySnapshot&);
    bool can_enable;
    bool can_refresh;
  };
  // The two abilities are independent. Enabling needs an installed source that matches the
  // package; refreshing needs support, no refresh running and no activation pending. With package
  // 3 and installed 2 nothing can be enabled, yet a refresh is allowed and may help.
  const Case cases[] = {
      {"fresh and installed", [](SupplySnapshot&) {}, true, true},
      {"refreshing",
       [](SupplySnapshot& s) {
         s.state = source_state::kRefreshing;
         s.refresh_operation = 3;
       },
       true, false},
      {"no source can be enabled", [](SupplySnapshot& s) { s.no_enable = true; }, false, false},
      {"a newer package not installed yet", [](SupplySnapshot& s) { s.package = identity(3); }, false, true},
      {"refresh unsupported", [](SupplySnapshot& s) { s.refresh_supported = false; }, true, false},
      {"an activation pending", [](SupplySnapshot& s) { s.activation_pending = true; }, true, false},
      {"idle", [](SupplySnapshot& s) { s.state = source_state::kIdle; }, false, true},
      {"shut down", [](SupplySnapshot& s) { s.state = source_state::kShutDown; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupplySnapshot s = fresh(2, 2);
    c.set(s);
    state.blocker.policy.supply = s;
    const ipc::BlockerStatusView view = answer_blocker_status(state);
    EXPECT_EQ(view.can_enable, c.can_enable);
    EXPECT_EQ(view.can_refresh_sources, c.can_refresh);
    // The view must also pass the consistency check of the ipc layer, so a new row has to give a
    // combination that the check accepts.
    EXPECT_EQ(ipc::blocker_status_check(view), std::nullopt);
  }
}

TEST_F(PolicySupply, AStatusIsPublishedOnlyWhenItChangedAndEachCarriesANewerRevision) {
  in_force(kProfileA, 1, 2, true);
  supply(fresh(2, 2));
  ASSERT_EQ(sink->statuses.size(), 1u);
  // Refers into the sink's vector and may dangle after the next publication. It is used only
  // before the drift report below, and later checks index the vector again.
  const ipc::BlockerStatusView& first = sink->statuses[0];
  EXPECT_EQ(first.protection, BlockerProtection::Active);
  EXPECT_EQ(first.phase, ipc::BlockerPhase::Ready);
  EXPECT_EQ(first.preference, ipc::BlockerPreferenceState::Authoritative);
  // The stored revision 4 and ticket 5 come from in_force(), shown as text.
  EXPECT_EQ(first.config_revision, "4");
  EXPECT_EQ(first.desired_generation, "5");
  EXPECT_EQ(first.retained_generation, "5");
  EXPECT_EQ(first.source_installed_revision, "2");
  ASSERT_TRUE(first.source_identities);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(first.source_identities->installed_manifest_sha256, ab);

  publish_blocker_status(state);
  EXPECT_EQ(sink->statuses.size(), 1u);
  // Read after the publication that was held back, so the check below finds exactly one more: the
  // counter moves for the drift and not for the unchanged status.
  const std::uint64_t published = state.blocker.policy.publishes;

  // The focused tab reports stale filters.
  note_view_policy_drift(state, hooks, item_id(1), true, 0);
  ASSERT_EQ(sink->statuses.size(), 2u);
  EXPECT_EQ(sink->statuses[1].protection, BlockerProtection::Degraded);
  EXPECT_TRUE(ipc::projection_revision_is_older(sink->statuses[0].projection_revision,
                                                sink->statuses[1].projection_revision));
  EXPECT_EQ(state.blocker.policy.publishes, published + 1);
  // A status query is answered afresh, with a revision of its own.
  const ipc::BlockerStatusView asked = answer_blocker_status(state);
  EXPECT_TRUE(ipc::projection_revision_is_older(sink->statuses[1].projection_revision, asked.projection_revision));
  EXPECT_EQ(sink->statuses.size(), 2u);
}

// The runtime matcher's counters ride along with the status of an applied policy whose artifacts carry a matcher,
// only when they hold together; being volatile, they never start a publication of their own.
TEST_F(PolicySupply, TheStatusCarriesTheMatchersCountersOnlyWhenTheyHoldTogether) {
  using Counters = ipc::BlockerRuntimeDiagnostics;
  // The largest counter value, used to show how the sum is formed. In the row with a total of kMax
  // - 1, the others are kMax and 1. A wrapping sum would be 0 and pass; a saturating one stays at
  // kMax, above the total, and the counters are left out.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // The value inside has no meaning here. The test checks that the shell asks about this very
  // artifact.
  const PolicyArtifact matcher = std::make_shared<const int>(1);
  struct Case {
    const char* name;
    std::uint8_t enabled;
    bool artifacts;
    std::optional<Counters> reported;
    bool shown;
  };
  // The first number is the total and may not be below the sum of the other five: 1 + 2 + 3 + 0 +
  // 4 is 10, so a total of 10 is shown and 9 is not.
  const Case cases[] = {
      {"counters that add up", 1, true, Counters{10, 1, 2, 3, 0, 4}, true},
      {"a total below the other five", 1, true, Counters{9, 1, 2, 3, 0, 4}, false},
      {"the others saturating against the largest total", 1, true, Counters{kMax, kMax, 1, 0, 0, kMax}, true},
      {"the others saturating past a smaller total", 1, true, Counters{kMax - 1, kMax, 1, 0, 0, 0}, false},
      {"a matcher that reports none", 1, true, std::nullopt, false},
      {"the allow-all policy, which keeps no artifact", 0, false, Counters{10, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // start_over() leaves this list alone, and the count below expects one question per row.
    service->diagnostics_asked.clear();
    in_force(kProfileA, c.enabled, 2, c.enabled == 1);
    // Set after in_force(), which creates the policy entry anew, and before the supply, whose
    // publication reads the artifacts.
    if (c.artifacts) policy().kept_artifacts[1] = matcher;
    service->diagnostics = c.reported;
    supply(fresh(2, 2));
    ASSERT_EQ(sink->statuses.size(), 1u);
    const auto& shown = sink->statuses.back().runtime_diagnostics;
    ASSERT_EQ(shown != nullptr, c.shown);
    if (c.shown) EXPECT_EQ(*shown, *c.reported);
    if (c.artifacts) {
      ASSERT_EQ(service->diagnostics_asked.size(), 1u);
      EXPECT_EQ(service->diagnostics_asked[0][1], matcher) << "the counters of the applied policy's own artifacts";
    } else {
      EXPECT_TRUE(service->diagnostics_asked.empty());
    }
  }

  // A policy that failed with nothing retained has no matcher in force.
  start_over();
  in_force(kProfileA, 1, 2, true);
  policy().kept_artifacts[1] = matcher;
  // The artifact is still in the entry, but neither the failed ticket 6 nor a retained one is in
  // force, so its counters must not appear.
  policy().status = PolicyStatus{Phase::Failed, 0, policy_failure::kEngineUnsupported, 0, 6, std::nullopt};
  service->diagnostics = Counters{10, 0, 0, 0, 0, 0};
  EXPECT_EQ(answer_blocker_status(state).runtime_diagnostics, nullptr);

  // New counters alone publish nothing; a status query reads them afresh.
  start_over();
  in_force(kProfileA, 1, 2, true);
  policy().kept_artifacts[1] = matcher;
  service->diagnostics = Counters{10, 0, 0, 0, 0, 0};
  supply(fresh(2, 2));
  ASSERT_EQ(sink->statuses.size(), 1u);
  service->diagnostics = Counters{11, 1, 0, 0, 0, 0};
  publish_blocker_status(state);
  EXPECT_EQ(sink->statuses.size(), 1u);
  // Asking after the silent publication shows that the counters did change: the comparison left
  // them out, and the query fetched them from the service again.
  const auto asked = answer_blocker_status(state).runtime_diagnostics;
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(*asked, *service->diagnostics);
}

TEST_F(PolicySupply, TheFocusedScopeSaysWhereTheFocusedProfilesPolicyStands) {
  struct Case {
    const char* name;
    void (*set)(PolicySupply&);
    BlockerScope scope;
  };
  // A deletion of the focused profile gives the same empty scope as having no focused window,
  // while a deletion of another profile has no effect. A failed policy with nothing retained is
  // unusable and names no profile.
  const Case cases[] = {
      {"no focused window", [](PolicySupply& t) { t.state.tables.focused_window.reset(); }, {}},
      {"no entry", [](PolicySupply&) {}, {blocker_scope::kNoEntry, std::nullopt, false}},
      {"never requested", [](PolicySupply& t) { ASSERT_TRUE(register_profile_policy(t.state, kProfileA)); },
       {blocker_scope::kOnItsWay, kProfileA, false}},
      {"in force", [](PolicySupply& t) { t.in_force(kProfileA, 0, std::nullopt, false); },
       {blocker_scope::kReady, kProfileA, false}},
      {"failed",
       [](PolicySupply& t) {
         t.in_force(kProfileA, 0, std::nullopt, false);
         t.policy().status = PolicyStatus{Phase::Failed, 0, policy_failure::kEngineUnsupported, 0, 6, std::nullopt};
       },
       {blocker_scope::kUnusable, std::nullopt, false}},
      {"being deleted",
       [](PolicySupply& t) {
         t.in_force(kProfileA, 0, std::nullopt, false);
         t.state.deletion.table.emplace(kProfileA, ProfileDeletion{});
       },
       {}},
      {"another profile being deleted",
       [](PolicySupply& t) {
         t.in_force(kProfileA, 0, std::nullopt, false);
         t.state.deletion.table.emplace(kProfileB, ProfileDeletion{});
       },
       {blocker_scope::kReady, kProfileA, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.blocker.runtimes.clear();
    // This test does not use start_over(), so it clears the deletions itself; an entry for profile
    // A would empty the scope of all later rows.
    state.deletion.table.clear();
    state.tables.focused_window = 1;
    c.set(*this);
    EXPECT_EQ(focused_blocker_scope(state), c.scope);
  }
}

TEST_F(PolicySupply, AnEntrySnapshotGivesTheProfilesPolicyFacts) {
  EXPECT_EQ(blocker_entry_snapshot(state, kProfileA), std::nullopt);
  // The requested value is 0 and the stored preference is on. They differ on purpose, so that
  // desired_enabled shows which of the two was taken.
  in_force(kProfileA, 0, std::nullopt, true);
  policy().protection_carry = 1;
  const auto facts = blocker_entry_snapshot(state, kProfileA);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->profile, kProfileA);
  EXPECT_EQ(facts->status, policy().status);
  EXPECT_EQ(facts->config_revision, 4u);
  EXPECT_EQ(facts->desired_enabled, 1) << "the stored preference while the protection carry is set";
  EXPECT_EQ(facts->applied_enabled, 0);
  EXPECT_TRUE(facts->applied_coverage);
  policy().protection_carry = 0;
  EXPECT_EQ(blocker_entry_snapshot(state, kProfileA)->desired_enabled, 0) << "else the requested value";
}

// ---- enable ----

TEST_F(PolicySupply, TheEnableSwitchRefusesWhatItCannotDoWithoutTouchingTheStore) {
  struct Case {
    const char* name;
    bool enabled;
    void (*set)(PolicySupply&);
    OperationAnswer answer;
  };
  const Case cases[] = {
      {"the stored value already", false, [](PolicySupply&) {}, answers::kUnchanged},
      {"no usable supply", true, [](PolicySupply& t) { t.service->status.no_enable = true; },
       {OperationOutcome::Rejected, OperationReason::ContentPolicySourceUnavailable}},
      {"a package not installed yet", true, [](PolicySupply& t) { t.service->status.package = identity(3); },
       {OperationOutcome::Rejected, OperationReason::ContentPolicySourceUnavailable}},
      {"a write still in flight", true, [](PolicySupply& t) { t.policy().enable_write = Write::Submitted; },
       {OperationOutcome::Rejected, OperationReason::StoreWorkPending}},
      {"a write that failed for good", false, [](PolicySupply& t) { t.policy().enable_write = Write::Failed; },
       {OperationOutcome::Rejected, OperationReason::StoreWorkPending}},
      {"no focused window", true, [](PolicySupply& t) { t.state.tables.focused_window.reset(); },
       answers::kNoFocusedWindow},
      {"a retired profile", true, [](PolicySupply& t) { t.policy().status.phase = Phase::Retired; },
       answers::kInvalidScope},
      {"no write ticket left", true, [](PolicySupply& t) { t.state.blocker.policy.next_write_ticket.reset(); },
       {OperationOutcome::Rejected, OperationReason::StoreAdmissionRejected}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // The shell has taken no snapshot in this row. The rows change the service's status alone, so
    // their refusals show that the switch asks the service itself.
    service->status = fresh(2, 2);
    in_force(kProfileA, 0, std::nullopt, false);
    c.set(*this);
    EXPECT_EQ(set_blocker_enabled(state, hooks, c.enabled, "op"), c.answer);
    EXPECT_TRUE(store->writes.empty());
    EXPECT_FALSE(policy().enable_operation);
  }
  // The second of two toggles while the first write is out.
  start_over();
  in_force(kProfileA, 0, std::nullopt, false);
  ASSERT_EQ(switch_on("first"), std::nullopt);
  // Off is still the stored value at this point, yet the answer is StoreWorkPending and not
  // unchanged: an outstanding write is checked first, because its outcome may change what is
  // stored.
  EXPECT_EQ(set_blocker_enabled(state, hooks, false, "second"),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::StoreWorkPending}));
  EXPECT_EQ(store->writes, (std::vector<test_support::BlockerPreferencePort::Write>{{kProfileA, 4, true}}));
  // A store that does not take the write: refused, and the switch is free again.
  store->pending.clear();
  // Undone by hand, since the first write was dropped and gets no reply. Without this the next
  // switch would be refused for the pending write and never reach the store.
  policy().enable_operation.reset();
  policy().enable_write = Write::Idle;
  store->admits = false;
  EXPECT_EQ(switch_on("refused"), (OperationAnswer{OperationOutcome::Rejected, OperationReason::StoreAdmissionRejected}));
  EXPECT_EQ(policy().enable_write, Write::Idle);
  EXPECT_FALSE(policy().enable_operation);
}

// Each reply of the store, to the write and to its read-back, leads to its state.
TEST_F(PolicySupply, EachStoreReplyLeadsToItsState) {
  struct Case {
    const char* name;
    std::vector<BlockerPreferenceReply> replies;  // the write's reply, then the read-back's
    std::vector<OperationDisposition> operations;
    Write write;
    std::uint64_t stored_revision;
    bool stored_enabled;
    std::size_t reads;
  };
  const auto unknown = answered("on", OperationOutcome::Deferred, OperationReason::StoreOutcomeUnknown);
  const BlockerPreferenceReply unexplained{reply_kind::kOutcomeUnknown, kProfileA, 0, 0};
  // A Written reply is believed only for the same profile and revision 5, one above the stored 4.
  // Revision 7, another profile or a conflict at 4 are treated like an unknown outcome: the
  // operation is answered Deferred and the preference is read back. A conflict at 9 is newer, so
  // its revision and value are adopted without a read.
  const Case cases[] = {
      {"written", {{reply_kind::kWritten, kProfileA, 5, 1}}, {}, Write::Idle, 5, true, 0},
      {"written with another revision",
       {{reply_kind::kWritten, kProfileA, 7, 1}},
       {unknown},
       Write::InFlight,
       4,
       false,
       1},
      {"written for another profile", {{reply_kind::kWritten, kProfileB, 5, 1}}, {unknown}, Write::InFlight, 4, false, 1},
      {"a conflict with another value",
       {{reply_kind::kConflict, kProfileA, 9, 0}},
       {answered("on", OperationOutcome::Rejected, OperationReason::StoreConflict)},
       Write::Idle,
       9,
       false,
       0},
      {"a conflict with the value asked for", {{reply_kind::kConflict, kProfileA, 9, 1}}, {}, Write::Idle, 9, true, 0},
      {"a conflict that is not newer", {{reply_kind::kConflict, kProfileA, 4, 1}}, {unknown}, Write::InFlight, 4, false, 1},
      {"refused",
       {{reply_kind::kRefused, kProfileA, 0, 0}},
       {answered("on", OperationOutcome::Rejected, OperationReason::StoreAdmissionRejected)},
       Write::Idle,
       4,
       false,
       0},
      {"failed",
       {{reply_kind::kFailed, kProfileA, 0, 0}},
       {answered("on", OperationOutcome::Rejected, OperationReason::StoreAdmissionRejected)},
       Write::Idle,
       4,
       false,
       0},
      {"reconciliation failed",
       {{reply_kind::kReconciliationFailed, kProfileA, 0, 0}},
       {answered("on", OperationOutcome::Rejected, OperationReason::StoreReconciliationFailed)},
       Write::Idle,
       4,
       false,
       0},
      {"unknown, read back off", {unexplained, {reply_kind::kRead, kProfileA, 5, 0}}, {unknown}, Write::Idle, 5, false, 1},
      {"unknown, read back on", {unexplained, {reply_kind::kRead, kProfileA, 5, 1}}, {unknown}, Write::Idle, 5, true, 1},
      {"unknown, not found", {unexplained, {reply_kind::kRead, kProfileA, 0, 2}}, {unknown}, Write::Failed, 4, false, 1},
      {"unknown, read back for another profile",
       {unexplained, {reply_kind::kRead, kProfileB, 5, 1}},
       {unknown},
       Write::Failed,
       4,
       false,
       1},
      {"unknown, transient", {unexplained, {reply_kind::kRead, kProfileA, 0, 3}}, {unknown}, Write::Backoff, 4, false, 1},
      {"unknown, transient again",
       {unexplained, {reply_kind::kRead, kProfileA, 0, 4}},
       {unknown},
       Write::Backoff,
       4,
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    supply(fresh(2, 2));
    in_force(kProfileA, 0, std::nullopt, false);
    ASSERT_EQ(switch_on(), std::nullopt);
    // The first reply answers the write. A second one answers the read-back which the first reply
    // made the shell send, so the order in the row matters.
    for (const BlockerPreferenceReply& reply : c.replies) store_answers(reply);
    EXPECT_EQ(sink->operations, c.operations);
    EXPECT_EQ(policy().enable_write, c.write);
    EXPECT_EQ(policy().stored_revision, c.stored_revision);
    EXPECT_EQ(policy().stored_enabled, c.stored_enabled);
    EXPECT_EQ(store->reads.size(), c.reads);
    const auto preference = answer_blocker_status(state).preference;
    // Idle has two meanings. After an accepted write the operation stays open until the engine
    // settles, and the preference is Updating; once the operation was answered, the stored value
    // is Authoritative.
    const bool open = policy().enable_operation.has_value();
    switch (c.write) {
      case Write::Idle:
        EXPECT_EQ(preference, open ? ipc::BlockerPreferenceState::Updating : ipc::BlockerPreferenceState::Authoritative);
        break;
      case Write::Failed:
        EXPECT_EQ(preference, ipc::BlockerPreferenceState::Unavailable);
        break;
      default:
        EXPECT_EQ(preference, ipc::BlockerPreferenceState::Reconciling);
        break;
    }
  }
}

TEST_F(PolicySupply, AnAcceptedWriteIsAnsweredOnlyAfterTheNativeSettlement) {
  struct Case {
    const char* name;
    BlockerPreferenceReply reply;
    bool engine_applies;
    OperationDisposition answer;
  };
  // Both kinds of reply lead to a compile, because allow-all is in force either way. The reply
  // only decides the final answer: a value the store held already ends as NoOp and not as Applied.
  // A failed install outweighs both.
  const Case cases[] = {
      {"applied", {reply_kind::kWritten, kProfileA, 5, 1}, true,
       answered("on", OperationOutcome::Applied, OperationReason::MutationApplied)},
      {"the store held it already", {reply_kind::kConflict, kProfileA, 6, 1}, true,
       answered("on", OperationOutcome::NoOp, OperationReason::StateUnchanged)},
      {"the engine fails the install", {reply_kind::kWritten, kProfileA, 5, 1}, false,
       answered("on", OperationOutcome::NativeAdmissionFailed, OperationReason::ContentPolicyApplyFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    supply(fresh(2, 2));
    in_force(kProfileA, 0, std::nullopt, false);
    ASSERT_EQ(switch_on(), std::nullopt);
    store_answers(c.reply);
    ASSERT_EQ(service->requests.size(), 1u);
    const std::uint64_t ticket = service->requests[0].ticket;
    compiler_answers(compiled(1));
    EXPECT_TRUE(sink->operations.empty()) << "answered before the engine settled";
    settle_native_policy(state, hooks, kProfileA, ticket,
                         c.engine_applies ? NativePolicySettlement{0, 0, ticket} : NativePolicySettlement{2, 3, 0});
    EXPECT_EQ(sink->operations, std::vector{c.answer});
  }
}

TEST_F(PolicySupply, TransientReadBacksBackOffThenFailOnTheThird) {
  supply(fresh(2, 2));
  in_force(kProfileA, 0, std::nullopt, false);
  ASSERT_EQ(switch_on(), std::nullopt);
  store_answers({reply_kind::kOutcomeUnknown, kProfileA, 0, 0});
  // The first read follows the unknown outcome at once, the second after 250 ms and the third
  // after 500 ms. Three transient answers are the limit, so there are three reads and two waits.
  const milliseconds waits[] = {milliseconds(250), milliseconds(500)};
  for (const milliseconds wait : waits) {
    SCOPED_TRACE(wait.count());
    store_answers({reply_kind::kRead, kProfileA, 0, reply_kind::kReadTransient});
    ASSERT_EQ(policy().enable_write, Write::Backoff);
    EXPECT_EQ(answer_blocker_status(state).protection, BlockerProtection::Unavailable);
    // Stops one millisecond early, then goes exactly to the deadline: a timer is due at its
    // deadline and not before.
    clock.advance(wait - milliseconds(1));
    EXPECT_EQ(due_timer_message(), std::nullopt);
    clock.advance(milliseconds(1));
    auto due = due_timer_message();
    ASSERT_TRUE(due);
    ASSERT_EQ(due->kind(), kEnableWriteTimerKind);
    // The word read from the timer message is handed back unchanged, as the shell's own message
    // handling has to do for the timer to be matched with the waiting write.
    enable_write_timer(state, hooks, ProfileId(ulid_of_timer_key(due->bytes16(16))), due->word(8));
    EXPECT_EQ(policy().enable_write, Write::InFlight);
  }
  EXPECT_EQ(store->reads.size(), 3u);
  store_answers({reply_kind::kRead, kProfileA, 0, reply_kind::kReadTransient});
  EXPECT_EQ(policy().enable_write, Write::Failed);
  EXPECT_EQ(answer_blocker_status(state).preference, ipc::BlockerPreferenceState::Unavailable);
  // No timer is left armed after the third failure, so nothing tries a fourth read later.
  EXPECT_EQ(due_timer_message(), std::nullopt);
  // The failed state stays: the switch is refused from now on.
  EXPECT_EQ(set_blocker_enabled(state, hooks, false, "later"),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::StoreWorkPending}));
}

TEST_F(PolicySupply, ALateReplyWithAnOldTicketChangesNothing) {
  supply(fresh(2, 2));
  in_force(kProfileA, 0, std::nullopt, false);
  ASSERT_EQ(switch_on(), std::nullopt);
  store_answers({reply_kind::kOutcomeUnknown, kProfileA, 0, 0});
  ASSERT_EQ(policy().enable_write, Write::InFlight);
  // A read-back answer under the write's own ticket (1), while the read-back of ticket 2 is awaited.
  ASSERT_TRUE(record_store_reply(*state.blocker.policy.completions, kProfileA, {{reply_kind::kRead, kProfileA, 9, 1}, 1}));
  // The reply was put into the table directly and posted no wake-up, so it is taken by hand.
  take_enable_write_reply(state, hooks, kProfileA);
  EXPECT_EQ(policy().enable_write, Write::InFlight);
  EXPECT_EQ(policy().stored_revision, 4u);
  // The awaited read-back still works afterwards: the old reply neither settled the write nor used
  // up the ticket it waits for.
  store_answers({reply_kind::kRead, kProfileA, 5, 1});
  EXPECT_EQ(policy().enable_write, Write::Idle);
  EXPECT_EQ(policy().stored_revision, 5u);
}

TEST_F(PolicySupply, StoreRepliesKeepTheNewestTicketForAtMost64Profiles) {
  PolicyCompletionTable table;
  // Ticket 5 is stored, 4 is older and refused, and 6 replaces it, which leaves revision 3 from
  // the last reply.
  EXPECT_TRUE(record_store_reply(table, kProfileA, {{reply_kind::kRead, kProfileA, 1, 1}, 5}));
  EXPECT_FALSE(record_store_reply(table, kProfileA, {{reply_kind::kRead, kProfileA, 2, 0}, 4}));
  EXPECT_TRUE(record_store_reply(table, kProfileA, {{reply_kind::kRead, kProfileA, 3, 0}, 6}));
  EXPECT_EQ(table.store_replies.with([](auto& r) { return r.at(kProfileA).reply.revision; }).value(), 3u);
  // Starts at 1 because profile A already holds an entry. The loop fills the table to
  // kMaxPolicyProfiles, and the profile after it is refused.
  for (std::uint64_t n = 1; n < kMaxPolicyProfiles; ++n) {
    ASSERT_TRUE(record_store_reply(table, ProfileId(core::Ulid{9, 1000 + n}), {{}, 1}));
  }
  EXPECT_FALSE(record_store_reply(table, ProfileId(core::Ulid{9, 5000}), {{}, 1}));
}

TEST_F(PolicySupply, TheMaintenanceSweepTakesAReplyWhoseWakeUpWasLost) {
  supply(fresh(2, 2));
  in_force(kProfileA, 0, std::nullopt, false);
  ASSERT_EQ(switch_on(), std::nullopt);
  state.actor_core.reset();  // no shell to wake: the reply only lands in the table
  // store_answers() cannot be used here: it reads the mailbox through the actor core, which is
  // gone.
  auto completion = store->take();
  std::thread([&] { completion({reply_kind::kReconciliationFailed, kProfileA, 0, 0}); }).join();
  EXPECT_TRUE(sink->operations.empty());
  // The sweep looks into the completion table itself, so a reply without a message is delayed but
  // still ends its operation.
  maintain_content_policies(state, hooks);
  EXPECT_EQ(sink->operations, (std::vector{answered("on", OperationOutcome::Rejected,
                                                    OperationReason::StoreReconciliationFailed)}));
}

TEST_F(PolicySupply, AnAbandonedWriteEndsItsOperationAndStaysFailed) {
  supply(fresh(2, 2));
  in_force(kProfileA, 0, std::nullopt, false);
  ASSERT_EQ(switch_on(), std::nullopt);
  abandon_enable_write(state, kProfileA);
  EXPECT_EQ(sink->operations, (std::vector{answered("on", OperationOutcome::Rejected,
                                                    OperationReason::ProfileDeletionInProgress)}));
  EXPECT_EQ(policy().enable_write, Write::Failed);
  // The wish is dropped together with the write, so that no compile starts for a profile that is
  // being deleted.
  EXPECT_EQ(policy().wanted_enabled, kNoEnabled);
  // The store's late reply finds nothing to settle.
  store_answers({reply_kind::kWritten, kProfileA, 5, 1});
  // Had the reply been taken as a normal success, the revision would now be 5 and the operation
  // would go on.
  EXPECT_EQ(policy().stored_revision, 4u);
  EXPECT_EQ(sink->operations.size(), 1u);
}

// ---- refresh ----

TEST_F(PolicySupply, ARefreshIsRefusedAtOnceWhenItCannotRun) {
  struct Case {
    const char* name;
    void (*set)(PolicySupply&);
    OperationReason reason;
  };
  const Case cases[] = {
      {"one is pending", [](PolicySupply& t) { ASSERT_EQ(refresh_policy_sources(t.state, t.hooks, "first"), std::nullopt); },
       OperationReason::ContentPolicySourceRefreshPending},
      {"the service has one running", [](PolicySupply& t) { t.service->refresh = {kRefreshRunning, 0}; },
       OperationReason::ContentPolicySourceRefreshPending},
      {"the service refuses", [](PolicySupply& t) { t.service->refresh = {kRefreshRefused, 0}; },
       OperationReason::ContentPolicySourceRefreshFailed},
      {"the service is unavailable", [](PolicySupply& t) { t.service->refresh = {7, 0}; },
       OperationReason::ContentPolicySourceUnavailable},
      {"no source can be enabled",
       [](PolicySupply& t) {
         // Uses generation 3 because the shell has already accepted generation 2. Changed content
         // under the same number would be a supply failure and not the case meant here.
         auto s = fresh(3, 2);
         s.no_enable = true;
         t.service->status = s;
       },
       OperationReason::ContentPolicySourceUnavailable},
      {"an invalid wall clock", [](PolicySupply& t) { t.clock.set_wall_now(platform::Clock::wall_time_point{}); },
       OperationReason::ContentPolicySourceUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // start_over() keeps the wall clock and the scripted refresh answer, which other rows change.
    // Both are restored before the row applies its own change.
    clock.set_wall_now(platform::Clock::wall_time_point(seconds(1'700'000'000)));
    service->refresh = {kRefreshAccepted, 1};
    supply(fresh(2, 2));
    c.set(*this);
    EXPECT_EQ(refresh_policy_sources(state, hooks, "op"), (OperationAnswer{OperationOutcome::Rejected, c.reason}));
  }
}

TEST_F(PolicySupply, ARefreshEndsByWhatTheSupplyReportsAfterIt) {
  struct Case {
    const char* name;
    void (*set)(SupplySnapshot&);
    std::optional<OperationDisposition> answer;
  };
  const Case cases[] = {
      {"still refreshing",
       [](SupplySnapshot& s) {
         s.state = source_state::kRefreshing;
         // The service answered the refresh with operation 1, so this is the refresh being waited
         // for. The next row reports operation 2, which means the own refresh is no longer running
         // and can only be reported as failed.
         s.refresh_operation = 1;
       },
       std::nullopt},
      {"another refresh runs",
       [](SupplySnapshot& s) {
         s.state = source_state::kRefreshing;
         s.refresh_operation = 2;
       },
       answered("op", OperationOutcome::Rejected, OperationReason::ContentPolicySourceRefreshFailed)},
      {"refreshed and installed", [](SupplySnapshot&) {},
       answered("op", OperationOutcome::Applied, OperationReason::ContentPolicySourcesRefreshed)},
      {"refreshed, activation pending", [](SupplySnapshot& s) { s.activation_pending = true; }, std::nullopt},
      {"failed",
       [](SupplySnapshot& s) {
         s.state = source_state::kFailed;
         s.state_detail = 0;
       },
       answered("op", OperationOutcome::Rejected, OperationReason::ContentPolicySourceRefreshFailed)},
      {"shut down", [](SupplySnapshot& s) { s.state = source_state::kShutDown; },
       answered("op", OperationOutcome::Rejected, OperationReason::ContentPolicySourceUnavailable)},
      {"a package not installed", [](SupplySnapshot& s) { s.package = identity(4); },
       answered("op", OperationOutcome::Rejected, OperationReason::ContentPolicySourceRefreshFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    supply(fresh(2, 2));
    ASSERT_EQ(refresh_policy_sources(state, hooks, "op"), std::nullopt);
    // The same generation: the refresh waits.
    sync_policy_supply(state, hooks);
    EXPECT_TRUE(sink->operations.empty());
    SupplySnapshot next = fresh(3, 3);
    c.set(next);
    supply(next);
    EXPECT_EQ(sink->operations, c.answer ? std::vector{*c.answer} : std::vector<OperationDisposition>{});
    // A refresh is pending exactly as long as it has no answer, which keeps one operation from
    // being answered twice.
    EXPECT_EQ(state.blocker.policy.refresh.has_value(), !c.answer);
  }
}

TEST_F(PolicySupply, ARefreshPollsAtGrowingIntervalsUntilItsDeadline) {
  supply(fresh(2, 2));
  const auto start = clock.now();
  ASSERT_EQ(refresh_policy_sources(state, hooks, "op"), std::nullopt);
  std::vector<milliseconds> polls;
  // Plays the timer until the slot has no deadline left. The gaps are 250, 500, 1'000, 2'000 and
  // again 2'000 ms, so doubling stops at two seconds; the points below are their sums, measured
  // from the start.
  for (auto slot = poll_slot(); slot.deadline; slot = poll_slot()) {
    polls.push_back(std::chrono::duration_cast<milliseconds>(*slot.deadline - start));
    clock.advance(*slot.deadline - clock.now());
    const auto due = due_timer_message();
    ASSERT_TRUE(due);
    ASSERT_EQ(due->kind(), kPolicyPollKind);
    EXPECT_EQ(due->word(8), 1u);
    // The message carries the sequence and the poll counter, and both go back so that a poll armed
    // earlier can be told from the current one.
    policy_poll_timer(state, hooks, due->word(8), due->byte(1));
  }
  ASSERT_GE(polls.size(), 5u);
  EXPECT_EQ(polls[0], milliseconds(250));
  EXPECT_EQ(polls[1], milliseconds(750));
  EXPECT_EQ(polls[2], milliseconds(1'750));
  EXPECT_EQ(polls[3], milliseconds(3'750));
  EXPECT_EQ(polls[4], milliseconds(5'750));
  EXPECT_EQ(polls.back(), milliseconds(300'000)) << "the last poll is at the deadline, none after it";
  EXPECT_EQ(sink->operations, (std::vector{answered("op", OperationOutcome::Deferred,
                                                    OperationReason::ContentPolicySourceRefreshPending)}));
  EXPECT_FALSE(state.blocker.policy.refresh);

  // The counter stops at 255.
  ASSERT_EQ(refresh_policy_sources(state, hooks, "again"), std::nullopt);
  // Two more polls are armed: 254 becomes 255 and then stays there. Wrapping to 0 would make the
  // counter match an early poll again.
  state.blocker.policy.refresh->polls = 254;
  arm_refresh_poll(state);
  arm_refresh_poll(state);
  EXPECT_EQ(state.blocker.policy.refresh->polls, 255);
}

TEST_F(PolicySupply, TheSupplyIsPolledWhileAnActivationRunsAndGivenUpAfter300Seconds) {
  auto activating = fresh(2, 2);
  activating.activation_pending = true;
  supply(activating);
  const auto start = clock.now();
  auto slot = poll_slot();
  ASSERT_TRUE(slot.deadline);
  // No refresh was asked for, so the poll runs under sequence 0, and the same number is passed to
  // policy_poll_timer below.
  EXPECT_EQ(slot.sequence, 0u);
  EXPECT_EQ(*slot.deadline - start, milliseconds(250));
  const int reads = service->status_reads;
  clock.advance(milliseconds(250));
  auto due = due_timer_message();
  ASSERT_TRUE(due);
  policy_poll_timer(state, hooks, 0, due->byte(1));
  EXPECT_EQ(service->status_reads, reads + 1);
  // Measured from the poll just made, not from the start, with the same doubling as for a refresh.
  EXPECT_EQ(*poll_slot().deadline - clock.now(), milliseconds(500));
  // A poll for a counter that was never armed does nothing.
  policy_poll_timer(state, hooks, 0, 200);
  EXPECT_EQ(service->status_reads, reads + 1);

  // Together with the 250 ms before, this is past the limit. The next sync gives up without the
  // timer having to fire, and leaves no deadline behind.
  clock.advance(seconds(300));
  sync_policy_supply(state, hooks);
  EXPECT_EQ(state.blocker.policy.supply_poll.gave_up, 2u);
  EXPECT_FALSE(poll_slot().deadline);
  // The activation ended: the poll is cleared.
  auto done = fresh(3, 2);
  supply(done);
  // Clearing the mark lets a later activation be polled again from the beginning.
  EXPECT_EQ(state.blocker.policy.supply_poll.gave_up, std::nullopt);
}

}  // namespace policy_supply_test
}  // namespace nomvel::app
