#pragma once
// The changes the Work store applies to the executions of one Work. This is the store's own grammar: the front-end
// reaches it only through a Work command, and host-only facts (settlements) have no variant here.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::runtime {

namespace intent {
struct ReadPublic {
  search::WorkPublicSearchScope scope;
  WorkExecutionLimits limits;
  friend bool operator==(const ReadPublic&, const ReadPublic&) = default;
};
struct ReviewArtifact {
  ids::WorkExecutionId execution;
  ids::WorkArtifactId artifact;
  WorkArtifactDecision decision = WorkArtifactDecision::Accepted;
  friend bool operator==(const ReviewArtifact&, const ReviewArtifact&) = default;
};
// Recorded beside the artifact; the agent's artifact and its citations stay as they were.
struct EditArtifact {
  ids::WorkExecutionId execution;
  ids::WorkArtifactId artifact;
  WorkArtifactDataV1 data;
  std::vector<WorkEvidenceLink> evidence;
  friend bool operator==(const EditArtifact&, const EditArtifact&) = default;
};
struct Approve {
  WorkExecutionSpec spec;
  friend bool operator==(const Approve&, const Approve&) = default;
};
struct Cancel {
  ids::WorkExecutionId execution;
  // Present when a person takes the page over rather than abandoning the work.
  std::optional<WorkInterventionV1> intervention;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
// Records that the old owner is gone; never restarts the execution.
struct AcknowledgeInterruption {
  ids::WorkExecutionId execution;
  friend bool operator==(const AcknowledgeInterruption&, const AcknowledgeInterruption&) = default;
};
// The grant is the approval: the single-step plan and the execution are made together.
struct BeginAgent {
  WorkAgentGrantV1 grant;
  WorkExecutionLimits limits;
  friend bool operator==(const BeginAgent&, const BeginAgent&) = default;
};
struct AnswerStep {
  ids::WorkExecutionId execution;
  ids::WorkStepId step;
  std::string answer;
  // The option the answer picked, by its place among the question's options; none for a typed answer.
  std::optional<std::uint8_t> choice = std::nullopt;
  friend bool operator==(const AnswerStep&, const AnswerStep&) = default;
};
// Read by the agent at its next turn, not at once.
struct Steer {
  ids::WorkExecutionId execution;
  std::string text;
  friend bool operator==(const Steer&, const Steer&) = default;
};
// Decides a proposed file change or a held site step; `for_run` also takes the run-wide allowance a site offered.
struct ApproveStep {
  ids::WorkExecutionId execution;
  ids::WorkStepId step;
  bool approve = false;
  bool for_run = false;
  friend bool operator==(const ApproveStep&, const ApproveStep&) = default;
};
}  // namespace intent

// The order is the order of the variants in the registry. Copied, moved, compared and destroyed out of line
// (intents.cpp), since the store request and the front-end's calls carry it through many files.
using WorkRuntimeIntent = base::OutOfLineVariant<
    std::variant<intent::ReadPublic, intent::ReviewArtifact, intent::EditArtifact, intent::Approve, intent::Cancel,
                 intent::AcknowledgeInterruption, intent::BeginAgent, intent::AnswerStep, intent::Steer,
                 intent::ApproveStep>>;

// Found through its alternatives' namespace.
namespace intent {
NOMVEL_JSON_TYPE(WorkRuntimeIntent);
}

}  // namespace nomvel::core::work::runtime

// Compiled once, in intents.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::work::runtime::WorkRuntimeIntent::Union>;
