#include "nomvel/app/work_runtime/lead_services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "../work_lead/dispatch.hpp"
#include "../work_lead/lead_turns.hpp"
#include "../work_lead/part_start.hpp"
#include "nomvel/agentic/provider_transport/browser_search.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/app/work_connections/connection_gate.hpp"
#include "nomvel/app/work_lead/block_read.hpp"
#include "nomvel/app/work_lead/block_tools.hpp"
#include "nomvel/app/work_lead/canvas.hpp"
#include "nomvel/app/work_lead/canvas_views.hpp"
#include "nomvel/app/work_lead/claims.hpp"
#include "nomvel/app/work_lead/connection_answers.hpp"
#include "nomvel/app/work_lead/conversation.hpp"
#include "nomvel/app/work_lead/day_sources.hpp"
#include "nomvel/app/work_lead/hands.hpp"
#include "nomvel/app/work_lead/hands_run.hpp"
#include "nomvel/app/work_lead/lead_replies.hpp"
#include "nomvel/app/work_lead/local_tools.hpp"
#include "nomvel/app/work_lead/part_page_runs.hpp"
#include "nomvel/app/work_lead/part_steps.hpp"
#include "nomvel/app/work_lead/project.hpp"
#include "nomvel/app/work_lead/project_object.hpp"
#include "nomvel/app/work_lead/reply.hpp"
#include "nomvel/app/work_lead/run_skills.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_lead/step_executor.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"
#include "nomvel/app/work_lead/step_outcome.hpp"
#include "nomvel/app/work_lead/work_change_feed.hpp"
#include "nomvel/app/work_personal/personal_shell_reads.hpp"
#include "nomvel/app/work_personal/personal_store.hpp"
#include "nomvel/app/work_personal/personal_tools.hpp"
#include "nomvel/app/work_runtime/block_outcomes.hpp"
#include "nomvel/app/work_runtime/block_shell.hpp"
#include "nomvel/app/work_runtime/lead_store.hpp"
#include "nomvel/app/work_runtime/part_page_reads.hpp"
#include "nomvel/app/work_runtime/run_control.hpp"
#include "nomvel/app/work_sites/site_access.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/canvas.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_runtime {

namespace {

namespace seams = work_lead::seams;
namespace wl = work_lead;
namespace st = core::work::store;
namespace rt = core::work::runtime;
namespace ids = core::work::ids;
namespace pt = agentic::provider_transport;
using nlohmann::json;
using wl::ToolCallResult;
using wl::tool_error_result;

// Records held from a step's outcome until the store takes the step's settle that cites them.
template <class Record>
class HeldStepRecords {
 public:
  void hold(ids::WorkStepId step, Record record) {
    std::scoped_lock held(lock_);
    records_.insert_or_assign(step, std::move(record));
  }
  std::optional<Record> held(ids::WorkStepId step) {
    std::scoped_lock held(lock_);
    const auto found = records_.find(step);
    if (found == records_.end()) return std::nullopt;
    return found->second;
  }
  void drop(ids::WorkStepId step) {
    std::scoped_lock held(lock_);
    records_.erase(step);
  }

 private:
  std::mutex lock_;
  std::map<ids::WorkStepId, Record> records_;
};

// What the adapters of one run share: the plan, the run's place in the Work once it is known, and its deadline.
struct LeadServicesRun {
  explicit LeadServicesRun(LeadRunPlan p) : plan(std::move(p)) {}
  LeadRunPlan plan;
  std::mutex lock;
  std::optional<ids::WorkExecutionId> execution;
  // The attempt the run began, once the store took it.
  std::optional<ids::WorkAttemptId> attempt;
  platform::Clock::time_point deadline = platform::Clock::time_point::max();
  // The plan node the attempt works on, once begun.
  std::optional<ids::WorkPlanNodeId> node;
  // The attempt's Begin registration, made before the attempt is claimed, and the clock that attaches to it when the
  // run opens: from then on the clock holds the run's deadline and its stop cause.
  std::optional<RunBeginRegistration> begin;
  std::shared_ptr<RunClock> run_clock;
  std::weak_ptr<wl::WorkRunHandle> handle;
  // The plan node's expected output the run's objects deliver, read when the run is begun.
  std::string output = "reply";
  core::work::WorkOutputReview review = core::work::WorkOutputReview::Mechanical;
  // The reads whose pages the Work keeps: the objects of the run may cite them.
  std::vector<ids::WorkArtifactId> kept_pages;
  // A search or page step's record, held from its outcome until the store takes the step's settle that cites it.
  HeldStepRecords<rt::WorkProviderSearchRecordV1> step_searches;
  HeldStepRecords<rt::WorkPageRecordV1> step_pages;

  platform::Clock& clock() { return plan.road.clock ? *plan.road.clock : platform::real_clock(); }
  std::optional<ids::WorkExecutionId> known_execution() {
    std::scoped_lock held(lock);
    return execution;
  }
  std::shared_ptr<RunClock> clock_of_run() {
    std::scoped_lock held(lock);
    return run_clock;
  }
  void keep_page(ids::WorkArtifactId read) {
    std::scoped_lock held(lock);
    // The store bounds its page records; the run's list never outgrows them.
    if (kept_pages.size() < rt::kPageEvidenceMax) kept_pages.push_back(read);
  }
  bool page_kept(ids::WorkArtifactId read) {
    std::scoped_lock held(lock);
    return std::ranges::find(kept_pages, read) != kept_pages.end();
  }
};
using SharedServicesRun = std::shared_ptr<LeadServicesRun>;

// What the run has used so far, as its attempt records it.
rt::WorkUsage lead_services_usage(LeadServicesRun& run) {
  const auto handle = run.handle.lock();
  if (!handle) return rt::WorkUsage{};
  return handle->with_core([](wl::WorkRunCore& core) {
    return rt::WorkUsage{core.tokens_used, core.cost_used, core.steps_used,
                         core.cost_estimated ? rt::WorkUsageAccounting::ConservativeReservation
                                             : rt::WorkUsageAccounting::Exact};
  });
}

std::uint8_t lead_services_code(WorkFailureV1 failure) { return static_cast<std::uint8_t>(failure); }
// The store's refusals and the contract's failures are the same values.
core::work::WorkRefusal lead_services_refusal(WorkFailureV1 failure) {
  return static_cast<core::work::WorkRefusal>(failure);
}

const rt::WorkExecutionFact* lead_services_execution(const rt::WorkRuntimeProjection& work, ids::WorkExecutionId id) {
  const auto found = std::ranges::find(work.executions, id, &rt::WorkExecutionFact::id);
  return found == work.executions.end() ? nullptr : &*found;
}

// The Work's changes for a wait of the run; once the run's clock is open, its stop ends the wait as a change does.
std::unique_ptr<seams::WorkChangeSubscription> lead_services_changes(LeadServicesRun& run) {
  auto changes = wl::work_change_feed(run.plan.work, wl::kChangeLookInterval);
  auto clock = run.clock_of_run();
  if (!clock) return changes;
  return std::make_unique<RunStopOrWorkChange<>>(std::move(changes), std::move(clock));
}

// ---- the person's begin command, sent as the run's authoring command ----

class LeadBeginRecord final : public WorkCommandRecord {
 public:
  explicit LeadBeginRecord(st::WorkStoreRequest request) : request(std::move(request)) {}
  std::uint8_t variant() const override { return 0; }
  st::WorkStoreRequest request;
};

// The store's answer to the begin command, as the authoring receipt the run waits for: the execution it made is kept
// for the attempt's start.
asio::awaitable<void> relay_begin_answer(SharedServicesRun run, ids::WorkCommandId command,
                                         base::ReplyReceiver<RunStoreHeard> heard,
                                         base::ReplySender<AuthoringAnswer> answer) {
  const core::ids::ProfileId profile = run->plan.profile;
  auto reply = run_store_reply_of(profile, co_await wait_for_reply_within<RunStoreHeard, asio::steady_timer>(
                                               heard, kRunStoreAnswerLimit));
  if (!reply) {
    answer.send(AuthoringAnswer{profile, std::unexpected(reply.error())});
    co_return;
  }
  const auto* applied = std::get_if<st::reply::ExecutionApplied>(&*reply);
  if (applied == nullptr) {
    answer.send(AuthoringAnswer{profile, std::unexpected(WorkFailureV1::Invalid)});
    co_return;
  }
  {
    std::scoped_lock held(run->lock);
    run->execution = applied->receipt.execution;
  }
  core::work::authoring::WorkAuthoringReceipt receipt;
  receipt.command = command;
  receipt.work = run->plan.work;
  receipt.applied_revision = applied->projection.work.revision;
  answer.send(AuthoringAnswer{profile, std::move(receipt)});
}

class LeadBeginPreparation final : public WorkCommandPreparation {
 public:
  explicit LeadBeginPreparation(SharedServicesRun run) : run_(std::move(run)) {}
  std::expected<WorkCommandPrepared, std::uint8_t> prepare_work_command(
      std::atomic<std::uint64_t>& admission, std::unique_ptr<WorkCommandRecord> record) override {
    auto* begin = dynamic_cast<LeadBeginRecord*>(record.get());
    const auto& services = run_->plan.road;
    if (begin == nullptr || !services.answers || !services.shell.workers()) return std::unexpected(kWorkVariantNotAdmitted);
    // Four commands in flight is a full road: the run's admission tries again.
    if (!admit_work_command(admission)) return std::unexpected(kWorkShellFull);
    auto held = hold_work_command_admission(services.shell.workers());
    auto heard = base::make_reply<RunStoreHeard>(*services.clock);
    auto answered = base::make_reply<AuthoringAnswer>(*services.clock);
    WorkStorePayload payload{std::move(begin->request), run_->plan.profile, false, false, nullptr,
                             services.answers->requester(run_->plan.profile, std::move(heard.sender)), std::move(held)};
    asio::co_spawn(run_->plan.executor,
                   relay_begin_answer(run_, ids::WorkCommandId::generate(), std::move(heard.receiver),
                                      std::move(answered.sender)),
                   asio::detached);
    return WorkCommandPrepared{
        std::make_unique<RunAuthoringReceipt>(run_->plan.profile, std::move(answered.receiver)),
        // The person's own request, carried for them: it travels as the front-end's bridge sends it.
        std::make_shared<WorkStoreEnvelope>(WorkRequestSender::FrontEndBridge, std::move(payload))};
  }
  std::unique_ptr<WorkCommandRecord> media_command(core::work::WorkRecordMediaRefV1) override { return nullptr; }

 private:
  SharedServicesRun run_;
};

// ---- the run's start and end calls the store road does not serve itself ----

class LeadRunStartCalls final : public seams::LeadStoreCalls {
 public:
  explicit LeadRunStartCalls(SharedServicesRun run) : run_(run), preparation_(run) {}

