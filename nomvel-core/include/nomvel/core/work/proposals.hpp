#pragma once
// A plan as a person or the lead proposes it: nodes that name each other by small keys instead of identifiers, so
// that a proposal can be written before any identifier exists. The check and the conversion into a plan draft with
// fresh identifiers; and the person's or the lead's edits of a Work's authoring state with the events that apply them.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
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

namespace nomvel::core::work {

namespace user_edit {
struct SetObjective {
  std::string objective;
  friend bool operator==(const SetObjective&, const SetObjective&) = default;
};
struct OpenQuestion {
  std::string prompt;
  std::vector<std::string> options;
  friend bool operator==(const OpenQuestion&, const OpenQuestion&) = default;
};
struct AnswerQuestion {
  ids::WorkQuestionId id;
  std::string answer;
  friend bool operator==(const AnswerQuestion&, const AnswerQuestion&) = default;
};
struct DismissQuestion {
  ids::WorkQuestionId id;
  friend bool operator==(const DismissQuestion&, const DismissQuestion&) = default;
};
struct ReplaceDraft {
  proposal::WorkPlanProposal proposal;
  friend bool operator==(const ReplaceDraft&, const ReplaceDraft&) = default;
};
struct Archive {
  friend bool operator==(const Archive&, const Archive&) = default;
};
struct Restore {
  friend bool operator==(const Restore&, const Restore&) = default;
};
struct CompactHistory {
  friend bool operator==(const CompactHistory&, const CompactHistory&) = default;
};
}  // namespace user_edit

// One edit of a Work's authoring state, in the order of its stored tags.
using WorkUserEdit = std::variant<user_edit::SetObjective, user_edit::OpenQuestion, user_edit::AnswerQuestion,
                                  user_edit::DismissQuestion, user_edit::ReplaceDraft, user_edit::Archive,
                                  user_edit::Restore, user_edit::CompactHistory>;

namespace authoring_intent {
struct Create {
  std::string objective;
  friend bool operator==(const Create&, const Create&) = default;
};
// Edits and deletions name the revision the sender last saw, so one made against an older revision can be refused.
struct Edit {
  ids::WorkId work;
  WorkRevision expected_revision;
  WorkUserEdit edit;
  friend bool operator==(const Edit&, const Edit&) = default;
};
struct Delete {
  ids::WorkId work;
  WorkRevision expected_revision;
  friend bool operator==(const Delete&, const Delete&) = default;
};
}  // namespace authoring_intent

using WorkAuthoringIntent = std::variant<authoring_intent::Create, authoring_intent::Edit, authoring_intent::Delete>;

inline constexpr std::size_t kCreateObjectiveBytes = 8192;

// The event that applies the edit. A new question gets a new identifier here; only a proposal can be refused.
std::expected<WorkEvent, WorkRefusal> user_edit_to_event(const WorkUserEdit& edit);
// The edit's event passes the event check; a proposal is checked without minting identifiers.
WorkCheck user_edit_is_valid(const WorkUserEdit& edit);
WorkCheck author_request_is_valid(const WorkAuthoringIntent& intent);

}  // namespace nomvel::core::work
