#pragma once
// The folder tools of a Work run: the six tools a model is told of while folders are granted, and the provider that
// carries out their read-only steps (a folder listed, a file read as numbered lines, a phrase searched for) inside the
// folders the person granted to the run. Each step is screened for secrets, checked against the grants and the step
// budget, recorded as a run step with what it disclosed as the run's file evidence, and answered with the text the
// model reads and the source key it cites.
//
// A model-given path never leaves the granted folders: every path is resolved by the granted-folder layer, whose
// descriptor chain refuses links, protected names and anything outside the canonical roots.

#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/tools.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::string_view kLocalStepWithheldText =
    "The local step was withheld because its arguments contain a recognized credential or private key";
inline constexpr std::string_view kNoFolderGrantedText =
    "No folder is granted in this run. Ask the person to add a folder to the canvas before reading or changing files.";
inline constexpr std::string_view kStepBudgetUsedText =
    "The step budget is used up: no more searches or reads will run. Publish the result from the sources already "
    "collected and finish.";
inline constexpr std::string_view kLocalStepNotRecordedText = "The run could not record this step.";

inline constexpr std::uint32_t kLocalListDepthDefault = 1;
inline constexpr std::uint32_t kLocalReadLinesDefault = 200;

// `list`, `read_file`, `search_files`, `write_file`, `edit_file`, `run_command`, built afresh on every call.
std::vector<ToolSpec> local_tool_catalog();

// Offers the lead and a computer part the read-only folder tools while the run holds granted folders; the changing
// tools and commands are left out until the person's decisions on them can be waited for.
class LocalToolProvider final : public LeadToolProvider {
 public:
  std::vector<ToolSpec> tools(ToolCallerKind caller, WorkRunHandle& run) override;
  asio::awaitable<ToolCallResult> call(agentic::provider_transport::LeadToolCall call,
                                       std::shared_ptr<WorkRunHandle> run) override;
};

}  // namespace nomvel::app::work_lead
