#pragma once
// The Work lead's store calls on the run's store road. The reads of the run's own entry are projection reads; the
// inputs, step closes and the terminal write are run facts committed against the revision just read; the authoring
// command's reply is the receipt wait of the command sent for the run's profile, with the authored Work read back.
// What the road does not serve yet is asked of the calls the adapter is given for the rest.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/lookup/lead_lookup.hpp"
#include "nomvel/app/work_lead/seams/step_execution.hpp"
#include "nomvel/app/work_lead/seams/store_road.hpp"
#include "nomvel/app/work_runtime/authoring_receipt.hpp"
#include "nomvel/app/work_runtime/store_road.hpp"
#include "nomvel/core/work/projection.hpp"

namespace nomvel::app::work_runtime {

// The receipt of an authoring command sent for a run: the reply end its storage side answers, and the profile the
// command was sent for.
class RunAuthoringReceipt final : public WorkCommandReceipt {
 public:
  RunAuthoringReceipt(core::ids::ProfileId profile, base::ReplyReceiver<AuthoringAnswer> reply)
      : profile_(profile), reply_(std::move(reply)) {}
  core::ids::ProfileId profile() const { return profile_; }
  // The reply end, the first time only: the wait owns it, so that the receipt may end while the wait goes on.
  std::optional<base::ReplyReceiver<AuthoringAnswer>> take_reply() { return std::exchange(reply_, std::nullopt); }

 private:
  core::ids::ProfileId profile_;
  std::optional<base::ReplyReceiver<AuthoringAnswer>> reply_;
};

// What the lead's account of the Work is told beside the Work as stored: what the person attached and has open, as
// the run's context admitted it, and the run's options.
struct LeadAccountInputs {
  std::vector<lookup::LeadAttachment> attachments;
  std::vector<lookup::LeadOpenTab> tabs;
  lookup::LeadRunOptions options;
};

// Which run of which Work the calls are for. The execution and its attempt are learnt from the begin command's
// answer when the run is begun through these calls.
struct LeadStoreRun {
  core::ids::ProfileId profile;
  core::work::ids::WorkId work;
  std::optional<core::work::ids::WorkExecutionId> execution;
  std::optional<core::work::ids::WorkAttemptId> attempt;
  LeadAccountInputs account = {};
};

// The lead's account of the Work for the request its begin command made (the approved execution with no attempt
// yet): that request, the earlier ones, the sites left unresolved, the canvas, and `account`'s attachments, tabs and
// options.
std::string lead_account_text(const core::work::runtime::WorkRuntimeProjection& work, const LeadAccountInputs& account);

// The Work as the run reads it once its begin command was applied (all but the record): whether its run's entry is
// pending, whether the Work already has a name (an earlier request's finish gave it one), the sites the person
// allowed in earlier requests' questions, and the lead's account.
work_lead::seams::AuthoredWork lead_authored_work(const core::work::runtime::WorkRuntimeProjection& work,
                                                  const LeadAccountInputs& account);

// The run's own entry as the lead reads it; nothing when the projection holds no such execution.
std::optional<work_lead::seams::WorkSnapshot> lead_work_snapshot(const core::work::runtime::WorkRuntimeProjection& work,
                                                                 core::work::ids::WorkExecutionId execution,
                                                                 std::optional<core::work::ids::WorkAttemptId> attempt);

class RunLeadStoreCalls final : public work_lead::seams::LeadStoreCalls {
 public:
  // What the run has used so far, for the records that settle it.
  using RunUsage = std::function<core::work::runtime::WorkUsage()>;
  // `rest` answers the calls the road does not serve; `executor` runs the receipt waits.
  RunLeadStoreCalls(RunStoreServices services, LeadStoreRun run, RunUsage usage,
                    std::shared_ptr<work_lead::seams::LeadStoreCalls> rest, asio::any_io_executor executor);

  std::expected<work_lead::seams::LeadRunContext, std::uint8_t> prepare_run_context(
      const work_lead::seams::LeadContextSelection& selection) override;
  std::expected<std::unique_ptr<WorkCommandRecord>, std::uint8_t> build_authoring_command() override;
  WorkCommandPreparation& preparation() override;
  base::ReplyReceiver<work_lead::seams::AuthoringReply> authoring_reply(WorkCommandReceipt& receipt) override;
  asio::awaitable<std::expected<work_lead::seams::BegunRun, std::uint8_t>> begin_run(
      std::optional<std::int64_t> deadline_ms) override;

  asio::awaitable<std::optional<work_lead::seams::WorkSnapshot>> read_work_snapshot() override;
  asio::awaitable<std::optional<std::uint8_t>> send_input(work_lead::seams::RunInputItem input) override;
  asio::awaitable<std::optional<std::uint8_t>> close_step(core::work::ids::WorkStepId step,
                                                          std::string ended_ms) override;
  asio::awaitable<std::optional<std::string>> write_run_end() override;
  asio::awaitable<work_lead::seams::StoreAnswer> send_terminal(bool with_result, std::uint8_t outcome) override;
  asio::awaitable<void> record_question_expiry(core::work::ids::WorkStepId question) override;
  std::unique_ptr<work_lead::seams::WorkChangeSubscription> subscribe_work_changes() override;
  void set_run_status(std::uint8_t code) override;
  void move_run_deadline(std::chrono::steady_clock::duration waited) override;

  const LeadStoreRun& run() const { return run_; }

 private:
  // Commits a fact of the begun run; the refusal's code, or `Invalid` before the run is begun.
  asio::awaitable<std::optional<std::uint8_t>> commit(core::work::WorkRunSettlement change,
                                                      std::optional<core::work::WorkRevision>* applied = nullptr);

  RunStoreServices services_;
  LeadStoreRun run_;
  RunUsage usage_;
  std::shared_ptr<work_lead::seams::LeadStoreCalls> rest_;
  asio::any_io_executor executor_;
};

// The run handle's own road to the store: its admission, the run's recorded steps and kept sources read from the
// Work's projection, and the suspension, which the store keeps no state for: it answers whether the run is still
// live in the Work.
class RunStepStoreRoad final : public work_lead::seams::RunStoreRoad {
 public:
  RunStepStoreRoad(RunStoreServices services, LeadStoreRun run)
      : services_(std::move(services)), run_(std::move(run)) {}

  asio::awaitable<work_lead::seams::StoreAdmissionAnswer> try_store_admission() override;
  asio::awaitable<std::optional<std::vector<work_lead::seams::RunStepView>>> read_run_state() override;
  asio::awaitable<std::optional<work_lead::seams::StoredSource>> read_stored_source(
      core::work::ids::WorkArtifactId read, std::uint16_t item) override;
  asio::awaitable<work_lead::seams::StoreCommandAnswer> submit_suspension(core::work::ids::WorkCommandId command,
                                                                          std::int64_t wall_ms) override;

 private:
  RunStoreServices services_;
  LeadStoreRun run_;
};

}  // namespace nomvel::app::work_runtime
