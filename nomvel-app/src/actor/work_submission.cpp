/*
 * Submits work commands to the shell actor and returns either a receipt or an error. A submission
 * has its command prepared against the workers' admission and ends in post_work_command_message,
 * which sends the command and hands the receipt back. A failure at any step ends the submission
 * there and returns that step's error.
 */
#include "nomvel/app/actor/work_submission.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "nomvel/app/actor/workers.hpp"

namespace nomvel::app {

namespace {

constexpr std::uint8_t kRunVariants[] = {0, 8, 9, 10, 14};

}  // namespace

WorkSubmission post_work_command_message(const ShellActorHandle& handle, WorkCommandPrepared prepared) {
  ShellMessage message(kShellWorkCommand);
  message.attach(8, std::move(prepared.command));
  // A push failure other than a full mailbox is reported as stopping.
  auto sent = send_to_shell_actor(handle, std::move(message));
  if (sent) return std::move(prepared.receipt);
  // The receipt goes with `prepared`: the command never reached the shell.
  return std::unexpected(sent.error().outcome == PushOutcome::Full ? kWorkShellFull : kWorkShellStopping);
}

WorkSubmission submit_work_authoring_command(const ShellActorHandle& handle, WorkCommandPreparation& preparation,
                                             std::unique_ptr<WorkCommandRecord> record) {
  auto prepared = preparation.prepare_work_command(handle.workers()->work_admission, std::move(record));
  if (!prepared) return std::unexpected(prepared.error());
  return post_work_command_message(handle, std::move(*prepared));
}

WorkSubmission submit_work_command_from_ipc(const ShellActorHandle& handle, WorkCommandConversion& conversion,
                                            WorkCommandPreparation& preparation, std::string_view value) {
  auto record = conversion.convert_work_command_value(value);
  if (!record) return std::unexpected(record.error());
  return submit_work_authoring_command(handle, preparation, std::move(*record));
}

WorkSubmission submit_work_media_record(const ShellActorHandle& handle, WorkCommandPreparation& preparation,
                                        core::work::WorkRecordMediaRefV1 media) {
  // Checked before media_command takes the reference over, so an invalid one builds no command.
  if (const auto check = core::work::record_media_ref_is_valid(media); !check) return std::unexpected(check.byte());
  return submit_work_authoring_command(handle, preparation, preparation.media_command(std::move(media)));
}

WorkSubmission submit_work_run_command(const ShellActorHandle& handle, WorkCommandPreparation& preparation,
                                       std::unique_ptr<WorkCommandRecord> record) {
  // Comes before admission is asked, so a refused variant never gets that far: 9 passes, 11 does
  // not. `record` must not be null.
  if (std::find(std::begin(kRunVariants), std::end(kRunVariants), record->variant()) == std::end(kRunVariants)) {
    return std::unexpected(kWorkVariantNotAdmitted);
  }
  // Fetched now because `record` is moved away in the next statement.
  const SharedWorkRunRecord run = record->run_record();
  auto prepared = preparation.prepare_work_command(handle.workers()->work_admission, std::move(record));
  if (!prepared) return std::unexpected(prepared.error());
  // The state check and the `submitted` mark share one `with` call and follow a successful
  // preparation, so a failed one leaves the run unmarked. A missing run or an empty answer from
  // `with` counts as closed.
  const bool open = run && run->with([](WorkRunRecord& r) {
                                 if (r.state == kWorkRunStateClosed) return false;
                                 r.submitted = true;
                                 return true;
                               }).value_or(false);
  if (!open) return std::unexpected(kWorkRunClosed);  // the receipt is released with `prepared`
  return post_work_command_message(handle, std::move(*prepared));
}

}  // namespace nomvel::app
