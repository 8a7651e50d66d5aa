// A Work agent task launched in a Work agent context of its own: over an engine whose agent side the case plays
// (contexts are built at once, closes accepted, profiles erased), the task runs on its agent runtime's thread with
// the step loop's scripted page work, on the manual clock. Whatever ends it, its context is retired with its data
// and its holder hears the end once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "inline_main_loop.hpp"
#include "nomvel/agent_controller/seams/audit_ledger.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/agent_runtime/mailbox.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/page_side_audit.hpp"
#include "nomvel/desktop/work_agent_task/step_loop_port.hpp"
#include "nomvel/desktop/work_agent_task/task_launcher.hpp"
#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "played_agents.hpp"
#include "stand_in_page_model.hpp"
#include "support/step_loop_fakes.hpp"
#include "tampered_audit.hpp"

namespace work_agent_task_test {

namespace ac = nomvel::agent_controller;
namespace ar = nomvel::agent_runtime;
namespace engine = nomvel::engine;
using namespace std::chrono_literals;
using inline_main_loop::on_own_thread;
using nomvel::desktop::WorkAgentContexts;
using nomvel::desktop::work_agent_task::AgentTaskPageFor;
using nomvel::desktop::work_agent_task::AgentTaskPageParts;
using nomvel::desktop::work_agent_task::AgentTaskPageSide;
using nomvel::desktop::work_agent_task::AgentTaskSetup;
using nomvel::desktop::work_agent_task::AuditedSlot;
using nomvel::desktop::work_agent_task::TaskAuditLedger;
using nomvel::desktop::work_agent_task::TaskStepAudit;
using nomvel::desktop::work_agent_task::WorkAgentTaskEnd;
using nomvel::desktop::work_agent_task::WorkAgentTaskLauncher;
using played_agents::ErasingBodies;
using played_agents::PostedLoop;
using tampered_audit::TamperedDeliveries;
using Reason = WorkAgentTaskEnd::Reason;

// The engine's agent side as the case plays it: a construction is built (or, when told, refused), anything else
// accepted; the runtime sink of the last construction is kept to tell of the context's loss.
struct PlayedAgents {
  bool refuse_construction = false;
  bool refuse_navigation = false;
  engine::AgentRuntimeSink sink;
  std::atomic<int> requests{0};  // every operation the engine's agent side was asked

  engine::AgentOperationHandler handler() {
    return [this](const engine::SharedAgentOperation& operation) {
      const auto request = played_agents::request_of(operation);
      if (!request) return;
      ++requests;
      if (request->navigate && refuse_navigation) {
        return engine::close_agent_operation(*operation, engine::kAgentNativeFailure);
      }
      if (!request->construct) return engine::close_agent_operation(*operation, engine::kAgentAccepted);
      sink = request->construct->runtime_sink;
      engine::close_agent_operation(*operation, refuse_construction ? engine::kAgentNativeFailure : 0);
    };
  }
  void lose(const engine::ViewKey& context) const { played_agents::tell_loss(sink, context); }
};

// The scripted page as the task sees it, telling the case once the task looked at it: the task has then taken its
// start and opened its context, and is inside its loop. When given the task's audit, its first look is taken after
// ten audited steps (twenty events), caught up as the program's backlog step does it, and three more left for the
// task's end.
class WatchedPage final : public ac::WorkPagePort {
 public:
  WatchedPage(ac::WorkPagePort& page, std::atomic<bool>& looked) : page_(page), looked_(looked) {}
  void audit_looks_in(TaskStepAudit& audit) { audit_ = &audit; }
  asio::awaitable<ac::ObservationResult> observe_page_for_step() override {
    if (audit_) {
      const auto steps = [this](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t step = from; step < to; ++step) {
          (void)audit_->began(AuditedSlot::Action, step);
          (void)audit_->ended(AuditedSlot::Action, step, {});
        }
      };
      steps(0, 10);
      (void)co_await audit_->catch_up();
      steps(10, 13);
      audit_ = nullptr;
    }
    auto look = co_await page_.observe_page_for_step();
    looked_ = true;
    co_return look;
  }
  ac::PageIdentityRecord page_identity() override { return page_.page_identity(); }
  bool page_changed(const ac::PageObservation& current) override { return page_.page_changed(current); }
  bool navigation_pending() override { return page_.navigation_pending(); }
  ac::ControllerResult<void> sync_discovered_work() override { return page_.sync_discovered_work(); }
  bool settle_option() override { return page_.settle_option(); }
  std::uint8_t settle_mode() override { return page_.settle_mode(); }
  std::uint8_t pause_verdict(const ac::PageObservation& look) override { return page_.pause_verdict(look); }
  ac::ControllerResult<void> encode_initial_observation(const ac::PageObservation& look) override {
    return page_.encode_initial_observation(look);
  }

