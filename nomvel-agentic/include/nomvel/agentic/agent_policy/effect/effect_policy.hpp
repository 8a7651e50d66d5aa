#pragma once
// Whether a page action's effect may run by itself now, must be left to the person, or is refused; and the guard on
// its one execution attempt and its settlement. An admitted effect stays pending in the run's ledger, bound to a
// digest of everything it was admitted on, until it is settled or its attempt finds the page changed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "nomvel/agentic/agent_policy/run_ledger.hpp"
#include "nomvel/agentic/observation/semantic_approval.hpp"

namespace nomvel::agentic::agent_policy {

// The seven state bytes of a context, s0 to s6.
using ContextState = std::array<std::uint8_t, 7>;
// Automated action needs s2 set, s1 clear, bit 0 of s4 clear, s5 = 12 and s6 = 4.
bool context_automatable(const ContextState& state);
// Bit 0 of s1: the person may act on the page.
constexpr bool person_may_act(const ContextState& state) { return (state[1] & 1) != 0; }

using observation::TargetDetails;
// The page model's approval of the action's target; the effect policy reads its identity blocks, owner, references,
// target, page URL, profile, source record and sensitivity, and the action's class.
using PreparedApproval = observation::PreparedApproval;

struct EffectPermit {
  ObservationIdentity identity{};
  std::string page_url{};
  TargetReference target{};
  std::optional<TargetDetails> details{};
  EffectClass effect_class = EffectClass::Read;
  friend bool operator==(const EffectPermit&, const EffectPermit&) = default;
};

// None unless the target details are the approval's.
std::optional<EffectPermit> prepare_effect_permit(const PreparedApproval& approval, std::string page_url,
                                                  const std::optional<TargetDetails>& details,
                                                  EffectClass effect_class);
bool permit_matches_approval(const EffectPermit& permit, const PreparedApproval& approval);

struct EffectRequest {
  unsigned __int128 context_id = 0;
  std::uint64_t sequence = 0;
  std::uint64_t now_ms = 0;
  std::uint64_t observed_at_ms = 0;
  ContextState state{};
  EffectRequestHead head{};
};

bool url_allowed_for_grant(const RunLedgerConfig& config, const ContextGrant& grant, std::string_view url);
bool effect_within_scope(const RunLedgerConfig& config, const ContextGrant& grant, const EffectRequest& request,
                         const PreparedApproval& approval, const EffectPermit& permit);
bool effect_source_known(std::span<const SourceRecord> run_sources, const PreparedApproval& approval);

inline constexpr std::uint8_t kLeftNotAutomatable = 0;
inline constexpr std::uint8_t kLeftCapabilityBoundary = 1;
inline constexpr std::uint8_t kLeftOutsideScope = 2;
inline constexpr std::uint8_t kLeftUnallowedDataFlow = 3;
inline constexpr std::uint8_t kLeftOtherPage = 4;

// A refusal (17, 38), a reason to leave the effect to the person (2, 3), or 39 to go on.
struct EffectDataCheck {
  PolicyRefusal refusal = PolicyRefusal::Admitted;
  std::optional<std::uint8_t> reason{};
  friend bool operator==(const EffectDataCheck&, const EffectDataCheck&) = default;
};
EffectDataCheck check_effect_data(const RunLedgerConfig& config, const ContextGrant& grant,
                                  std::span<const SourceRecord> run_sources, const PreparedApproval& approval,
                                  const EffectPermit& permit, const SourceKey& permit_key);

struct EffectAdmitted {
  RunIdentity run{};
  EffectBinding binding{};
  std::uint64_t sequence = 0;
  std::optional<TargetDetails> details{};
  EffectClass effect_class = EffectClass::Read;
  friend bool operator==(const EffectAdmitted&, const EffectAdmitted&) = default;
};
struct EffectLeftToPerson {
  std::uint8_t reason = 0;
  EffectClass effect_class = EffectClass::Read;
  ObservationIdentity target_identity{};
  RunIdentity run{};
  unsigned __int128 grant_key = 0;
  friend bool operator==(const EffectLeftToPerson&, const EffectLeftToPerson&) = default;
};
using EffectAdmission = std::variant<EffectAdmitted, EffectLeftToPerson, PolicyRefusal>;

EffectAdmission admit_effect(RunBudgetLedger& ledger, const EffectRequest& request, const PreparedApproval& approval,
                             const EffectPermit& permit);

struct EffectAttemptRequest {
  std::uint64_t sequence = 0;
  EffectRequestHead head{};
  EffectBinding binding{};
  EffectClass effect_class = EffectClass::Read;
};
struct LivePageCheck {
  std::uint64_t attempt_sequence = 0;
  std::uint64_t now_ms = 0;
  std::uint64_t observed_at_ms = 0;
  std::array<ObservationIdentity, 2> identities{};
  ContextState state{};
};
struct EffectAttemptTicket {
  RunIdentity run{};
  EffectBinding binding{};
  std::uint64_t sequence = 0;
  std::uint64_t attempt_sequence = 0;
  EffectClass effect_class = EffectClass::Read;
  friend bool operator==(const EffectAttemptTicket&, const EffectAttemptTicket&) = default;
};

std::expected<EffectAttemptTicket, PolicyRefusal> begin_effect_attempt(RunBudgetLedger& ledger,
                                                                       const EffectAttemptRequest& attempt,
                                                                       const PreparedApproval& approval,
                                                                       const LivePageCheck& live);

struct EffectSettlement {
  std::uint64_t sequence = 0;
  std::uint64_t attempt_sequence = 0;
  EffectRequestHead head{};
  EffectBinding binding{};
};
struct SettledEffect {
  EffectRequestHead head{};
  EffectBinding binding{};
  std::uint64_t sequence = 0;
  std::uint64_t attempt_sequence = 0;
  EffectClass effect_class = EffectClass::Read;
  std::uint8_t value = 0;
  std::uint8_t outcome = 0;
  friend bool operator==(const SettledEffect&, const SettledEffect&) = default;
};

std::expected<SettledEffect, PolicyRefusal> settle_effect(RunBudgetLedger& ledger, const EffectSettlement& settlement,
                                                          std::uint8_t value, std::uint8_t outcome);
// The settlement's effect must be of the approval's class and on its target; settled with value 1.
std::expected<SettledEffect, PolicyRefusal> settle_effect_checked(RunBudgetLedger& ledger,
                                                                  const EffectSettlement& settlement,
                                                                  const PreparedApproval& approval,
                                                                  std::uint8_t outcome);

// The outcome byte a failed execution is settled with. The action runner's failure codes, the page wait's failure
// codes, and an outcome some callers already hold.
enum class OutcomeSource : std::uint8_t { ActionFailure, WaitFailure };
std::uint8_t settlement_outcome_for(OutcomeSource source, std::uint8_t failure);
std::uint8_t settlement_outcome_for(std::optional<std::uint8_t> outcome);

PolicyDigest effect_permit_digest(const RunLedgerConfig& config, const EffectRequest& request,
                                  unsigned __int128 grant_key, const PreparedApproval& approval,
                                  const EffectPermit& permit, std::span<const SourceRecord> run_sources);

}  // namespace nomvel::agentic::agent_policy
