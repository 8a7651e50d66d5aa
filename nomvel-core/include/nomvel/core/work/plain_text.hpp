#pragma once
// The readable words of one Work object as plain text, in a fixed order: for the lead's listing of canvas objects,
// page tasks and the copying of an object into a person's resource, none of which needs its structure.

#include <string>

#include "nomvel/core/work/artifact.hpp"

namespace nomvel::core::work {

// Every non-empty piece of the object's words, each after one line feed, byte for byte: the text begins with a line
// feed whenever it is not empty. Total and deterministic: every object has a text, possibly empty.
std::string work_artifact_plain_text(const WorkArtifactDataV1& data);

}  // namespace nomvel::core::work
