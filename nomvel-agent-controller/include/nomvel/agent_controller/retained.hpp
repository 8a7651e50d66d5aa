#pragma once
// The two ways a page work reaches its page: the port to the engine's agent context, or the page action executor
// that the work's owner hands over with the page it keeps (a retained work). Here stand the forwarding to the port,
// the executor's waker, the two executor waits (a request and its result, the next action or navigation completion),
// the checks that a retained work still belongs to its page and may resume there, and the settle of a retained work
// after a run before its continuation takes it on.
//
// Every wait is bounded by its deadline (the page deadline, and at most 90 seconds for a request or navigation) and
// cut short by the context's events, which are looked at first on every wake: an event that arrives together with
// a completion wins. Everything here runs on the agent runtime thread inside the work's task.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/grant_table.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

using Clock = platform::Clock;
using ClockDuration = Clock::time_point::duration;
using Identity16 = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kExecutorAccepted = 11;
inline constexpr std::uint8_t kPortAccepted = 11;
// The controller's own answer for a work that holds no port.
inline constexpr std::uint8_t kNoAgentContextPort = 13;
inline constexpr std::uint8_t kRetainedExecutorMode = 2;
inline constexpr std::uint8_t kTerminalState = 3;
// A request or a navigation completion never waits longer than this, whatever the page deadline.
inline constexpr std::chrono::seconds kExecutorWaitCap{90};
inline constexpr std::size_t kPageEventCapacity = 192;
// From this address match mode on, a page that moved to its linked address's site root still counts as the same.
inline constexpr std::uint8_t kSiteRootMatchMode = 5;

// ---- Records handed through; their layouts belong to the port's and the executor's owners ---------------------

// What a record owns beyond its bytes; dropped with the record.
class OwnedRecordContents {
 public:
  virtual ~OwnedRecordContents() = default;
};

struct PortCommandRecord {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<OwnedRecordContents> contents;
};
struct PreparedActionDispatch {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<OwnedRecordContents> contents;
};
struct PortRequest {
  std::vector<std::uint8_t> bytes;
};

// The sink through which whoever completes an operation reports back to the work's mailbox; destroying it is its
// drop operation.
class PortMessageSink {
 public:
  virtual ~PortMessageSink() = default;
};
using PortSinkBox = std::unique_ptr<PortMessageSink>;

struct PortAnswer {
  std::uint8_t code = 0;
  std::uint64_t value = 0;
  friend bool operator==(const PortAnswer&, const PortAnswer&) = default;
};

// The decision turn's dispatch record, sent by `send_port_dispatch`.
struct DispatchRecord {
  std::string first_text;
  std::string second_text;
};

// The work's port to its engine-side agent context, in the order of its table; 11 means accepted.
class AgentContextPort {
 public:
  virtual ~AgentContextPort() = default;
  virtual PortAnswer command(PortCommandRecord record) = 0;
  virtual std::uint8_t sequence_notice(std::uint64_t sequence) = 0;
  virtual std::uint8_t send_dispatch(DispatchRecord record) = 0;
  virtual std::uint8_t prepared_action(PreparedActionDispatch dispatch, PortSinkBox sink) = 0;
  virtual std::uint8_t request(PortRequest request, PortSinkBox sink) = 0;
};

// ---- The page action executor -------------------------------------------------------------------------------

// The page's clock; none when it cannot be read.
class PageClock {
 public:
  virtual ~PageClock() = default;
  virtual std::optional<std::uint64_t> read() = 0;
};

inline constexpr std::size_t kExecutorRecordBytes = 32;
struct ExecutorRecord {
  std::array<std::uint8_t, kExecutorRecordBytes> bytes{};
  friend bool operator==(const ExecutorRecord&, const ExecutorRecord&) = default;
};

struct ExecutorRequestHeader {
  std::array<std::uint8_t, 16> bytes{};
};
struct AddressedRequestBody {
  std::string text;
  std::uint16_t value = 0;
  std::vector<std::uint8_t> body;
};
struct ExecutorRequest {
  ExecutorRequestHeader header;
  std::optional<AddressedRequestBody> addressed;  // none: the executor's plain request
};

// The executor's view of its page, as the retained checks compare it.
struct ExecutorPageState {
  std::array<Identity16, 4> work_identity{};
  Identity16 current_identifier{};
  Identity16 second_identifier{};
  Identity16 page_identity{};
  GrantKey identifier_pair;
  std::string address;
  std::string second_text;
  std::uint8_t match_mode = 0;
  std::uint8_t page_flag = 0;
  std::uint64_t page_value = 0;
  std::uint64_t due_clock = 0;
  std::uint8_t seed_marker = 0;
  std::optional<std::string> linked_address;
};

using TaskWaker = std::function<void()>;

