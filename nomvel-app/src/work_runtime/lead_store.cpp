/*
 * Translates between the stored state of a Work and what the lead's loop reads and writes. Free
 * functions flatten a projection into the account text, the authored entry and a numbered
 * snapshot, while the loop's writes become settlements that go through one commit. Both classes
 * find the run by the ids in run_: a successful begin_run fills in the execution and attempt for
 * RunLeadStoreCalls, and calls that need a missing id refuse or answer empty. State is read from
 * the store again for each question and not cached here. Calls with no store work of their own
 * pass straight to rest_.
 */
#include "nomvel/app/work_runtime/lead_store.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <limits>
#include <utility>
#include <variant>

#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/work_agent_reads/unresolved_sites.hpp"
#include "nomvel/app/work_lead/canvas_views.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::app::work_runtime {

namespace {

namespace seams = work_lead::seams;
namespace rt = core::work::runtime;
namespace ids = core::work::ids;

// The seam's step states: 0 planned, 1 running, 2 waiting for the person; settled ones from 3 in the store's order.
std::uint8_t lead_store_step_state(const rt::WorkStepFact& step) {
  // The seam's number is the enum value plus 2, so a status with value 1 arrives as 3. Reordering
  // WorkStepStatus therefore changes what the lead reads.
  if (step.status != rt::WorkStepStatus::Running) return static_cast<std::uint8_t>(2 + static_cast<int>(step.status));
  const auto* ask = std::get_if<rt::step_kind::Ask>(&step.kind);
  // Only a running Ask without an answer waits for the person. Once answered it counts as running
  // again, even before the step settles.
  return ask != nullptr && !ask->answer ? 2 : 1;
}

// The lead's outcome as the attempt's status: a run its lead finished (the loop's own end code, 1), a completed and
// a partly delivered run succeeded, a stop is a cancellation, anything else failed.
rt::WorkAttemptStatus lead_store_attempt_status(std::uint8_t outcome) {
  switch (outcome) {
    case 0:
    case work_lead::kLeadRunFinished:
    case 4: return rt::WorkAttemptStatus::Succeeded;
    case work_lead::kLeadStopped: return rt::WorkAttemptStatus::Cancelled;
    // An outcome code added to the loop lands here as a failure until it gets a case above.
    default: return rt::WorkAttemptStatus::Failed;
  }
}

// The code is the enum's bare number. Success is told by an empty optional in the callers, so no
// number is set aside for it.
std::uint8_t lead_store_code(WorkFailureV1 failure) { return static_cast<std::uint8_t>(failure); }

// The entry a run's begin command made: approved for the person's agent run, with no attempt yet.
bool lead_store_pending(const rt::WorkExecutionFact& execution) {
  // All three conditions must hold. As soon as an attempt is recorded the entry stops being
  // pending, and lead_authored_work then treats it as an earlier turn.
  return execution.authorization == rt::WorkExecutionAuthorization::UserDirectedAgent &&
         execution.status == rt::WorkExecutionStatus::Approved && execution.attempts.empty();
}

}  // namespace

// Describes the Work from the point of view of its first pending execution. With none pending, the
// text is built without a current execution and the request falls back to the objective.
std::string lead_account_text(const rt::WorkRuntimeProjection& work, const LeadAccountInputs& account) {
  const auto pending = std::ranges::find_if(work.executions, lead_store_pending);
  // The iterator may be the end, so later code tests current before it dereferences pending.
  const std::optional<ids::WorkExecutionId> current =
      pending == work.executions.end() ? std::nullopt : std::optional(pending->id);
  lookup::WorkLeadState state;
  state.executions = work.executions;
  for (const work_agent_reads::UnresolvedSite& site : work_agent_reads::collect_unresolved_sites(work)) {
    // The need crosses over by its number, so the two enums have to keep the same numbering.
    state.unresolved_sites.push_back({site.site, static_cast<lookup::UnresolvedSiteKind>(site.need)});
  }
  state.canvas_listing =
      work_lead::list_canvas_objects_for_lead(work_lead::collect_canvas_entries(work.executions, current));
  // The request is the one the execution was approved for; before any, the Work's objective.
  const std::string& request = current && pending->spec.request ? *pending->spec.request : work.work.objective;
  lookup::LeadLookupInputs inputs;
  inputs.request = request;
  // The inputs borrow state, the attachments and the tabs by pointer. They have to stay alive and
  // unmoved until describe_work_for_lead returns.
  inputs.state = &state;
  if (current) inputs.current = *current;
  inputs.attachments = &account.attachments;
  inputs.tabs = &account.tabs;
  inputs.options = account.options;
  return lookup::describe_work_for_lead(inputs);
}

