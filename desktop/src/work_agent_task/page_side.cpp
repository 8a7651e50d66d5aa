/*
 * Gives an agent task its page: a factory builds one object per task that joins a browser context,
 * the model, the step loop's ports and the audit. Control runs in a fixed order: the factory
 * constructs the side and opens the model, attach wires in the run's records, parts hands the
 * ports to the loop, and the destructor puts what the task found into a shared cell. Once the task
 * has ended, work_page_task_report turns its end and the findings from that cell into an answer or
 * a failure. The cell's mutex guards that handover; the side takes no lock of its own.
 */
#include "nomvel/desktop/work_agent_task/page_side.hpp"

#include <utility>
#include <variant>

#include "nomvel/agent_controller/page_work_entry.hpp"
#include "nomvel/agent_controller/seams/audit_ledger.hpp"
#include "nomvel/agent_controller/seams/model_route.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"
#include "nomvel/agent_controller/task_run.hpp"
#include "nomvel/agent_runtime/agent_task.hpp"
#include "nomvel/desktop/work_agent_task/browser_pages.hpp"
#include "nomvel/desktop/work_agent_task/page_side_audit.hpp"
#include "nomvel/desktop/work_agent_task/step_ports.hpp"

namespace nomvel::desktop::work_agent_task {

namespace ac = agent_controller;

namespace {

// The task's one page state: ready to be acted on, reporting through the task's journal, its steps audited in the
// task's context's audit ledger.
class TaskPageState final : public ac::PageStateSource {
 public:
  TaskPageState() { state_.state = ac::kPageStateReady; }
  void report_through(std::shared_ptr<ac::WorkEventJournal> journal, std::shared_ptr<ac::AuditLedger> audit) {
    state_.journal = std::move(journal);
    state_.audit = std::move(audit);
  }
  ac::ControllerResult<std::reference_wrapper<ac::WorkPageState>> current_page_state() override {
    // Hands out a reference to the one state, so the journal and ledger set by report_through also
    // show to a holder that asked earlier. The reference lasts no longer than this source, which
    // is held by shared_ptr for that reason.
    return std::ref(state_);
  }

 private:
  ac::WorkPageState state_;
};

// The mailbox the loop's waits read: the task's context beside the task's own mailbox, which took the context's
// start as the task began. A start heard here is that one again, not an event of a step: a step that heard it would
// hand it back and end as Mailbox (the first act's wait for its verdict did, on the real browser).
class StepContextMailbox final : public ac::AgentContextMailbox {
 public:
  explicit StepContextMailbox(agent_runtime::AgentContextRef context) : context_(std::move(context)) {}
  asio::awaitable<std::optional<ac::AgentRuntimeEvent>> take_context_message(
      std::optional<platform::Clock::time_point> until) override {
    // Skipping a start goes back to waiting with the same absolute deadline, so skipped starts do
    // not lengthen the wait. An empty result is passed on as it is rather than waited past.
    for (;;) {
      auto event = co_await context_.take_context_message(until);
      if (!event || !std::holds_alternative<ac::RuntimeStart>(event->body)) co_return event;
    }
  }
  std::optional<ac::AgentRuntimeEvent> read_context_mailbox() override { return context_.read_context_mailbox(); }
  std::optional<platform::Clock::time_point> context_deadline() override { return context_.context_deadline(); }
  std::uint8_t first_cancellation_reason() override { return context_.first_cancellation_reason(); }
  bool context_live() override { return context_.context_live(); }

