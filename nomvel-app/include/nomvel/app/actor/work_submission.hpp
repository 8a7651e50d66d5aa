#pragma once
// Work commands on their way to the shell. The Work side prepares a command (checks its record, admits it against the
// workers' counter of commands in flight, builds its receipt); the submission posts the prepared command to the shell
// as one message and gives the submitter the receipt to wait on. Every failure is a small code, and the receipt of a
// command that did not reach the shell is released on the spot.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/work/record_media.hpp"

namespace nomvel::app {

inline constexpr std::uint8_t kShellWorkCommand = 15;  // bytes 8-15 the prepared command

// Submission codes of this layer; preparation and conversion give their own.
inline constexpr std::uint8_t kWorkVariantNotAdmitted = 0;
inline constexpr std::uint8_t kWorkShellFull = 1;
inline constexpr std::uint8_t kWorkRunClosed = 5;
inline constexpr std::uint8_t kWorkShellStopping = 6;

// The run a run command targets; its state value 2 takes no more commands.
inline constexpr std::uint8_t kWorkRunStateClosed = 2;
struct WorkRunRecord {
  std::uint8_t state = 0;
  bool submitted = false;
};
using SharedWorkRunRecord = std::shared_ptr<base::PoisonableLock<WorkRunRecord>>;

// The Work command record; its variants and their contents are the Work side's.
class WorkCommandRecord {
 public:
  virtual ~WorkCommandRecord() = default;
  virtual std::uint8_t variant() const = 0;
  // The run a run command targets.
  virtual SharedWorkRunRecord run_record() const { return nullptr; }
};

// What the submitter keeps: the command's reply channel and completion records. Dropping it releases the command.
class WorkCommandReceipt {
 public:
  virtual ~WorkCommandReceipt() = default;
};

// What the shell takes out of the message.
class PreparedWorkCommand {
 public:
  virtual ~PreparedWorkCommand() = default;
  // The shell ended before it served the command: a command that answers its requester itself does so now, once.
  virtual void refuse_unserved() {}
};

struct WorkCommandPrepared {
  std::unique_ptr<WorkCommandReceipt> receipt;
  std::shared_ptr<PreparedWorkCommand> command;
};

class WorkCommandPreparation {
 public:
  virtual ~WorkCommandPreparation() = default;
  // Checks the record, admits it against `admission` (admit_work_command) and builds its receipt; or the refusal code.
  virtual std::expected<WorkCommandPrepared, std::uint8_t> prepare_work_command(
      std::atomic<std::uint64_t>& admission, std::unique_ptr<WorkCommandRecord> record) = 0;
  // The media variant of the Work command around a checked media reference.
  virtual std::unique_ptr<WorkCommandRecord> media_command(core::work::WorkRecordMediaRefV1 media) = 0;
};

// The front-end contract's conversion of a Work command value.
class WorkCommandConversion {
 public:
  virtual ~WorkCommandConversion() = default;
  virtual std::expected<std::unique_ptr<WorkCommandRecord>, std::uint8_t> convert_work_command_value(
      std::string_view value) = 0;
};

using WorkSubmission = std::expected<std::unique_ptr<WorkCommandReceipt>, std::uint8_t>;

// Posts the prepared command: its receipt, or 1 (mailbox full) or 6 (draining or closed).
WorkSubmission post_work_command_message(const ShellActorHandle& handle, WorkCommandPrepared prepared);
WorkSubmission submit_work_authoring_command(const ShellActorHandle& handle, WorkCommandPreparation& preparation,
                                             std::unique_ptr<WorkCommandRecord> record);
WorkSubmission submit_work_command_from_ipc(const ShellActorHandle& handle, WorkCommandConversion& conversion,
                                            WorkCommandPreparation& preparation, std::string_view value);
// A media reference that fails its check is refused with the check's byte.
WorkSubmission submit_work_media_record(const ShellActorHandle& handle, WorkCommandPreparation& preparation,
                                        core::work::WorkRecordMediaRefV1 media);
// Only variants 0, 8, 9, 10 and 14; the targeted run must take commands (not in state 2, its lock not poisoned), and
// is marked submitted.
WorkSubmission submit_work_run_command(const ShellActorHandle& handle, WorkCommandPreparation& preparation,
                                       std::unique_ptr<WorkCommandRecord> record);

}  // namespace nomvel::app
