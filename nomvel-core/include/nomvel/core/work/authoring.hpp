#pragma once
// A Work's plan as the person and the lead author it: a graph of nodes, each with an objective, the nodes it depends
// on and the outputs it is expected to deliver, and the revision of the Work at which a plan was accepted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"

namespace nomvel::core::work {

// Who wrote something: descriptive history, never authorization.
enum class WorkAuthor : std::uint8_t { User, PrimaryAgent, OtherAgent, LegacyUnknown };

// The review an output asks for; never evidence that a requirement was met.
enum class WorkOutputReview : std::uint8_t { Mechanical, SourceMappedNeedsReview, UserAcceptance };

struct WorkExpectedOutput {
  std::string name;
  std::string description;
  WorkOutputReview review = WorkOutputReview::Mechanical;
  friend bool operator==(const WorkExpectedOutput&, const WorkExpectedOutput&) = default;
};

struct WorkPlanNode {
  ids::WorkPlanNodeId id;
  std::string objective;
  std::vector<ids::WorkPlanNodeId> dependencies;
  std::vector<WorkExpectedOutput> outputs;
  friend bool operator==(const WorkPlanNode&, const WorkPlanNode&) = default;
};

struct WorkPlanDraft {
  ids::WorkPlanId id;
  std::vector<WorkPlanNode> nodes;
  friend bool operator==(const WorkPlanDraft&, const WorkPlanDraft&) = default;
};

struct WorkPlanRevision {
  WorkAuthor author = WorkAuthor::User;
  WorkRevision revision;
  WorkRevision basis_revision;
  WorkPlanDraft draft;
  // The exact context the plan was accepted from.
  std::optional<context::WorkContextDisclosureV1> context;
  friend bool operator==(const WorkPlanRevision&, const WorkPlanRevision&) = default;
};

inline constexpr std::size_t kPlanNodesMax = 64;
inline constexpr std::size_t kPlanNodeDependenciesMax = 16;
inline constexpr std::size_t kPlanNodeOutputsMax = 8;
inline constexpr std::size_t kPlanObjectiveBytes = 8192;
inline constexpr std::size_t kOutputNameBytes = 128;
inline constexpr std::size_t kOutputDescriptionBytes = 2048;
inline constexpr std::size_t kPlanNodeTextBytes = 16384;
inline constexpr std::size_t kPlanTextBytes = 131072;

// The bytes of a node's objective and of its outputs' names and descriptions; the objective's text refusal, `Invalid`
// for a bad output list, `Capacity` above 16,384 bytes.
std::expected<std::size_t, WorkRefusal> node_outputs_size(std::string_view objective,
                                                          const std::vector<WorkExpectedOutput>& outputs);

// 1 to 64 uniquely named nodes, each with at most 16 distinct dependencies on other nodes of the draft and a
// valid objective and outputs; at most 131,072 text bytes in all (`Capacity`); no dependency cycle.
WorkCheck plan_draft_is_valid(const WorkPlanDraft& draft);

}  // namespace nomvel::core::work
