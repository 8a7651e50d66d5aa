#pragma once
// The small completions, timer callbacks and posted closures that carry an agent view's native reports back into its
// operation records on the UI thread: the probe's retry, the deadline timer, the native state byte, the semantic
// screenshot buffer and the closure that hands an agent operation to the engine host. Every report is checked
// against the record it settles, nothing is settled twice, and a report that cannot be delivered closes its
// operation or fails the agent's port rather than vanishing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/base/borrow_cell.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/work_observation.hpp"

namespace nomvel::engine {

class EngineHost;

// ---- Probe retry ----------------------------------------------------------------------------------------------------

// A probe is asked again while its counter is below this.
inline constexpr std::uint8_t kAgentProbeRetryLimit = 3;
// The state byte of a final probe answer.
inline constexpr std::uint8_t kAgentProbeFinal = 2;

struct AgentPendingProbe {
  std::uint8_t retries = 0;  // saturates at 255
  bool settled = false;
};
using AgentProbeSlot = base::PoisonableLock<std::optional<AgentPendingProbe>>;

struct AgentProbeAnswer {
  bool flag = false;
  std::uint8_t state = 0;
};

// The agent context's side of the probe: its deadline step (ordinary or finishing), which may ask again by putting
// the probe back into its slot, and giving the probe up.
class AgentProbeContext {
 public:
  virtual ~AgentProbeContext() = default;
  virtual void deadline_step(AgentPendingProbe probe, bool finishing) = 0;
  virtual void give_up(AgentPendingProbe probe, bool flag_set) = 0;
};

// The completion of a probe: an empty (or poisoned) slot ends it.
void retry_agent_probe_result(AgentProbeSlot& slot, AgentProbeAnswer answer, AgentProbeContext& context);

// ---- Deadline timer ---------------------------------------------------------------------------------------------------

inline constexpr std::uint8_t kAgentDeadlinePassed = 4;
inline constexpr std::uint8_t kAgentDeadlineNotYet = 7;

// One history entry an agent view has been on: its URL and the DevTools protocol's id of the entry.
struct AgentHistoryEntry {
  std::string url;
  std::int64_t id = 0;
  friend bool operator==(const AgentHistoryEntry&, const AgentHistoryEntry&) = default;
};

inline constexpr std::uint8_t kAgentBackStepRequested = 1;

// What a requested back step expects to find: the generation, the entry the view is on and the one to go to.
struct AgentBackStep {
  std::uint8_t state = 0;
  std::uint64_t generation = 0;
  std::int64_t current_id = 0;
  std::int64_t target_id = 0;
};

// The view's history state, shared with its history call completions.
struct AgentHistoryState {
  bool failed = false;
  std::uint32_t calls_pending = 0;
  std::vector<AgentHistoryEntry> entries;
  std::optional<std::size_t> current;  // into `entries`
  std::uint64_t generation = 0;        // the document generation appends are expected for
  AgentBackStep back_step;
  // A fresh read after the back step's landing found the view on the step's target.
  bool landing_verified = false;
  // Raised for every history read the gate sends; an answer counts only for the read it was sent for.
  std::uint64_t read_serial = 0;
  // Back steps admitted on this record, at most kMaxAgentBackSteps.
  std::uint16_t back_attempts = 0;
};

// What the deadline timer of an agent context reaches: the operation's pending step, the view's history state and
// the context's deadline on the engine clock.
struct AgentDeadlineTimer {
  std::shared_ptr<base::PoisonableLock<std::unique_ptr<PendingStep>>> pending;
  std::shared_ptr<base::BorrowCell<AgentHistoryState>> history;
  std::optional<std::uint64_t> deadline_ms;
  std::function<EngineClockReading()> now = engine_clock_now_ms;
};

// The event the timer advances its operation with: 4 once the deadline has come on the engine clock, 7 otherwise
// (also whenever the history state is being written, has failed or has calls pending, or the step cannot be timed).
std::uint8_t agent_deadline_event(AgentDeadlineTimer& timer, PendingStep& step);
// Takes the pending step (none ends the callback), advances it with that event and wakes the owner.
void agent_deadline_timer_fired(AgentDeadlineTimer& timer);

// ---- Native state byte --------------------------------------------------------------------------------------------------

// Moves the byte by compare-and-swap until it sticks: 0 → 1 (outcome 0), 2 or 3 → 5 (outcome 1), 4 stays (2), any
// other value stays (3).
std::uint8_t move_agent_state_byte(std::atomic<std::uint8_t>& state);

using AgentStateByteDelivery = std::function<void(EngineHost&, std::uint8_t outcome, std::vector<std::uint8_t>)>;
// Settles the byte and posts the outcome with the completion's payload to the engine host (class 5); a refused post
// fails the port once. Answers the outcome.
std::uint8_t settle_agent_state_byte(std::atomic<std::uint8_t>& state, std::vector<std::uint8_t> payload,
                                     AgentContextPort& port, AgentStateByteDelivery deliver);

// ---- Semantic screenshots -------------------------------------------------------------------------------------------

inline constexpr std::size_t kAgentScreenshotCapacity = 8;
// An operation whose state byte reached this no longer takes screenshots.
inline constexpr std::uint8_t kAgentScreenshotStateLimit = 9;

struct AgentScreenshotImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using SharedAgentScreenshot = std::shared_ptr<const AgentScreenshotImage>;

// The captured images by operation key. It holds at most 8; a further one is admitted only by evicting an entry
// whose operation is gone or no longer usable (the oldest such), so a live operation's image is never lost.
class AgentScreenshotBuffer {
 public:
  bool store(std::uint64_t key, const SharedOperation& operation, SharedAgentScreenshot image);
  SharedAgentScreenshot find(std::uint64_t key) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t key = 0;
    std::weak_ptr<EngineOperation> operation;
    SharedAgentScreenshot image;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};
// The process's buffer.
AgentScreenshotBuffer& agent_screenshot_buffer();

// Which capture a screenshot request names.
struct AgentCaptureName {
  std::uint64_t generation = 0;
  std::array<std::uint64_t, 2> ids{};
  friend bool operator==(const AgentCaptureName&, const AgentCaptureName&) = default;
};

// The operation a screenshot is taken for: its key, its current request, its state byte and the waiter of the
// screenshot.
struct AgentScreenshotTarget {
  SharedOperation operation;
  std::uint64_t key = 0;
  std::shared_ptr<base::PoisonableLock<std::optional<AgentCaptureName>>> request;
  std::shared_ptr<std::atomic<std::uint8_t>> state_byte;
  std::shared_ptr<WakerCell> waiter;
};

struct AgentCapture {
  AgentCaptureName name;
  std::shared_ptr<std::atomic<bool>> in_flight;
};

// The delivery of a capture; true when the image went into the buffer. A capture whose request was replaced is
// dropped without a report; the in-flight flag is always cleared and the operation woken.
bool store_agent_screenshot(AgentScreenshotBuffer& buffer, const AgentScreenshotTarget& target,
                            const AgentCapture& capture, std::optional<AgentScreenshotImage> image);

// The completion of a capture of an agent view: a failed capture, or one whose operation has finished, frees the
// operation's screenshot request and drops the image; any other goes to `store_agent_screenshot`. Either way the
// in-flight flag is cleared and the operation woken. True when the image went into the buffer.
bool complete_agent_screenshot(AgentScreenshotBuffer& buffer, const AgentScreenshotTarget& target,
                               const AgentCapture& capture, bool succeeded, std::optional<AgentScreenshotImage> image);

// ---- Work observation relay -------------------------------------------------------------------------------------------

// The status a Work-observation request fails with when the engine host refused it.
inline constexpr std::uint8_t kObservationPostRefused = 16;

using WorkObservationCell = base::PoisonableLock<std::optional<WorkObservationRequest>>;

// Takes the cell's pending request (an empty cell ends it) and posts it to the engine host (class 4) for `admit`;
// when the host refuses it, the request is failed with 16 through `fail`.
void relay_work_observation_request(const std::shared_ptr<WorkObservationCell>& cell,
                                    std::function<void(EngineHost&, WorkObservationRequest)> admit,
                                    std::function<void(const WorkObservationRequest&, std::uint8_t)> fail);

// ---- Wake and forwarding closures -------------------------------------------------------------------------------------

// The bodies the operation's tables run for its native completions and failures: wake its owner once; mark it
// closing and wake it.
void wake_agent_operation(const SharedOperation& operation);
void close_and_wake_agent_operation(const SharedOperation& operation);
// Hands a boxed wake of the operation to its owner's dispatcher; no dispatcher, or one that refuses, marks the
// operation closing. Either way the operation is then marked closing and woken.
void dispatch_agent_operation_wake(const SharedOperation& operation, const AgentMainLoopDispatcher& dispatcher);

// A tick of an agent context's native timer: runs the context's deadline check and, when it reports a change, wakes
// both of the context's wakers. Answers the check.
bool run_agent_deadline_check(const std::function<bool()>& check, WakerCell* first, WakerCell* second);

// A native event the agent runtime must see, on its way to the context's task sink: the sink answers whether it took
// the message.
using AgentTaskSink = std::function<bool(std::vector<std::uint8_t> message)>;
// A refused send, or a context without a sink, marks the operation closing.
void forward_agent_sink_message(const SharedOperation& operation, const AgentTaskSink& sink,
                                std::vector<std::uint8_t> message);
// As above for a terminal event: afterwards the operation is always marked closing and woken.
void forward_agent_terminal_message(const SharedOperation& operation, const AgentTaskSink& sink,
                                    std::vector<std::uint8_t> message);

}  // namespace nomvel::engine
