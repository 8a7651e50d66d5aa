#pragma once
// The shell-side driver of one Work page task: the Work side builds a WorkPageSession, hands it to the shell (kind 43),
// delivers its start request (kind 44) and its page events (kind 45), and watches the shared WorkPageStatus. The shell
// owns the session and runs its advance step after every message; the step never waits: actions and probes are
// completed by the engine on its own thread into completion records, and every wait is a deadline the shell's timer
// brings back as kind 46. Every fault ends in the status record; nothing is thrown.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/work/page_agent.hpp"

namespace nomvel::app::work_page {

inline constexpr std::uint8_t kShellWorkPageSession = 43;
inline constexpr std::uint8_t kShellWorkPageStart = 44;
inline constexpr std::uint8_t kShellWorkPageEvent = 45;
inline constexpr std::uint8_t kShellWorkPageWake = 46;

inline constexpr auto kPageActionWindow = std::chrono::seconds(2);
inline constexpr auto kPageProbeWindow = std::chrono::seconds(2);
inline constexpr auto kAgentCallbackWindow = std::chrono::milliseconds(100);
inline constexpr std::size_t kMaxPageEvents = 64;
inline constexpr std::uint8_t kMaxPageProbes = 4;
inline constexpr std::uint8_t kMaxPageAttempts = 4;
inline constexpr std::size_t kMaxApprovalList = 1'280;
inline constexpr int kMaxShutdownPasses = 4;

// Codes of outcome, selection_code and decision_status.
namespace page_code {
inline constexpr std::uint8_t kBusy = 0;
inline constexpr std::uint8_t kMismatch = 2;
inline constexpr std::uint8_t kNotPermitted = 3;
inline constexpr std::uint8_t kPresentOrRefused = 4;
inline constexpr std::uint8_t kDeadline = 5;
inline constexpr std::uint8_t kStopped = 6;
inline constexpr std::uint8_t kSuccess = 7;
}  // namespace page_code

// The purposes an action is submitted for.
namespace page_action_kind {
inline constexpr std::uint8_t kArchive = 0;
inline constexpr std::uint8_t kTargetSelection = 1;
inline constexpr std::uint8_t kContinuation = 2;
inline constexpr std::uint8_t kNextTarget = 3;
inline constexpr std::uint8_t kApprovedStart = 4;
inline constexpr std::uint8_t kApprovedStep = 5;
inline constexpr std::uint8_t kDecision = 6;
}  // namespace page_action_kind

// The lines of the session's fault sites, in the module "work".
namespace page_fault_site {
inline constexpr int kRefusedContinuation = 689;
inline constexpr int kForeignDelivery = 706;
inline constexpr int kOtherView = 721;
inline constexpr int kProbeWrongState = 1001;
inline constexpr int kNextTargetWrongState = 1082;
inline constexpr int kNoStartRequest = 1108;
}  // namespace page_fault_site

// What the session publishes to the Work side, under the record's own lock.
struct WorkPageStatusData {
  std::optional<std::array<std::uint8_t, 16>> delivery;  // tag 1 with the view identifier
  std::optional<std::array<std::uint8_t, 112>> selection;
  std::array<std::uint8_t, 16> probe_report{};   // byte 0 the kind, byte 1 the status (2 failed)
  std::optional<std::uint8_t> selection_status;  // 0 done, 1 refused, 2 accepted
  std::uint8_t selection_code = 0;
  std::optional<std::uint8_t> decision_status;  // 0 applied, 1 refused
  std::uint8_t decision_code = 0;
  std::optional<PreparedApproval> decision_record;
  std::uint8_t outcome = page_code::kSuccess;
  std::uint8_t state = 0;
  std::uint32_t fault = page_fault::kNone;
  std::uint8_t fault_detail = 0;
  std::deque<AgentEvent> events;
  std::optional<AgentPayload> agent_payload;
  std::optional<PageActionResult> action_result;
  std::vector<PreparedApproval> approvals;
};
class WorkPageStatus {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(data_);
  }

