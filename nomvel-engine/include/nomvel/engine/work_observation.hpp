#pragma once
// Observing a Work resource: the engine holds an observation window over the resource's view, waits until the page
// has settled, captures it through the view's page runtime and hands the result to the Work's pending request. Each
// step runs on the UI thread when the resource's 50 ms operation tick fires or something wakes it, and decides
// whether to start the capture, wait one more tick, or finish with a final status. Only one resource captures at a
// time: reopening a window needs every other resource to yield.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/operation_tick.hpp"
#include "nomvel/engine/work_action_state.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/engine/work_resource_request.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

// The status of an observation: in progress, then one final code.
inline constexpr std::uint8_t kObservationInProgress = 17;
inline constexpr std::uint8_t kObservationTimedOut = 6;  // before the capture, a failed window, or the page went
inline constexpr std::uint8_t kObservationPreconditions = 9;
inline constexpr std::uint8_t kObservationNoView = 12;
inline constexpr std::uint8_t kObservationUnusable = 13;
inline constexpr std::uint8_t kObservationExpired = 15;  // after the capture started, an expired window, no ticks left
inline constexpr std::uint8_t kObservationTickLost = 16;

// A window must have been ready this long before its capture starts, so that the page has settled.
inline constexpr std::chrono::milliseconds kObservationSettleTime{100};

// The status query of an observation window.
inline constexpr std::uint8_t kWindowWaiting = 1;
inline constexpr std::uint8_t kWindowReady = 2;
inline constexpr std::uint8_t kWindowFailed = 5;
inline constexpr std::uint8_t kWindowExpired = 6;
inline constexpr std::uint8_t kWindowNeedsWake = 7;

// The descriptor delivered with a resource's observation sample.
struct ObservationDescriptor {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t third = 0;
  std::uint16_t fourth = 0;
  std::uint8_t fifth = 0;
  std::uint8_t flags = 0;
};
// True only when the first five fields are one of the two formats the engine produces.
bool is_accepted_observation_format(const ObservationDescriptor& descriptor);

// The native observation window over a resource's view.
class WorkObservationWindow {
 public:
  virtual ~WorkObservationWindow() = default;
  virtual bool released() const = 0;
  virtual std::uint8_t status() = 0;
  virtual bool deadline_passed(platform::Clock::time_point now) = 0;
  // Whether the window is done with or can be completed now.
  virtual bool can_complete_now() = 0;
  virtual bool reopen() = 0;
};

// The Work's request the observation serves, copied whole into the result.
struct WorkObservationRequest {
  std::uint64_t id = 0;
  std::string detail;
  friend bool operator==(const WorkObservationRequest&, const WorkObservationRequest&) = default;
};
// The part of the request the capture consumes.
struct ObservationCaptureRequest {
  std::uint64_t id = 0;
  friend bool operator==(const ObservationCaptureRequest&, const ObservationCaptureRequest&) = default;
};
struct ObservationCapture {
  std::uint64_t capture_id = 0;
  std::vector<std::uint8_t> image;
  friend bool operator==(const ObservationCapture&, const ObservationCapture&) = default;
};

// The shared native record of a resource's view: the key the resource is found by.
struct WorkResourceNativeRecord {
  ViewKey key;
};
using SharedWorkResourceRecord = std::shared_ptr<WorkResourceNativeRecord>;

inline constexpr std::uint8_t kTickStopped = 2;
inline constexpr std::uint8_t kTickAbsent = 3;
inline constexpr std::uint8_t kTickArmed = 0;

class AgentRequestGuard;
struct WorkRendering;
struct ViewFrameCapture;
struct UrlConfirmationCell;
struct ObservationPlacement;
struct PlacementTimer;
struct HandOffSink;
class HandOffProbePort;
struct WorkMediaBatch;

