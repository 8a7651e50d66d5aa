#pragma once
// JSON forms of the plan records: the outputs a node is expected to produce, their review level, and the proposals
// a planner makes.

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/proposals.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {
NOMVEL_JSON_TYPE(WorkOutputReview);
NOMVEL_JSON_TYPE(WorkExpectedOutput);
}  // namespace nomvel::core::work

namespace nomvel::core::work::proposal {
NOMVEL_JSON_TYPE(WorkNodeProposal);
NOMVEL_JSON_TYPE(WorkPlanProposal);
}  // namespace nomvel::core::work::proposal