seams::AuthoredWork lead_authored_work(const rt::WorkRuntimeProjection& work, const LeadAccountInputs& account) {
  seams::AuthoredWork authored;
  authored.work = work.work.id;
  authored.lead_text = lead_account_text(work, account);
  authored.pending_entry = std::ranges::any_of(work.executions, lead_store_pending);
  // Executions in any status count here, the pending one included; a single title is enough.
  authored.named_object =
      std::ranges::any_of(work.executions, [](const rt::WorkExecutionFact& e) { return e.title.has_value(); });
  // The sites the person let earlier requests open count as named in this one.
  std::vector<work_lead::EarlierTurnRecord> earlier;
  for (const rt::WorkExecutionFact& execution : work.executions) {
    // The pending entry is the request being worked on now, so its questions are not earlier ones.
    if (lead_store_pending(execution)) continue;
    // The record is added before the steps are looked at, so a turn without questions still leaves
    // an empty one. Three executions with one pending give two records, in the projection's order.
    work_lead::EarlierTurnRecord& record = earlier.emplace_back();
    for (const rt::WorkStepFact& step : execution.steps) {
      if (const auto* ask = std::get_if<rt::step_kind::Ask>(&step.kind)) record.questions.push_back(*ask);
    }
  }
  authored.allowed_site_answers = work_lead::earlier_allowed_texts(earlier);
  return authored;
}

// Flattens one execution into the lists the lead compares against. Empty means the Work holds no
// such execution; a missing attempt only leaves terminal_recorded at its default.
std::optional<seams::WorkSnapshot> lead_work_snapshot(const rt::WorkRuntimeProjection& work,
                                                      ids::WorkExecutionId execution,
                                                      std::optional<ids::WorkAttemptId> attempt) {
  const auto found = std::ranges::find(work.executions, execution, &rt::WorkExecutionFact::id);
  if (found == work.executions.end()) return std::nullopt;
  seams::WorkSnapshot snapshot;
  // Every ended status collapses into 5, while a live one keeps its enum number. A live status
  // numbered 5 could not be told from an ended run.
  snapshot.run_state = run_execution_ended(found->status) ? 5 : static_cast<std::uint8_t>(found->status);
  if (attempt) {
    const auto own = std::ranges::find(found->attempts, *attempt, &rt::WorkAttemptFact::id);
    // An attempt the store does not list reads as not recorded, the same as one that is still
    // running.
    snapshot.terminal_recorded = own != found->attempts.end() && own->status != rt::WorkAttemptStatus::Running;
  }
  for (const rt::WorkStepFact& step : found->steps) {
    snapshot.steps.push_back({step.id, lead_store_step_state(step)});
    if (const auto* ask = std::get_if<rt::step_kind::Ask>(&step.kind)) {
      // The second value says the question is closed. A cancelled question is closed without an
      // answer, so the answer alone cannot show whether anyone is still waiting for it.
      snapshot.questions.push_back({step.id, ask->answer.has_value() || step.status != rt::WorkStepStatus::Running,
                                    ask->answer, ask->prompt, ask->choice, ask->options, ask->purpose});
    } else if (const auto* confirm = std::get_if<rt::step_kind::Confirm>(&step.kind)) {
      snapshot.decisions.push_back({step.id, confirm->confirm.decision});
    } else if (const auto* steer = std::get_if<rt::step_kind::Steer>(&step.kind)) {
      snapshot.person_additions.emplace_back(step.id.to_string(), steer->text);
    } else if (const auto decision = rt::step_file_decision(step.kind)) {
      snapshot.changes.push_back({step.id, *decision});
    }
  }
  for (const rt::WorkFileRecordV1& record : found->file_evidence) {
    // A record without a digest gives nothing to compare a file with, so it is left out instead of
    // being passed on as an empty value.
    if (!record.file.digest.empty()) snapshot.file_digests.push_back({record.file.path, record.file.digest});
  }
  for (const rt::WorkFolderApprovalV1& approval : found->folder_approvals) {
    snapshot.folder_approvals.push_back(approval.root);
  }
  using core::work::parts::WorkPartStateV1;
  // The search runs from the newest step back, so if the second, fifth and seventh steps name the
  // same part, the seventh step's id is used.
  for (const auto& part : found->parts) {
    // A part is settled through its latest step; one no step names yet has nothing the lead could settle.
    const auto step = std::ranges::find(found->steps.rbegin(), found->steps.rend(), std::optional(part.id),
                                        &rt::WorkStepFact::part);
    if (step == found->steps.rend()) continue;
    // A waiting part is open as well as waiting, so the two flags pushed below are not exclusive.
    const bool open = part.state == WorkPartStateV1::Planned || part.state == WorkPartStateV1::Running ||
                      part.state == WorkPartStateV1::Waiting;
    snapshot.parts.push_back(
        {step->id, part.id, open, part.state == WorkPartStateV1::Waiting, part.summary.has_value()});
  }
  snapshot.objects = found->artifacts.size();
  return snapshot;
}

