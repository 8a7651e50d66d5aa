#pragma once
// The name and text by which one element inside a canvas object (a source, a finding, a subject) is offered as
// context.

#include <cstddef>
#include <optional>
#include <string>

#include "nomvel/core/work/artifact.hpp"

namespace nomvel::core::work::context {

struct WorkContextItemText {
  std::string name;
  std::string text;
  friend bool operator==(const WorkContextItemText&, const WorkContextItemText&) = default;
};

// The index-th entry of an "evidence_collection": its title and its role.
std::optional<WorkContextItemText> source_item_text(const WorkArtifactDataV1& data, std::size_t index);
// The index-th item of a "findings": its claim (after its subject's name, when it names one) and its claim and detail.
std::optional<WorkContextItemText> finding_item_text(const WorkArtifactDataV1& data, std::size_t index);
// The index-th subject of an "evidence_collection", "comparison_matrix" or "findings": its name, and its descriptor
// followed by what the object says of it.
std::optional<WorkContextItemText> subject_item_text(const WorkArtifactDataV1& data, std::size_t index);

}  // namespace nomvel::core::work::context
