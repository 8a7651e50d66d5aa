#pragma once
// The media batch of a Work resource view: the ordered media items a Work wants from the page its view shows, asked
// of the page's media recorder one at a time. A request runs only while its owner record lives, the view's rendering
// is ready, the batch deadline is ahead and the view's guard is settled on the page the request was made for; each
// call gets at most 1,500 ms of the time left. The batch ends finished (what was collected goes to its creator) or
// aborted, and completes its owner's pending step once the rendering released. Everything runs on the UI thread,
// driven by the view pump and the recorder's answers; the incomplete flag and each request's status byte are atomics
// because the creator reads them from its own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/media_admission.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

inline constexpr std::uint8_t kMediaBatchAborted = 0;
inline constexpr std::uint8_t kMediaBatchFinished = 1;
inline constexpr std::uint8_t kMediaBatchRunning = 2;
inline constexpr std::size_t kMediaBatchRequestLimit = 12;
// Each call's share of the time left; also the recorder's own ceiling.
inline constexpr std::chrono::milliseconds kMediaCallCap{kMaxMediaTimeoutMs};
// How long the rendering must have been ready before the first request, so that the page has painted.
inline constexpr std::chrono::milliseconds kMediaRenderingSettle{100};
inline constexpr std::uint16_t kMediaBatchTickLimit = 200;
// A request's status byte: 9 is final and never overwritten; 14 marks a crop whose page moved on.
inline constexpr std::uint8_t kMediaStatusFinal = 9;
inline constexpr std::uint8_t kMediaStatusTargetGone = 14;
inline constexpr std::uint8_t kMediaReasonLimit = 8;
// How the owner's pending step is completed.
inline constexpr std::uint8_t kMediaBatchStepDone = 2;
inline constexpr std::uint8_t kMediaBatchStepFailed = 7;

// One wanted media item: the node the recorder checks, the page it was made for, and the status and reason the
// creator reads afterwards.
struct WorkMediaItemRequest {
  MediaNodeRef node;
  GuardPageIdentity target{};
  std::shared_ptr<std::atomic<std::uint8_t>> status = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint8_t>> reason = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::string extra;  // carried unchanged to admission
};

// The bytes of a public asset fetched outside the page: a value (none: the fetch ended without bytes), or nothing
// yet.
using PublicAssetReceiver = base::ReplyReceiver<std::optional<std::string>>;

// What a batch uses of its view besides the guard and the recorder.
class WorkMediaBatchView {
 public:
  virtual ~WorkMediaBatchView() = default;
  // The view's work rendering: its states are those of work_rendering.hpp.
  virtual std::uint8_t prepare_rendering() = 0;
  virtual std::uint8_t rendering_status() = 0;
  virtual bool rendering_ready() = 0;
  virtual std::uint8_t release_rendering() = 0;
  // No other view presents or captures now (asking the others to give their presentation back).
  virtual bool no_other_view_presenting() = 0;
  // The navigation scope recorded with the owner's step is still the owner's.
  virtual bool navigation_scope_current() = 0;
  // The page the request was made for is still the view's current document.
  virtual bool target_current(const WorkMediaItemRequest& request) = 0;
  // Starts fetching the asset outside the page until `deadline`; none when the fetch was refused.
  virtual std::optional<PublicAssetReceiver> fetch_public_asset(std::string url,
                                                                platform::Clock::time_point deadline) = 0;
  // Starts the crop of `reply` with a capture of the view's frame in a linked batch; `done` hears the captured PNG
  // (none when nothing was captured). False when the linked batch is not ready: nothing was started.
  virtual bool start_crop(const WorkMediaItemRequest& request, std::string reply,
                          std::move_only_function<void(std::optional<std::string>)> done) = 0;
  // The recorded item for `bytes` of `kind` (media_admission.hpp); none when admission refuses them.
  virtual std::optional<RecordedMediaItem> admit(const WorkMediaItemRequest& request, std::string_view bytes,
                                                 std::uint8_t kind) = 0;
  // The 50 ms tick of the view's operation: whether one is in flight, stopping it, starting the next.
  virtual bool tick_in_flight() = 0;
  virtual void stop_tick() = 0;
  virtual bool start_tick() = 0;
};

// One call's own deadline, with the single retry it allows.
struct WorkMediaStepDeadline {
  platform::Clock::time_point at{};
  std::uint8_t kind = 0;
  bool taken = false;
  bool retry_used = false;
};

// A public asset being fetched for a request outside the page.
struct WorkMediaAwaiting {
  WorkMediaItemRequest request;
  PublicAssetReceiver receiver;
  platform::Clock::time_point deadline{};
  std::string url;
};

