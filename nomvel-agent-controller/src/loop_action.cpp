/*
 * Turns a proposed page action into a prepared record or a refusal. The preparation port names the
 * target node, whose fingerprint then becomes the key for counting earlier visits in recent_steps.
 * The count is meaningful only if recent_steps holds values made by node_fingerprint.
 */
#include "nomvel/agent_controller/loop_action.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/fingerprints.hpp"

namespace nomvel::agent_controller {

namespace {

// Frames are searched in order and the first match wins. The pointer leads into the observation
// and must not outlive it.
const SnapshotNode* loop_action_node_by_ref(const PageObservation& observation, std::uint16_t ref) {
  for (const auto& frame : observation.snapshot.frames) {
    const auto node = std::ranges::find(frame.nodes, ref, &SnapshotNode::id);
    if (node != frame.nodes.end()) return &*node;
  }
  return nullptr;
}

std::uint8_t loop_action_visits(const std::vector<std::uint64_t>& recent_steps, std::uint64_t key) {
  const auto visits = std::ranges::count(recent_steps, key);
  constexpr auto kMost = std::numeric_limits<std::uint8_t>::max();
  // Saturates instead of wrapping: 300 visits are reported as 255, where a plain cast would give
  // 44.
  return visits >= kMost ? kMost : static_cast<std::uint8_t>(visits);
}

}  // namespace

ControllerResult<PreparedOrNot> prepare_page_action(ActionPreparationPort& preparation, const LoopProposal& proposal,
                                                    const PageObservation& observation,
                                                    const std::vector<std::uint64_t>& recent_steps) {
  if (!proposal.action || proposal.action->targets.empty()) return std::unexpected(contract_fault());
  const auto answer = preparation.prepare_execution_action(*proposal.action, observation);
  if (const auto* refused = std::get_if<ExecutionRefused>(&answer)) {
    // A refusal is a value rather than a fault, so it reaches the caller together with its code.
    return PreparedOrNot{NotDispatched{kPreparationRefusedOutcome, refused->code}};
  }
  const auto& prepared = std::get<ExecutionPrepared>(answer);
  const SnapshotNode* node = loop_action_node_by_ref(observation, prepared.target);
  if (node == nullptr) return std::unexpected(contract_fault());

  const std::uint64_t key = node_fingerprint(*node);
  LoopPreparedAction action{
      .id = prepared.id,
      .action_class = prepared.action_class,
      .count = loop_action_visits(recent_steps, key),
      .own_flag = prepared.own_flag,
      .target_key = key,
  };
  // The refusal streak compares the targets the model named; the outcome's kind stays the loop's to set.
  for (const auto& target : proposal.action->targets) action.refusal.targets.push_back(target.reference);
  return PreparedOrNot{std::move(action)};
}

}  // namespace nomvel::agent_controller
