#pragma once
// A screenshot is model input like any text: its pixels may show the person's accounts, so it reaches a model only
// under the run's authority and is accounted in the run's ledger as the source records it declassifies. A delivery is
// checked against the ledger, handed to the engine through the run's binding, waited for, and recorded; it is a
// resumable step of the run's owning task that answers `Pending` while the engine works. The ledger changes only in
// the last step, so every refusal leaves it as it was (a guard the engine says must end is still ended).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nomvel/agentic/agent_policy/run_ledger.hpp"
#include "nomvel/agentic/agent_policy/screenshot_requests.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/policy/work_browser_human.hpp"

namespace nomvel::agentic::agent_policy {

using policy::TaskWaker;

// One captured viewport screenshot as it is delivered: the request it answers (its sequence and the acknowledged
// observation), the page state and capture it was taken in, whether it binds to the run's guarded page, its size and
// the PNG. `digest` is its delivery identity, set by `make_screenshot_delivery`.
struct ScreenshotDelivery {
  std::uint64_t sequence = 0;
  observation::ObservationAck acknowledgement{};
  std::uint64_t document_generation = 0;
  std::uint64_t frame_generation = 0;
  std::uint64_t capture_key = 0;
  std::uint64_t captured_at_ms = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool bound = false;
  std::string png{};
  PolicyDigest digest{};
  friend bool operator==(const ScreenshotDelivery&, const ScreenshotDelivery&) = default;
};

// SHA-256 under its domain tag over the sequence, the acknowledgement, the generations and capture, the bound flag,
// the width, height and pixel count, and last the image. The stored `digest` is not hashed.
PolicyDigest screenshot_delivery_digest(const ScreenshotDelivery& delivery);
// The delivery record of a captured screenshot: the capture with its delivery identity.
ScreenshotDelivery make_screenshot_delivery(ScreenshotDelivery captured);
// The delivery's acknowledgement is the current observation's: the same identity and the same digest.
bool screenshot_matches_observation(const ScreenshotDelivery& delivery,
                                    const observation::SemanticObservation& current);

// The engine's handle for delivering one screenshot, given by the binding's second handle.
class ScreenshotEngineHandle {
 public:
  virtual ~ScreenshotEngineHandle() = default;
  virtual bool accepts_request(const ScreenshotDelivery& delivery) = 0;
  virtual bool accepts_delivery(const PolicyDigest& identity) = 0;
  // The latest instant the engine will deliver by.
  virtual MonotonicInstant deadline() = 0;
};

// What a finished delivery answers: the engine's hold on the delivered image, which every later delivery of the run
// goes through as well.
class ScreenshotResultHandle {
 public:
  virtual ~ScreenshotResultHandle() = default;
  virtual bool live() = 0;
  virtual MonotonicInstant deadline() = 0;
  virtual bool accepts_delivery(const PolicyDigest& identity) = 0;
};

// One call running on the engine. `poll` is true once it has finished (until then the waker is the one woken); the
// result is then taken once, none when the call ended without one.
class PendingBindingCall {
 public:
  virtual ~PendingBindingCall() = default;
  virtual bool poll(const TaskWaker& waker) = 0;
  virtual std::shared_ptr<ScreenshotResultHandle> take_result() = 0;
};

// The ledger's delivery holder, made with a run's first delivery: the binding it was made under, when, and the result
// handle that every later delivery must come back with.
class ScreenshotDeliveryHolder final : public DeliveryHolder {
 public:
  ScreenshotDeliveryHolder(unsigned __int128 context_id, std::uint64_t created_ms, MonotonicInstant created,
                           std::shared_ptr<ScreenshotResultHandle> result);
  bool expired() override;
  // Before the result handle's deadline, still live, and the result handle takes the delivery.
  bool accepts(MonotonicInstant now, const PolicyDigest& identity);
  unsigned __int128 context_id() const { return context_id_; }
  std::uint64_t created_ms() const { return created_ms_; }
  MonotonicInstant created() const { return created_; }
  const std::shared_ptr<ScreenshotResultHandle>& result() const { return result_; }

