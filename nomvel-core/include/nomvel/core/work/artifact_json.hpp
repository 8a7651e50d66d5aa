#pragma once
// The JSON declarations of a Work artifact: the records only the report kinds use (subjects, matrix cells and
// criteria, findings, diagram parts, code notes) beside the envelope and the 23-kind data union, which
// artifact_parts_json.hpp declares.

#include <expected>
#include <string>
#include <string_view>

#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkSubject);
NOMVEL_JSON_TYPE(WorkSourceEntry);
NOMVEL_JSON_TYPE(WorkCriterionKind);
NOMVEL_JSON_TYPE(WorkCriterion);
NOMVEL_JSON_TYPE(WorkCellValue);
NOMVEL_JSON_TYPE(WorkCell);
NOMVEL_JSON_TYPE(WorkConfidence);
NOMVEL_JSON_TYPE(WorkFinding);
NOMVEL_JSON_TYPE(WorkDiagramNodeKind);
NOMVEL_JSON_TYPE(WorkDiagramNode);
NOMVEL_JSON_TYPE(WorkDiagramEdge);
NOMVEL_JSON_TYPE(WorkDiagramLayer);
NOMVEL_JSON_TYPE(WorkCodeNote);

// The artifact's printed object form, as the lead's tools and every JSON value of it hold it: the declaration's
// members, left out by the same rules, with every object's members sorted by name in ascending byte order, "kind"
// among them. Refused only for a value nested deeper than any reader takes (127 open arrays and objects), which no
// artifact that was read or checked can be.
std::expected<std::string, json::ReadError> write_work_artifact_data(const WorkArtifactDataV1& data);

// The "kind" text of the data, without writing it.
inline std::string_view artifact_kind_name(const WorkArtifactDataV1& data) { return to_string(kind_of(data)); }

}  // namespace nomvel::core::work

namespace nomvel::core::work::artifact {

NOMVEL_JSON_TYPE(WorkArtifactPresentationV1);

}  // namespace nomvel::core::work::artifact

// Beside the variant's alternatives, where lookup through the variant finds it.
namespace nomvel::core::resources::basis {

NOMVEL_JSON_TYPE(WorkObjectBasis);

}  // namespace nomvel::core::resources::basis
