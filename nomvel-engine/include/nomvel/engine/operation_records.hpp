#pragma once
// The record of one running engine operation that Work drives on a page, shared by its owner task, the view's event
// handlers, deferred tasks and the operation tick. Native events move it through a small state machine; queries
// tell a handler whether the event it sees still belongs to the operation. Any mismatch fails the operation for good,
// and a failed or finished operation wakes its owner.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/engine_clock.hpp"

namespace nomvel::engine {

// ---- Wake cells ---------------------------------------------------------------------------------------------------

struct WakerCell {
  std::mutex mutex;
  std::function<void()> waker;
  bool signalled = false;
};
// Wakes the stored waker (taken out and called after the cell's mutex is released), or marks the cell signalled.
void wake_waiter_cell(WakerCell& cell);

inline constexpr std::uint8_t kWaiterSignalled = 3;
inline constexpr std::uint8_t kWaiterFinished = 4;

// The owner task's one-shot wake cell: a signal never blocks.
struct OwnerWaiter {
  std::atomic<std::uint8_t> state{0};
  std::atomic<std::uint8_t> resumed{0};
  std::atomic<std::uint8_t> notified{0};
  WakerCell cell;
};
void signal_owner_waiter(OwnerWaiter& waiter);

// The wait cell of another task waiting for the operation.
struct OperationWaitCell {
  std::atomic<std::uint8_t> finished{0};
  std::mutex mutex;
  std::function<void()> waker;
};

// ---- What an operation acts on --------------------------------------------------------------------------------------

// The page record the operation acts on: three stop flags and an optional cancel flag.
struct OperationPage {
  std::array<std::atomic<bool>, 3> stop{};
  std::shared_ptr<std::atomic<bool>> cancel;
};

// A hold on the page that keeps it for the operation while active.
struct PageHold {
  std::atomic<bool> active{true};
};
bool page_hold_active(const PageHold& hold);

struct PresentationIdentity {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const PresentationIdentity&, const PresentationIdentity&) = default;
};
bool presentation_matches(const PresentationIdentity& expected, const PresentationIdentity& current);
bool presentation_is_current(const PresentationIdentity& expected, const PresentationIdentity& current);

// ---- The operation's guarded state ----------------------------------------------------------------------------------

inline constexpr std::uint8_t kInputKindNone = 3;

struct OperationInput {
  std::uint8_t kind = kInputKindNone;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::array<std::uint64_t, 2> ids{};
  std::uint64_t count = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const OperationInput&, const OperationInput&) = default;
};

using NavigationId = std::array<std::uint8_t, 16>;

// An awaited navigation; the shared handle's presence marks the wait.
struct NavigationWait {
  std::array<NavigationId, 5> ids{};
  std::array<std::uint64_t, 3> values{};
  std::shared_ptr<const int> handle;
  std::uint64_t navigation_deadline = 0;
  friend bool operator==(const NavigationWait&, const NavigationWait&) = default;
};

inline constexpr std::uint8_t kNoAwaitedStep = 7;

enum OperationStateCode : std::uint8_t {
  kOperationNew = 0,
  kOperationReady = 1,
  kOperationConfirming = 2,
  kOperationNavigationRequested = 3,
  kOperationNavigationStarted = 4,
  kOperationNavigationLate = 5,
  kOperationSignalAwaited = 6,
  kOperationSignalReceived = 7,
  kOperationRepeatAwaited = 8,
  kOperationFinishedByStep = 9,
  kOperationFinishedBySignal = 10,
  kOperationFailed = 11,
};

struct OperationState {
  std::optional<std::uint64_t> deadline;
  std::optional<OperationInput> pending_input;
  std::optional<NavigationWait> navigation_wait;
  std::optional<NavigationWait> second_wait;
  std::uint64_t held_input = 0;
  std::uint64_t blocking_items = 0;
  std::uint64_t step_count = 1;
  std::uint64_t dispatched = 0;
  bool fresh = true;
  bool confirm_pending = false;
  bool failed = false;
  bool wake_scheduled = false;
  std::uint8_t awaited_step = kNoAwaitedStep;
  std::uint8_t state = kOperationNew;
};