 private:
  agent_runtime::RuntimeContextMailbox context_;
};

// The extraction step as the task's audit sees it: the model's extraction call is the step, recorded as it starts and
// as it ends.
class AuditedExtraction final : public ac::ExtractStepPort {
 public:
  AuditedExtraction(ac::ExtractStepPort& extract, TaskStepAudit& audit) : extract_(extract), audit_(audit) {}
  ac::ExtractTurns turns() override { return extract_.turns(); }
  bool proposal_bound_to_schema() override { return extract_.proposal_bound_to_schema(); }
  bool observation_ack_matches(const ac::PageObservation& observation) override {
    return extract_.observation_ack_matches(observation);
  }
  bool anchor_is_document() override { return extract_.anchor_is_document(); }
  ac::ExtractSchemaShape schema_shape() override { return extract_.schema_shape(); }
  std::expected<void, ac::ReadFault> read_observation_bounded(const ac::PageObservation& observation, std::size_t bytes,
                                                              std::size_t items) override {
    return extract_.read_observation_bounded(observation, bytes, items);
  }
  std::expected<void, ac::ReadFault> read_retained_captures() override { return extract_.read_retained_captures(); }
  asio::awaitable<ac::ObservationResult> collect_page_listing() override { return extract_.collect_page_listing(); }
  std::uint8_t build_extraction_request(const ac::PageObservation& observation, std::uint64_t sequence) override {
    return extract_.build_extraction_request(observation, sequence);
  }
  asio::awaitable<ac::ObservationResult> request_page_observation(std::uint64_t sequence) override {
    return extract_.request_page_observation(sequence);
  }
  bool needs_visual_evidence() override { return extract_.needs_visual_evidence(); }
  asio::awaitable<ac::ControllerResult<std::vector<ac::AnswerRow>>> extraction_call(
      bool image_route, std::optional<ac::ScreenshotRecord> screenshot) override {
    // Calls are numbered from 1, and the number is kept in a local so that the begin and end
    // records name the same call across the suspension. A call refused by the audit still uses up
    // its number.
    const std::uint64_t call = ++calls_;
    if (auto began = audit_.began(AuditedSlot::Extraction, call); !began) co_return std::unexpected(began.error());
    auto rows = co_await extract_.extraction_call(image_route, std::move(screenshot));
    // The end is recorded for a failed call too, before either result is looked at. The
    // extraction's own fault then wins over an audit fault, and rows whose end could not be
    // recorded are withheld: the caller gets the audit fault instead.
    const auto recorded = audit_.ended(AuditedSlot::Extraction, call,
                                       rows ? ac::ControllerResult<void>{} : std::unexpected(rows.error()));
    if (!rows) co_return rows;
    if (!recorded) co_return std::unexpected(recorded.error());
    co_return rows;
  }
  ac::ControllerResult<void> accept_extraction(const std::vector<ac::AnswerRow>& rows) override {
    return extract_.accept_extraction(rows);
  }
  void clear_pending_extraction() override { extract_.clear_pending_extraction(); }
  ac::WorkEventBody extraction_event(std::size_t rows) override { return extract_.extraction_event(rows); }

 private:
  ac::ExtractStepPort& extract_;
  TaskStepAudit& audit_;
  std::uint64_t calls_ = 0;
};

// Returns the first node with this id in frame order, or null when the snapshot has none. The
// pointer reaches into the snapshot and is good only while that snapshot is alive and unchanged.
const ac::SnapshotNode* node_of(const ac::SemanticSnapshot& snapshot, std::uint16_t reference) {
  for (const auto& frame : snapshot.frames) {
    for (const auto& node : frame.nodes) {
      if (node.id == reference) return &node;
    }
  }
  return nullptr;
}

class WorkAgentPageSide final : public AgentTaskPageSide {
 public:
  // The initialisers lean on members set before them: looks_ binds to given_looks_ or own_looks_,
  // page_ takes looks_ and timer_, and steps_ takes page_ and timer_. C++ initialises in the order
  // of declaration, so moving a field below can hand out a reference to something not yet built.
  // inputs.contexts is dereferenced here and must not be null.
  WorkAgentPageSide(const WorkAgentPageSideInputs& inputs, const AgentTaskPageFor& task)
      : contexts_(*inputs.contexts),
        context_(task.context),
        runtime_(task.runtime),
        findings_(inputs.findings),
        own_looks_(contexts_),
        given_looks_(inputs.looks),
        looks_(given_looks_ ? *given_looks_ : static_cast<AgentPageLooks&>(own_looks_)),
        timer_(task.runtime),
        page_(looks_, context_, timer_),
        loop_(work_step_loop_work(inputs.limits)),
        calls_(inputs.limits.model_calls),
        steps_(
            [&contexts = contexts_, context = context_](std::string address, AgentContextPageSteps::Landed landed) {
              // The context key is captured by value and the contexts by reference, so the
              // contexts must outlive the steps that hold this callback.
              return contexts.navigate(context, std::move(address), std::move(landed));
            },
            context_page_actions(contexts_, context_, page_), timer_),
        admit_navigation_(inputs.admit_navigation ? inputs.admit_navigation : public_page_address),
        shots_(inputs.shots),
        ask_person_(inputs.ask_person),
        handed_over_(inputs.handed_over),
        mailbox_(task.runtime) {
    // A page handed to the person is this context's own page, shown to them where it is.
    steps_.present_through({.show =
                                [&contexts = contexts_, context = context_](
                                    std::string host, std::function<void(bool)> shown, std::function<void()> closed) {
                                  return contexts.present(context, host, std::move(shown), std::move(closed));
                                },
                            .withdraw = [&contexts = contexts_, context = context_] { contexts.withdraw(context); },
                            .location = [&looks = looks_, context = context_] { return looks.location(context); }});
    // steps_ keeps a reference to page_, which is declared earlier and therefore destroyed later.
    steps_.read_looks_from([&page = page_] { return page.semantic_look(); });
  }

