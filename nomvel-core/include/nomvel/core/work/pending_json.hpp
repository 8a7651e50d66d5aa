#pragma once
// JSON declarations of records that other records name from headers that cannot include their own: the artifact
// envelope and its data, and part and input facts. Part and input facts have no field tables yet: a value of them
// cannot be read (the reader refuses it by name), is written as an empty object and stands in the registry as a
// placeholder under its path.

#include "nomvel/core/work/artifact.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkArtifactDataV1);

namespace artifact {
struct WorkArtifactV1;
NOMVEL_JSON_TYPE(WorkArtifactV1);
}  // namespace artifact

namespace parts {
struct WorkPartFactV1;
struct WorkInputFactV1;
NOMVEL_JSON_TYPE(WorkPartFactV1);
NOMVEL_JSON_TYPE(WorkInputFactV1);
}  // namespace parts

}  // namespace nomvel::core::work
