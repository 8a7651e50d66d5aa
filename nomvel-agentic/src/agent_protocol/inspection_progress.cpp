#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"

namespace nomvel::agentic::agent_protocol {

bool progress_matches_snapshot(const InspectionProgress& progress, const observation::SemanticObservation& snapshot) {
  if (snapshot.snapshot.frames.size() != 1 || progress.captures.empty()) return false;
  return snapshot.header.context == progress.document && snapshot.node_count == progress.node_total &&
         progress.captures.back().generation == snapshot.snapshot.frames.front().generation;
}

}  // namespace nomvel::agentic::agent_protocol
