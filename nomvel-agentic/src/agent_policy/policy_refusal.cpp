#include "nomvel/agentic/agent_policy/policy_refusal.hpp"

#include <array>

namespace nomvel::agentic::agent_policy {

std::string_view policy_refusal_name(PolicyRefusal refusal) {
  static constexpr std::array<std::string_view, 41> kNames{
      "NavigationState",
      "PolicyRefusal(1)",
      "LeaseSet",
      "Lease",
      "CallReplay",
      "PendingCallLimit",
      "EffectPending",
      "PendingEffectLimit",
      "EffectActionPending",
      "OriginWritePending",
      "ModelCallPending",
      "EffectReplay",
      "EffectMissing",
      "EffectMismatch",
      "EffectAttemptReplay",
      "ContextNotAutomatable",
      "ModelSourceMissing",
      "CrossProfileDataEffect",
      "SettlementMismatch",
      "CallMissing",
      "ExpiredAuthority",
      "IdentityMismatch",
      "AccountStale",
      "SourceOutsideScope",
      "EffectOutsideScope",
      "Sensitivity",
      "PayloadMismatch",
      "EmptyRead",
      "ReadBaselineMissing",
      "EmptyDiff",
      "DiffBaselineMissing",
      "LocateBaselineMissing",
      "TaintLimit",
      "TaintReferenceLimit",
      "BudgetSpent",
      "BudgetAdmissionMismatch",
      "ProviderUsageExceeded",
      "ClockRegression",
      "GrantMissing",
      "Admitted",
      "Pending",
  };
  const auto index = static_cast<std::size_t>(refusal);
  return index < kNames.size() ? kNames[index] : "PolicyRefusal(?)";
}

}  // namespace nomvel::agentic::agent_policy
