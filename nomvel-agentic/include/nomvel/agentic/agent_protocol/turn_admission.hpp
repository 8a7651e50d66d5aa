#pragma once
// The steps around a planning turn's model call: admitting a decided turn's call in the run budget ledger, the
// records that tie a provider's input-token count to one route and turn, and releasing what an abandoned call
// still holds. Each step either moves the turn on or gives one fault; nothing is retried here.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"

namespace nomvel::agentic::agent_protocol {

using provider_transport::ModelCallAdmission;

// Another route or model, or a recorded digest or identity that no longer matches.
inline constexpr std::uint8_t kRecordedIdentityChanged = 26;
inline constexpr std::uint8_t kGrantUnusable = 29;
// What the admission and release steps answer when they went through.
inline constexpr std::uint8_t kStepDone = 7;

// The decided turn whose model call is admitted: its state, the identities it was decided under, and its request.
struct DecisionTurn {
  TurnState state{};
  BoundedRequest request{};
  std::uint64_t sequence = 0;
  RunIdentity run{};
  unsigned __int128 context_id = 0;
  std::uint64_t context_generation = 0;
  observation::ObservationAck observation{};
  TextBinding observation_binding{};
};
// The route the call is to run on, with the context it runs for.
struct DecisionRouteContext {
  RouteIdentity route{};
  AgentContextRecord context{};
  std::uint64_t request_sequence = 0;
};
struct AdmittedDecision {
  DecisionTurn turn{};
  ModelCallAdmission admission{};
  TurnInputTest input{};
};
// The planning-request admission's kind in the ledger.
inline constexpr std::uint8_t kDecisionCallKind = 0;

// In order: the budget notes (their fault); the navigation state (class 6 with its answer unless 39); the request's
// input on the route; (6, 21) for another sequence, run or context, or a context the ledger does not hold under this
// generation; (6, 26) for another route or model; (6, 29) without a usable grant; then (6, the ledger's code).
std::expected<AdmittedDecision, TurnFault> admit_decision_call(DecisionTurn turn, RunBudgetLedger& ledger,
                                                               const DecisionRouteContext& route,
                                                               const NavigationStateCheck& navigation_state_unchanged);

// A provider's input-token count as one route's turn may spend it.
struct TokenProjection {
  RouteIdentity route{};
  RunIdentity run{};
  std::string model_id{};
  std::uint32_t tokens = 0;
  bool continuation = false;
};
// The transport's state of one route for one turn: the counts it accepted and what it may still spend.
struct TokenRouteState {
  RouteIdentity identity{};
  RunIdentity run{};
  std::shared_ptr<const ModelOffer> offer{};
  bool open = true;
  bool stopped = false;
  std::uint64_t remaining_input_allowance = 0;
  std::optional<std::uint32_t> accepted_tokens{};
  bool continuation = false;
};
// None unless the route is open and not stopped, the request's route is this one and the count lies within the
// model's input range and 1 to 272,000.
std::optional<TokenProjection> new_token_projection(const TokenRouteState& route, const RouteIdentity& request,
                                                    std::uint64_t tokens, bool continuation);
inline constexpr std::uint8_t kTokenProjectionOverAllowance = 3;
inline constexpr std::uint8_t kTokenProjectionRefused = 4;
// 7 taken (the first count of the turn, or the count already accepted); 3 over the remaining allowance; 4 for another
// route, run or model, a closed route, or a different count on a turn already projected.
std::uint8_t accept_token_projection(TokenRouteState& route, const TokenProjection& projection);

// What an abandoned call came to. A call that failed keeps its admission in its failure; one whose answer was read
// but not used keeps it with the answer, beside the answer's text.
struct FailedCallOutcome {
  ContextTurnAdmission admission{};
};
struct UnusedAnswerOutcome {
  ContextTurnAdmission admission{};
  std::string text{};
};
using AbandonedCallOutcome = std::variant<FailedCallOutcome, UnusedAnswerOutcome>;
// 7 when the ledger released the reservation; otherwise (6, the ledger's answer). The outcome is dropped either way.
std::expected<std::uint8_t, TurnFault> release_abandoned_call(AbandonedCallOutcome outcome, RunBudgetLedger& ledger);

}  // namespace nomvel::agentic::agent_protocol
