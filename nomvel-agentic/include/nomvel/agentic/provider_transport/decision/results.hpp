#pragma once
// The last step of a decision read: the values copied from the page, the model's extracted values for the generate
// columns and the record rows joined into one compact JSON document ({"v":1,"schema":N,"fields":[...]}) that the
// extraction sealing binds to the observation it was read from. Also the page's clean address, which the copied
// page-address values cite, and the column text rule the copied values are measured by. Pure computation.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_extract_run.hpp"
#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/agentic/observation/semantic_read/retained.hpp"
#include "nomvel/agentic/provider_transport/decision/projection.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::agentic::provider_transport {

// Why a read result was not written: the output does not belong to the read, or a source has no citation key (1);
// the JSON could not be written (3); an extracted value of a kind this document has no form for (5).
inline constexpr std::uint8_t kReadResultMismatch = 1;
inline constexpr std::uint8_t kReadResultUnwritable = 3;
inline constexpr std::uint8_t kReadResultNoForm = 5;

// The text of a node as a column measures and stores it: trimmed, each run of white space one space.
std::string normalize_column_text(std::string_view text);

// The page's address without the tracking pairs of its query (keys beginning "utm_", and "gclid", "fbclid",
// "source_impression_id"); the address as given when the cleaned one no longer parses as a web address.
std::string clean_page_url(std::string_view url);

// The extraction still owed to a read: the schema it was asked with, the identity of the read the model was shown,
// and the citation key of each source reference that read gave out.
struct PendingExtraction {
  observation::ExtractionSchema schema;
  core::work::Sha256Digest schema_digest{};
  std::uint64_t read_id = 0;
  std::map<std::string, std::string, std::less<>> citation_keys;
};

// One value of the model's extract step, after repair, with the source references it cited.
struct ExtractedReadValue {
  std::string name;
  observation::ExtractedPayload payload;
  std::vector<std::string> source_refs;
};
struct ReadExtractionOutput {
  std::uint64_t read_id = 0;
  core::work::Sha256Digest schema_digest{};
  std::vector<ExtractedReadValue> values;
};

// What a decision read gathered: the request's schema number and its column names in order, the collection the
// request names (if any), the values copied from the page (a JSON object keyed by column name), the extraction
// still owed and the record rows (each row its cells {"name", "value"} in column order).
struct ReadResult {
  // The observation the values were read from, the decision input that located them and the read they cite.
  observation::ObservationAck ack{};
  std::optional<DecisionProjection> input;
  std::optional<observation::BoundedRead> read;
  std::uint64_t schema = 0;
  std::vector<std::string> columns;
  std::optional<std::string> collection;
  nlohmann::json captured = nlohmann::json::object();
  std::optional<PendingExtraction> pending;
  std::optional<std::vector<std::vector<nlohmann::json>>> rows;
};

// The document of a finished read. With an extraction pending the output must be the one made for it (same read,
// same schema digest); its values replace copied ones of the same name. Without one, an output is refused.
std::expected<std::string, std::uint8_t> write_read_result_document(const ReadResult& result,
                                                                    const ReadExtractionOutput* output);

// A written document bound to what it was read from: the observation, the read its citations name and the earlier
// looks that read carried in; the digest covers all of them with the document's bytes.
struct SealedReadResult {
  std::string document;
  observation::ObservationAck ack{};
  observation::ActionDigest read_digest{};
  std::vector<observation::ObservationAck> retained;
  core::work::Sha256Digest digest{};
};
// Seals a document of `result`. Code 1 when the result holds no read, its read stands on another observation than
// the result or the decision input, or the retained looks are bound to another page context than the read.
std::expected<SealedReadResult, std::uint8_t> seal_read_result(const ReadResult& result, std::string document,
                                                               const observation::RetainedReadStore* retained);
// The document of a finished read, sealed.
std::expected<SealedReadResult, std::uint8_t> write_sealed_read_result(const ReadResult& result,
                                                                       const ReadExtractionOutput* output,
                                                                       const observation::RetainedReadStore* retained);

}  // namespace nomvel::agentic::provider_transport
