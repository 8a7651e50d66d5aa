#include "nomvel/agentic/agent_protocol/turn_settlement.hpp"

#include <utility>

namespace nomvel::agentic::agent_protocol {

namespace {

struct SettlementRow {
  std::uint8_t kind;
  std::uint8_t phase;  // 0: the call record's own
};
constexpr std::array<SettlementRow, kPreparedCallVariants> kSettlementRows = {
    {{0, 2}, {1, 3}, {5, 0}, {2, 5}, {3, 6}, {4, 7}}};

constexpr bool settlement_phase_known(std::uint8_t phase) {
  return phase == 2 || phase == 3 || phase == 5 || phase == 6 || phase == 7;
}

// The committed entry must be the call's own admission under its kind with its usage. The agent turns' phases (2, 3)
// were admitted with the turn's estimate, so that must have been committed too.
bool settlement_consistent(const PreparedCall& call, const SettledAdmission& entry, std::uint8_t kind,
                           std::uint8_t phase) {
  if (!settlement_phase_known(phase)) return false;
  if (entry.admission.turn != call.turn.admission.turn ||
      entry.admission.reservation != call.turn.admission.reservation || entry.kind != kind ||
      entry.usage != call.usage) {
    return false;
  }
  if (phase == 2 || phase == 3) {
    return entry.admission.estimated_tokens == call.turn.admission.estimated_tokens &&
           entry.admission.estimated_tokens == call.turn.estimate.count;
  }
  return true;
}

AbandonedCall settlement_abandon(PreparedCall call, RunBudgetLedger& ledger, AbandonOutcome released) {
  const std::uint8_t answer = ledger.release_admission(call.turn.admission);
  if (answer == provider_transport::kAdmissionReleased) return AbandonedCall{.outcome = released, .fault = std::nullopt};
  return AbandonedCall{.outcome = AbandonOutcome::Refused, .fault = TurnFault{kStateFaultClass, answer}};
}

}  // namespace

std::optional<std::uint8_t> prepared_call_ledger_kind(std::uint8_t variant) {
  if (variant >= kPreparedCallVariants) return std::nullopt;
  return kSettlementRows[variant].kind;
}

std::expected<SettledCall, TurnFault> settle_prepared_turn(PreparedCall call, RunBudgetLedger& ledger) {
  if (call.variant >= kPreparedCallVariants) return std::unexpected(TurnFault{kBuildFaultClass, 0});
  const SettlementRow row = kSettlementRows[call.variant];
  auto entry = ledger.settle_admission(call.turn.admission, row.kind, call.usage);
  if (!entry) return std::unexpected(TurnFault{kStateFaultClass, entry.error()});
  if (call.status == kCallStatusPending) return std::unexpected(TurnFault{entry->answer[0], entry->answer[1]});
  const std::uint8_t phase = row.phase != 0 ? row.phase : call.call_phase;
  SettledCall settled{.observation = std::move(call.turn.observation),
                      .estimate = std::move(call.turn.estimate),
                      .usage = call.usage,
                      .phase = phase};
  if (settlement_consistent(call, *entry, row.kind, phase)) {
    settled.entry = *entry;
    settled.settlement = kCallSettled;
  }
  settled.state = std::move(call.turn.state);
  return settled;
}

AbandonedCall abandon_prepared_turn(PreparedCall call, RunBudgetLedger& ledger) {
  return settlement_abandon(std::move(call), ledger, AbandonOutcome::Released);
}

AbandonedCall abandon_prepared_turn_quietly(PreparedCall call, RunBudgetLedger& ledger) {
  return settlement_abandon(std::move(call), ledger, AbandonOutcome::Quiet);
}

std::expected<TurnContextView, std::uint8_t> turn_context_view(const TurnContextState& state) {
  const std::uint8_t a = state.a, b = state.b;
  bool admitted;
  if (b == 4) {
    admitted = a == 0 || a == 1;
  } else if (a == 4) {
    admitted = true;
  } else {
    admitted = !(b == 2 || b == 3 || a == 2 || (b == 0 && (a == 3 || a > 4)));
  }
  if (!admitted) return std::unexpected(kTurnContextRefused);
  return TurnContextView{.context_id = state.context_id,
                         .decision_index = state.decision_index,
                         .call_count = state.call_count,
                         .call_reference = state.call_reference};
}

PendingCallRecord record_pending_call(PreparedBoundedRequest prepared) {
  PendingCallRecord record{.state = std::move(prepared.state),
                           .body = std::move(prepared.request.body),
                           .admission = prepared.admission};
  return record;
}

}  // namespace nomvel::agentic::agent_protocol
