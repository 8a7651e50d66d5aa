#pragma once
// The two endings of a prepared model call's ledger admission: settling commits it under the call's kind number,
// abandoning releases it. Also the check that a context may start a call at all, and the move of a prepared
// bounded-prompt request into the controller's pending call. The prepared call is taken by value in every case, so
// its owned texts, route and turn state never outlive the ending.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "nomvel/agentic/agent_protocol/turn_fault.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"

namespace nomvel::agentic::agent_protocol {

using provider_transport::AgentCallUsage;
using provider_transport::SettledAdmission;

inline constexpr std::uint8_t kPreparedCallVariants = 6;
// The state of a settled call record that a failed consistency check leaves, and of one that is settled.
inline constexpr std::uint8_t kCallUnsettled = 3;
inline constexpr std::uint8_t kCallSettled = 4;
// A call recorded with this status is pending, never a finished call to settle.
inline constexpr std::uint8_t kCallStatusPending = 5;
inline constexpr std::uint8_t kPendingCallPhase = 3;

// A prepared call of one of the six variants, with what the transport recorded of it.
struct PreparedCall {
  std::uint8_t variant = 0;
  PreparedTurn turn{};
  AgentCallUsage usage{};
  std::uint8_t status = 0;
  // Variant 2's follow-up phase is the call record's own.
  std::uint8_t call_phase = 0;
};

// Variants 0-5 commit under kinds 0, 1, 5, 2, 3, 4; none for another variant.
std::optional<std::uint8_t> prepared_call_ledger_kind(std::uint8_t variant);

struct SettledCall {
  TurnState state{};
  SettledAdmission entry{};  // left empty while unsettled
  TextBinding observation{};
  TextBinding estimate{};
  AgentCallUsage usage{};
  std::uint8_t phase = 0;
  std::uint8_t settlement = kCallUnsettled;
};

// (6, 19) or (6, 35) when the ledger refuses; the ledger's two answer bytes for a call recorded as pending; a record
// in state 3 when the committed entry disagrees with what the call recorded. Another variant is (5, 0).
std::expected<SettledCall, TurnFault> settle_prepared_turn(PreparedCall call, RunBudgetLedger& ledger);

enum class AbandonOutcome : std::uint8_t { Quiet = 1, Released = 2, Refused = 3 };
struct AbandonedCall {
  AbandonOutcome outcome = AbandonOutcome::Released;
  std::optional<TurnFault> fault;  // (6, the ledger's answer) when refused
};
AbandonedCall abandon_prepared_turn(PreparedCall call, RunBudgetLedger& ledger);
AbandonedCall abandon_prepared_turn_quietly(PreparedCall call, RunBudgetLedger& ledger);

// The context's two state bytes with what a call started from it copies.
struct TurnContextState {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  unsigned __int128 context_id = 0;
  std::uint64_t decision_index = 0;
  std::uint64_t call_count = 0;
  std::array<std::uint8_t, 48> call_reference{};
};
struct TurnContextView {
  unsigned __int128 context_id = 0;
  std::uint64_t decision_index = 0;
  std::uint64_t call_count = 0;
  std::array<std::uint8_t, 48> call_reference{};
  friend bool operator==(const TurnContextView&, const TurnContextView&) = default;
};
inline constexpr std::uint8_t kTurnContextRefused = 5;
// Read as one truth table: B = 4 admits exactly A of 0 or 1; otherwise A = 4 admits; otherwise B of 2 or 3, A = 2,
// or B = 0 with A = 3 or A above 4 refuse; every other pair admits.
std::expected<TurnContextView, std::uint8_t> turn_context_view(const TurnContextState& state);

// A bounded-prompt request prepared with its admission, and the observation text it was built from.
struct PreparedBoundedRequest {
  TurnState state{};
  BoundedRequest request{};
  ContextTurnAdmission admission{};
  std::string observation{};
};
struct PendingCallRecord {
  TurnState state{};
  std::string body{};
  ContextTurnAdmission admission{};
  std::uint8_t status = kCallStatusPending;
  std::uint8_t phase = kPendingCallPhase;
};
// Keeps the turn state, the body and the admission; the observation text is dropped.
PendingCallRecord record_pending_call(PreparedBoundedRequest prepared);

}  // namespace nomvel::agentic::agent_protocol