  std::expected<seams::LeadRunContext, std::uint8_t> prepare_run_context(
      const seams::LeadContextSelection& selection) override {
    // Notes and tabs the person chose are their private context.
    return seams::LeadRunContext{selection.notes > 0 || selection.tabs > 0 || !selection.page_addresses.empty()};
  }
  std::expected<std::unique_ptr<WorkCommandRecord>, std::uint8_t> build_authoring_command() override {
    return std::make_unique<LeadBeginRecord>(run_->plan.begin);
  }
  WorkCommandPreparation& preparation() override { return preparation_; }
  base::ReplyReceiver<seams::AuthoringReply> authoring_reply(WorkCommandReceipt&) override {
    return base::make_reply<seams::AuthoringReply>().receiver;
  }
  asio::awaitable<std::expected<seams::BegunRun, std::uint8_t>> begin_run(std::optional<std::int64_t>) override {
    const auto execution = run_->known_execution();
    if (!execution) co_return std::unexpected(lead_services_code(WorkFailureV1::NotFound));
    const auto& road = run_->plan.road;
    auto projection = co_await await_store_call(road, run_->plan.profile, run_->plan.work);
    if (!projection) co_return std::unexpected(lead_services_code(projection.error()));
    const rt::WorkExecutionFact* fact = lead_services_execution(*projection, *execution);
    if (fact == nullptr || fact->spec.nodes.empty()) co_return std::unexpected(lead_services_code(WorkFailureV1::NotFound));
    seams::BegunRun begun{*execution, ids::WorkAttemptId::generate(), fact->spec.nodes.front().node};
    // The exact Begin is registered before the attempt is dispatched, so that the shell and the store side see the
    // execution live from its claim on, and a stop that reaches the registration first still finds the run's clock.
    auto registered = register_run_begin(
        run_registries(), RunBeginIdentity{run_->plan.profile, run_->plan.work, begun.execution, begun.attempt});
    if (!registered) co_return std::unexpected(lead_services_code(WorkFailureV1::Unavailable));
    {
      std::scoped_lock held(run_->lock);
      run_->begin.emplace(std::move(*registered));
    }
    // The run goes on only once the store shows the execution handed to this process.
    auto claimed = co_await claim_run_execution(
        road, RunClaimStart{run_->plan.profile, run_->plan.work, begun.execution, begun.attempt, begun.node});
    if (!claimed) {
      std::scoped_lock held(run_->lock);
      run_->begin.reset();
      co_return std::unexpected(lead_services_code(claimed.error()));
    }
    {
      std::scoped_lock held(run_->lock);
      run_->attempt = begun.attempt;
      run_->node = begun.node;
    }
    if (run_->plan.activity) {
      run_->plan.activity->begin({run_->plan.work, begun.execution, begun.node, begun.attempt},
                                 road.answers->session());
      run_->plan.activity->set_basis_revision(claimed->projection.work.revision.value());
    }
    // Every object the run places delivers the node's expected output, under its review.
    const st::WorkStoreRequest plan_read(st::WorkModelOrigin::StepExecution,
                                         st::request::Plan{run_->plan.work, fact->spec.plan_revision});
    auto plan = co_await wait_store_call(road, run_->plan.profile, plan_read);
    const auto* read = plan ? std::get_if<st::reply::Plan>(&*plan) : nullptr;
    if (read != nullptr) {
      const auto node = std::ranges::find(read->plan.draft.nodes, begun.node, &core::work::WorkPlanNode::id);
      if (node != read->plan.draft.nodes.end() && !node->outputs.empty()) {
        std::scoped_lock held(run_->lock);
        run_->output = node->outputs.front().name;
        run_->review = node->outputs.front().review;
      }
    }
    co_return begun;
  }
  asio::awaitable<std::optional<seams::WorkSnapshot>> read_work_snapshot() override { co_return std::nullopt; }
  asio::awaitable<std::optional<std::uint8_t>> send_input(seams::RunInputItem) override {
    co_return lead_services_code(WorkFailureV1::Invalid);
  }
  asio::awaitable<std::optional<std::uint8_t>> close_step(ids::WorkStepId, std::string) override {
    co_return lead_services_code(WorkFailureV1::Invalid);
  }
  asio::awaitable<std::optional<std::string>> write_run_end() override {
    // The run ended before its lead could write its terminal record: the attempt it began ends failed. An execution
    // the store made for the run before its attempt started (or while the start's answer was lost) is written off,
    // or it would stay approved, and its Work running, with no run behind it.
    std::optional<ids::WorkExecutionId> execution;
    std::optional<ids::WorkAttemptId> attempt;
    {
      std::scoped_lock held(run_->lock);
      execution = run_->execution;
      attempt = run_->attempt;
    }
    if (!execution) co_return std::nullopt;
    if (!attempt) {
      co_await send_run_execution_command(run_->plan.road, run_->plan.profile, run_->plan.work, *execution,
                                          RunExecutionCommand::WriteOff);
      co_return std::nullopt;
    }
    core::work::settlement::AttemptSettled settled;
    settled.execution = *execution;
    settled.attempt = *attempt;
    settled.status = rt::WorkAttemptStatus::Failed;
    settled.usage = lead_services_usage(*run_);
    auto written = co_await commit_run_fact(run_->plan.road, run_->plan.profile, run_->plan.work, std::move(settled));
    if (!written) co_return std::nullopt;
    co_return std::to_string(written->value());
  }
  asio::awaitable<seams::StoreAnswer> send_terminal(bool, std::uint8_t) override {
    co_return seams::StoreAnswer{lead_services_code(WorkFailureV1::Invalid), {}};
  }
  // The question's step is settled by the wait itself; the store keeps no separate expiry.
  asio::awaitable<void> record_question_expiry(ids::WorkStepId) override { co_return; }
  // The Work's change channel ends a wait early; the look interval still bounds it, as it does without a feed.
  std::unique_ptr<seams::WorkChangeSubscription> subscribe_work_changes() override {
    return lead_services_changes(*run_);
  }
  // The Work pane's activity poll reads the status while the run lives.
  void set_run_status(std::uint8_t code) override {
    if (run_->plan.activity) run_->plan.activity->set_status(code);
  }
  void move_run_deadline(std::chrono::steady_clock::duration waited) override {
    if (const auto clock = run_->clock_of_run()) {
      extend_run_deadline(*clock, waited);
      return;
    }
    std::scoped_lock held(run_->lock);
    if (run_->deadline != platform::Clock::time_point::max()) run_->deadline += waited;
  }

 private:
  SharedServicesRun run_;
  LeadBeginPreparation preparation_;
};

// ---- the run handle's store, control and tools ----

class LeadRunStepSends final : public wl::WorkStepStore {
 public:
  explicit LeadRunStepSends(SharedServicesRun run) : run_(std::move(run)) {}
  asio::awaitable<std::expected<ids::WorkStepId, core::work::WorkRefusal>> send(wl::StepRequest request) override {
    const auto& plan = run_->plan;
    auto projection = co_await await_store_call(plan.road, plan.profile, plan.work);
    if (!projection) co_return std::unexpected(lead_services_refusal(projection.error()));
    const rt::WorkExecutionFact* fact = lead_services_execution(*projection, request.execution);
    if (fact == nullptr) co_return std::unexpected(core::work::WorkRefusal::NotFound);
    // An execution a Stop ended takes no step of it again: nothing is sent for it.
    if (run_execution_ended(fact->status)) {
      ended(request.execution);
      co_return std::unexpected(core::work::WorkRefusal::Conflict);
    }
    const ids::WorkStepId id = request.step.id;
    // The run's model and page steps are charged to its attempt as they go; a step the lead records settled carries
    // a usage of its own only when it has one.
    // An empty note says nothing, and the store keeps no empty texts.
    if (request.step.note && request.step.note->empty()) request.step.note.reset();
    const bool settled = request.step.status != rt::WorkStepStatus::Running;
    if (settled && !request.step.usage && rt::step_settles_with_usage(request.step.kind)) {
      request.step.usage = rt::WorkUsage{};
    }
    const auto stored = std::ranges::find(fact->steps, id, &rt::WorkStepFact::id);
    core::work::WorkRunSettlement change = core::work::settlement::StepRecorded{
        request.execution, request.attempt, request.step, request.objects, std::nullopt, request.file, std::nullopt};
    // A step the Work already holds is being settled.
    if (stored != fact->steps.end()) {
      core::work::settlement::StepSettled settled;
      settled.execution = request.execution;
      settled.attempt = request.attempt;
      settled.step = id;
      settled.status = request.step.status;
      if (rt::step_settles_with_usage(stored->kind)) settled.usage = rt::WorkUsage{};
      settled.artifacts = std::move(request.objects);
      settled.note = request.step.note;
      settled.evidence = request.step.evidence;
      // A search step of the hands settles with the record it cites, which the Work keeps with it.
      if (auto search = run_->step_searches.held(id); search && settled.evidence == std::optional(search->id)) {
        settled.search = std::move(*search);
      }
      // So does a read step of the hands with the page it read.
      if (auto page = run_->step_pages.held(id); page && settled.evidence == std::optional(page->id)) {
        settled.page = std::move(*page);
      }
      settled.file = std::move(request.file);
      change = std::move(settled);
    }
    auto* with_page = std::get_if<core::work::settlement::StepSettled>(&change);
    std::optional<ids::WorkArtifactId> page;
    if (with_page != nullptr && with_page->page) page = with_page->page->id;
    // A settle the store had no room for is kept without its page, which then is no source an object may cite.
    bool emptied = false;
    bool execution_ended = false;
    auto committed = co_await commit_run_fact(plan.road, plan.profile, plan.work,
                                              page ? core::work::WorkRunSettlement(change) : std::move(change),
                                              &emptied, &execution_ended);
    if (execution_ended) ended(request.execution);
    if (emptied) page.reset();
    // A page the Work refuses to keep (its page records are full) leaves the step settled without it, so that the
    // Work still shows what was read; an object citing the page is then refused.
    if (!committed && page && committed.error() == WorkFailureV1::Invalid) {
      auto& settled = std::get<core::work::settlement::StepSettled>(change);
      settled.page.reset();
      settled.evidence.reset();
      page.reset();
      committed = co_await commit_run_fact(plan.road, plan.profile, plan.work, std::move(change));
    }
    if (!committed) co_return std::unexpected(lead_services_refusal(committed.error()));
    if (page) run_->keep_page(*page);
    co_return id;
  }
  bool refused_for_good(const wl::StepRequest& request) const override {
    std::scoped_lock held(lock_);
    return std::ranges::find(ended_, request.execution) != ended_.end();
  }

 private:
  void ended(ids::WorkExecutionId execution) {
    std::scoped_lock held(lock_);
    if (std::ranges::find(ended_, execution) == ended_.end()) ended_.push_back(execution);
  }

  SharedServicesRun run_;
  mutable std::mutex lock_;
  std::vector<ids::WorkExecutionId> ended_;  // the executions the Work holds ended
};

// The run's control: whether the Work store still lists this process's session as the owner of the run's execution
// with the run's attempt open, and the run's clock. A cause the check finds is published on the clock once, waking
// every wait of the run; a store failure publishes nothing, so that the run stays live until a check succeeds.
class LeadRunOwnership final : public seams::RunControl {
 public:
  explicit LeadRunOwnership(SharedServicesRun run) : run_(std::move(run)) {}
  asio::awaitable<std::optional<std::uint8_t>> check_run_ownership() override {
    auto checked = co_await confirm_run_ownership();
    if (!checked) co_return std::nullopt;
    co_return *checked;
  }
  asio::awaitable<std::expected<std::uint8_t, core::work::WorkRefusal>> confirm_run_ownership() override {
    RunOwnershipCheck check;
    {
      std::scoped_lock held(run_->lock);
      check.clock = run_->run_clock;
      if (run_->execution && run_->attempt && run_->node && run_->plan.road.answers) {
        check.run =
            RunOwnershipIdentity{run_->plan.road.answers->session(), *run_->execution, *run_->attempt, *run_->node};
      }
    }
    check.read = [run = run_] { return await_store_call(run->plan.road, run->plan.profile, run->plan.work); };
    // The core first, then the signal, one after the other: never both held.
    check.basis = [run = run_](std::int64_t revision) {
      if (const auto handle = run->handle.lock()) {
        handle->with_core([&](wl::WorkRunCore& core) { core.basis_revision = revision; });
      }
      if (run->plan.activity) run->plan.activity->set_basis_revision(revision);
    };
    auto checked = co_await work_runtime::check_run_ownership(std::move(check));
    if (!checked) co_return std::unexpected(lead_services_refusal(checked.error()));
    co_return *checked;
  }
  platform::Clock::time_point run_deadline() override {
    if (const auto clock = run_->clock_of_run()) return work_runtime::run_deadline(*clock);
    std::scoped_lock held(run_->lock);
    return run_->deadline;
  }
  // The person's stop is a change of the Work: a search waiting on its provider looks at the run at once.
  std::unique_ptr<seams::WorkChangeSubscription> subscribe_work_changes() override {
    return lead_services_changes(*run_);
  }