// A `take` answers the record, nothing yet, or the executor's fault; every other answer is the executor's fault,
// none meaning success, passed up unchanged.
class PageActionExecutor {
 public:
  virtual ~PageActionExecutor() = default;
  virtual ControllerResult<std::optional<ExecutorRecord>> take_action_completion(std::uint64_t clock) = 0;
  virtual ExecutorPageState current_page_state() = 0;
  virtual std::optional<ControllerFaultKind> register_waker(TaskWaker waker) = 0;
  virtual std::optional<ControllerFaultKind> check_clock(std::uint64_t clock) = 0;
  virtual ControllerResult<std::optional<ExecutorRecord>> take_navigation_completion(std::uint64_t clock) = 0;
  virtual std::optional<ControllerFaultKind> plain_request(const ExecutorRequestHeader& header,
                                                           std::uint64_t clock) = 0;
  virtual std::optional<ControllerFaultKind> addressed_request(std::string_view text, std::uint16_t value,
                                                               const std::vector<std::uint8_t>& body,
                                                               const ExecutorRequestHeader& header,
                                                               std::uint64_t clock) = 0;
  virtual ControllerResult<std::optional<ExecutorRecord>> take_request_result(std::uint64_t clock) = 0;
  virtual ControllerResult<std::optional<ExecutorRecord>> take_settle_report(std::uint64_t clock) = 0;
};

// ---- The work as these operations read it ------------------------------------------------------------------

// A context event in the controller's form; its message payload belongs to the operation that sent it.
struct WorkContextEvent {
  enum class Kind : std::uint8_t { Message, Cancelled, Expired, Empty };
  Kind kind = Kind::Empty;
  std::array<std::uint8_t, 32> payload{};
  friend bool operator==(const WorkContextEvent&, const WorkContextEvent&) = default;
};

struct ParkedCompletion {
  std::uint64_t clock = 0;
  ExecutorRecord record;
};

// The page record's part these operations use.
struct PageRecord {
  std::shared_ptr<PageActionExecutor> executor;
  std::shared_ptr<PageClock> clock;
  Clock::time_point deadline{};
  std::shared_ptr<AgentContextPort> port;
  BoundedInbox<WorkContextEvent, kPageEventCapacity> events;
  std::optional<ParkedCompletion> parked;
};

// Backpressure, and the event dropped, when 192 events wait.
ControllerResult<void> push_page_event(PageRecord& record, WorkContextEvent event);

// What the work's context and its task give these operations: the context checks, the event receiver, the task's
// waker and the wake of the task's wait. The page state and the step loop implement it.
class WorkContextAccess {
 public:
  virtual ~WorkContextAccess() = default;
  virtual Clock& clock() = 0;
  virtual std::optional<ControllerFaultKind> context_stop_cause() = 0;
  virtual std::optional<ControllerFaultKind> check_context_and_store_clock() = 0;
  virtual std::optional<ControllerFaultKind> close_context_once() = 0;
  // The context's next event when one is ready now.
  virtual std::optional<WorkContextEvent> poll_context_event() = 0;
  virtual TaskWaker task_waker() = 0;
  // Returns when the task was woken (an event, the executor's waker) or the clock reached `deadline`.
  virtual asio::awaitable<void> wait_for_wake(Clock::time_point deadline) = 0;
};

// The step record a retained work is continued with.
struct StepRecord {
  enum class Kind : std::uint8_t { Empty, Start, Stopped, Step };
  Kind kind = Kind::Empty;
  std::uint32_t counter = 0;
  std::optional<ControllerFaultKind> fault;
  friend bool operator==(const StepRecord&, const StepRecord&) = default;
};
inline bool is_initial_step_record(const StepRecord& record) {
  return record.kind == StepRecord::Kind::Empty || record.kind == StepRecord::Kind::Start;
}

// What of a work the step loop continues; its layout is the step loop's.
class ResumableWork {
 public:
  virtual ~ResumableWork() = default;
};
using ResumableWorkPayload = std::unique_ptr<ResumableWork>;

// The step loop's continuation of a work.
class WorkContinuation {
 public:
  struct Check {
    bool goes_on = false;
    std::optional<ControllerFaultKind> fault;
    ResumableWorkPayload work;  // handed back either way
  };
  virtual ~WorkContinuation() = default;
  virtual Check check_work_continuation(ResumableWorkPayload work, const StepRecord& record) = 0;
  virtual asio::awaitable<std::optional<ControllerFaultKind>> run_work_continuation(
      ResumableWorkPayload work, StepRecord record, std::optional<Clock::time_point> deadline) = 0;
};

struct PageWork {
  std::uint8_t main_state = 0;
  std::uint8_t page_part_state = 0;
  std::uint8_t executor_mode = 0;
  std::optional<ControllerFaultKind> stored_fault;
  std::optional<StepRecord> pending_step;
  bool pending_hint = false;
  std::shared_ptr<PageRecord> page;
  std::shared_ptr<WorkContextAccess> context;
  ResumableWorkPayload payload;
  std::shared_ptr<WorkContinuation> continuation;
};