  ~WorkAgentPageSide() override {
    // The fence is closed before anything else, and is null when attach was never called. The
    // findings are gathered in the destructor's body because the model, the looks and the page are
    // still alive here; they are destroyed after it.
    if (fence_) fence_->close();
    if (!findings_) return;
    WorkPageTaskFindings found;
    // Without an opened model the findings still carry the address and whether a look was taken,
    // with the answer and usage left at their defaults.
    if (model_) {
      found.answer = model_->answer();
      found.usage = model_->usage();
      found.model_calls = model_->calls_sent();
    }
    if (looking_) found.rows = looking_->answers.rows();
    found.address = looks_.location(context_);
    found.looked = page_.frame_generation().has_value();
    findings_->store(std::move(found));
  }

  // The model runs on the route the task's admission opened, with the objective as the admission measured it; false
  // for a task that carries none.
  bool open_model(const AgentTaskPageFor& task) {
    // Nothing has been built at this point, so a refusal leaves both model_ and looking_ empty.
    // attach and parts dereference them and may be called only after this returned true.
    if (!task.route.handle || !task.objective) return false;
    model_.emplace(task.route, task.objective, calls_);
    // Built after the model because it keeps working with *model_. Screenshots come from the shots
    // given in the inputs when there are any, otherwise from the browser context itself.
    looking_.emplace(page_, loop_, *model_,
                     shots_ ? WorkScreenshotSource{shots_, context_, request_sink_report(runtime_)}
                            : context_screenshot_source(contexts_, context_, runtime_));
    return true;
  }

  // The order matters: the loop port is given *events_ and *audited_, so both are emplaced before
  // it. The run's state, journal and audit are passed on by reference or raw pointer, so the
  // records' targets have to outlive their use by the loop.
  void attach(const AgentTaskRecords& records) override {
    page_states_->report_through(records.journal, records.audit->ledger());
    audited_.emplace(steps_, *records.audit);
    audited_extraction_.emplace(looking_->extract, *records.audit);
    events_.emplace(records.run, mailbox_, records.supervisor, timer_);
    // The model is shown the task's screenshots only while its work may keep them and goes on.
    fence_ = std::make_shared<WorkTaskImageFence>(
        [&state = records.state] { return state.visual_evidence && !ac::check_work_liveness(state); });
    model_->show_images_under(fence_);
    loop_port_.emplace(ac::StepWaitContext{records.state, records.run, *events_, page_, *records.journal}, loop_,
                       *model_, *audited_, preparation_, compound_, admit_navigation_);
    loop_port_->ask_person_through(ask_person_);
    loop_port_->count_hand_overs_in(handed_over_);
    loop_port_->deliver_audit_through(records.audit.get());
  }

  // Taken only once the world attached its records.
  AgentTaskPageParts parts() override {
    auto ports = looking_->for_loop(*loop_port_);
    // The loop gets the audited extraction in place of looking_->extract, so its extraction calls
    // pass through the recording wrapper. page_states_ is shared with the parts and can outlive
    // this side.
    return {page_,
            loop_,
            {ports.loop, ports.inspection, ports.waits, ports.screenshots, ports.answers, *audited_extraction_},
            page_states_};
  }