 private:
  std::mutex mutex_;
  WorkPageStatusData data_;
};

// The shell's active tab as the start delivery checks it: tag 0 means ready.
struct ActiveTabStatus {
  std::uint8_t tag = 2;
  std::array<std::uint8_t, 16> tab{};
  bool tab_kind_2 = false;
};

inline constexpr std::uint8_t kNoViewExpectation = 2;
struct PageStartRequest {
  PageStartRequest();
  PageStartRequest(PageStartRequest&&) noexcept;
  PageStartRequest& operator=(PageStartRequest&&) noexcept;
  ~PageStartRequest();

  Clock::time_point deadline{};
  std::array<std::uint8_t, 16> expected_tab{};
  std::uint8_t expected_match = kNoViewExpectation;  // 0 or 1 the tab-kind flag, 2 no expectation
  const void* engine_identity = nullptr;
  std::shared_ptr<PageActionPort> probe_port;
  std::array<std::uint8_t, 16> view{};
  PageContextFactory factory;
  AgentLaunch launch;
  std::optional<AgentTaskState> idle_seed;
  std::array<std::uint8_t, 32> target_source{};
};

struct PageAction {
  PageRequest request;
  Clock::time_point deadline{};
  std::shared_ptr<PageActionCompletion> completion;
  bool settled = false;
  std::uint8_t kind = 0;
  std::uint8_t attempt = 0;
};

struct PageProbe {
  Clock::time_point deadline{};
  ProbeRequest request;
  std::shared_ptr<ProbeCompletion> completion;
  bool expired = false;
};

// Something the Work side owns that the session continues from.
struct PageContinuation {
  std::shared_ptr<WorkPageStatus> status;
  PreparedApproval approval{};
};

struct WorkPageSession {
  WorkPageSession(Clock& clock, PageAgentServices& services);
  WorkPageSession(const WorkPageSession&) = delete;
  WorkPageSession& operator=(const WorkPageSession&) = delete;
  ~WorkPageSession();

  Clock& clock;
  PageAgentServices& services;
  std::optional<PageStartRequest> start;
  std::shared_ptr<AgentRuntime> agent;  // with its state channel and its context
  std::optional<AgentTaskState> agent_state;
  AgentEvent pending_event;
  std::optional<AgentCallback> pending_callback;
  std::shared_ptr<AgentContext> context;
  std::optional<AgentCallbackAnswer> callback_answer;
  bool saw_event_31 = false;
  std::uint8_t callback_state = 2;  // 0 called without a value, 1 called with one, 2 not yet called
  std::optional<PageAction> action;
  std::optional<AgentTaskState> idle_state;
  std::optional<PageProbe> probe;
  const void* engine_identity = nullptr;
  std::shared_ptr<PageActionPort> action_port;
  PageWaker waker;
  std::shared_ptr<PageActionPort> probe_port;
  std::shared_ptr<WorkPageStatus> status;
  std::optional<PageContinuation> continues;
  std::optional<PageDocumentId> expected_document;
  std::optional<PreparedApproval> approval;
  bool stopped = false;
  bool start_delivered = false;
  bool completed = false;
  std::uint8_t probe_count = 0;
};

// Kind 45's boxed event.
namespace page_event_type {
inline constexpr std::uint8_t kTargetSelection = 0;
inline constexpr std::uint8_t kStop = 1;
inline constexpr std::uint8_t kDecision = 2;
inline constexpr std::uint8_t kRetry = 3;
}  // namespace page_event_type
struct PageEvent {
  std::uint8_t type = 0;
  std::uint8_t reason = 0;                  // stop
  std::array<std::uint8_t, 16> view{};      // stop
  PreparedApproval record{};                // decision
  std::uint8_t decision = 0;                // decision
  std::array<std::uint64_t, 2> document{};  // target selection
  PreparedApproval target{};                // target selection
  std::shared_ptr<WorkPageStatus> status{};
};

