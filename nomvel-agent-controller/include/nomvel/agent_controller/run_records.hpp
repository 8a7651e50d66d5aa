#pragma once
// The three records through which an agent task talks to its agent context and to the agent supervisor: the run
// registration its work holds, the runtime events that arrive in the context's mailbox, and the requests it sends
// to the supervisor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

// A queue that refuses past a fixed number of entries instead of growing: what arrives from outside the task is
// kept only within its bound.
template <class T, std::size_t Capacity>
class BoundedInbox {
 public:
  static constexpr std::size_t kCapacity = Capacity;

  // Backpressure, and `value` dropped, when the inbox is full.
  ControllerResult<void> push(T value) {
    if (items_.size() >= Capacity) return std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure));
    items_.push_back(std::move(value));
    return {};
  }
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::deque<T> items_;
};

using ContextIdPair = std::array<std::uint64_t, 2>;
using ClaimIdentity = std::array<std::uint8_t, 16>;
inline constexpr std::size_t kRuntimeEventPayloadBytes = 32;
using RuntimeEventPayload = std::array<std::uint8_t, kRuntimeEventPayloadBytes>;

// The runtime events, by kind: 0 start; 1 supervisor reply; 2 data; 3 and 4 data events of other steps; 5 and 6
// context-lost notices; 7 cancellation; 8 shutdown; 9 in-band fault. The data bodies belong to the steps that send
// them and stay opaque here.
struct RuntimeStart {
  friend bool operator==(const RuntimeStart&, const RuntimeStart&) = default;
};
struct SupervisorReply {
  std::uint32_t answer_kind = 0;  // 0, 1, 2, 5 or 8
  std::uint64_t sequence = 0;     // echoed
  ContextIdPair context{};
  ClaimIdentity claim{};
  std::optional<NativeFault> failure{};  // none: success
  bool refused = false;                  // a claim the supervisor turned down
  RuntimeEventPayload payload{};         // an activation's payload, echoed
  std::uint8_t state = 0;                // a completion's state and schedule bytes, echoed
  std::uint8_t schedule = 0;
  friend bool operator==(const SupervisorReply&, const SupervisorReply&) = default;
};
template <std::uint8_t Kind>
struct RuntimeData {
  RuntimeEventPayload payload{};
  friend bool operator==(const RuntimeData&, const RuntimeData&) = default;
};
template <std::uint8_t Kind>
struct ContextLostNotice {
  ContextIdPair context{};
  std::optional<NativeFault> failure{};  // a failed close reply, turned into a notice
  friend bool operator==(const ContextLostNotice&, const ContextLostNotice&) = default;
};
struct RuntimeCancellation {
  friend bool operator==(const RuntimeCancellation&, const RuntimeCancellation&) = default;
};
struct RuntimeShutdown {
  friend bool operator==(const RuntimeShutdown&, const RuntimeShutdown&) = default;
};
struct InBandFault {
  ControllerFaultKind fault;
  friend bool operator==(const InBandFault&, const InBandFault&) = default;
};

// The alternative's index is the event's kind.
struct AgentRuntimeEvent {
  std::variant<RuntimeStart, SupervisorReply, RuntimeData<2>, RuntimeData<3>, RuntimeData<4>, ContextLostNotice<5>,
               ContextLostNotice<6>, RuntimeCancellation, RuntimeShutdown, InBandFault>
      body;
  std::uint8_t kind() const { return static_cast<std::uint8_t>(body.index()); }
  friend bool operator==(const AgentRuntimeEvent&, const AgentRuntimeEvent&) = default;
};

// The requests to the supervisor, by kind: 1 activation, 2 claim or completion, 3 close.
struct ActivationRequest {
  ContextIdPair context{};
  RuntimeEventPayload activation{};
  friend bool operator==(const ActivationRequest&, const ActivationRequest&) = default;
};
struct ClaimRequest {
  ContextIdPair context{};
  ClaimIdentity claim{};
  friend bool operator==(const ClaimRequest&, const ClaimRequest&) = default;
};
struct CloseRequest {
  ContextIdPair context{};
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};
struct SupervisorRequest {
  std::variant<ActivationRequest, ClaimRequest, CloseRequest> body;
  std::uint32_t kind() const { return static_cast<std::uint32_t>(body.index()) + 1; }
  friend bool operator==(const SupervisorRequest&, const SupervisorRequest&) = default;
};

