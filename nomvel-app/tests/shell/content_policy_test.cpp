// The per-profile content policy against the real shell state, mailbox and timer tables. The compiler's completions
// and the store's site-preference loads are called on threads of their own, as the service and the storage actor
// call them, and reach the shell through its mailbox (messages 155 and 156); the start-up protection's deadline is
// taken from the real timer tables after the manual clock moved.

#include "nomvel/app/shell/content_policy.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/blocker_enable.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "policy_service_fake.hpp"
#include "shell_areas_stand_in.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace content_policy_test {

using core::ids::ItemId;
using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::FakeEngine;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using Phase = PolicyPhase;
namespace fail = policy_failure;

// Runs the callable on a fresh thread and joins it before returning. Callers may therefore capture
// locals by reference, and whatever the callable wrote is visible to the test on the next
// statement.
template <class F>
void on_another_thread(F&& f) {
  std::thread thread(std::forward<F>(f));
  thread.join();
}

using ScriptedCompiler = test_support::ScriptedPolicyService;

// Keeps the reply of a site-preference load so that the test decides when, and on which thread, it
// is answered. The download and pop-up answers are returned at once from the fields below and each
// read is counted.
struct PreferenceStore : AppStorePort {
  // Holds one reply at a time: a second load before store_loads() has used the first would replace
  // it.
  bool load_blocker_site_preferences(ProfileId, BlockerSitesLoadReply reply) override {
    load_reply = std::move(reply);
    return true;
  }
  std::optional<std::vector<StoredDownloadSite>> load_download_sites(ProfileId) override {
    ++download_loads;
    return download_sites;
  }
  std::optional<std::vector<std::string>> load_popup_sites(ProfileId) override {
    ++popup_loads;
    return popup_sites;
  }
  BlockerSitesLoadReply load_reply;
  // Unset by default, so a test that does not fill these two gives the shell no saved answers at
  // all, which is different from an empty list.
  std::optional<std::vector<StoredDownloadSite>> download_sites;
  std::optional<std::vector<std::string>> popup_sites;
  int download_loads = 0;
  int popup_loads = 0;
};

// An engine that keeps the profiles' answers about sites' downloads and pop-ups it was given.
struct DownloadSitesEngine : FakeEngine {
  using Answers = std::vector<std::pair<std::string, bool>>;
  // Every hand-over becomes an element of its own, so a policy that sent the same answers twice
  // would be seen as two entries.
  std::uint8_t apply_download_sites(ProfileId profile, const Answers& answers) override {
    mirrored.emplace_back(profile, answers);
    return kEngineQueued;
  }
  std::uint8_t apply_popup_sites(ProfileId profile, const std::vector<std::string>& origins) override {
    popups.emplace_back(profile, origins);
    return kEngineQueued;
  }
  std::vector<std::pair<ProfileId, Answers>> mirrored;
  std::vector<std::pair<ProfileId, std::vector<std::string>>> popups;
};

// One object plays both hook interfaces: status() returns the object itself, so refreshes asked
// for through either one end up in the same counter.
struct PolicyHooks : ContentPolicyHooks, BlockerSiteHooks {
  BlockerSiteHooks& status() override { return *this; }
  void refresh_blocker_status(ShellState&) override { ++published; }
  // Flattens the queue into one pair per view, in queue order. The size of created therefore
  // counts views and not calls: two views held for a profile give two pairs from one call.
  void create_held_views(ShellState&, ProfileId profile, std::deque<HeldViewRequest> views) override {
    for (const auto& view : views) created.emplace_back(profile, view);
  }
  int published = 0;
  std::vector<std::pair<ProfileId, HeldViewRequest>> created;
};

// The number goes into both the item id and the path, so view_of(1) and view_of(2) differ in each.
// The parse result is dereferenced unchecked, which holds because the address is well formed for
// every number.
HeldViewRequest view_of(std::uint64_t n) {
  return {item_id(n), *url::parse("https://site.test/" + std::to_string(n)), std::nullopt};
}

// A compilation that claims to be built for the given value. The 12 accepted rules and the one
// non-null artifact are markers that a test can find again in the entry after the policy is
// applied; compiled(0) in answer to a request for 1 is how a mismatch is produced.
PolicyCompilation compiled(std::uint8_t enabled) {
  PolicyCompilation compilation;
  compilation.enabled = enabled;
  compilation.coverage.accepted_rules = 12;
  compilation.artifacts[0] = std::make_shared<const int>(1);
  return compilation;
}

// Shell state for one profile with one tab, wired to fakes that the test also holds, so a change
// to a fake's scripted answer takes effect in the shell's next call. The helpers below assume
// tickets start at 1: the allow-all policy takes 1 and the first enabled compile takes 2.
struct ContentPolicy : ::testing::Test {
  ContentPolicy() {
    fixture.add_tab(1);
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    // The tab and the profile must be added before this move; afterwards state.tables is the live
    // copy and changes to fixture.shell no longer reach the code under test.
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    // Points into state.tables, so it is set after the move above and stays right only while state
    // itself is not replaced.
    engine->items = &state.tables.items;
    state.ports.store = store;
    state.ports.content_policy = compiler;
    state.actor_core = std::make_shared<ShellSharedState>(clock);
  }

  // Dereferences the lookup, so the profile must have an entry. Tests that expect none call
  // profile_policy() and compare with null. The reference goes stale once the runtimes are
  // cleared.
  ProfilePolicy& policy(ProfileId profile = kProfileA) { return *profile_policy(state, profile); }
  // The live status, not a copy. The literals it is compared with read: phase, retries left,
  // failure code, failure detail, ticket, retained generation. So {Failed, 3, x, 0, 2, 1} is
  // ticket 2 failed with three retries left while policy 1 is still retained.
  const PolicyStatus& status() { return policy().status; }

