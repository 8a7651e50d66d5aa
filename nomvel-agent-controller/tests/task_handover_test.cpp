#include "nomvel/agent_controller/task_handover.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/wait_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using std::chrono::milliseconds;

std::unexpected<ControllerFaultKind> handover_failed(FaultKind kind) {
  return std::unexpected(ControllerFaultKind::of(kind));
}
const auto kHandedOver = ControllerResult<void>{};

// The context's mailbox for the hand-over's one wait: the scripted replies, in order, then nothing until the bound.
class HandoverMailbox final : public AgentContextMailbox {
 public:
  asio::awaitable<std::optional<AgentRuntimeEvent>> take_context_message(
      std::optional<platform::Clock::time_point> until) override {
    if (!replies.empty()) {
      auto event = replies.front();
      replies.pop_front();
      co_return event;
    }
    if (until) co_await testing::wait_until(*until);
    co_return std::nullopt;
  }
  std::optional<AgentRuntimeEvent> read_context_mailbox() override { return std::nullopt; }
  std::optional<platform::Clock::time_point> context_deadline() override { return std::nullopt; }
  std::uint8_t first_cancellation_reason() override { return 0; }
  bool context_live() override { return true; }
  std::deque<AgentRuntimeEvent> replies;
};

// A supervisor the hand-over only ever closes against.
class ClosingSupervisor final : public SupervisorPort {
 public:
  bool schedule_agent_context(const PageIdentityRecord&, std::uint16_t) override { return false; }
  std::optional<ContextEntryRecord> admit_context_schedule(std::uint64_t) override { return std::nullopt; }
  std::optional<ContextEntryRecord> claim_context_entry(std::uint64_t) override { return std::nullopt; }
  bool confirm_context_claim(const ContextEntryRecord&, bool) override { return false; }
  std::optional<bool> activate_context_entry(std::uint64_t) override { return std::nullopt; }
  bool confirm_context_activation(const ContextEntryRecord&, bool) override { return false; }
  std::optional<ContextEntryRecord> begin_context_completion(std::uint64_t) override { return std::nullopt; }
  bool finish_context_completion(const ContextEntryRecord&, bool) override { return false; }
  bool record_lost_context(const ContextIdPair&) override { return false; }
  std::optional<std::uint64_t> read_schedule_entry(const ContextIdPair&) override { return std::nullopt; }
  bool record_schedule_entry(std::uint64_t, const ContextEntryRecord&) override { return false; }
  bool send_supervisor_request(const SupervisorRequest&) override { return false; }
};

class FakeHandoverPort final : public HandoverPort {
 public:
  bool seal_run_tables() override { return sealed; }
  ControllerResult<void> close_browser_context(PageCore&) override {
    steps.push_back("close browser context");
    return close_answer;
  }
  std::optional<RetainedBlock> build_retained_block(PageCore&) override { return block; }
  std::optional<std::uint8_t> validate_handover_record(const HandoverRecord&) override { return invalid_code; }
  std::optional<std::uint8_t> send_handover(std::uint64_t sequence, const RuntimeEventPayload&) override {
    if (!has_port) return std::nullopt;
    sent.push_back(sequence);
    return port_code;
  }
  asio::awaitable<ControllerResult<void>> settle_agent_task_progress() override {
    steps.push_back("settle progress");
    co_return settle_answer;
  }
  void stop_agent_context(PageCore&) override { steps.push_back("stop agent context"); }

  bool sealed = true;
  ControllerResult<void> close_answer;
  std::optional<RetainedBlock> block = RetainedBlock{HandoverRecord{}, RuntimeEventPayload{1}};
  std::optional<std::uint8_t> invalid_code;
  bool has_port = true;
  std::uint8_t port_code = kHandoverAccepted;
  ControllerResult<void> settle_answer;
  std::vector<std::string> steps;
  std::vector<std::uint64_t> sent;
};