RunLeadStoreCalls::RunLeadStoreCalls(RunStoreServices services, LeadStoreRun run, RunUsage usage,
                                     std::shared_ptr<seams::LeadStoreCalls> rest, asio::any_io_executor executor)
    : services_(std::move(services)),
      run_(std::move(run)),
      usage_(std::move(usage)),
      rest_(std::move(rest)),
      executor_(std::move(executor)) {}

// Preparing the context and building the command stay with rest_; this class takes over once there
// is a receipt to wait on.
std::expected<seams::LeadRunContext, std::uint8_t> RunLeadStoreCalls::prepare_run_context(
    const seams::LeadContextSelection& selection) {
  return rest_->prepare_run_context(selection);
}

std::expected<std::unique_ptr<WorkCommandRecord>, std::uint8_t> RunLeadStoreCalls::build_authoring_command() {
  return rest_->build_authoring_command();
}

WorkCommandPreparation& RunLeadStoreCalls::preparation() { return rest_->preparation(); }

// Returns the receiving end at once and waits for the store in a detached coroutine. The reply
// carries either a refusal code or the authored Work, and neither if the Work could not be read
// back.
base::ReplyReceiver<seams::AuthoringReply> RunLeadStoreCalls::authoring_reply(WorkCommandReceipt& receipt) {
  auto [sender, receiver] = base::make_reply<seams::AuthoringReply>(*services_.clock);
  auto* own = dynamic_cast<RunAuthoringReceipt*>(&receipt);
  auto answers = own != nullptr ? own->take_reply() : std::nullopt;
  // A receipt of another kind, or one already waited on, has no answer to wait for: the reply end closes at once.
  if (!answers) return std::move(receiver);
  // The lambda captures nothing and gets its values as parameters, which live in the coroutine
  // frame. Captures would die with the temporary lambda while the coroutine is still suspended,
  // and using this would tie it to the object's lifetime.
  asio::co_spawn(
      executor_,
      [](RunStoreServices services, core::ids::ProfileId profile, core::work::ids::WorkId work,
         base::ReplyReceiver<AuthoringAnswer> answers, base::ReplySender<seams::AuthoringReply> sender,
         LeadAccountInputs account) -> asio::awaitable<void> {
        auto view = co_await await_authoring_receipt(profile, answers, work_lead::kAuthoringReplyLimit);
        // No receipt: whether the command was applied is unknown, so the lead hears no reply.
        if (!view) co_return;
        // The store's refusal changed nothing: it goes back as its code.
        if (const auto* refused = std::get_if<ipc::work::work_reply::Error>(&view->reply)) {
          sender.send(seams::AuthoringReply{work, std::nullopt, lead_store_code(refused->error)});
          co_return;
        }
        const auto* applied = std::get_if<ipc::work::work_reply::AuthoringApplied>(&view->reply);
        // A reply of any other kind is treated like a missing receipt: nothing is sent.
        if (applied == nullptr) co_return;
        seams::AuthoringReply reply{applied->receipt.work, std::nullopt, std::nullopt};
        // The projection is read only after the receipt has arrived, so that it can show the
        // change just applied.
        auto projection = co_await await_store_call(services, profile, applied->receipt.work);
        // If this read fails the command has still been applied, so the reply goes out with the
        // Work's id and no authored part, and must not be turned into a refusal.
        if (projection) {
          seams::AuthoredWork authored = lead_authored_work(*projection, account);
          authored.record = nomvel::json::write(applied->receipt);
          reply.authored = std::move(authored);
        }
        sender.send(std::move(reply));
      }(services_, own->profile(), run_.work, std::move(*answers), std::move(sender), run_.account),
      asio::detached);
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(receiver);
}

asio::awaitable<std::expected<seams::BegunRun, std::uint8_t>> RunLeadStoreCalls::begin_run(
    std::optional<std::int64_t> deadline_ms) {
  auto begun = co_await rest_->begin_run(deadline_ms);
  // The ids are kept only on success. They are what lets send_input, close_step and send_terminal
  // get past their Invalid check.
  if (begun) {
    run_.execution = begun->execution;
    run_.attempt = begun->attempt;
  }
  co_return begun;
}

