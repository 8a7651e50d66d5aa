#pragma once
// The looks a model took of one page state: whether a progress record still belongs to a snapshot, how a snapshot
// request is admitted against it, and how a capture and its passages are recorded before the next checkpoint.

#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

// The snapshot's document and counters, node total and single frame are the progress's, and its first frame is the
// newest capture's generation.
bool progress_matches_snapshot(const InspectionProgress& progress, const observation::SemanticObservation& snapshot);

}  // namespace nomvel::agentic::agent_protocol