struct HandoverRig {
  HandoverRig() {
    work.page_core = PageCore{std::make_shared<int>(1)};
    registration.supervisor_sequence = 40;
    mailbox.replies.push_back({SupervisorReply{.answer_kind = 8, .sequence = 40}});
  }
  std::optional<ControllerResult<void>> finish(std::optional<platform::Clock::time_point> deadline = std::nullopt) {
    return testing::drive_wait(io, manual.clock,
                               finish_agent_task({work, registration, mailbox, supervisor, port}, deadline));
  }

  testing::ManualWaitClock manual;
  asio::io_context io;
  HandoverWork work;
  AgentRunRegistration registration;
  HandoverMailbox mailbox;
  ClosingSupervisor supervisor;
  FakeHandoverPort port;
};

class TaskHandoverTest : public ::testing::Test, public HandoverRig {};

TEST_F(TaskHandoverTest, AHandOverStoresTheOutcomeSendsUnderTheLeaseAndSettles) {
  work.pending_outcome = PendingStepOutcome{};
  work.pending_outcome->kind = 6;
  registration.deadline = manual.clock.now() + milliseconds(9'000);
  EXPECT_EQ(finish(), kHandedOver);
  ASSERT_TRUE(work.outcome_slot);
  EXPECT_EQ(work.outcome_slot->outcome_class, TaskOutcomeClass::Record);
  EXPECT_EQ(work.outcome_slot->record->kind, 6);
  EXPECT_FALSE(work.pending_outcome);
  EXPECT_TRUE(registration.deadline);  // a recorded pause keeps the registration's deadline
  EXPECT_TRUE(work.page_taken);
  EXPECT_FALSE(work.page_core);
  EXPECT_EQ(registration.supervisor_mode, kSupervisorUnavailable);
  EXPECT_EQ(registration.pending_handover, 0u);
  EXPECT_EQ(port.sent, std::vector<std::uint64_t>{40});
  EXPECT_EQ(work.retained->lease.state, HandoverLeaseState::Taken);
  EXPECT_EQ(port.steps, (std::vector<std::string>{"close browser context", "settle progress", "stop agent context"}));
}

TEST_F(TaskHandoverTest, HandOverFailures) {
  const struct {
    const char* label;
    std::function<void(HandoverRig&)> arrange;
    ControllerResult<void> expected;
    bool core_in_work;
    bool sent;
    std::uint64_t pending = 0;  // the hand-over still awaiting its reply
  } rows[] = {
      {"eight attempts used", [](HandoverRig& t) { t.port.block->lease.attempts = kHandoverAttempts; },
       handover_failed(FaultKind::Shutdown), false, false},
      {"a filled outcome slot", [](HandoverRig& t) { t.work.outcome_slot = TaskOutcome{}; },
       std::unexpected(ControllerFaultKind::of(FaultKind::Contract)), true, false},
      {"a failing browser-context close",
       [](HandoverRig& t) { t.port.close_answer = handover_failed(FaultKind::ContextLost); },
       handover_failed(FaultKind::ContextLost), true, false},
      {"an invalid hand-over record", [](HandoverRig& t) { t.port.invalid_code = 3; },
       handover_failed(FaultKind::Shutdown), false, false},
      {"an inconsistent table at sealing", [](HandoverRig& t) { t.port.sealed = false; },
       handover_failed(FaultKind::Shutdown), true, false},
      {"the port does not accept", [](HandoverRig& t) { t.port.port_code = 4; }, handover_failed(FaultKind::Shutdown),
       false, true},
      {"no hand-over port", [](HandoverRig& t) { t.port.has_port = false; },
       std::unexpected(ControllerFaultKind::of(FaultKind::Contract)), false, false},
      {"no pending payload", [](HandoverRig& t) { t.port.block->pending_payload.reset(); },
       std::unexpected(ControllerFaultKind::of(FaultKind::Contract)), false, false},
      {"a reply with another sequence",
       [](HandoverRig& t) { t.mailbox.replies.front() = {SupervisorReply{.answer_kind = 8, .sequence = 41}}; },
       handover_failed(FaultKind::Mailbox), false, true, 40},
      {"a failed confirmation",
       [](HandoverRig& t) {
         t.mailbox.replies.front() = {SupervisorReply{.answer_kind = 8, .sequence = 40, .failure = NativeFault::Stale}};
       },
       handover_failed(FaultKind::Shutdown), false, true},
      {"a deadline without a recorded fault", [](HandoverRig&) {},
       std::unexpected(ControllerFaultKind::of(FaultKind::Contract)), true, false},
      {"supervisor already released", [](HandoverRig& t) { t.registration.supervisor_mode = kSupervisorUnavailable; },
       handover_failed(FaultKind::Context), true, false},
  };
  for (const auto& r : rows) {
    HandoverRig t;
    r.arrange(t);
    const bool with_deadline = std::string(r.label) == "a deadline without a recorded fault";
    EXPECT_EQ(t.finish(with_deadline ? std::optional(t.manual.clock.now()) : std::nullopt), r.expected) << r.label;
    EXPECT_EQ(t.work.page_core.has_value(), r.core_in_work) << r.label;
    EXPECT_EQ(t.work.page_taken, !r.core_in_work) << r.label;
    EXPECT_EQ(!t.port.sent.empty(), r.sent) << r.label;
    EXPECT_EQ(std::ranges::count(t.port.steps, "settle progress"), 0) << r.label;
    EXPECT_EQ(t.registration.pending_handover, r.pending) << r.label;
    if (!r.core_in_work) EXPECT_EQ(t.port.steps.back(), "stop agent context") << r.label;  // released on every exit
  }
  // What a failing step took out is back: the invalid record and the payload stay in the retained block, the
  // refused lease waits for a retry, the failed result stays confirmed.
  HandoverRig invalid;
  invalid.port.invalid_code = 0;
  (void)invalid.finish();
  EXPECT_TRUE(invalid.work.retained->handover_record);
  EXPECT_TRUE(invalid.work.retained->pending_payload);
  HandoverRig refused;
  refused.port.port_code = 4;
  (void)refused.finish();
  EXPECT_EQ(refused.work.retained->lease.state, HandoverLeaseState::Retry);
  EXPECT_EQ(refused.work.retained->lease.attempts, 1);
  HandoverRig failed;
  failed.mailbox.replies.front() = {SupervisorReply{.answer_kind = 8, .sequence = 40, .failure = NativeFault::Stale}};
  (void)failed.finish();
  EXPECT_EQ(failed.work.retained->lease.state, HandoverLeaseState::Sent);
  EXPECT_EQ(failed.work.retained->lease.confirmation, HandoverConfirmation{true});
  // A reply out of turn is kept for whoever expects it.
  HandoverRig other;
  other.mailbox.replies.front() = {SupervisorReply{.answer_kind = 8, .sequence = 41}};
  (void)other.finish();
  EXPECT_EQ(other.registration.deferred.size(), 1u);
}

TEST_F(TaskHandoverTest, AFailedTaskIsHandedOverWithItsRecordedFault) {
  work.recorded_fault = ControllerFaultKind::of(FaultKind::Deadline);
  work.pending_outcome = PendingStepOutcome{};
  const auto deadline = manual.clock.now() + milliseconds(4'000);
  EXPECT_EQ(finish(deadline), kHandedOver);
  ASSERT_TRUE(work.outcome_slot);
  EXPECT_EQ(work.outcome_slot->outcome_class, TaskOutcomeClass::Failure);
  EXPECT_EQ(work.outcome_slot->failure, ControllerFaultKind::of(FaultKind::Deadline));
  EXPECT_EQ(registration.deadline, deadline);
  EXPECT_FALSE(work.pending_outcome);
}

TEST_F(TaskHandoverTest, TheLease) {
  HandoverLease lease;
  ASSERT_EQ(request_handover_lease(lease, 5), kHandedOver);
  EXPECT_EQ(lease.bound_sequence, 5u);
  EXPECT_EQ(request_handover_lease(lease, 6), handover_failed(FaultKind::Shutdown));  // already requested
  EXPECT_TRUE(settle_handover_lease(lease, 2));
  EXPECT_EQ(lease.state, HandoverLeaseState::Retry);
  EXPECT_FALSE(settle_handover_lease(lease, kHandoverAccepted));                      // not requested now
  EXPECT_EQ(request_handover_lease(lease, 5), handover_failed(FaultKind::Shutdown));  // the sequence only grows
  // Attempts run out at 8: the eighth refusal exhausts the lease.
  for (std::uint64_t s = 6; lease.attempts < kHandoverAttempts; ++s) {
    ASSERT_EQ(request_handover_lease(lease, s), kHandedOver);
    ASSERT_TRUE(settle_handover_lease(lease, 0));
  }
  EXPECT_EQ(lease.state, HandoverLeaseState::Exhausted);
  EXPECT_EQ(request_handover_lease(lease, 100), handover_failed(FaultKind::Shutdown));

  HandoverLease sent;
  ASSERT_EQ(request_handover_lease(sent, 1), kHandedOver);
  ASSERT_TRUE(settle_handover_lease(sent, kHandoverAccepted));
  EXPECT_EQ(take_handover_result(sent).error().kind, FaultKind::Contract);  // not confirmed yet
  EXPECT_FALSE(confirm_handover_lease(sent, SupervisorReply{.answer_kind = 8, .sequence = 2}));
  ASSERT_TRUE(confirm_handover_lease(sent, SupervisorReply{.answer_kind = 8, .sequence = 1}));
  EXPECT_EQ(take_handover_result(sent), HandoverConfirmation{false});
  EXPECT_EQ(take_handover_result(sent).error().kind, FaultKind::Contract);       // a second take
  EXPECT_EQ(request_handover_lease(sent, 9).error().kind, FaultKind::Contract);  // taken
}

// The supervisor's progress and audit, the metrics, the retained policy and the runtime's scope, scripted; the
// steps it was asked for are recorded in order.
class FakeSettlementPort final : public SettlementPort {
 public:
  bool record_progress_stop(std::uint8_t reason) override {
    stops.push_back(reason);
    return stop_answered;
  }
  ControllerResult<void> catch_up_accounting() override {
    steps.push_back("catch up");
    return {};
  }
  bool take_progress_start() override { return has_start; }
  std::optional<SupervisorRefusal> finish_run_progress(std::uint8_t code) override {
    codes.push_back(code);
    return finish_refusal;
  }
  bool check_audit_bounds() override { return audit_bounds; }
  asio::awaitable<ControllerResult<void>> deliver_pending_audit() override {
    steps.push_back("deliver audit");
    co_return ControllerResult<void>{};
  }
  ControllerResult<bool> page_audit_clear() override { return audit_clear; }
  bool has_metric_input() override { return metric_input; }
  std::expected<RunAccounting, MetricClosureFault> close_run_metrics() override { return accounting; }
  asio::awaitable<ScopedWaitEnd> close_context_mailbox(std::uint8_t mode) override {
    modes.push_back(mode);
    co_return wait_end;
  }
  std::optional<PolicySettlementFault> settle_retained_policy() override {
    steps.push_back("settle policy");
    return policy_refusal;
  }
  bool send_to_scope(const ScopedClose&) override {
    steps.push_back("scope close");
    return scope_expects;
  }
  bool send_to_scope(const HandoverConfirmation&) override {
    steps.push_back("scope confirmation");
    return scope_expects;
  }
  std::optional<ExternalPageRecord> host_pending_record() override { return host_record; }
  std::string outcome_summary() override { return "summary"; }

  bool stop_answered = true;
  bool has_start = true;
  std::optional<SupervisorRefusal> finish_refusal;
  bool audit_bounds = true;
  ControllerResult<bool> audit_clear = true;
  bool metric_input = true;
  std::expected<RunAccounting, MetricClosureFault> accounting = RunAccounting{2, 0};
  ScopedWaitEnd wait_end{true, 0};
  std::optional<PolicySettlementFault> policy_refusal;
  bool scope_expects = true;
  std::optional<ExternalPageRecord> host_record;
  std::vector<std::uint8_t> stops;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint8_t> modes;
  std::vector<std::string> steps;
};

// A mailbox the runtime closed with `left` events still in it; its context was taken over by the person.
class LeftoverMailbox final : public AgentContextMailbox {
 public:
  asio::awaitable<std::optional<AgentRuntimeEvent>> take_context_message(
      std::optional<platform::Clock::time_point>) override {
    co_return std::nullopt;
  }
  std::optional<AgentRuntimeEvent> read_context_mailbox() override {
    if (left == 0) return std::nullopt;
    --left;
    return AgentRuntimeEvent{RuntimeData<2>{}};
  }
  std::optional<platform::Clock::time_point> context_deadline() override { return std::nullopt; }
  std::uint8_t first_cancellation_reason() override { return 2; }
  bool context_live() override { return true; }
  int left = 2;
};

class ClosingRunHost final : public ExternalRunHost {
 public:
  ControllerResult<void> close_run() override { return {}; }
};

// A task whose hand-over went through: its page core taken, its outcome stored, the lease confirmed, the
// registration closed and idle. Its outcome is a failure with Deadline unless a case says otherwise.
struct SettlementRig {
  SettlementRig() {
    work.page_taken = true;
    work.retained = RetainedBlock{};
    work.retained->lease_confirmation = HandoverConfirmation{};
    work.outcome_slot = TaskOutcome{TaskOutcomeClass::Failure, ControllerFaultKind::of(FaultKind::Deadline)};
    registration.closed = true;
    registration.close_acknowledged = true;
    registration.supervisor_mode = kSupervisorUnavailable;
    journal = *create_work_event_journal({}, manual.clock);
  }
  std::optional<ControllerResult<void>> settle() {
    return testing::drive_wait(io, manual.clock, settle_agent_task_progress(task()));
  }
  std::optional<ControllerResult<void>> scoped() {
    return testing::drive_wait(io, manual.clock, run_scoped_agent_context(task()));
  }
  SettlementTask task() { return {work, registration, mailbox, port, *journal, cell}; }
  std::optional<TaskResult> published() {
    return cell.result.recover([](std::optional<TaskResult>& r, bool) { return r; });
  }

  testing::ManualWaitClock manual;
  asio::io_context io;
  HandoverWork work;
  AgentRunRegistration registration;
  HandoverMailbox mailbox;
  FakeSettlementPort port;
  std::shared_ptr<WorkEventJournal> journal;
  TaskResultCell cell;
};

class TaskSettlementTest : public ::testing::Test, public SettlementRig {};

TEST_F(TaskSettlementTest, AFailedTaskStopsFinishesItsProgressAndPublishes) {
  EXPECT_EQ(settle(), kHandedOver);
  EXPECT_EQ(port.stops, std::vector<std::uint8_t>{3});  // Deadline, no cancellation reason, no context deadline
  EXPECT_EQ(port.codes, std::vector<std::uint8_t>{20});
  EXPECT_EQ(port.modes, std::vector<std::uint8_t>{0});
  EXPECT_EQ(port.steps,
            (std::vector<std::string>{"catch up", "catch up", "deliver audit", "settle policy", "scope confirmation"}));
  EXPECT_TRUE(work.retained->progress_settled);
  EXPECT_FALSE(work.retained->publication);
  const auto event = take_work_event(*journal);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->body.kind, kTaskPublishedEvent);
  const auto result = published();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome_class, TaskOutcomeClass::Failure);
  EXPECT_EQ(result->summary, "summary");
}

