#pragma once
// The request text an extraction model is given, and its identity: one digest over the digests of the schema it
// extracts against, the evidence it was shown and the observation that evidence came from. A stored extraction is
// accepted only for the request it answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_protocol/read_out.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint8_t kRequestTextTooLong = 3;
inline constexpr std::uint8_t kRequestTextFull = 4;
inline constexpr std::uint8_t kRequestInconsistent = 5;
inline constexpr std::uint8_t kSchemaFieldWritten = 10;

inline constexpr std::size_t kMaxRequestFields = 255;
inline constexpr std::size_t kRequestInitialBytes = 16'384;
inline constexpr std::uint32_t kMaxRequestBytes = 0xFFFF'FFFF;

// One "S" line for the field (with " parent=" for a field nested in rows), then the lines of a rows field's nested
// fields; 10 when written, 4 when the buffer refused a piece.
std::uint8_t write_schema_field(BoundedTextBuffer& text, const observation::SchemaField& field,
                                std::optional<std::string_view> parent);

// SHA-256 over the schema's number, revision and every field with its kind and bounds, nested rows fields inside
// their rows field; any change an answer could be checked against changes it.
Digest extraction_schema_digest(const observation::ExtractionSchema& schema);

Digest extraction_request_digest(const Digest& schema_digest, const Digest& evidence_digest,
                                 const Digest& observation_digest);

// What an extraction is asked about: the read it maps, as the model is shown it, with the identity of that read.
struct ExtractionEvidence {
  std::uint64_t schema = 0;     // the schema number the read was made for
  std::uint8_t read_flags = 0;  // the read flags the read was made with
  Digest evidence_digest{};     // the read's guard
  Digest observation_digest{};  // the acknowledgement of the observation it was read from
  ReadOutInput read{};
};

// The identity an extraction keeps of the request it answers.
struct ExtractionRequestIdentity {
  std::uint64_t schema = 0;
  Digest schema_digest{};
  Digest evidence_digest{};
  Digest observation_digest{};
  Digest request_digest{};
  friend bool operator==(const ExtractionRequestIdentity&, const ExtractionRequestIdentity&) = default;
};

struct ExtractionRequestText {
  std::string text;
  std::uint32_t length = 0;
  std::uint16_t lines = 0;
  std::uint8_t fields = 0;
  ExtractionRequestIdentity identity{};
};

// A request code (3 too long, 4 the buffer refused a piece, 5 the schema does not fit the read or the text) or the
// read-out's own refusal.
using ExtractionRequestRefusal = std::variant<std::uint8_t, ObservationTextError>;

// The "CEXTRACT1" header, one "S" line per field and "EVIDENCE" with the read-out table, within `limit` bytes;
// nothing is kept of a refused request.
std::expected<ExtractionRequestText, ExtractionRequestRefusal> write_evidence_section(
    const observation::ExtractionSchema& schema, const ExtractionEvidence& evidence,
    std::uint32_t limit = kMaxRequestBytes);

// The request the extraction steps send: the evidence section with its schema and request digests.
std::expected<ExtractionRequestText, ExtractionRequestRefusal> build_extraction_request(
    const observation::ExtractionSchema& schema, const ExtractionEvidence& evidence);

// Whether a stored extraction answers the request this schema and evidence make: both digests are computed again
// and compared with the stored ones and its schema number and evidence identity.
bool extraction_matches_request(const ExtractionRequestIdentity& stored, const observation::ExtractionSchema& schema,
                                const ExtractionEvidence& evidence);

// Where an extraction or one value of it was read: the request it answered and the frame it read.
struct ExtractedValueSource {
  ExtractionRequestIdentity request{};
  observation::PageContextKey frame{};
};

// Whether the value may be archived as part of the extraction made for `request`: the value, the request and the
// extraction name the same schema digest and observation, and the value comes from the extraction's frame.
bool archive_check_extraction(const ExtractedValueSource& value, const ExtractionRequestIdentity& request,
                              const ExtractedValueSource& extraction);

}  // namespace nomvel::agentic::agent_protocol
