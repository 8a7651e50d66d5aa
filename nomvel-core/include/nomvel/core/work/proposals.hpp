#pragma once
// A plan as a person or the lead proposes it: nodes that name each other by small keys instead of identifiers, so
// that a proposal can be written before any identifier exists. The check and the conversion into a plan draft with
// fresh identifiers.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::core::work::proposal {

struct WorkNodeProposal {
  // 0 to 63, unique in its proposal.
  std::uint8_t key = 0;
  std::string objective;
  // Keys of other nodes of the same proposal.
  std::vector<std::uint8_t> dependencies;
  std::vector<WorkExpectedOutput> outputs;
  friend bool operator==(const WorkNodeProposal&, const WorkNodeProposal&) = default;
};

struct WorkPlanProposal {
  std::vector<WorkNodeProposal> nodes;
  friend bool operator==(const WorkPlanProposal&, const WorkPlanProposal&) = default;
};

inline constexpr std::uint8_t kProposalKeysMax = 64;

// 1 to 64 nodes with distinct keys below 64, each with at most 16 dependencies on keys of the proposal, valid
// objectives and outputs (more than 131,072 text bytes in all is `Capacity`), and a graph that passes the plan draft
// check: a node depending on itself or any cycle is `Invalid`, since such a plan could never run.
WorkCheck validate_plan_proposal(const WorkPlanProposal& proposal);

// The proposal as a plan draft under a new plan identifier, each node under a new node identifier and its
// dependencies rewritten to those identifiers, in the proposal's order.
std::expected<WorkPlanDraft, WorkRefusal> plan_from_proposal(const WorkPlanProposal& proposal);

}  // namespace nomvel::core::work::proposal
