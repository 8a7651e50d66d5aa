#pragma once
// The agent runtime: one thread per page task, "nomvel-agent-runtime" with a 16 MiB stack and a single-thread Asio
// io_context, running one agent task inside one agent context. The context is the shared record through which the
// task's owner and the task talk: a state byte with cancel and expiry flags, a stop deadline that only moves
// earlier, the bounded mailbox of terminal messages, a bounded control queue, the report and outcome slots, and the
// flags that say when the runtime has stopped. Around it stand the process-wide admission (one top-level runtime at a
// time, or one slot running up to three children under a single top-level claim), the owner's lease with its finish
// under a deadline, and the reaper threads that join stopped runtime threads, so that no owner ever joins one.
//
// Lock order inside a context: the context lock, then the deadline mutex (expiry); the context lock, then the report
// mutex and, after it, the outcome mutex (completion); the stopped mutex, then the stop-waker mutex. No lock is held
// across a wait of the io_context.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_runtime/async_notification.hpp"
#include "nomvel/agent_runtime/mailbox.hpp"
#include "nomvel/base/bounded_mpmc_queue.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_runtime {

using agent_controller::RuntimeRefusal;
using agent_controller::StopCause;
using platform::Clock;

inline constexpr char kAgentRuntimeThreadName[] = "nomvel-agent-runtime";
inline constexpr char kAgentReaperThreadName[] = "nomvel-agent-runtime-reaper";
inline constexpr std::size_t kAgentRuntimeStackBytes = 16'777'216;

// The task the runtime polls; its output is not used.
using AgentTask = asio::awaitable<void>;

// What the owner's job is; the runtime only holds it and hands it to the factory.
struct AgentJobObject {
  virtual ~AgentJobObject() = default;
};

// The fields of a task's outcome that `complete_agent_context_checked` compares with the job settings.
struct AgentOutcomeKey {
  std::uint64_t run = 0;
  std::uint64_t task = 0;
  friend bool operator==(const AgentOutcomeKey&, const AgentOutcomeKey&) = default;
};

struct AgentJobSettings {
  std::array<std::uint8_t, 16> admission_identity{};
  std::shared_ptr<const AgentJobObject> job_object;
  AgentOutcomeKey outcome_key;
};

// The task's report and keyed outcome; their layouts belong to their producers, here opaque bytes.
struct AgentJobReport {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const AgentJobReport&, const AgentJobReport&) = default;
};
struct AgentKeyedOutcome {
  AgentOutcomeKey key;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const AgentKeyedOutcome&, const AgentKeyedOutcome&) = default;
};

enum class AgentContextState : std::uint8_t { New, Open, Stopping, Finishing, Finished, Completed };
enum class ContextFinishMode : std::uint8_t { Normal, AsCancelled, AsExpired };
enum class MailboxCondition : std::uint8_t { Closed, Overflowed, Healthy };
enum class RuntimeJoinState : std::uint8_t { Running, Joined, Panicked };

struct AgentContextStatus {
  bool live = false;
  bool cancel_requested = false;
  bool stopping = false;
  MailboxCondition mailbox = MailboxCondition::Healthy;
  friend bool operator==(const AgentContextStatus&, const AgentContextStatus&) = default;
};

struct RuntimeJoinLatch {
  std::mutex mutex;
  std::condition_variable changed;
  RuntimeJoinState state = RuntimeJoinState::Running;
};

// Any cloneable wake callback.
using RuntimeStopWaker = std::function<void()>;

// The shared record of one agent context; the runtime thread, the owner's lease, the reaper entry and the controller
// each hold a reference. Its flags are single bytes written under the context lock and read without it.
struct AgentContextHandle {
  AgentContextHandle(std::size_t message_capacity, std::size_t control_capacity, AgentJobSettings settings,
                     Clock& clock);

  base::BoundedMpmcQueue<std::uint64_t> control_queue;  // the epoch goes in here when the context opens
  AgentJobSettings settings;
  AsyncNotification state_changed;  // every cancel, expiry, reverted finish and epoch assignment
  std::mutex report_mutex;
  std::optional<AgentJobReport> report;
  std::mutex stop_waker_mutex;
  std::optional<RuntimeStopWaker> stop_waker;
  std::mutex stopped_mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
  std::mutex outcome_mutex;
  std::optional<AgentKeyedOutcome> outcome;
  std::atomic<std::uint64_t> next_epoch{1};
  std::atomic<std::uint64_t> current_epoch{0};
  std::mutex deadline_mutex;
  std::optional<Clock::time_point> stop_deadline;
  std::shared_ptr<AgentMailbox> mailbox;
  std::shared_ptr<RuntimeJoinLatch> latch;
  std::mutex lock;  // serialises cancel, expiry and finish confirmation
  std::atomic<AgentContextState> state{AgentContextState::New};
  std::atomic<bool> cancel_requested{false};
  std::atomic<std::uint8_t> cancel_reason{0};  // 0 none, else the StopCause counted from 1
  std::atomic<bool> expired{false};
  std::atomic<std::uint8_t> finish_mode{0};  // 0 none, else the ContextFinishMode plus one
  std::atomic<bool> job_completed{false};
  std::atomic<bool> grace_used{false};
  Clock& clock;
};
using AgentContextRef = std::shared_ptr<AgentContextHandle>;