 private:
  ac::WorkPagePort& page_;
  std::atomic<bool>& looked_;
  TaskStepAudit* audit_ = nullptr;
};

// A page's audit ledger of 8 sealed records, `pending` of them pending, whose settlement query answers `answer`; an
// accepted one (4) closes one pending record. When given a context, the task's settlement's bounds check (after its
// loop, before its mailbox closes) leaves a report in that context's mailbox, which nothing of the task reads any
// more.
class SettlingAuditLedger final : public ac::AuditLedger {
 public:
  static constexpr std::uint64_t kRecords = 8;
  SettlingAuditLedger(std::uint32_t pending, std::uint8_t answer, bool stopped = false)
      : pending_(pending), answer_(answer), stopped_(stopped) {}
  void leave_report_in(ar::AgentContextRef context) { report_into_ = std::move(context); }
  std::expected<std::uint8_t, std::uint8_t> query(std::uint8_t) override {
    if (answer_ == ac::kAuditAnswerAccepted && pending_ > 0) --pending_;
    return answer_;
  }
  bool check_audit_bounds() const override {
    if (report_into_) (void)ar::push_agent_message(*std::exchange(report_into_, nullptr)->mailbox, {});
    return true;
  }
  std::optional<ac::AuditRecord> take_next_record(std::optional<std::uint64_t> after, std::size_t) override {
    const std::uint64_t next = after.value_or(0) + 1;
    if (next > kRecords) return std::nullopt;
    return ac::AuditRecord{next, {}};
  }
  void mark_read() override {}
  std::uint32_t pending_count() const override { return pending_; }
  std::uint64_t last_sequence() const override { return kRecords; }
  std::uint8_t pending_kind() const override { return 0; }
  bool sealed() const override { return true; }
  bool fail_stopped() const override { return stopped_; }

 private:
  std::atomic<std::uint32_t> pending_;
  std::uint8_t answer_;
  bool stopped_;
  mutable ar::AgentContextRef report_into_;
};

// The Work's diagnostic lines as a case's sink took them, from whichever thread wrote them.
class LoggedLines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> starting(std::string_view head) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.starts_with(head)) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// How a case's page side audits its looks: not at all (the page state keeps the case's ledger), in the task's own
// ledger, or in it through a ledger whose delivery records are tampered with.
enum class LookAudit : std::uint8_t { None, TaskLedger, Tampered };

// A task that failed by itself left one failure line, beginning with `logged` (exactly that when it names no site
// or stage); none when `logged` is none.
void expect_failure_line(LoggedLines& lines, const char* logged) {
  const auto failures = lines.starting("work: phase=page event=browser_failure");
  if (logged == nullptr) {
    EXPECT_TRUE(failures.empty());
    return;
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures.front().starts_with(logged)) << failures.front();
  if (std::string_view(logged).ends_with(")")) EXPECT_EQ(failures.front(), logged) << "no site or stage";
}

// The page side a task is given: the step loop's scripted page work, which the case keeps beyond the task.
struct ScriptedPageSide final : AgentTaskPageSide {
  ScriptedPageSide(ac::testing::StepLoopWorld& world, std::atomic<bool>& looked,
                   std::optional<ac::BrowserFaultKind> sticky, LookAudit audit,
                   std::shared_ptr<TaskAuditLedger>& ledger)
      : world(world), page(world.page, looked), sticky(sticky), audit(audit), ledger(ledger) {}
  void attach(const nomvel::desktop::work_agent_task::AgentTaskRecords& records) override {
    if (sticky) records.state.sticky_fault = sticky;
    if (audit == LookAudit::None) return;
    ledger = records.audit->ledger();
    page.audit_looks_in(*records.audit);
    world.page_states->state.audit =
        audit == LookAudit::Tampered ? std::shared_ptr<ac::AuditLedger>(std::make_shared<TamperedDeliveries>(ledger))
                                     : ledger;
  }
  AgentTaskPageParts parts() override { return {page, world.work, world.ports(), world.page_states}; }
  ac::testing::StepLoopWorld& world;
  WatchedPage page;
  std::optional<ac::BrowserFaultKind> sticky;
  LookAudit audit;
  std::shared_ptr<TaskAuditLedger>& ledger;
};

