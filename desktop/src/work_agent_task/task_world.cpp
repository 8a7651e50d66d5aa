#include "nomvel/desktop/work_agent_task/task_world.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/seams/work_ledgers.hpp"
#include "nomvel/agent_controller/work_accounting.hpp"
#include "nomvel/agent_runtime/context_receive.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/work_agent_task/page_side_audit.hpp"

namespace nomvel::desktop::work_agent_task {

namespace ac = agent_controller;
using platform::Clock;
using Records = WorkAgentTaskWorld::Records;

namespace {

std::unexpected<ac::ControllerFaultKind> world_fault(ac::FaultKind kind) {
  return std::unexpected(ac::ControllerFaultKind::of(kind));
}

// The supervisor of a run the Work hosts. Such a run never enters the registry or the schedule, so every
// transition of an entry is refused (none, or false: there is no entry whose registry could be consistent), no
// schedule entry exists, and no request is ever sent (nothing would carry it). A lost context is taken as recorded:
// the host hears of the loss from its Work agent context itself.
class HostedRunSupervisor final : public ac::SupervisorPort {
 public:
  bool schedule_agent_context(const ac::PageIdentityRecord&, std::uint16_t) override { return false; }
  std::optional<ac::ContextEntryRecord> admit_context_schedule(std::uint64_t) override { return std::nullopt; }
  std::optional<ac::ContextEntryRecord> claim_context_entry(std::uint64_t) override { return std::nullopt; }
  bool confirm_context_claim(const ac::ContextEntryRecord&, bool) override { return false; }
  std::optional<bool> activate_context_entry(std::uint64_t) override { return std::nullopt; }
  bool confirm_context_activation(const ac::ContextEntryRecord&, bool) override { return false; }
  std::optional<ac::ContextEntryRecord> begin_context_completion(std::uint64_t) override { return std::nullopt; }
  bool finish_context_completion(const ac::ContextEntryRecord&, bool) override { return false; }
  bool record_lost_context(const ac::ContextIdPair&) override { return true; }
  std::optional<std::uint64_t> read_schedule_entry(const ac::ContextIdPair&) override { return std::nullopt; }
  bool record_schedule_entry(std::uint64_t, const ac::ContextEntryRecord&) override { return false; }
  bool send_supervisor_request(const ac::SupervisorRequest&) override { return false; }
};

// The progress ledgers of a hosted task. The Work run accounts for its tasks in its own records, so the task's
// ledgers accept its steps and catch-ups and tell the host how many there were; its lease is the run's value.
class HostedTaskLedgers final : public ac::WorkLedgerRegistration,
                                public ac::ProgressAuditTrail,
                                public ac::StepMetricsLedger,
                                public ac::ProgressMetricsLedger,
                                public ac::RunLedger,
                                public std::enable_shared_from_this<HostedTaskLedgers> {
 public:
  explicit HostedTaskLedgers(std::shared_ptr<WorkTaskHost> host) : host_(std::move(host)) {}

  std::shared_ptr<ac::ProgressAuditTrail> open_audit_trail() override { return shared_from_this(); }
  std::shared_ptr<ac::StepMetricsLedger> open_metrics() override { return shared_from_this(); }
  std::shared_ptr<ac::ProgressMetricsLedger> open_progress_metrics() override { return shared_from_this(); }
  std::shared_ptr<ac::StepMetricsLedger> open_action_metrics() override { return shared_from_this(); }
  std::shared_ptr<ac::RunLedger> open_sixth_ledger() override { return shared_from_this(); }
  std::optional<ac::ProgressLease> take_progress_lease(const std::string&, std::uint64_t run_value) override {
    return ac::ProgressLease{run_value, 1};
  }
  std::uint8_t record_step_progress(std::uint64_t, const ac::AccountedStep&) override { return 0; }
  std::uint8_t record_page_step_progress(std::uint64_t, const ac::AccountedStep&) override { return 0; }

  std::optional<ac::ProgressAuditRecord> audit_progress(const std::string&, std::uint64_t count,
                                                        std::uint64_t clock_ms) override {
    host_->update_progress([&](AgentTaskProgress& progress) { progress.accountings = count; });
    return ac::ProgressAuditRecord{count, clock_ms, {}};
  }
  std::uint8_t accept_step_metrics(const ac::AccountedStep&) override { return ac::kStepMetricsAccepted; }
  std::optional<ac::ProgressAccountingFault> update_progress_metrics(const ac::ProgressAuditRecord&) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<WorkTaskHost> host_;
};

// The supervisor a hosted task's work registers with: its host, whose ledgers take the task's accounting.
class HostedWorkSupervisor final : public ac::WorkSupervisor {
 public:
  explicit HostedWorkSupervisor(std::shared_ptr<WorkTaskHost> host) : host_(std::move(host)) {}
  std::shared_ptr<ac::WorkLedgerRegistration> register_work_grant(const ac::ContextGrantTable&,
                                                                  const std::string&) override {
    return std::make_shared<HostedTaskLedgers>(host_);
  }