 private:
  SharedServicesRun run_;
};

class LeadRunTools final : public seams::LeadTools {
 public:
  LeadRunTools(SharedServicesRun run, std::shared_ptr<wl::WorkStepStore> steps,
               std::shared_ptr<seams::RunControl> control)
      : run_(std::move(run)), steps_(std::move(steps)), control_(std::move(control)) {}
  std::shared_ptr<wl::WorkRunHandle> open_run_handle(const seams::AuthoredWork&, const seams::BegunRun& begun,
                                                     const seams::LeadRunContext& context,
                                                     platform::Clock::time_point deadline) override {
    {
      std::scoped_lock held(run_->lock);
      run_->deadline = deadline;
      // The run's clock attaches to the Begin its attempt was claimed under; a run begun without one keeps the
      // deadline alone.
      if (run_->begin) run_->run_clock = open_run_clock(run_->clock(), deadline, run_registries(), run_->begin->run());
    }
    wl::WorkRunSetup setup;
    setup.run_key = {begun.attempt.value().hi, begun.attempt.value().lo};
    setup.limits = run_->plan.limits;
    setup.control = control_;
    // The folders the person grants the run (a folder the request names, once they allow it) are screened by the
    // granted-folder layer: only its canonical roots reach the run's tools.
    setup.folders = std::make_shared<wl::FileSystemFolderScreening>();
    setup.clock = &run_->clock();
    setup.store_road = std::make_shared<RunStepStoreRoad>(
        run_->plan.road, LeadStoreRun{run_->plan.profile, run_->plan.work, begun.execution, begun.attempt});
    std::string output;
    core::work::WorkOutputReview review{};
    {
      std::scoped_lock held(run_->lock);
      output = run_->output;
      review = run_->review;
    }
    auto handle = wl::new_work_run_handle(begun.execution, begun.attempt, begun.node, std::move(output), review,
                                          steps_, std::move(setup));
    if (context.private_context) wl::mark_private_read(*handle);
    std::scoped_lock held(run_->lock);
    run_->handle = handle;
    return handle;
  }
  std::vector<seams::LeadSkill> run_skills(std::string_view request, bool narrow) override {
    return wl::lead_run_skills(run_->plan.profile, request, narrow);
  }
  // The request's earlier parts on the site decide whether another may start there.
  seams::PartSiteVerdict check_part_site(const std::vector<seams::PartRegistryEntry>& registry, std::string_view site,
                                         std::string_view) override {
    return wl::check_part_site(registry, site);
  }

 private:
  SharedServicesRun run_;
  std::shared_ptr<wl::WorkStepStore> steps_;
  std::shared_ptr<seams::RunControl> control_;
};

// ---- the canvas, the replies, the conversation and the budget ----

class LeadRunCanvas final : public seams::LeadCanvas {
 public:
  explicit LeadRunCanvas(SharedServicesRun run) : run_(std::move(run)) {}

  asio::awaitable<std::optional<seams::LeadCanvasView>> read_canvas_view() override {
    const auto execution = run_->known_execution();
    auto projection = co_await await_store_call(run_->plan.road, run_->plan.profile, run_->plan.work);
    if (!projection) co_return std::nullopt;
    seams::LeadCanvasView view;
    // Each revised object and the version that replaced it.
    std::vector<std::pair<ids::WorkArtifactId, ids::WorkArtifactId>> revised;
    for (const rt::WorkExecutionFact& fact : projection->executions) {
      const bool ours = execution && fact.id == *execution;
      for (const auto& object : fact.artifacts) {
        seams::LeadCanvasObject seen;
        seen.id = object.id;
        seen.kind = std::string(core::work::to_string(core::work::kind_of(object.data)));
        seen.title = object.title;
        seen.part = object.part;
        seen.by_this_run = ours;
        seen.this_request = ours;
        if (const auto* picks = std::get_if<core::work::WorkPicksData>(&object.data))
          seen.picks_items = picks->items.size();
        for (const auto& link : object.evidence)
          seen.sources.push_back(wl::SourceRef{link.extraction_id, link.source_id});
        view.objects.push_back(std::move(seen));
        if (object.revises) revised.emplace_back(*object.revises, object.id);
      }
      if (ours) {
        for (const auto& part : fact.parts) view.request_parts.push_back(part.id);
        view.part_rows = fact.parts;
      }
    }
    for (seams::LeadCanvasObject& object : view.objects) {
      for (const auto& [old_id, newer] : revised) {
        if (object.id == old_id) object.newer = newer;
      }
    }
    co_return view;
  }

  // The call's object read against the run's sources and the canvas the caller read.
  std::expected<wl::ParsedLeadObject, wl::LeadObjectRefusal> parse_lead_object(
      const seams::LeadObjectInput& input) override {
    auto handle = run_->handle.lock();
    // Before the run's handle opens nothing was read: an empty run has no sources and has seen no page.
    if (!handle) {
      handle = wl::new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                       ids::WorkPlanNodeId::generate(), "reply",
                                       core::work::WorkOutputReview::Mechanical, nullptr, {});
    }
    for (const std::string& key : input.sources) {
      const auto source = wl::source_for_key(*handle, key);
      // An object can rest only on what the Work holds: a page whose record the store refused is no source.
      if (source && source->page_record && !run_->page_kept(source->read_id)) {
        return std::unexpected(wl::LeadObjectRefusal{lead_page_source_refusal(key), wl::kObjectRefusedSources});
      }
    }
    std::span<const seams::LeadCanvasObject> canvas;
    if (input.view != nullptr) canvas = input.view->objects;
    std::vector<wl::SourceRef> previous_sources;
    if (input.previous) previous_sources = input.previous->sources;
    const wl::LeadObjectCall call{input.kind, input.title, input.sources, previous_sources, input.lenient};
    auto parsed = wl::parse_lead_object(*handle, canvas, call, input.data != nullptr ? *input.data : json());
    if (!parsed) return parsed;
    // The sources the object gathered itself (its rows' and items' keys, the pages that hold a sheet's cells) meet
    // the same rule as the model's.
    for (const wl::RunSource& source : wl::run_sources(*handle)) {
      if (!source.page_record || run_->page_kept(source.read_id)) continue;
      const bool cited = std::ranges::any_of(parsed->sources, [&](const wl::SourceRef& ref) {
        return ref.read_id == source.read_id && ref.item == source.item;
      });
      if (cited) {
        return std::unexpected(wl::LeadObjectRefusal{lead_page_source_refusal(source.key), wl::kObjectRefusedSources});
      }
    }
    return parsed;
  }
  // The names the object's part touched are not read here: the headline and list rules that need them stay quiet.
  std::optional<std::string> check_reply_headline(const wl::ParsedLeadObject& object) override {
    return wl::check_object_claims(object.data, wl::ClaimContext{{}, !object.sources.empty()});
  }
  std::size_t drop_unfound_entries(wl::ParsedLeadObject& object) override {
    auto cleared = wl::clear_not_found_values(object.data, wl::ClaimContext{{}, !object.sources.empty()});
    if (!cleared) return 0;
    object.data = std::move(cleared->data);
    return cleared->cleared;
  }
  std::optional<seams::LeadCanvasObject> same_title_object(
      const seams::LeadCanvasView& view, std::string_view kind, std::string_view title,
      const std::optional<core::work::ids::WorkPartId>& part) override {
    const seams::LeadCanvasObject* similar = wl::find_similar_canvas_object(view.objects, kind, title, part);
    if (similar == nullptr) return std::nullopt;
    return *similar;
  }
  std::optional<seams::LeadCanvasObject> matching_picks(const seams::LeadCanvasView&, const json&) override {
    return std::nullopt;
  }
  void complete_records_from_sources(wl::ParsedLeadObject&) override {}
  std::optional<wl::ParsedLeadObject> build_records_object() override { return std::nullopt; }
  seams::UnfinishedReply unfinished_reply_text(std::span<const std::string> placed_titles,
                                               std::span<const core::work::parts::WorkPartFactV1> parts,
                                               std::uint8_t stop_code) override {
    return wl::unfinished_reply_text(placed_titles, parts, stop_code);
  }

 private:
  SharedServicesRun run_;
};

class LeadRunReplies final : public seams::LeadReplies {
 public:
  explicit LeadRunReplies(std::shared_ptr<seams::LeadCanvas> canvas) : canvas_(std::move(canvas)) {}
  asio::awaitable<std::optional<std::string>> load_skill_for_run(std::shared_ptr<wl::LeadRun> run,
                                                                 std::string name) override {
    auto arguments = std::make_shared<const json>(json{{"name", std::move(name)}});
    const ToolCallResult loaded = co_await wl::load_skill_for_run(std::move(run), std::move(arguments));
    if (loaded.is_error) co_return std::nullopt;
    co_return loaded.text;
  }
  asio::awaitable<void> record_model_failure(std::shared_ptr<wl::LeadRun> run, std::uint8_t kind) override {
    co_await wl::record_model_failure(run->handle, kind, std::nullopt);
  }
  // The reply goes out with the turn's other calls: nothing is published before the answer ends.
  bool publishes_reply(const pt::LeadToolCall&) override { return false; }
  asio::awaitable<ToolCallResult> publish_early_reply(std::shared_ptr<wl::LeadRun> run, pt::LeadToolCall call) override {
    co_return co_await wl::finish_lead_call(wl::LeadCanvasCall{std::move(run), canvas_}, call.name,
                                            std::make_shared<const json>(std::move(call.arguments)));
  }
  asio::awaitable<seams::LeadLoopEnd> conclude_unfinished_run(std::shared_ptr<wl::LeadRun> run,
                                                              std::uint8_t reason) override {
    co_await wl::conclude_unfinished_run(wl::LeadCanvasCall{run, canvas_}, seams::LeadLoopEnd{false, reason});
    // A run that leaves a reply delivered part of its work; without one it failed.
    const bool replied = run->state.with([](wl::LeadStateData& data) { return data.reply_object.has_value(); });
    co_return replied ? seams::LeadLoopEnd{false, 4} : seams::LeadLoopEnd{true, 2};
  }

 private:
  std::shared_ptr<seams::LeadCanvas> canvas_;
};

class LeadRunConversation final : public seams::LeadConversation {
 public:
  void compact_lead_conversation(std::vector<pt::LeadMessage>& messages, std::size_t bound) override {
    wl::compact_lead_conversation(messages, bound);
  }
  seams::LeadRequestMeasure measure_lead_request(const pt::LeadRequest& request) override {
    return wl::request_sizes(request);
  }
  std::string status_line_from_text(std::string_view text) override {
    return wl::first_line_summary(text).value_or("");
  }
};

class LeadRunBudget final : public seams::RunBudgetStore {
 public:
  explicit LeadRunBudget(SharedServicesRun run) : run_(std::move(run)) {}
  asio::awaitable<std::optional<std::uint8_t>> write_run_budget(rt::WorkExecutionLimits limits) override {
    const auto handle = run_->handle.lock();
    if (!handle) co_return lead_services_code(WorkFailureV1::Invalid);
    auto written = co_await commit_run_fact(run_->plan.road, run_->plan.profile, run_->plan.work,
                                            core::work::settlement::LimitsRaised{handle->execution, handle->attempt,
                                                                                 limits});
    if (!written) co_return lead_services_code(written.error());
    co_return std::nullopt;
  }

 private:
  SharedServicesRun run_;
};

// ---- the dispatch's neighbours ----

// A folder answer names the folder the person picked: an absolute path of a folder the screening lets the run use.
class LeadRunFolderAnswers final : public seams::PartFolderAnswers {
 public:
  explicit LeadRunFolderAnswers(SharedServicesRun run) : run_(std::move(run)) {}
  std::optional<std::string> read_folder_answer(std::string_view answer) override {
    const std::filesystem::path path(answer);
    std::error_code missing;
    if (!path.is_absolute() || !std::filesystem::is_directory(path, missing)) return std::nullopt;
    const auto handle = run_->handle.lock();
    if (!handle || !handle->folder_screening) return std::nullopt;
    const std::string folder = path.lexically_normal().string();
    if (handle->folder_screening->screen_work_folder_grants({folder}).granted.empty()) return std::nullopt;
    return folder;
  }

 private:
  SharedServicesRun run_;
};

// Defined with the lead's own page jobs below.
std::optional<std::string> lead_services_text_argument(const json& arguments, const char* name);
asio::awaitable<std::vector<ToolCallResult>> lead_services_page_batch(LeadPageRoad road,
                                                                       std::shared_ptr<wl::WorkRunHandle> run,
                                                                       std::vector<pt::LeadToolCall> jobs);

// ---- a website part's hands ----

// A page task keeps its records here; this road runs no page task, so a page's records are never the run's.
class LeadRunUnkeptPageRecords final : public seams::PageRecordStore {
 public:
  std::vector<std::optional<std::string>> register_page_records(const seams::PageRecordGroup& group,
                                                                std::string_view) override {
    return std::vector<std::optional<std::string>>(group.records.size());
  }
  std::string record_url_note(const seams::PageRecordEntry&, std::string_view address) override {
    return std::string(address);
  }
  std::optional<std::size_t> pick_record_image(const seams::PageRecordEntry&,
                                               const std::vector<seams::StoredPageMedia>&) override {
    return std::nullopt;
  }
};

