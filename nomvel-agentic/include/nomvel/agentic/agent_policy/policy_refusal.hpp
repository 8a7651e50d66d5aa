#pragma once
// The one-byte refusal every admission and settlement of a run's policy answers with. Operations that answer a single
// byte answer `Admitted` (39) on success; refusals are values the caller turns into a fault of the run.

#include <cstdint>
#include <string_view>

namespace nomvel::agentic::agent_policy {

enum class PolicyRefusal : std::uint8_t {
  NavigationState = 0,
  LeaseSet = 2,
  Lease = 3,
  CallReplay = 4,
  PendingCallLimit = 5,
  EffectPending = 6,
  PendingEffectLimit = 7,
  EffectActionPending = 8,
  OriginWritePending = 9,
  ModelCallPending = 10,
  EffectReplay = 11,
  EffectMissing = 12,
  EffectMismatch = 13,
  EffectAttemptReplay = 14,
  ContextNotAutomatable = 15,
  ModelSourceMissing = 16,
  CrossProfileDataEffect = 17,
  SettlementMismatch = 18,
  CallMissing = 19,
  ExpiredAuthority = 20,
  IdentityMismatch = 21,
  AccountStale = 22,
  SourceOutsideScope = 23,
  EffectOutsideScope = 24,
  Sensitivity = 25,
  PayloadMismatch = 26,
  EmptyRead = 27,
  ReadBaselineMissing = 28,
  EmptyDiff = 29,
  DiffBaselineMissing = 30,
  LocateBaselineMissing = 31,
  TaintLimit = 32,
  TaintReferenceLimit = 33,
  BudgetSpent = 34,
  BudgetAdmissionMismatch = 35,
  ProviderUsageExceeded = 36,
  ClockRegression = 37,
  GrantMissing = 38,
  Admitted = 39,
  // Not an answer yet: a resumable step answers it while the engine works, and is polled again.
  Pending = 40,
};

// The variant's name for debug output; "PolicyRefusal(1)" for the one byte no variant has.
std::string_view policy_refusal_name(PolicyRefusal refusal);

}  // namespace nomvel::agentic::agent_policy