 private:
  std::shared_ptr<WorkTaskHost> host_;
};

// A hosted task keeps no page state past its run: the Work run keeps the pages it wants, so there is nothing to
// settle and the settling ends at once.
class NothingRetained final : public ac::RetainedSettlePort {
 public:
  void open_settle_marks() override {}
  void mark_settled(std::uint8_t) override {}
  bool retained_settled() override { return true; }
  ac::PageEventIdentity registration_identity() override { return {}; }
  std::optional<ac::RetainedPageEvent> read_page_event(const ac::AgentRuntimeEvent&) override { return std::nullopt; }
  void apply_navigation(const ac::RetainedPageEvent&) override {}
  bool record_context_event(const ac::RetainedPageEvent&) override { return false; }
  std::uint8_t page_model_check(const ac::AgentRuntimeEvent&) override { return 0; }
  void clear_pending_item(std::uint8_t) override {}
  void clear_pending_reply() override {}
  void take_context_state() override {}
  bool external_host_agrees(const ac::AgentRuntimeEvent&) override { return true; }
  bool retained_state_accepts(const ac::AgentRuntimeEvent&) override { return false; }
  void prepare_registration_for_waiting() override {}
  bool has_external_host() override { return true; }
  asio::awaitable<void> wait_for_external_host(Clock::time_point) override { co_return; }
};

class RunPort final : public ac::TaskRunPort {
 public:
  explicit RunPort(Records& r) : r_(r) {}
  bool has_page_state() override;
  std::optional<ac::RuntimeEventPayload> page_grant_record() override;
  bool has_journal_and_progress() override;
  bool has_progress_block() override { return has_journal_and_progress(); }
  bool progress_started() override;
  ac::ControllerResult<void> open_work_agent_context() override;
  // The task's pending action is the page side's (its action slot); the world keeps no record of its own to empty.
  void reset_pending_action() override {}
  asio::awaitable<ac::ControllerResult<void>> finish_external_host_run(
      std::optional<Clock::time_point> deadline) override;
  asio::awaitable<ac::ControllerResult<void>> finish_agent_task(std::optional<Clock::time_point> deadline) override;

 private:
  Records& r_;
};

class BodyPort final : public ac::TaskBodyPort {
 public:
  explicit BodyPort(Records& r) : r_(r) {}
  void record_work_fault(const ac::ControllerFaultKind& fault) override;
  bool has_recorded_fault() override;
  void store_final_fault(std::optional<ac::ControllerFaultKind> fault) override;
  void signal_run_cancellation() override;
  bool page_state_taken() override;
  bool has_retained_block() override;
  ac::RetainedSettlePort& retained_settle() override { return retained_; }
  Clock::time_point now() override;
  // The launcher opened and built the task's Work agent context before the task was started.
  ac::ControllerResult<void> check_prepared_task_start() override { return {}; }
  bool progress_settled() override;
  asio::awaitable<ac::ControllerResult<void>> run_scoped_agent_context() override;

 private:
  Records& r_;
  NothingRetained retained_;
};

// The settlement of a hosted task: its progress's stop and outcome go to the host; the audit is the page state's
// own ledger; the metrics close into what the outcome says (the Work run keeps the task's metrics itself); the scope
// that waits for the task's end is the host's, which expects the host's scope identity.
class Settlement final : public ac::SettlementPort {
 public:
  explicit Settlement(Records& r) : r_(r) {}
  bool record_progress_stop(std::uint8_t reason) override;
  ac::ControllerResult<void> catch_up_accounting() override;
  bool take_progress_start() override;
  std::optional<ac::SupervisorRefusal> finish_run_progress(std::uint8_t outcome_code) override;
  bool check_audit_bounds() override;
  asio::awaitable<ac::ControllerResult<void>> deliver_pending_audit() override;
  ac::ControllerResult<bool> page_audit_clear() override;
  bool has_metric_input() override;
  std::expected<ac::RunAccounting, ac::MetricClosureFault> close_run_metrics() override;
  asio::awaitable<ac::ScopedWaitEnd> close_context_mailbox(std::uint8_t wait_mode) override;
  std::optional<ac::PolicySettlementFault> settle_retained_policy() override { return std::nullopt; }
  bool send_to_scope(const ac::ScopedClose& close) override;
  // Only a supervised hand-over has a lease to confirm; the host's scope takes none.
  bool send_to_scope(const ac::HandoverConfirmation&) override { return false; }
  std::optional<ac::ExternalPageRecord> host_pending_record() override;
  std::string outcome_summary() override;