// The run's pause between looks at its open steps.
asio::awaitable<void> lead_services_pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::expected<rt::WorkRuntimeProjection, std::uint8_t>> lead_services_read_work(
    SharedServicesRun services) {
  auto projection = co_await await_store_call(services->plan.road, services->plan.profile, services->plan.work);
  if (!projection) co_return std::unexpected(lead_services_code(projection.error()));
  co_return std::move(*projection);
}

seams::StepResultKind lead_hand_result_kind(const rt::WorkStepKindV1& kind) {
  if (std::holds_alternative<rt::step_kind::Search>(kind)) return seams::StepResultKind::WebSearch;
  if (std::holds_alternative<rt::step_kind::Read>(kind)) return seams::StepResultKind::PageTask;
  if (wl::is_local_request(kind)) return seams::StepResultKind::Local;
  return seams::StepResultKind::Other;
}

// The step operations of one website part's hands, over the run's store and its page road. Each search is one web
// search step on the road's search port, its record kept with its settle. Its reads and browses go through the
// part's page reads, whose page task reads the page through the road's reader until the durable page runtime runs
// the browser's.
class LeadRunHandSteps final : public seams::HandSteps {
 public:
  LeadRunHandSteps(SharedServicesRun services, std::shared_ptr<wl::LeadRun> lead, ids::WorkPartId part,
                   std::optional<LeadPageRoad> pages)
      : services_(std::move(services)), lead_(std::move(lead)), part_(part), pages_(std::move(pages)) {
    if (pages_) pages_->part = part;
    PartPageReadsPlan plan{lead_,
                           services_->plan.work,
                           part,
                           pages_ ? pages_->reader : nullptr,
                           [services = services_]() { return lead_services_read_work(services); },
                           &lead_services_pause,
                           services_->plan.private_run,
                           [services = services_](const ids::WorkStepId& step, rt::WorkPageRecordV1 record) {
                             services->step_pages.hold(step, std::move(record));
                           },
                           [services = services_](const ids::WorkStepId& step) { services->step_pages.drop(step); }};
    // The page agent runs on the parts' helper route, as the part's own turns do.
    const LeadRunPlan& run = services_->plan;
    plan.browser = run.browser_pages;
    plan.browser_model = run.helper ? *run.helper : LeadModelRoute{run.model, run.route};
    plan.local_sites = pages_ ? pages_->local_sites : nullptr;
    // A part low on budget before a page with a goal may be kept going as the lead is: by the run's own limits.
    plan.top_up =
        work_agent_reads::TopUpIncrements{run.limits.model_tokens, run.limits.cost_micro_usd, run.limits.operations};
    plan.budget_store = std::make_shared<LeadRunBudget>(services_);
    reads_ = std::make_shared<PartPageReads>(std::move(plan));
  }

  asio::awaitable<std::optional<std::vector<seams::HandStoredStep>>> read_run_steps() override {
    auto projection = co_await await_store_call(services_->plan.road, services_->plan.profile, services_->plan.work);
    if (!projection) co_return std::nullopt;
    const rt::WorkExecutionFact* fact = lead_services_execution(*projection, lead_->handle->execution);
    if (fact == nullptr) co_return std::nullopt;
    std::vector<seams::HandStoredStep> steps;
    steps.reserve(fact->steps.size());
    for (const rt::WorkStepFact& step : fact->steps) {
      steps.push_back(seams::HandStoredStep{step.id, step.part, step.kind, static_cast<std::uint8_t>(step.status),
                                            step.note.value_or(""), false});
    }
    co_return steps;
  }
  asio::awaitable<std::expected<ids::WorkStepId, std::uint8_t>> begin_search_step(wl::PartHands&,
                                                                                  const std::string& query) override {
    const std::shared_ptr<wl::WorkRunHandle> run = lead_->handle;
    wl::WorkRunStep step = wl::begin_run_step(*run, rt::step_kind::Search{query}, rt::WorkStepStatus::Running, part_,
                                              wl::work_file_time_now(*run));
    // The hands count a begun search themselves.
    std::uint32_t scratch = 0;
    auto begun = co_await wl::admit_and_begin_step(run, step, scratch);
    if (begun) {
      std::scoped_lock held(lock_);
      searches_.insert_or_assign(*begun, Search{std::move(step), std::nullopt});
    }
    co_return begun;
  }
  asio::awaitable<seams::OpenStepsWait> wait_open_steps(wl::PartHands&, std::uint8_t& retries) override {
    co_return co_await wl::wait_open_steps(lead_->handle, retries, &lead_services_pause);
  }
  // The road's ports give no estimate: a batch is sized by the budget alone.
  std::optional<seams::HandSearchEstimate> estimate_search(const std::string&, const std::string&,
                                                           std::uint8_t) override {
    return std::nullopt;
  }
  // An engine's results page is read by the search's own port, so a search asks for no page task.
  std::optional<seams::HandPageTask> search_page_task(const seams::BegunSearch&) override { return std::nullopt; }
  asio::awaitable<wl::SearchPageOutcome> run_page_task(wl::PartHands&, seams::HandPageTask) override {
    co_return wl::SearchPageOutcome::Unopened;
  }
  asio::awaitable<void> run_search_step(wl::PartHands& hands, const seams::BegunSearch& search,
                                        std::optional<wl::SearchPageOutcome>) override {
    wl::StepTaskResult result;
    std::optional<LeadSearchPreparation> prepared = pages_ ? prepare_lead_search(*pages_, search.query) : std::nullopt;
    if (!prepared) {
      result.end =
          wl::SearchStepEnd{work_search::kSearchRefused, wl::kNoSearchFailure, std::string(kLeadSearchUnavailableText)};
    } else {
      const seams::BudgetShare& share = search.share;
      prepared->step.limits = rt::WorkExecutionLimits{share.tokens, share.cost_micro_usd, share.operations,
                                                      share.timeout_seconds, hands.limits.max_workers};
      result = co_await wl::run_search_step_task(lead_->handle, std::move(prepared->step), std::nullopt);
      // A results page that could not be read says why, where the search itself only says that it gave nothing.
      auto* end = std::get_if<wl::SearchStepEnd>(&result.end);
      if (end != nullptr && end->status == work_search::kSearchRefused && prepared->page_fault) {
        if (std::string fault = prepared->page_fault(); !fault.empty()) end->detail = std::move(fault);
      }
    }
    std::scoped_lock held(lock_);
    if (const auto found = searches_.find(search.step); found != searches_.end())
      found->second.result = std::move(result);
  }
  asio::awaitable<seams::HandStepAnswer> finish_search_step(wl::PartHands& hands,
                                                            const seams::BegunSearch& search) override {
    std::optional<Search> taken;
    {
      std::scoped_lock held(lock_);
      if (const auto found = searches_.find(search.step); found != searches_.end()) {
        taken = std::move(found->second);
        searches_.erase(found);
      }
    }
    if (!taken) co_return seams::HandStepAnswer{};
    const std::shared_ptr<wl::WorkRunHandle> run = lead_->handle;
    wl::StepTaskResult result =
        taken->result
            ? std::move(*taken->result)
            : wl::StepTaskResult{std::nullopt, wl::SearchStepEnd{work_search::kSearchRefused, wl::kNoSearchFailure,
                                                                 std::string(wl::kSearchNotRunText)}};
    const ids::WorkStepId id = taken->step.id;
    if (auto* end = std::get_if<wl::SearchStepEnd>(&result.end); end != nullptr && end->admitted) {
      rt::WorkProviderSearchRecordV1 record = lead_search_record(*run, *end->admitted);
      {
        std::scoped_lock held(lock_);
        stored_.insert_or_assign(id, lead_stored_search(record, id));
      }
      // A reused search cites the record the Work already keeps.
      if (!end->admitted->reused) services_->step_searches.hold(id, std::move(record));
    }
    const seams::HandStepAnswer answer =
        co_await wl::finish_step_outcome(run, hands, std::move(taken->step), std::move(result));
    services_->step_searches.drop(id);
    co_return answer;
  }
  asio::awaitable<seams::HandStepAnswer> run_local_step(wl::PartHands& hands, seams::HandStepRequest request) override {
    co_return co_await wl::run_local_step(lead_->handle, *lead_->store, hands, std::move(request));
  }
  asio::awaitable<seams::HandStepAnswer> read_part_pages(wl::PartHands& hands,
                                                         std::vector<seams::HandStepRequest> requests) override {
    co_return co_await work_agent_reads::read_part_pages(hands, reads_, std::move(requests));
  }
  std::pair<std::string, std::uint8_t> outcome_text(wl::PartHands&, const seams::HandStoredStep& step,
                                                    const std::vector<seams::HandStoredStep>&) override {
    seams::StepOutcomeState state;
    {
      std::scoped_lock held(lock_);
      if (const auto found = stored_.find(step.id); found != stored_.end()) state.searches.push_back(found->second);
    }
    seams::StepResult result;
    result.step = step.id;
    result.state = step.state;
    result.kind = lead_hand_result_kind(step.request);
    // A page the part read is shown whole, within its bound: the step's note keeps only its opening.
    if (result.kind == seams::StepResultKind::PageTask && step.state == seams::kStepStateDone) {
      if (std::optional<std::string> page = reads_->page_text(step.id)) return {std::move(*page), 0};
    }
    if (!step.text.empty()) result.text = step.text;
    if (const auto address = wl::hand_step_address(step.request)) result.address = *address;
    wl::TextOutcomeLines lines;
    LeadRunUnkeptPageRecords records;
    // Without a reader a page step's task never ran.
    const bool not_run = result.kind == seams::StepResultKind::PageTask && step.state != seams::kStepStateDone &&
                         !(pages_ && pages_->reader);
    return {wl::render_step_outcome(*lead_->handle, state, result, lines, records).text, not_run ? 1 : 0};
  }
  void set_run_status(std::uint8_t status) override { lead_->store->set_run_status(status); }

 private:
  struct Search {
    wl::WorkRunStep step;
    std::optional<wl::StepTaskResult> result;
  };
  SharedServicesRun services_;
  std::shared_ptr<wl::LeadRun> lead_;
  ids::WorkPartId part_;
  std::optional<LeadPageRoad> pages_;
  std::shared_ptr<PartPageReads> reads_;
  // The searches of a batch run side by side, possibly on several threads.
  std::mutex lock_;
  std::map<ids::WorkStepId, Search> searches_;
  std::map<ids::WorkStepId, seams::StoredSearch> stored_;
};

// The lead run as a website part's hands see it. The run holds no scope, site map or list of the person's account
// sites, so every site is public to the part and none needs the person's entry decision.
class LeadRunHandsLead final : public wl::SiteHandsLead {
 public:
  explicit LeadRunHandsLead(std::shared_ptr<wl::LeadRun> lead) : lead_(std::move(lead)) {}
  bool account_site_listed(std::string_view) override { return false; }
  bool scope_admits_site(std::string_view) override { return true; }
  std::string objective() override { return lead_->request_text; }
  bool part_works_in_accounts() override { return false; }
  void record_part_sites(const std::vector<std::string>&, const std::vector<std::string>&) override {}
  std::uint8_t lead_site_decision(std::string_view) override { return wl::kSiteEntryStopped; }
  void apply_site_entry_decision(std::string_view, std::uint8_t) override {}
  bool may_visit_site(std::string_view) override { return true; }
  void add_lead_visited_site(std::string_view) override {}
  bool site_needs_decision(std::string_view, std::string_view) override { return false; }
  // The run is one attempt.
  std::uint8_t attempt_number() override { return 1; }
  bool has_private_content() override { return wl::run_holds_private_reads(*lead_->handle); }
  void allow_site_for_run(std::string_view) override {}
  void tally_usage(const wl::HandUsage& usage) override {
    wl::tally_run_usage(*lead_->handle, wl::StepUsage{usage.tokens, usage.cost_micro_usd, usage.operations,
                                                      usage.may_have_been_charged});
  }
  void emit_hands_ended(const wl::HandsEndedEvent&) override {}
  void mark_private_input() override { wl::mark_private_read(*lead_->handle); }
  void raise_page_storage_attention() override {}

