#pragma once
// The entry of an extraction and its sealed result: the model's answer found in its text, repaired, read as a typed
// answer and mapped onto the schema against the bounded read the model was shown; the result digest that names the
// attempt; the statistics of the rows' record groups; and up to twelve requests to picture an extracted record,
// armed for capture later only while the run's budget and the page still allow it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/extraction_request.hpp"
#include "nomvel/agentic/observation/extraction_evidence.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_extract_run.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_read.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxExtractionAnswerBytes = 65'536;
inline constexpr std::size_t kMaxRecordMediaRequests = 12;
inline constexpr std::size_t kMaxTopLevelValues = 255;
// The attempts at reading an answer object from a "{" inside prose. A model puts its object after a sentence or
// two; bounding the attempts keeps an answer of nothing but unclosed braces linear.
inline constexpr std::size_t kMaxAnswerObjectAttempts = 64;
// How far ahead a record capture may be asked to end.
inline constexpr std::chrono::nanoseconds kMaxRecordCaptureAhead = std::chrono::seconds(8);
// The kind of a read's source tag whose records may be pictured.
inline constexpr std::uint8_t kPicturedReadSourceKind = 1;
// A record media request only asked for, not yet armed for capture.
inline constexpr std::uint8_t kRecordMediaRequested = 2;
inline constexpr std::uint8_t kRecordMediaArmed = 1;

using MonotonicInstant = std::chrono::steady_clock::time_point;

// Twenty counters over the record groups of the rows examined, in the order their names give.
struct RecordGroupStats {
  std::uint64_t name_fragments = 0;
  std::uint64_t text_fragments = 0;
  std::uint64_t media_fragments = 0;
  std::uint64_t other_fragments = 0;
  std::uint64_t images = 0;
  std::uint64_t large_images = 0;
  std::uint64_t record_units = 0;
  std::uint64_t full_record_units = 0;  // units whose related refs are full (8)
  std::uint64_t heading_fragments = 0;
  std::uint64_t link_fragments = 0;
  std::uint64_t paragraph_fragments = 0;
  std::uint64_t document_fragments = 0;
  std::uint64_t list_item_fragments = 0;
  std::uint64_t image_fragments = 0;
  std::uint64_t other_role_fragments = 0;
  std::uint64_t anchor_image_fragments = 0;  // "image" group fragments on the anchor node of a unit holding them
  std::uint64_t rows_examined = 0;
  std::uint64_t group_fragments = 0;  // with repeats
  std::uint64_t source_pairs = 0;     // (unit, group fragment) of one source identity
  std::uint64_t related_pairs = 0;    // of those, the fragment's node among the unit's related refs
  friend bool operator==(const RecordGroupStats&, const RecordGroupStats&) = default;
};

// The capture a claim arms: shared by every slot it arms and by whatever takes the pictures.
struct RecordCaptureRequest {
  std::shared_ptr<const PageContextIdentity> page;
  MonotonicInstant deadline{};
  ObservationAck observation{};
  std::shared_ptr<std::atomic<std::uint32_t>> permits;  // captures still allowed
};

// Set once by whatever performs the capture.
struct RecordCaptureCompletion {
  std::atomic<bool> done{false};
};

struct RecordMediaRequest {
  std::uint8_t state = kRecordMediaRequested;
  RecordUnit unit{};
  std::uint16_t row_index = 0;
  std::uint64_t frame_invocation = 0;
  std::uint64_t frame_generation = 0;
  std::uint64_t anchor_key = 0;
  std::uint64_t fragment_node_key = 0;  // the runtime key of the node that placed the row in the unit
  // The capture's completion, once for the capturer and once for the reader of the picture.
  std::shared_ptr<RecordCaptureCompletion> completion;
  std::shared_ptr<RecordCaptureCompletion> completion_seen;
  ActionDigest identity{};
  std::optional<RecordCaptureRequest> capture{};
};

struct ExtractionResult {
  std::vector<RecordMediaRequest> record_media;
  std::vector<ExtractedValue> values;  // the top level in schema order
  std::vector<ReadFragment> citations;
  std::optional<std::string> page_title;
  std::uint64_t schema_id = 0;
  ReadSourceTag source_tag{};
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  RecordGroupStats record_stats{};
  std::uint32_t value_bytes = 0;
  std::uint16_t value_count = 0;
  std::uint16_t citation_count = 0;
  std::uint16_t private_sources = 0;
  std::uint16_t omitted = 0;  // saturating
  std::uint8_t top_level_values = 0;
  ActionDigest result_digest{};
  ActionDigest read_digest{};
  ActionDigest schema_digest{};
  ReadCounters read_counters{};
  std::uint8_t read_flags = 0;
};