 private:
  Records& r_;
  bool start_taken_ = false;
};

// The supervised hand-over. A hosted registration has released its supervisor from the start, so the hand-over
// answers Context before it reaches any of this; what follows is what a supervised task would be answered.
class Handover final : public ac::HandoverPort {
 public:
  explicit Handover(Records& r) : r_(r) {}
  bool seal_run_tables() override { return true; }  // nothing of the task was ever registered
  ac::ControllerResult<void> close_browser_context(ac::PageCore&) override;
  std::optional<ac::RetainedBlock> build_retained_block(ac::PageCore&) override;
  std::optional<std::uint8_t> validate_handover_record(const ac::HandoverRecord&) override { return std::nullopt; }
  // No outside holder takes a Work task's page: the work has no hand-over port.
  std::optional<std::uint8_t> send_handover(std::uint64_t, const ac::RuntimeEventPayload&) override {
    return std::nullopt;
  }
  asio::awaitable<ac::ControllerResult<void>> settle_agent_task_progress() override;
  void stop_agent_context(ac::PageCore&) override;

 private:
  Records& r_;
};

// The task's browser context as the controller's close reaches it. A hosted task keeps no plan, lease, retained
// observation, read or settlement record of its own (the Work run keeps its pages and its account), so the close
// stops the context, raises the run's cancellation and reports the sticky fault it leaves.
class TaskBrowserContext final : public ac::ClosableBrowserContext {
 public:
  explicit TaskBrowserContext(Records& r) : r_(r) {}
  ac::BrowserContextState& state() override;
  void take_pending_plan() override {}
  void stop_agent_context() override;
  void signal_run_cancellation() override;
  void set_closing_markers() override {}
  void release_context_records() override {}
  bool take_settlement() override { return false; }
  bool settle_with_run_ledgers() override { return false; }
  std::optional<ac::BrowserFault> work_final_check() override { return std::nullopt; }
  // The Work agent context is the launcher's to retire; the task never holds it open past its end.
  ac::AgentContextCloseState agent_context_close_state() override { return {}; }
  ac::ContextQuiescence quiescence() override { return {}; }

 private:
  Records& r_;
};

// The audit catch-up of a hosted task: the context's observation sink is its host, which takes each record at once
// and answers for the task's own page and work; the page's audit ledger settles the answer by its settlement query.
// The sink never names another page or awaits a later answer, so nothing is forwarded to the context's mailbox but
// an event that is not the catch-up's, which the run keeps.
class HostedAuditDelivery final : public ac::AuditDelivery {
 public:
  explicit HostedAuditDelivery(Records& r) : r_(r) {}
  ac::AuditSinkAnswer deliver_audit_record(const ac::AuditRecord& record) override;
  std::optional<ac::AuditSinkAnswer> read_awaited_answer(const ac::AgentRuntimeEvent&) override { return std::nullopt; }
  ac::ControllerResult<void> forward_to_mailbox(const ac::AuditSinkAnswer&) override {
    return world_fault(ac::FaultKind::Mailbox);
  }
  ac::ControllerResult<void> forward_to_mailbox(ac::AgentRuntimeEvent event) override;
  std::expected<std::uint8_t, std::uint8_t> settle_audit_answer(const ac::AuditSinkAnswer& answer) override;

 private:
  Records& r_;
};

// The sink's answer to a record it took, and the refusal of an answer the page's ledger did not settle.
constexpr std::uint8_t kAuditRecordTaken = 0;
constexpr std::uint8_t kAuditUnsettled = 0;

// The task's context as its journal, its audit ledger and its audit's storage name it: the Work agent context's key,
// big-endian.
ac::WorkEventJournalKey journal_key(const engine::ViewKey& context) {
  ac::WorkEventJournalKey key{};
  for (std::size_t i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint8_t>(context.high >> (56 - 8 * i));
    key[8 + i] = static_cast<std::uint8_t>(context.low >> (56 - 8 * i));
  }
  return key;
}

agent_audit::ContextIdentity audit_identity(const engine::ViewKey& context) { return journal_key(context); }

// The host's reader of the task's journal. The waker runs under the journal's lock and may only schedule: each
// append schedules one take on the task's executor (at most one waiting at a time), and the take empties the journal
// into the host's progress. The journal's 64 places then hold only what the task appended between two turns of its
// executor, so a long task is not ended by its own journal. Each take also reads the audit summary of the task's
// current page state, on the executor the state belongs to, so the host knows where the page's audit stands as the
// task goes and as it ends.
class JournalReader final : public std::enable_shared_from_this<JournalReader> {
 public:
  JournalReader(std::shared_ptr<ac::WorkEventJournal> journal, std::shared_ptr<WorkTaskHost> host,
                ac::BrowserContextState& state)
      : journal_(std::move(journal)), host_(std::move(host)), state_(state) {}

