#pragma once
// JSON declarations of records that other records name but whose own field tables are not declared yet: the artifact
// envelope and its data, step facts, and part and input facts. Until each is
// declared with its fields, a value of it cannot be read (the reader refuses it by name), is written as an empty
// object and stands in the registry as a placeholder under its path.

#include "nomvel/core/work/artifact.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkArtifactDataV1);

namespace artifact {
struct WorkArtifactV1;
NOMVEL_JSON_TYPE(WorkArtifactV1);
}  // namespace artifact

namespace runtime {
struct WorkStepFact;
NOMVEL_JSON_TYPE(WorkStepFact);
}  // namespace runtime

namespace parts {
struct WorkPartFactV1;
struct WorkInputFactV1;
NOMVEL_JSON_TYPE(WorkPartFactV1);
NOMVEL_JSON_TYPE(WorkInputFactV1);
}  // namespace parts

}  // namespace nomvel::core::work
