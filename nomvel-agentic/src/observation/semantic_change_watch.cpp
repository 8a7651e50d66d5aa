#include "nomvel/agentic/observation/semantic_change_watch.hpp"

#include <algorithm>

#include "nomvel/agentic/observation/semantic_diff.hpp"
#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"

namespace nomvel::agentic::observation {

namespace {

bool watch_look_complete(const SemanticObservation& observation) {
  return observation.header.scope == ScopeKind::Initial &&
         std::ranges::all_of(observation.snapshot.frames,
                             [](const SemanticFrame& f) { return f.completeness == Completeness::Complete; });
}

}  // namespace

std::expected<ChangeWatch, WatchRefusal> start_change_watch(std::uint64_t packed_wait,
                                                            const SemanticObservation& observation,
                                                            const ObservationAck& ack) {
  if (!observation_ack_matches(ack, observation) || !watch_look_complete(observation)) {
    return std::unexpected(WatchRefusal::NotWatchable);
  }
  const auto condition = static_cast<std::uint8_t>(packed_wait & 0xFF);
  if (condition == kWaitSemanticChange) return ChangeWatch{ack, observation, std::nullopt};
  if (condition != kWaitTargetState) return std::unexpected(WatchRefusal::Condition);
  const auto state_index = static_cast<std::uint8_t>((packed_wait >> 8) & 0xFF);
  if (state_index >= 8) return std::unexpected(WatchRefusal::Condition);
  const auto ref = static_cast<std::uint16_t>((packed_wait >> 32) & 0xFFFF);
  const auto found = snapshot_node_by_ref(observation.snapshot, ref);
  if (!found) return std::unexpected(WatchRefusal::NoNode);
  const auto& node = found->node();
  return ChangeWatch{ack, observation,
                     WatchedNode{.frame_number = found->frame->identity.frame_number,
                                 .runtime_key = node.runtime_key,
                                 .role = node.role,
                                 .state_index = state_index,
                                 .desired = ((packed_wait >> 16) & 0xFF) == 1}};
}

WatchAnswer check_change_watch(const ChangeWatch& watch, const SemanticObservation& current) {
  if (!watch_look_complete(current)) return WatchAnswer::NotCheckable;
  const auto diff = diff_snapshots(watch.observation, watch.ack, current, kRetainedDiffLimit);
  if (!diff) return WatchAnswer::NotCheckable;
  if (!watch.node) return diff->changes.empty() ? WatchAnswer::NotYet : WatchAnswer::Met;
  const auto& wanted = *watch.node;
  for (const auto& frame : current.snapshot.frames) {
    if (frame.identity.frame_number != wanted.frame_number) continue;
    for (const auto& node : frame.nodes) {
      if (node.runtime_key != wanted.runtime_key || node.role != wanted.role) continue;
      const bool set = (node.states >> wanted.state_index) & 1u;
      return set == wanted.desired ? WatchAnswer::Met : WatchAnswer::NotYet;
    }
  }
  return WatchAnswer::NotYet;
}

}  // namespace nomvel::agentic::observation