  void start(const asio::any_io_executor& executor) {
    if (!journal_) return;
    ac::set_work_event_waker(*journal_, [self = weak_from_this(), executor] {
      const auto reader = self.lock();
      if (!reader || reader->scheduled_.exchange(true, std::memory_order_acq_rel)) return;
      asio::post(executor, [self] {
        if (const auto held = self.lock()) held->take();
      });
    });
  }
  // The last events are taken as the task's world goes; nothing wakes the reader after.
  void stop() {
    if (!journal_) return;
    ac::set_work_event_waker(*journal_, {});
    take();
  }

 private:
  void take() {
    scheduled_.store(false, std::memory_order_release);
    AgentTaskProgress taken;
    while (auto event = ac::take_work_event(*journal_)) {
      ++taken.journal_events;
      if (event->body.kind < taken.journal_kinds.size()) ++taken.journal_kinds[event->body.kind];
    }
    const bool closed = ac::work_event_journal_closed(*journal_);
    auto audit = ac::audit_summary(state_);
    host_->update_progress([&](AgentTaskProgress& progress) {
      progress.audit = audit ? std::optional(*audit) : std::nullopt;
      progress.journal_events += taken.journal_events;
      for (std::size_t kind = 0; kind < taken.journal_kinds.size(); ++kind) {
        progress.journal_kinds[kind] += taken.journal_kinds[kind];
      }
      progress.journal_closed = closed;
    });
  }

  std::shared_ptr<ac::WorkEventJournal> journal_;
  std::shared_ptr<WorkTaskHost> host_;
  ac::BrowserContextState& state_;
  std::atomic<bool> scheduled_{false};
};

AgentTaskPageParts attached_parts(AgentTaskPageSide& side, const AgentTaskRecords& records) {
  side.attach(records);
  return side.parts();
}

std::uint64_t next_scope_identity() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

struct WorkAgentTaskWorld::Records {
  Records(AgentTaskSetup setup_in, ac::PreparedPageWork work_in, const ac::WorkView& view, engine::ViewKey context,
          agent_runtime::AgentContextRef runtime_in, std::unique_ptr<AgentTaskPageSide> side_in,
          std::shared_ptr<WorkTaskHost> host_in, std::shared_ptr<ac::WorkEventJournal> journal_in,
          ac::WorkAccounting accounting_in, std::shared_ptr<TaskAuditLedger> audit_in)
      : setup(std::move(setup_in)),
        prepared(std::move(work_in)),
        // The work's page grant as its table lists it for the started work, named by the work's own identity.
        page_grant(ac::work_page_grant(prepared, view.work_identity)),
        context_key(context),
        runtime(std::move(runtime_in)),
        clock(runtime->clock),
        host(std::move(host_in)),
        side(std::move(side_in)),
        journal(std::move(journal_in)),
        audit_ledger(std::move(audit_in)),
        // The page's steps are timed by the run clock and caught up through the task's own audit catch-up.
        step_audit(std::make_shared<TaskStepAudit>(
            audit_ledger,
            [this]() -> std::optional<std::uint64_t> {
              return state.clock_source ? state.clock_source->now_ms() : std::nullopt;
            },
            [this] { return ac::deliver_pending_audit(accounting, state, events, audit_delivery); })),
        accounting(std::move(accounting_in)),
        // The task's first control value is its context's epoch: read, the context's control queue is empty for the
        // mailbox's close to find it so.
        epoch(runtime->control_queue.try_pop()),
        mailbox(runtime),
        timer(runtime),
        events(registration, mailbox, supervisor, timer),
        page(attached_parts(*side, {registration, supervisor, state, journal, step_audit})),
        run_port(*this),
        body(*this),
        settlement(*this),
        handover(*this),
        audit_delivery(*this) {
    const auto window = prepared->grants->window();
    state.clock = &clock;
    state.cancellation = cancellation;
    state.deadline = view.deadline;
    state.clock_source = view.run_clock;
    state.window = {window.start_ms, window.end_ms};
    state.page_states = page.page_states;
    state.visual_evidence = setup.visual_evidence;

    // Hosted: the supervisor is not this run's, and the page it runs on is the one the page side shows now.
    registration.external_host = host;
    registration.supervisor_mode = ac::kSupervisorUnavailable;
    registration.context = {context.high, context.low};
    registration.deadline = state.deadline;
    registration.page = page.page.page_identity();

    grant[0] = 1;
    for (std::size_t i = 0; i < 8; ++i) {
      grant[1 + i] = static_cast<std::uint8_t>(context.high >> (8 * i));
      grant[9 + i] = static_cast<std::uint8_t>(context.low >> (8 * i));
      grant[17 + i] = static_cast<std::uint8_t>(setup.run_value >> (8 * i));
    }
    work.page_core = ac::PageCore{page.page_states};
  }

