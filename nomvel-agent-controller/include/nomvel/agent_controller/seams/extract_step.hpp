#pragma once
// What the Extract step reaches beyond the answer step's port: the proposal's binding to the work's schema, the
// page model's bounded read and acknowledgement check, the page listing across scroll positions, the extraction
// request and the fresh look it asks for, and the model's extraction call. The page model, the work port and the
// model side implement it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/extraction_port.hpp"
#include "nomvel/agent_controller/seams/run_waits.hpp"
#include "nomvel/agent_controller/seams/screenshot_port.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

// The extraction request builder's answers the step reads itself; any other value is a built request.
inline constexpr std::uint8_t kExtractionAnchorNotFound = 7;
inline constexpr std::uint8_t kExtractionRequestUnbuilt = 0;

struct ExtractTurns {
  std::uint8_t used = 0;
  std::uint8_t limit = 0;
};

// The work's extraction schema as the read budget reads it: marked for wide reads, and its item count (negative
// when the schema gives none).
struct ExtractSchemaShape {
  bool wide_reads = false;
  std::int64_t items = 0;
};

class ExtractStepPort {
 public:
  virtual ~ExtractStepPort() = default;
  virtual ExtractTurns turns() = 0;
  // The Extract proposal names the work's own extraction schema.
  virtual bool proposal_bound_to_schema() = 0;
  // The acknowledgement digest of the look, recomputed, equals the one the model saw.
  virtual bool observation_ack_matches(const PageObservation& observation) = 0;
  // The proposal's anchor is the document node itself.
  virtual bool anchor_is_document() = 0;
  virtual ExtractSchemaShape schema_shape() = 0;
  virtual std::expected<void, ReadFault> read_observation_bounded(const PageObservation& observation, std::size_t bytes,
                                                                  std::size_t items) = 0;
  virtual std::expected<void, ReadFault> read_retained_captures() = 0;
  // The page's items across its scroll positions.
  virtual asio::awaitable<ObservationResult> collect_page_listing() = 0;
  // Locates the anchor and builds the request: kExtractionAnchorNotFound, kExtractionRequestUnbuilt or a code of a
  // built request.
  virtual std::uint8_t build_extraction_request(const PageObservation& observation, std::uint64_t sequence) = 0;
  virtual asio::awaitable<ObservationResult> request_page_observation(std::uint64_t sequence) = 0;
  // The schema asks for visual evidence beside the page's text.
  virtual bool needs_visual_evidence() = 0;
  // The model's extraction call, with the screenshot when one was taken; raced against the run's events by the
  // step.
  virtual asio::awaitable<ControllerResult<std::vector<AnswerRow>>> extraction_call(
      bool image_route, std::optional<ScreenshotRecord> screenshot) = 0;
  // The work port's acceptance of the extraction; a refusal code is the step's fault.
  virtual ControllerResult<void> accept_extraction(const std::vector<AnswerRow>& rows) = 0;
  virtual void clear_pending_extraction() = 0;
  // The journal event that reports an extraction with rows; its body belongs to the step layer.
  virtual WorkEventBody extraction_event(std::size_t rows) = 0;
};

}  // namespace nomvel::agent_controller