// The played engine, Work's contexts over it and the launcher, on the case's thread as the engine's UI thread.
struct TaskRig {
  TaskRig() {
    port = played_agents::played_engine_port(std::make_shared<ErasingBodies>(), agents.handler());
    EXPECT_TRUE(contexts.attach(port));
    // The loop waits 10 s on a look it cannot watch: it pauses 3 s, looks again and ends at its next turn.
    ac::LoopProposal wait{ac::BrowserOperationKind::Wait};
    wait.wait.duration_ms = 10'000;
    world.port.proposals.assign({wait});
  }

  // A setup the case gave no models is made what an admitting run asks: an objective, its start page granted, on a
  // page model.
  static AgentTaskSetup admissible(AgentTaskSetup setup) {
    if (setup.models) return setup;
    if (setup.objective.empty()) setup.objective = "find the opening hours";
    setup.admitted_pages = {setup.start_url};
    setup.models = page_models();
    return setup;
  }
  std::optional<std::uint64_t> launch(AgentTaskSetup setup = {}) {
    return launcher->launch(
        admissible(std::move(setup)),
        [this](const AgentTaskPageFor& page) -> std::unique_ptr<AgentTaskPageSide> {
          if (no_page_side) return nullptr;
          context = page.context;
          side_built = true;
          if (report_ledger) report_ledger->leave_report_in(page.runtime);
          return std::make_unique<ScriptedPageSide>(world, looked, sticky, look_audit, ledger);
        },
        [this](WorkAgentTaskEnd end) { ends.push_back(std::move(end)); });
  }
  // Runs the UI loop and moves the tasks' clock until a task ended.
  void drive() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (ends.empty() && std::chrono::steady_clock::now() < until) {
      ui->run_posted();
      if (!ends.empty()) break;
      world.manual.clock.advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
  }
  // The scripted page side never calls its model: the route only has to be one the admission opens.
  static std::shared_ptr<ac::ModelProviders> page_models() {
    return std::make_shared<nomvel::desktop::work_agent_task::WorkModelProviders>([](std::uint8_t) {
      return stand_in_page_model::stand_in_model(stand_in_page_model::stand_in_route("http://127.0.0.1:9/v1"));
    });
  }
  void wait_for_look() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!looked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }

  PlayedAgents agents;
  ac::testing::StepLoopWorld world;
  std::shared_ptr<engine::EnginePort> port;
  WorkAgentContexts contexts{world.manual.clock};
  std::shared_ptr<PostedLoop> ui = std::make_shared<PostedLoop>();
  std::unique_ptr<WorkAgentTaskLauncher> launcher =
      std::make_unique<WorkAgentTaskLauncher>(contexts, ui, world.manual.clock);
  bool no_page_side = false;
  std::shared_ptr<SettlingAuditLedger> report_ledger;  // leaves a report in the task's mailbox at its end
  std::optional<ac::BrowserFaultKind> sticky;
  LookAudit look_audit = LookAudit::None;
  std::shared_ptr<TaskAuditLedger> ledger;  // the task's own, once its side audits its looks
  std::atomic<bool> side_built{false};
  std::atomic<bool> looked{false};
  std::optional<engine::ViewKey> context;  // written on the task's runtime thread before it looks at its page
  std::vector<WorkAgentTaskEnd> ends;
};

class WorkAgentTaskTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(admission_free()) << "a task's runtime was never reaped"; }
  // The runtime a task ran on is reaped before the next task starts its own.
  static bool admission_free() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ar::claim_root_admission()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST_F(WorkAgentTaskTest, ATaskRunsToItsHostsFinishPublishesItsResultAndRetiresItsContext) {
  on_own_thread([] {
    TaskRig rig;
    AgentTaskSetup setup;
    setup.objective = "find the opening hours";
    setup.start_url = "https://site.test/hours";
    setup.capabilities.handover_allowed = true;
    setup.run_value = 41;
    const auto began = rig.world.manual.clock.now();
    ASSERT_TRUE(rig.launch(setup));
    EXPECT_EQ(rig.launcher->running(), 1u);
    rig.drive();
    ASSERT_EQ(rig.ends.size(), 1u);
    const WorkAgentTaskEnd& end = rig.ends.front();
    EXPECT_EQ(end.reason, Reason::Ended);
    EXPECT_EQ(end.end, std::optional(ac::ControllerResult<void>{}));
    EXPECT_EQ(end.run_fault, std::nullopt);
    EXPECT_TRUE(end.data_erased);
    EXPECT_EQ(rig.contexts.held(), 0u) << "the task's context is retired with its end";
    EXPECT_EQ(rig.launcher->running(), 0u);
    EXPECT_GE(rig.world.manual.clock.now(), began + 3s) << "the loop's pause ran on the runtime's timer";
    EXPECT_EQ(rig.world.port.feedback_kinds(), std::vector<ac::LoopFeedback>{ac::LoopFeedback::Waited});
    EXPECT_TRUE(rig.world.work.handover_allowed) << "the opening records what the Work lets the loop do";

    // Nothing was paused for the person: the host's page record is the result, and the progress ended with 23.
    ASSERT_TRUE(end.result);
    EXPECT_EQ(end.result->outcome_class, ac::TaskOutcomeClass::None);
    ASSERT_TRUE(end.result->host_record);
    EXPECT_EQ(end.result->host_record->address, "11") << "where the context landed (the played engine's code)";
    ASSERT_TRUE(rig.context);
    EXPECT_EQ(end.result->host_record->identity, (std::array<std::uint64_t, 2>{rig.context->high, rig.context->low}));
    EXPECT_EQ(end.progress.outcome_code, std::optional<std::uint8_t>(23));
    EXPECT_EQ(end.progress.stop_reason, std::nullopt);
    EXPECT_GE(end.progress.accountings, 3u) << "progress opened twice caught up, then settled";
    EXPECT_EQ(end.progress.audit_records, 0u);
    EXPECT_TRUE(audit_left_settled(end.progress)) << "the host read the page's audit as the task's world went";
    EXPECT_TRUE(end.progress.context_closed) << "the task let its context go through the controller's close";
    EXPECT_EQ(end.progress.close_code, std::nullopt);
  });
}

// The host takes the task's journal as its events come: a task that journals far more than the journal's 64 places
// goes on to its end, and its progress counts every event by kind (each wait's look journals its inspection).
TEST_F(WorkAgentTaskTest, ALongTasksJournalIsTakenByItsHostAsItGoesAndNeverFillsUp) {
  on_own_thread([] {
    TaskRig rig;
    constexpr std::size_t kWaits = 48;
    ac::LoopProposal wait{ac::BrowserOperationKind::Wait};
    wait.wait.duration_ms = 100;
    rig.world.port.proposals.assign(kWaits, wait);
    AgentTaskSetup setup;
    setup.start_url = "https://site.test/hours";
    ASSERT_TRUE(rig.launch(setup));
    rig.drive();
    ASSERT_EQ(rig.ends.size(), 1u);
    const WorkAgentTaskEnd& end = rig.ends.front();
    EXPECT_EQ(end.end, std::optional(ac::ControllerResult<void>{}));
    EXPECT_GT(end.progress.journal_events, ac::kWorkEventJournalCapacity);
    EXPECT_FALSE(end.progress.journal_closed);
    EXPECT_GE(end.progress.journal_kinds[ac::work_event_kind::kInspection], kWaits);
    EXPECT_GE(end.progress.journal_kinds[ac::work_event_kind::kInspectionEnded], kWaits);
    std::uint64_t by_kind = 0;
    for (const std::uint32_t n : end.progress.journal_kinds) by_kind += n;
    EXPECT_EQ(by_kind, end.progress.journal_events);
  });
}