struct WorkResource {
  SharedWorkResourceRecord native_record;
  ViewKey profile;
  bool has_view = true;
  bool has_page = true;
  std::uint8_t runtime_state = 0;  // 3 once the view's semantic runtime is retired
  WorkObservationRequest request;
  std::optional<ObservationCaptureRequest> pending_copy;
  bool copy_taken = false;
  std::optional<ObservationCapture> capture_result;
  platform::Clock::time_point deadline{};
  std::optional<platform::Clock::time_point> ready_since;
  std::shared_ptr<WorkObservationWindow> window;
  bool reset_pending = false;
  std::uint8_t tick_state = kTickAbsent;
  std::optional<OperationTick> tick;
  bool tick_parked = false;  // a tick request waits to be armed again
  std::uint8_t status = kObservationInProgress;
  bool capture_started = false;
  bool settled = false;
  std::uint16_t attempts = 0;
  std::uint16_t max_attempts = 0;
  std::optional<std::uint64_t> latest_observation;  // the capture identity of the last finished observation
  // The Work's step the observation answers once it finishes (complete_work_request / fail_work_request).
  std::unique_ptr<PendingStep> observation_step;
  bool finished = false;
  // The resource's operation: its tick carries the wake, and closing it wakes its owner.
  SharedOperation operation;
  // What the request task keeps (work_resource_request.hpp): the view's native parts (none for a resource reserved
  // without a view), the native account, the requests of the second and third slots, the wake the waiting slot set,
  // and the flags.
  std::shared_ptr<void> view_parts;
  HeldReservation reservation;
  std::array<std::optional<WorkResourceRequest>, 3> request_slots;
  std::optional<EngineInstant> wake_at;
  std::uint8_t waiting_kind = 0;
  std::optional<NativeTimerHandle> wake_timer;
  bool closing_requested = false;
  std::uint32_t pending_media_reads = 0;
  std::optional<OperationInstant> step_deadline;
  // The site rule the view's URL is checked against (work_url_allowed), the targets of its observation, whether its
  // action runs, and the retry timer of a step that could not complete.
  std::vector<std::string> sites;
  std::vector<std::string> observation_targets;
  bool action_busy = false;
  std::shared_ptr<RunningWorkNavigation> navigation;
  std::optional<NativeTimerHandle> retry_timer;
  // Its actions and its media settle timer (work_resource_action.hpp).
  WorkResourceActionState actions;

  // The view's own state, which its pump drives (work_resource_pump.hpp). The request slots are its pending items:
  // the open item (the creating request, its kind and page), the wait item and the retire item; `wake_at`,
  // `waiting_kind` and `wake_timer` are its view deadline, the kind naming the item the deadline belongs to.
  // The page the open item asked for (empty: none) and the guard of its navigation; a view without a guard was
  // navigated by its builder and is checked against its site rule alone.
  std::string target_url;
  std::shared_ptr<AgentRequestGuard> guard;
  std::uint8_t navigation_kind = 0;
  // The renderings that present the hidden view for its frames: the opening one, and the one after an action.
  std::shared_ptr<WorkRendering> observation_rendering;
  std::shared_ptr<WorkRendering> post_action_rendering;
  std::optional<NativeTimerHandle> presentation_poll;
  // Shared with the frame capture's completion and the requester.
  std::shared_ptr<ViewFrameCapture> frames;
  std::shared_ptr<UrlConfirmationCell> url_confirmation;
  std::optional<NativeTimerHandle> loading_timer;
  platform::Clock::time_point loading_due{};  // when the loading timer fires; a handle left past it is spent
  bool navigation_armed = false;
  bool deadline_expired = false;
  bool removable = true;  // may leave the table once idle
  bool frame_capture_started = false;
  bool activate = false;  // the view is shown active once open; a Work resource view stays parked
  // The observation window that shows the page inside the browser window while the person watches it (or takes it
  // over, through the hand-off sink): the pump keeps it placed while a presentation step of the record is due, with
  // a 100 ms placement retry, and parks it when the presentation ends. With `track_client_rect` the owner's client
  // rectangle is followed, so an owner that is resized keeps its window.
  std::shared_ptr<ObservationPlacement> placement;
  bool track_client_rect = false;
  std::shared_ptr<PlacementTimer> placement_timer;
  std::shared_ptr<HandOffSink> hand_off;
  // The agent port's probe of a quiet hand-off; none where the port takes no probes.
  HandOffProbePort* hand_off_port = nullptr;
  // The media the view collects for its Work (work_media_batch.hpp), while a batch runs.
  std::shared_ptr<WorkMediaBatch> media_batch;
};

