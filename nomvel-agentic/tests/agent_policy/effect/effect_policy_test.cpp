// The effect policy over a run of two contexts: the order of admission's checks and what each leaves behind, the
// reasons an effect is left to the person, the data-flow check, conflicts among pending effects, attempts,
// settlement and the permit digest beside its bytes written out by hand.

#include "nomvel/agentic/agent_policy/effect/effect_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "agent_policy/ledger_fixture.hpp"
#include "agent_protocol/sha256.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::agent_policy {
namespace effect_policy_test {

using namespace ledger_fixture;

constexpr ContextState kAutomatable{0, 0, 1, 0, 0, 12, 4};
constexpr std::uint8_t kEveryEffect = 0x7F;

// An action of `effect_class` on the first context's page.
observation::PreparedPageAction action_of(EffectClass effect_class) {
  observation::PreparedPageAction action{.target = {.identity = {.origin = parsed(kSiteRoot)}}};
  action.effect = effect_class;
  return action;
}

PreparedApproval approval(EffectClass effect_class = EffectClass::LocalWrite) {
  return {.action = action_of(effect_class),
          .identities = {page_identity(), page_identity()},
          .owner_id = kOwner,
          .page_reference = {0x0C},
          .target_key = id_of(0x0D),
          .target = TargetDetails{.node_key = id_of(0x0E), .reference = 3},
          .page_url = std::string(kPageUrl),
          .profile_id = kProfile,
          .source = record({3})};
}

EffectPermit permit_for(const PreparedApproval& approved) {
  return *prepare_effect_permit(approved, approved.page_url, approved.target, approved.action.effect);
}

EffectRequest request_for(std::uint64_t sequence, unsigned __int128 context = kFirstContext) {
  return {.context_id = context,
          .sequence = sequence,
          .now_ms = 1'500'000,
          .observed_at_ms = 1'490'000,
          .state = kAutomatable,
          .head = {.identities = {page_identity(), page_identity()}, .head_key = 0x5A}};
}

RunLedgerConfig effect_config() {
  RunLedgerConfig with = config();
  with.permitted_effects = kEveryEffect;
  for (ContextGrant& grant : with.grants) grant.flags = kEveryEffect;
  return with;
}

RunBudgetLedger effect_ledger() {
  RunBudgetLedger ledger = open_ledger(effect_config());
  ledger.run_sources.push_back(record({3}));
  return ledger;
}

PolicyRefusal refusal_of(const EffectAdmission& admission) {
  return std::holds_alternative<PolicyRefusal>(admission) ? std::get<PolicyRefusal>(admission)
                                                          : PolicyRefusal::Admitted;
}
std::optional<std::uint8_t> reason_of(const EffectAdmission& admission) {
  if (auto* left = std::get_if<EffectLeftToPerson>(&admission)) return left->reason;
  return std::nullopt;
}

TEST(EffectAdmissionOrder, TheFirstFailingStepAnswersAndNothingChangesBeforeTheSequenceIsTaken) {
  const struct {
    const char* name;
    void (*spoil)(RunBudgetLedger&, EffectRequest&);
    PolicyRefusal expected;
    bool sequence_taken;
  } rows[] = {
      {"a pending navigation on a closed ledger",
       [](RunBudgetLedger& l, EffectRequest&) {
         l.pending_navigation = NavigationRecord{};
         l.closed = true;
       },
       PolicyRefusal::NavigationState, false},
      {"closed", [](RunBudgetLedger& l, EffectRequest&) { l.closed = true; }, PolicyRefusal::Lease, false},
      {"four pending effects and a pending call",
       [](RunBudgetLedger& l, EffectRequest&) {
         l.pending_effects.resize(4);
         l.pending_calls.push_back({});
       },
       PolicyRefusal::PendingEffectLimit, false},
      {"a pending call", [](RunBudgetLedger& l, EffectRequest&) { l.pending_calls.push_back({}); },
       PolicyRefusal::ModelCallPending, false},
      {"the last sequence again", [](RunBudgetLedger& l, EffectRequest&) { l.last_effect_sequence = 5; },
       PolicyRefusal::EffectReplay, false},
      {"an unleased context", [](RunBudgetLedger&, EffectRequest& r) { r.context_id = 99; }, PolicyRefusal::LeaseSet,
       false},
      {"a missing grant", [](RunBudgetLedger& l, EffectRequest&) { l.config.grants.erase(l.config.grants.begin()); },
       PolicyRefusal::GrantMissing, true},
      {"now before not-before",
       [](RunBudgetLedger&, EffectRequest& r) { r.now_ms = r.observed_at_ms = kNotBefore - 1; },
       PolicyRefusal::ClockRegression, true},
      {"now before the observation", [](RunBudgetLedger&, EffectRequest& r) { r.now_ms = r.observed_at_ms - 1; },
       PolicyRefusal::ClockRegression, true},
      {"at the grant's expiry",
       [](RunBudgetLedger&, EffectRequest& r) {
         r.now_ms = 1'900'000;
         r.observed_at_ms = r.now_ms - 10;
       },
       PolicyRefusal::ExpiredAuthority, true},
      {"at the run's deadline",
       [](RunBudgetLedger& l, EffectRequest& r) {
         l.config.grants[0].expiry_ms = kDeadline + 100;
         r.now_ms = kDeadline;
         r.observed_at_ms = r.now_ms;
       },
       PolicyRefusal::ExpiredAuthority, true},
      {"an observation 30,001 ms old", [](RunBudgetLedger&, EffectRequest& r) { r.observed_at_ms = r.now_ms - 30'001; },
       PolicyRefusal::AccountStale, true},
      {"another identity block", [](RunBudgetLedger&, EffectRequest& r) { r.head.identities[1] = page_identity(2); },
       PolicyRefusal::IdentityMismatch, true},
      {"another owner", [](RunBudgetLedger& l, EffectRequest&) { l.config.owner_id = id_of(0x77); },
       PolicyRefusal::IdentityMismatch, true},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = effect_ledger();
    EffectRequest request = request_for(5);
    row.spoil(ledger, request);
    RunBudgetLedger before = ledger;
    EXPECT_EQ(refusal_of(admit_effect(ledger, request, approval(), permit_for(approval()))), row.expected) << row.name;
    if (row.sequence_taken) before.last_effect_sequence = 5;
    EXPECT_EQ(ledger, before) << row.name;
  }

  // An observation exactly 30,000 ms old is still fresh.
  RunBudgetLedger ledger = effect_ledger();
  EffectRequest request = request_for(5);
  request.observed_at_ms = request.now_ms - 30'000;
  EXPECT_TRUE(
      std::holds_alternative<EffectAdmitted>(admit_effect(ledger, request, approval(), permit_for(approval()))));
}

TEST(EffectAdmissionOrder, ASequenceIsUsedUpOnlyFromTheLeaseCheckOn) {
  RunBudgetLedger ledger = effect_ledger();
  EffectRequest late = request_for(3);
  late.now_ms = kDeadline;
  EXPECT_EQ(refusal_of(admit_effect(ledger, late, approval(), permit_for(approval()))),
            PolicyRefusal::ExpiredAuthority);
  EXPECT_EQ(refusal_of(admit_effect(ledger, request_for(3), approval(), permit_for(approval()))),
            PolicyRefusal::EffectReplay);

  EXPECT_EQ(refusal_of(admit_effect(ledger, request_for(4, 99), approval(), permit_for(approval()))),
            PolicyRefusal::LeaseSet);
  EXPECT_TRUE(
      std::holds_alternative<EffectAdmitted>(admit_effect(ledger, request_for(4), approval(), permit_for(approval()))));
}

TEST(EffectAdmissionIdentity, APermitMustBeTheApprovalsOwn) {
  const PreparedApproval approved = approval();
  EXPECT_FALSE(prepare_effect_permit(approved, approved.page_url, std::nullopt, approved.action.effect));
  const struct {
    const char* name;
    void (*spoil)(EffectPermit&);
  } rows[] = {
      {"another node key", [](EffectPermit& p) { p.details->node_key = id_of(0x44); }},
      {"a second reference", [](EffectPermit& p) { p.details->second_reference = 4; }},
      {"no target", [](EffectPermit& p) { p.details.reset(); }},
      {"another target reference", [](EffectPermit& p) { p.target[31] ^= 1; }},
      {"another class", [](EffectPermit& p) { p.effect_class = EffectClass::Read; }},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = effect_ledger();
    EffectPermit permit = permit_for(approved);
    row.spoil(permit);
    EXPECT_EQ(refusal_of(admit_effect(ledger, request_for(1), approved, permit)), PolicyRefusal::EffectMismatch)
        << row.name;
  }
}

TEST(EffectAdmissionState, OnlyTheAutomatableStateRunsByItself) {
  EXPECT_TRUE(context_automatable(kAutomatable));
  const struct {
    const char* name;
    ContextState state;
    bool person_may;
  } rows[] = {
      {"s2 zero", {0, 0, 0, 0, 0, 12, 4}, false},  {"s1 set", {0, 2, 1, 0, 0, 12, 4}, false},
      {"s4 bit 0", {0, 0, 1, 0, 1, 12, 4}, false}, {"s5 other", {0, 0, 1, 0, 0, 11, 4}, false},
      {"s6 other", {0, 0, 1, 0, 0, 12, 3}, false}, {"s1 bit 0: the person may act", {0, 1, 1, 0, 0, 12, 4}, true},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(context_automatable(row.state)) << row.name;
    RunBudgetLedger ledger = effect_ledger();
    EffectRequest request = request_for(1);
    request.state = row.state;
    const EffectAdmission admission = admit_effect(ledger, request, approval(), permit_for(approval()));
    if (row.person_may) {
      EXPECT_EQ(reason_of(admission), kLeftNotAutomatable) << row.name;
    } else {
      EXPECT_EQ(refusal_of(admission), PolicyRefusal::ContextNotAutomatable) << row.name;
    }
    EXPECT_TRUE(ledger.pending_effects.empty()) << row.name;
  }
}

TEST(EffectAdmissionReasons, ScopeAndPageLeaveTheEffectToThePerson) {
  const struct {
    const char* name;
    void (*spoil)(RunLedgerConfig&, PreparedApproval&, EffectRequest&);
    EffectClass effect_class;
    std::variant<std::uint8_t, PolicyRefusal> expected;
  } rows[] = {
      {"the approval's source not among the run's",
       [](RunLedgerConfig&, PreparedApproval& a, EffectRequest&) { a.source->locator.words[0] = 5; },
       EffectClass::LocalWrite, PolicyRefusal::ModelSourceMissing},
      {"an approval without a source record",
       [](RunLedgerConfig&, PreparedApproval& a, EffectRequest&) { a.source.reset(); }, EffectClass::LocalWrite,
       PolicyRefusal::ModelSourceMissing},
      {"profile outside the run",
       [](RunLedgerConfig& c, PreparedApproval&, EffectRequest&) { c.allowed_profiles = {}; }, EffectClass::LocalWrite,
       kLeftOutsideScope},
      {"source key outside the grant",
       [](RunLedgerConfig& c, PreparedApproval&, EffectRequest&) { c.grants[0].optional_ids = {source_id(1)}; },
       EffectClass::LocalWrite, kLeftOutsideScope},
      {"class missing from the run",
       [](RunLedgerConfig& c, PreparedApproval&, EffectRequest&) { c.permitted_effects = 0x7D; },
       EffectClass::LocalWrite, kLeftOutsideScope},
      {"class missing from the grant",
       [](RunLedgerConfig& c, PreparedApproval&, EffectRequest&) { c.grants[0].flags = 0x7D; }, EffectClass::LocalWrite,
       kLeftOutsideScope},
      {"page sensitivity 2",
       [](RunLedgerConfig& c, PreparedApproval& a, EffectRequest&) {
         c.sensitivity_ceiling = c.grants[0].level = 2;
         a.page_sensitivity = kForbiddenSource;
       },
       EffectClass::LocalWrite, kLeftOutsideScope},
      {"capability boundary inside every scope", [](RunLedgerConfig&, PreparedApproval&, EffectRequest&) {},
       EffectClass::CapabilityBoundary, kLeftCapabilityBoundary},
      {"a local write on another page than the target's",
       [](RunLedgerConfig&, PreparedApproval& a, EffectRequest&) { a.page_url = std::string(kSiteRoot); },
       EffectClass::LocalWrite, kLeftOtherPage},
      {"the same read on another page",
       [](RunLedgerConfig&, PreparedApproval& a, EffectRequest&) { a.page_url = std::string(kSiteRoot); },
       EffectClass::Read, PolicyRefusal::Admitted},
  };
  for (const auto& row : rows) {
    RunLedgerConfig with = effect_config();
    PreparedApproval approved = approval(row.effect_class);
    EffectRequest request = request_for(1);
    row.spoil(with, approved, request);
    RunBudgetLedger ledger = open_ledger(with);
    ledger.run_sources.push_back(record({3}));
    // The permit stays on the page the effect acts on.
    EffectPermit permit = permit_for(approved);
    permit.page_url = std::string(kPageUrl);
    RunBudgetLedger before = ledger;
    before.last_effect_sequence = request.sequence;
    const EffectAdmission admission = admit_effect(ledger, request, approved, permit);
    if (auto* reason = std::get_if<std::uint8_t>(&row.expected)) {
      EXPECT_EQ(reason_of(admission), *reason) << row.name;
    } else {
      EXPECT_EQ(refusal_of(admission), std::get<PolicyRefusal>(row.expected)) << row.name;
    }
    // Past the lease check an answer other than admission has used up the sequence and nothing else.
    if (!std::holds_alternative<EffectAdmitted>(admission)) EXPECT_EQ(ledger, before) << row.name;
  }
}

TEST(EffectData, RecordsFeedingAnEffectNeedItsProfileScopeAndAllowance) {
  const RunLedgerConfig run = effect_config();
  const ContextGrant& grant = run.grants[0];
  const PreparedApproval approved = approval();
  const EffectPermit permit = permit_for(approved);
  EXPECT_EQ(check_effect_data(run, grant, {}, approved, permit, std::nullopt), EffectDataCheck{});

  SourceRecord other_profile = record({1});
  other_profile.identity.ids[2] = id_of(0x99);
  SourceRecord forbidden = record({1});
  forbidden.sensitivity = kForbiddenSource;
  SourceRecord unlisted = record({1}, "https://elsewhere.example.net/");
  SourceRecord keyed = record({1}, kSiteRoot);
  keyed.source_key = 8;
  const struct {
    const char* name;
    SourceRecord record;
    EffectDataCheck expected;
  } rows[] = {
      {"another profile", other_profile, {.refusal = PolicyRefusal::CrossProfileDataEffect}},
      {"sensitivity 2", forbidden, {.refusal = PolicyRefusal::GrantMissing}},
      {"outside the grant's lists", unlisted, {.reason = kLeftOutsideScope}},
      {"same page, same key", record({1}), {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(check_effect_data(run, grant, std::span(&row.record, 1), approved, permit, std::nullopt), row.expected)
        << row.name;
  }

  RunLedgerConfig keyed_run = run;
  keyed_run.allowed_sources = {std::nullopt, SourceKey{8}};
  keyed_run.grants[0].optional_ids = {std::nullopt, source_id(8)};
  const ContextGrant& keyed_grant = keyed_run.grants[0];
  EXPECT_EQ(check_effect_data(keyed_run, keyed_grant, std::span(&keyed, 1), approved, permit, std::nullopt),
            (EffectDataCheck{.reason = kLeftUnallowedDataFlow}));
  const PreparedApproval reading = approval(EffectClass::Read);
  EXPECT_EQ(check_effect_data(keyed_run, keyed_grant, std::span(&keyed, 1), reading, permit_for(reading), std::nullopt),
            EffectDataCheck{});
  const DataFlowAllowance allowance{.url = std::string(kSiteRoot),
                                    .source_key = 8,
                                    .effect_source_key = std::nullopt,
                                    .max_sensitivity = kPublicSource,
                                    .effect_classes = effect_bit(EffectClass::LocalWrite)};
  keyed_run.data_flows = {allowance};
  EXPECT_EQ(check_effect_data(keyed_run, keyed_grant, std::span(&keyed, 1), approved, permit, std::nullopt),
            EffectDataCheck{});
  keyed_run.data_flows[0].effect_classes = effect_bit(EffectClass::ExternalWrite);
  EXPECT_EQ(check_effect_data(keyed_run, keyed_grant, std::span(&keyed, 1), approved, permit, std::nullopt),
            (EffectDataCheck{.reason = kLeftUnallowedDataFlow}));
}

// An approval on another target of the same page.
PreparedApproval second_target(EffectClass effect_class) {
  PreparedApproval other = approval(effect_class);
  other.target_key = id_of(0x1D);
  return other;
}

TEST(EffectConflicts, PendingEffectsOnOneTargetOrOneExternalPageExcludeEachOther) {
  const struct {
    const char* name;
    PreparedApproval first;
    PreparedApproval second;
    PolicyRefusal expected;
  } rows[] = {
      {"one target twice", approval(), approval(), PolicyRefusal::EffectActionPending},
      {"two external classes on one page", approval(EffectClass::Purchase), second_target(EffectClass::ExternalWrite),
       PolicyRefusal::OriginWritePending},
      {"a local write beside an external write", approval(EffectClass::LocalWrite),
       second_target(EffectClass::ExternalWrite), PolicyRefusal::Admitted},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = effect_ledger();
    ASSERT_TRUE(
        std::holds_alternative<EffectAdmitted>(admit_effect(ledger, request_for(1), row.first, permit_for(row.first))))
        << row.name;
    RunBudgetLedger before = ledger;
    before.last_effect_sequence = 2;
    const EffectAdmission second = admit_effect(ledger, request_for(2), row.second, permit_for(row.second));
    EXPECT_EQ(refusal_of(second), row.expected) << row.name;
    if (!std::holds_alternative<EffectAdmitted>(second)) EXPECT_EQ(ledger, before) << row.name;
  }
  EXPECT_EQ(pending_external_effects([] {
              RunBudgetLedger ledger = effect_ledger();
              admit_effect(ledger, request_for(1), second_target(EffectClass::Destructive),
                           permit_for(second_target(EffectClass::Destructive)));
              return ledger;
            }()),
            1u);

  RunBudgetLedger spent = effect_ledger();
  spent.operations_settled = 40;
  RunBudgetLedger spent_before = spent;
  spent_before.last_effect_sequence = 1;
  EXPECT_EQ(refusal_of(admit_effect(spent, request_for(1), approval(), permit_for(approval()))),
            PolicyRefusal::BudgetSpent);
  EXPECT_EQ(spent, spent_before);
  RunBudgetLedger grant_spent = effect_ledger();
  grant_spent.leases[0].operations_settled = 10;
  EXPECT_EQ(refusal_of(admit_effect(grant_spent, request_for(1), approval(), permit_for(approval()))),
            PolicyRefusal::BudgetSpent);
}

struct Admitted {
  RunBudgetLedger ledger;
  EffectAdmitted admitted;
};
Admitted admitted_effect() {
  RunBudgetLedger ledger = effect_ledger();
  EffectAdmission admission = admit_effect(ledger, request_for(1), approval(), permit_for(approval()));
  return {std::move(ledger), std::get<EffectAdmitted>(admission)};
}
EffectAttemptRequest attempt_for(const EffectAdmitted& admitted) {
  return {.sequence = admitted.sequence,
          .head = request_for(1).head,
          .binding = admitted.binding,
          .effect_class = admitted.effect_class};
}
LivePageCheck live_page(std::uint64_t attempt) {
  return {.attempt_sequence = attempt,
          .now_ms = 1'500'000,
          .observed_at_ms = 1'495'000,
          .identities = {page_identity(), page_identity()},
          .state = kAutomatable};
}
EffectSettlement settlement_for(const EffectAttemptTicket& ticket) {
  return {.sequence = ticket.sequence,
          .attempt_sequence = ticket.attempt_sequence,
          .head = request_for(1).head,
          .binding = ticket.binding};
}

TEST(EffectAttempts, MismatchesCloseTheLedgerAndAChangedPageDropsTheEffect) {
  const struct {
    const char* name;
    void (*spoil)(RunBudgetLedger&, EffectAttemptRequest&, LivePageCheck&);
    PolicyRefusal expected;
    bool closes;
    bool removes;
  } rows[] = {
      {"an unknown sequence", [](RunBudgetLedger&, EffectAttemptRequest& a, LivePageCheck&) { a.sequence = 9; },
       PolicyRefusal::EffectMissing, true, false},
      {"another digest",
       [](RunBudgetLedger&, EffectAttemptRequest& a, LivePageCheck&) { a.binding.permit_digest[0] ^= 1; },
       PolicyRefusal::SettlementMismatch, true, false},
      {"an attempt not above the last",
       [](RunBudgetLedger& l, EffectAttemptRequest&, LivePageCheck&) { l.last_attempt_sequence = 7; },
       PolicyRefusal::EffectAttemptReplay, true, false},
      {"the page is no longer the target",
       [](RunBudgetLedger&, EffectAttemptRequest&, LivePageCheck& p) { p.identities[0] = page_identity(4); },
       PolicyRefusal::IdentityMismatch, false, true},
      {"not automatable", [](RunBudgetLedger&, EffectAttemptRequest&, LivePageCheck& p) { p.state[5] = 1; },
       PolicyRefusal::ContextNotAutomatable, false, true},
      {"before the observation",
       [](RunBudgetLedger&, EffectAttemptRequest&, LivePageCheck& p) { p.observed_at_ms = p.now_ms + 1; },
       PolicyRefusal::ClockRegression, false, true},
      {"past the deadline", [](RunBudgetLedger&, EffectAttemptRequest&, LivePageCheck& p) { p.now_ms = 1'900'000; },
       PolicyRefusal::ExpiredAuthority, false, true},
      {"a stale observation",
       [](RunBudgetLedger&, EffectAttemptRequest&, LivePageCheck& p) { p.observed_at_ms = p.now_ms - 30'001; },
       PolicyRefusal::AccountStale, false, true},
  };
  for (const auto& row : rows) {
    auto [ledger, admitted] = admitted_effect();
    EffectAttemptRequest attempt = attempt_for(admitted);
    LivePageCheck live = live_page(7);
    row.spoil(ledger, attempt, live);
    auto ticket = begin_effect_attempt(ledger, attempt, approval(), live);
    ASSERT_FALSE(ticket) << row.name;
    EXPECT_EQ(ticket.error(), row.expected) << row.name;
    EXPECT_EQ(ledger.closed, row.closes) << row.name;
    EXPECT_EQ(ledger.pending_effects.empty(), row.removes) << row.name;
  }

  auto [ledger, admitted] = admitted_effect();
  auto ticket = begin_effect_attempt(ledger, attempt_for(admitted), approval(), live_page(7));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->attempt_sequence, 7u);
  EXPECT_EQ(ledger.pending_effects[0].attempt, 7u);
  EXPECT_EQ(begin_effect_attempt(ledger, attempt_for(admitted), approval(), live_page(8)),
            std::unexpected(PolicyRefusal::SettlementMismatch));
  EXPECT_TRUE(ledger.closed);
}

TEST(EffectSettlementTest, SettlingCountsOneOperationAndMismatchesClose) {
  const struct {
    const char* name;
    void (*spoil)(RunBudgetLedger&, EffectSettlement&);
    PolicyRefusal expected;
  } rows[] = {
      {"an unknown sequence", [](RunBudgetLedger&, EffectSettlement& s) { s.sequence = 9; },
       PolicyRefusal::EffectMissing},
      {"another permit digest", [](RunBudgetLedger&, EffectSettlement& s) { s.binding.permit_digest[3] ^= 1; },
       PolicyRefusal::SettlementMismatch},
      {"another attempt", [](RunBudgetLedger&, EffectSettlement& s) { s.attempt_sequence = 8; },
       PolicyRefusal::SettlementMismatch},
      {"the run's counter at its maximum",
       [](RunBudgetLedger& l, EffectSettlement&) { l.operations_settled = std::numeric_limits<std::uint32_t>::max(); },
       PolicyRefusal::GrantMissing},
      {"the lease's counter at its maximum",
       [](RunBudgetLedger& l, EffectSettlement&) {
         l.leases[0].operations_settled = std::numeric_limits<std::uint32_t>::max();
       },
       PolicyRefusal::GrantMissing},
  };
  for (const auto& row : rows) {
    auto [ledger, admitted] = admitted_effect();
    auto ticket = begin_effect_attempt(ledger, attempt_for(admitted), approval(), live_page(7));
    ASSERT_TRUE(ticket) << row.name;
    EffectSettlement settlement = settlement_for(*ticket);
    row.spoil(ledger, settlement);
    EXPECT_EQ(settle_effect(ledger, settlement, 1, 0), std::unexpected(row.expected)) << row.name;
    EXPECT_TRUE(ledger.closed) << row.name;
  }

  auto [ledger, admitted] = admitted_effect();
  auto ticket = begin_effect_attempt(ledger, attempt_for(admitted), approval(), live_page(7));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(settle_effect_checked(ledger, settlement_for(*ticket), approval(EffectClass::Purchase), 1),
            std::unexpected(PolicyRefusal::SettlementMismatch));
  auto [good, good_admitted] = admitted_effect();
  auto good_ticket = begin_effect_attempt(good, attempt_for(good_admitted), approval(), live_page(7));
  auto settled = settle_effect_checked(good, settlement_for(*good_ticket), approval(), 15);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->value, 1);
  EXPECT_EQ(settled->outcome, 15);
  EXPECT_TRUE(good.pending_effects.empty());
  EXPECT_EQ(good.operations_settled, 1u);
  EXPECT_EQ(good.leases[0].operations_settled, 1u);
  EXPECT_FALSE(good.closed);
}

TEST(EffectOutcomes, FailureCodesMapToTheirOutcomeBytes) {
  const struct {
    OutcomeSource source;
    std::uint8_t failure;
    std::uint8_t outcome;
  } rows[] = {
      {OutcomeSource::ActionFailure, 1, 1},  {OutcomeSource::ActionFailure, 5, 15},
      {OutcomeSource::ActionFailure, 6, 15}, {OutcomeSource::ActionFailure, 7, 16},
      {OutcomeSource::ActionFailure, 0, 16}, {OutcomeSource::WaitFailure, 7, 15},
      {OutcomeSource::WaitFailure, 8, 15},   {OutcomeSource::WaitFailure, 1, 16},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(settlement_outcome_for(row.source, row.failure), row.outcome) << int(row.failure);
  }
  EXPECT_EQ(settlement_outcome_for(std::optional<std::uint8_t>{3}), 3);
  EXPECT_EQ(settlement_outcome_for(std::nullopt), 16);
}

TEST(EffectClassReader, ReadsTheSevenWireNamesOnly) {
  auto read = json::read<EffectClass>(R"("Read")", json::work_conventions);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "unknown variant `Read`, expected one of `read`, `local_write`, `external_write`, `communication`, "
            "`purchase`, `destructive`, `capability_boundary`");
  const std::string text = R"("capability_boundary")";
  EXPECT_EQ(json::read_bytes<EffectClass>(std::as_bytes(std::span(text)), json::work_conventions),
            EffectClass::CapabilityBoundary);
}

std::string sha256_of(std::string_view bytes) {
  agent_protocol::Sha256 hash;
  hash.bytes(bytes);
  const auto digest = hash.finish();
  return std::string(digest.begin(), digest.end());
}

TEST(EffectPermitDigest, MatchesItsBytesWrittenOutByHand) {
  RunLedgerConfig run = effect_config();
  run.run.ids = {1, 2, 3};
  PreparedApproval approved = approval();
  approved.target->second_reference = 0x0102;
  approved.page_url = "https://a.example/";
  const EffectPermit permit = permit_for(approved);
  EffectRequest request = request_for(9);
  request.observed_at_ms = 0x10;

  const std::string identity = unhex(
      "00000000000000000000000000000001 000000000000000000000000000000a0 000000000000000000000000000000b0 01 "
      "0000000000000001 0000000000000002 0000000000000003 0000000000000004 0000000000000005");
  const std::string head = std::string("nomvel.agent-policy.effect-permit.v001") + '\0' +
                           unhex(
                               "00000000000000000000000000000001 00000000000000000000000000000002 "
                               "0000000000000009 "
                               "0000000000000000000000000000000b 00000000000000000000000000000001 "
                               "0000000000000000000000000000005a 00 0000000000000010") +
                           identity + unhex("0c000000000000000000000000000000 0000000000000000000000000000000d 02");
  const std::string tail = unhex("0000000000000012") + "https://a.example/" + unhex("0000000000000000");
  const std::string with_target = head + unhex("01 0000000000000000000000000000000e 0003 0102") + tail;
  EXPECT_EQ(effect_permit_digest(run, request, kFirstGrant, approved, permit, {}), [&] {
    PolicyDigest expected{};
    const std::string digest = sha256_of(with_target);
    std::copy(digest.begin(), digest.end(), expected.begin());
    return expected;
  }());

  approved.target.reset();
  const EffectPermit untargeted = permit_for(approved);
  PolicyDigest expected{};
  const std::string digest = sha256_of(head + unhex("00") + tail);
  std::copy(digest.begin(), digest.end(), expected.begin());
  EXPECT_EQ(effect_permit_digest(run, request, kFirstGrant, approved, untargeted, {}), expected);
}

}  // namespace effect_policy_test
}  // namespace nomvel::agentic::agent_policy
