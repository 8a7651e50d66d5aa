/*
 * Ties recorded page facts to one exact snapshot, taking the first frame as the page's own. One
 * function tests a stored action record against a snapshot, the other extracts the identity of a
 * snapshot; without frames they give false and no value.
 */
#include "nomvel/agentic/agent_protocol/agent_step_state.hpp"

namespace nomvel::agentic::agent_protocol {

bool action_record_belongs_to(const ActionProgressRecord& record, const observation::SemanticObservation& snapshot) {
  const auto& frames = snapshot.snapshot.frames;
  // The digest is computed last, only once both generations agree.
  return !frames.empty() && record.observation_generation == snapshot.header.generation &&
         record.frame_generation == frames.front().generation &&
         record.ack_digest == observation::observation_ack_digest(snapshot).digest;
}

std::optional<StepPageIdentity> snapshot_page_identity(const observation::SemanticObservation& snapshot) {
  const auto& frames = snapshot.snapshot.frames;
  if (frames.empty()) return std::nullopt;
  return StepPageIdentity{.page = snapshot.header.context,
                          .frame_number = frames.front().identity.frame_number,
                          .observation_generation = snapshot.header.generation,
                          .frame_generation = frames.front().generation};
}

}  // namespace nomvel::agentic::agent_protocol