 private:
  std::shared_ptr<wl::LeadRun> lead_;
};

// One website part's site hands: its batches screened by the step layer, then run on the part's hands, which keep
// its notes and usage from one batch to the next.
class LeadRunSiteHands final : public seams::SiteHands {
 public:
  LeadRunSiteHands(SharedServicesRun services, std::shared_ptr<wl::LeadRun> lead, ids::WorkPartId part,
                   std::optional<LeadPageRoad> pages, rt::WorkExecutionLimits budget) {
    part_.part = part;
    part_.hands->limits = budget;
    part_.hands->step_budget = core::work::runtime::kLeadStepsMax;
    part_.lead = std::make_shared<LeadRunHandsLead>(lead);
    part_.steps = std::make_shared<LeadRunHandSteps>(services, std::move(lead), part, std::move(pages));
    part_.entry = wl::SiteEntryGate::make();
    // No site of this road asks the person: an entry question that comes anyway is not answered.
    part_.ask = [](wl::SiteConsentQuestion) -> asio::awaitable<wl::SiteEntryAskResult> {
      co_return wl::SiteEntryAskFailed{};
    };
    part_.log = [](std::string_view line) { base::write_work_diagnostic(line); };
    part_.clock = &services->clock();
  }
  // The run keeps no site decisions of its own on this road.
  asio::awaitable<std::expected<seams::SiteDecisions, std::uint8_t>> read_site_decisions() override {
    co_return seams::SiteDecisions{};
  }
  // The road reads pages outside the person's sessions: the run's Work holds no page record of the person's.
  asio::awaitable<std::expected<seams::RunWorkState, std::uint8_t>> read_run_state() override {
    co_return seams::RunWorkState{};
  }
  bool page_record_is_private(const seams::RunPageRecordView& record) override { return record.from_person; }
  bool context_is_private(const seams::LeadRunContext&) override { return false; }
  bool search_repeats_private_content(std::string_view query, const seams::RunWorkState& state) override {
    std::vector<std::string> texts;
    for (const seams::RunPageRecordView& record : state.page_records) {
      if (page_record_is_private(record)) texts.push_back(record.text);
    }
    return wl::repeats_private_text(query, texts);
  }
  bool pages_blocked() override { return false; }
  void register_batch(const std::vector<seams::PartStepRequest>&, wl::PartStepContext&) override {}
  asio::awaitable<std::optional<std::vector<seams::PartStepResult>>> run_site_hands(
      std::vector<seams::PartStepRequest> requests, wl::PartStepContext&) override {
    co_return co_await wl::run_batch_on_site_hands(std::move(requests), part_);
  }

 private:
  wl::SiteHandsPart part_;
};

// What a part asks of the run: its object on its row, its step batch, its row writes.

class LeadRunPartCalls final : public seams::PartRunCalls {
 public:
  LeadRunPartCalls(SharedServicesRun run, std::shared_ptr<seams::LeadCanvas> canvas, std::optional<LeadPageRoad> pages)
      : run_(std::move(run)), canvas_(std::move(canvas)), pages_(std::move(pages)) {}
  asio::awaitable<ToolCallResult> create_part_object(std::shared_ptr<wl::LeadRun> lead, ids::WorkPartId part,
                                                     pt::LeadToolCall call) override {
    co_return co_await wl::create_lead_object(
        wl::LeadCanvasCall{std::move(lead), canvas_},
        wl::LeadCreateRequest{std::make_shared<const json>(std::move(call.arguments)), part, true});
  }
  // A website part's searches and browses go to its site hands; a part's reads and the other parts' searches take
  // the lead's page road, recorded as the part's steps; the rest are refused.
  asio::awaitable<std::optional<std::vector<ToolCallResult>>> run_part_step_calls(
      std::shared_ptr<wl::LeadRun> lead, ids::WorkPartId part, std::vector<pt::LeadToolCall> calls) override {
    std::vector<ToolCallResult> results(calls.size(), tool_error_result(kPageNotReadText));
    std::vector<std::size_t> handed;
    if (pages_ && helper_of(part) == core::work::parts::WorkHelperV1::Browser) {
      std::vector<pt::LeadToolCall> kept;
      std::vector<std::size_t> kept_at;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "web_search" || calls[i].name == "browse") {
          handed.push_back(i);
        } else {
          kept_at.push_back(i);
          kept.push_back(std::move(calls[i]));
        }
      }
      if (!handed.empty()) {
        std::vector<pt::LeadToolCall> to_hands;
        for (const std::size_t i : handed) to_hands.push_back(std::move(calls[i]));
        auto ran = co_await run_on_site_hands(lead, part, std::move(to_hands));
        if (!ran) co_return std::nullopt;
        for (std::size_t k = 0; k < handed.size(); ++k) results[handed[k]] = std::move((*ran)[k]);
      }
      if (kept.empty()) co_return results;
      auto rest = co_await run_on_page_road(std::move(lead), part, std::move(kept));
      if (!rest) co_return std::nullopt;
      for (std::size_t k = 0; k < kept_at.size(); ++k) results[kept_at[k]] = std::move((*rest)[k]);
      co_return results;
    }
    co_return co_await run_on_page_road(std::move(lead), part, std::move(calls));
  }
  asio::awaitable<std::optional<std::vector<ToolCallResult>>> run_on_page_road(std::shared_ptr<wl::LeadRun> lead,
                                                                               ids::WorkPartId part,
                                                                               std::vector<pt::LeadToolCall> calls) {
    std::vector<ToolCallResult> results;
    std::vector<std::size_t> paged;
    std::vector<pt::LeadToolCall> jobs;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      pt::LeadToolCall& call = calls[i];
      const bool reads = call.name == "read" || call.name == "web_search";
      if (reads && pages_) {
        const bool search = call.name == "web_search";
        if (auto refused =
                lead_step_refusal(call.name, lead_services_text_argument(call.arguments, search ? "query" : "url"))) {
          results.push_back(tool_error_result(*refused));
          continue;
        }
        paged.push_back(i);
        results.push_back(tool_error_result(kPageNotReadText));
        jobs.push_back(std::move(call));
        continue;
      }
      const bool page = reads || call.name == "browse";
      results.push_back(tool_error_result(call.name == "browse" ? kPartBrowseUnavailableText
                                          : page                ? kPagesUnavailableText
                                                                : kPartFoldersUnavailableText));
    }
    if (jobs.empty()) co_return results;
    // A run that must stop reads nothing more for its parts: the part stops with its pages.
    if (!(co_await wl::check_run_may_continue(lead->handle))) co_return std::nullopt;
    LeadPageRoad road = *pages_;
    road.part = part;
    road.ask_site = local_site_question(lead, wl::kRunStatusModelTurn);
    std::vector<ToolCallResult> read = co_await lead_services_page_batch(std::move(road), lead->handle, std::move(jobs));
    for (std::size_t k = 0; k < paged.size() && k < read.size(); ++k) results[paged[k]] = std::move(read[k]);
    co_return results;
  }
  // The words of the draft as the Work holds it now, the person's revision first.
  asio::awaitable<std::expected<std::string, std::string>> render_message_draft(std::shared_ptr<wl::LeadRun>,
                                                                                std::string draft) override {
    auto projection = co_await await_store_call(run_->plan.road, run_->plan.profile, run_->plan.work);
    if (!projection) co_return std::unexpected(std::string(wl::kPartCanvasUnreadable));
    co_return wl::render_message_draft(projection->executions, run_->known_execution(), draft);
  }
  asio::awaitable<bool> write_part_row(std::shared_ptr<wl::LeadRun> lead, core::work::parts::WorkPartFactV1 row) override {
    {
      std::scoped_lock held(lock_);
      helpers_.insert_or_assign(row.id, row.helper);
    }
    const wl::WorkRunHandle& handle = *lead->handle;
    auto written = co_await commit_run_fact(run_->plan.road, run_->plan.profile, run_->plan.work,
                                            core::work::settlement::PartRecorded{handle.execution, handle.attempt,
                                                                                 std::move(row)});
    co_return written.has_value();
  }
  // The page road reads pages as text: the run holds no native records of a part, and its pages found none.
  std::string native_records_of_part(wl::LeadRun&, ids::WorkPartId) override { return {}; }
  asio::awaitable<std::vector<wl::FoundRecord>> found_records_of_part(std::shared_ptr<wl::LeadRun>,
                                                                      ids::WorkPartId) override {
    co_return std::vector<wl::FoundRecord>{};
  }
  // The part's steps and the hosts of the pages it read, in their order, as the run's Work records them.
  asio::awaitable<void> read_part_pages(std::shared_ptr<wl::LeadRun> lead, ids::WorkPartId part,
                                        wl::PartNeedEvidence& evidence) override {
    auto projection = co_await await_store_call(run_->plan.road, run_->plan.profile, run_->plan.work);
    if (!projection) co_return;
    const rt::WorkExecutionFact* fact = lead_services_execution(*projection, lead->handle->execution);
    if (fact == nullptr) co_return;
    evidence.page_runs.emplace();
    for (const rt::WorkStepFact& step : fact->steps) {
      if (step.part != part) continue;
      evidence.page_runs->push_back(wl::part_page_run_of(step));
      const auto* read = std::get_if<rt::step_kind::Read>(&step.kind);
      if (read == nullptr) continue;
      const auto address = url::parse(read->url);
      if (!address || address->host().empty()) continue;
      std::string host(address->host());
      if (std::ranges::find(evidence.page_hosts, host) == evidence.page_hosts.end()) {
        evidence.page_hosts.push_back(std::move(host));
      }
    }
  }
  // The run's pages are read outside the person's sessions: nobody is signed in on them.
  asio::awaitable<bool> query_sign_in_state(std::shared_ptr<wl::LeadRun>, std::string) override { co_return false; }

 private:
  std::optional<core::work::parts::WorkHelperV1> helper_of(ids::WorkPartId part) {
    std::scoped_lock held(lock_);
    const auto found = helpers_.find(part);
    if (found == helpers_.end()) return std::nullopt;
    return found->second;
  }
  // The part's step context, made at its first batch with the part's share of what the run has left.
  asio::awaitable<std::shared_ptr<wl::PartStepContext>> part_step_context(const std::shared_ptr<wl::LeadRun>& lead,
                                                                          ids::WorkPartId part) {
    {
      std::scoped_lock held(lock_);
      if (const auto found = contexts_.find(part); found != contexts_.end()) co_return found->second;
    }
    const rt::WorkExecutionLimits budget = wl::remaining_run_limits(*lead->handle);
    auto hands = std::make_shared<LeadRunSiteHands>(run_, lead, part, pages_, budget);
    auto built = co_await wl::build_part_step_context(*lead, std::move(hands), gates_, part, budget);
    if (!built) co_return nullptr;
    std::scoped_lock held(lock_);
    co_return contexts_.try_emplace(part, std::move(*built)).first->second;
  }
  // The calls as one batch of the part's site hands: each a hands step, or the refusal its arguments get.
  asio::awaitable<std::optional<std::vector<ToolCallResult>>> run_on_site_hands(std::shared_ptr<wl::LeadRun> lead,
                                                                                ids::WorkPartId part,
                                                                                std::vector<pt::LeadToolCall> calls) {
    std::vector<ToolCallResult> results(calls.size(), tool_error_result(kPageNotReadText));
    std::vector<seams::PartStepRequest> requests;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      wl::HandStepOrRefusal step = wl::parse_hand_step(calls[i].name, calls[i].arguments, *lead->handle);
      if (!step) {
        results[i] = tool_error_result(step.error());
        continue;
      }
      seams::PartStepRequest request;
      request.step = ids::WorkStepId::generate();
      if (const auto* search = std::get_if<rt::step_kind::Search>(&*step)) {
        request.kind = seams::PartStepKind::WebSearch;
        request.query = search->query;
      } else {
        request.kind = seams::PartStepKind::Page;
        request.address = wl::hand_step_address(*step);
      }
      request.hand_step = std::move(*step);
      asked.push_back(i);
      requests.push_back(std::move(request));
    }
    if (requests.empty()) co_return results;
    // A run that must stop sends nothing more to a part's hands: the part stops with its pages.
    if (!(co_await wl::check_run_may_continue(lead->handle))) co_return std::nullopt;
    const std::shared_ptr<wl::PartStepContext> context = co_await part_step_context(lead, part);
    if (!context) co_return std::nullopt;
    auto ran = co_await wl::run_part_steps(std::move(requests), *context);
    if (!ran) co_return std::nullopt;
    for (std::size_t k = 0; k < asked.size() && k < ran->size(); ++k) {
      seams::PartStepResult& result = (*ran)[k];
      results[asked[k]] = result.failed ? tool_error_result(result.text) : wl::tool_text_result(result.text);
    }
    co_return results;
  }

  SharedServicesRun run_;
  std::shared_ptr<seams::LeadCanvas> canvas_;
  std::optional<LeadPageRoad> pages_;
  std::shared_ptr<wl::HandsGates> gates_ = wl::new_hands_state();
  std::mutex lock_;
  std::map<ids::WorkPartId, core::work::parts::WorkHelperV1> helpers_;
  std::map<ids::WorkPartId, std::shared_ptr<wl::PartStepContext>> contexts_;
};

