/*
 * Builds the proposal, listing and outcome texts for file changes that leave a recovery copy, and
 * closes the work step that belongs to each change. A change runs in stages: a proposal record is
 * made, the decision on the step is awaited, and an approved change ends in one of the finishing
 * coroutines, which store a step status and return the tool's answer. The plan variant is first
 * flattened into one PlannedChange, so the finishing code need not know which kind it was.
 * Successful changes also update the read records held in the tool context, so the order of disk
 * change, record update and step completion matters.
 */
#include "nomvel/app/work_computer/recovery_tools.hpp"

#include <map>

#include "nomvel/app/work_computer/dispatch.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_computer {

namespace wf = work_files;
using core::work::runtime::WorkStepStatus;
using work_lead::tool_error_result;
using work_lead::tool_text_result;

std::expected<std::vector<RecoveryReceipt>, wf::FileChangeError> load_recovery_receipts(const std::string&,
                                                                                       const ComputerToolContext&) {
  return std::unexpected(wf::FileChangeError::RecoverableChangesUnavailable);
}

std::expected<RestorePlan, wf::FileChangeError> prepare_restore(const std::string&, const ComputerToolContext&,
                                                               const std::string&) {
  return std::unexpected(wf::FileChangeError::RecoverableChangesUnavailable);
}

wf::FileChangeError check_recovery_journal() {
  if (!wf::recovery_folder_path()) return wf::FileChangeError::RecoverableChangesUnavailable;
  return wf::FileChangeError::JournalUnverified;
}

// The digest taken when the plan was made goes into before_digest, which ties the proposal to the
// content that was planned for and not just to a path.
PendingChangeRecord trash_proposal_record(const wf::TrashPlan& plan) {
  PendingChangeRecord record;
  record.proposal =
      fmt::format("Move {} to Trash; keep a private recovery copy ({} bytes).", plan.source_path, plan.size);
  record.before_digest = plan.digest;
  return record;
}

PendingChangeRecord move_proposal_record(const wf::MovePlan& plan) {
  PendingChangeRecord record;
  record.proposal = fmt::format("Move {} to {}; refuse overwrite and keep a separate recovery copy in Trash.",
                                plan.source.source_path, plan.destination.canonical);
  record.before_digest = plan.source.digest;
  return record;
}

// Writes one line per receipt in the order given and stops at the first that might not fit, so the
// listing is a prefix of the receipts and never skips one in the middle.
std::string recovery_listing_text(const ComputerToolContext& context, const std::vector<RecoveryReceipt>& receipts) {
  std::string out;
  std::size_t listed = 0;
  for (const RecoveryReceipt& receipt : receipts) {
    const std::size_t destination = receipt.destination ? receipt.destination->size() : 0;
    // The size is estimated before anything is formatted: the raw path lengths plus a fixed
    // allowance. The allowance has to cover the receipt reference, the separators and the longest
    // state wording, so a longer state text below needs a second look at it.
    if (out.size() + receipt.path.size() + destination + kRecoveryLineAllowance > kRecoveryListingBytes) break;
    std::string state;
    // The flags are tested from strongest to weakest, and the first that is set decides the
    // wording. A receipt with both move_confirmed and trash_confirmed reads as a confirmed move.
    // With no flag set it counts as interrupted.
    if (receipt.move_confirmed) {
      const std::string to =
          receipt.destination ? " to " + tool_display_path(context, *receipt.destination) : std::string();
      state = fmt::format("move confirmed{}; saved copy available", to);
    } else if (receipt.backup_acknowledged) {
      state = "move interrupted; backup Trash acknowledged; saved copy available";
    } else if (receipt.trash_confirmed) {
      state = "Trash confirmed";
    } else {
      state = "interrupted; saved copy available";
    }
    out += fmt::format("{} \u2014 {} \u2014 {}\n", receipt.receipt, tool_display_path(context, receipt.path), state);
    ++listed;
  }
  // With 12 receipts of which 9 fitted, this adds "3 more receipts". The line is added after the
  // size check, so it comes on top of kRecoveryListingBytes.
  if (listed < receipts.size()) {
    out += fmt::format("{} more receipts; narrow the granted folders to inspect them.\n", receipts.size() - listed);
  }
  // The text is empty just when there were no receipts at all, because a receipt that did not fit
  // has already produced the line above.
  return out.empty() ? std::string(kNoRecoveryReceiptsText) : out;
}

RecoveryToolSeams built_recovery_tool_seams(asio::any_io_executor blocking) {
  RecoveryToolSeams seams;
  // The executor is captured by value, so the seam can be called after this function has returned.
  // The operation is moved on into the runner, which makes each call consume its argument.
  seams.start = [blocking](wf::RecoverableOperation operation) {
    return wf::run_recoverable_file_operation(std::move(operation), blocking);
  };
  return seams;
}