// The digest that names one attempt: the schema, the read, whether private fragments may be cited and the answer.
ActionDigest extraction_result_digest(std::uint64_t schema_id, const ActionDigest& read_digest, bool private_permitted,
                                      std::string_view answer);
// The identity of one record picture: the result, the row and where the record's picture lies.
ActionDigest record_media_identity(const ActionDigest& result_digest, std::uint16_t row_index,
                                   std::uint64_t frame_invocation, std::uint64_t frame_generation,
                                   std::uint64_t anchor_key, std::uint64_t fragment_node_key);

// The model's answer mapped onto the schema against the read the model was shown.
std::expected<ExtractionResult, ExtractionRefusal> extract_from_read(const ExtractionSchema& schema,
                                                                     const BoundedRead& read, bool private_permitted,
                                                                     std::string_view answer);
// `extract_from_read`, only for the read and schema the request was made for: `ReadNotDelivered` otherwise.
std::expected<ExtractionResult, ExtractionRefusal> admit_extraction(
    const agent_protocol::ExtractionRequestIdentity& request, const ExtractionSchema& schema, const BoundedRead& read,
    bool private_permitted, std::string_view answer);
// The evidence identity a request for this read carries.
agent_protocol::ExtractionEvidence extraction_evidence_of(const ExtractionSchema& schema, const BoundedRead& read);

// What a record capture asks of the run's ledger.
class RecordMediaLedger {
 public:
  virtual ~RecordMediaLedger() = default;
  // The context's remaining model calls; a refusal reads as none.
  virtual std::expected<std::uint64_t, std::uint8_t> remaining_call_budget(std::uint64_t low,
                                                                           std::uint64_t high) const = 0;
  virtual bool context_grant_active(std::uint64_t low, std::uint64_t high) const = 0;
  // Open, with no admission queued and no hold.
  virtual bool open_and_idle() const = 0;
  virtual bool holds_observation(const ObservationAck& observation, const PageContextIdentity& page) const = 0;
};

struct RecordMediaClaim {
  bool record_media_allowed = false;  // the caller's own setting
  std::uint64_t context_low = 0;
  std::uint64_t context_high = 0;
  std::uint32_t wanted = 0;
  // Both must be given.
  std::shared_ptr<const PageContextIdentity> current_page;
  std::shared_ptr<const PageContextIdentity> extraction_page;
  MonotonicInstant now{};
  MonotonicInstant deadline{};
};

// Empties every slot, then arms those of the claimed page and observation with one shared capture request when the
// run may still pay for it and the page is still the one extracted; whether any slot was armed.
bool claim_record_media(std::span<RecordMediaRequest> slots, const RecordMediaClaim& claim,
                        const RecordMediaLedger& ledger, const SemanticObservation& observation,
                        const ObservationAck& ack);

// The citations a value stands on, when its sources belong to this result.
std::optional<std::span<const ReadFragment>> value_sources_in_result(const ExtractionResult& result,
                                                                     const ValueSources& sources);

// One distinct cited fragment as kept beside a result.
struct CollectedSource {
  FragmentContent content{};
  FragmentKind kind = FragmentKind::Name;
  std::uint8_t sensitivity = 0;
  SemanticRole role = SemanticRole::Group;
  std::uint16_t ref = 0;
  std::shared_ptr<const PageContextIdentity> frame{};
};

struct CollectedExtraction {
  ExtractionResult result;  // its citations moved into `sources`
  std::vector<CollectedSource> sources;
  std::vector<std::uint16_t> source_indices;  // one per citation, in citation order
};
std::expected<CollectedExtraction, ExtractionRefusal> collect_extraction_sources(ExtractionResult result);

// The counters that start from the read itself.
RecordGroupStats start_record_group_stats(const BoundedRead& read);
// The first group fragment of the unit's source identity on one of the unit's related nodes; null when none is.
const ReadFragment* first_record_unit(std::span<const std::uint16_t> group, const BoundedRead& read,
                                      const RecordUnit& unit);
struct RecordUnitChoice {
  const RecordUnit* unit = nullptr;
  const ReadFragment* fragment = nullptr;  // the group fragment that places the row in the unit
};
// The best ranked unit for the row's picture, from the starting candidate over the later units.
RecordUnitChoice select_record_box(std::span<const RecordUnit> units, std::span<const std::uint16_t> group,
                                   const BoundedRead& read, RecordUnitChoice start);

}  // namespace nomvel::agentic::observation