// The lead's page steps, each recorded settled with the evidence it found. A step the store refuses with its evidence
// is kept without it, so that the Work still shows what was read.
class LeadRunPageSteps final : public LeadPageSteps {
 public:
  explicit LeadRunPageSteps(SharedServicesRun run) : run_(std::move(run)) {}
  asio::awaitable<bool> record_page_step(wl::WorkRunHandle& handle, LeadPageStep page) override {
    const auto& plan = run_->plan;
    wl::WorkRunStep step = wl::begin_run_step(handle, std::move(page.kind),
                                              page.failed ? rt::WorkStepStatus::Failed : rt::WorkStepStatus::Succeeded,
                                              page.part, app::work::wall_file_time(run_->clock()));
    if (page.note && !page.note->empty()) {
      step.note = core::utf8::clip_with_ellipsis(*page.note, core::work::runtime::kStepNoteBytes);
    }
    step.usage = page.usage;
    const bool with_evidence = page.search.has_value() || page.page.has_value();
    if (with_evidence) {
      step.evidence = page.search ? page.search->id : page.page->id;
      core::work::settlement::StepRecorded recorded{handle.execution, handle.attempt, step, {}, std::move(page.search),
                                                    std::nullopt, page.page};
      auto kept = co_await commit_run_fact(plan.road, plan.profile, plan.work, std::move(recorded));
      if (kept) {
        if (page.page) run_->keep_page(page.page->id);
        co_return true;
      }
      step.evidence.reset();
    }
    auto kept = co_await commit_run_fact(plan.road, plan.profile, plan.work,
                                         core::work::settlement::StepRecorded{handle.execution, handle.attempt, step, {},
                                                                              std::nullopt, std::nullopt, std::nullopt});
    co_return kept.has_value() && !with_evidence;
  }

 private:
  SharedServicesRun run_;
};

// The lead's page jobs run side by side, at most this many at once.
constexpr std::size_t kLeadPageJobsAtOnce = 3;

std::optional<std::string> lead_services_text_argument(const json& arguments, const char* name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

asio::awaitable<void> lead_services_page_job(LeadPageRoad road, std::shared_ptr<wl::WorkRunHandle> run,
                                             std::shared_ptr<wl::StepGate> gate, pt::LeadToolCall job,
                                             std::shared_ptr<std::vector<ToolCallResult>> results, std::size_t index) {
  const wl::StepGatePermit permit = co_await gate->acquire(1);
  // A run that must stop reads nothing more; the reads already under way end within their own bounds.
  if (!(co_await wl::check_run_may_continue(run))) {
    (*results)[index] = tool_error_result(wl::stop_cause_text(wl::run_stop_cause(*run)));
    co_return;
  }
  // Each read or search is one operation of the run's budget.
  wl::tally_run_usage(*run, wl::StepUsage{0, 0, 1, false});
  const bool search = job.name == "web_search";
  const std::string text = lead_services_text_argument(job.arguments, search ? "query" : "url").value_or("");
  // A read shows itself once it reads: a page on this computer may first wait on the person's word.
  const LeadPageActivityHold shown(search ? road.activity.get() : nullptr, search);
  LeadPageAnswer answer = search ? co_await run_lead_search(std::move(road), std::move(run), text)
                                 : co_await run_lead_read(std::move(road), std::move(run), text);
  (*results)[index] = answer.failed ? tool_error_result(answer.text) : wl::tool_text_result(answer.text);
}

asio::awaitable<std::vector<ToolCallResult>> lead_services_page_batch(LeadPageRoad road,
                                                                       std::shared_ptr<wl::WorkRunHandle> run,
                                                                       std::vector<pt::LeadToolCall> jobs) {
  // A job that never answers reads as a failure, never as a made-up result.
  auto results = std::make_shared<std::vector<ToolCallResult>>(jobs.size(), tool_error_result(kPageNotReadText));
  const auto gate = wl::StepGate::make(kLeadPageJobsAtOnce);
  std::vector<asio::awaitable<void>> futures;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    futures.push_back(lead_services_page_job(road, run, gate, std::move(jobs[i]), results, i));
  }
  co_await wl::dispatch_detail::await_side_by_side(std::move(futures));
  co_return std::move(*results);
}

class LeadRunDispatchCalls final : public seams::LeadDispatchCalls {
 public:
  LeadRunDispatchCalls(SharedServicesRun run, std::shared_ptr<seams::LeadCanvas> canvas,
                       std::optional<LeadPageRoad> pages, wl::PartStartSetup parts)
      : run_(std::move(run)), canvas_(std::move(canvas)), pages_(std::move(pages)), parts_(std::move(parts)) {}

  std::optional<std::string> check_step_request(std::string_view step, const pt::LeadToolCall& call) override {
    if (!pages_) return std::string(kPagesUnavailableText);
    return lead_step_refusal(step, lead_services_text_argument(call.arguments, step == "web_search" ? "query" : "url"));
  }
  asio::awaitable<seams::LeadPageBatchAnswer> run_page_jobs(std::shared_ptr<wl::LeadRun> run,
                                                            std::vector<pt::LeadToolCall> jobs) override {
    if (!pages_) co_return std::vector<ToolCallResult>(jobs.size(), tool_error_result(kPagesUnavailableText));
    LeadPageRoad road = *pages_;
    road.ask_site = local_site_question(run, wl::kRunStatusModelTurn);
    co_return co_await lead_services_page_batch(std::move(road), run->handle, std::move(jobs));
  }
  std::optional<std::string> check_part_request(const pt::LeadToolCall& call) override {
    auto read = wl::read_part_request(call.arguments);
    if (auto* refused = std::get_if<std::string>(&read)) return std::move(*refused);
    return std::nullopt;
  }
  asio::awaitable<ToolCallResult> start_part_tool(std::shared_ptr<wl::LeadRun> lead, pt::LeadToolCall call) override {
    auto read = wl::read_part_request(call.arguments);
    if (auto* refused = std::get_if<std::string>(&read)) co_return tool_error_result(*refused);
    co_return co_await wl::start_part_tool(std::move(lead), parts_, std::get<wl::PartRequest>(std::move(read)));
  }
  asio::awaitable<bool> ask_folder_for_computer_work(std::shared_ptr<wl::LeadRun> lead) override {
    co_return co_await wl::ask_folder_for_computer_work(lead->handle, *lead->store, *parts_.run.folder_question,
                                                        *parts_.run.folder_answers, wl::kComputerFolderContext);
  }
  // Without ids the listing of the current objects; with them, the objects themselves.
  asio::awaitable<std::optional<std::string>> read_canvas_for_lead(
      std::shared_ptr<wl::LeadRun> lead, std::optional<std::vector<std::string>> wanted) override {
    auto projection = co_await await_store_call(run_->plan.road, run_->plan.profile, run_->plan.work);
    if (!projection) co_return std::nullopt;
    const std::vector<wl::CanvasEntry> entries =
        wl::collect_canvas_entries(projection->executions, run_->known_execution());
    if (!wanted) co_return wl::list_canvas_objects_for_lead(entries);
    co_return wl::read_canvas_objects(*lead->handle, entries, *wanted);
  }
  std::optional<std::string> resolve_folder_text(std::string_view text, std::string_view home) override {
    return wl::FileSystemRequestFolders().resolve_named_folder(text, home);
  }
  asio::awaitable<ToolCallResult> create_lead_object(std::shared_ptr<wl::LeadRun> run, pt::LeadToolCall call) override {
    co_return co_await wl::create_lead_object(
        wl::LeadCanvasCall{std::move(run), canvas_},
        wl::LeadCreateRequest{std::make_shared<const json>(std::move(call.arguments)), std::nullopt, false});
  }
  asio::awaitable<ToolCallResult> revise_lead_object(std::shared_ptr<wl::LeadRun> run, pt::LeadToolCall call) override {
    co_return co_await wl::revise_lead_object(wl::LeadCanvasCall{std::move(run), canvas_},
                                              wl::LeadReviseRequest{std::make_shared<const json>(std::move(call.arguments))});
  }
  ToolCallResult note_lead_call_fault(wl::LeadRun& run, std::string_view key, std::uint8_t code,
                                      std::string_view text) override {
    return wl::note_lead_call_fault(run, key, code, text);
  }
  std::optional<seams::FinishArgumentsRefusal> check_finish_arguments(wl::LeadRun&,
                                                                      const pt::LeadToolCall& call) override {
    auto refused = wl::check_finish_arguments(*canvas_, call.arguments);
    if (!refused) return std::nullopt;
    return seams::FinishArgumentsRefusal{std::move(refused->message), refused->code};
  }

 private:
  SharedServicesRun run_;
  std::shared_ptr<seams::LeadCanvas> canvas_;
  std::optional<LeadPageRoad> pages_;
  wl::PartStartSetup parts_;
};

// ---- the person's memories for the prompt ----

seams::MemoryKind lead_services_memory_kind(core::work::personal::WorkMemoryKindV1 kind) {
  using core::work::personal::WorkMemoryKindV1;
  switch (kind) {
    case WorkMemoryKindV1::Preference: return seams::MemoryKind::Preference;
    case WorkMemoryKindV1::Person: return seams::MemoryKind::Person;
    case WorkMemoryKindV1::Project: return seams::MemoryKind::Project;
    case WorkMemoryKindV1::Fact: break;
  }
  return seams::MemoryKind::Fact;
}

class LeadRunMemory final : public seams::PersonalMemory {
 public:
  LeadRunMemory(std::shared_ptr<work_personal::PersonalStore> store, core::ids::ProfileId profile)
      : store_(std::move(store)), profile_(profile) {}
  asio::awaitable<std::vector<seams::RecalledMemory>> recall_memories(std::string request) override {
    std::vector<core::work::personal::WorkMemoryV1> memories =
        co_await work_personal::recall_memories(*store_, profile_, std::move(request));
    std::vector<seams::RecalledMemory> recalled;
    recalled.reserve(memories.size());
    for (auto& memory : memories) {
      recalled.push_back({std::move(memory.text), lead_services_memory_kind(memory.kind)});
    }
    co_return recalled;
  }

 private:
  std::shared_ptr<work_personal::PersonalStore> store_;
  core::ids::ProfileId profile_;
};

wl::RunRoutePrice lead_services_price(const core::work::model::WorkModelEntry& model,
                                      const pt::LeadProviderClient& route) {
  return wl::RunRoutePrice{route.endpoint.kind == pt::ProviderKind::Compatible, model.price};
}
wl::RunRoutePrice lead_services_price(const LeadRunPlan& plan) { return lead_services_price(plan.model, plan.route); }

// The model, wire family and provider kind every request of a route carries.
pt::LeadRequest lead_services_request_base(const core::work::model::WorkModelEntry& model,
                                           const pt::LeadProviderClient& route) {
  pt::LeadRequest base;
  base.model = model.model.model;
  base.wire_family = route.endpoint.family;
  base.provider_kind = route.endpoint.kind;
  return base;
}
pt::LeadRequest lead_services_request_base(const LeadRunPlan& plan) {
  return lead_services_request_base(plan.model, plan.route);
}