asio::awaitable<ToolCallResult> finish_stopped_recovery_step(ComputerToolHost& host,
                                                              core::work::ids::WorkStepId step) {
  // The result is dropped on purpose: the answer is the same stop text whether or not the
  // cancelled status could be stored.
  static_cast<void>(
      co_await host.finish_tool_step(step, WorkStepStatus::Cancelled, std::nullopt, std::string(kRecoveryStoppedNote)));
  co_return tool_error_result(kRecoveryStoppedText);
}

// An empty optional means approved, and the caller goes on with the change. A value is the
// finished answer of the tool call, and the caller must return it without touching the file.
asio::awaitable<std::optional<ToolCallResult>> await_recovery_decision(ComputerToolHost& host,
                                                                       core::work::ids::WorkStepId step) {
  const auto decision = co_await host.await_step_decision(step);
  // Without a decision there is no approval, so the call ends with an error. The step is not
  // finished here, unlike on the decline and stop paths.
  if (!decision) co_return tool_error_result(kRecoveryStepNotRecorded);
  switch (*decision) {
    case StepDecision::Approve:
      co_return std::nullopt;
    case StepDecision::Decline: {
      // A declined step is stored as Failed, while a stopped one is stored as Cancelled. If the
      // store fails, the answer reports that instead of the refusal.
      auto finished = co_await host.finish_tool_step(step, WorkStepStatus::Failed, std::nullopt,
                                                     std::string(kRecoveryDeclinedNote));
      co_return tool_error_result(finished ? kRecoveryDeclinedText : kRecoveryStepNotRecorded);
    }
    // Leaves the switch for the shared stop path below. A value outside the listed cases would end
    // there too, so it can never pass as an approval.
    case StepDecision::Stop:
      break;
  }
  co_return co_await finish_stopped_recovery_step(host, step);
}

ToolCallResult recoveries_tool(const ComputerToolContext& context, const std::string& scope,
                               const RecoveryToolSeams& seams) {
  // A load error becomes an error result with its own text, whereas an empty list is a normal
  // answer worded by recovery_listing_text.
  const auto receipts = seams.load(scope, context);
  if (!receipts) return tool_error_result(wf::file_change_error_text(receipts.error()));
  return tool_text_result(recovery_listing_text(context, *receipts));
}

