#pragma once
// The mapping of read evidence into cited records: the terminal mapping of an extract call, the host's own
// extraction and a read decision's mapping each read the page's evidence within the schema's budgets, write the
// mapping input, call the mapper once and validate its answer; a refused or empty answer gets one repair per page
// state, after which the mapper's answer stands or the mapping fails.
//
// The reads, the input writer, the request builders, the model call and the validator are the neighbours' own,
// reached through `MappingPort`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"

namespace nomvel::agent_controller {

inline constexpr std::size_t kViewportImageLimitBytes = 1'048'576;
inline constexpr std::uint8_t kMappedSchemaVersion = 1;
// The repair code of an accepted but empty mapping: ExtractionFault::Evidence's, after the 26 schema refusals.
inline constexpr std::uint8_t kEmptyMappingRepairCode = 26;
inline constexpr std::uint8_t kMappingStartEvent = 18;
inline constexpr std::uint8_t kViewportImageEvent = 17;
inline constexpr std::uint8_t kMappingRepairEvent = 28;

inline constexpr std::string_view kEmptyMappingFeedback =
    "Your previous mapping returned no records and no values, but the browsing model extracted because this "
    "evidence answers the request. Map what the evidence supports: for a request about one thing (a function, a "
    "product, a page), one record naming it with the details the evidence states; for a list, each record the "
    "evidence shows. Cite each value's own fragments. Return no records only if nothing in the evidence relates to "
    "the request.";

// What the budgets and checks read of an extraction schema.
struct MappingSchemaShape {
  std::uint8_t version = kMappedSchemaVersion;
  std::size_t field_count = 0;
  bool first_is_rows = false;         // the first field is of the rows kind
  std::uint32_t first_max_items = 0;  // the first field's maximum item count
  bool any_required = false;
};

struct MappingBudgets {
  std::size_t read_bytes = 0;
  std::size_t read_items = 0;
  std::size_t export_bytes = 0;  // the evidence text and the mapping input written from it
  std::size_t export_limit = 0;  // travels with the mapping input to the request builder
  friend bool operator==(const MappingBudgets&, const MappingBudgets&) = default;
};

// A list schema (one rows field asking at least 2 items) gets the larger budgets.
MappingBudgets mapping_budgets(const MappingSchemaShape& schema);

struct ImagePolicy {
  bool policy_admits = false;       // the run's image policy, for the work's context
  bool route_accepts = false;       // the work's model route takes images
  bool priced_image_input = false;  // a priced catalogue entry with its image-input flag
};
bool viewport_image_allowed(const ImagePolicy& policy);
// Whether a viewport image of `bytes` goes with a mapping request of the given mode.
bool keep_viewport_image(const ImagePolicy& policy, bool historical, std::size_t bytes);

// One repair per page state, never for an inadmissible value nor over empty evidence.
bool repair_eligible(bool repaired_before, std::uint8_t code, bool evidence_empty);
// The fault of a repair that did not run or could not be prepared.
ControllerFaultKind repair_default_fault(std::uint8_t code);

struct MappingResult {
  std::size_t values = 0;  // scalar values and list items the validator accepted
  bool empty() const { return values == 0; }
  friend bool operator==(const MappingResult&, const MappingResult&) = default;
};

struct EvidenceRead {
  std::size_t fragments = 0;
  bool viewport_image_item = false;  // the read delivered an item of the viewport-image kind
};

// The request check's refusal: the policy's, the encoding's, the contract's, or another.
enum class RequestRefusalKind : std::uint8_t { Policy, Encoding, Contract, Other };
struct RequestRefusal {
  RequestRefusalKind kind = RequestRefusalKind::Other;
  PolicyFault policy = PolicyFault::Authority;                      // with Policy
  RequestContractField field = RequestContractField::ProviderKind;  // with Contract
};
ControllerFaultKind request_refusal_fault(const RequestRefusal& refusal);

enum class MapperRequestKind : std::uint8_t { Terminal, Host, ReadDecision, Repair };

struct RetainedSource {
  std::uint64_t identity = 0;
  std::string_view text;
  friend bool operator==(const RetainedSource&, const RetainedSource&) = default;
};

// The extract call the page model made, as the mapping checks it.
struct ExtractCall {
  BrowserOperationKind tool = BrowserOperationKind::Extract;
  bool historical = false;  // names a retained source
  std::uint8_t schema_version = kMappedSchemaVersion;
  std::vector<RetainedSource> named_sources;
};

class MappingPort {
 public:
  virtual ~MappingPort() = default;
  virtual ControllerResult<void> stop_check() = 0;
  virtual bool has_objective() = 0;
  virtual bool journal(std::uint8_t kind) = 0;
  virtual std::expected<EvidenceRead, ReadFault> read_evidence(const MappingBudgets& budgets, bool historical,
                                                               bool with_image) = 0;
  virtual std::optional<EncodingFailure> write_mapping_input(const MappingBudgets& budgets) = 0;
  virtual ControllerResult<void> admit_model_call() = 0;
  virtual bool prepare_mapping_call() = 0;
  // Builds the request of its kind (with the feedback for a repair) and passes it through the request check.
  virtual std::optional<RequestRefusal> build_and_check_request(MapperRequestKind kind, bool with_image,
                                                                std::string_view feedback) = 0;
  virtual ControllerResult<void> run_model_call() = 0;
  virtual bool take_pending_mapping() = 0;
  virtual std::expected<MappingResult, ExtractionFailure> validate() = 0;
  virtual bool last_call_usable() = 0;  // the last call record exists and did not fail
  // The refusal text of a schema refusal, as the mapper request's feedback writes it.
  virtual std::string refusal_feedback(ExtractionSchemaFault refusal) = 0;
  // The top frame's acknowledgement, accepted by the run ledger for the work's context.
  virtual bool acknowledge_top_frame() = 0;
  virtual void set_conversation_opened() = 0;
  virtual bool conversation_opened() = 0;
  virtual ControllerResult<void> read_decision_turn(const std::optional<MappingResult>& mapping) = 0;
};

// The work's state the mapping reads and moves.
struct MappingWork {
  std::uint8_t turns_used = 0;
  std::uint8_t turn_limit = 0;
  bool repaired = false;  // the page state's one repair is spent
  bool live = true;
  std::vector<RetainedSource> known_sources;
  ImagePolicy images;
};

ControllerResult<MappingResult> map_extract_call(MappingWork& work, const ExtractCall& call,
                                                 const MappingSchemaShape& schema,
                                                 std::optional<std::size_t> viewport_image_bytes, MappingPort& port);
ControllerResult<MappingResult> map_host_extraction(MappingWork& work, const MappingSchemaShape& schema,
                                                    MappingPort& port);
ControllerResult<MappingResult> host_extraction_step(bool continues_conversation, MappingWork& work,
                                                     const MappingSchemaShape& schema, MappingPort& port);
ControllerResult<void> map_read_decision(MappingWork& work, const std::optional<MappingSchemaShape>& schema,
                                         MappingPort& port);

// The one repair: a follow-up to the first call with its feedback; its answer stands, or the mapping fails.
struct RepairBinding {
  std::uint8_t code = kEmptyMappingRepairCode;
  MappingSchemaShape schema;
  bool evidence_empty = false;
  bool with_image = false;  // the first request carried the viewport image
};
ControllerResult<MappingResult> repair_mapping_once(MappingWork& work, const RepairBinding& binding, MappingPort& port);

}  // namespace nomvel::agent_controller
