#pragma once
// JSON forms of the plan records that the person's edits and the parts' marks carry.

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/parts.hpp"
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

namespace nomvel::core::work::parts {
NOMVEL_JSON_TYPE(WorkPartServiceV1);
NOMVEL_JSON_TYPE(WorkPartReasonV1);
}  // namespace nomvel::core::work::parts