// A monotonic instant of the operation's admission limits, in whole seconds and nanoseconds.
struct OperationInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const OperationInstant&, const OperationInstant&) = default;
};
OperationInstant operation_instant_now();

struct EngineOperation;
struct OwnerDelivery;
using SharedOperation = std::shared_ptr<EngineOperation>;

// The owner's table of its running operations by id.
struct OperationOwnerTable {
  std::mutex mutex;
  std::map<std::uint64_t, SharedOperation> operations;
};

struct EngineOperation {
  std::uint64_t id = 0;
  base::PoisonableLock<OperationState> state;
  std::shared_ptr<OwnerWaiter> owner_waiter;
  std::mutex wakers_mutex;
  std::vector<std::weak_ptr<OperationWaitCell>> registered_wakers;
  std::weak_ptr<OperationPage> page;
  std::shared_ptr<PageHold> page_hold;
  PresentationIdentity expected_presentation;
  PresentationIdentity current_presentation;
  std::optional<OperationInstant> admission_deadline;
  bool longer_limit = false;
  // The operation's agent-context port, when its run has one.
  std::weak_ptr<AgentContextPort> port;
  std::weak_ptr<OperationOwnerTable> owner_table;
  // Posts the task that wakes the owner, with the admission that travels with it; false when it could not be posted.
  std::function<bool(PortAdmission)> post_owner_wake;
  // Posts a result or a dispatch answer to the owner's side; false when the owner's sink refused it.
  std::function<bool(OwnerDelivery&)> post_owner_delivery;
  // The cancellation of the agent context linked to the record, when it has one (the agent runtime's own cancel, which
  // moves the context's cancellation byte and notifies its waiters): the record's close runs it, once.
  std::function<void()> cancel_linked_context;
  std::atomic<bool> linked_context_cancelled{false};
};

// What the engine hands to an operation's owner besides a wake: the answer to one request, or a dispatch answer.
struct OperationResult {
  std::uint64_t request = 0;
  std::vector<std::uint8_t> body;
};
struct DispatchAnswer {
  std::uint8_t answer = 0;
};
struct OwnerDelivery {
  SharedOperation operation;
  std::variant<OperationResult, DispatchAnswer> payload;
};

// The observation gate a kind-3 step may hold over the page's second navigation.
class ObservationGate {
 public:
  virtual ~ObservationGate() = default;
  virtual bool claim() = 0;
  // Whether the gate accepts the step's settlement.
  virtual bool settle() = 0;
  virtual bool complete() = 0;
  virtual void release() = 0;
};

// ---- Pending steps -------------------------------------------------------------------------------------------------

// What a step's reply callback receives: a text, a structured answer, or a bare outcome carrying the signal code.
struct StepOutcome {
  std::uint8_t signal = 0;
  friend bool operator==(const StepOutcome&, const StepOutcome&) = default;
};
using StepAnswer = std::variant<StepOutcome, std::string, std::vector<std::uint8_t>>;
using StepReply = std::function<void(StepAnswer)>;
using StepPayload = std::optional<std::variant<std::string, std::vector<std::uint8_t>>>;

// What a handler holds while it waits for one native signal. Dropped unresolved, it marks its operation closing and
// resolves itself with signal 7.
struct PendingStep {
  PendingStep(SharedOperation operation, std::uint8_t kind) : operation(std::move(operation)), kind(kind) {}
  PendingStep(const PendingStep&) = delete;
  PendingStep& operator=(const PendingStep&) = delete;
  ~PendingStep();