  // Whatever ended the task, its world lets its browser context go through the controller's close, once.
  ~Records() {
    (void)close_context(runtime->cancel_requested.load(std::memory_order_acquire));
    reader->stop();
  }

  ac::SettlementTask settlement_task() {
    return {work, registration, mailbox, settlement, *journal, host->result_cell()};
  }
  asio::awaitable<ac::ControllerResult<void>> finish_hosted(std::optional<Clock::time_point> deadline);
  // The controller's close of the task's browser context: its code, or none when it closed cleanly or was closed
  // before. The host learns how it closed.
  std::optional<ac::BrowserFaultKind> close_context(bool stop_requested) {
    if (std::exchange(context_closed, true)) return std::nullopt;
    auto closed = ac::close_browser_context(std::make_unique<TaskBrowserContext>(*this), stop_requested);
    host->update_progress([&](AgentTaskProgress& progress) {
      progress.context_closed = true;
      progress.close_code = closed.code;
    });
    return closed.code;
  }

  AgentTaskSetup setup;
  // The task as it was admitted and started; the run holds it for its whole life.
  ac::ControllerResult<ac::PreparedPageWork> prepared;
  ac::ControllerResult<ac::PageGrantRecord> page_grant;
  engine::ViewKey context_key;
  agent_runtime::AgentContextRef runtime;
  Clock& clock;
  std::shared_ptr<WorkTaskHost> host;
  std::unique_ptr<AgentTaskPageSide> side;
  std::shared_ptr<ac::WorkEventJournal> journal;
  // The page state's audit ledger, sealed and drained as the task's progress settles.
  std::shared_ptr<TaskAuditLedger> audit_ledger;
  std::shared_ptr<TaskStepAudit> step_audit;
  // Before the journal's reader, which reads the audit summary of the state's current page state.
  ac::BrowserContextState state;
  std::shared_ptr<JournalReader> reader = std::make_shared<JournalReader>(journal, host, state);
  std::shared_ptr<std::atomic<bool>> cancellation = std::make_shared<std::atomic<bool>>(false);
  ac::AgentRunRegistration registration;
  ac::WorkAccounting accounting;
  ac::HandoverWork work;
  ac::RuntimeEventPayload grant{};
  std::optional<std::uint64_t> epoch;
  bool context_closed = false;
  // The settlement's reads of the task's context (its deadline, first reason and left reports) and the audit
  // catch-up's wait; the run's own waits read the same context through the mailbox of its job.
  agent_runtime::RuntimeContextMailbox mailbox;
  agent_runtime::RuntimeRunTimer timer;
  ac::AgentRunEvents events;
  std::uint8_t mode = 6;  // 6 without host answers, 7 with them, 8 with them and an objective in its third sub-state
  std::optional<std::optional<ac::ControllerFaultKind>> final_fault;
  HostedRunSupervisor supervisor;
  // Taken once the records above are built, so the page side's waits can hold them.
  AgentTaskPageParts page;
  RunPort run_port;
  BodyPort body;
  Settlement settlement;
  Handover handover;
  HostedAuditDelivery audit_delivery;
};

namespace {

bool RunPort::has_page_state() { return r_.work.page_core.has_value() && r_.state.page_states != nullptr; }

// A work whose page grant its table does not list has no grant record, and its run ends at its start.
std::optional<ac::RuntimeEventPayload> RunPort::page_grant_record() {
  if (!r_.page_grant) return std::nullopt;
  return r_.grant;
}

bool RunPort::has_journal_and_progress() { return r_.journal && r_.accounting.ledgers.registration; }

bool RunPort::progress_started() { return r_.accounting.lease.has_value(); }

// The Work opened the task's agent context before the task started, so there is no start record to take: the
// opening records what the Work lets the loop do.
ac::ControllerResult<void> RunPort::open_work_agent_context() {
  if (!has_page_state()) return std::unexpected(ac::contract_fault());
  auto& loop = r_.page.loop;
  if (loop.has_objective() && r_.setup.objective.empty()) return std::unexpected(ac::contract_fault());
  const auto& allowed = r_.setup.capabilities;
  loop.feedback_pauses = allowed.feedback_pauses;
  loop.compound_filling = allowed.compound_filling;
  loop.host_answers = allowed.host_answers;
  loop.handover_allowed = allowed.handover_allowed;
  loop.conditional_waits = allowed.conditional_waits;
  r_.mode = !allowed.host_answers ? 6 : (loop.objective_third && loop.objective_substate == 3 ? 8 : 7);
  return {};
}

asio::awaitable<ac::ControllerResult<void>> RunPort::finish_external_host_run(
    std::optional<Clock::time_point> deadline) {
  return r_.finish_hosted(deadline);
}

asio::awaitable<ac::ControllerResult<void>> RunPort::finish_agent_task(std::optional<Clock::time_point> deadline) {
  return ac::finish_agent_task({r_.work, r_.registration, r_.mailbox, r_.supervisor, r_.handover}, deadline);
}

void BodyPort::record_work_fault(const ac::ControllerFaultKind& fault) {
  if (!r_.work.recorded_fault) r_.work.recorded_fault = fault;
  r_.host->record_run_fault(fault);
}

bool BodyPort::has_recorded_fault() { return r_.work.recorded_fault.has_value(); }

void BodyPort::store_final_fault(std::optional<ac::ControllerFaultKind> fault) { r_.final_fault = fault; }

void BodyPort::signal_run_cancellation() { r_.cancellation->exchange(true); }

bool BodyPort::page_state_taken() { return r_.work.page_taken; }

bool BodyPort::has_retained_block() { return r_.work.retained.has_value(); }

Clock::time_point BodyPort::now() { return r_.clock.now(); }

bool BodyPort::progress_settled() { return r_.work.retained && r_.work.retained->progress_settled; }

asio::awaitable<ac::ControllerResult<void>> BodyPort::run_scoped_agent_context() {
  return ac::run_scoped_agent_context(r_.settlement_task());
}

bool Settlement::record_progress_stop(std::uint8_t reason) {
  r_.host->update_progress([&](AgentTaskProgress& progress) { progress.stop_reason = reason; });
  return true;
}

ac::ControllerResult<void> Settlement::catch_up_accounting() { return ac::catch_up_accounting(r_.accounting); }

bool Settlement::take_progress_start() {
  if (!r_.accounting.lease || start_taken_) return false;
  start_taken_ = true;
  return true;
}

std::optional<ac::SupervisorRefusal> Settlement::finish_run_progress(std::uint8_t outcome_code) {
  r_.host->update_progress([&](AgentTaskProgress& progress) { progress.outcome_code = outcome_code; });
  return std::nullopt;
}

bool Settlement::check_audit_bounds() {
  const auto page = ac::current_page_state(r_.state);
  if (!page) return false;
  const auto& audit = page->get().audit;
  return !audit || audit->check_audit_bounds();
}

// The task ended: its ledger records nothing new, and what it still holds is delivered.
asio::awaitable<ac::ControllerResult<void>> Settlement::deliver_pending_audit() {
  r_.audit_ledger->seal();
  return ac::deliver_pending_audit(r_.accounting, r_.state, r_.events, r_.audit_delivery);
}

ac::ControllerResult<bool> Settlement::page_audit_clear() {
  const auto page = ac::current_page_state(r_.state);
  if (!page) return std::unexpected(page.error());
  const auto& audit = page->get().audit;
  return !audit || (audit->pending_count() == 0 && audit->pending_kind() == 0);
}

bool Settlement::has_metric_input() { return r_.accounting.lease.has_value(); }

std::expected<ac::RunAccounting, ac::MetricClosureFault> Settlement::close_run_metrics() {
  const auto& outcome = r_.work.outcome_slot;
  if (!outcome) return ac::RunAccounting{};
  switch (outcome->outcome_class) {
    case ac::TaskOutcomeClass::None:
      return ac::RunAccounting{0, 0};
    case ac::TaskOutcomeClass::Record:
      return ac::RunAccounting{1, 20};
    case ac::TaskOutcomeClass::Failure:
      break;
  }
  return ac::RunAccounting{2, 0};
}

// The context's mailbox closes on the task's runtime. The Work host holds the task's scope, so the wait ends with it
// once the mailbox drained clean: with the context's outcome, or without one (the context then stops). A report or a
// control item left, or an overflowed mailbox, ends it without the scope as the runtime's stop of that name. The
// runtime's close takes no reason: the wait mode tells the controller's side only.
asio::awaitable<ac::ScopedWaitEnd> Settlement::close_context_mailbox(std::uint8_t) {
  const auto drained = co_await agent_runtime::close_context_mailbox(r_.runtime);
  if (drained || drained.error() == agent_runtime::kDrainStopping) co_return ac::ScopedWaitEnd{true, 0};
  ac::RuntimeRefusal stop = ac::RuntimeRefusal::MailboxFault;
  if (drained.error() == agent_runtime::kDrainMessagesLeft) stop = ac::RuntimeRefusal::TerminalDebt;
  if (drained.error() == agent_runtime::kDrainControlsLeft) stop = ac::RuntimeRefusal::ControlDebt;
  co_return ac::ScopedWaitEnd{false, static_cast<std::uint8_t>(stop)};
}

bool Settlement::send_to_scope(const ac::ScopedClose& close) { return close.identity == r_.host->scope_identity(); }

std::optional<ac::ExternalPageRecord> Settlement::host_pending_record() { return r_.host->page_record(); }

// The task's counters, each as its byte and two 32-bit words (low, high), little-endian: 0 the model turns used,
// 1 the accountings made.
std::string Settlement::outcome_summary() {
  std::string summary;
  const auto put = [&](std::uint8_t counter, std::uint64_t value) {
    summary.push_back(static_cast<char>(counter));
    for (int i = 0; i < 8; ++i) summary.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(0, r_.page.loop.turns_used);
  put(1, r_.accounting.progress_count);
  return summary;
}

ac::ControllerResult<void> Handover::close_browser_context(ac::PageCore&) {
  const auto code = r_.close_context(r_.runtime->cancel_requested.load(std::memory_order_acquire));
  if (code) return std::unexpected(ac::ControllerFaultKind::browser(*code));
  return {};
}

std::optional<ac::RetainedBlock> Handover::build_retained_block(ac::PageCore&) {
  ac::RetainedBlock block;
  block.handover_record = ac::HandoverRecord{};
  block.pending_payload = r_.grant;
  return block;
}

asio::awaitable<ac::ControllerResult<void>> Handover::settle_agent_task_progress() {
  return ac::settle_agent_task_progress(r_.settlement_task());
}

void Handover::stop_agent_context(ac::PageCore&) { r_.cancellation->exchange(true); }

ac::BrowserContextState& TaskBrowserContext::state() { return r_.state; }

void TaskBrowserContext::stop_agent_context() { r_.cancellation->exchange(true); }

void TaskBrowserContext::signal_run_cancellation() { r_.cancellation->exchange(true); }

// The host stores the delivery the record names, and its acknowledgement (the delivery as the record named it, for
// the task's own context) goes to the page's ledger, which the answer's settlement then settles. A record that names
// no delivery is taken with nothing to settle.
ac::AuditSinkAnswer HostedAuditDelivery::deliver_audit_record(const ac::AuditRecord& record) {
  r_.host->update_progress([](AgentTaskProgress& progress) { ++progress.audit_records; });
  if (const auto note = read_audit_delivery_record(record)) {
    const bool stored = r_.host->store_audit_delivery(note->delivery.count);
    r_.audit_ledger->storage_answered(
        {note->delivery, note->generation, audit_identity(r_.context_key),
         stored ? agent_audit::AuditAckOutcome::Stored : agent_audit::AuditAckOutcome::Uncertain});
  }
  return {kAuditRecordTaken, r_.accounting.values.identity, {}};
}

ac::ControllerResult<void> HostedAuditDelivery::forward_to_mailbox(ac::AgentRuntimeEvent event) {
  return ac::defer_runtime_event(r_.registration, std::move(event));
}

// The ledger is asked through the controller's settlement query of the task's current page state; a page state that
// cannot be read, or a ledger that refuses, leaves the answer unsettled.
std::expected<std::uint8_t, std::uint8_t> HostedAuditDelivery::settle_audit_answer(const ac::AuditSinkAnswer& answer) {
  const auto settled = ac::audit_settled(r_.state, answer.kind);
  if (!settled) return std::unexpected(kAuditUnsettled);
  return *settled;
}

}  // namespace

// The host's finish of its run: the registration closed by the host, the outcome stored, the page core taken into
// the block the host's scope closes, then the progress settled and the result published in the host's cell.
asio::awaitable<ac::ControllerResult<void>> Records::finish_hosted(std::optional<Clock::time_point> deadline) {
  if (!registration.external_host || registration.supervisor_mode != ac::kSupervisorUnavailable || work.retained ||
      !work.page_core || work.page_taken || work.outcome_slot) {
    co_return std::unexpected(ac::contract_fault());
  }
  ac::TaskOutcome outcome;
  if (!deadline) {
    if (state.pending_outcome) outcome = {ac::TaskOutcomeClass::Record, std::nullopt, *state.pending_outcome};
  } else {
    if (!work.recorded_fault) co_return std::unexpected(ac::contract_fault());
    outcome = {ac::TaskOutcomeClass::Failure, *work.recorded_fault, std::nullopt};
  }
  if (auto closed = ac::close_agent_run(registration, supervisor); !closed) co_return closed;
  work.outcome_slot = outcome;
  state.pending_outcome.reset();
  work.page_core.reset();
  work.page_taken = true;
  ac::RetainedBlock block;
  block.pending_scoped_close = ac::ScopedClose{host->scope_identity()};
  work.retained = std::move(block);
  co_return co_await ac::settle_agent_task_progress(settlement_task());
}

bool audit_left_settled(const AgentTaskProgress& progress) {
  const auto& audit = progress.audit;
  return audit && audit->pending == 0 && audit->pending_kind == 0 && audit->fail_stopped == 0;
}

WorkTaskHost::WorkTaskHost(engine::ViewKey context, Location location)
    : context_(context), location_(std::move(location)), scope_identity_(next_scope_identity()) {}

ac::ControllerResult<void> WorkTaskHost::close_run() {
  std::lock_guard lock(mutex_);
  ++closes_;
  return {};
}

std::optional<ac::ExternalPageRecord> WorkTaskHost::page_record() {
  return ac::ExternalPageRecord{location_ ? location_() : std::string(), {context_.high, context_.low}};
}

std::optional<ac::TaskResult> WorkTaskHost::take_result() { return ac::take_work_outcome(result_.result); }

void WorkTaskHost::record_run_fault(const ac::ControllerFaultKind& fault) {
  std::lock_guard lock(mutex_);
  if (!run_fault_) run_fault_ = fault;
}

std::optional<ac::ControllerFaultKind> WorkTaskHost::run_fault() {
  std::lock_guard lock(mutex_);
  return run_fault_;
}

void WorkTaskHost::update_progress(const std::function<void(AgentTaskProgress&)>& change) {
  std::lock_guard lock(mutex_);
  change(progress_);
}

bool WorkTaskHost::store_audit_delivery(std::uint32_t events) {
  {
    std::lock_guard lock(mutex_);
    if (!audit_storage_uncertain_) {
      progress_.audit_events += events;
      return true;
    }
  }
  base::write_work_diagnostic("store: agent audit append outcome is uncertain");
  return false;
}

void WorkTaskHost::leave_audit_storage_uncertain() {
  std::lock_guard lock(mutex_);
  audit_storage_uncertain_ = true;
}

AgentTaskProgress WorkTaskHost::progress() {
  std::lock_guard lock(mutex_);
  return progress_;
}

int WorkTaskHost::closes() {
  std::lock_guard lock(mutex_);
  return closes_;
}

WorkAgentTaskWorld::WorkAgentTaskWorld(std::unique_ptr<Records> records) : records_(std::move(records)) {}

WorkAgentTaskWorld::~WorkAgentTaskWorld() = default;

void WorkAgentTaskWorld::begin(const asio::any_io_executor& executor) { records_->reader->start(executor); }

agent_runtime::AgentTaskParts WorkAgentTaskWorld::parts() {
  Records& r = *records_;
  return {r.registration, r.supervisor, r.run_port, *r.journal,   r.state, r.page.page,
          r.page.loop,    r.page.ports, r.body,     r.accounting, false};
}

agent_runtime::AgentTaskWorldBuilder work_agent_task_world_builder(AgentTaskSetup setup, ac::PreparedPageWork work,
                                                                   AgentTaskPageFactory page,
                                                                   std::shared_ptr<WorkTaskHost> host) {
  return [setup = std::move(setup), work = std::move(work), page = std::move(page), host = std::move(host)](
             const agent_runtime::AgentContextRef& runtime) mutable -> std::unique_ptr<agent_runtime::AgentTaskWorld> {
    if (!page || !host || !runtime || !work.started || !work.grants) return nullptr;
    const auto* port = dynamic_cast<const AgentContextWorkPort*>(work.port.get());
    if (port == nullptr) return nullptr;
    const auto view = ac::describe_prepared_work(work);
    if (!view || !view->deadline || !view->run_clock) return nullptr;
    const engine::ViewKey context = port->context;
    auto side = page(AgentTaskPageFor{context, runtime, work.route, work.objective});
    if (!side) return nullptr;
    auto journal = ac::create_work_event_journal(journal_key(context), runtime->clock);
    if (!journal) return nullptr;
    HostedWorkSupervisor supervisor(host);
    ac::WorkAccountingInputs inputs;
    inputs.grants = work.grants;
    inputs.objective = work.objective;
    inputs.objective_length = work.objective ? work.objective->size() : 0;
    inputs.values.identity.page_key = {context.high, context.low};
    inputs.values.run_value = setup.run_value;
    inputs.clock = &runtime->clock;
    inputs.run_clock = view->run_clock;
    inputs.journal = *journal;
    auto accounting = ac::build_controller_work(supervisor, std::move(inputs));
    if (!accounting) return nullptr;
    // The page's audit ledger belongs to the task's context and admits events within the run's window.
    const auto window = work.grants->window();
    auto audit = TaskAuditLedger::open(
        task_audit_settings(audit_identity(context), host->scope_identity(), window.start_ms, window.end_ms));
    if (!audit) return nullptr;
    return std::make_unique<WorkAgentTaskWorld>(
        std::make_unique<Records>(std::move(setup), std::move(work), *view, context, runtime, std::move(side), host,
                                  std::move(*journal), std::move(*accounting), std::move(audit)));
  };
}

}  // namespace nomvel::desktop::work_agent_task
