#pragma once
// One whole decision turn around a fresh observation: the navigation check and block, the inspection progress
// block, the act target set, the planning request with the agent's own steps and the budget notes, the route's and
// the run's admission of the call, and the checkpoint the turn starts from. The navigation check and the decision
// admission belong to the agent policy and reach this through its interface; the call budgets are read from the run
// budget ledger. The first failure ends the turn with the controller's fault pair and drops what was built.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/agent_context.hpp"
#include "nomvel/agentic/agent_protocol/checkpoint.hpp"
#include "nomvel/agentic/agent_protocol/step_feedback.hpp"
#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"

namespace nomvel::agentic::agent_protocol {

// The run's admission of one decision call.
struct DecisionAdmission {
  observation::ObservationDigest acknowledgement{};
  std::uint64_t reservation = 0;
  friend bool operator==(const DecisionAdmission&, const DecisionAdmission&) = default;
};

class DecisionTurnPolicy {
 public:
  virtual ~DecisionTurnPolicy() = default;
  // None while no navigation is in progress; a refusal is the check's reason byte.
  virtual std::expected<std::optional<NavigationState>, std::uint8_t> check_navigation_request(
      const AgentContextRecord& context, const TurnPageRecord& tab, const observation::PageContextKey& document) const = 0;
  // 2 not one of the context's tabs, 38 no entry, 39 no pending navigation, 0 otherwise.
  virtual std::uint8_t tab_navigation_status(const AgentContextRecord& context, const TurnPageRecord& tab) const = 0;
  virtual std::expected<DecisionAdmission, std::uint8_t> admit_decision_turn(
      const AgentContextRecord& context, const TurnPageRecord& tab, const observation::SemanticObservation& snapshot,
      const BoundObservation& observation, std::uint32_t estimated_tokens) = 0;
};

// 39 when the check gives again the state held; 0 for any other state or a refusal; with nothing held the tab's
// navigation status.
std::uint8_t navigation_state_unchanged(const std::optional<NavigationState>& held, const AgentContextRecord& context,
                                        const TurnPageRecord& tab, const DecisionTurnPolicy& policy);

struct PreparedDecisionTurn {
  ObservationCheckpoint checkpoint;
  std::string body;
  ModelRoute route;
  DecisionAdmission admission;
  TextBinding observation;
  TextBinding owner;
  TextBinding estimate;
};

struct DecisionTurnInputs {
  const AgentContextRecord& context;
  const TurnPageRecord& tab;
  const observation::SemanticObservation& snapshot;
  const BoundObservation& observation;
  const TextBinding& owner;
  const ModelRoute& route;
  std::string_view objective;
};

// Faults in step order: (6, the navigation check's reason); (5, 0) a current address a model may not see, (5, 2) a
// navigation block that does not fit; (6, 21) progress of another page state, (5, 1) a progress text that does not
// fit; (5, 6) no act target set on a route that offers act; the request builder's and the budget notes' faults;
// (6, the ledger's reason); (0, 8) a binding not bound; (0, the route's code); (6, the decision admission's reason);
// (5, 3) a checkpoint over its bounds.
std::expected<PreparedDecisionTurn, TurnFault> build_checkpoint_message(
    const DecisionTurnInputs& inputs, DecisionTurnPolicy& policy, const RunBudgetLedger& ledger,
    std::optional<InspectionProgress> progress, std::optional<PlanningStepHistory> step_history,
    const std::optional<ActTargetSet>& act_targets);

// The decision turn that follows a fresh look: the look must belong to the tab's page and its steps to the fresh
// snapshot's document, the fresh snapshot must be the capture the look asked for, and the capture is recorded with
// the look's feedback as the progress's last step, all (6, 21) when they do not hold; a route that cannot carry a
// decision turn is (5, 5); then the turn is built as above with the look's steps.
std::expected<PreparedDecisionTurn, TurnFault> prepare_from_fresh_look(
    FreshLook look, const observation::SemanticObservation& planned_on, const DecisionTurnInputs& inputs,
    DecisionTurnPolicy& policy, const RunBudgetLedger& ledger, const std::optional<ActTargetSet>& act_targets);

}  // namespace nomvel::agentic::agent_protocol
