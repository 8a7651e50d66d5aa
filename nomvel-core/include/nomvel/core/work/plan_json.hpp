#pragma once
// JSON forms of the plan and authoring records: plan nodes and the outputs they are expected to produce, plan
// revisions, questions, the Work snapshot, and the proposals a planner makes.

#include <expected>
#include <string_view>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/proposals.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {
NOMVEL_JSON_TYPE(WorkOutputReview);
NOMVEL_JSON_TYPE(WorkExpectedOutput);
NOMVEL_JSON_TYPE(WorkAuthor);
NOMVEL_JSON_TYPE(WorkQuestionState);
NOMVEL_JSON_TYPE(WorkAuthoringStatus);
NOMVEL_JSON_TYPE(WorkPlanNode);
NOMVEL_JSON_TYPE(WorkPlanDraft);
NOMVEL_JSON_TYPE(WorkPlanRevision);
NOMVEL_JSON_TYPE(WorkQuestion);
NOMVEL_JSON_TYPE(WorkSnapshot);

// The forms of a plan node and a question written before the Work schema recorded authorship. They are read only
// to bring stored Works forward: identifiers stay plain texts here, so that the caller, not the reader, decides
// what a malformed one means.
struct OutputV1 {
  std::string name;
  std::string description;
  WorkOutputReview review = WorkOutputReview::Mechanical;
  friend bool operator==(const OutputV1&, const OutputV1&) = default;
};
struct NodeV1 {
  std::string id;
  std::string objective;
  std::vector<std::string> dependencies;
  std::vector<OutputV1> outputs;
  friend bool operator==(const NodeV1&, const NodeV1&) = default;
};
struct QuestionV1 {
  std::string id;
  std::string prompt;
  std::vector<std::string> options;
  std::optional<std::string> answer;  // null and absent are the same
  friend bool operator==(const QuestionV1&, const QuestionV1&) = default;
};
NOMVEL_JSON_TYPE(OutputV1);
NOMVEL_JSON_TYPE(NodeV1);
NOMVEL_JSON_TYPE(QuestionV1);

std::expected<NodeV1, json::ReadError> read_node_v1_json(std::string_view text);
std::expected<QuestionV1, json::ReadError> read_question_v1_json(std::string_view text);
// What a legacy question becomes under its checked identifier: no revisions, superseded, asked by an unknown author,
// and answered by one when it has an answer.
WorkQuestion superseded_legacy_question(ids::WorkQuestionId id, QuestionV1 legacy);
}  // namespace nomvel::core::work

namespace nomvel::core::work::proposal {
NOMVEL_JSON_TYPE(WorkNodeProposal);
NOMVEL_JSON_TYPE(WorkPlanProposal);
}  // namespace nomvel::core::work::proposal