 private:
  // The fields' order is part of the design: later ones hold references to earlier ones, and
  // destruction runs from the bottom up, so loop_port_ goes before the events, steps, model and
  // page it uses.
  WorkAgentContexts& contexts_;
  engine::ViewKey context_;
  agent_runtime::AgentContextRef runtime_;
  std::shared_ptr<WorkPageTaskFindingsCell> findings_;
  ContextPageLooks own_looks_;
  std::shared_ptr<AgentPageLooks> given_looks_;
  AgentPageLooks& looks_;
  agent_runtime::RuntimeRunTimer timer_;
  WorkAgentPagePort page_;
  ac::StepLoopWork loop_;
  std::uint32_t calls_;
  std::optional<WorkLoopModel> model_;
  std::optional<WorkLookingPorts> looking_;
  AgentContextPageSteps steps_;
  std::optional<AuditedPageSteps> audited_;
  std::optional<AuditedExtraction> audited_extraction_;
  LookBoundPreparation preparation_;
  NoCompoundForms compound_;
  LoopNavigationAdmission admit_navigation_;
  std::shared_ptr<AgentPageShots> shots_;
  std::shared_ptr<WorkTaskImageFence> fence_;
  PersonAsker ask_person_;
  std::shared_ptr<HandedOverTime> handed_over_;
  std::shared_ptr<TaskPageState> page_states_ = std::make_shared<TaskPageState>();
  // The loop's waits race its steps against the run's events through a mailbox of the task's own context.
  StepContextMailbox mailbox_;
  std::optional<ac::AgentRunEvents> events_;
  std::optional<WorkStepLoopPort> loop_port_;
};

}  // namespace

void WorkPageTaskFindingsCell::store(WorkPageTaskFindings findings) {
  // Boxed before the lock is taken, so the allocation and the move of the findings happen outside
  // it. A second store replaces findings that were not yet taken.
  auto boxed = std::make_unique<WorkPageTaskFindings>(std::move(findings));
  std::lock_guard lock(mutex_);
  handoff_ = std::move(boxed);
}

std::optional<WorkPageTaskFindings> WorkPageTaskFindingsCell::take() {
  std::unique_ptr<WorkPageTaskFindings> taken;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer changes hands under the lock; the findings themselves are moved out after
    // it is released. An empty cell gives nullopt.
    taken = ac::take_work_handoff(handoff_);
  }
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

ac::ExecutionPreparation LookBoundPreparation::prepare_execution_action(const ac::ProposedPageAction& action,
                                                                        const ac::PageObservation& observation) {
  // Only the first target is considered. A missing target, one marked invalid and one whose
  // reference is not in this observation's snapshot are all refused with the same code, so an
  // action cannot be prepared against a node from some other look.
  if (action.targets.empty() || !action.targets.front().valid) return ac::ExecutionRefused{kTargetNotOnLook};
  const std::uint16_t reference = action.targets.front().reference;
  if (node_of(observation.snapshot, reference) == nullptr) return ac::ExecutionRefused{kTargetNotOnLook};
  // The counter moves only for admitted actions, so prepared numbers run on without gaps: admit,
  // refuse, admit gives n and n + 1.
  return ac::ExecutionPrepared{++prepared_, 0, reference, false};
}

std::optional<ac::SnapshotNodeLocation> NoCompoundForms::snapshot_node_by_ref(const ac::SemanticSnapshot& snapshot,
                                                                              std::uint16_t reference) {
  // Gives the node's place as frame index and node index, both from zero: the third node of the
  // second frame is {1, 2}. The first match wins if an id appears twice.
  for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
    const auto& nodes = snapshot.frames[f].nodes;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (nodes[n].id == reference) return ac::SnapshotNodeLocation{f, n};
    }
  }
  return std::nullopt;
}

AgentTaskPageFactory work_agent_page_side_factory(WorkAgentPageSideInputs inputs) {
  return [inputs = std::move(inputs)](const AgentTaskPageFor& task) -> std::unique_ptr<AgentTaskPageSide> {
    // Checked before construction, since the constructor dereferences inputs.contexts.
    if (inputs.contexts == nullptr || !task.runtime) return nullptr;
    auto side = std::make_unique<WorkAgentPageSide>(inputs, task);
    // The side is destroyed on this path, so its destructor runs and, where a findings cell was
    // given, stores findings that have an address but no answer.
    if (!side->open_model(task)) return nullptr;
    return side;
  };
}

std::expected<WorkPageTaskReport, WorkPageTaskFailure> work_page_task_report(
    const WorkAgentTaskEnd& end, const std::optional<WorkPageTaskFindings>& findings) {
  using Reason = WorkAgentTaskEnd::Reason;
  // The reason is settled first, so a task that was refused, stopped or lost reports that even if
  // findings were stored. Only an ended task goes on to the checks below.
  switch (end.reason) {
    case Reason::Refused:
      return std::unexpected(WorkPageTaskFailure::NotRun);
    case Reason::Stopped:
      return std::unexpected(WorkPageTaskFailure::Stopped);
    case Reason::Lost:
      return std::unexpected(WorkPageTaskFailure::Lost);
    case Reason::Ended:
      break;
  }
  // Two layers are checked: the end may be absent altogether, or present but holding an error.
  if (!end.end || !end.end->has_value()) return std::unexpected(WorkPageTaskFailure::Failed);
  // A page whose audit the task left open is not a page the task finished with.
  if (!audit_left_settled(end.progress)) return std::unexpected(WorkPageTaskFailure::Failed);
  if (!findings) return std::unexpected(WorkPageTaskFailure::NoAnswer);
  WorkPageTaskReport report{.answer = {}, .address = findings->address};
  // The model's own answer is preferred; an absent or empty one falls back to the extracted rows.
  if (findings->answer && !findings->answer->empty()) {
    report.answer = *findings->answer;
  } else {
    for (const auto& row : findings->rows) {
      // The line break goes in only once there is text, so rows "a" and "b" give "a\nb", and empty
      // rows at the front add nothing.
      if (!report.answer.empty()) report.answer.push_back('\n');
      report.answer += row;
    }
  }
  // Reached with an empty text when there were no rows or only an empty first one, which counts as
  // no answer rather than an empty success.
  if (report.answer.empty()) return std::unexpected(WorkPageTaskFailure::NoAnswer);
  return report;
}

}  // namespace nomvel::desktop::work_agent_task