  SharedOperation operation;
  bool taken = false;
  std::uint8_t kind = 0;
  std::optional<std::uint64_t> deadline;
  std::optional<NavigationWait> navigation;
  // A step that carried an input: the input and the answer the page is expected to give.
  std::optional<OperationInput> input;
  std::optional<StepAnswer> expected_answer;
  std::shared_ptr<ObservationGate> gate;
  StepReply reply;
  PortAdmission admission;
};

inline constexpr std::uint8_t kSignalMismatch = 7;

// The transition table on the guarded state alone (the step's kind and deadline, the signal, the clock's reading).
void apply_operation_transition(OperationState& state, std::uint8_t step_kind, std::uint8_t signal,
                                 std::optional<std::uint64_t> step_deadline, EngineClockReading now);

// What the admission of a step does to the state; false when the step cannot enter from this state.
struct StepEntry {
  std::uint8_t kind = 0;
  std::uint64_t items = 0;
  std::optional<std::uint64_t> deadline;
  std::optional<NavigationWait> navigation;
};
bool enter_operation_step(OperationState& state, const StepEntry& entry, std::uint64_t now_ms);

void advance_operation_on_native_event(PendingStep& step, std::uint8_t signal, StepPayload payload);
void abandon_operation_step(EngineOperation& operation, const PendingStep& step);

// The owner-side completion of a step that carried an input; a second call only releases the answer.
void complete_input_step(PendingStep& step, std::vector<std::uint8_t> answer);
void complete_text_step(PendingStep& step, std::string answer);
// The completion of an observation step of a work-resource view; wakes the owner through a host task on this thread.
void complete_observation_step(PendingStep& step, StepAnswer answer);

// Fails the record (its state becomes 11 unless it finished), cancels its linked agent context once and wakes every
// waiter.
void mark_operation_closing(EngineOperation& operation);
void fail_operation_unless_current(EngineOperation& operation);
void wake_registered_wakers(EngineOperation& operation);

// Input marks: false when the mark failed the operation.
bool mark_input_dispatched(EngineOperation& operation, const std::optional<OperationInput>& input);
bool finish_pending_input(EngineOperation& operation, const std::optional<OperationInput>& input, bool keep_count);
bool open_input_phase(EngineOperation& operation);
bool close_held_input(EngineOperation& operation);
bool take_scheduled_wake(EngineOperation& operation);

void resume_operation_owner(EngineOperation& operation);
std::optional<PortAdmission> admit_operation_wake(EngineOperation& operation);
// Schedules the task that wakes the owner, unless one is scheduled already or the operation finished by a signal.
void schedule_operation_wake(EngineOperation& operation);

// Hand a result or a dispatch answer to the owner; an owner that cannot be reached (no sink, or a sink that refuses)
// closes the operation and the payload is dropped. True when it was handed over.
bool deliver_operation_result(const SharedOperation& operation, std::uint64_t request, std::vector<std::uint8_t> body);
bool deliver_dispatch_answer(const SharedOperation& operation, std::uint8_t answer);

// The waker an async owner holds: it keeps no operation alive, and wakes the owner only while the operation exists.
struct OperationWaker {
  std::weak_ptr<EngineOperation> operation;
  // True when a wake task was posted.
  bool wake() const;
};

// ---- Waiter lists ---------------------------------------------------------------------------------------------------

// Whoever a waiter list belongs to says whether it still takes waiters.
class WaiterListOwner {
 public:
  virtual ~WaiterListOwner() = default;
  virtual bool is_open() const = 0;
};

struct WaiterListState {
  bool closed = false;
  std::vector<std::weak_ptr<WakerCell>> waiters;
};

// A list of waiters woken together when it closes.
struct WaiterList {
  base::PoisonableLock<WaiterListState> state;
  std::weak_ptr<const WaiterListOwner> owner;
};