TEST_F(TaskSettlementTest, SettlementFailures) {
  const auto contract = std::unexpected(ControllerFaultKind::of(FaultKind::Contract));
  const struct {
    const char* label;
    std::function<void(SettlementRig&)> arrange;
    ControllerResult<void> expected;
  } rows[] = {
      {"no page state", [](SettlementRig& t) { t.work.page_taken = false; }, contract},
      {"no retained block", [](SettlementRig& t) { t.work.retained.reset(); }, contract},
      {"an empty retained block", [](SettlementRig& t) { t.work.retained->holds_page = false; }, contract},
      {"no outcome", [](SettlementRig& t) { t.work.outcome_slot.reset(); }, contract},
      {"the stop has no answer", [](SettlementRig& t) { t.port.stop_answered = false; },
       handover_failed(FaultKind::Accounting)},
      {"no progress start", [](SettlementRig& t) { t.port.has_start = false; }, contract},
      {"the progress finish fails",
       [](SettlementRig& t) { t.port.finish_refusal = SupervisorRefusal{SupervisorFault::NotLive}; },
       std::unexpected(ControllerFaultKind::with(FaultKind::Supervisor, SupervisorRefusal{SupervisorFault::NotLive}))},
      {"audit bounds fail", [](SettlementRig& t) { t.port.audit_bounds = false; }, handover_failed(FaultKind::Audit)},
      {"the progress already settled", [](SettlementRig& t) { t.work.retained->progress_settled = true; },
       handover_failed(FaultKind::Audit)},
      {"the page's audit still open", [](SettlementRig& t) { t.port.audit_clear = false; },
       handover_failed(FaultKind::Audit)},
  };
  for (const auto& r : rows) {
    SettlementRig t;
    r.arrange(t);
    EXPECT_EQ(t.settle(), r.expected) << r.label;
    EXPECT_FALSE(t.published()) << r.label;
  }
  // A failure other than Deadline, without a cancellation reason, records no stop.
  SettlementRig other;
  other.work.outcome_slot->failure = ControllerFaultKind::of(FaultKind::Shutdown);
  EXPECT_EQ(other.settle(), kHandedOver);
  EXPECT_TRUE(other.port.stops.empty());
  EXPECT_EQ(other.port.codes, std::vector<std::uint8_t>{20});
}

