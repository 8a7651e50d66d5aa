#include "nomvel/app/work_runtime/store_road.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/work_personal/personal_store.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::app::work_runtime {

namespace {

// Holds one admission unit for as long as the request lives: answered, refused or dropped, it goes back once.
class RunStoreAdmission {
 public:
  explicit RunStoreAdmission(std::shared_ptr<AppWorkerSet> workers) : workers_(std::move(workers)) {}
  ~RunStoreAdmission() { release_work_command_admission(workers_->work_admission); }
  RunStoreAdmission(const RunStoreAdmission&) = delete;
  RunStoreAdmission& operator=(const RunStoreAdmission&) = delete;

 private:
  std::shared_ptr<AppWorkerSet> workers_;
};

}  // namespace

std::shared_ptr<void> hold_work_command_admission(std::shared_ptr<AppWorkerSet> workers) {
  return std::make_shared<RunStoreAdmission>(std::move(workers));
}

WorkFailureV1 run_store_failure_of_code(std::uint8_t code) { return work_personal::personal_failure_of_code(code); }

std::string_view run_store_failure_name(WorkFailureV1 failure) {
  // The refusals of the store's checks are the same values under the same names.
  return core::work::to_string(static_cast<core::work::WorkRefusal>(failure));
}

std::expected<base::ReplyReceiver<RunStoreHeard>, WorkFailureV1> submit_run_store_request(
    const RunStoreServices& services, core::ids::ProfileId profile,
    const core::work::store::WorkStoreRequest& request) {
  const auto& workers = services.shell.workers();
  if (!workers || !services.answers) return std::unexpected(WorkFailureV1::Unavailable);
  if (!admit_work_command(workers->work_admission)) return std::unexpected(WorkFailureV1::Capacity);
  auto admission = hold_work_command_admission(workers);
  auto ends = base::make_reply<RunStoreHeard>(*services.clock);
  // A copy travels: a refused submission consumes it, and the caller may submit again.
  WorkStorePayload payload{request, profile, false, false, nullptr,
                           services.answers->requester(profile, std::move(ends.sender)), std::move(admission)};
  // A full mailbox is a full store road: the admission window tries again. A draining or closed one never takes it.
  const auto refused = submit_work_store_request(
      services.shell, std::make_shared<WorkStoreEnvelope>(WorkRequestSender::WorkRuntime, std::move(payload)));
  if (refused) return std::unexpected(*refused == PushOutcome::Full ? WorkFailureV1::Capacity : WorkFailureV1::Shutdown);
  return std::move(ends.receiver);
}

std::expected<core::work::store::WorkStoreReply, WorkFailureV1> run_store_reply_of(
    core::ids::ProfileId profile, std::expected<RunStoreHeard, ChannelWaitEnd> heard, RunStoreProfileCheck check) {
  // A command may still be applied after its answer was given up: the outcome is unknown, never a refusal.
  if (!heard) return std::unexpected(WorkFailureV1::OutcomeUnknown);
  if (heard->refused) return std::unexpected(run_store_failure_of_code(*heard->refused));
  if (!heard->reply) return std::unexpected(WorkFailureV1::OutcomeUnknown);
  if (check == RunStoreProfileCheck::Served && heard->profile != profile) return std::unexpected(WorkFailureV1::ProfileUnavailable);
  if (const auto* refused = std::get_if<core::work::store::reply::Refused>(&*heard->reply)) {
    return std::unexpected(static_cast<WorkFailureV1>(refused->refusal));
  }
  return std::move(*heard->reply);
}

std::expected<std::vector<core::work::WorkSiteEntryV1>, WorkFailureV1> run_site_answers_of(
    core::ids::ProfileId profile, std::expected<RunStoreHeard, ChannelWaitEnd> heard) {
  if (!heard) return std::unexpected(WorkFailureV1::Unavailable);
  if (heard->refused) return std::unexpected(run_store_failure_of_code(*heard->refused));
  if (heard->reply) {
    if (const auto* refused = std::get_if<core::work::store::reply::Refused>(&*heard->reply)) {
      return std::unexpected(static_cast<WorkFailureV1>(refused->refusal));
    }
  }
  // Another profile's list is never handed on, not even to be compared.
  if (!heard->sites || heard->profile != profile) return std::unexpected(WorkFailureV1::Invalid);
  return std::move(*heard->sites);
}

bool run_claim_landed(const core::work::runtime::WorkRuntimeProjection& projection, const RunClaimStart& start,
                      core::work::ids::WorkRuntimeSessionId owner) {
  if (!start.execution || projection.work.id != start.work || projection.work.profile != start.profile) return false;
  const auto& execution = *start.execution;
  const bool owned = std::ranges::find(projection.owners, core::work::runtime::WorkExecutionOwnership{
                                                              execution, owner}) != projection.owners.end();
  return owned && std::ranges::any_of(projection.executions, [&](const auto& fact) { return fact.id == execution; });
}

bool run_execution_ended(core::work::runtime::WorkExecutionStatus status) {
  return !core::work::runtime::execution_is_live(status);
}

bool run_execution_ended_in(const core::work::runtime::WorkRuntimeProjection& work,
                            core::work::ids::WorkExecutionId execution) {
  const auto fact = std::ranges::find(work.executions, execution, &core::work::runtime::WorkExecutionFact::id);
  return fact != work.executions.end() && run_execution_ended(fact->status);
}

bool shrink_run_fact(core::work::WorkRunSettlement& change) {
  auto* settled = std::get_if<core::work::settlement::StepSettled>(&change);
  if (settled == nullptr || settled->status != core::work::runtime::WorkStepStatus::Succeeded) return false;
  settled->status = core::work::runtime::WorkStepStatus::Failed;
  settled->artifacts.clear();
  settled->evidence.reset();
  settled->page.reset();
  settled->note = std::string(work_lead::kTooLargeNote);
  return true;
}

}  // namespace nomvel::app::work_runtime
