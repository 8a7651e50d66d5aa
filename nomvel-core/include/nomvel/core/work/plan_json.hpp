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

// A plan-node body stored before the Work schema recorded authorship ("struct NodeV1"); its form is today's.
std::expected<WorkPlanNode, json::ReadError> read_legacy_plan_node(std::string_view text);
// A question body stored before the Work schema recorded authorship ("struct QuestionV1"), as the question it
// becomes: no revisions, superseded, asked by an unknown author, and answered by one when it has an answer.
std::expected<WorkQuestion, json::ReadError> read_legacy_question(std::string_view text);
}  // namespace nomvel::core::work

namespace nomvel::core::work::proposal {
NOMVEL_JSON_TYPE(WorkNodeProposal);
NOMVEL_JSON_TYPE(WorkPlanProposal);
}  // namespace nomvel::core::work::proposal