// Closes the list and wakes each waiter still alive; a waiter's waker is taken out, so a second close wakes no one.
void close_waiter_list(WaiterList& list);
// False once the owner is gone or reports closed, after a close, and on a poisoned lock.
bool waiter_list_is_open(WaiterList& list);
// Hands `value` to `sink` only while the list is open; answers whether it was handed.
template <class T, class Sink>
bool post_if_waiter_list_open(WaiterList& list, T&& value, Sink&& sink) {
  if (!waiter_list_is_open(list)) return false;
  std::forward<Sink>(sink)(std::forward<T>(value));
  return true;
}

// ---- Document identity ----------------------------------------------------------------------------------------------

inline constexpr std::uint8_t kNoDocumentKind = 7;

// Which document a task was made for, compared when it runs to tell whether the page still shows that document.
struct DocumentIdentity {
  std::uint8_t kind = kNoDocumentKind;
  std::shared_ptr<const void> document;
  std::array<std::uint64_t, 2> words{};
  std::array<std::uint8_t, 64> block{};
  std::uint64_t serial = 0;
};
DocumentIdentity snapshot_document_identity(const DocumentIdentity& source);
// Equal kind, document handle (presence and value), words, block and serial; or neither side has a document.
bool document_identity_is_current(const DocumentIdentity& stored, const DocumentIdentity& source);

// ---- Queries --------------------------------------------------------------------------------------------------------

bool operation_page_alive(const EngineOperation& operation);
bool operation_is_usable(EngineOperation& operation);
bool operation_is_new(EngineOperation& operation);
bool operation_is_quiescent(EngineOperation& operation);
bool operation_awaits_confirmation(EngineOperation& operation);
bool operation_within_budget(EngineOperation& operation, std::uint8_t kind, std::uint64_t now);
bool navigation_matches_request(EngineOperation& operation, const NavigationWait& identity, std::uint64_t now);
bool navigation_matches_started(EngineOperation& operation, const NavigationWait& identity, std::uint64_t now);
bool input_matches_navigation(EngineOperation& operation, const NavigationWait& identity,
                              const std::optional<OperationInput>& input, std::uint64_t now, bool allow_late);
std::optional<NavigationWait> navigation_ticket(EngineOperation& operation, const NavigationWait& expected,
                                                std::uint64_t expected_count, std::uint64_t now);
bool operation_has_wait(EngineOperation& operation);

std::optional<OperationInstant> operation_time_limit(const EngineOperation& operation, OperationInstant now);

// ---- Terminal events of Windows agent operations --------------------------------------------------------------------

inline constexpr std::array<std::uint8_t, 11> kTerminalOutcomeTableA{1, 1, 1, 1, 1, 1, 1, 7, 6, 1, 8};
inline constexpr std::array<std::uint8_t, 13> kTerminalOutcomeTableB{4, 5, 13, 13, 13, 13, 13, 9, 15, 8, 16, 0, 0};

std::optional<std::uint8_t> translate_outcome_table_a(std::uint8_t outcome);
std::optional<std::uint8_t> translate_outcome_table_b(std::uint8_t outcome);

AgentTerminalEvent build_agent_terminal_event(const AgentOperationRequest& request, std::uint8_t outcome);

// ---- Navigation operation steps ------------------------------------------------------------------------------------

// The one pending request of an agent navigation operation: its step runs on the engine clock's reading and answers
// the navigation's result, or none.
struct AgentNavigationRequest {
  std::uint64_t operation_id = 0;
  std::function<std::optional<std::uint8_t>(EngineClockReading)> step;
};
struct AgentNavigationOperation {
  SharedOperation record;
  std::optional<AgentNavigationRequest> pending;
  std::shared_ptr<NavigationGate> gate;
  PortAdmission admission;
  std::function<void(std::uint8_t result)> deliver;
};
// Takes the pending request and runs its step; a result settles the gate (which lets the operation go only while it
// still holds that same one, else sets its mismatch flag), is delivered, and wakes the owner. No request or no result
// marks the record closing. The admission is released on every path, once.
void run_agent_navigation_step(AgentNavigationOperation& operation, EngineClockReading now);

}  // namespace nomvel::engine
