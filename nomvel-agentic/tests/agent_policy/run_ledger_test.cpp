// The run ledger against small runs of two contexts: creation, the budget arithmetic at its edges, the remaining
// budgets, the engine binding with counting handles, read permits and the closing reconciliation.

#include "nomvel/agentic/agent_policy/run_ledger.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "agent_policy/ledger_fixture.hpp"

namespace nomvel::agentic::agent_policy {
namespace run_ledger_test {

using namespace ledger_fixture;

// The counters' ends, used both as limits that cannot be passed by comparison alone and as usage
// that would wrap if it were added plainly.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Opening a ledger needs exactly one assignment for each of the config's two grants, with distinct
// contexts. A short list, a long list, a repeated grant, a repeated context and an unknown key all
// give the same refusal, Lease, so a caller cannot tell them apart by the code.
TEST(RunLedgerOpening, AssignmentsMustPairOneToOneWithTheGrants) {
  const struct {
    const char* name;
    std::vector<ContextAssignment> assignments;
  } refused[] = {
      {"one too few", {{.context_id = kFirstContext, .grant_key = kFirstGrant}}},
      {"one too many",
       {{.context_id = 11, .grant_key = kFirstGrant},
        {.context_id = 12, .grant_key = kSecondGrant},
        {.context_id = 13, .grant_key = 3}}},
      {"two for one grant",
       {{.context_id = 11, .grant_key = kFirstGrant}, {.context_id = 12, .grant_key = kFirstGrant}}},
      {"one context twice",
       {{.context_id = 11, .grant_key = kFirstGrant}, {.context_id = 11, .grant_key = kSecondGrant}}},
      {"keys not pairing", {{.context_id = 11, .grant_key = kFirstGrant}, {.context_id = 12, .grant_key = 5}}},
  };
  // Each row is tried against the same unchanged config, so the refusal can only come from the
  // assignments.
  for (const auto& row : refused) {
    auto opened = open_run_ledger(config(), row.assignments);
    ASSERT_FALSE(opened) << row.name;
    EXPECT_EQ(opened.error(), PolicyRefusal::Lease) << row.name;
  }

  // Given out of order, the assignments are still paired by key.
  auto opened = open_run_ledger(config(), {{.context_id = kSecondContext, .grant_key = kSecondGrant},
                                           {.context_id = kFirstContext, .grant_key = kFirstGrant}});
  ASSERT_TRUE(opened);
  const RunBudgetLedger& ledger = *opened;
  EXPECT_EQ(ledger.config, config());
  ASSERT_EQ(ledger.leases.size(), 2u);
  // The leases come out in the grants' order, not in the order the assignments were passed. Later
  // tests rely on this when they use leases[0] for the first context.
  EXPECT_EQ(ledger.leases[0], (ContextLease{.context_id = kFirstContext, .grant_key = kFirstGrant}));
  EXPECT_EQ(ledger.leases[1], (ContextLease{.context_id = kSecondContext, .grant_key = kSecondGrant}));
  // Room for four pending calls and four pending effects is set aside at opening, before any work
  // is admitted.
  EXPECT_GE(ledger.pending_calls.capacity(), 4u);
  EXPECT_GE(ledger.pending_effects.capacity(), 4u);
  EXPECT_EQ(sum_run_usage(ledger), RunUsage{});
  EXPECT_EQ(ledger.last_call_sequence + ledger.last_effect_sequence + ledger.last_attempt_sequence +
                ledger.navigations_admitted + ledger.current_stack_index,
            0u);
  EXPECT_FALSE(ledger.closed);
  EXPECT_FALSE(ledger.pending_navigation || ledger.binding || ledger.start_page || ledger.start_page_set);
}

// The first argument of scope_at picks the kind of rule, and the same address can pass under one
// kind and fail under another. The page address is refused when it is itself the only pattern of a
// kind 1 scope, because such a pattern has to name a folder, yet kinds 0, 2 and 3 admit it. The
// text "not a pattern" in the docs scope matches nothing and does not spoil the valid pattern
// beside it.
TEST(RunLedgerScope, AGrantsScopeAdmitsByThePageModelsRules) {
  const NavigationScope docs = scope_at(1, kSiteRoot, {"https://shop.example.com/docs/", "not a pattern"});
  const NavigationScope listed_page = scope_at(1, kSiteRoot, {kPageUrl});
  const NavigationScope from_root = scope_at(0, kSiteRoot, {kSiteRoot});
  const NavigationScope public_web = scope_at(2, kSiteRoot);
  // A kind 3 scope is given the www host but admits other hosts of the same site. Scheme and port
  // still count: http and port 8443 are both refused.
  const NavigationScope site = scope_at(3, "https://www.example.com/");
  const struct {
    const char* name;
    const NavigationScope& scope;
    std::string_view url;
    bool admitted;
  } cases[] = {
      {"a page in a pattern's folder", docs, "https://shop.example.com/docs/a", true},
      {"the pattern's folder itself", docs, "https://shop.example.com/docs/", true},
      {"a query under a pattern", docs, "https://shop.example.com/docs/a?q=1", false},
      {"outside every pattern's folder", docs, "https://shop.example.com/other", false},
      {"a pattern that names a page, not a folder", listed_page, kPageUrl, false},
      {"the root of a kind 0 scope", from_root, kSiteRoot, false},
      {"an escaped path under a kind 0 scope", from_root, "https://shop.example.com/a%2Fb", false},
      {"another page under a kind 0 scope", from_root, kPageUrl, true},
      {"a public https page", public_web, kPageUrl, true},
      {"a public http page", public_web, "http://shop.example.com/item", false},
      {"a public address by number", public_web, "https://93.184.216.34/", false},
      {"a public page with a fragment", public_web, "https://shop.example.com/item#top", false},
      {"another host of the site", site, kPageUrl, true},
      {"another site", site, "https://www.example.org/", false},
      {"the site over http", site, "http://shop.example.com/item", false},
      {"the site on another port", site, "https://shop.example.com:8443/", false},
  };
  for (const auto& c : cases) {
    const auto url = url::parse(c.url);
    // Parsing must succeed first, so that an expected refusal comes from the scope's rule and not
    // from an address that could not be read.
    ASSERT_TRUE(url) << c.name;
    EXPECT_EQ(scope_admits_url(c.scope, *url), c.admitted) << c.name;
  }
}

// A request fits when used, reserved and extra together do not exceed the limit: 60 + 30 + 10 =
// 100 is admitted, 101 is not. The check also counts the operation being asked for, even when it
// brings no tokens, so 2 settled and 2 in flight leave room for a fifth and 2 + 3 do not. Near the
// counter's end a plain 32-bit sum of kMax32 - 1, 1 and the new operation would wrap to 0 and look
// far below the limit of 5.
TEST(RunLedgerBudget, CheckBudgetAdmitsUpToTheLimitAndNeverWraps) {
  const RunBudgetLimits limits{.tokens = 100, .cost = 100, .operations = 5};
  const struct {
    const char* name;
    RunUsage usage;
    std::uint64_t extra_tokens;
    PolicyRefusal expected;
  } rows[] = {
      {"tokens reach the limit", {.tokens_used = 60, .tokens_reserved = 30}, 10, PolicyRefusal::Admitted},
      {"tokens pass it by one", {.tokens_used = 60, .tokens_reserved = 30}, 11, PolicyRefusal::BudgetSpent},
      {"the fifth operation", {.operations_settled = 2, .operations_in_flight = 2}, 0, PolicyRefusal::Admitted},
      {"a sixth operation", {.operations_settled = 2, .operations_in_flight = 3}, 0, PolicyRefusal::BudgetSpent},
      {"operations at the counter's end",
       {.operations_settled = kMax32 - 1, .operations_in_flight = 1},
       0,
       PolicyRefusal::BudgetSpent},
      {"operations past it", {.operations_settled = kMax32, .operations_in_flight = 1}, 0, PolicyRefusal::BudgetSpent},
      {"tokens past 2^64-1", {.tokens_used = kMax64 - 5, .tokens_reserved = 5}, 1, PolicyRefusal::BudgetSpent},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(check_budget(limits, row.usage, row.extra_tokens, 0), row.expected) << row.name;
  }
  // With every limit at its type's maximum no representable sum can exceed it, so only the
  // overflow test itself can refuse. kMax32 - 1 settled plus the new operation lands exactly on
  // kMax32 and is admitted; one more in flight would overflow and is refused.
  const RunBudgetLimits unlimited{.tokens = kMax64, .cost = kMax64, .operations = kMax32};
  EXPECT_EQ(check_budget(unlimited, {.operations_settled = kMax32 - 1}, 0, 0), PolicyRefusal::Admitted);
  EXPECT_EQ(check_budget(unlimited, {.operations_settled = kMax32 - 1, .operations_in_flight = 1}, 0, 0),
            PolicyRefusal::BudgetSpent);
  EXPECT_EQ(check_budget(unlimited, {.cost_used = kMax64}, 0, 1), PolicyRefusal::BudgetSpent);
}

// Two calls that each reserve kMax64 input tokens would wrap if added, so the sum stops at kMax64
// instead. Operations in flight count pending calls, pending effects and the pending navigation: 2
// + 1 + 1 = 4 for the run, 2 for each context.
TEST(RunLedgerBudget, UsageSumsSaturateAndCountWorkForItsOwnContext) {
  RunBudgetLedger ledger = open_ledger();
  ledger.tokens_used = 10;
  ledger.pending_calls.push_back(
      {.context_id = kFirstContext, .reserved_input = kMax64, .reserved_cost = 3, .sequence = 1});
  ledger.pending_calls.push_back(
      {.context_id = kFirstContext, .reserved_input = kMax64, .reserved_output = 1, .sequence = 2});
  ledger.pending_effects.push_back({.binding = {.context_id = kSecondContext}, .sequence = 1});
  ledger.pending_navigation = NavigationRecord{.context_id = kSecondContext};

  EXPECT_EQ(sum_run_usage(ledger),
            (RunUsage{.tokens_used = 10, .tokens_reserved = kMax64, .cost_reserved = 3, .operations_in_flight = 4}));
  // The run's 10 used tokens do not show up here: a context's used totals come from its own lease,
  // while its reservations are gathered from the pending work that carries its id.
  EXPECT_EQ(context_usage(ledger, kFirstContext),
            (ContextUsage{.found = true,
                          .usage = {.tokens_reserved = kMax64, .cost_reserved = 3, .operations_in_flight = 2}}));
  EXPECT_EQ(context_usage(ledger, kSecondContext), (ContextUsage{.found = true, .usage = {.operations_in_flight = 2}}));
  EXPECT_FALSE(context_usage(ledger, 99).found);
}

// The answer is the smaller of what the run and the context's grant have left. The run allows 40
// operations and each row's grant 10, so 5 and 3 settled give min(35, 7) = 7, while 35 and 3 give
// min(5, 7) = 5. Reaching a limit exactly answers 0; being above it is an error, BudgetSpent, so
// callers must tell "nothing left" from "overspent". An unknown context and a missing grant have
// their own refusals.
TEST(RunLedgerBudget, RemainingBudgetsAnswerTheSmallerRemainder) {
  const struct {
    const char* name;
    std::uint32_t run_settled;
    std::uint32_t lease_settled;
    unsigned __int128 context;
    bool drop_grant;
    std::expected<std::uint32_t, PolicyRefusal> expected;
  } rows[] = {
      {"the grant's remainder is smaller", 5, 3, kFirstContext, false, 7},
      {"the run's remainder is smaller", 35, 3, kFirstContext, false, 5},
      {"exactly used up", 40, 3, kFirstContext, false, 0},
      {"the grant exactly used up", 10, 10, kFirstContext, false, 0},
      {"settled above the run's limit", 41, 3, kFirstContext, false, std::unexpected(PolicyRefusal::BudgetSpent)},
      {"settled above the grant's", 12, 11, kFirstContext, false, std::unexpected(PolicyRefusal::BudgetSpent)},
      {"unknown context", 0, 0, 99, false, std::unexpected(PolicyRefusal::LeaseSet)},
      {"missing grant", 0, 0, kFirstContext, true, std::unexpected(PolicyRefusal::GrantMissing)},
  };
  for (const auto& row : rows) {
    RunLedgerConfig with = config();
    RunBudgetLedger ledger = open_ledger(with);
    // The grant is removed only after opening, because opening would refuse an assignment whose
    // grant is not there.
    if (row.drop_grant) ledger.config.grants.erase(ledger.config.grants.begin());
    ledger.operations_settled = row.run_settled;
    ledger.leases[0].operations_settled = row.lease_settled;
    EXPECT_EQ(remaining_call_budget(ledger, row.context), row.expected) << row.name;
  }

  // Tokens and cost follow the same rule, with reservations counted as spent. The first context
  // has 1000 - 100 used - (150 + 50) reserved = 700 left. The second has touched nothing, so its
  // whole 1000 remains.
  RunBudgetLedger ledger = open_ledger();
  ledger.tokens_used = 3000;
  ledger.leases[0].tokens_used = 100;
  ledger.pending_calls.push_back(
      {.context_id = kFirstContext, .reserved_input = 150, .reserved_output = 50, .reserved_cost = 20, .sequence = 1});
  ledger.cost_used = 1990;
  EXPECT_EQ(remaining_token_budget(ledger, kFirstContext), 700u);
  EXPECT_EQ(remaining_token_budget(ledger, kSecondContext), 1000u);
  // Raising the run's used total makes the run the tighter side: the second context's own 1000 is
  // untouched, yet it is offered only 600.
  ledger.tokens_used = 4200;
  EXPECT_EQ(unreserved_token_allowance(ledger, kSecondContext), 600u);
  // 1990 used plus the 20 reserved by the pending call is 2010, above the run's cost limit. The
  // second context is refused although it has spent nothing itself.
  EXPECT_EQ(remaining_cost_budget(ledger, kSecondContext), std::unexpected(PolicyRefusal::BudgetSpent));
  EXPECT_EQ(unreserved_cost_allowance(ledger, 99), std::unexpected(PolicyRefusal::LeaseSet));
}

// Closing does not stop the budget arithmetic, so remainders can still be read afterwards. It does
// withdraw permission to see sensitive content and to record new sources.
TEST(RunLedgerBudget, AClosedLedgerStillComputesButRefusesSensitiveSightAndSources) {
  RunBudgetLedger ledger = open_ledger();
  EXPECT_TRUE(context_may_see_sensitive(ledger, kFirstContext));
  EXPECT_FALSE(context_may_see_sensitive(ledger, 99));
  ledger.closed = true;
  EXPECT_EQ(remaining_token_budget(ledger, kFirstContext), 1000u);
  EXPECT_FALSE(context_may_see_sensitive(ledger, kFirstContext));

  ObservationSources observation{
      .identity = page_identity(),
      .items = {{.identity = page_identity(), .url = parsed(kPageUrl), .nodes = {{.reference = 1}}}}};
  // The refusal has to leave run_sources untouched. The same observation is then admitted once
  // closed is cleared, which shows that the flag was the only obstacle.
  EXPECT_EQ(record_observation_sources(ledger, observation, request()), PolicyRefusal::Lease);
  EXPECT_TRUE(ledger.run_sources.empty());
  ledger.closed = false;
  EXPECT_EQ(record_observation_sources(ledger, observation, request()), PolicyRefusal::Admitted);
  EXPECT_EQ(ledger.run_sources.size(), 1u);

  // Sensitive sight also depends on the run's ceiling: at 0 even an open ledger with a valid lease
  // and grant refuses it.
  RunLedgerConfig public_run = config();
  public_run.sensitivity_ceiling = 0;
  EXPECT_FALSE(context_may_see_sensitive(open_ledger(public_run), kFirstContext));
}

// The lease is looked up before the grant, which separates two failures: a context with no lease
// gives LeaseSet, and a leased context whose grant has gone gives GrantMissing.
// context_grant_active folds the latter into a plain false.
TEST(RunLedgerBudget, GrantQueriesAndExternalEffects) {
  RunBudgetLedger ledger = open_ledger();
  EXPECT_EQ(check_context_grant(ledger, kFirstContext), PolicyRefusal::Admitted);
  EXPECT_EQ(check_context_grant(ledger, 99), PolicyRefusal::LeaseSet);
  ledger.config.grants.pop_back();
  EXPECT_EQ(check_context_grant(ledger, kSecondContext), PolicyRefusal::GrantMissing);
  EXPECT_TRUE(context_grant_active(ledger, kFirstContext));
  EXPECT_FALSE(context_grant_active(ledger, kSecondContext));
  // The order of the two id parts matters: (1, 0) finds the first grant and (0, 1) finds nothing.
  EXPECT_EQ(find_entry_by_id_pair(ledger.config.grants, 1, 0), &ledger.config.grants[0]);
  EXPECT_EQ(find_entry_by_id_pair(ledger.config.grants, 0, 1), nullptr);

  // One pending effect is queued for each class value from 0 up to CapabilityBoundary, and four of
  // them count as external. A class added within that range is picked up by the loop, so the
  // expected count has to be reconsidered with it.
  for (std::uint8_t value = 0; value <= static_cast<std::uint8_t>(EffectClass::CapabilityBoundary); ++value) {
    ledger.pending_effects.push_back({.sequence = value, .effect_class = static_cast<EffectClass>(value)});
  }
  EXPECT_EQ(pending_external_effects(ledger), 4u);
}

// Engine handles that count what they are asked.
struct CountingHandleA final : BindingHandleA {
  Id128 owner = kOwner;
  bool free_slot = true;
  int notified = 0;
  bool last_flag = false;
  int forwarded = 0;
  Id128 owner_id() override { return owner; }
  void notify(const BindingRequest&, bool reading_only) override {
    ++notified;
    last_flag = reading_only;
  }
  bool slot_free() override { return free_slot; }
  void forward(const BindingRequest&) override { ++forwarded; }
};
// Each answer can be switched on its own, which lets a test refuse the owner at binding time or
// the identity later, at notification.
struct CountingHandleB final : BindingHandleB {
  bool owner_ok = true;
  bool identity_ok = true;
  bool agree = true;
  int identities_asked = 0;
  bool accepts_owner(const Id128&) override { return owner_ok; }
  bool accepts_identity(const ObservationIdentity&) override {
    ++identities_asked;
    return identity_ok;
  }
  bool agrees() override { return agree; }
};
// The answer ignores the identity and the time passed in, so a row that sets live to false tests
// how the ledger reacts, not how a guard decides.
struct CountingGuard final : BindingGuard {
  bool live = true;
  bool guard_identity_live(const ObservationIdentity&, std::uint64_t) override { return live; }
};
// The test keeps its own pointer to this object, so it can let the delivery expire after the
// ledger has been given it.
struct CountingDelivery final : DeliveryHolder {
  bool is_expired = false;
  bool expired() override { return is_expired; }
};

// Binding needs an open ledger with no calls admitted or pending, no earlier binding, a leased
// context, and both handles accepting the owner. All failures share IdentityMismatch, so the row's
// name is what tells them apart in a failed run.
TEST(RunLedgerBinding, BindsOnlyAFreshOpenLedgerAndReleasesTheHandlesOtherwise) {
  const struct {
    const char* name;
    void (*spoil)(RunBudgetLedger&, CountingHandleA&, CountingHandleB&);
    unsigned __int128 context;
  } refused[] = {
      {"closed", [](RunBudgetLedger& l, CountingHandleA&, CountingHandleB&) { l.closed = true; }, kFirstContext},
      {"a call admitted", [](RunBudgetLedger& l, CountingHandleA&, CountingHandleB&) { l.last_call_sequence = 1; },
       kFirstContext},
      {"a call pending", [](RunBudgetLedger& l, CountingHandleA&, CountingHandleB&) { l.pending_calls.push_back({}); },
       kFirstContext},
      {"already bound", [](RunBudgetLedger& l, CountingHandleA&, CountingHandleB&) { l.binding = ContextBinding{}; },
       kFirstContext},
      {"not leased", [](RunBudgetLedger&, CountingHandleA&, CountingHandleB&) {}, 99},
      {"another owner", [](RunBudgetLedger&, CountingHandleA& a, CountingHandleB&) { a.owner = id_of(0x55); },
       kFirstContext},
      {"handle B refusing", [](RunBudgetLedger&, CountingHandleA&, CountingHandleB& b) { b.owner_ok = false; },
       kFirstContext},
  };
  for (const auto& row : refused) {
    RunBudgetLedger ledger = open_ledger();
    auto a = std::make_shared<CountingHandleA>();
    auto b = std::make_shared<CountingHandleB>();
    row.spoil(ledger, *a, *b);
    // The copy is taken after the spoiling step, so the comparison below shows that the refused
    // call itself changed nothing.
    const RunBudgetLedger before = ledger;
    EXPECT_EQ(bind_context(ledger, row.context, a, b, std::make_shared<CountingGuard>()),
              PolicyRefusal::IdentityMismatch)
        << row.name;
    // A count of 1 means only the test still owns the handle. A refused binding that kept a copy
    // would hold the engine's objects alive.
    EXPECT_EQ(a.use_count(), 1) << row.name;
    EXPECT_EQ(b.use_count(), 1) << row.name;
    EXPECT_EQ(ledger, before) << row.name;
  }

  RunBudgetLedger ledger = open_ledger();
  auto a = std::make_shared<CountingHandleA>();
  auto b = std::make_shared<CountingHandleB>();
  ASSERT_EQ(bind_context(ledger, kFirstContext, a, b, std::make_shared<CountingGuard>()), PolicyRefusal::Admitted);
  ASSERT_TRUE(ledger.binding);
  EXPECT_EQ(ledger.binding->context_id, kFirstContext);
  EXPECT_TRUE(ledger.binding->declassified.empty());
  // A ledger carries one binding, so the second context is not admitted even though it holds a
  // valid lease.
  EXPECT_TRUE(binding_admits(ledger, kFirstContext));
  EXPECT_FALSE(binding_admits(ledger, kSecondContext));
  auto delivery = std::make_shared<CountingDelivery>();
  ledger.binding->delivery = delivery;
  delivery->is_expired = true;
  // An expired delivery alone is enough to stop the bound context, though its owner, handles and
  // lease still match.
  EXPECT_FALSE(binding_admits(ledger, kFirstContext));
}

// Conditions fall into two groups. A closed ledger or a config with another owner stops the
// notification altogether: the call returns false and handle A hears nothing. Any other failure
// still notifies, but with the reading-only flag cleared. The effect masks must hold the reading
// bit and nothing else: 3 is 1 + 2 and 5 is 1 + 4, so both contain reading and still clear the
// flag.
TEST(RunLedgerBinding, NotifyFlagsReadingOnlyWhenEveryConditionHolds) {
  const BindingRequest good{.owner_id = kOwner, .identity = page_identity(), .now_ms = 1'500'000};
  const struct {
    const char* name;
    void (*spoil)(RunBudgetLedger&, CountingHandleB&, CountingGuard&);
    bool notified;
    bool flag;
  } rows[] = {
      {"every condition", [](RunBudgetLedger&, CountingHandleB&, CountingGuard&) {}, true, true},
      {"grant missing",
       [](RunBudgetLedger& l, CountingHandleB&, CountingGuard&) { l.config.grants.erase(l.config.grants.begin()); },
       true, false},
      {"run permits more than reading",
       [](RunBudgetLedger& l, CountingHandleB&, CountingGuard&) { l.config.permitted_effects = 3; }, true, false},
      {"grant permits more than reading",
       [](RunBudgetLedger& l, CountingHandleB&, CountingGuard&) { l.config.grants[0].flags = 5; }, true, false},
      {"guard refusing", [](RunBudgetLedger&, CountingHandleB&, CountingGuard& g) { g.live = false; }, true, false},
      {"guard absent", [](RunBudgetLedger& l, CountingHandleB&, CountingGuard&) { l.binding->guard = nullptr; }, true,
       false},
      {"handle B refusing the identity",
       [](RunBudgetLedger&, CountingHandleB& b, CountingGuard&) { b.identity_ok = false; }, true, false},
      {"closed", [](RunBudgetLedger& l, CountingHandleB&, CountingGuard&) { l.closed = true; }, false, false},
      {"another owner in the config",
       [](RunBudgetLedger& l, CountingHandleB&, CountingGuard&) { l.config.owner_id = id_of(0x66); }, false, false},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = open_ledger();
    auto a = std::make_shared<CountingHandleA>();
    auto b = std::make_shared<CountingHandleB>();
    auto guard = std::make_shared<CountingGuard>();
    ASSERT_EQ(bind_context(ledger, kFirstContext, a, b, guard), PolicyRefusal::Admitted);
    // Spoiling has to follow binding, because several of these states, such as a closed ledger,
    // would make bind_context refuse and the row would never reach the notification.
    row.spoil(ledger, *b, *guard);
    EXPECT_EQ(notify_binding(ledger, good), row.notified) << row.name;
    EXPECT_EQ(a->notified, row.notified ? 1 : 0) << row.name;
    EXPECT_EQ(a->last_flag, row.flag) << row.name;
  }

  RunBudgetLedger ledger = open_ledger();
  auto a = std::make_shared<CountingHandleA>();
  // A null guard does not prevent binding or forwarding; it only costs the reading-only flag, as
  // the "guard absent" row shows.
  ASSERT_EQ(bind_context(ledger, kFirstContext, a, std::make_shared<CountingHandleB>(), nullptr),
            PolicyRefusal::Admitted);
  EXPECT_TRUE(forward_to_binding(ledger, good));
  // With no free slot the request is refused before it reaches the handle, so the count stays at
  // the one earlier forward.
  a->free_slot = false;
  EXPECT_FALSE(forward_to_binding(ledger, good));
  EXPECT_EQ(a->forwarded, 1);
}

// Each row spoils one condition of a request that would otherwise get a permit, and each refusal
// is a null pointer with no reason attached. Run and grant are checked separately for effects,
// profile and site root, so one listing them does not make up for the other.
TEST(RunLedgerReadPermit, EveryConditionMustHold) {
  constexpr std::uint64_t kNow = 1'500'000;
  const MonotonicInstant now{.seconds = 100};
  const MonotonicInstant deadline{.seconds = 160};
  const ReadRequest good{.owner_id = kOwner, .profile_id = kProfile, .flags = 0};
  struct Case {
    // The namespace is needed: inside this struct the plain name config means the member, not the
    // fixture's function.
    RunLedgerConfig config = ledger_fixture::config();
    ReadRequest request;
    std::string url{kPageUrl};
    std::uint64_t now_ms = kNow;
    MonotonicInstant now_instant;
  };
  // A keyed source is refused alone or beside an empty entry, and SourceKey{0} counts as keyed, so
  // key zero is not the same as no key. Listing the page's own address does not stand in for its
  // site root. The deadline row moves the grant's expiry to kDeadline + 5, so that the run's
  // deadline is what refuses. Both time limits are exclusive: a request at the exact millisecond,
  // or at the instant of 160 seconds, is too late.
  const struct {
    const char* name;
    void (*spoil)(Case&);
  } rows[] = {
      {"missing grant", [](Case& c) { c.config.grants.erase(c.config.grants.begin()); }},
      {"ftp address", [](Case& c) { c.url = "ftp://shop.example.com/item"; }},
      {"two allowed sources in the config",
       [](Case& c) {
         c.config.allowed_sources = {std::nullopt, SourceKey{4}};
       }},
      {"a keyed source in the config", [](Case& c) { c.config.allowed_sources = {SourceKey{0}}; }},
      {"two allowed sources in the grant",
       [](Case& c) {
         c.config.grants[0].optional_ids = {std::nullopt, source_id(4)};
       }},
      {"a keyed source in the grant", [](Case& c) { c.config.grants[0].optional_ids = {source_id(9)}; }},
      {"flag byte 1", [](Case& c) { c.request.flags = 1; }},
      {"another owner", [](Case& c) { c.request.owner_id = id_of(0x42); }},
      {"run without reading", [](Case& c) { c.config.permitted_effects = 2; }},
      {"grant without reading", [](Case& c) { c.config.grants[0].flags = 2; }},
      {"profile absent from the run", [](Case& c) { c.config.allowed_profiles = {id_of(0x43)}; }},
      {"profile absent from the grant", [](Case& c) { c.config.grants[0].ids = {}; }},
      {"site root absent from the run", [](Case& c) { c.config.allowed_urls = {std::string(kPageUrl)}; }},
      {"site root absent from the grant", [](Case& c) { c.config.grants[0].addresses = {parsed(kPageUrl)}; }},
      {"before not-before", [](Case& c) { c.now_ms = kNotBefore - 1; }},
      {"at the deadline",
       [](Case& c) {
         c.config.grants[0].expiry_ms = kDeadline + 5;
         c.now_ms = kDeadline;
       }},
      {"at the grant's expiry", [](Case& c) { c.now_ms = 1'900'000; }},
      {"at the deadline instant", [](Case& c) { c.now_instant = MonotonicInstant{.seconds = 160}; }},
  };
  for (const auto& row : rows) {
    Case c{.request = good, .now_instant = now};
    row.spoil(c);
    EXPECT_EQ(issue_read_permit(c.config, 1, 0, c.request, c.url, c.now_ms, c.now_instant, deadline), nullptr)
        << row.name;
  }

  // Asking exactly at kNotBefore succeeds, so the start of the window is inclusive, unlike its
  // end.
  auto permit = issue_read_permit(config(), 1, 0, good, kPageUrl, kNotBefore, now, deadline);
  ASSERT_NE(permit, nullptr);
  EXPECT_EQ(permit->request, good);
  EXPECT_EQ(permit->url, kPageUrl);
  // The permit ends at whichever comes first, the grant's expiry or the run's deadline. Here that
  // is the grant's 1,900,000; below, a grant lasting to kDeadline + 10 is cut back to kDeadline.
  EXPECT_EQ(permit->deadline_ms, 1'900'000u);
  EXPECT_EQ(permit->deadline_instant, deadline);
  EXPECT_TRUE(permit->reads.empty());
  EXPECT_EQ(permit->counter, 0u);
  RunLedgerConfig late_grant = config();
  late_grant.grants[0].expiry_ms = kDeadline + 10;
  EXPECT_EQ(issue_read_permit(late_grant, 1, 0, good, kPageUrl, kNow, now, deadline)->deadline_ms, kDeadline);
}

// The three records that close_run_ledger compares with each other and with the ledger, kept
// together so that a row can spoil any one of them.
struct Closing {
  RunOutcomeRecord outcome;
  TerminalStatement statement;
  FinalProgressRecord progress;
};

// A run that settled 3 operations of 70 tokens and 9 cost, all on the first context.
Closing clean_closing(const RunBudgetLedger& ledger) {
  // Input and output are counted apart here but together in the ledger: 50 + 20 has to equal the
  // 70 tokens of the context entry and of the run. The second context's empty entry matches its
  // unused lease.
  const RunCounts counts{.operations = 3, .input_tokens = 50, .output_tokens = 20, .cost = 9};
  return {.outcome = {.run = ledger.config.run, .outcome_id = 77, .counts = counts, .sequence = 4},
          .statement = {.run = ledger.config.run,
                        .outcome_id = 77,
                        .counts = counts,
                        .contexts = {{.operations = 3, .tokens = 70, .cost = 9}, {}},
                        .completion_counters = {2, 2}},
          .progress = {.run = ledger.config.run, .outcome_id = 77, .state = kProgressFinished, .sequence = 4}};
}

// The run's totals and the lease's totals are separate fields, and closing checks both, so each
// amount is set twice. Changing one side only would end in status 3.
RunBudgetLedger settled_ledger() {
  RunBudgetLedger ledger = open_ledger();
  ledger.operations_settled = 3;
  ledger.tokens_used = 70;
  ledger.cost_used = 9;
  ledger.leases[0].operations_settled = 3;
  ledger.leases[0].tokens_used = 70;
  ledger.leases[0].cost_used = 9;
  return ledger;
}

// Each row starts from a closing that would succeed and breaks one thing, so the status names that
// check. Disagreement between outcome and statement gives 0, while a progress record from another
// run gives 5. The overflow row changes both counts alike to get past the equality check; kMax64 +
// 20 would wrap to 19, which also differs from 70, so answering 4 and not 3 shows that overflow is
// tested before the totals.
TEST(RunLedgerClosing, EachMismatchHandsTheLedgerBackWithItsStatus) {
  const struct {
    const char* name;
    void (*spoil)(RunBudgetLedger&, Closing&);
    std::uint8_t status;
  } rows[] = {
      {"run identity", [](RunBudgetLedger&, Closing& c) { c.outcome.run = {}; }, 0},
      {"statement names another outcome", [](RunBudgetLedger&, Closing& c) { c.statement.outcome_id = 78; }, 0},
      {"progress of another run", [](RunBudgetLedger&, Closing& c) { c.progress.run = {}; }, 5},
      {"counts", [](RunBudgetLedger&, Closing& c) { c.statement.counts.cost = 10; }, 0},
      {"navigations", [](RunBudgetLedger&, Closing& c) { c.statement.committed_navigations[3] = NavigationRecord{}; },
       0},
      {"closed", [](RunBudgetLedger& l, Closing&) { l.closed = true; }, 1},
      {"one pending effect", [](RunBudgetLedger& l, Closing&) { l.pending_effects.push_back({.sequence = 1}); }, 2},
      {"a pending navigation", [](RunBudgetLedger& l, Closing&) { l.pending_navigation = NavigationRecord{}; }, 2},
      {"token totals overflowing",
       [](RunBudgetLedger&, Closing& c) { c.outcome.counts.input_tokens = c.statement.counts.input_tokens = kMax64; },
       4},
      {"run totals differing", [](RunBudgetLedger& l, Closing&) { l.tokens_used = 71; }, 3},
      {"a context's usage differing", [](RunBudgetLedger&, Closing& c) { c.statement.contexts[1].operations = 1; }, 3},
      {"failure flag", [](RunBudgetLedger&, Closing& c) { c.progress.failed = true; }, 8},
      {"unfinished", [](RunBudgetLedger&, Closing& c) { c.progress.state = 2; }, 6},
      {"leftover work", [](RunBudgetLedger&, Closing& c) { c.progress.leftover_work = 1; }, 7},
      {"other sequence", [](RunBudgetLedger&, Closing& c) { c.progress.sequence = 5; }, 9},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = settled_ledger();
    Closing closing = clean_closing(ledger);
    row.spoil(ledger, closing);
    const RunBudgetLedger before = ledger;
    // The ledger is moved in, so on refusal the caller can only get it back through the error. It
    // is compared with the copy taken before the call, which includes the row's own spoiling.
    auto closed = close_run_ledger(std::move(ledger), closing.outcome, closing.statement, closing.progress);
    ASSERT_FALSE(closed) << row.name;
    EXPECT_EQ(closed.error().status, row.status) << row.name;
    EXPECT_EQ(closed.error().ledger, before) << row.name;
  }

  RunBudgetLedger ledger = settled_ledger();
  Closing closing = clean_closing(ledger);
  auto settled = close_run_ledger(std::move(ledger), closing.outcome, closing.statement, closing.progress);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->outcome.outcome_id, 77u);
  // The settled usage has nothing reserved or in flight, since pending work would have been
  // refused with status 2.
  EXPECT_EQ(settled->usage, (RunUsage{.tokens_used = 70, .cost_used = 9, .operations_settled = 3}));
  EXPECT_TRUE(settled->completion_counters_equal);
  // Unequal completion counters do not block the closing. The run still settles and the difference
  // is only reported in the result.
  closing.statement.completion_counters = {2, 3};
  EXPECT_FALSE(close_run_ledger(settled_ledger(), closing.outcome, closing.statement, closing.progress)
                   ->completion_counters_equal);
}

// The printed names must match the enumerators letter for letter, so renaming a variant means
// changing its text as well. Admitted has a name too, although it is not a refusal.
TEST(RunLedgerNames, RefusalsPrintTheirVariantNames) {
  EXPECT_EQ(policy_refusal_name(PolicyRefusal::NavigationState), "NavigationState");
  EXPECT_EQ(policy_refusal_name(PolicyRefusal::TaintReferenceLimit), "TaintReferenceLimit");
  EXPECT_EQ(policy_refusal_name(PolicyRefusal::GrantMissing), "GrantMissing");
  EXPECT_EQ(policy_refusal_name(PolicyRefusal::Admitted), "Admitted");
}

}  // namespace run_ledger_test
}  // namespace nomvel::agentic::agent_policy