// A stop and a lost page both end the running task through its cancellation: the run records Cancelled, and with
// nothing retained and no supervisor to hand over to, the task body ends with Shutdown; the context still goes. Such
// a task did not fail by itself: it leaves no failure line.
TEST_F(WorkAgentTaskTest, AStoppedTaskAndOneWhoseContextWasLostEndByTheirCancellationAndRetireTheContext) {
  struct Case {
    const char* what;
    Reason reason;
  };
  for (const Case c : {Case{"stopped", Reason::Stopped}, Case{"lost", Reason::Lost}}) {
    SCOPED_TRACE(c.what);
    on_own_thread([c] {
      const auto lines = std::make_shared<LoggedLines>();
      nomvel::base::install_work_diagnostic_sink([lines](std::string_view line) { lines->add(line); });
      TaskRig rig;
      const auto task = rig.launch();
      ASSERT_TRUE(task);
      // The task is inside its loop on the still clock: its first pause cannot end before the case moves time.
      rig.wait_for_look();
      ASSERT_TRUE(rig.context);
      if (c.reason == Reason::Stopped) {
        EXPECT_TRUE(rig.launcher->stop(*task));
      } else {
        rig.agents.lose(*rig.context);
      }
      rig.drive();
      ASSERT_EQ(rig.ends.size(), 1u);
      const WorkAgentTaskEnd& end = rig.ends.front();
      EXPECT_EQ(end.reason, c.reason);
      EXPECT_EQ(end.run_fault, ac::ControllerFaultKind::of(ac::FaultKind::Cancelled));
      EXPECT_EQ(end.end, std::optional(ac::ControllerResult<void>(
                             std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Shutdown)))));
      EXPECT_EQ(end.result, std::nullopt) << "a task that did not finish publishes nothing";
      EXPECT_TRUE(end.progress.context_closed) << "a task stopped mid-run still closes its context";
      EXPECT_EQ(end.progress.close_code, std::nullopt) << "a stopped task's close reports no fault";
      EXPECT_TRUE(end.data_erased);
      EXPECT_EQ(rig.contexts.held(), 0u);
      EXPECT_FALSE(rig.launcher->stop(*task)) << "an ended task is no longer the launcher's";
      nomvel::base::install_work_diagnostic_sink({});
      EXPECT_TRUE(lines->starting("work: phase=page event=browser_failure").empty());
    });
  }
}