TEST_F(TaskSettlementTest, TheScopedContext) {
  const auto contract = std::unexpected(ControllerFaultKind::of(FaultKind::Contract));
  const struct {
    const char* label;
    std::function<void(SettlementRig&)> arrange;
    ControllerResult<void> expected;
  } rows[] = {
      {"an event still kept", [](SettlementRig& t) { (void)t.registration.deferred.push({RuntimeStart{}}); },
       handover_failed(FaultKind::Mailbox)},
      {"a request unanswered", [](SettlementRig& t) { t.registration.request_answered = false; },
       handover_failed(FaultKind::Mailbox)},
      {"the close unacknowledged", [](SettlementRig& t) { t.registration.close_acknowledged = false; },
       handover_failed(FaultKind::Mailbox)},
      {"the supervisor not released", [](SettlementRig& t) { t.registration.supervisor_mode = 0; },
       handover_failed(FaultKind::Mailbox)},
      {"a hand-over pending", [](SettlementRig& t) { t.registration.pending_handover = 3; },
       handover_failed(FaultKind::Mailbox)},
      {"nothing for the scope", [](SettlementRig& t) { t.work.retained->lease_confirmation.reset(); },
       handover_failed(FaultKind::Shutdown)},
      {"published already", [](SettlementRig& t) { t.work.retained->publication = false; },
       handover_failed(FaultKind::Shutdown)},
      {"no metric input", [](SettlementRig& t) { t.port.metric_input = false; }, contract},
      {"the metric closure fails",
       [](SettlementRig& t) { t.port.accounting = std::unexpected(MetricClosureFault::Overflow); },
       std::unexpected(ControllerFaultKind::with(FaultKind::MetricClosure, MetricClosureFault::Overflow))},
      {"a failure accounted as none",
       [](SettlementRig& t) {
         t.port.accounting = RunAccounting{0, 0};
       },
       handover_failed(FaultKind::Accounting)},
      {"a record accounted with another detail",
       [](SettlementRig& t) {
         t.work.outcome_slot = TaskOutcome{TaskOutcomeClass::Record, std::nullopt, PendingStepOutcome{}};
         t.port.accounting = RunAccounting{1, 19};
       },
       handover_failed(FaultKind::Accounting)},
      {"the retained policy refuses", [](SettlementRig& t) { t.port.policy_refusal = PolicySettlementFault::Pending; },
       std::unexpected(ControllerFaultKind::with(FaultKind::PolicySettlement, PolicySettlementFault::Pending))},
      {"the scope no longer expects the confirmation", [](SettlementRig& t) { t.port.scope_expects = false; },
       handover_failed(FaultKind::Shutdown)},
      {"a hosted run without an outcome and without the host's record",
       [](SettlementRig& t) {
         t.registration.external_host = std::make_shared<ClosingRunHost>();
         t.work.outcome_slot = TaskOutcome{};
         t.port.accounting = RunAccounting{0, 0};
       },
       contract},
  };
  for (const auto& r : rows) {
    SettlementRig t;
    r.arrange(t);
    EXPECT_EQ(t.scoped(), r.expected) << r.label;
    EXPECT_FALSE(t.published()) << r.label;
  }

  // A context the runtime ended without a scope: what its mailbox still held moves into the inbox, then the
  // runtime's stop code and the first cancellation reason are the answer; nothing is settled or published.
  SettlementRig cancelled;
  LeftoverMailbox leftover;
  cancelled.port.wait_end = ScopedWaitEnd{false, 3};
  SettlementTask task{cancelled.work, cancelled.registration, leftover,
                      cancelled.port, *cancelled.journal,     cancelled.cell};
  EXPECT_EQ(
      testing::drive_wait(cancelled.io, cancelled.manual.clock, run_scoped_agent_context(task)),
      std::unexpected(ControllerFaultKind::with(
          FaultKind::RuntimeTerminal, RuntimeTerminalDetail{RuntimeRefusal::Shutdown, StopCause::HumanTakeover})));
  EXPECT_EQ(cancelled.port.modes, std::vector<std::uint8_t>{1});  // a failure with a cancellation reason
  EXPECT_EQ(cancelled.registration.deferred.size(), 2u);
  EXPECT_EQ(std::ranges::count(cancelled.port.steps, "settle policy"), 0);
  EXPECT_FALSE(cancelled.published());

  // More left than the inbox holds: the drain refuses.
  SettlementRig full;
  LeftoverMailbox crowded;
  crowded.left = static_cast<int>(kDeferredRuntimeEvents) + 1;
  full.port.wait_end = ScopedWaitEnd{false, 0};
  SettlementTask full_task{full.work, full.registration, crowded, full.port, *full.journal, full.cell};
  EXPECT_EQ(testing::drive_wait(full.io, full.manual.clock, run_scoped_agent_context(full_task)),
            handover_failed(FaultKind::Backpressure));

  // The wait mode: 0 for no outcome, 2 with a context deadline, else by the cancellation reason.
  SettlementRig none;
  none.work.outcome_slot = TaskOutcome{};
  none.port.accounting = RunAccounting{0, 0};
  EXPECT_EQ(none.scoped(), kHandedOver);
  EXPECT_EQ(none.port.modes, std::vector<std::uint8_t>{0});
}

