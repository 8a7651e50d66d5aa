#include "nomvel/agentic/agent_protocol/act_target_set.hpp"

#include <algorithm>

#include "nomvel/agentic/agent_protocol/page_state_checks.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

std::array<observation::Id128, 2> target_set_ids(const observation::PageContextKey& key) {
  return {key.ids[0], key.ids[1]};
}

void sort_target_entries(std::vector<ActTargetEntry>& entries) {
  std::ranges::sort(entries, {}, &ActTargetEntry::ref);
}

}  // namespace

TargetSetObservation target_set_observation(const observation::ObservationAck& ack) {
  return TargetSetObservation{.ids = target_set_ids(ack.key), .digest = ack.digest};
}

TargetSetObservation target_set_observation(const observation::SemanticObservation& observation) {
  return target_set_observation(observation::observation_ack_digest(observation));
}

ActTargetSet target_set_for_observation(const observation::SemanticObservation& observation) {
  ActTargetSet set{.observation = target_set_observation(observation)};
  for (const observation::SemanticFrame& frame : observation.snapshot.frames) {
    for (const observation::SemanticNode& node : frame.nodes) {
      if (node.operations == 0) continue;
      set.entries.push_back(ActTargetEntry{.ref = node.ref,
                                           .operations = node.operations,
                                           .button = node.role == observation::SemanticRole::Button});
    }
  }
  sort_target_entries(set.entries);
  return set;
}

std::optional<ActTargetSet> declared_target_set(const observation::SemanticObservation& observation,
                                                std::span<const DeclaredTarget> declared,
                                                const PageStateChecks& checks) {
  ActTargetSet set{.observation = target_set_observation(observation)};
  for (const DeclaredTarget& target : declared) {
    const bool repeated = std::ranges::find(set.entries, target.ref, &ActTargetEntry::ref) != set.entries.end();
    if (repeated || target.operations == 0 || (target.operations & ~kActOperationMask) != 0) return std::nullopt;
    const auto found = observation::snapshot_node_by_ref(observation.snapshot, target.ref);
    if (!found) return std::nullopt;
    const auto resolved = checks.resolve_snapshot_ref(observation, target.ref, *found);
    if (!resolved || *resolved == nullptr) return std::nullopt;
    if ((target.operations & ~(*resolved)->operations) != 0) return std::nullopt;
    set.entries.push_back(ActTargetEntry{.ref = target.ref,
                                         .operations = target.operations,
                                         .button = (*resolved)->role == observation::SemanticRole::Button});
  }
  sort_target_entries(set.entries);
  return set;
}

bool target_set_matches(const ActTargetSet& set, const observation::SemanticObservation& observation) {
  return set.observation == target_set_observation(observation);
}

bool recorded_observation_matches(const ActTargetSet& set, const observation::ObservationAck& recorded) {
  return set.observation == target_set_observation(recorded);
}

std::optional<ActTargetSet> carry_target_set(const ActTargetSet& set,
                                             const observation::SemanticObservation& observation) {
  if (!target_set_matches(set, observation)) return std::nullopt;
  ActTargetSet carried = set;
  carried.carried_forward = true;
  return carried;
}

bool target_refused(const ActTargetSet& set, std::uint16_t ref, ActOperation operation) {
  return std::ranges::find(set.refused, RefusedTarget{.ref = ref, .operation = operation}) != set.refused.end();
}

bool target_set_admits(const ActTargetSet& set, const observation::SemanticObservation& observation,
                       const ProposedTarget& action) {
  if (!target_set_matches(set, observation)) return false;
  if (set.effect != kAnyEffect && set.effect != action.effect) return false;
  const std::uint8_t bit = act_operation_bit(action.operation);
  return std::ranges::any_of(set.entries, [&](const ActTargetEntry& entry) {
    return entry.ref == action.ref && (entry.operations & bit) != 0;
  });
}

std::uint8_t remember_refused_target(ActTargetSet& set, const std::array<observation::Id128, 2>& ids,
                                     std::uint16_t ref, ActOperation operation) {
  if (ids != set.observation.ids) return kStepOtherObservation;
  if (target_refused(set, ref, operation)) return kStepAccepted;
  if (set.refused.size() >= kMaxRefusedTargets) return kStepLimit;
  set.refused.push_back(RefusedTarget{.ref = ref, .operation = operation});
  return kStepAccepted;
}

}  // namespace nomvel::agentic::agent_protocol
