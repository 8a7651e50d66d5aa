#pragma once
// The canonical text an observation's acknowledgement digests, written field by field into any digest sink, so
// that tests can lay the same text beside a golden file and compare it byte for byte.

#include <cstdint>

#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::observation {

void write_observation_ack_text(DigestWriter& writer, const SemanticObservation& observation);
void write_node_ack_text(DigestWriter& writer, const SemanticNode& node);

// The completeness as the acknowledgement writes it: "complete" first, then the cuts, none of them 0.
std::uint8_t ack_completeness_code(Completeness completeness);

}  // namespace nomvel::agentic::observation