// The one-shot slots kinds 43 and 44 carry: taken once under their lock.
template <class T>
class PageSlot {
 public:
  explicit PageSlot(T value) : value_(std::move(value)) {}
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};
using WorkPageSessionSlot = std::shared_ptr<PageSlot<std::unique_ptr<WorkPageSession>>>;
using PageStartSlot = std::shared_ptr<PageSlot<PageStartRequest>>;

// The messages, as the Work side posts them.
ShellMessage work_page_session_message(WorkPageSessionSlot slot);
ShellMessage work_page_start_message(PageStartSlot slot, std::shared_ptr<WorkPageStatus> status);
ShellMessage work_page_event_message(PageEvent event);
// A waker that posts kind 46 into the shell's mailbox (a refused post is dropped: the pending deadline still comes).
PageWaker shell_page_waker(std::weak_ptr<ShellSharedState> shared);

// Approval kind to session state (kind 0 or over 12 counts as 9).
std::uint8_t page_state_for_approval(std::uint8_t kind, bool effect);

std::optional<std::unique_ptr<WorkPageSession>> take_work_page_session(const WorkPageSessionSlot& slot);
bool admit_work_page_session(const WorkPageSession& fresh, const WorkPageSession* current);
void reset_page_approvals(WorkPageSession& session);
void continue_work_page_session(WorkPageSession& session);
void refuse_work_page_session(WorkPageSession& session);
void deliver_page_start(WorkPageSession& session, const PageStartSlot& slot, const WorkPageStatus* status,
                        const ActiveTabStatus& view);
void handle_page_event(WorkPageSession& session, PageEvent event);
void advance_work_page_session(WorkPageSession& session);
void stop_work_page_session(WorkPageSession& session);
void submit_page_action(WorkPageSession& session, PageRequest request, std::uint8_t kind, std::uint8_t attempt);
void start_page_probe(WorkPageSession& session);
void start_page_agent(WorkPageSession& session);
void choose_next_page_action(WorkPageSession& session);
void apply_page_approval(WorkPageSession& session, const PreparedApproval& approval);
void fail_work_page_session(WorkPageSession& session, std::uint32_t fault, std::uint8_t detail = 0);
void finish_work_page_session(WorkPageSession& session, std::uint8_t code);
bool journal_page_approval(WorkPageSession& session, const PreparedApproval& approval);
void take_page_start(WorkPageSession& session);

// The earliest of the start deadline, the unsettled action's and the unexpired probe's.
Deadline work_page_deadline(const WorkPageSession& session);

// The shell's side: its current session and what kind-43 admission asks of the rest of the shell.
struct ShellWorkPage {
  ShellWorkPage();
  ShellWorkPage(ShellWorkPage&&) noexcept;
  ShellWorkPage& operator=(ShellWorkPage&&) noexcept;
  ~ShellWorkPage();

  std::unique_ptr<WorkPageSession> current;
};
struct WorkPageShellFacts {
  const void* engine_identity = nullptr;        // the shell's EnginePort
  const PageActionPort* action_port = nullptr;  // the same engine's page actions
  bool resources_free = true;                   // the shell's other single-resource slots and field are empty
  ActiveTabStatus active_tab;
};
// Kinds 43-46; the current session is advanced afterwards and the timer's slot 0 armed at its earliest deadline.
void dispatch_work_page_message(ShellWorkPage& page, ShellMessage& message, const WorkPageShellFacts& facts,
                                ShellSharedState* shared);
// The shutdown drain: stops the session, calls its pending callback, then at most four passes of advancing and
// waiting on an unsettled action. Whether it ended clean.
bool drain_work_page_resources(ShellWorkPage& page, Clock::time_point deadline);

}  // namespace nomvel::app::work_page
