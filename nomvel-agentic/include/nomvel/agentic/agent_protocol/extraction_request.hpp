#pragma once
// The request text an extraction model is given, and its identity: one digest over the digests of the schema it
// extracts against, the evidence it was shown and the observation that evidence came from. A stored extraction is
// accepted only for the request it answers.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint8_t kRequestTextFull = 4;
inline constexpr std::uint8_t kSchemaFieldWritten = 10;

// One "S" line for the field (with " parent=" for a field nested in rows), then the lines of a rows field's nested
// fields; 10 when written, 4 when the buffer refused a piece.
std::uint8_t write_schema_field(BoundedTextBuffer& text, const observation::SchemaField& field,
                                std::optional<std::string_view> parent);

Digest extraction_request_digest(const Digest& schema_digest, const Digest& evidence_digest,
                                 const Digest& observation_digest);

}  // namespace nomvel::agentic::agent_protocol