// ---- Forwarding to the port ---------------------------------------------------------------------------------

// Without a port each answers 13 and lets go of what it was given; the sequence notice is Contract.
PortAnswer send_port_command(const std::shared_ptr<AgentContextPort>& port, PortCommandRecord record);
std::uint8_t send_port_action(const std::shared_ptr<AgentContextPort>& port, PreparedActionDispatch dispatch,
                              PortSinkBox sink);
std::uint8_t send_port_request(const std::shared_ptr<AgentContextPort>& port, PortRequest request, PortSinkBox sink);
ControllerResult<std::uint8_t> notify_port_sequence(const std::shared_ptr<AgentContextPort>& port,
                                                    std::uint64_t sequence);

// ---- Waker and waits ----------------------------------------------------------------------------------------

std::optional<ControllerFaultKind> attach_executor_waker(PageWork& work);

// Sends one request and waits for its result.
asio::awaitable<ControllerResult<ExecutorRecord>> request_from_executor(PageWork& work, ExecutorRequest request);

enum class CompletionMode : std::uint8_t { Action, Navigation };
// The next completion of `mode`; an action wait is due at page-clock time `due` (none for a navigation).
asio::awaitable<ControllerResult<ExecutorRecord>> wait_executor_completion(PageWork& work, CompletionMode mode,
                                                                           std::optional<std::uint64_t> due);

// ---- Retained records ---------------------------------------------------------------------------------------

// The run's cancellation token as a resumed work finds it.
class RunCancellationToken {
 public:
  enum class State : std::uint8_t { Live, Cancelling, Cancelled, Broken };
  virtual ~RunCancellationToken() = default;
  virtual State state() const = 0;
};

struct GrantTableEntry {
  GrantKey key;
  std::uint64_t upper_clock = 0;
};
struct RetainedGrantTable {
  Identity16 identity{};
  std::uint64_t lower_clock = 0;  // exclusive
  std::uint64_t upper_clock = 0;  // inclusive
  std::vector<GrantKey> admitted;
  std::vector<GrantTableEntry> entries;  // sorted by key
  GrantKey work_key;
};

struct RetainedWorkRecord {
  std::uint8_t present = 0;  // bit 0
  std::array<Identity16, 4> work_identity{};
  Identity16 identifier_at_retention{};
  std::string address;
  std::string second_text;
  std::uint8_t match_mode = 0;
  std::uint8_t page_flag = 0;
  std::uint64_t page_value = 0;
  std::shared_ptr<PageClock> clock;
  std::shared_ptr<RunCancellationToken> cancellation;
  RetainedGrantTable grants;
  Clock::time_point deadline{};  // only ever moved earlier
  std::vector<std::uint8_t> seed;
};

std::optional<ControllerFaultKind> check_retained_identity(const RetainedWorkRecord& record,
                                                           PageActionExecutor& executor);

struct RetainedPageCandidate {
  Identity16 identity{};
  GrantKey pair;
  std::uint64_t clock = 0;
};
struct RetainedWindow {
  Identity16 identity{};
  std::uint64_t lower_clock = 0;
  std::uint64_t upper_clock = 0;
  RetainedPageCandidate candidate;
};
enum class WindowRefusal : std::uint8_t { KeyMismatch, NotAdmitted, OutsideWindow };
std::expected<RetainedWindow, WindowRefusal> find_retained_window(const RetainedPageCandidate& candidate,
                                                                  const RetainedGrantTable& table);

// What resuming asks of the page model and the step loop.
class RetainedResumeServices {
 public:
  struct StepSeed {
    std::uint8_t marker = 0;
  };
  virtual ~RetainedResumeServices() = default;
  virtual Clock& clock() = 0;
  virtual std::string web_origin_root(std::string_view address) = 0;
  virtual bool urls_match_by_rule(std::uint8_t rule, std::string_view expected, std::string_view landed) = 0;
  virtual ControllerResult<StepSeed> rebuild_step_seed(const RetainedWorkRecord& record) = 0;
  virtual ControllerResult<ResumableWorkPayload> rebuild_work(const RetainedWorkRecord& record,
                                                              const RetainedWindow& window) = 0;
};

struct ResumedWork {
  ResumableWorkPayload work;
  Clock::time_point deadline{};
};
// Rebuilds a retained work on its page; `record`'s deadline moves earlier when the page is due sooner.
ControllerResult<ResumedWork> resume_retained_work(RetainedWorkRecord& record, PageActionExecutor& executor,
                                                   RetainedResumeServices& services);

// Waits for the executor's settle report (unless one is parked) and hands the work to its continuation.
asio::awaitable<std::optional<ControllerFaultKind>> settle_retained_work(PageWork& work,
                                                                         std::optional<Clock::time_point> stop);

}  // namespace nomvel::agent_controller
