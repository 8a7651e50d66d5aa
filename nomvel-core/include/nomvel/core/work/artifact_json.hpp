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

// Artifact data reaches its one declaration on three roads, which differ only in what the input has been through:
//  - stored text, as the store reads it back: the store's own rules (array forms, an enumeration also as an object
//    of one key holding null, a variant without fields holding its tag alone, "kind" only as a name);
//  - a member of an enclosing record, from the desktop's calls or the store, as written: also an enumeration object
//    holding an empty object, a variant without fields passing over keys beside its tag, and "kind" by position;
//  - a value tree the lead already parsed: its objects hold each key once, with the value given last, and "kind"
//    is only a name. Depth is bounded while the tree is taken in, before any record is read.
// On every road a key given twice in one object (where it still can be), an unknown key and a missing required key
// refuse the whole record, and the nesting budget of 127 open arrays and objects is on.
inline constexpr json::ReadOptions kStoredArtifactReading = json::persisted;
inline constexpr json::ReadOptions kArtifactTreeReading = json::front_end;
std::expected<WorkArtifactDataV1, json::ReadError> read_stored_artifact_data(std::string_view text);
std::expected<WorkArtifactDataV1, json::ReadError> read_artifact_data_member(std::string_view text);
// `tree` is the tree's compact text, as its JSON library prints it.
std::expected<WorkArtifactDataV1, json::ReadError> read_artifact_data_tree(std::string_view tree);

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