 private:
  unsigned __int128 context_id_;
  std::uint64_t created_ms_;
  MonotonicInstant created_;
  std::shared_ptr<ScreenshotResultHandle> result_;
};

// The small task that starts one call on a binding handle and waits for its answer. It completes once: after it has
// answered a finished call, polling it again is a fault of the caller.
class BindingCallTask {
 public:
  explicit BindingCallTask(std::shared_ptr<PendingBindingCall> call) : call_(std::move(call)) {}
  bool completed() const { return call_ == nullptr; }

 private:
  friend std::optional<std::shared_ptr<ScreenshotResultHandle>> await_binding_call(BindingCallTask& task,
                                                                                   const TaskWaker& waker);
  std::shared_ptr<PendingBindingCall> call_;
};
// None while the call runs; once finished, its result (a null handle for a call that ended without one), the call
// dropped.
std::optional<std::shared_ptr<ScreenshotResultHandle>> await_binding_call(BindingCallTask& task,
                                                                          const TaskWaker& waker);

// The current time, passed on every poll: engine milliseconds and the monotonic instant.
struct DeliveryClock {
  std::uint64_t now_ms = 0;
  MonotonicInstant now{};
};

// What the controller delivers: the screenshot, the observation it belongs to with its time, whether that observation
// holds its captured content, and the source key the delivery's records are made under.
struct ScreenshotDeliveryRequest {
  ScreenshotDelivery delivery{};
  observation::SemanticObservation observation{};
  std::uint64_t observed_at_ms = 0;
  bool observation_captured = false;
  SourceKey source_key{};
};

// One delivery in flight. It holds the ledger (which must outlive it), the request, the binding's handles it asked
// and, while waiting, the engine's pending call.
class ScreenshotDeliveryTask {
 public:
  ScreenshotDeliveryTask(RunBudgetLedger& ledger, ScreenshotDeliveryRequest request)
      : ledger_(&ledger), request_(std::move(request)) {}
  bool completed() const { return state_ == State::Completed; }

 private:
  enum class State : std::uint8_t { NotStarted, Waiting, Completed };
  friend PolicyRefusal admit_screenshot_delivery(ScreenshotDeliveryTask& task, const TaskWaker& waker,
                                                 const DeliveryClock& clock);
  PolicyRefusal start(const DeliveryClock& clock);
  PolicyRefusal finish(const TaskWaker& waker, const DeliveryClock& clock);
  PolicyRefusal complete(PolicyRefusal answer);

  RunBudgetLedger* ledger_;
  ScreenshotDeliveryRequest request_;
  State state_ = State::NotStarted;
  PolicyRefusal answer_ = PolicyRefusal::Pending;
  unsigned __int128 context_id_ = 0;
  std::shared_ptr<BindingHandleB> handle_b_;
  std::shared_ptr<ScreenshotEngineHandle> engine_;
  std::shared_ptr<policy::PageRecordGuard> guard_;
  std::optional<policy::GuardWait> guard_wait_;
  SourceRecordSet records_;
  std::optional<BindingCallTask> call_;
};

// One poll of the delivery: `Admitted` (39) once delivered and recorded, `Pending` (40) while the engine works,
// otherwise the refusal, and the task is complete. The first poll checks, in this order: a binding (21); the ledger
// open with no call, effect or navigation pending (21); room for another delivery and none of the same identity
// (21); the delivery's acknowledgement being the observation's (21); the binding's context leased under a grant (2);
// the time window (37, 20, 22); the read-only condition when the delivery is bound (21); the observation's capture
// (21); its sensitive nodes shown only to a context that may see them (25); the records the delivery declassifies
// within the call's sources (their refusal); the engine's handle taking the request and the delivery (21); the guard
// taking a waiter when bound (21); a deadline ahead (21). Then the engine delivers by the earliest of the
// observation's age limit, the grant's expiry and the run's deadline, capped by the engine handle's own.
PolicyRefusal admit_screenshot_delivery(ScreenshotDeliveryTask& task, const TaskWaker& waker,
                                        const DeliveryClock& clock);

}  // namespace nomvel::agentic::agent_policy
