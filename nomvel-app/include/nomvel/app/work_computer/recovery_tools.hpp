#pragma once
// The person-approved flows of `move_file` and `trash`, and the `recoveries` listing and `restore_saved` of the
// receipts such changes leave. Each flow plans first (nothing recorded when planning fails), records a step the
// person decides on, asks the run whether it stops, and only then hands the change to a blocking file operation and
// waits for it with a deadline. This build plans nothing, loads no receipts and prepares no restore: each answers
// `RecoverableChangesUnavailable`, so the dispatch's calls end there; the seams hand a plan, a loader or an operation
// in.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "nomvel/app/work_computer/context.hpp"
#include "nomvel/app/work_files/changes.hpp"
#include "nomvel/app/work_files/recovery.hpp"
#include "nomvel/app/work_files/recovery_wait.hpp"
#include "nomvel/app/work_lead/local_tools.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::app::work_computer {

inline constexpr std::string_view kRecoveryStoppedText = "The run stopped";
inline constexpr std::string_view kRecoveryStoppedNote = "Stopped before the file change";
inline constexpr std::string_view kRecoveryDeclinedText = "The person declined this change. Do not repeat it unchanged.";
inline constexpr std::string_view kRecoveryDeclinedNote = "Declined by the person";
inline constexpr std::string_view kRecoveryStepNotRecorded = work_lead::kLocalStepNotRecordedText;
inline constexpr std::string_view kRecoveryStorageText = "Recovery storage is not available for this run";
inline constexpr std::string_view kNoRecoveryReceiptsText = "No retained recovery receipts in the current folders.";
inline constexpr std::string_view kRestoreJournalNote =
    " The recovery receipt could not be updated; the existing file will not be overwritten.";
inline constexpr std::size_t kRecoveryListingBytes = 16'384;
inline constexpr std::size_t kRecoveryLineAllowance = 240;

// One change a receipt records.
struct RecoveryReceipt {
  std::string receipt;
  std::string path;  // canonical, where the file was before the change
  std::optional<std::string> destination;  // a move's
  bool trash_confirmed = false;
  bool move_confirmed = false;
  bool backup_acknowledged = false;
};

// A restore: the saved text written back as a new file, with the step it is recorded as.
struct RestorePlan {
  std::string receipt;
  std::string canonical;
  work_files::PreparedFileChange change;  // no expected digest: the path must hold no file
  ToolStepDetail detail;
  PendingChangeRecord proposal;
};

// This build: `RecoverableChangesUnavailable`.
std::expected<std::vector<RecoveryReceipt>, work_files::FileChangeError> load_recovery_receipts(
    const std::string& scope, const ComputerToolContext& context);
std::expected<RestorePlan, work_files::FileChangeError> prepare_restore(const std::string& scope,
                                                                       const ComputerToolContext& context,
                                                                       const std::string& receipt);
// Marks a restored receipt: `RecoverableChangesUnavailable` without a recovery root, `JournalUnverified` with one.
work_files::FileChangeError check_recovery_journal();

// What the person sees of a planned change.
PendingChangeRecord trash_proposal_record(const work_files::TrashPlan& plan);
PendingChangeRecord move_proposal_record(const work_files::MovePlan& plan);

// The receipts in the loader's order, each line while the text so far with its paths and 240 bytes stays within
// 16 KiB, then the count of those left out.
std::string recovery_listing_text(const ComputerToolContext& context, const std::vector<RecoveryReceipt>& receipts);

// Where the flows plan, load, prepare and start; the built ones unless a test hands its own in.
struct RecoveryToolSeams {
  std::function<std::expected<work_files::RecoverablePlan, work_files::FileChangeError>(
      const work_files::RecoverableChangeRequest&)>
      prepare = work_files::prepare_recoverable_change;
  std::function<std::expected<std::vector<RecoveryReceipt>, work_files::FileChangeError>(
      const std::string&, const ComputerToolContext&)>
      load = load_recovery_receipts;
  std::function<std::expected<RestorePlan, work_files::FileChangeError>(
      const std::string&, const ComputerToolContext&, const std::string&)>
      restore = prepare_restore;
  std::function<std::expected<std::shared_ptr<work_files::RecoverableJoin>, work_files::FileChangeError>(
      work_files::RecoverableOperation)>
      start;
};
// Operations start on `blocking` with the process's file-operation slots.
RecoveryToolSeams built_recovery_tool_seams(asio::any_io_executor blocking);

// "The run stopped", whatever finishing the step as stopped answers.
asio::awaitable<ToolCallResult> finish_stopped_recovery_step(ComputerToolHost& host, core::work::ids::WorkStepId step);
// None to go on (approved); otherwise the call's final result.
asio::awaitable<std::optional<ToolCallResult>> await_recovery_decision(ComputerToolHost& host,
                                                                       core::work::ids::WorkStepId step);

// `recoveries` over the run's recovery scope: lists, records nothing, asks nobody.
ToolCallResult recoveries_tool(const ComputerToolContext& context, const std::string& scope,
                               const RecoveryToolSeams& seams);