  // Delivers a settlement straight to the shell without an engine event. The last three values are
  // the kind, the error and the ticket the engine confirms as in force; a plain success for ticket
  // 2 is (2, 0, 0, 2).
  void settle(std::uint64_t ticket, std::uint8_t kind, std::uint8_t error, std::uint64_t confirmed) {
    settle_native_policy(state, hooks, kProfileA, ticket, {kind, error, confirmed});
  }
  // The allow-all policy in force (ticket 1): the engine took it and settled it.
  void allow_all_in_force(bool stored_enabled = false) {
    // With the stored preference on, the settlement below does not end in Ready: it starts the
    // enabled compile under ticket 2 at once. With it off the entry rests in Ready.
    ASSERT_TRUE(register_profile_policy(state, kProfileA, stored_enabled));
    ASSERT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
    settle(1, 0, 0, 1);
  }
  // The next message in the mailbox reaches its taker.
  void take_next_message() {
    ShellMessage message = recv_shell_message(*state.actor_core);
    // Both message kinds handled here carry the profile at byte 16, so it can be read before the
    // kind is known.
    const ProfileId profile(ulid_of_timer_key(message.bytes16(16)));
    if (message.kind() == kBlockerSiteReplyKind) {
      take_blocker_site_reply(state, hooks, message);
    } else {
      // A fatal check ends this helper early, so a message of another kind never reaches the take
      // call below.
      ASSERT_EQ(message.kind(), kPolicyCompiledKind);
    }
    // Runs after either kind of message, because a compile needs both the preferences and the
    // compilation, and whichever arrives second lets it go on.
    take_policy_compilation(state, hooks, profile);
  }
  void store_loads(bool loaded) {
    // A load must be outstanding. The shell asks for one when it starts compiling a policy through
    // the service, so calling this before that fails here.
    ASSERT_TRUE(store->load_reply);
    on_another_thread([&] {
      // The slot is emptied before the reply runs, so each reply is used once and a new load could
      // be stored meanwhile. A failed load is told by a null pointer, a good one by default
      // preferences.
      std::exchange(store->load_reply, {})(loaded ? std::make_shared<const core::blocker::SitePreferencesWire>()
                                                  : nullptr);
    });
    take_next_message();
    // The loaded preferences go to the engine as the site controls' own policy, whose answer wakes the shell again.
    if (loaded) take_next_message();
  }
  // The last compile request's completion answers on the service's thread.
  void compiler_answers(PolicyCompileOutcome outcome, bool wakes = true) {
    ASSERT_FALSE(compiler->completions.empty());
    // Takes the newest completion, moved out before pop_back destroys its element. Older ones stay
    // in the list, which lets a test fire them late.
    auto completion = std::move(compiler->completions.back());
    compiler->completions.pop_back();
    on_another_thread([&] { completion(std::move(outcome)); });
    if (wakes) take_next_message();
  }
  // From the allow-all policy to the enabled one handed to the engine (ticket 2, retaining 1).
  void enabled_installing(bool stored_enabled = false) {
    allow_all_in_force(stored_enabled);
    // When the stored preference is on, settling ticket 1 has already begun this compile;
    // otherwise the wish is set by hand and the entry has to be advanced to act on it.
    if (!stored_enabled) {
      policy().wanted_enabled = 1;
      advance_profile_policy(state, hooks, kProfileA);
    }
    store_loads(true);
    compiler_answers(compiled(1));
  }
  // No profile has an entry and no ticket was taken (for the next row of a table).
  void start_over() {
    // Resets what the ticket numbers in the tables rely on. It leaves the compiler's answer and
    // the engine's scripted byte alone, so a table that varies them must set them again in every
    // row.
    state.blocker.runtimes.clear();
    auto& content = state.blocker.policy;
    content.next_ticket = 1;
    content.shut_down = false;
    // A new table rather than a cleared one: a completion left from an earlier row still refers to
    // the old table and cannot fill a slot of the new row.
    content.completions = std::make_shared<PolicyCompletionTable>();
    compiler->completions.clear();
    engine->rule_policies.clear();
  }
  // The allow-all policy in force and its preferences loaded; the service refused the enabled compile (ticket 2).
  void enabled_compile_refused() {
    // Two leftovers matter to callers. The compiler keeps refusing until its answer is set back to
    // kCompileAccepted, and the refused request's completion is still in the compiler's list,
    // where it can be fired as a stale one.
    allow_all_in_force();
    store_loads(true);
    compiler->answer = kCompileRefused;
    policy().wanted_enabled = 1;
    advance_profile_policy(state, hooks, kProfileA);
    ASSERT_EQ(status(), (PolicyStatus{Phase::Failed, 3, fail::kDispatchRejected, 0, 2, 1}));
  }
  std::optional<ShellMessage> due_timer_message() {
    // The result is nested: the outer optional is empty when the tables could not be entered, the
    // inner one when no deadline has passed by the manual clock's present time. Both count as
    // nothing due.
    auto firing = state.actor_core->timer.with([&](TimerDeadlines& d) { return d.take_expired(clock.now()); });
    if (!firing || !*firing) return std::nullopt;
    return timer_message(**firing);
  }

  test_support::ShellTablesFixture fixture;
  platform::ManualClock clock;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<PreferenceStore> store = std::make_shared<PreferenceStore>();
  std::shared_ptr<ScriptedCompiler> compiler = std::make_shared<ScriptedCompiler>();
  PolicyHooks hooks;
  // Declared last and so destroyed first, while the clock that its shared state was built with
  // still exists.
  ShellState state;
};

TEST_F(ContentPolicy, TheFirstPolicyIsTheAllowAllOneHandedToTheEngineAtOnce) {
  ASSERT_TRUE(register_profile_policy(state, kProfileA));
  // A profile has one entry; a second registration is refused and must not reset the first.
  EXPECT_FALSE(register_profile_policy(state, kProfileA));
  EXPECT_EQ(status().phase, Phase::Uninitialized);
  EXPECT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
  // Compiled here (an empty rule set, enabled 0) with budget 3, and installed without waiting for a message.
  EXPECT_TRUE(compiler->requests.empty());
  // Each recorded element is the profile, the ticket and the enabled value, so this is ticket 1
  // with filtering off.
  EXPECT_EQ(engine->rule_policies, (std::vector<FakeEngine::RulePolicy>{{kProfileA, 1, 0}}));
  EXPECT_EQ(status(), (PolicyStatus{Phase::Installing, 3, 0, 0, 1, std::nullopt}));
  EXPECT_EQ(policy().wanted_enabled, kNoEnabled);

  EXPECT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
  // Asking again while the first install is out is answered as admitted but hands nothing over and
  // takes no new ticket.
  EXPECT_EQ(engine->rule_policies.size(), 1u);
  EXPECT_EQ(status().ticket, 1u);

  settle(1, 0, 0, 1);
  // Ready retains no older generation: the retained number is only set while a newer ticket is
  // being tried, or has failed, over a policy still in force.
  EXPECT_EQ(status(), (PolicyStatus{Phase::Ready, 3, 0, 0, 1, std::nullopt}));
  EXPECT_EQ(policy().applied_enabled, 0);
  EXPECT_TRUE(compiler->requests.empty());  // the stored preference is off: nothing more is wanted
  EXPECT_TRUE(policy_admits_views(state, kProfileA));

  // No entry, or no ticket left: not admitted, and the entry stays as it was.
  EXPECT_FALSE(ensure_profile_policy(state, hooks, kProfileB));
  ASSERT_TRUE(register_profile_policy(state, kProfileB));
  // With no ticket to give, a profile's first policy cannot start, and the call reports that
  // instead of marking the entry as failed. A profile that already has a policy in force ends in
  // Failed instead, as the exhausted-counter test shows.
  state.blocker.policy.next_ticket = kExhaustedTicket;
  EXPECT_FALSE(ensure_profile_policy(state, hooks, kProfileB));
  EXPECT_EQ(policy(kProfileB).status.phase, Phase::Uninitialized);
}

