#pragma once
// What the computer tools of one Work part share, and how they reach the run that owns the part. The context holds
// the part's grants and working folder and what the part has read and had approved; the host is the run's table of
// operations (steps, the person's decisions, the stop signal). Also the step detail and change proposal a tool hands
// to the run, and the small helpers every computer tool uses: read records, display paths, file failure wording.
//
// Each of the context's four mutable members has its own lock, held for one lookup, insertion or walk and never
// across a wait, since the calls of one part may run at the same time.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/app/work_computer/test_summary.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_lead/tool_result.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/runtime_records.hpp"

namespace nomvel::app::work_computer {

using work_lead::ToolCallResult;

// One approved change of a file, as the change flow records it: the text after it and, for a file that existed,
// the text before it.
struct ApprovedFileChange {
  std::string path;  // canonical
  std::string after;
  std::optional<std::string> before;
  friend bool operator==(const ApprovedFileChange&, const ApprovedFileChange&) = default;
};

struct ComputerToolContext {
  ComputerToolContext(work_files::WorkFolderGrants grants, std::string working_folder)
      : grants(std::move(grants)), working_folder(std::move(working_folder)) {}

  const work_files::WorkFolderGrants grants;
  const std::string working_folder;  // canonical; relative tool paths are taken against it
  // Canonical path to the SHA-256 hex digest of the file as the part last read it: a file is changed only if read.
  base::PoisonableLock<std::map<std::string, std::string>> read_records;
  base::PoisonableLock<std::vector<ApprovedFileChange>> approved_changes;  // in the order approved
  base::PoisonableLock<std::optional<TestSummary>> last_test_summary;
  base::PoisonableLock<std::string> last_command_output;
};

// The person's answer on a step that asks them.
enum class StepDecision : std::uint8_t { Approve = 0, Decline = 1, Stop = 2 };

// What a tool tells the run about the step it begins: the step's kind with that kind's fields, copied into the
// step's record.
struct ToolStepDetail {
  core::work::runtime::WorkStepKindV1 kind;
};

// The record attached to a step that waits for the person: the diff excerpt (or plan text) and the digest a file
// change was prepared against, or a command's policy.
using PendingChangeRecord = core::work::WorkLocalStepV1;

using ToolStepOutcome = std::variant<core::work::WorkFileEvidenceV1, core::work::WorkCommandEvidenceV1>;

// The run could not do what the tool asked of it; every tool answers "The run could not record this step.".
enum class ToolHostFailure : std::uint8_t { NotRecorded = 0 };

// The run that owns the part, as the computer tools reach it. The operations in their table order; the Work run
// implements them.
class ComputerToolHost {
 public:
  virtual ~ComputerToolHost() = default;
  // Where the run keeps recovery receipts; none when it keeps none.
  virtual std::optional<std::string> recovery_scope() = 0;
  virtual asio::awaitable<std::expected<core::work::ids::WorkStepId, ToolHostFailure>> begin_tool_step(
      ToolStepDetail detail, std::optional<PendingChangeRecord> proposal) = 0;
  // The source key minted for the step's evidence, when one was.
  virtual asio::awaitable<std::expected<std::optional<std::string>, ToolHostFailure>> finish_tool_step(
      core::work::ids::WorkStepId step, core::work::runtime::WorkStepStatus status,
      std::optional<ToolStepOutcome> outcome, std::string note) = 0;
  virtual asio::awaitable<bool> update_step_output(core::work::ids::WorkStepId step,
                                                   core::work::WorkCommandOutputV1 output) = 0;
  virtual asio::awaitable<std::expected<StepDecision, ToolHostFailure>> await_step_decision(
      core::work::ids::WorkStepId step) = 0;
  virtual asio::awaitable<bool> folder_writes_approved(std::string root) = 0;
  // A check that completes at once, not a wait.
  virtual asio::awaitable<bool> run_stop_signal() = 0;
};

// What `edit` and `write` hand to the change flow.
struct FileChangeProposal {
  ToolStepDetail detail;  // `edit_file` with the old and new passage, or `write_file` with the whole new text
  std::string path;       // as resolved against the working folder
  std::string canonical_path;
  std::string display_path;
  std::optional<std::string> read_digest;   // absent for a new file
  std::optional<std::string> current_text;  // absent for a new file
  std::string new_text;
  std::shared_ptr<ComputerToolContext> context;
  std::shared_ptr<ComputerToolHost> host;
};

// A copy of the digest the part last read the file at; none when it was not read or the lock is poisoned.
std::optional<std::string> lookup_read_record(ComputerToolContext& context, const std::string& canonical_path);

// Relative to the working folder with "/" separators ("." for the folder itself) when the path lies inside it,
// compared component by component; otherwise the whole path. Invalid UTF-8 is replaced.
std::string tool_display_path(const ComputerToolContext& context, std::string_view path);

// The error result of a failed file operation; a refused path never says why.
ToolCallResult file_tool_failure_result(work_files::WorkFileError failure, std::string_view path);

// "No files", "1 file", "{count} files".
std::string files_count_text(std::uint64_t count);

}  // namespace nomvel::app::work_computer