// The page an outside host shows the run, as the host records it.
struct ExternalPageRecord {
  std::string address;
  std::array<std::uint64_t, 2> identity{};
  friend bool operator==(const ExternalPageRecord&, const ExternalPageRecord&) = default;
};

// An outside host of the run: when present every supervisor step is skipped and closing is its own.
class ExternalRunHost {
 public:
  virtual ~ExternalRunHost() = default;
  virtual ControllerResult<void> close_run() = 0;
  // Whether the host lets the controller look at its page again before it answers a step.
  virtual bool allows_retries() { return true; }
  // The host's confirmation of the run's registration, synchronised with its own record; none when the host has
  // nothing to confirm it with.
  virtual std::optional<ControllerResult<void>> confirm_registration() { return ControllerResult<void>{}; }
  virtual std::optional<ExternalPageRecord> page_record() { return std::nullopt; }
  virtual bool allows_screenshots() { return true; }
  // The host's acceptance of a screenshot reply it relayed.
  virtual ControllerResult<void> accept_screenshot_result() { return {}; }
};

// Which page, tab, document and navigation a run was registered for, as the work port reports them.
struct PageIdentityRecord {
  std::array<std::uint64_t, 2> page_identity{};
  std::string tab_id;
  std::array<std::uint64_t, 2> document_identity{};
  std::string document_text;
  std::array<std::uint64_t, 2> navigation_identity{};
  std::string navigation_text;
  std::string address;
  std::array<std::uint8_t, 9> presentation{};
  std::uint8_t page_kind = 0;
  friend bool operator==(const PageIdentityRecord&, const PageIdentityRecord&) = default;
};

// The screenshot request a step has open in the run.
struct OpenScreenshotRequest {
  std::array<std::uint8_t, 16> identity{};
  std::uint8_t generation = 0;
  bool open = true;
  friend bool operator==(const OpenScreenshotRequest&, const OpenScreenshotRequest&) = default;
};

// What the supervisor's registry answers for a context's admission, claim and completion: the fields a reply
// echoes and the run compares.
struct ContextEntryRecord {
  std::uint64_t sequence = 0;
  ContextIdPair context{};
  ClaimIdentity identity{};
  std::uint8_t state = 0;
  std::uint8_t schedule = 0;
  bool pending = false;  // a claim still awaiting the registry's own step
  friend bool operator==(const ContextEntryRecord&, const ContextEntryRecord&) = default;
};

inline constexpr std::size_t kDeferredRuntimeEvents = 192;
inline constexpr std::uint8_t kAdmissionUsed = 2;
inline constexpr std::uint8_t kSupervisorUnavailable = 2;

struct AgentRunRegistration {
  bool closed = false;
  std::shared_ptr<ExternalRunHost> external_host;
  std::uint8_t supervisor_mode = 0;  // kSupervisorUnavailable: every supervisor step is Context
  ContextIdPair context{};
  std::optional<platform::Clock::time_point> deadline;
  std::uint64_t supervisor_sequence = 1;  // 0 is never a step's; the largest value is never passed
  std::optional<ContextEntryRecord> admission;
  std::uint8_t admission_marker = 0;  // kAdmissionUsed once the schedule was refreshed against it
  std::optional<ContextEntryRecord> claim;
  std::optional<ContextEntryRecord> completion;
  bool request_answered = true;  // false while a supervisor request waits for its reply
  bool close_acknowledged = false;
  bool completion_due = false;
  bool completion_started = false;
  std::uint64_t pending_handover = 0;  // 0: none
  PageIdentityRecord page;
  std::optional<OpenScreenshotRequest> screenshot_request;  // open until the step that opened it closes it
  BoundedInbox<AgentRuntimeEvent, kDeferredRuntimeEvents> deferred;
};

// Marks the run's screenshot request closed; a request that is absent or already closed is Contract.
ControllerResult<void> close_screenshot_request(AgentRunRegistration& registration,
                                                std::source_location where = std::source_location::current());

// Keeps an event that arrived out of turn; a full inbox drops it with Backpressure.
ControllerResult<void> defer_runtime_event(AgentRunRegistration& registration, AgentRuntimeEvent event);

// The sequence number of the next supervisor step, taken and counted on. A counter at 0 or at its largest value is
// a broken invariant: Contract, with the caller's site.
ControllerResult<std::uint64_t> take_supervisor_sequence(
    AgentRunRegistration& registration, std::source_location where = std::source_location::current());

}  // namespace nomvel::agent_controller