// The person's saved answers about sites' downloads and pop-ups are in the engine once the profile's first policy
// is, before any of its pages could start a download or open a window; they are read once.
TEST_F(ContentPolicy, AProfilesSavedSiteAnswersReachTheEngineWithItsFirstPolicy) {
  auto sites = std::make_shared<DownloadSitesEngine>();
  state.ports.engine = sites;
  store->download_sites = {{"https://always.test", true}, {"https://never.test", false}};
  store->popup_sites = std::vector<std::string>{"https://windows.test"};
  ASSERT_TRUE(register_profile_policy(state, kProfileA));
  ASSERT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
  // The second call is what tests the single read: a repeat would show as a second element in
  // mirrored and popups and as load counts of 2.
  ASSERT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
  using Answers = DownloadSitesEngine::Answers;
  EXPECT_EQ(sites->mirrored, (std::vector<std::pair<ProfileId, Answers>>{
                                 {kProfileA, Answers{{"https://always.test", true}, {"https://never.test", false}}}}));
  EXPECT_EQ(store->download_loads, 1);
  EXPECT_EQ(sites->popups, (std::vector<std::pair<ProfileId, std::vector<std::string>>>{
                               {kProfileA, std::vector<std::string>{"https://windows.test"}}}));
  EXPECT_EQ(store->popup_loads, 1);
}

TEST_F(ContentPolicy, ACompilationForAnOlderTicketIsDropped) {
  // A retry took ticket 3 while the refused ticket 2's completion was still out; it answers late, from the
  // service's thread, and changes nothing.
  ASSERT_NO_FATAL_FAILURE(enabled_compile_refused());
  // Taken out of the list so that compiler_answers() further down finds the retry's completion,
  // not this one.
  auto stale = std::move(compiler->completions.back());
  compiler->completions.clear();
  compiler->answer = kCompileAccepted;
  // The ticket passed is the one the caller saw fail. The retry spends one of the three attempts
  // (3 to 2) and moves the entry from ticket 2 to ticket 3.
  EXPECT_EQ(retry_profile_policy(state, hooks, kProfileA, 2), answers::kNativePending);
  EXPECT_EQ(status(), (PolicyStatus{Phase::Compiling, 2, 0, 0, 3, 1}));

  on_another_thread([&] { stale(compiled(1)); });
  // Called directly instead of through the mailbox, because the test does not rely on a dropped
  // compilation posting a wake-up.
  take_policy_compilation(state, hooks, kProfileA);
  EXPECT_EQ(status(), (PolicyStatus{Phase::Compiling, 2, 0, 0, 3, 1}));
  EXPECT_EQ(engine->rule_policies.size(), 1u);

  compiler_answers(compiled(1));
  // The entry goes on with the current ticket's compilation, and the engine sees ticket 3 without
  // ever having seen 2.
  EXPECT_EQ(engine->rule_policies.back(), (FakeEngine::RulePolicy{kProfileA, 3, 1}));
  EXPECT_EQ(status(), (PolicyStatus{Phase::Installing, 2, 0, 0, 3, 1}));

}

TEST_F(ContentPolicy, AnExhaustedCounterFailsTheCompileWithoutATicket) {
  allow_all_in_force();
  state.blocker.policy.next_ticket = kExhaustedTicket;
  policy().wanted_enabled = 1;
  advance_profile_policy(state, hooks, kProfileA);
  // The failed status carries the exhausted value as its ticket and no retries. The policy in
  // force, generation 1, stays retained.
  EXPECT_EQ(status(), (PolicyStatus{Phase::Failed, 0, fail::kTicketsExhausted, 0, kExhaustedTicket, 1}));
  // The counter is now empty, so it cannot wrap round and hand out a number that an old completion
  // might still carry.
  EXPECT_FALSE(state.blocker.policy.next_ticket);
  EXPECT_TRUE(compiler->requests.empty());
  EXPECT_EQ(policy().requested_enabled, 1);
}