namespace recovery_detail {

namespace {

// The last name of a canonical path, lossy; empty for "/".
std::string recovery_last_name(std::string_view path) {
  const auto components = wf::split_components(path);
  if (components.empty() || components.back() == "/") return {};
  return core::utf8::to_valid_lossy(components.back());
}

}  // namespace

wf::RecoverableOperation recovery_operation(wf::RecoverablePlan plan, std::string scope, std::string step_id,
                                            wf::RecoverableStopFlag stop) {
  return {std::move(plan), std::move(scope), std::move(step_id), std::move(stop)};
}

// Both returns fill PlannedChange by position, so the values must stay in the order its fields are
// declared. A move carries its destination; a change to Trash has none.
PlannedChange planned_change(const wf::RecoverablePlan& plan) {
  if (const auto* move = std::get_if<wf::MovePlan>(&plan)) {
    return {true,
            move->source.receipt,
            move->source.source_canonical,
            move->destination.canonical,
            move->source.size,
            move->source.digest};
  }
  // Reached when the plan is not a move. std::get throws std::bad_variant_access if a further
  // alternative is ever added to the variant and not handled above.
  const auto& trash = std::get<wf::TrashPlan>(plan);
  return {false, trash.receipt, trash.source_canonical, std::nullopt, trash.size, trash.digest};
}

wf::StopQuery recovery_stop_query(std::shared_ptr<ComputerToolHost> host) {
  // The closure shares ownership of the host and so keeps it alive. The captured pointer lives in
  // the closure, not in the coroutine frame, so the StopQuery object must outlive each awaitable
  // it has returned.
  return [host = std::move(host)]() -> asio::awaitable<bool> { co_return co_await host->run_stop_signal(); };
}

// Must be called after the change has taken effect on disk, since it records the outcome and does
// not check it.
asio::awaitable<ToolCallResult> finish_confirmed_change(ComputerToolContext& context, ComputerToolHost& host,
                                                        core::work::ids::WorkStepId step,
                                                        const wf::RecoverableChangeRequest& request,
                                                        const PlannedChange& planned) {
  const std::string destination = planned.destination.value_or("");
  static_cast<void>(context.read_records.with([&](std::map<std::string, std::string>& records) {
    // The source path no longer holds the file, so its read record goes. After a move the same
    // content sits at the destination, hence the same digest there, replacing an older entry. This
    // comes before the step is stored, so the records follow the disk even when storing fails.
    records.erase(planned.source_canonical);
    if (planned.move) records.insert_or_assign(destination, planned.digest);
  }));
  core::work::WorkFileEvidenceV1 evidence;
  evidence.bytes = planned.size;
  evidence.digest = planned.digest;
  evidence.before_digest = planned.digest;
  if (planned.move) {
    evidence.path = core::utf8::to_valid_lossy(destination);
    evidence.name = recovery_last_name(destination);
    evidence.kind = core::work::WorkFileKindV1::Moved;
    evidence.text =
        fmt::format("Move confirmed; a separate recovery copy is in Trash. Recovery receipt: {}", planned.receipt);
    // A move leaves the content as it was, so the digests before and after are equal. A file moved
    // to Trash has no content at its path afterwards, and after_digest stays unset.
    evidence.after_digest = planned.digest;
  } else {
    // The path shown is the one from the request, while the name is taken from the canonical path.
    evidence.path = request.source_path;
    evidence.name = recovery_last_name(planned.source_canonical);
    evidence.kind = core::work::WorkFileKindV1::Deleted;
    evidence.text = fmt::format("Moved to Trash. Recovery receipt: {}", planned.receipt);
  }
  const std::string note = planned.move ? fmt::format("Move confirmed; recovery {}", planned.receipt)
                                        : fmt::format("Moved to Trash; recovery {}", planned.receipt);
  auto finished = co_await host.finish_tool_step(step, WorkStepStatus::Succeeded, std::move(evidence), note);
  // Nothing is rolled back here: the change and the updated read records stand, and the error
  // speaks of the step record alone.
  if (!finished) co_return tool_error_result(kRecoveryStepNotRecorded);
  const std::string from = tool_display_path(context, planned.source_canonical);
  if (planned.move) {
    co_return tool_text_result(fmt::format("Moved {} to {}. Recovery receipt: {}", from,
                                           tool_display_path(context, destination), planned.receipt));
  }
  co_return tool_text_result(fmt::format("Moved {} to Trash. Recovery receipt: {}", from, planned.receipt));
}

// The outcome must hold the numeric value of a wf::FileChangeError, because it is cast back to
// that type to find its text.
asio::awaitable<ToolCallResult> finish_failed_change(ComputerToolHost& host, core::work::ids::WorkStepId step,
                                                     std::uint8_t outcome, std::string_view receipt) {
  const auto unconfirmed = static_cast<std::uint8_t>(wf::FileChangeError::OutcomeUnconfirmed);
  const std::string message(wf::file_change_error_text(static_cast<wf::FileChangeError>(outcome)));
  // An unconfirmed outcome may have changed the disk already. Its text therefore forbids a replay
  // and names the receipt to look up, and its status is OutcomeUnknown. Other outcomes are stored
  // as Failed with the plain error text.
  const std::string text =
      outcome == unconfirmed
          ? fmt::format("{}. Do not replay this operation; check recoveries for reference {}.", message, receipt)
          : message;
  const auto status = outcome == unconfirmed ? WorkStepStatus::OutcomeUnknown : WorkStepStatus::Failed;
  auto finished = co_await host.finish_tool_step(step, status, std::nullopt, text);
  co_return tool_error_result(finished ? std::string_view(text) : kRecoveryStepNotRecorded);
}

asio::awaitable<ToolCallResult> apply_restore(ComputerToolContext& context, ComputerToolHost& host,
                                              core::work::ids::WorkStepId step, const RestorePlan& plan,
                                              std::string_view receipt) {
  const std::string display = tool_display_path(context, plan.canonical);
  // The write comes first, and the step is finished according to its result. On failure neither
  // the read records nor the approved changes are touched.
  auto written = wf::apply_file_change(context.grants, plan.change);
  if (!written) {
    ToolCallResult failure = file_tool_failure_result(written.error(), display);
    // The answer keeps the full failure text, while the step note is shortened to kStepNoteBytes.
    auto finished = co_await host.finish_tool_step(step, WorkStepStatus::Failed, std::nullopt,
                                                   core::work::truncate_with_ellipsis(failure.text, kStepNoteBytes));
    co_return finished ? std::move(failure) : tool_error_result(kRecoveryStepNotRecorded);
  }
  const std::string digest = written->digest;
  auto finished = co_await host.finish_tool_step(step, WorkStepStatus::Succeeded, *written,
                                                 fmt::format("Restored saved copy; recovery {}", receipt));
  if (!finished) co_return tool_error_result(kRecoveryStepNotRecorded);
  // Stores the digest of what was written, replacing an earlier entry for this path. It runs after
  // the step has been recorded.
  static_cast<void>(context.read_records.with(
      [&](std::map<std::string, std::string>& records) { records.insert_or_assign(plan.canonical, digest); }));
  // Appends without looking for an earlier entry, so one path can appear several times in the
  // list.
  static_cast<void>(context.approved_changes.with([&](std::vector<ApprovedFileChange>& changes) {
    changes.push_back({plan.canonical, plan.change.content, std::nullopt});
  }));
  static_cast<void>(check_recovery_journal());
  co_return tool_text_result(fmt::format("Restored the saved text to {}.{}", display, kRestoreJournalNote));
}

}  // namespace recovery_detail

}  // namespace nomvel::app::work_computer