// ---- Context control, callable from any thread -----------------------------------------------------------------

void cancel_agent_context(AgentContextHandle& context, StopCause cause);
void expire_agent_context(AgentContextHandle& context, Clock::time_point at);
void stop_agent_context_with_grace(AgentContextHandle& context);
void close_agent_context(AgentContextHandle& context);
std::optional<Clock::time_point> context_deadline(AgentContextHandle& context);
AgentContextStatus agent_context_status(const AgentContextHandle& context);
std::optional<StopCause> context_cancel_reason(const AgentContextHandle& context);
// The epoch, or refusal 0 already open, 1 not new, 2 control queue full (back in `New`), 3 epochs used up.
std::expected<std::uint64_t, std::uint8_t> open_agent_context(AgentContextHandle& context);
std::expected<void, RuntimeRefusal> begin_context_finish(AgentContextHandle& context, ContextFinishMode mode);
std::expected<void, RuntimeRefusal> commit_context_finish(AgentContextHandle& context, ContextFinishMode mode);
std::optional<ContextFinishMode> context_finish_mode(const AgentContextHandle& context);
void complete_agent_context(AgentContextHandle& context, AgentJobReport report, AgentKeyedOutcome outcome);
// Completes only when the settings carry a job object and the outcome's key equals theirs; otherwise both come back.
std::optional<std::pair<AgentJobReport, AgentKeyedOutcome>> complete_agent_context_checked(
    AgentContextHandle& context, AgentJobReport report, AgentKeyedOutcome outcome);
bool agent_runtime_has_stopped(AgentContextHandle& context);
void register_runtime_stop_waker(AgentContextHandle& context, RuntimeStopWaker waker);

// ---- Events and the mailbox -------------------------------------------------------------------------------------

struct ContextExpired {
  friend bool operator==(const ContextExpired&, const ContextExpired&) = default;
};
struct ContextCancelled {
  friend bool operator==(const ContextCancelled&, const ContextCancelled&) = default;
};
// The controller's event form of what reaches a page step.
using ContextEvent = std::variant<ContextExpired, ContextCancelled, TerminalMessage>;

struct ContextReceiverState {
  bool expiry_delivered = false;
  bool cancel_delivered = false;
};

// `Expired` once; `Cancelled` once unless the expiry came first; then the mailbox's messages.
asio::awaitable<ContextEvent> next_context_event(AgentContextRef context, ContextReceiverState& receiver);
// The stop `next_context_event` would answer now (the expiry, else the cancellation), without waiting.
std::optional<ContextEvent> poll_context_stop(AgentContextHandle& context, ContextReceiverState& receiver);
// The next message of the context's mailbox in the event form, or none.
std::optional<ContextEvent> take_context_message(AgentContextHandle& context);
// Closes the mailbox (raising `Closed` unless the context is `Finished` or `Completed`), waits for the senders in
// flight, discards what is left.
asio::awaitable<void> shut_agent_mailbox(AgentContextRef context);

AgentMessageSink make_action_sink(const AgentContextHandle& context);
AgentMessageSink make_request_sink(const AgentContextHandle& context);
AgentMessageSink make_task_port_sink(const AgentContextHandle& context);

// ---- Admission --------------------------------------------------------------------------------------------------

struct AgentAdmissionSlot;

// One claim on admission: the root claim (no slot) or a place in a slot. The last reference releases it.
struct AgentAdmissionTicket {
  explicit AgentAdmissionTicket(std::shared_ptr<AgentAdmissionSlot> slot) : slot(std::move(slot)) {}
  AgentAdmissionTicket(const AgentAdmissionTicket&) = delete;
  AgentAdmissionTicket& operator=(const AgentAdmissionTicket&) = delete;
  ~AgentAdmissionTicket();
  std::shared_ptr<AgentAdmissionSlot> slot;
};

struct AgentAdmissionSlot {
  std::array<std::uint8_t, 16> admission_identity{};
  std::shared_ptr<AgentAdmissionTicket> root;
  std::uint8_t max_children = 1;
  std::atomic<std::uint8_t> active{0};
};

// Refusal 0 when `max` is not 1, 2 or 3; 1 when the root claim is busy.
std::expected<std::shared_ptr<AgentAdmissionSlot>, std::uint8_t> create_agent_admission_slot(
    const std::array<std::uint8_t, 16>& identity, std::uint8_t max);
std::expected<std::shared_ptr<AgentAdmissionTicket>, std::uint8_t> claim_root_admission();

struct RuntimeReapEntry {
  base::Thread thread;
  std::shared_ptr<AgentAdmissionTicket> ticket;
  std::shared_ptr<RuntimeJoinLatch> latch;
};

// Joins on a thread "nomvel-agent-runtime-reaper" that nobody joins; a reaper that cannot start leaves its entry in
// the process-wide pending list, which the next start or slot admission hands to a reaper first.
void spawn_runtime_reaper(RuntimeReapEntry entry);
void join_runtime_thread(RuntimeReapEntry entry);
bool reap_pending_runtimes();

