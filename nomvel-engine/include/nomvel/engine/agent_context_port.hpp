#pragma once
// The engine side of an agent run: the slot an engine port keeps for its one agent context, the context, its ports
// that admit and count the run's Windows agent operations, their settlement and claim by the agent side, and the
// navigation gate checks of the agent-context handlers. A broken invariant is never ignored: it fails the port,
// sets the waiter the agent side reads, and reports one terminal text through the engine's failure callback.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_clock.hpp"

namespace nomvel::engine {

// Answer codes shared with the agent side.
inline constexpr std::uint8_t kAgentRefusedCapacity = 1;
inline constexpr std::uint8_t kAgentNotSettled = 3;
inline constexpr std::uint8_t kAgentFailed = 10;
inline constexpr std::uint8_t kAgentSettled = 11;

// The state byte of a view's semantic runtime once retired.
inline constexpr std::uint8_t kSemanticRuntimeRetired = 3;

inline constexpr std::uint64_t kAgentPortMaxInFlight = 16;
inline constexpr std::uint64_t kAgentPortMaxHeld = 2;

inline constexpr std::string_view kAgentPortAdmissionFailure = "agent-context port admission invariant failed";
inline constexpr std::string_view kAgentPortSlotFailure = "agent-context port slot invariant failed";

// Hands a closure to the main loop; false when the loop refused it (the closure is then dropped unrun).
using AgentMainLoopDispatcher = std::function<bool(std::function<void()>)>;
// Queues a closure on the main loop, never running it where it is called (that may be any thread, inside any lock);
// false when the loop cannot take it (ended, full), the closure then dropped unrun.
using AgentMainLoopPoster = std::function<bool(std::function<void()>)>;

struct AgentPortState {
  std::uint64_t in_flight = 0;
  std::uint64_t held = 0;
  bool sealed = false;
  bool failed = false;
  bool settled = false;
  bool list_claimed = false;
  bool claimed = false;
};

struct AgentContextPort {
  EngineFailureCallback failure_callback;
  // Set when the port fails; the waiting agent side reads it.
  std::shared_ptr<std::atomic<bool>> waiter;
  std::atomic<bool> failure_reported{false};
  // Set while the page context that owns the port is gone or closing; admissions of the first form refuse then.
  std::shared_ptr<std::atomic<bool>> owner_closing;
  base::PoisonableLock<AgentPortState> state;
};
using SharedAgentPort = std::shared_ptr<AgentContextPort>;

SharedAgentPort make_agent_port(EngineFailureCallback failure, bool with_waiter = true);

// A reference to a port, its waiter and the handle's pending native work (ids of work not yet done).
struct AgentPortHandle {
  SharedAgentPort port;
  std::shared_ptr<std::atomic<bool>> waiter;
  std::shared_ptr<base::PoisonableLock<std::vector<std::uint64_t>>> pending_work =
      std::make_shared<base::PoisonableLock<std::vector<std::uint64_t>>>();
};
AgentPortHandle make_agent_port_handle(const SharedAgentPort& port);

// One admission of an operation: it travels with its operation or step and is released exactly once; a second
// release of the same admission is an invariant failure of the port.
struct PortAdmission {
  SharedAgentPort port;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

void close_agent_port(AgentContextPort& port);
void fail_agent_port(AgentContextPort& port);
void fail_agent_port_once(AgentContextPort& port);
void seal_agent_port(AgentContextPort& port);
void clear_port_settled(AgentContextPort& port);

// An admission, or the refusal code (10 or 1).
using AgentAdmission = std::variant<PortAdmission, std::uint8_t>;
// Refuses with 10 on a sealed or failed port, a set waiter or a closing owner; with 1 while 16 are in flight.
AgentAdmission admit_agent_operation(const AgentPortHandle& handle);
// The second form (a wake of an operation's owner): refuses with 10 only when the port failed or was claimed by a
// list; the same bound of 16.
AgentAdmission admit_agent_operation_again(const SharedAgentPort& port);
void release_agent_admission(AgentContextPort& port);
// Releases `admission` once; a second release fails the port. An empty admission does nothing.
void release_port_admission(const PortAdmission& admission);

struct AgentPortCapacity {
  std::uint64_t in_flight = 0;
  std::uint64_t held = 0;
  friend bool operator==(const AgentPortCapacity&, const AgentPortCapacity&) = default;
};
std::optional<AgentPortCapacity> agent_port_capacity(const AgentPortHandle& handle);
std::optional<AgentPortCapacity> agent_port_capacity(const SharedAgentPort& port);

// The port's two counts, sent with the request they answer; none when `agent_port_capacity` answers none.
struct AgentCapacityReport {
  std::uint64_t request = 0;
  std::optional<AgentPortCapacity> capacity;
  friend bool operator==(const AgentCapacityReport&, const AgentCapacityReport&) = default;
};
using AgentCapacitySink = std::function<void(AgentCapacityReport)>;
void report_agent_port_capacity(const AgentPortHandle& handle, std::uint64_t request, const AgentCapacitySink& sink);

// 3, 10 or 11; 11 claims the port.
std::uint8_t agent_port_state(const AgentPortHandle& handle);

struct AgentPortList {
  std::atomic<bool> closed{false};
  base::PoisonableLock<std::vector<AgentPortHandle>> handles;
};
// 3, 10 or 11; 11 claims every port of the list. The ports of a list are distinct.
std::uint8_t claim_agent_port_slots(AgentPortList& list);

// ---- Agent context and the engine port's slot ----------------------------------------------------------------------

struct WindowsAgentOperation;
using SharedAgentOperation = std::shared_ptr<WindowsAgentOperation>;
// The UI thread's handling of an operation once the main loop runs its hand-off.
using AgentOperationHandler = std::function<void(const SharedAgentOperation&)>;

struct AgentContextState {
  bool closed = false;
  std::optional<SharedAgentPort> main_port;
  std::shared_ptr<AgentPortList> port_list;
};

struct AgentContext {
  AgentMainLoopDispatcher dispatcher;
  // Where the answer of an operation dropped unanswered is queued; none: such an operation goes unanswered.
  AgentMainLoopPoster poster;
  EngineFailureCallback failure_callback;
  AgentOperationHandler operation_handler;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  base::PoisonableLock<AgentContextState> state;
};
using SharedAgentContext = std::shared_ptr<AgentContext>;

void close_agent_context(AgentContext& context);
void close_port_list(AgentPortList& list);

struct AgentContextSlotState {
  bool taken = false;
  bool closed = false;
  std::optional<SharedAgentPort> main_port;
  SharedAgentContext context;
};

// The engine port's slot for its one agent context. The engine port owns one and reaches it through
// `open_agent_context` and `tear_down_agent_context_slot` (from its native cleanup).
struct AgentContextSlot {
  AgentMainLoopDispatcher dispatcher;
  AgentMainLoopPoster poster;
  EngineFailureCallback failure_callback;
  AgentOperationHandler operation_handler;
  std::atomic<bool> slot_failure_reported{false};
  base::PoisonableLock<AgentContextSlotState> state;
};

std::optional<SharedAgentContext> open_agent_context(AgentContextSlot& slot);
void tear_down_agent_context_slot(AgentContextSlot& slot);

// ---- Windows agent operations -----------------------------------------------------------------------------------

// The identity an operation must be settled with (ids, URL, epochs, target), compared as a whole.
struct AgentOperationIdentity {
  std::array<std::uint64_t, 4> ids{};
  std::string url;
  std::uint64_t epoch = 0;
  friend bool operator==(const AgentOperationIdentity&, const AgentOperationIdentity&) = default;
};

struct AgentRequestSecondPart {
  std::uint8_t kind = 0;  // 3 means absent
  std::vector<std::uint8_t> bytes;
};

// The engine-side arguments of a request (agent_operation_task.hpp).
struct AgentRequestSlot;

struct AgentOperationRequest {
  std::uint8_t kind = 0;      // 0 to 4
  std::uint8_t sub_kind = 0;  // of a kind-0 request, 0 to 3
  std::uint64_t operation_id = 0;
  AgentOperationIdentity identity;
  // Kind-0 requests.
  bool consumed = false;
  std::uint8_t tag = 0;
  std::array<std::uint8_t, 127> inline_payload{};
  std::uint8_t state_byte = 0;
  std::vector<std::uint8_t> first_part;
  std::optional<AgentRequestSecondPart> second_part;
  std::array<std::uint64_t, 14> words{};
  std::uint8_t steps_recorded = 0;
  // Kind-1 requests: the key and its optional target.
  std::uint64_t key = 0;
  std::optional<AgentOperationIdentity> target;
  // The settlement of the request's owner (navigation settlement, semantic settlement or relay verdict) for a
  // translated outcome; none when it gives none.
  std::function<std::optional<std::string>(std::uint8_t outcome)> settle;
  // The request the agent operation task carries out on the UI thread; none: the operation is closed with 6.
  std::shared_ptr<AgentRequestSlot> task;
};

inline constexpr std::uint8_t kTerminalEventNotFormed = 10;

struct AgentTerminalEvent {
  std::uint8_t type = kTerminalEventNotFormed;
  std::uint8_t outcome = 0;
  bool present = false;
  std::uint64_t operation_id = 0;
  AgentOperationIdentity identity;
  std::uint8_t steps_recorded = 0;
  std::uint8_t tag = 0;
  std::array<std::uint8_t, 127> inline_payload{};
  std::vector<std::uint8_t> first_part;
  std::optional<AgentRequestSecondPart> second_part;
  std::array<std::uint64_t, 14> words{};
  std::string text;
  std::uint64_t key = 0;
  std::optional<AgentOperationIdentity> target;
  std::array<bool, 10> flags{};
};

using AgentResultSink = std::function<void(AgentTerminalEvent)>;

inline constexpr std::uint8_t kAgentOperationClosed = 5;
inline constexpr std::uint8_t kAgentOperationAbandoned = 6;

struct WindowsAgentOperationState {
  std::uint8_t kind = 0;
  std::optional<AgentOperationRequest> request;  // the live state; taken when the operation closes
  EngineInstant started_at{};
  PortAdmission admission;
};

// An operation dropped while still unanswered is answered with 6 (`drop_agent_operation_step`). Its last reference
// may go on any thread, even inside the lock its own sink takes, so the answer is queued on the main loop through the
// poster it was started with, never given where the drop happens; without a poster, or once the loop takes nothing
// more, the answer is dropped unrun.
struct WindowsAgentOperation {
  WindowsAgentOperation() = default;
  WindowsAgentOperation(const WindowsAgentOperation&) = delete;
  WindowsAgentOperation& operator=(const WindowsAgentOperation&) = delete;
  ~WindowsAgentOperation();