struct WorkMediaBatch {
  std::vector<WorkMediaItemRequest> requests;
  std::uint64_t next = 0;
  std::uint64_t deadline_ms = 0;  // on the engine clock
  std::shared_ptr<std::atomic<std::uint8_t>> incomplete = std::make_shared<std::atomic<std::uint8_t>>(0);
  SharedOperation owner;
  bool closed = false;
  bool prepared = false;
  std::optional<platform::Clock::time_point> ready_since;
  bool started = false;
  std::uint8_t result = kMediaBatchRunning;
  std::uint8_t command_kind = kMediaCommandFetch;  // the first call's kind: 0 or 1
  std::optional<WorkMediaAwaiting> awaiting;
  // The fetched bytes of a public asset, while the recorder confirms the address they came from.
  std::optional<std::string> confirming;
  std::vector<RecordedMediaItem> collected;
  std::optional<base::ReplySender<std::vector<RecordedMediaItem>>> completion;
  std::unique_ptr<PendingStep> step;
  std::uint16_t ticks = 0;
  bool ended = false;  // the slot was cleared and the step completed

  std::shared_ptr<MediaCommandQueue> sender;
  std::shared_ptr<AgentRequestGuard> guard;
  std::shared_ptr<WorkMediaBatchView> view;
  platform::Clock* clock = nullptr;
  std::function<EngineClockReading()> engine_now = engine_clock_now_ms;
};
using SharedWorkMediaBatch = std::shared_ptr<WorkMediaBatch>;

// The batch's own parts, as its creator gives them.
struct WorkMediaBatchParts {
  std::vector<WorkMediaItemRequest> requests;
  std::uint64_t deadline_ms = 0;
  std::uint8_t command_kind = kMediaCommandFetch;
  SharedOperation owner;
  std::unique_ptr<PendingStep> step;
  std::optional<base::ReplySender<std::vector<RecordedMediaItem>>> completion;
  std::shared_ptr<MediaCommandQueue> sender;
  std::shared_ptr<AgentRequestGuard> guard;
  std::shared_ptr<WorkMediaBatchView> view;
  platform::Clock* clock = nullptr;
  std::function<EngineClockReading()> engine_now = engine_clock_now_ms;
};
// None when the parts cannot make a batch (more than 12 requests, or a part missing); the step is then completed
// with 7.
SharedWorkMediaBatch make_work_media_batch(WorkMediaBatchParts parts);

// True when the request may be issued now; on false the incomplete flag is set.
bool work_media_step_ready(WorkMediaBatch& batch, const WorkMediaItemRequest& request);
// Issues the next request or ends the batch.
void work_media_step(const SharedWorkMediaBatch& batch);
void dispatch_work_media_request(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request,
                                 std::uint32_t timeout_ms, std::uint8_t kind,
                                 std::shared_ptr<WorkMediaStepDeadline> deadline);
// Asks for a crop of the view instead of the bytes (1,500 ms, kind 0).
void redispatch_work_media_request(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request);
void finish_work_media(WorkMediaBatch& batch, bool ok);
void start_crop_follow_up(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request, std::string reply);
// The recorder's answer to one call of the batch.
void handle_media_reply(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request,
                        const std::shared_ptr<WorkMediaStepDeadline>& deadline, MediaCommandReply reply);

// The batch's part of a pump pass: start, awaiting entry, ticks and the end. True once the batch ended: the view
// clears its slot.
bool run_work_media_batch(const SharedWorkMediaBatch& batch);
// The view retires: the batch runs nothing more, its creator hears nothing, and the owner is woken.
void close_work_media_batch(WorkMediaBatch& batch);

struct WorkResource;
struct WorkResourceHost;
// The batch of a resource's view: its owner is the view's record, its guard the view's, its rendering a new one of
// the view's window until the batch deadline, its ticks the record's 50 ms ticks. Refused (the step completed with 7)
// unless it has 1 to 12 requests, the view is on its confirmed page, not busy and without a batch, its rendering could
// be created and the parts make a batch; the owner is woken either way.
bool start_work_media_batch(WorkResourceHost& host, WorkResource& resource, WorkMediaBatchParts parts);

// The view's media recorder over a page call: `call` sends the command text through the page runtime's `invoke` and
// hears its answer (none: the call failed); a call that cannot be sent now is refused at once with `kMediaCallRefused`.
inline constexpr std::uint8_t kMediaCallRefused = 2;
inline constexpr std::uint8_t kMediaCallFailed = 3;
using MediaPageCall =
    std::function<bool(std::string command, std::move_only_function<void(std::optional<std::string>)> answer)>;
class PageMediaCommandQueue final : public MediaCommandQueue {
 public:
  explicit PageMediaCommandQueue(MediaPageCall call) : call_(std::move(call)) {}
  void queue_media_command(std::string text, bool expect_retry, bool expect_public_asset,
                           std::move_only_function<void(MediaRecorderAnswer)> sink) override;

 private:
  MediaPageCall call_;
};

}  // namespace nomvel::engine
