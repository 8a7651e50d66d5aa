#pragma once
// The capture road of a Work resource's media step. A capture counts only when the page's geometry at capture time
// is exactly the geometry the step expected: the geometry read that precedes a capture, and the re-check of a
// semantic capture, compare what the page answers with what the step stored, and every refusal goes to the capture
// step as an outcome code (never a text), which decides whether to retry. Beside them the media step closure, the
// settle-timer stop and the small closures that release a tick's callback or wake an operation. UI thread only.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/engine/operation_tick.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/engine/work_resource_action.hpp"

namespace nomvel::engine {

// The outcome codes a capture step hears.
inline constexpr std::uint8_t kCaptureResultKept = 0;        // a result is held and the answer does not replace it
inline constexpr std::uint8_t kCaptureBudgetRefused = 2;     // the resource's page-call budget refuses now
inline constexpr std::uint8_t kCaptureNotAdmitted = 3;       // not admitted, a capture runs, or cancelled
inline constexpr std::uint8_t kCaptureGeometryDiffers = 5;   // or the answer is unusable
inline constexpr std::uint8_t kCaptureNotStarted = 6;        // the call did not start while a result is pending

// The geometry of a capture: the view's native window, four coordinates, whether the optional part is present
// (2 = absent) and two flags.
inline constexpr std::uint8_t kGeometryPartAbsent = 2;
struct CaptureGeometry {
  std::uint64_t window = 0;
  std::array<double, 4> coordinates{};
  std::uint8_t presence = kGeometryPartAbsent;
  std::uint8_t first_flag = 0;
  std::uint8_t second_flag = 0;
};
// Every field equal; coordinates compared as numbers, so a NaN never matches.
bool same_capture_geometry(const CaptureGeometry& a, const CaptureGeometry& b);

// What the step expects of the geometry.
inline constexpr std::uint8_t kExpectNothing = 0;
inline constexpr std::uint8_t kExpectStoredGeometry = 1;
inline constexpr std::uint8_t kExpectAnyGeometry = 2;
struct CaptureExpectation {
  std::uint8_t state = kExpectNothing;
  CaptureGeometry geometry;
};

// The answer statuses that carry no usable capture.
inline constexpr std::uint8_t kGeometryAnswerEmpty = 0;
inline constexpr std::uint8_t kGeometryAnswerUnusable = 2;

// The view's capture presenter: whether a capture runs and whether it holds a result not yet taken.
struct CapturePresenter {
  bool running = false;
  bool holds_result = false;
};

struct MediaCaptureRequest {
  ViewKey resource;
  CaptureGeometry geometry;
};

// What the capture road uses of the resource and of the capture step.
class MediaCaptureServices {
 public:
  virtual ~MediaCaptureServices() = default;
  virtual bool resource_admitted(const ViewKey& resource) = 0;
  // Whether the resource's page-call budget lets one more call start at `now`.
  virtual bool page_call_budget_allows(const ViewKey& resource, std::uint64_t now_ms) = 0;
  virtual std::uint64_t now_ms() = 0;
  // The resource's runner starts the capture (its own completion reports later); false when it did not start.
  virtual bool start_capture(MediaCaptureRequest request, std::uint64_t started_ms) = 0;
  virtual void deliver_capture_outcome(const ViewKey& resource, std::uint8_t code) = 0;
  // The semantic capture's frame with the answer's two leading coordinates, on to the capture step.
  virtual void hand_captured_frame(const ViewKey& resource, std::shared_ptr<const void> frame, double x,
                                   double y) = 0;
};

// The media step as the geometry read sees it.
struct MediaStepRecord {
  ViewKey resource;
  CaptureExpectation expectation;
  std::shared_ptr<CapturePresenter> presenter = std::make_shared<CapturePresenter>();
};

// The completion of the geometry read before a capture.
void capture_geometry_answer(MediaCaptureServices& services, MediaStepRecord& step, std::uint8_t status,
                             const CaptureGeometry& answer);

// A semantic capture waiting for its geometry re-check.
struct SemanticCaptureRecord {
  ViewKey resource;
  std::optional<CaptureGeometry> stored;
  std::shared_ptr<const std::atomic<bool>> cancelled;  // the operation's cancel flag
  std::shared_ptr<const void> frame;
};
// The completion of that re-check: the geometry (none when the page has none).
void pixel_geometry_answer(MediaCaptureServices& services, const SemanticCaptureRecord& capture,
                           const std::optional<CaptureGeometry>& answer);

// ---- The media step ------------------------------------------------------------------------------------------------

inline constexpr std::uint8_t kMediaStepRerun = 9;
inline constexpr std::uint8_t kMediaStepFailedNotAdmitted = 1;
inline constexpr std::uint8_t kMediaMessageAttempts = 1;
inline constexpr std::chrono::milliseconds kMediaMessageLimit{1'500};

// What the media step closure drives: the resource's step and its runner.
class MediaStepServices {
 public:
  virtual ~MediaStepServices() = default;
  virtual bool resource_admitted(const ViewKey& resource) = 0;
  virtual void work_media_step(const ViewKey& resource) = 0;
  virtual void run_media_message(const ViewKey& resource, WorkMediaMessage message, std::uint8_t attempts,
                                 std::chrono::milliseconds limit) = 0;
  virtual void fail_media_step(const ViewKey& resource, std::uint8_t code) = 0;
};

// One media step: without a message the resource's state byte moves to 9 and the step runs again; a message goes to
// the runner while the resource is admitted, and otherwise the step fails with 1 and the message is dropped.
void media_step_closure(MediaStepServices& services, const ViewKey& resource, std::atomic<std::uint8_t>& state,
                        std::optional<WorkMediaMessage> message);

// The settle timer's stop: while the table's resource is still the record's, its armed timer is cancelled and the
// media is presented again.
void stop_media_timer_task(WorkResourceHost& host, const SharedWorkResourceRecord& record);

// Drops the wake closure a tick has not run yet.
void release_tick_callback(OperationTickSlot& slot);

// A closure that releases `captured` and then schedules the operation's wake; run once.
std::move_only_function<void()> wake_operation_closure(SharedOperation operation, std::shared_ptr<void> captured);

}  // namespace nomvel::engine