// A part slot's own route, as the part's turns call it.
wl::PartModelRoute lead_services_part_route(const LeadModelRoute& slot) {
  wl::PartModelRoute route;
  route.model = wl::transport_model_stream(slot.route);
  route.pricing.price = lead_services_price(slot.model, slot.route);
  route.request_base = lead_services_request_base(slot.model, slot.route);
  route.context_window = slot.model.context_window;
  route.reasoning_off = !slot.route.reasoning;
  return route;
}

// The run's word on pages of this computer: the profile's standing answers read from, and an "always" kept in, the
// store the run writes to.
std::shared_ptr<LocalPageSites> lead_services_local_sites(const LeadRunPlan& plan) {
  LocalPageSites::Store store;
  store.standing = [services = plan.road, profile = plan.profile](std::string host) -> asio::awaitable<std::uint8_t> {
    const auto answers = co_await read_work_site_answers(services, profile, std::nullopt, std::nullopt);
    if (!answers) co_return wl::kSiteDecisionNone;
    const auto found = std::ranges::find(*answers, host, &core::work::WorkSiteEntryV1::site);
    co_return found == answers->end() ? wl::kSiteDecisionNone : static_cast<std::uint8_t>(found->access);
  };
  store.keep_always = [services = plan.road, profile = plan.profile](std::string host) -> asio::awaitable<void> {
    const auto kept = co_await work_sites::set_work_site_access(services, profile, host, wl::kSiteDecisionAlways);
    if (!kept) {
      base::write_work_diagnostic(
          fmt::format("work: phase=local_site refused=store cause={}", run_store_failure_name(kept.error())));
    }
  };
  return std::make_shared<LocalPageSites>(std::move(store), plan.private_run);
}

// The run's page road: its reader, the granted engine and the granted model search; none with neither a reader nor a
// model search. A run granted a search this build cannot run, or a custom engine whose template does not read, keeps
// its reads and has its searches refused.
std::optional<LeadPageRoad> lead_services_pages(const SharedServicesRun& run) {
  const LeadRunPlan& plan = run->plan;
  const bool model_search = plan.model_search && plan.model_search_choice;
  if (!plan.pages && !model_search) return std::nullopt;
  LeadPageRoad road;
  road.reader = plan.pages;
  road.steps = std::make_shared<LeadRunPageSteps>(run);
  road.local_sites = lead_services_local_sites(plan);
  road.activity = plan.activity;
  // The lead and every part share one bound on the run's searches in flight: as many as the run's workers.
  road.search_permits = wl::StepGate::make(std::clamp<std::size_t>(plan.limits.max_workers, 1, rt::kMaxWorkers));
  if (!plan.search_engine) {
    // A grant that names a model search rather than an engine searches through it alone.
    if (model_search) {
      road.model_search = plan.model_search;
      road.model_choice = plan.model_search_choice;
    }
    return road;
  }
  if (auto backend = pt::browser_search_backend(*plan.search_engine, plan.search_template)) {
    // The engine's page that gives nothing is searched again through the model search the grant falls back on.
    if (model_search) {
      if (auto with = pt::attach_search_fallback(*backend, plan.model_search, plan.model_search_choice)) {
        backend = std::move(*with);
      }
    }
    road.search = std::make_shared<pt::BrowserSearchBackend>(std::move(*backend));
  }
  return road;
}

// The lead's model: its route, its limits and its prices.
wl::LeadTurnSetup lead_services_turns(const LeadRunPlan& plan, std::shared_ptr<seams::LeadReplies> replies,
                                      std::shared_ptr<seams::LeadDispatch> dispatch,
                                      std::shared_ptr<seams::RunBudgetStore> budget) {
  wl::LeadTurnSetup setup;
  setup.model = wl::transport_model_stream(plan.route);
  setup.pricing.price = lead_services_price(plan);
  setup.request_base = lead_services_request_base(plan);
  setup.context_window = plan.model.context_window;
  setup.max_output = plan.model.max_output;
  // Each "Keep going" grants the run's own limits once more.
  setup.raise = wl::LeadBudgetRaise{plan.limits.model_tokens, plan.limits.cost_micro_usd, plan.limits.operations};
  setup.cost_unmetered = !plan.model.price.has_value();
  setup.replies = std::move(replies);
  setup.dispatch = std::move(dispatch);
  setup.conversation = std::make_shared<LeadRunConversation>();
  setup.budget_store = std::move(budget);
  return setup;
}

// The apps the run's parts concern, and the person's connections for them as the profile's connection file holds
// them. A private run, or a program that has not set the connection helper up, offers no connection: a part moved
// onto one would find no tool of it.
class LeadRunPartApps final : public seams::PartApps {
 public:
  explicit LeadRunPartApps(SharedServicesRun run) : run_(std::move(run)) {}
  std::optional<seams::PartAppFacts> part_app(const wl::PartRequest& request) override {
    return wl::part_app_facts(request, [this] { return servers(); });
  }
  std::optional<std::string> vendor_app_to_connect(const wl::PartRequest& request) override {
    return wl::vendor_app_to_connect(request, [this] { return servers(); });
  }

 private:
  std::vector<ipc::work::connections::WorkServerV1> servers() const {
    std::vector<ipc::work::connections::WorkServerV1> servers;
    const auto helper = work_connections::connection_helper_state();
    if (run_->plan.private_run || !helper) return servers;
    // The store the connection tools read, so that a connection offered here is one the part's tools reach.
    const work_connections::McpSessionServices& services = helper->sessions().services();
    work_connections::ConnectionStore* store = services.store ? services.store() : nullptr;
    if (store == nullptr) return servers;
    if (auto read = work_connections::read_connection_file(*store, run_->plan.profile.to_string())) {
      servers = std::move(*read);
    }
    return servers;
  }

  SharedServicesRun run_;
};

// The run's parts: each slot on its own route, a slot without one on the lead's.
wl::PartStartSetup lead_services_parts(const SharedServicesRun& run, std::shared_ptr<seams::LeadCanvas> canvas,
                                       std::vector<std::shared_ptr<wl::LeadToolProvider>> sources,
                                       std::optional<LeadPageRoad> pages) {
  const LeadRunPlan& plan = run->plan;
  wl::PartStartSetup setup;
  wl::PartRunSetup& parts = setup.run;
  static_cast<wl::PartModelRoute&>(parts) = lead_services_part_route(LeadModelRoute{plan.model, plan.route});
  if (plan.helper) parts.helper_route = lead_services_part_route(*plan.helper);
  if (plan.research) parts.research_route = lead_services_part_route(*plan.research);
  parts.routes = {parts.pricing.price, parts.helper_route ? parts.helper_route->pricing.price : parts.pricing.price,
                  parts.research_route ? parts.research_route->pricing.price : parts.pricing.price};
  parts.conversation = std::make_shared<LeadRunConversation>();
  parts.calls = std::make_shared<LeadRunPartCalls>(run, std::move(canvas), std::move(pages));
  parts.folder_answers = std::make_shared<LeadRunFolderAnswers>(run);
  parts.sources = std::move(sources);
  setup.apps = std::make_shared<LeadRunPartApps>(run);
  return setup;
}

// ---- the personal tools ----

// One personal call's view of the run: its place in the Work, its questions to the person through the run's own
// ask, and each source it read recorded as one of the run's inputs.
class LeadRunPersonalCall final : public work_personal::PersonalToolRun {
 public:
  LeadRunPersonalCall(SharedServicesRun services, std::shared_ptr<wl::WorkRunHandle> run,
                      std::shared_ptr<seams::LeadStoreCalls> store)
      : services_(std::move(services)), run_(std::move(run)), store_(std::move(store)) {}
  core::ids::ProfileId profile() const override { return services_->plan.profile; }
  ids::WorkId work() const override { return services_->plan.work; }
  std::optional<ids::WorkExecutionId> execution() const override { return run_->execution; }
  asio::awaitable<std::optional<std::string>> ask(
      std::string question, std::vector<std::string> choices,
      std::optional<work_personal::WorkContextConsentSource> source) override {
    const auto purpose = source ? rt::WorkAskPurposeV1::Context : rt::WorkAskPurposeV1::Question;
    const wl::PersonAnswer answer = co_await wl::ask_person_and_wait(
        run_, *store_, wl::RunQuestion{std::move(question), std::move(choices), purpose, std::nullopt, source});
    if (answer.kind != wl::PersonAnswerKind::Answered) co_return std::nullopt;
    co_return answer.text;
  }
  std::string request_text() override { return wl::person_messages_text(*run_); }
  std::optional<std::string> day_source_connection(std::string_view source_id) override {
    auto connection = wl::connection_for_day_source(services_->plan.profile.to_string(), source_id);
    if (!connection) return std::nullopt;
    return std::move(connection->name);
  }
  void note_access_choice(std::string_view choice) override { wl::note_service_name(*run_, choice); }
  asio::awaitable<void> record_source(work_personal::PersonalSourceRecord record) override {
    co_await wl::store_step_input(run_, *store_,
                                  seams::RunInputItem{std::move(record.title), 1, static_cast<std::uint8_t>(record.kind)});
  }

 private:
  SharedServicesRun services_;
  std::shared_ptr<wl::WorkRunHandle> run_;
  std::shared_ptr<seams::LeadStoreCalls> store_;
};

// The personal tools the lead's model is offered outside a private run: those whose calls the personal dispatch
// carries out.
class LeadRunPersonalTools final : public wl::LeadToolProvider {
 public:
  LeadRunPersonalTools(SharedServicesRun run, std::shared_ptr<seams::LeadStoreCalls> store)
      : run_(std::move(run)), store_(std::move(store)) {}
  std::vector<wl::ToolSpec> tools(wl::ToolCallerKind caller, wl::WorkRunHandle&) override {
    return work_personal::personal_tools(caller, run_->plan.private_run);
  }
  asio::awaitable<ToolCallResult> call(pt::LeadToolCall call, std::shared_ptr<wl::WorkRunHandle> run) override {
    if (run_->plan.private_run) {
      co_return tool_error_result(call.name + " is not a tool");
    }
    work_personal::PersonalToolServices services{
        run_->plan.personal, std::make_shared<work_personal::ShellPersonalReads<>>(run_->plan.road.shell),
        &run_->clock()};
    co_return co_await work_personal::dispatch_personal_tool(
        std::move(services), std::move(call), std::make_shared<LeadRunPersonalCall>(run_, std::move(run), store_));
  }

 private:
  SharedServicesRun run_;
  std::shared_ptr<seams::LeadStoreCalls> store_;
};

// ---- the connection tools ----

// One connection call's side of the run: the stop check is the run's, the record of the call one of its steps, the
// service choice its question. The approval of the concrete call is asked as a question of its own, with the call's
// arguments in it, until the run has a confirm wait for connection calls.
class LeadRunConnectionHost final : public work_connections::ConnectionHelperHost {
 public:
  LeadRunConnectionHost(std::shared_ptr<wl::WorkRunHandle> run, std::shared_ptr<seams::LeadStoreCalls> store,
                        ids::WorkId work)
      : run_(std::move(run)), store_(std::move(store)), work_(work) {}
  asio::awaitable<bool> check_run_may_continue() override { return wl::check_run_may_continue(run_); }
  asio::awaitable<std::uint8_t> record_connection_call(rt::WorkConnectionCallV1 receipt, bool succeeded,
                                                       std::optional<std::string>) override {
    return wl::record_connection_call(run_, std::move(receipt), succeeded);
  }
  asio::awaitable<work_connections::CallApproval> run_confirm_decision(
      work_connections::ConnectionApprovalRequest request) override {
    std::string text = request.question + "\n" + request.action + "\n" + request.arguments;
    const wl::PersonAnswer answer = co_await wl::ask_person_and_wait(
        run_, *store_,
        wl::RunQuestion{std::move(text), {std::string(kConnectionApprove), std::string(kConnectionDecline)},
                        rt::WorkAskPurposeV1::Confirm});
    if (wl::run_stop_cause(*run_) != wl::kRunGoesOn) co_return work_connections::CallApproval::Stopped;
    const bool approved = answer.kind == wl::PersonAnswerKind::Answered && answer.text == kConnectionApprove;
    co_return approved ? work_connections::CallApproval::Approved : work_connections::CallApproval::Declined;
  }
  asio::awaitable<work_connections::PersonChoice> ask_for_connection(std::string question,
                                                                     std::vector<std::string> options) override {
    const wl::PersonAnswer answer = co_await wl::ask_for_connection(run_, *store_, wl::connection_answer_cache(), work_,
                                                                    std::move(question), std::move(options));
    if (wl::run_stop_cause(*run_) != wl::kRunGoesOn)
      co_return work_connections::PersonChoice{work_connections::PersonChoiceKind::Stopped, {}};
    if (answer.kind != wl::PersonAnswerKind::Answered) co_return work_connections::PersonChoice{};
    co_return work_connections::PersonChoice{work_connections::PersonChoiceKind::Chosen, answer.text};
  }