TEST_F(TaskSettlementTest, AHostedRunHandsItsCloseToTheScope) {
  registration.external_host = std::make_shared<ClosingRunHost>();
  work.outcome_slot = TaskOutcome{};
  port.accounting = RunAccounting{0, 0};
  port.host_record = ExternalPageRecord{"https://a.example/", {1, 2}};
  work.retained->lease_confirmation.reset();
  work.retained->pending_scoped_close = ScopedClose{9};
  EXPECT_EQ(scoped(), kHandedOver);
  EXPECT_EQ(port.steps, (std::vector<std::string>{"settle policy", "scope close"}));
  EXPECT_FALSE(work.retained->pending_scoped_close);
  const auto result = published();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->host_record, port.host_record);

  // A close the scope no longer expects stays in the retained block.
  SettlementRig refused;
  refused.registration.external_host = std::make_shared<ClosingRunHost>();
  refused.work.retained->lease_confirmation.reset();
  refused.work.retained->pending_scoped_close = ScopedClose{9};
  refused.port.scope_expects = false;
  EXPECT_EQ(refused.scoped(), handover_failed(FaultKind::Shutdown));
  EXPECT_TRUE(refused.work.retained->pending_scoped_close);
}

}  // namespace
}  // namespace nomvel::agent_controller