namespace recovery_detail {

work_files::RecoverableOperation recovery_operation(work_files::RecoverablePlan plan, std::string scope,
                                                    std::string step_id, work_files::RecoverableStopFlag stop);
// What a confirmed change's records and answer take from its plan.
struct PlannedChange {
  bool move = false;
  std::string receipt;
  std::string source_canonical;
  std::optional<std::string> destination;  // canonical
  std::uint32_t size = 0;
  std::string digest;
};
PlannedChange planned_change(const work_files::RecoverablePlan& plan);
// The read records and step record of a confirmed change, and its answer.
asio::awaitable<ToolCallResult> finish_confirmed_change(ComputerToolContext& context, ComputerToolHost& host,
                                                        core::work::ids::WorkStepId step,
                                                        const work_files::RecoverableChangeRequest& request,
                                                        const PlannedChange& planned);
// The step record and answer of any other outcome.
asio::awaitable<ToolCallResult> finish_failed_change(ComputerToolHost& host, core::work::ids::WorkStepId step,
                                                     std::uint8_t outcome, std::string_view receipt);
work_files::StopQuery recovery_stop_query(std::shared_ptr<ComputerToolHost> host);
// The restore's apply, records and answer once the person approved and the run goes on.
asio::awaitable<ToolCallResult> apply_restore(ComputerToolContext& context, ComputerToolHost& host,
                                              core::work::ids::WorkStepId step, const RestorePlan& plan,
                                              std::string_view receipt);

}  // namespace recovery_detail

// `move_file` and `trash` once the run's recovery scope is known and their arguments passed: plan, record, decide, stop check, operation, outcome.
template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> recoverable_change_flow(std::shared_ptr<ComputerToolContext> context,
                                                        std::shared_ptr<ComputerToolHost> host, std::string scope,
                                                        work_files::RecoverableChangeRequest request,
                                                        RecoveryToolSeams seams) {
  namespace wf = work_files;
  namespace step_kind = core::work::runtime::step_kind;
  using core::work::runtime::WorkStepStatus;
  auto plan = seams.prepare(request);
  if (!plan) co_return work_lead::tool_error_result(wf::file_change_error_text(plan.error()));

  const bool move = std::holds_alternative<wf::MovePlan>(*plan);
  ToolStepDetail detail = move ? ToolStepDetail{step_kind::MoveFile{request.source_path,
                                                                    request.destination.value_or(""), std::nullopt}}
                               : ToolStepDetail{step_kind::DeleteFile{request.source_path, std::nullopt}};
  PendingChangeRecord proposal = move ? move_proposal_record(std::get<wf::MovePlan>(*plan))
                                      : trash_proposal_record(std::get<wf::TrashPlan>(*plan));
  auto step = co_await host->begin_tool_step(std::move(detail), std::move(proposal));
  if (!step) co_return work_lead::tool_error_result(kRecoveryStepNotRecorded);
  if (auto ended = co_await await_recovery_decision(*host, *step)) co_return std::move(*ended);
  if (co_await wf::ask_stop_within<Timer>(recovery_detail::recovery_stop_query(host), wf::kStopQueryLimit)) {
    co_return co_await finish_stopped_recovery_step(*host, *step);
  }

  // The operation takes the plan with its descriptors; what the answer needs of it is kept first.
  const recovery_detail::PlannedChange planned = recovery_detail::planned_change(*plan);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto started = seams.start(recovery_detail::recovery_operation(std::move(*plan), scope,
                                                                 step->to_string(), stop));
  std::uint8_t outcome = static_cast<std::uint8_t>(wf::FileChangeError::WorkerCapacityHeld);
  if (started) {
    outcome = co_await wf::wait_for_recoverable_operation<Timer>(*started, stop,
                                                                  recovery_detail::recovery_stop_query(host),
                                                                  wf::kRecoverableDeadline, wf::kRecoverableTick);
  }
  if (outcome == static_cast<std::uint8_t>(wf::FileChangeError::StoppedBeforeMove)) {
    co_return co_await finish_stopped_recovery_step(*host, *step);
  }
  if (outcome == wf::kRecoverableConfirmed) {
    co_return co_await recovery_detail::finish_confirmed_change(*context, *host, *step, request, planned);
  }
  co_return co_await recovery_detail::finish_failed_change(*host, *step, outcome, planned.receipt);
}

// `restore_saved` once the run's recovery scope is known and its receipt argument is a string: prepare, record, decide, stop check, apply as a new file.
template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> restore_saved_flow(std::shared_ptr<ComputerToolContext> context,
                                                   std::shared_ptr<ComputerToolHost> host, std::string scope,
                                                   std::string receipt, RecoveryToolSeams seams) {
  auto plan = seams.restore(scope, *context, receipt);
  if (!plan) co_return work_lead::tool_error_result(work_files::file_change_error_text(plan.error()));
  auto step = co_await host->begin_tool_step(plan->detail, plan->proposal);
  if (!step) co_return work_lead::tool_error_result(kRecoveryStepNotRecorded);
  if (auto ended = co_await await_recovery_decision(*host, *step)) co_return std::move(*ended);
  if (co_await work_files::ask_stop_within<Timer>(recovery_detail::recovery_stop_query(host),
                                                  work_files::kStopQueryLimit)) {
    co_return co_await finish_stopped_recovery_step(*host, *step);
  }
  co_return co_await recovery_detail::apply_restore(*context, *host, *step, *plan, receipt);
}

}  // namespace nomvel::app::work_computer
