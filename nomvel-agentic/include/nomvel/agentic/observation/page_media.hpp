#pragma once
// Media operations and captures on a Work page record. A media operation is begun on an idle record (state 1, nothing
// pending) and holds the record's pending slot until the engine answers it; its shared state is where the engine
// and Work meet for element images and results. A capture of the page is begun against the page's current target
// and settled by the engine's result, which counts only while nothing about the page has moved since. Like the rest
// of the registry, these run with the Work side's mutex held.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/page_registry.hpp"
#include "nomvel/agentic/policy/media_operation.hpp"
#include "nomvel/agentic/policy/wake_cells.hpp"

namespace nomvel::agentic::observation {

// ---- Media operations -----------------------------------------------------------------------------------------------

struct MediaOperation {
  PageRecordIdentity key;
  // A copy of the record's pending operation (kind `Media`).
  PageCommand pending;
  std::uint64_t deadline_ms = 0;
  std::shared_ptr<policy::MediaOperationState> state;
  std::vector<policy::MediaElement> items;
  std::uint8_t count = 0;
  bool with_guard = false;
  std::shared_ptr<policy::PageRecordGuard> guard;
  // The guard's two deadlines as they stood when the operation began; an operation under a guard whose deadline
  // has since moved is no longer valid.
  PageInstant guard_deadline{};
  std::uint64_t guard_deadline_ms = 0;
};

struct MediaOperationAccepted {
  MediaOperation operation;
  PageCommandEnvelope envelope;
};
using MediaOperationReply = std::expected<MediaOperationAccepted, PageRecordRefusal>;

// Refuses in this order: the registry closed (8); not 1 to 12 items or a deadline not within 8,000 ms ahead (9); an
// item without the key's page id (9); the sequence at its maximum (7, else raised); no such record (0); a record that
// is not idle, live and usable, or has an engine operation in flight (3); with the guard, no guard in use, an item
// not live under it or of another record handle (9), no time left under it (4, and the deadline becomes the earliest
// of its deadlines and the given one), or the engine's view not on the page (9); a clock that went back (5).
MediaOperationReply begin_media_operation(SharedPageRegistry& registry, const PageRecordIdentity& key,
                                          std::vector<policy::MediaElement> items, bool with_guard, PageInstant now,
                                          std::uint64_t deadline_ms);
// Still the pending media operation of `key`, open and before its deadline; with the guard, the guard still the
// page's, its deadlines where they stood and every item live under it.
bool media_operation_valid(const MediaOperation& operation, const PageRecordIdentity& key, std::uint64_t now_ms);

// ---- The page capture slot ------------------------------------------------------------------------------------------

// What a capture is taken for: the engine operation in flight on the page, whose deadline the capture must keep.
struct PageCaptureRequest {
  PageRecordIdentity page;
  PageEngineOperation operation;
};

// The page's current target for a request: the record looked up and its guard and frames checked. The registry's
// page agents supply it.
class PageTargetSource {
 public:
  virtual ~PageTargetSource() = default;
  virtual std::expected<CapturedPageTarget, PageRecordRefusal> page_target_state(SharedPageRegistry& registry,
                                                                                 const PageCaptureRequest& request,
                                                                                 std::uint64_t now_ms) const = 0;
};

// The capture's two handles on one completion cell: the record's slot keeps the other.
struct PageCaptureHandle {
  std::shared_ptr<policy::CompletionCell> completion;
  Id128 capture{};
};
PageCaptureHandle new_capture_handle(const CapturedPageTarget& capture);

struct PageCaptureBegun {
  PageCaptureHandle handle;
  CapturedPageTarget target;
  CapturedPageTarget captured;
};
// Refused: the target handed back with the code (those of the registry, `Busy` for a pending action).
struct PageCaptureRefused {
  CapturedPageTarget target;
  PageRecordRefusal code = PageRecordRefusal::NotFound;
};

// The engine's result of a capture: the capture it names, the generations the engine saw, the image, and the
// captured record once joined.
struct PageCaptureResult {
  PageRecordIdentity page;
  Id128 capture{};
  std::uint64_t navigation_generation = 0;
  std::uint64_t document_generation = 0;
  std::shared_ptr<const std::string> image;
  std::optional<CapturedPageTarget> record;
};

struct PageCaptureSettled {
  PageCaptureResult result;
  bool confirmed = false;
};

// Refuses in this order: the target state's own code; no such record; a pending action (6); a companion flag not 1,
// a target other than the current one or of other generations (0); too early, at or past its deadline, or a target
// deadline after the request's (4). Accepted: the companion flag cleared and the capture in the record's slot.
std::expected<PageCaptureBegun, PageCaptureRefused> begin_page_capture(SharedPageRegistry& registry,
                                                                       const PageTargetSource& targets,
                                                                       const PageCaptureRequest& request,
                                                                       const CapturedPageTarget& target,
                                                                       PageInstant now);
// Empties the slot of the capture `result` names (0 for another) after the record-clock check; confirmed only while
// the registry is open and the record live, leased and usable, its engine operation the capture's and not past its
// deadline, and its generations those the engine saw.
std::expected<PageCaptureSettled, PageRecordRefusal> settle_page_capture(SharedPageRegistry& registry,
                                                                         PageCaptureResult result, PageInstant now);
std::expected<PageCaptureResult, PageRecordRefusal> clear_page_capture(SharedPageRegistry& registry,
                                                                       PageCaptureResult result);

// One record when both name the same capture of the same page, else both.
std::vector<CapturedPageTarget> merge_capture_records(CapturedPageTarget first, CapturedPageTarget second);
policy::CompletionTaken take_capture_completion(PageCaptureHandle& handle);
// The result with its record joined when both name the same capture of the same page; else both back, apart.
std::expected<PageCaptureResult, std::pair<CapturedPageTarget, PageCaptureResult>> join_capture_result(
    CapturedPageTarget record, PageCaptureResult result);
// The record out of its shared holder (copied while another holder remains), the holder released.
std::optional<CapturedPageTarget> extract_capture_record(std::shared_ptr<CapturedPageTarget>& holder);

}  // namespace nomvel::agentic::observation