// The page runtime, the view and the Work's requests as the observation uses them.
class WorkObservationServices {
 public:
  virtual ~WorkObservationServices() = default;
  // The view's shared observation lease still names this resource's observation and has not expired.
  virtual bool observation_lease_valid(const WorkResource& resource) = 0;
  virtual bool work_view_url_allowed(const WorkResource& resource) = 0;
  virtual bool page_committed_document(const WorkResource& resource) = 0;
  // True only when no other resource is busy and each other resource's window can be released now.
  virtual bool other_resources_yield(const ViewKey& key) = 0;
  // 12 at once when the semantic runtime is retired; any other answer means the result comes later.
  virtual std::uint8_t start_observation_capture(WorkResource& resource, ObservationCaptureRequest request) = 0;
  virtual bool capture_reports_completion(const WorkResource& resource) = 0;
  // 2 unavailable, 1 idle, 0 busy.
  virtual std::uint8_t semantic_runtime_readiness(const WorkResource& resource) = 0;
  // The capture's status is 13 when the observation's status was still in progress.
  virtual void complete_work_request(const WorkObservationRequest& request, ObservationCapture capture,
                                     std::uint8_t status) = 0;
  virtual void fail_work_request(const WorkObservationRequest& request, std::uint8_t status) = 0;
};

class WorkActionNative;

struct WorkResourceHost {
  WorkResourceHost(WorkObservationServices& services, platform::Clock& clock) : services(services), clock(clock) {}
  WorkObservationServices& services;
  platform::Clock& clock;
  std::unordered_map<ViewKey, WorkResource, ViewKeyHash> resources;
  std::unordered_set<ViewKey, ViewKeyHash> retiring_profiles;
  std::function<EngineClockReading()> engine_now = engine_clock_now_ms;
  // What the request task reads besides the resources: the construction tables (ledger, block sets, persistence),
  // the agent contexts sharing the resources' key space, and the native side of a new resource.
  ViewConstructionTables* tables = nullptr;
  AgentHost* agents = nullptr;
  WorkResourceNative* native = nullptr;
  std::function<OperationInstant()> operation_now = operation_instant_now;
  // The action runner and its deadline timers (work_resource_action.hpp).
  WorkActionNative* action_native = nullptr;
};

// A status still 17 takes `code` (6 when the page went away meanwhile); settled unless the capture started; the tick
// is stopped.
void settle_observation_status(WorkResource& resource, std::uint8_t code);
// Takes the pending request copy once.
std::optional<ObservationCaptureRequest> take_capture_request(WorkResource& resource);
// Stops the tick unless stopped already; whether the window is released or can be completed now.
bool observation_window_done(WorkResource& resource);
// Arms the parked tick of the resource the record names, while the table's entry still points at that record; true
// when a tick was armed.
bool rearm_work_resource_timer(WorkResourceHost& host, const SharedWorkResourceRecord& record);
// One step of the resource's observation.
void observe_work_resource(WorkResourceHost& host, const SharedWorkResourceRecord& record);
// Answers the Work's observation step once and wakes its owner to read the answer; the operation's own state is left
// as it stands (the step held no input of it).
void answer_work_observation_step(std::unique_ptr<PendingStep> step, StepAnswer answer);

}  // namespace nomvel::engine
