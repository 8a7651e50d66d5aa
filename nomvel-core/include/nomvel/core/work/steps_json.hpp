#pragma once
// JSON forms of a step record, its kind and its browser measurements.

#include "nomvel/core/work/runtime.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::runtime {

NOMVEL_JSON_TYPE(WorkCostBasis);
NOMVEL_JSON_TYPE(WorkPageFailureStageV1);
NOMVEL_JSON_TYPE(WorkPageHandoffKindV1);
NOMVEL_JSON_TYPE(WorkPageImageDisclosureV1);
NOMVEL_JSON_TYPE(WorkStepMeasurementsV1);
NOMVEL_JSON_TYPE(WorkConfirmFactV1);
NOMVEL_JSON_TYPE(WorkConfirmV1);
NOMVEL_JSON_TYPE(WorkStepFact);
namespace page_outcome {
// Beside the alternatives, where argument-dependent lookup of the variant finds it.
NOMVEL_JSON_TYPE(WorkPageOutcomeV1);
}  // namespace page_outcome
namespace step_kind {
NOMVEL_JSON_TYPE(WorkStepKindV1);
}  // namespace step_kind

}  // namespace nomvel::core::work::runtime
