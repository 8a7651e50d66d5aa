/*
 * Supports the revise tool and run bookkeeping with stateless helpers: they collect steps still
 * running, read the tool's arguments, write its result, and decide whether a store reply proves
 * the write.
 */
#include "nomvel/app/work_lead/block_tools.hpp"

#include <utility>

#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/lead_args.hpp"

namespace nomvel::app::work_lead {

std::vector<UnsettledRunStep> unsettled_run_steps(const core::work::runtime::WorkRuntimeProjection& projection) {
  namespace rt = core::work::runtime;
  std::vector<UnsettledRunStep> unsettled;
  for (const rt::WorkExecutionFact& execution : projection.executions) {
    for (const rt::WorkStepFact& step : execution.steps) {
      if (step.status != rt::WorkStepStatus::Running) continue;
      UnsettledRunStep open{step.id, {}};
      // Only an edit step names a block; other running steps are listed with no blocks.
      if (const auto* edit = std::get_if<rt::step_kind::EditBlock>(&step.kind)) open.blocks.push_back(edit->resource);
      unsettled.push_back(std::move(open));
    }
  }
  return unsettled;
}

std::optional<core::work::lead::ReviseArgs> read_revise_block_args(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  // Goes back through text so that the typed reader applies its own rules to the arguments.
  auto args = nomvel::json::read<core::work::lead::ReviseArgs>(arguments.dump(), core::work::kArtifactTreeReading);
  if (!args) return std::nullopt;
  return std::move(*args);
}

ToolCallResult revise_block_result(std::string_view id, std::string_view revision, bool updated) {
  // An object's members are written in ascending name order: id, revision, updated.
  const nlohmann::json result = {{"id", id}, {"revision", revision}, {"updated", updated}};
  return tool_text_result(result.dump());
}

// Confirmed means the stored draft equals the proposed one under a new revision. If "r1" was
// expected, a reply still at "r1", or with an empty revision, does not count.
bool block_write_confirmed(const block_reply::Written& written, std::string_view operation, std::string_view id,
                           const core::resources::ResourceRecord& proposed, std::string_view expected_revision) {
  return written.operation == operation && written.id == id && written.stored.id == id &&
         written.stored.draft == proposed.draft && !written.stored.revision.empty() &&
         written.stored.revision != expected_revision;
}

}  // namespace nomvel::app::work_lead