// A settlement is believed only if the ticket it confirms fits its kind. Success must confirm the
// ticket being installed (2), and a kept policy must be the retained one (1). {1, 2, 7} claims
// that an unknown policy 7 was kept, so it fails as contradictory, without retries, and the entry
// goes on retaining 1.
TEST_F(ContentPolicy, SettlementsMustConfirmWhatWasInstalled) {
  struct Case {
    const char* name;
    NativePolicySettlement settlement;
    PolicyStatus expected;
    // True where the settlement contradicts the entry, in which case one fixed line is logged; the
    // other rows must log nothing.
    bool contradiction;
  };
  // The enabled policy (ticket 2) is installing while the allow-all one (ticket 1) stays in force.
  const Case cases[] = {
      {"success", {0, 0, 2}, {Phase::Ready, 3, 0, 0, 2, std::nullopt}, false},
      {"success confirming another ticket", {0, 0, 1}, {Phase::Failed, 0, fail::kContradictory, 0, 2, 1}, true},
      {"kept the previous policy", {1, 2, 1}, {Phase::Failed, 3, fail::kSettlementError, 2, 2, 1}, false},
      {"kept a policy it never had", {1, 2, 7}, {Phase::Failed, 0, fail::kContradictory, 0, 2, 1}, true},
      {"kept, not retryable", {1, 1, 1}, {Phase::Failed, 0, fail::kSettlementError, 1, 2, 1}, false},
      {"cleanup failed", {1, 4, 1}, {Phase::Failed, 0, fail::kSettlementError, 4, 2, std::nullopt}, false},
      {"nothing retained", {2, 3, 0}, {Phase::Failed, 3, fail::kSettlementError, 3, 2, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    enabled_installing();
    ASSERT_EQ(status(), (PolicyStatus{Phase::Installing, 3, 0, 0, 2, 1}));
    ::testing::internal::CaptureStderr();
    settle(2, c.settlement.kind, c.settlement.error, c.settlement.confirmed);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status(), c.expected);
    EXPECT_EQ(status().retained_generation, c.expected.retained_generation);
    EXPECT_EQ(lines, c.contradiction ? std::string(kContradictorySettlementLine) + "\n" : std::string());
    EXPECT_FALSE(policy().install);
    // Only a success changes the applied value to 1. Every failure leaves the 0 that the allow-all
    // policy set, even where nothing is retained any more.
    EXPECT_EQ(policy().applied_enabled, c.expected.phase == Phase::Ready ? 1 : 0);
    // A settlement for an entry that is no longer installing is ignored.
    const PolicyStatus before = status();
    // This would be a valid success for ticket 2 had the install still been out, so it would turn
    // a failed row into Ready if the phase were not checked.
    settle(2, 0, 0, 2);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(status().phase, before.phase);
  }
}

// Each row lets one step of the enabled compile go wrong: the preference load, the service's
// admission, the compile, the check of the built value, or the engine's admission. Failures that
// may pass keep the three retries, the others drop to 0.
TEST_F(ContentPolicy, EachCompileOutcomeEndsInItsPhase) {
  enum class Load { ok, failed };
  struct Case {
    const char* name;
    Load load;
    std::uint8_t service;
    std::optional<PolicyCompileOutcome> outcome;  // none: no completion comes
    // What the engine answers when the enabled policy is handed over. It matters only in rows that
    // get that far.
    std::uint8_t engine;
    PolicyStatus expected;
  };
  const Case cases[] = {
      {"site preferences not loaded", Load::failed, kCompileAccepted, compiled(1), kEngineQueued,
       {Phase::Failed, 3, fail::kSitePreferences, 0, 2, 1}},
      {"service refused", Load::ok, kCompileRefused, std::nullopt, kEngineQueued,
       {Phase::Failed, 3, fail::kDispatchRejected, 0, 2, 1}},
      {"no compiler", Load::ok, kCompilerUnavailable, std::nullopt, kEngineQueued,
       {Phase::Failed, 0, fail::kCompilerUnavailable, 0, 2, 1}},
      {"service closed", Load::ok, kCompileServiceClosed, std::nullopt, kEngineQueued,
       {Phase::Failed, 0, fail::kCompilerUnavailable, 0, 2, 1}},
      {"source unavailable", Load::ok, kCompileAccepted, std::unexpected(std::uint8_t{0}), kEngineQueued,
       {Phase::Failed, 3, fail::kCompileError, 0, 2, 1}},
      {"invalid source", Load::ok, kCompileAccepted, std::unexpected(std::uint8_t{1}), kEngineQueued,
       {Phase::Failed, 0, fail::kCompileError, 1, 2, 1}},
      {"resource limit", Load::ok, kCompileAccepted, std::unexpected(std::uint8_t{2}), kEngineQueued,
       {Phase::Failed, 0, fail::kCompileError, 2, 2, 1}},
      {"internal", Load::ok, kCompileAccepted, std::unexpected(std::uint8_t{3}), kEngineQueued,
       {Phase::Failed, 3, fail::kCompileError, 3, 2, 1}},
      {"built for the wrong value", Load::ok, kCompileAccepted, compiled(0), kEngineQueued,
       {Phase::Failed, 0, fail::kMismatch, 0, 2, 1}},
      {"engine refused", Load::ok, kCompileAccepted, compiled(1), kEngineNotAdmitted,
       {Phase::Failed, 3, fail::kEngineRefused, 0, 2, 1}},
      {"engine cannot", Load::ok, kCompileAccepted, compiled(1), kEngineUnsupported,
       {Phase::Failed, 0, fail::kEngineUnsupported, 0, 2, 1}},
      {"installing", Load::ok, kCompileAccepted, compiled(1), kEngineQueued, {Phase::Installing, 3, 0, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    compiler->answer = c.service;
    // The allow-all policy needs a willing engine, so the row's own answer is set only after that
    // policy is in force. Setting it earlier would fail ticket 1 instead of ticket 2.
    engine->rule_policy_byte = kEngineQueued;
    allow_all_in_force();
    engine->rule_policy_byte = c.engine;
    policy().wanted_enabled = 1;
    advance_profile_policy(state, hooks, kProfileA);
    // The row with the failed load skips the completion, which shows that missing preferences fail
    // the compile by themselves, without waiting for the service.
    if (c.outcome && c.load == Load::ok) {
      // The compilation comes first and waits for the preferences.
      compiler_answers(*c.outcome);
      EXPECT_EQ(status().phase, Phase::Compiling);
    }
    // In the rows the service turned down, the entry has failed by now; the preferences still
    // arrive and must not revive it.
    store_loads(c.load == Load::ok);
    EXPECT_EQ(status(), c.expected);
    // A closed service and an absent compiler end in the same failure, but only the closed one
    // marks the whole content policy as shut down.
    EXPECT_EQ(state.blocker.policy.shut_down, c.service == kCompileServiceClosed);
    EXPECT_EQ(policy().install.has_value(), c.expected.phase == Phase::Installing);
    // The allow-all policy stays in force meanwhile.
    EXPECT_TRUE(policy_admits_views(state, kProfileA));
  }
}

// Goes through 70 pairs, codes 0 to 9 with details 0 to 6. Codes 0, 2 and 6 may be retried
// whatever the detail; 4 and 8 depend on it, so 4/3 may and 4/1 may not; the remaining codes never
// may.
TEST_F(ContentPolicy, OnlySomeFailuresMayBeRetried) {
  for (std::uint8_t code = 0; code <= 9; ++code) {
    for (std::uint8_t detail = 0; detail <= 6; ++detail) {
      const bool expected = code == 0 || code == 2 || code == 6 || (code == 4 && (detail == 0 || detail == 3)) ||
                            (code == 8 && (detail == 2 || detail == 3 || detail == 5));
      EXPECT_EQ(policy_failure_retryable(code, detail), expected) << int(code) << "/" << int(detail);
    }
  }
}

TEST_F(ContentPolicy, RetryAnswersByTheEntrysState) {
  constexpr OperationAnswer kStateUnchanged{OperationOutcome::Rejected, OperationReason::StateUnchanged};
  ASSERT_NO_FATAL_FAILURE(enabled_compile_refused());
  // The ticket must be the entry's current one. Naming ticket 1 while 2 is the failed one changes
  // nothing, so a late or repeated request cannot spend a retry.
  EXPECT_EQ(retry_profile_policy(state, hooks, kProfileA, 1), kStateUnchanged);  // another ticket

  // A refused retry spends its budget and answers not admitted; an accepted one is deferred.
  EXPECT_EQ(retry_profile_policy(state, hooks, kProfileA, 2), answers::kNativeRefused);
  EXPECT_EQ(status(), (PolicyStatus{Phase::Failed, 2, fail::kDispatchRejected, 0, 3, 1}));
  compiler->answer = kCompileAccepted;
  EXPECT_EQ(retry_profile_policy(state, hooks, kProfileA, 3), answers::kNativePending);
  EXPECT_EQ(status(), (PolicyStatus{Phase::Compiling, 1, 0, 0, 4, 1}));
  EXPECT_EQ(compiler->requests.back().enabled, 1);

  // The service shuts down: the compile fails for good and cannot be retried.
  retire_profile_policies(state);
  EXPECT_EQ(status(), (PolicyStatus{Phase::Failed, 0, fail::kCompilerUnavailable, 0, 4, 1}));
  compiler_answers(compiled(1), false);  // its slot is gone: nothing is stored, nothing wakes the shell
  take_policy_compilation(state, hooks, kProfileA);
  EXPECT_EQ(status().phase, Phase::Failed);
  // The ticket is right, but with no retries left the answer is the same as for a wrong ticket.
  EXPECT_EQ(retry_profile_policy(state, hooks, kProfileA, 4), kStateUnchanged);

  policy().status.phase = Phase::Retired;
  // A retired entry and a profile without any entry, as in the next line, are answered alike.
  EXPECT_EQ(retry_profile_policy(state, hooks, kProfileA, 4), answers::kInvalidScope);
  EXPECT_EQ(retry_profile_policy(state, hooks, kProfileB, 4), answers::kInvalidScope);
}

// The protection begins with the profile's first policy, and its deadline is identified by a
// number. Views held meanwhile are created when the enabled policy is applied or the deadline
// fires, whichever comes first.
TEST_F(ContentPolicy, StartupProtectionHoldsViewsForOneSecondThenOpensThemUnprotected) {
  // The stored preference is on: the allow-all policy does not end the protection, the enabled one would.
  ASSERT_TRUE(register_profile_policy(state, kProfileA, true));
  ASSERT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
  EXPECT_EQ(startup_protection_pending(state, kProfileA), 1u);
  ASSERT_TRUE(hold_profile_view(state, kProfileA, view_of(1)));
  ASSERT_TRUE(hold_profile_view(state, kProfileA, view_of(2)));
  // Settles the allow-all policy, which would admit views by itself; the checks below show that
  // the held ones still wait.
  settle(1, 0, 0, 1);
  EXPECT_EQ(compiler->requests.back().enabled, 1);  // the enabled compile follows at once
  EXPECT_EQ(startup_protection_pending(state, kProfileA), 1u);
  EXPECT_TRUE(hooks.created.empty());

  // Pins the limit from both sides: nothing is due at 999 ms, and the deadline is due at exactly
  // 1000 ms.
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(due_timer_message());
  clock.advance(std::chrono::milliseconds(1));
  auto due = due_timer_message();
  ASSERT_TRUE(due);
  ASSERT_EQ(due->kind(), kStartupProtectionKind);
  EXPECT_EQ(ProfileId(ulid_of_timer_key(due->bytes16(kStartupProtectionProfileAt))), kProfileA);

  // The firing must carry the number of the deadline that is still pending. One more than that
  // stands for another deadline and releases nothing.
  expire_startup_protection(state, hooks, kProfileA, due->word(kStartupProtectionIdAt) + 1);  // another deadline
  EXPECT_TRUE(hooks.created.empty());
  ::testing::internal::CaptureStderr();
  expire_startup_protection(state, hooks, kProfileA, due->word(kStartupProtectionIdAt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "content blocker: startup protection was not ready in time; views_waiting=2 opened_unprotected_total=2\n");
  EXPECT_EQ(policy().late, 1);
  EXPECT_FALSE(startup_protection_pending(state, kProfileA));
  EXPECT_EQ(hooks.created.size(), 2u);
  // Counts views over the whole state, not per profile. Two held views were released without
  // protection, which is also the total in the logged line.
  EXPECT_EQ(state.blocker.policy.opened_unprotected, 2u);
  EXPECT_TRUE(policy().held_views.empty());
}

TEST_F(ContentPolicy, AnEnabledPolicyAppliedInTimeEndsTheProtection) {
  ASSERT_TRUE(register_profile_policy(state, kProfileA, true));
  ASSERT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
  // The view has to be held before the first settlement, while the protection is pending, for its
  // release to be seen below.
  ASSERT_TRUE(hold_profile_view(state, kProfileA, view_of(1)));
  settle(1, 0, 0, 1);
  store_loads(true);
  compiler_answers(compiled(1));
  ASSERT_EQ(status(), (PolicyStatus{Phase::Installing, 3, 0, 0, 2, 1}));
  settle(2, 0, 0, 2);
  EXPECT_EQ(policy().applied_enabled, 1);
  // The 12 rules and the artifact come from compiled(): what was compiled moves into the entry
  // once the engine confirms it, and the artifacts are kept there.
  EXPECT_EQ(policy().applied_coverage->accepted_rules, 12u);
  EXPECT_TRUE(policy().kept_artifacts[0]);
  EXPECT_FALSE(startup_protection_pending(state, kProfileA));
  EXPECT_EQ(hooks.created, (std::vector<std::pair<ProfileId, HeldViewRequest>>{{kProfileA, view_of(1)}}));
  // The view was released under protection, so the unprotected count stays at 0.
  EXPECT_EQ(state.blocker.policy.opened_unprotected, 0u);
  // Goes well past the one-second deadline, so a deadline left in the tables would certainly be
  // found.
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(due_timer_message());  // the deadline was cancelled
}

TEST_F(ContentPolicy, SixtyFourProfilesAndWhichOfThemAdmitViews) {
  EXPECT_FALSE(policy_admits_views(state, kProfileA));  // unknown
  // Fills the table to its limit with profiles 9/0, 9/1 and so on. kProfileA then finds no room,
  // and its refusal leaves no entry behind.
  for (std::uint64_t n = 0; n < kMaxPolicyProfiles; ++n) {
    ASSERT_TRUE(register_profile_policy(state, ProfileId(core::Ulid{9, n})));
  }
  EXPECT_FALSE(register_profile_policy(state, kProfileA));
  EXPECT_FALSE(profile_policy(state, kProfileA));

  struct Case {
    const char* name;
    PolicyPhase phase;
    std::optional<std::uint64_t> retained;
    std::uint8_t applied;
    bool admits;
  };
  // A view is admitted when some policy was ever applied and one is still in force: Ready counts
  // by itself, while Compiling, Installing and Failed need a retained generation. An applied value
  // of 0 is enough, since allow-all is a policy too. A retired entry admits nothing even if both
  // fields are filled.
  static const Case kCases[] = {
      {"uninitialized", Phase::Uninitialized, std::nullopt, 0, false},
      {"compiling over a retained policy", Phase::Compiling, 1, 0, true},
      {"compiling the first", Phase::Compiling, std::nullopt, 0, false},
      {"installing over a retained policy", Phase::Installing, 1, 1, true},
      {"ready", Phase::Ready, std::nullopt, 1, true},
      {"ready, nothing ever applied", Phase::Ready, std::nullopt, kNoEnabled, false},
      {"failed over a retained policy", Phase::Failed, 1, 0, true},
      {"failed, nothing retained", Phase::Failed, std::nullopt, 0, false},
      {"failed, retained but nothing applied", Phase::Failed, 1, kNoEnabled, false},
      {"retired", Phase::Retired, 1, 1, false},
  };
  const ProfileId profile(core::Ulid{9, 0});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fields are written directly, including combinations the normal flow might not produce,
    // to test the decision by itself.
    ProfilePolicy& entry = policy(profile);
    entry.status.phase = c.phase;
    entry.status.retained_generation = c.retained;
    entry.applied_enabled = c.applied;
    EXPECT_EQ(policy_admits_views(state, profile), c.admits);
  }
}

// The start-up seed names exactly the registry's profiles; a filled table takes only the records it already holds.
TEST_F(ContentPolicy, TheStartUpSeedMatchesTheRegistryAndAFilledTableExactly) {
  // The fixture registered only profile A; with B the registry holds two profiles, and a seed must
  // name both of them, once each.
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
  const ProfileId stranger(core::Ulid{9, 9});
  using Records = std::vector<StoredBlockerPreference>;
  // Each record is the profile, its stored revision and its stored enabled value.
  const Records seeded{{kProfileA, 4, true}, {kProfileB, 0, false}};
  struct Case {
    const char* name;
    Records records;
    // The two expected answers for the same records: against an empty table, and against one
    // already filled from seeded. A changed value or revision is fine for the first and refused by
    // the second.
    bool taken_by_empty;
    bool taken_by_seeded;
  };
  const Case cases[] = {
      {"the registry's profiles", seeded, true, true},
      {"in another order", {seeded[1], seeded[0]}, true, true},
      {"one missing", {seeded[0]}, false, false},
      {"one twice", {seeded[0], seeded[0]}, false, false},
      {"a profile the registry lacks", {seeded[0], {stranger, 0, false}}, false, false},
      {"another enabled value", {{kProfileA, 4, false}, seeded[1]}, true, false},
      {"another revision", {{kProfileA, 5, true}, seeded[1]}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.blocker.runtimes.clear();
    EXPECT_EQ(seed_profile_policies(state, c.records), c.taken_by_empty);
    if (c.taken_by_empty) {
      for (const StoredBlockerPreference& record : c.records) {
        ASSERT_NE(profile_policy(state, record.profile), nullptr);
        EXPECT_EQ(policy(record.profile).status.phase, Phase::Uninitialized);
        EXPECT_EQ(policy(record.profile).stored_enabled, record.enabled);
        EXPECT_EQ(policy(record.profile).stored_revision, record.revision);
      }
    } else {
      // Seeding is all or nothing. Profile A's record is valid in each refused row, yet no entry
      // for it may remain.
      EXPECT_EQ(profile_policy(state, kProfileA), nullptr);
    }
    state.blocker.runtimes.clear();
    ASSERT_TRUE(seed_profile_policies(state, seeded));
    // Runs against the filled table. Equal records are accepted in any order, so repeating the
    // same seed does no harm.
    EXPECT_EQ(seed_profile_policies(state, c.records), c.taken_by_seeded);
  }
}

// Undoing a new profile drops its entry only while nothing was requested for it.
TEST_F(ContentPolicy, AnUndoneProfileLosesOnlyAnUntouchedEntry) {
  ASSERT_TRUE(register_profile_policy(state, kProfileA));
  ASSERT_TRUE(register_profile_policy(state, kProfileB));
  // Only B gets a policy request. That moves it to Installing and is why unregistering leaves its
  // entry, while A's untouched one goes.
  ASSERT_TRUE(ensure_profile_policy(state, hooks, kProfileB));
  unregister_profile_policy(state, kProfileA);
  unregister_profile_policy(state, kProfileB);
  EXPECT_EQ(profile_policy(state, kProfileA), nullptr);
  ASSERT_NE(profile_policy(state, kProfileB), nullptr);
  EXPECT_EQ(policy(kProfileB).status.phase, Phase::Installing);
  // The removed entry leaves nothing behind that would block registering the same profile again.
  EXPECT_TRUE(register_profile_policy(state, kProfileA));
}

// A retired profile's entry gives up what it held and a late compilation finds no slot; the service hears of it,
// and a service that is already closed retires every policy instead.
TEST_F(ContentPolicy, ARetiredProfileGivesUpItsPolicyAndTheServiceIsTold) {
  // Adds a record of retirement jobs to the scripted compiler and answers them as the row says.
  // The completion table is kept as a bare address, used only to check that the job carries the
  // shell's own table.
  struct Service : ScriptedCompiler {
    std::uint8_t retire_profile_in_service(PolicyRetirementJob job) override {
      jobs.push_back(job.profile);
      tables.push_back(job.completions.get());
      return retirement;
    }
    std::uint8_t retirement = kRetirementQueued;
    std::vector<ProfileId> jobs;
    std::vector<const PolicyCompletionTable*> tables;
  };
  for (const std::uint8_t answer : {kRetirementQueued, kRetirementServiceClosed}) {
    SCOPED_TRACE(static_cast<int>(answer));
    // Resets only the entries, the shutdown mark and the ticket counter. The completion table
    // carries over, so the count checks below also need the retirement to have cleared this
    // profile's slot.
    state.blocker.runtimes.clear();
    state.blocker.policy.shut_down = false;
    state.blocker.policy.next_ticket = 1;
    auto service = std::make_shared<Service>();
    service->retirement = answer;
    state.ports.content_policy = service;
    // Profile A: the allow-all policy in force, an enabled compile out, a view held and the protection running.
    allow_all_in_force(true);
    ASSERT_EQ(status().phase, Phase::Compiling);
    ASSERT_TRUE(hold_profile_view(state, kProfileA, view_of(1)));
    ASSERT_TRUE(startup_protection_pending(state, kProfileA));
    // Profile B: compiling its allow-all policy that the engine has not taken yet.
    ASSERT_TRUE(register_profile_policy(state, kProfileB));
    // The engine turns B's policy down. The call still returns true, and B stays in Failed with
    // kEngineRefused, which the checks further down use to tell whether the retirement of A
    // touched it.
    engine->rule_policy_byte = kEngineNotAdmitted;
    ASSERT_TRUE(ensure_profile_policy(state, hooks, kProfileB));
    engine->rule_policy_byte = kEngineQueued;
    // A store reply for A that its wake-up has not brought in yet.
    ASSERT_TRUE(record_store_reply(*state.blocker.policy.completions, kProfileA,
                                   {{blocker_preference_reply::kWritten, kProfileA, 2, 1}, 1}));

    // The caller gets the same answer in both rows, even when the service reported that it is
    // closed; that case shows only in the shutdown mark and in B's failure code.
    EXPECT_EQ(retire_profile_policy(state, kProfileA), kRetirementQueued);
    const ProfilePolicy& retired = policy();
    EXPECT_EQ(retired.status.phase, Phase::Retired);
    EXPECT_EQ(retired.status.retry_budget, 0);
    EXPECT_FALSE(retired.install || retired.applied_coverage || retired.kept_artifacts[0]);
    EXPECT_TRUE(retired.held_views.empty());
    EXPECT_EQ(retired.applied_enabled, kNoEnabled);
    EXPECT_EQ(retired.wanted_enabled, kNoEnabled);
    EXPECT_FALSE(startup_protection_pending(state, kProfileA));
    EXPECT_FALSE(policy_admits_views(state, kProfileA));
    // The held view is dropped, not opened, because its profile is going away.
    EXPECT_TRUE(hooks.created.empty());
    EXPECT_EQ(service->jobs, std::vector<ProfileId>{kProfileA});
    EXPECT_EQ(service->tables, std::vector<const PolicyCompletionTable*>{state.blocker.policy.completions.get()});
    // The enabled compile's late completion has no slot to fill.
    ASSERT_EQ(service->completions.size(), 1u);
    // The list is emptied before the completion runs, and it runs on another thread as the
    // service's would. It must find A's slot gone and must not make a new one.
    on_another_thread([&] { std::exchange(service->completions, {}).front()(compiled(1)); });
    EXPECT_EQ(state.blocker.policy.completions->slots.with([](auto& slots) { return slots.count(kProfileA); }), 0u);
    EXPECT_EQ(state.blocker.policy.completions->store_replies.with([](auto& r) { return r.count(kProfileA); }), 0u);
    // A closed service: every other policy was retired as at shutdown; an open one left B as it was.
    EXPECT_EQ(state.blocker.policy.shut_down, answer == kRetirementServiceClosed);
    EXPECT_EQ(policy(kProfileB).status.phase, Phase::Failed);
    EXPECT_EQ(policy(kProfileB).status.failure,
              answer == kRetirementServiceClosed ? fail::kCompilerUnavailable : fail::kEngineRefused);
    // A retired entry is reported as admitted but is not started again; its phase stays Retired
    // until the entry is removed.
    EXPECT_EQ(ensure_profile_policy(state, hooks, kProfileA), true);
    EXPECT_EQ(status().phase, Phase::Retired);

    retire_and_remove_profile_policy(state, kProfileA);
    EXPECT_EQ(profile_policy(state, kProfileA), nullptr);
    state.ports.content_policy = compiler;
  }
}

// An enable command that the store confirmed waits for the policy compiled with its value, and is answered once that
// policy is in force or failed; one that asks for what is already in force is answered at once.
TEST_F(ContentPolicy, AnEnableOperationIsAnsweredByThePolicyItAskedFor) {
  auto sink = std::make_shared<test_support::TabViewSink>();
  state.ports.events = sink;
  struct Case {
    const char* name;
    std::uint8_t desired;
    // True when the store had nothing to write. The policy is still compiled and awaited, but
    // success is then answered as NoOp instead of Applied.
    bool no_change;
    // What happens after the operation was tied to a compile. The lambdas capture nothing, so they
    // convert to plain function pointers and work on the fixture passed in.
    void (*run)(ContentPolicy&);
    // Empty when the operation must still be waiting at the end of the row.
    std::optional<std::pair<OperationOutcome, OperationReason>> answer;
    std::uint8_t compile_answer = kCompileAccepted;
  };
  const auto applied = std::pair{OperationOutcome::Applied, OperationReason::MutationApplied};
  const auto failed = std::pair{OperationOutcome::NativeAdmissionFailed, OperationReason::ContentPolicyApplyFailed};
  const Case cases[] = {
      {"the enabled policy settles", 1, false,
       [](ContentPolicy& t) {
         t.compiler_answers(compiled(1));
         t.settle(2, 0, 0, 2);
       },
       applied},
      {"the store held the value already", 1, true,
       [](ContentPolicy& t) {
         t.compiler_answers(compiled(1));
         t.settle(2, 0, 0, 2);
       },
       std::pair{OperationOutcome::NoOp, OperationReason::StateUnchanged}},
      {"still installing", 1, false, [](ContentPolicy& t) { t.compiler_answers(compiled(1)); }, std::nullopt},
      {"the engine fails the install", 1, false,
       [](ContentPolicy& t) {
         t.compiler_answers(compiled(1));
         t.settle(2, 2, 3, 0);
       },
       failed},
      {"the compile fails", 1, false, [](ContentPolicy& t) { t.compiler_answers(std::unexpected(std::uint8_t{1})); },
       failed},
      {"the service refuses the compile", 1, false, [](ContentPolicy&) {}, failed, kCompileRefused},
      {"what is in force already", 0, false, [](ContentPolicy&) {}, applied},
      {"the profile is retired meanwhile", 1, false,
       [](ContentPolicy& t) { static_cast<void>(retire_profile_policy(t.state, kProfileA)); },
       std::pair{OperationOutcome::Rejected, OperationReason::InvalidScope}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    sink->operations.clear();
    compiler->answer = c.compile_answer;
    allow_all_in_force();
    // The preferences are loaded beforehand, so from here on a compile waits only for the
    // compiler's answer.
    store_loads(true);
    // Starts untied, with no ticket. wanted_enabled is left alone: the operation's desired value
    // is enough to make the entry compile.
    policy().enable_operation = PendingEnableOperation{kEnableUntied, 0, "op", 0, c.desired, c.no_change};
    // Either ties the operation to the ticket of the compile it starts, or answers it on the spot.
    // With desired 0 the allow-all policy already matches, so the row needs nothing further.
    advance_profile_policy(state, hooks, kProfileA);
    c.run(*this);
    if (!c.answer) {
      EXPECT_TRUE(sink->operations.empty());
      ASSERT_TRUE(policy().enable_operation);
      EXPECT_EQ(policy().enable_operation->state, kEnableAwaitsPolicy);
      // The tie is by ticket, so only the outcome of this very compile may answer the operation.
      EXPECT_EQ(policy().enable_operation->ticket, status().ticket);
      continue;
    }
    // Exactly one answer per operation, after which the entry must have forgotten it.
    ASSERT_EQ(sink->operations.size(), 1u);
    EXPECT_EQ(sink->operations[0].operation_id, "op");
    EXPECT_EQ(std::pair(sink->operations[0].outcome, sink->operations[0].reason), *c.answer);
    EXPECT_FALSE(policy().enable_operation);
  }

  // While the preference's write is not settled, nothing is compiled for the operation.
  start_over();
  allow_all_in_force();
  policy().enable_operation = PendingEnableOperation{kEnableUntied, 0, "op", 0, 1, false};
  // The operation asks for 1 while 0 is in force, so the unsettled write is the only thing here
  // that holds the compile back.
  policy().enable_write = EnableWriteState::Submitted;
  const std::size_t asked = compiler->requests.size();
  advance_profile_policy(state, hooks, kProfileA);
  EXPECT_EQ(status().phase, Phase::Ready);
  EXPECT_EQ(compiler->requests.size(), asked);
  ASSERT_TRUE(policy().enable_operation);
  EXPECT_EQ(policy().enable_operation->state, kEnableUntied);
}

// The rows build on each other. Item 1 enters the set in the first (published), is already there
// in the second, leaves in the third (published) and is absent in the fourth. The log line depends
// on the stale count instead: 2 stale filters without drift are logged but not published.
TEST_F(ContentPolicy, DriftIsLoggedAndPublishedOnlyWhenTheSetChanges) {
  struct Case {
    ItemId item;
    bool drift;
    std::uint64_t stale;
    const char* line;
    int published;
  };
  const Case cases[] = {
      {item_id(1), true, 3, "content blocker: 3 filters stayed on a view after its policy changed\n", 1},
      {item_id(1), true, 0, "", 0},
      {item_id(1), false, 0, "", 1},
      {item_id(1), false, 2, "content blocker: 2 filters stayed on a view after its policy changed\n", 0},
      {item_id(9), true, 3, "", 0},  // no live view
  };
  for (const Case& c : cases) {
    const int before = hooks.published;
    ::testing::internal::CaptureStderr();
    note_view_policy_drift(state, hooks, c.item, c.drift, c.stale);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(hooks.published - before, c.published);
  }
  // The last row's item has no live view, so it must not have been added although it reported
  // drift.
  EXPECT_TRUE(state.blocker.policy.drifted_views.empty());
}

TEST_F(ContentPolicy, TheEnginesReportsReachTheSettlementAndTheDriftSet) {
  struct Case {
    const char* name;
    std::uint8_t had_policy;
    std::uint8_t outcome;
    // The generation the engine had before, if any. It is what a kept policy confirms: with serial
    // 2 and previous 1, success confirms 2, a refusal that kept the old policy confirms 1, and
    // nothing before confirms 0.
    std::optional<std::uint64_t> previous;
    NativePolicySettlement expected;
  };
  const Case cases[] = {
      {"applied", engine::kHadPolicyBefore, engine::kPolicyOutcomeDone, 1, {0, 0, 2}},
      {"not newer, the old one kept", engine::kHadPolicyBefore, engine::kPolicyOutcomeNotNewer, 1, {1, 5, 1}},
      {"a view not ready, nothing before", engine::kHadNoPolicyBefore, engine::kPolicyOutcomeViewNotReady,
       std::nullopt, {2, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileReport report;
    report.profile = kProfileA;
    // The report's serial is the ticket the policy was handed over with and comes back as the
    // first half of the result.
    report.serial = 2;
    report.record = EngineRecord::of(engine::ContentPolicyReport{c.had_policy, c.outcome, c.previous});
    const auto settled = native_policy_settlement(report);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->first, 2u);
    EXPECT_EQ(settled->second.kind, c.expected.kind);
    EXPECT_EQ(settled->second.error, c.expected.error);
    EXPECT_EQ(settled->second.confirmed, c.expected.confirmed);
  }
  // A report without a content-policy record yields no settlement, so it cannot settle a ticket by
  // accident.
  EXPECT_FALSE(native_policy_settlement(ProfileReport{}));

  enabled_installing();
  ProfileReport applied;
  applied.profile = kProfileA;
  applied.serial = 2;
  applied.record =
      EngineRecord::of(engine::ContentPolicyReport{engine::kHadPolicyBefore, engine::kPolicyOutcomeDone, 1});
  // The same success as settle(2, 0, 0, 2), this time by way of the engine's event. True means the
  // event was one of the policy's own.
  EXPECT_TRUE(take_policy_engine_event(state, hooks, EngineEvent::of<EngineEventKind::ContentPolicySettled>(applied)));
  EXPECT_EQ(status(), (PolicyStatus{Phase::Ready, 3, 0, 0, 2, std::nullopt}));

  ViewReport drift;
  drift.view = item_id(1);
  // The first flag carries the drift.
  drift.flags[0] = 1;
  EXPECT_TRUE(take_policy_engine_event(state, hooks, EngineEvent::of<EngineEventKind::ContentFilterReport>(drift)));
  EXPECT_TRUE(state.blocker.policy.drifted_views.contains(item_id(1)));
  // The same report under another event kind is left for other handlers.
  EXPECT_FALSE(take_policy_engine_event(state, hooks, EngineEvent::of<EngineEventKind::TitleChanged>(drift)));
}

}  // namespace content_policy_test
}  // namespace nomvel::app