// Empty covers three cases: no execution yet, a failed read, and an execution the Work does not
// list.
asio::awaitable<std::optional<seams::WorkSnapshot>> RunLeadStoreCalls::read_work_snapshot() {
  if (!run_.execution) co_return std::nullopt;
  auto projection = co_await await_store_call(services_, run_.profile, run_.work);
  if (!projection) co_return std::nullopt;
  co_return lead_work_snapshot(*projection, *run_.execution, run_.attempt);
}

// The shared write path of send_input, close_step and send_terminal. An empty result means the
// change was committed; applied may be null and is written only on success.
asio::awaitable<std::optional<std::uint8_t>> RunLeadStoreCalls::commit(
    core::work::WorkRunSettlement change, std::optional<core::work::WorkRevision>* applied) {
  auto committed = co_await commit_run_fact(services_, run_.profile, run_.work, std::move(change));
  if (!committed) co_return lead_store_code(committed.error());
  if (applied != nullptr) *applied = *committed;
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::uint8_t>> RunLeadStoreCalls::send_input(seams::RunInputItem input) {
  using core::work::parts::WorkInputKindV1;
  // The kind is checked while it is still a plain number, because the cast below would accept a
  // value the enum does not name.
  if (!run_.execution || !run_.attempt || input.kind > static_cast<std::uint8_t>(WorkInputKindV1::Work)) {
    co_return lead_store_code(WorkFailureV1::Invalid);
  }
  core::work::parts::WorkInputFactV1 fact;
  fact.kind = static_cast<WorkInputKindV1>(input.kind);
  fact.label = std::move(input.label);
  // Counts are capped before narrowing: 70000 is stored as 65535, where a bare cast would wrap to
  // 4464.
  fact.count = static_cast<std::uint16_t>(std::min<std::uint32_t>(input.count, std::numeric_limits<std::uint16_t>::max()));
  fact.reference = std::move(input.reference);
  co_return co_await commit(core::work::settlement::InputRecorded{*run_.execution, *run_.attempt, std::move(fact)});
}

asio::awaitable<std::optional<std::uint8_t>> RunLeadStoreCalls::close_step(ids::WorkStepId step, std::string) {
  // The store stamps the settle time of its own clock; the lead's wall time is not a field of the record.
  if (!run_.execution || !run_.attempt) co_return lead_store_code(WorkFailureV1::Invalid);
  // Whether the closed step carries a usage depends on its kind, which only the stored run knows.
  auto projection = co_await await_store_call(services_, run_.profile, run_.work);
  // A failed read reports its own code, while a missing execution or step reports NotFound.
  if (!projection) co_return lead_store_code(projection.error());
  const auto execution = std::ranges::find(projection->executions, *run_.execution, &rt::WorkExecutionFact::id);
  if (execution == projection->executions.end()) co_return lead_store_code(WorkFailureV1::NotFound);
  const auto stored = std::ranges::find(execution->steps, step, &rt::WorkStepFact::id);
  if (stored == execution->steps.end()) co_return lead_store_code(WorkFailureV1::NotFound);
  core::work::settlement::StepSettled settled;
  settled.execution = *run_.execution;
  settled.attempt = *run_.attempt;
  settled.step = step;
  settled.status = rt::WorkStepStatus::Cancelled;
  // A step stopped before it finished has used nothing of its own; what the run used is on its attempt.
  if (rt::step_settles_with_usage(stored->kind)) settled.usage = rt::WorkUsage{};
  co_return co_await commit(std::move(settled));
}

asio::awaitable<std::optional<std::string>> RunLeadStoreCalls::write_run_end() { return rest_->write_run_end(); }

asio::awaitable<seams::StoreAnswer> RunLeadStoreCalls::send_terminal(bool, std::uint8_t outcome) {
  if (!run_.execution || !run_.attempt) co_return seams::StoreAnswer{lead_store_code(WorkFailureV1::Invalid), {}};
  core::work::settlement::AttemptSettled settled;
  settled.execution = *run_.execution;
  settled.attempt = *run_.attempt;
  settled.status = lead_store_attempt_status(outcome);
  // The usage is asked for here, after the id check, so the attempt is settled with the figures of
  // this moment.
  settled.usage = usage_();
  std::optional<core::work::WorkRevision> applied;
  if (auto refused = co_await commit(std::move(settled), &applied)) co_return seams::StoreAnswer{refused, {}};
  // commit has filled applied whenever it returns no refusal, so the revision is present here.
  co_return seams::StoreAnswer{std::nullopt, std::to_string(applied->value())};
}

asio::awaitable<void> RunLeadStoreCalls::record_question_expiry(ids::WorkStepId question) {
  return rest_->record_question_expiry(question);
}

std::unique_ptr<seams::WorkChangeSubscription> RunLeadStoreCalls::subscribe_work_changes() {
  return rest_->subscribe_work_changes();
}

void RunLeadStoreCalls::set_run_status(std::uint8_t code) { rest_->set_run_status(code); }

void RunLeadStoreCalls::move_run_deadline(std::chrono::steady_clock::duration waited) {
  rest_->move_run_deadline(waited);
}

asio::awaitable<seams::StoreAdmissionAnswer> RunStepStoreRoad::try_store_admission() {
  const auto& workers = services_.shell.workers();
  // Missing workers or answers is a refusal, not a reason to retry; RetryLater is kept for a road
  // that is merely full.
  if (!workers || !services_.answers) {
    co_return seams::StoreAdmissionAnswer{seams::StoreAdmissionState::Refused,
                                          std::string(run_store_failure_name(WorkFailureV1::Unavailable))};
  }
  // Only a look at the road: the command that follows takes its own unit when it is sent, and a full road there is
  // tried again within its own admission window.
  if (!admit_work_command(workers->work_admission)) {
    co_return seams::StoreAdmissionAnswer{seams::StoreAdmissionState::RetryLater, {}};
  }
  // The unit taken by the look is given back at once, with no suspension in between. Keeping it
  // would shrink the road by one on every look and leave less room for the command itself.
  release_work_command_admission(workers->work_admission);
  co_return seams::StoreAdmissionAnswer{};
}

asio::awaitable<std::optional<std::vector<seams::RunStepView>>> RunStepStoreRoad::read_run_state() {
  if (!run_.execution) co_return std::nullopt;
  auto projection = co_await await_store_call(services_, run_.profile, run_.work);
  if (!projection) co_return std::nullopt;
  const auto fact = std::ranges::find(projection->executions, *run_.execution, &rt::WorkExecutionFact::id);
  // Empty means the run could not be read. A run that has no steps yet returns an empty list
  // instead.
  if (fact == projection->executions.end()) co_return std::nullopt;
  std::vector<seams::RunStepView> steps;
  steps.reserve(fact->steps.size());
  for (const rt::WorkStepFact& step : fact->steps) {
    const bool settled = step.status != rt::WorkStepStatus::Running;
    // The third value only tells running (0) from settled (1). The raw status travels in the pair
    // after it, so a reader can still tell the settled statuses apart.
    steps.push_back(seams::RunStepView{
        step.id, step.kind, static_cast<std::uint8_t>(settled ? 1 : 0), {static_cast<std::uint64_t>(step.status), 0}});
  }
  co_return steps;
}

// Searches the whole Work and not just the current execution, so it needs no execution id. A
// failed read gives an empty result.
asio::awaitable<std::optional<seams::StoredSource>> RunStepStoreRoad::read_stored_source(ids::WorkArtifactId read,
                                                                                         std::uint16_t item) {
  auto projection = co_await await_store_call(services_, run_.profile, run_.work);
  if (!projection) co_return std::nullopt;
  co_return work_lead::stored_source_in_work(*projection, read, item);
}

asio::awaitable<seams::StoreCommandAnswer> RunStepStoreRoad::submit_suspension(ids::WorkCommandId, std::int64_t) {
  // The store keeps no state for a run waiting on the person: the run's status word says it waits, and the step
  // settles with its waiting text. Cancelling the execution instead would end a run the person may still answer, so
  // the suspension only confirms that the Work still holds the run live.
  if (!run_.execution) co_return seams::StoreCommandAnswer::Gone;
  auto projection = co_await await_store_call(services_, run_.profile, run_.work);
  if (!projection) {
    // Only NotFound proves that the Work is gone. After any other failure the run may still be
    // live, so the answer is Conflict.
    co_return projection.error() == WorkFailureV1::NotFound ? seams::StoreCommandAnswer::Gone
                                                            : seams::StoreCommandAnswer::Conflict;
  }
  const auto fact = std::ranges::find(projection->executions, *run_.execution, &rt::WorkExecutionFact::id);
  if (fact == projection->executions.end() || run_execution_ended(fact->status)) {
    co_return seams::StoreCommandAnswer::Gone;
  }
  co_return seams::StoreCommandAnswer::Done;
}

}  // namespace nomvel::app::work_runtime