 private:
  static constexpr std::string_view kConnectionApprove = "Run it";
  static constexpr std::string_view kConnectionDecline = "Don't run it";
  std::shared_ptr<wl::WorkRunHandle> run_;
  std::shared_ptr<seams::LeadStoreCalls> store_;
  ids::WorkId work_;
};

// The connection helper's tools for this run's parts: the process's one helper state, told the run's profile and
// whether it is private.
class LeadRunConnectionTools final : public wl::LeadToolProvider {
 public:
  LeadRunConnectionTools(std::shared_ptr<work_connections::ConnectionHelperState> state,
                         work_connections::ConnectionRunFacts facts, std::shared_ptr<seams::LeadStoreCalls> store,
                         ids::WorkId work)
      : state_(std::move(state)), facts_(std::move(facts)), store_(std::move(store)), work_(work) {}
  std::vector<wl::ToolSpec> tools(wl::ToolCallerKind caller, wl::WorkRunHandle&) override {
    return state_->tools(caller, facts_, std::nullopt);
  }
  std::vector<wl::ToolSpec> part_tools(wl::ToolCallerKind caller, wl::WorkRunHandle&,
                                       std::optional<std::string_view> target) override {
    return state_->tools(caller, facts_, target);
  }
  asio::awaitable<ToolCallResult> call(pt::LeadToolCall call, std::shared_ptr<wl::WorkRunHandle> run) override {
    auto host = std::make_shared<LeadRunConnectionHost>(std::move(run), store_, work_);
    co_return co_await state_->call(std::move(call), facts_, std::move(host));
  }

 private:
  std::shared_ptr<work_connections::ConnectionHelperState> state_;
  work_connections::ConnectionRunFacts facts_;
  std::shared_ptr<seams::LeadStoreCalls> store_;
  ids::WorkId work_;
};

// What the project tool reads of the run's Work: its requests through the run's store road, and the scan on the
// program's blocking pool.
class LeadRunProjectWork final : public wl::ProjectToolWork {
 public:
  explicit LeadRunProjectWork(SharedServicesRun run) : run_(std::move(run)) {}
  asio::awaitable<std::optional<std::vector<rt::WorkExecutionFact>>> read_work_requests() override {
    auto projection = co_await await_store_call(run_->plan.road, run_->plan.profile, run_->plan.work);
    if (!projection) co_return std::nullopt;
    co_return std::move(projection->executions);
  }
  asio::awaitable<std::optional<wl::ProjectScan>> scan_folder(std::string root) override {
    co_return co_await wl::scan_project_on(run_->plan.blocking, std::move(root));
  }

 private:
  SharedServicesRun run_;
};

// The read body's reach for one call: the admitted canvas's candidates and blocks through the run's block shell, the
// run's stop check, and the disclosure recorded as the Work's own input, named by the block and never its content.
// The records it loaded stay with it, so that what the read disclosed is noted against the record as it was read.
class LeadRunBlockReads final : public wl::BlockReadServices {
 public:
  LeadRunBlockReads(std::shared_ptr<wl::WorkRunHandle> run, wl::BlockShellPort& shell, ids::WorkId work,
                    std::shared_ptr<seams::LeadStoreCalls> store)
      : run_(std::move(run)), shell_(shell), work_(work), store_(std::move(store)) {}
  asio::awaitable<wl::BlockCandidates> list_block_candidates() override {
    auto candidates = co_await wl::list_admitted_block_candidates(run_->blocks, shell_, work_);
    if (!candidates) co_return std::move(candidates.error());
    co_return std::move(*candidates);
  }
  asio::awaitable<bool> wait_run_tool_gate() override { co_return co_await wl::check_run_may_continue(run_); }
  asio::awaitable<wl::BlockLoad> load_block_candidate(std::string id) override {
    wl::CurrentBlock current = co_await wl::fetch_current_block(shell_, work_, id);
    if (auto* text = std::get_if<std::string>(&current)) co_return std::move(*text);
    const auto* record = std::get_if<core::resources::ResourceRecord>(&current);
    const auto* object = record ? std::get_if<core::resources::content::Object>(&record->draft.content) : nullptr;
    if (object == nullptr) co_return wl::BlockSkip{};
    wl::CanvasBlock block{id, record->draft.title, record->revision, object->object.data};
    records_.insert_or_assign(std::move(id), *record);
    co_return block;
  }
  asio::awaitable<bool> record_block_disclosure(std::string block_id) override {
    constexpr auto kWorkInput = static_cast<std::uint8_t>(core::work::parts::WorkInputKindV1::Work);
    const auto refused = co_await store_->send_input(
        seams::RunInputItem{std::string(wl::kBlockDisclosureLabel), 1, kWorkInput, std::move(block_id)});
    if (refused) wl::emit_run_event(*run_, wl::run_event::CommitRefused{"input", *refused});
    co_return !refused;
  }
  const core::resources::ResourceRecord* record_of(std::string_view id) const {
    const auto found = records_.find(id);
    return found == records_.end() ? nullptr : &found->second;
  }

 private:
  std::shared_ptr<wl::WorkRunHandle> run_;
  wl::BlockShellPort& shell_;
  ids::WorkId work_;
  std::shared_ptr<seams::LeadStoreCalls> store_;
  std::map<std::string, core::resources::ResourceRecord, std::less<>> records_;
};

// The rows a disclosed read answered, noted in the run's block reads against the record it read: the edits may
// change only those rows, at that revision.
void note_disclosed_block_rows(wl::WorkRunHandle& run, const LeadRunBlockReads& reads, std::string_view answer) {
  const json disclosed = json::parse(answer, nullptr, false);
  if (!disclosed.is_object()) return;
  const auto id = disclosed.find("id");
  const auto offset = disclosed.find("offset");
  const auto returned = disclosed.find("returned");
  if (id == disclosed.end() || !id->is_string() || offset == disclosed.end() || !offset->is_number_unsigned() ||
      returned == disclosed.end() || !returned->is_number_unsigned()) {
    return;
  }
  if (const core::resources::ResourceRecord* record = reads.record_of(id->get_ref<const std::string&>())) {
    run.blocks.note_block_read(*record, offset->get<std::uint64_t>(), returned->get<std::uint64_t>());
  }
}

// What the block tools reach of the run's Work: its unsettled steps through the run's store road, and the person's
// canvas and blocks through the block shell.
class LeadRunBlockServices final : public wl::BlockToolServices {
 public:
  LeadRunBlockServices(SharedServicesRun run, std::shared_ptr<seams::LeadStoreCalls> store)
      : run_(std::move(run)),
        store_(std::move(store)),
        shell_(run_->plan.road, run_->plan.profile, run_->plan.executor) {}
  wl::BlockShellPort& shell() override { return shell_; }
  ids::WorkId work() const override { return run_->plan.work; }
  asio::awaitable<std::optional<std::vector<wl::UnsettledRunStep>>> prior_edit_outcomes() override {
    co_return co_await work_runtime::prior_edit_outcomes(run_->plan.road, run_->plan.profile, run_->plan.work);
  }
  asio::awaitable<ToolCallResult> read_block(json arguments, std::shared_ptr<wl::WorkRunHandle> run) override {
    LeadRunBlockReads reads(run, shell_, run_->plan.work, store_);
    wl::BlockRequestState state(run->blocks);
    const wl::BlockToolAnswer answer = co_await wl::run_block_tool(arguments.dump(), reads, state);
    if (!answer.disclosed) co_return tool_error_result(answer.text);
    // The person's own block is in the model's context from now on.
    wl::mark_private_read(*run);
    note_disclosed_block_rows(*run, reads, answer.text);
    co_return wl::tool_text_result(answer.text);
  }

 private:
  SharedServicesRun run_;
  std::shared_ptr<seams::LeadStoreCalls> store_;
  StoreBlockShell shell_;
};

// The sources of tools beside the lead's own catalogue: the part tool sets (the folder tools, offered while the run
// holds granted folders, their changes held for the person through the run's store; the connection tools once the
// program has set the connection helper up), then the lead's own (the personal tools where the run has the person's
// store; the project tool where the program gave the run a blocking pool to scan on), the block tools first.
std::vector<std::shared_ptr<wl::LeadToolProvider>> lead_run_tool_providers(SharedServicesRun run,
                                                                           std::shared_ptr<seams::LeadStoreCalls> store) {
  wl::RunToolSets sets;
  sets.block_tools = std::make_shared<wl::BlockToolProvider<>>(std::make_shared<LeadRunBlockServices>(run, store));
  sets.local_tools = std::make_shared<wl::LocalToolProvider>(store);
  if (auto connections = work_connections::connection_helper_state()) {
    sets.connection_tools = std::make_shared<LeadRunConnectionTools>(
        std::move(connections),
        work_connections::ConnectionRunFacts{run->plan.private_run, run->plan.profile.to_string()}, store,
        run->plan.work);
  }
  if (run->plan.blocking) {
    sets.project_tool = std::make_shared<wl::ProjectToolProvider>(store, std::make_shared<LeadRunProjectWork>(run));
  }
  if (run->plan.personal)
    sets.personal_tools = std::make_shared<LeadRunPersonalTools>(std::move(run), std::move(store));
  std::vector<std::shared_ptr<wl::LeadToolProvider>> providers = wl::part_tool_sets(sets);
  for (auto& provider : wl::lead_tool_sets(sets)) providers.push_back(std::move(provider));
  return providers;
}

}  // namespace

wl::LeadRunServices build_lead_run_services(LeadRunPlan plan) {
  auto run = std::make_shared<LeadServicesRun>(std::move(plan));
  const LeadRunPlan& p = run->plan;
  auto start = std::make_shared<LeadRunStartCalls>(run);
  LeadStoreRun store_run{p.profile, p.work, std::nullopt, std::nullopt, p.account};
  store_run.account.options.private_run = p.private_run;
  std::weak_ptr<LeadServicesRun> weak = run;
  auto store = std::make_shared<RunLeadStoreCalls>(
      p.road, store_run,
      [weak] {
        const auto shared = weak.lock();
        return shared ? lead_services_usage(*shared) : rt::WorkUsage{};
      },
      start, p.executor);
  auto canvas = std::make_shared<LeadRunCanvas>(run);
  auto replies = std::make_shared<LeadRunReplies>(canvas);
  // One list for what the model is offered and for what its calls reach, the parts' helpers' too.
  const std::vector<std::shared_ptr<wl::LeadToolProvider>> providers = lead_run_tool_providers(run, store);
  // The lead and its parts share one page road: one reader, one engine, one record of the searches made.
  std::optional<LeadPageRoad> pages = lead_services_pages(run);
  auto calls =
      std::make_shared<LeadRunDispatchCalls>(run, canvas, pages, lead_services_parts(run, canvas, providers, pages));
  auto dispatch = std::make_shared<wl::LeadToolDispatch<>>(std::move(calls), replies, providers);
  wl::LeadTurnSetup turn_setup = lead_services_turns(p, replies, std::move(dispatch), std::make_shared<LeadRunBudget>(run));
  turn_setup.tool_sources = providers;
  auto turns = std::make_shared<wl::LeadTurnLoop<>>(std::move(turn_setup));

  auto tools = std::make_shared<LeadRunTools>(run, std::make_shared<LeadRunStepSends>(run),
                                              std::make_shared<LeadRunOwnership>(run));
  std::shared_ptr<seams::PersonalMemory> memory;
  if (p.personal && !p.private_run) memory = std::make_shared<LeadRunMemory>(p.personal, p.profile);
  return wl::LeadRunServices{p.road.shell,    std::move(store), std::move(tools),
                             std::make_shared<wl::FileSystemRequestFolders>(), std::move(memory), std::move(turns),
                             p.road.clock};
}

}  // namespace nomvel::app::work_runtime
