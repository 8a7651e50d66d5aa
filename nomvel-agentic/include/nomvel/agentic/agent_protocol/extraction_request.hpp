#pragma once
// The identity of the request text an extraction model is given: one digest over the digests of the schema it
// extracts against, the evidence it was shown and the observation that evidence came from. A stored extraction is
// accepted only for the request it answers.

#include "nomvel/agentic/agent_protocol/model_offer.hpp"

namespace nomvel::agentic::agent_protocol {

Digest extraction_request_digest(const Digest& schema_digest, const Digest& evidence_digest,
                                 const Digest& observation_digest);

}  // namespace nomvel::agentic::agent_protocol