// ---- Start, job, lease ------------------------------------------------------------------------------------------

struct AgentTaskSlot {
  struct Empty {};
  struct Job {
    std::shared_ptr<const AgentJobObject> job_object;
    std::uint64_t argument = 0;
  };
  struct Closed {};
  std::mutex mutex;
  std::variant<Empty, Job, Closed> value;
  AsyncNotification changed;
};
void close_task_slot(AgentTaskSlot& slot);

enum class AgentJobFactoryKind : std::uint8_t { WithJobObject, Plain };
struct AgentJobFactory {
  AgentJobFactoryKind kind = AgentJobFactoryKind::WithJobObject;
  // Used once, on the runtime thread; no task stops the runtime.
  std::move_only_function<std::optional<AgentTask>(AgentContextRef context,
                                                   std::shared_ptr<const AgentJobObject> job_object,
                                                   std::uint64_t argument)>
      build;
};

struct AgentRuntimeStart {
  std::size_t message_capacity = 0;
  std::size_t control_capacity = 0;
  std::optional<AgentJobFactory> factory;
  AgentJobSettings settings;
  std::shared_ptr<AgentAdmissionSlot> slot;
  Clock* clock = &platform::real_clock();
};

struct AgentRunLease;

// The result of a start. Dropped unsubmitted, it closes its task slot and context and joins the thread in place.
class AgentRuntimeHandle {
 public:
  AgentRuntimeHandle(AgentContextRef context, std::shared_ptr<AgentTaskSlot> slot, base::Thread thread,
                     std::shared_ptr<AgentAdmissionTicket> ticket, std::shared_ptr<RuntimeJoinLatch> latch);
  AgentRuntimeHandle(AgentRuntimeHandle&& other) noexcept;
  AgentRuntimeHandle& operator=(AgentRuntimeHandle&&) = delete;
  ~AgentRuntimeHandle();

  const AgentContextRef& context() const { return context_; }
  // Puts `job` into the task slot (dropping what was there), fires its notification, and turns the handle into the
  // lease; the handle is left empty.
  AgentRunLease submit(AgentTaskSlot::Job job);

 private:
  AgentContextRef context_;
  std::shared_ptr<AgentTaskSlot> slot_;
  std::optional<base::Thread> thread_;
  std::shared_ptr<AgentAdmissionTicket> ticket_;
  std::shared_ptr<RuntimeJoinLatch> latch_;
};

// The owner's half of a lease. Dropped without finishing, it expires the context now and hands the thread to a
// reaper.
class AgentRunOwner {
 public:
  AgentRunOwner(AgentContextRef context, RuntimeReapEntry entry);
  AgentRunOwner(const AgentRunOwner&) = delete;
  AgentRunOwner& operator=(const AgentRunOwner&) = delete;
  ~AgentRunOwner();

  const AgentContextRef& context() const { return context_; }
  // The reap entry, once: finishing hands it to the stop wait.
  std::optional<RuntimeReapEntry> take_entry() { return std::exchange(entry_, std::nullopt); }

 private:
  AgentContextRef context_;
  std::optional<RuntimeReapEntry> entry_;
};

struct AgentRunLease {
  AgentContextRef context;
  std::unique_ptr<AgentRunOwner> owner;
};

struct AgentOutcomeTaken {
  AgentContextRef context;
  std::uint64_t epoch = 0;
  AgentKeyedOutcome outcome;
};

// Refusal 0 not admitted, 1 busy, 2 the thread or its io_context could not be started. Blocks until the new thread
// has reported whether its io_context was built.
std::expected<AgentRuntimeHandle, std::uint8_t> start_agent_runtime(AgentRuntimeStart start);
AgentRunLease submit_agent_job(AgentRuntimeHandle handle, std::shared_ptr<const AgentJobObject> job_object,
                               std::uint64_t argument);
AgentRunLease submit_plain_agent_job(AgentRuntimeHandle handle);

// Expires the context at `deadline`, waits for the runtime to stop and its thread to be joined (by a reaper), and
// answers whether the job completed cleanly.
bool wait_agent_runtime_stopped(AgentContextHandle& context, std::optional<RuntimeReapEntry> entry,
                                Clock::time_point deadline);
std::optional<AgentJobReport> finish_agent_run(std::unique_ptr<AgentRunOwner> owner, Clock::time_point deadline);
std::optional<AgentOutcomeTaken> take_agent_outcome(std::unique_ptr<AgentRunOwner> owner,
                                                    Clock::time_point deadline);

// The page model's outcome check, applied to a lease's outcome.
class AgentOutcomeExpectation {
 public:
  virtual ~AgentOutcomeExpectation() = default;
  virtual std::uint8_t check(const AgentKeyedOutcome& outcome) const = 0;
};
// The check's answer when the lease belongs to `context` and holds an outcome; otherwise nothing (refused).
std::optional<std::uint8_t> check_lease_outcome(const AgentRunOwner& owner, const AgentContextHandle& context,
                                                const AgentOutcomeExpectation& expectation);

}  // namespace nomvel::agent_runtime
