#pragma once
// The folder tools of a Work run: the six tools a model is told of while folders are granted, and the provider that
// carries out their steps inside the folders the person granted to the run. Each step is screened for secrets,
// checked against the grants and the step budget and recorded as a run step. The read-only steps (a folder listed,
// a file read as numbered lines, a phrase searched for) run at once and keep what they disclosed as the run's file
// evidence. A file write or edit is prepared, shown to the person as a held step with its preview, and applied only
// once the person allows it on the Work pane; the model never decides it. A command is screened by the command
// policy and recorded, never run: no runner can yet confine what a command touches. Moves and deletions are refused
// until they can be undone.
//
// A model-given path never leaves the granted folders: every path is resolved by the granted-folder layer, whose
// descriptor chain refuses links, protected names and anything outside the canonical roots; a change is written
// through a temporary file moved over the target, and only while the target still holds what was shown.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_commands/policy.hpp"
#include "nomvel/app/work_lead/seams/hand_steps.hpp"
#include "nomvel/app/work_lead/seams/step_execution.hpp"
#include "nomvel/app/work_lead/tools.hpp"
#include "nomvel/core/work/local.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::string_view kLocalStepWithheldText =
    "The local step was withheld because its arguments contain a recognized credential or private key";
inline constexpr std::string_view kNoFolderGrantedText =
    "No folder is granted in this run. Ask the person to add a folder to the canvas before reading or changing files.";
// The folder tools tell the model the hands' own note.
inline constexpr std::string_view kStepBudgetUsedText = kStepBudgetNote;
inline constexpr std::string_view kLocalStepNotRecordedText = "The run could not record this step.";
inline constexpr std::string_view kCommandFolderText = "The command folder is not an existing granted folder.";
inline constexpr std::string_view kCommandsUnavailableText =
    "Commands and coding-agent hand-offs are unavailable until an OS-enforced runner can confine file and network "
    "access. Use the read, glob and grep tools.";
inline constexpr std::string_view kChangeDeclinedText = "Declined by the person";
inline constexpr std::string_view kChangeWaitExpiredText = "Waiting for your decision";
inline constexpr std::string_view kChangeAppliedText = "Applied";
inline constexpr std::string_view kChangeNotAskedText = "The person could not be asked about this change.";

// How long a proposed change waits for the person, and how often the wait looks again when no change notice comes.
inline constexpr std::chrono::seconds kChangeDecisionLimit{1'800};
inline constexpr std::chrono::seconds kChangeLookInterval{5};
// The run's activity while a change waits for the person.
inline constexpr std::uint8_t kRunStatusWaitingForPerson = 11;
// The most of a change the person's preview shows.
inline constexpr std::size_t kChangePreviewBytes = 8'192;

inline constexpr std::uint32_t kLocalListDepthDefault = 1;
inline constexpr std::uint32_t kLocalReadLinesDefault = 200;

// `list`, `read_file`, `search_files`, `write_file`, `edit_file`, `run_command`, built afresh on every call.
std::vector<ToolSpec> local_tool_catalog();

// The command form of a step's detail: the granted root holding the command folder, the policy's verdict (its class
// byte), whether the person would have to approve it (for a write verdict: 1 unless the run's folder approvals list
// the root, then 0; otherwise the verdict itself) and the policy's reason byte.
struct CommandStepDetail {
  std::string root;
  std::uint8_t verdict = 0;
  std::uint8_t needs_approval = 0;
  std::uint8_t reason = 0;
  friend bool operator==(const CommandStepDetail&, const CommandStepDetail&) = default;
};
CommandStepDetail command_step_detail(const work_commands::CommandDecision& decision, std::string root,
                                      std::span<const std::string> folder_approvals);
// The detail as the stored step's policy: the approval scope is the needs-approval byte.
core::work::WorkCommandPolicyV1 command_step_policy(const CommandStepDetail& detail);

// Offers the lead and a computer part the folder tools while the run holds granted folders: the read-only ones
// always, the file changes and the command only where the person can be asked, through `store`.
class LocalToolProvider final : public LeadToolProvider {
 public:
  explicit LocalToolProvider(std::shared_ptr<seams::LeadStoreCalls> store = nullptr) : store_(std::move(store)) {}
  std::vector<ToolSpec> tools(ToolCallerKind caller, WorkRunHandle& run) override;
  asio::awaitable<ToolCallResult> call(agentic::provider_transport::LeadToolCall call,
                                       std::shared_ptr<WorkRunHandle> run) override;

 private:
  std::shared_ptr<seams::LeadStoreCalls> store_;
};

// One local step of a part's hands, on the same road as the tool calls: screened for keys (the whole step, before
// the grants), checked against the run's grants and the hands' step budget, then read, held for the person or
// recorded as a command that never runs. (false, 5) lets the hands go on, a refusal before the person was asked
// being one of the hands' notes; (true, code) stops them with the store's failure code. A begun step counts in the
// hands' steps taken.
asio::awaitable<seams::HandStepAnswer> run_local_step(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                                      PartHands& hands, seams::HandStepRequest step);

}  // namespace nomvel::app::work_lead