  AgentResultSink result_sink;
  AgentMainLoopPoster poster;
  base::PoisonableLock<WindowsAgentOperationState> state;
};

// What a dropped operation leaves to be answered on the main loop: its state (kind 5 once answered), its admission
// (the port handle, closed once) and its owner's sink.
struct DroppedAgentStep {
  WindowsAgentOperationState state;
  AgentResultSink sink;
};
// Nothing when the step was answered already. Otherwise it is taken and answered with 6: a port-bound step (kind 2)
// first clears its port's settlement, the admission is released once (a second release fails the port), and the
// answer goes to the sink, or fails the port when it cannot be formed.
void drop_agent_operation_step(DroppedAgentStep& step);

// 11 when the main loop accepted the hand-off, 10 when it refused it (the operation is then abandoned, closed and
// its admission released).
std::uint8_t start_agent_operation(const AgentContext& context, AgentOperationRequest request,
                                   PortAdmission admission, AgentResultSink sink,
                                   SharedAgentOperation* started = nullptr);
std::uint8_t admit_and_start_agent_operation(const AgentContext& context, const AgentPortHandle& handle,
                                             AgentOperationRequest request, AgentResultSink sink,
                                             SharedAgentOperation* started = nullptr);
void close_agent_operation(WindowsAgentOperation& operation, std::uint8_t outcome);
// Releases the operation's admission once; a second release fails the port.
void release_operation_admission(WindowsAgentOperation& operation);
// True when the event settled the operation (and went to its result sink); otherwise the event is dropped.
bool match_agent_terminal(WindowsAgentOperation& operation, AgentTerminalEvent event);

// ---- Agent messages ------------------------------------------------------------------------------------------------

// An agent request payload of one of the three fixed sizes, boxed with the tag of its size.
inline constexpr std::size_t kAgentOperationPayloadSize = 1'392;
inline constexpr std::size_t kAgentControlPayloadSize = 64;
inline constexpr std::size_t kAgentSettlementPayloadSize = 1'184;
enum class AgentMessageTag : std::uint8_t { Operation = 0, Control = 1, Settlement = 2 };
struct AgentMessage {
  AgentMessageTag tag = AgentMessageTag::Operation;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
};
AgentMessage make_agent_message(std::span<const std::uint8_t, kAgentOperationPayloadSize> payload);
AgentMessage make_agent_message(std::span<const std::uint8_t, kAgentControlPayloadSize> payload);
AgentMessage make_agent_message(std::span<const std::uint8_t, kAgentSettlementPayloadSize> payload);

// Hands a two-word callback to the main loop through the context's dispatcher; false when there is no dispatcher or
// it refused (the callback is then dropped unrun).
using AgentCallbackWords = std::array<std::uint64_t, 2>;
using AgentWordCallback = std::function<void(AgentCallbackWords)>;
bool post_agent_callback(const AgentContext& context, AgentCallbackWords words, AgentWordCallback callback);
// The same for a callback that belongs to an operation: the operation is kept alive until the callback ran.
bool post_agent_operation_callback(const AgentContext& context, const SharedAgentOperation& operation,
                                   AgentCallbackWords words, AgentWordCallback callback);

// ---- Navigation gate checks ----------------------------------------------------------------------------------------

struct NavigationGateIdentity {
  std::uint64_t operation_number = 0;
  std::array<std::array<std::uint8_t, 16>, 3> ids{};
  std::string location;
  friend bool operator==(const NavigationGateIdentity&, const NavigationGateIdentity&) = default;
};

struct NavigationGateState {
  bool refuses = false;
  NavigationGateIdentity identity;
  bool document_matches = true;
  bool ready = true;
  std::uint8_t navigation_kind = 0;
  std::uint64_t start_window_end = 0;
  std::uint64_t deadline = 0;
  std::optional<std::uint64_t> current_operation;
  bool held = false;
  bool settling = false;
  bool mismatch = false;
  std::optional<std::uint8_t> result;
};
using NavigationGate = base::PoisonableLock<NavigationGateState>;

struct NavigationStartEvent {
  NavigationGateIdentity identity;
  std::uint8_t navigation_kind = 0;
  std::uint64_t operation_id = 0;
};

// 6, 9, 8, 1 or 11.
std::uint8_t match_navigation_start(NavigationGate& gate, const NavigationStartEvent& event, std::uint64_t now);
bool navigation_still_current(NavigationGate& gate, std::uint64_t operation_id, std::uint64_t now);
void mark_gate_settling(NavigationGate& gate, std::uint64_t operation_id);
void settle_gate_operation(NavigationGate& gate, std::uint64_t operation_id, std::uint8_t result);

// The process-wide text naming why the browser failed (static texts only).
void record_browser_failure_cause(std::string_view cause);
std::string browser_failure_cause();

}  // namespace nomvel::engine
