#pragma once
// JSON declarations of the artifact envelope and its data, and of the part and input facts with the marks they
// carry: records that other records name from headers that cannot include the records' own.

#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/parts.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkArtifactDataV1);

namespace artifact {
struct WorkArtifactV1;
NOMVEL_JSON_TYPE(WorkArtifactV1);
}  // namespace artifact

namespace parts {
NOMVEL_JSON_TYPE(WorkHelperV1);
NOMVEL_JSON_TYPE(WorkPartStateV1);
NOMVEL_JSON_TYPE(WorkInputKindV1);
NOMVEL_JSON_TYPE(WorkPartFactV1);
NOMVEL_JSON_TYPE(WorkInputFactV1);
NOMVEL_JSON_TYPE(WorkPartServiceV1);
NOMVEL_JSON_TYPE(WorkPartReasonV1);
namespace need {
// Beside the alternatives, where argument-dependent lookup of the variant finds it.
NOMVEL_JSON_TYPE(WorkPartNeedV1);
}  // namespace need
}  // namespace parts

}  // namespace nomvel::core::work
