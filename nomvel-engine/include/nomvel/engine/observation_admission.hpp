#pragma once
// The admission of one observation of a Work resource on the UI thread, and the frames and media samples that come
// back for it. An observation request waits in its resource's slot until the admission task takes it; the task checks
// it against the resource, the engine clock and the site rule, places and renders the observation window, and
// records the observation with the time its frame may take (at most 5 s for a window already placed for the same
// observation, 15 s otherwise). Every refusal is a code handed to the request's failure. A frame or a media sample
// counts only for the observation and media step it was made for.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {

// The codes an observation request is failed with.
inline constexpr std::uint8_t kObservationRefusedBusy = 6;
inline constexpr std::uint8_t kObservationRefusedStale = 8;
inline constexpr std::uint8_t kObservationNotRendered = 9;
inline constexpr std::uint8_t kObservationRefusedNoWindow = 10;
inline constexpr std::uint8_t kObservationRefusedClosed = 12;
inline constexpr std::uint8_t kObservationRenderingFailed = 13;
inline constexpr std::uint8_t kObservationNoClock = 15;
// The status a resource waits in while its frame is awaited.
inline constexpr std::uint8_t kObservationAwaitingFrame = 17;

// How long a frame may take.
inline constexpr std::chrono::seconds kFrameTimePlaced{5};
inline constexpr std::chrono::seconds kFrameTimeFresh{15};

// The rendering states a measured window reports.
inline constexpr std::uint8_t kRenderingUnknown = 2;
inline constexpr std::uint8_t kRenderingBusy = 5;
inline constexpr std::uint8_t kRenderingExpired = 6;

// The status a delivered frame gives a resource still awaiting one: rendering state 5 gives 6, 6 gives 15, any
// other known state 13; none for state 2 (unknown), which leaves the status as it is.
std::optional<std::uint8_t> frame_status_of(std::uint8_t rendering_state);

// Which observation a frame was rendered for.
struct ObservationIdentity {
  std::uint64_t generation = 0;
  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 16> second{};
  std::uint64_t serial = 0;
  friend bool operator==(const ObservationIdentity&, const ObservationIdentity&) = default;
};

// The request of one observation: its resource and operation, its read plan's kind, the window's geometry, the
// timing window on the engine clock (start inclusive, end exclusive) and the identity its frame must carry.
struct PendingObservation {
  ViewKey resource;
  SharedOperation operation;
  std::uint8_t plan_kind = 0;
  platform::win32::RECT geometry;  // of the observation window
  std::uint64_t window_start_ms = 0;
  std::uint64_t window_end_ms = 0;
  std::uint64_t requested_ms = 0;  // the request's instant: it must be newer than the last observation's
  ObservationIdentity identity;
  bool exclusive = false;  // no other resource may observe meanwhile
};

// The request's slot: empty, taken by the task, or the pending request.
enum class ObservationSlotState : std::uint8_t { Empty, Taken, Pending };
struct ObservationSlot {
  ObservationSlotState state = ObservationSlotState::Empty;
  std::optional<PendingObservation> request;
};
using SharedObservationSlot = std::shared_ptr<base::PoisonableLock<ObservationSlot>>;

// What the site rule of the resource's view answers.
enum class ObservationSiteRule : std::uint8_t { Allowed, Refused, MustWait };

// What the admission needs of the window, its rendering and the request's owner.
class ObservationNative {
 public:
  virtual ~ObservationNative() = default;
  virtual void fail_observation_request(const PendingObservation& request, std::uint8_t code) = 0;
  virtual bool profile_blocked(const ViewKey& profile) = 0;
  virtual ObservationSiteRule site_rule(const WorkResource& resource) = 0;
  virtual bool plan_accepted(std::uint8_t plan_kind) = 0;
  // Places the window for the request; true when it was already placed for the same observation.
  virtual bool place_window(WorkResource& resource, const PendingObservation& request) = 0;
  virtual bool window_rendered(const WorkResource& resource) = 0;
  virtual bool render_window(WorkResource& resource) = 0;
  // The rendering state of a rendered window when it reports failure; none when it is fine.
  virtual std::optional<std::uint8_t> rendering_failure(WorkResource& resource) = 0;
  virtual bool start_operation_tick(WorkResource& resource) = 0;
  virtual bool frame_available(const WorkResource& resource) = 0;
  virtual bool frame_source_exists(const WorkResource& resource) = 0;
  virtual void observe(const ViewKey& resource) = 0;
};

// What a resource keeps of its observations besides its record.
struct ResourceObservation {
  std::optional<std::uint64_t> last_requested_ms;
  std::optional<PendingObservation> current;
  platform::Clock::time_point frame_deadline{};
  std::uint16_t tick_allowance = 0;  // 50 ms ticks the frame may take, plus 4
  std::optional<std::vector<std::uint8_t>> frame;
  bool frame_ready = false;
  std::uint8_t rendering_state = kRenderingUnknown;
};

struct ObservationAdmissionHost {
  ObservationAdmissionHost(WorkResourceHost& resources, ObservationNative& native)
      : resources(resources), native(native) {}
  WorkResourceHost& resources;
  ObservationNative& native;
  ViewKeyMap<ResourceObservation> observations;
};

// The task posted when a resource's observation request is placed, with the operation the slot serves: an already
// taken slot ends it, an empty one marks the operation closing.
void admit_work_observation_task(ObservationAdmissionHost& host, const SharedObservationSlot& slot,
                                 const SharedOperation& operation);

// A rendered frame.
struct ObservationFrame {
  ViewKey resource;
  SharedOperation operation;
  ObservationIdentity identity;
  std::uint8_t rendering_state = kRenderingUnknown;
  std::vector<std::uint8_t> picture;
};
void accept_observation_frame(ObservationAdmissionHost& host, ObservationFrame frame);

}  // namespace nomvel::engine