// How a task's end settles what it leaves: its page's audit records go to its host through the audit catch-up and
// are settled by the page's ledger, the task's mailbox is closed on its runtime and must have drained, and its browser
// context is closed through the controller's close, whose code is the sticky fault of a task nobody stopped. The host
// reads where the page's audit stands as the task's world goes: a ledger left pending or fail-stopped leaves the
// task's page unsettled, even where its body ended well. A task that failed by itself leaves the Work's diagnostic
// line of its run's fault.
TEST_F(WorkAgentTaskTest, ATasksEndSettlesItsAuditClosesItsMailboxAndClosesItsContext) {
  struct Case {
    const char* what;
    std::uint32_t pending_audit;
    std::uint8_t settlement_answer;
    bool leave_report;
    std::optional<ac::BrowserFaultKind> sticky;
    ac::ControllerResult<void> end;
    bool published;
    std::uint64_t audit_records;
    std::optional<ac::BrowserFaultKind> close_code;
    bool fail_stopped = false;
    std::uint8_t pending_left = 0;  // in the host's last audit summary
    const char* logged = nullptr;   // the start of the task's failure line, none for a task that ended well
  };
  const auto fault = [](ac::FaultKind kind) -> ac::ControllerResult<void> {
    return std::unexpected(ac::ControllerFaultKind::of(kind));
  };
  const ac::ControllerResult<void> ended_well{};
  const auto authority = ac::BrowserFaultKind::of(ac::BrowserFault::Authority);
  const ac::ControllerResult<void> left_report = std::unexpected(ac::ControllerFaultKind::with(
      ac::FaultKind::RuntimeTerminal, ac::RuntimeTerminalDetail{ac::RuntimeRefusal::TerminalDebt, std::nullopt}));
  const std::vector<Case> cases{
      {"audit records handed to the host", 2, ac::kAuditAnswerAccepted, false, std::nullopt, {}, true, 2, std::nullopt},
      {"an audit answer the ledger does not accept", 1, 3, false, std::nullopt, fault(ac::FaultKind::Audit), false, 1,
       std::nullopt, false, 1, "work: phase=page event=browser_failure cause=Audit"},
      {"a report left in the mailbox", 0, ac::kAuditAnswerAccepted, true, std::nullopt, left_report, false, 0,
       std::nullopt, false, 0, "work: phase=page event=browser_failure cause=RuntimeTerminal {"},
      {"a sticky fault nobody stopped", 0, ac::kAuditAnswerAccepted, false, authority, fault(ac::FaultKind::Shutdown),
       false, 0, authority, false, 0, "work: phase=page event=browser_failure cause=Browser(Authority)"},
      {"a fail-stopped ledger with nothing pending", 0, ac::kAuditAnswerAccepted, false, std::nullopt, ended_well, true,
       0, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    on_own_thread([&c] {
      const auto lines = std::make_shared<LoggedLines>();
      nomvel::base::install_work_diagnostic_sink([lines](std::string_view line) { lines->add(line); });
      TaskRig rig;
      const auto ledger = std::make_shared<SettlingAuditLedger>(c.pending_audit, c.settlement_answer, c.fail_stopped);
      rig.world.page_states->state.audit = ledger;
      if (c.leave_report) rig.report_ledger = ledger;
      rig.sticky = c.sticky;
      ASSERT_TRUE(rig.launch());
      rig.drive();
      ASSERT_EQ(rig.ends.size(), 1u);
      const WorkAgentTaskEnd& end = rig.ends.front();
      EXPECT_EQ(end.reason, Reason::Ended);
      EXPECT_EQ(end.end, std::optional(c.end));
      EXPECT_EQ(end.result.has_value(), c.published);
      EXPECT_EQ(end.progress.audit_records, c.audit_records);
      EXPECT_TRUE(end.progress.context_closed);
      EXPECT_EQ(end.progress.close_code, c.close_code);
      if (c.sticky) EXPECT_EQ(end.run_fault, ac::ControllerFaultKind::browser(*c.sticky));
      EXPECT_EQ(rig.contexts.held(), 0u);
      EXPECT_EQ(end.progress.audit,
                std::optional(ac::AuditSummary{SettlingAuditLedger::kRecords, c.pending_left, 0, 1, c.fail_stopped}));
      EXPECT_EQ(audit_left_settled(end.progress), c.pending_left == 0 && !c.fail_stopped);
      nomvel::base::install_work_diagnostic_sink({});
      expect_failure_line(*lines, c.logged);
    });
  }
}

// A task's page steps are audited in its context's own ledger as they go: each step's catch-up hands the host its
// delivery and the host's acknowledgement settles it, so the task ends with every event stored, its ledger sealed
// and drained. A delivery whose acknowledgement does not match fails the ledger for good: the catch-up and then the
// settlement end with Audit, the events stay with the ledger, and the task leaves its page's audit open.
TEST_F(WorkAgentTaskTest, ATasksPageStepsAreAuditedInItsContextsLedgerAndDeliveredToItsHost) {
  struct Case {
    const char* what;
    LookAudit audit;
    ac::ControllerResult<void> end;
    bool settled;
    const char* logged;
  };
  const std::vector<Case> cases{
      {"acknowledged as it goes", LookAudit::TaskLedger, {}, true, nullptr},
      {"an acknowledgement that does not match", LookAudit::Tampered,
       std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Audit)), false,
       "work: phase=page event=browser_failure cause=Audit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    on_own_thread([&c] {
      const auto lines = std::make_shared<LoggedLines>();
      nomvel::base::install_work_diagnostic_sink([lines](std::string_view line) { lines->add(line); });
      TaskRig rig;
      rig.look_audit = c.audit;
      AgentTaskSetup setup;
      setup.start_url = "https://site.test/hours";
      ASSERT_TRUE(rig.launch(setup));
      rig.drive();
      ASSERT_EQ(rig.ends.size(), 1u);
      const WorkAgentTaskEnd& end = rig.ends.front();
      EXPECT_EQ(end.end, std::optional(c.end));
      ASSERT_TRUE(rig.ledger);
      const auto& ledger = rig.ledger->ledger();
      EXPECT_TRUE(ledger.sealed);
      ASSERT_TRUE(end.progress.audit);
      EXPECT_EQ(end.progress.audit->last_sequence, ledger.last_sequence);
      EXPECT_EQ(end.progress.audit->sealed, 1);
      EXPECT_EQ(audit_left_settled(end.progress), c.settled);
      if (c.settled) {
        EXPECT_EQ(ledger.last_sequence, 26u);
        EXPECT_EQ(end.progress.audit_events, 26u) << "the host stored every event";
        EXPECT_EQ(ledger.delivered_total, 26u);
        EXPECT_EQ(end.progress.audit_records, 3u) << "16 and 4 as the task went, the last 6 at its end";
        EXPECT_TRUE(ledger.queue.empty());
        EXPECT_TRUE(end.result.has_value());
      } else {
        EXPECT_TRUE(ledger.failed);
        EXPECT_EQ(end.progress.audit->fail_stopped, 1);
        EXPECT_EQ(end.progress.audit_events, 16u) << "storage stored the one delivery it was handed";
        EXPECT_EQ(ledger.last_sequence, 20u) << "a failed ledger records nothing more";
        EXPECT_EQ(end.progress.audit->pending, 20u);
        EXPECT_FALSE(end.result.has_value());
      }
      nomvel::base::install_work_diagnostic_sink({});
      expect_failure_line(*lines, c.logged);
    });
  }
}

TEST_F(WorkAgentTaskTest, ALaunchWithoutAContextOrARuntimeIsRefused) {
  struct Case {
    const char* what;
    bool opens;  // the launch gets a task number
    std::optional<ar::AgentTaskLaunchRefusal> refusal;
    std::optional<std::uint8_t> landing;
    bool erased;  // the task's retirement erased the context's data (a refused construction's go without it)
  };
  const std::vector<Case> cases{
      {"no engine", false, std::nullopt, std::nullopt, false},
      {"every profile in use", false, std::nullopt, std::nullopt, false},
      {"construction refused", true, std::nullopt, std::nullopt, false},
      {"first page refused", true, std::nullopt, engine::kAgentNativeFailure, true},
      {"runtime busy", true, ar::AgentTaskLaunchRefusal{false, 1}, std::nullopt, true},
      {"no page side", true, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    on_own_thread([&c] {
      const std::string what = c.what;
      if (what == "no engine") {
        nomvel::platform::ManualClock clock;
        WorkAgentContexts contexts(clock);
        WorkAgentTaskLauncher launcher(contexts, std::make_shared<PostedLoop>(), clock);
        bool told = false;
        EXPECT_FALSE(launcher.launch(TaskRig::admissible({}), {}, [&](WorkAgentTaskEnd) { told = true; }));
        EXPECT_FALSE(told);
        EXPECT_EQ(launcher.running(), 0u);
        return;
      }
      TaskRig rig;
      std::shared_ptr<ar::AgentAdmissionTicket> holder;
      if (what == "every profile in use") {
        for (std::size_t i = 0; i < engine::kAgentTableCapacity; ++i) ASSERT_TRUE(rig.contexts.open({}));
      } else if (what == "construction refused") {
        rig.agents.refuse_construction = true;
      } else if (what == "first page refused") {
        rig.agents.refuse_navigation = true;
      } else if (what == "no page side") {
        rig.no_page_side = true;
      } else {
        auto claimed = ar::claim_root_admission();  // another task's runtime holds the one admission
        ASSERT_TRUE(claimed);
        holder = *claimed;
      }
      AgentTaskSetup setup;
      setup.start_url = "https://site.test/";
      const auto task = rig.launch(setup);
      EXPECT_EQ(task.has_value(), c.opens);
      if (!c.opens) {
        EXPECT_TRUE(rig.ends.empty());
        EXPECT_EQ(rig.launcher->running(), 0u);
        return;
      }
      rig.drive();
      ASSERT_EQ(rig.ends.size(), 1u);
      const WorkAgentTaskEnd& end = rig.ends.front();
      EXPECT_EQ(end.reason, Reason::Refused);
      EXPECT_EQ(end.refusal, c.refusal);
      EXPECT_EQ(end.landing, c.landing);
      EXPECT_EQ(end.end, std::nullopt);
      EXPECT_FALSE(rig.side_built) << "no task ran";
      EXPECT_EQ(end.data_erased, c.erased);
      EXPECT_EQ(rig.contexts.held(), 0u);
    });
  }
}

// A task is admitted against the grant its run gave it before anything is opened for it: a limit of 600 s at most
// and more than none, a start page the run admitted, a page model to route to and an objective within its 8,192
// tokens. A refused task is told its end at once, with the controller's fault, and no context was asked for.
TEST_F(WorkAgentTaskTest, ATaskIsAdmittedAgainstItsRunsGrantBeforeAnythingIsOpened) {
  const auto fault = [](ac::FaultKind kind) { return std::optional(ac::ControllerFaultKind::of(kind)); };
  const auto no_model = std::make_shared<nomvel::desktop::work_agent_task::WorkModelProviders>(
      [](std::uint8_t) { return std::optional<nomvel::page_assist::PageAssistReplyModel>(); });
  struct Case {
    const char* what;
    std::function<void(AgentTaskSetup&)> change;
    std::optional<ac::ControllerFaultKind> refused;
  };
  const std::vector<Case> cases{
      {"a limit of exactly 600 s", [](AgentTaskSetup& s) { s.time_limit = 600s; }, std::nullopt},
      {"a limit over 600 s", [](AgentTaskSetup& s) { s.time_limit = 600s + 1ms; }, fault(ac::FaultKind::Deadline)},
      {"no time at all", [](AgentTaskSetup& s) { s.time_limit = 0ms; }, fault(ac::FaultKind::Deadline)},
      {"an objective of 8,192 tokens", [](AgentTaskSetup& s) { s.objective.assign(ac::kPageTaskTokenLimit * 3, 'a'); },
       std::nullopt},
      {"an objective over 8,192 tokens",
       [](AgentTaskSetup& s) { s.objective.assign(ac::kPageTaskTokenLimit * 3 + 1, 'a'); },
       fault(ac::FaultKind::Contract)},
      {"a start page the run did not admit", [](AgentTaskSetup& s) { s.start_url = "https://site.test/other"; },
       fault(ac::FaultKind::Contract)},
      {"a run that admitted no page", [](AgentTaskSetup& s) { s.admitted_pages.clear(); },
       fault(ac::FaultKind::Contract)},
      {"no page model", [&](AgentTaskSetup& s) { s.models = no_model; }, fault(ac::FaultKind::Contract)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    on_own_thread([&c] {
      TaskRig rig;
      AgentTaskSetup setup;
      setup.objective = "find the opening hours";
      setup.start_url = "https://site.test/hours";
      setup.admitted_pages = {"https://site.test/", "https://site.test/hours"};
      setup.models = TaskRig::page_models();
      c.change(setup);
      const auto task = rig.launch(setup);
      ASSERT_TRUE(task);
      if (!c.refused) {
        EXPECT_TRUE(rig.ends.empty()) << "an admitted task runs";
        EXPECT_TRUE(rig.launcher->stop(*task));
        rig.drive();
        ASSERT_EQ(rig.ends.size(), 1u);
        EXPECT_EQ(rig.ends.front().admission, std::nullopt);
        EXPECT_GT(rig.agents.requests.load(), 0) << "its context was asked for";
        return;
      }
      ASSERT_EQ(rig.ends.size(), 1u) << "a refused task is told so as it is launched";
      const WorkAgentTaskEnd& end = rig.ends.front();
      EXPECT_EQ(end.reason, Reason::Refused);
      EXPECT_EQ(end.admission, c.refused);
      EXPECT_EQ(end.end, std::nullopt);
      EXPECT_EQ(rig.launcher->running(), 0u);
      rig.ui->run_posted();
      EXPECT_EQ(rig.agents.requests.load(), 0) << "nothing was opened for it";
      EXPECT_EQ(rig.contexts.held(), 0u);
      EXPECT_FALSE(rig.side_built);
      EXPECT_FALSE(rig.launcher->stop(*task));
    });
  }
}

}  // namespace work_agent_task_test
