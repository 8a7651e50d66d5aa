/*
 * Checks the field contents of document, table, comparison, chart and checklist objects, collects
 * the links of a formatted document, and declares the JSON form of small records such objects
 * hold. Each check_object_fields overload tests counts and shape, passes texts to the shared
 * WorkObjectValidation, and returns kAccepted or a refusal with a code. Texts draw on one budget
 * per object, so the order of the calls can decide which code an oversized object gets.
 */
#include "nomvel/core/work/document_objects.hpp"

#include <set>
#include <string_view>

#include "nomvel/json/declare.hpp"
#include "work/object_kinds.hpp"
#include "module_paths.hpp"
#include "object_fields.hpp"

namespace nomvel::core::work {

namespace {
constexpr std::uint8_t kDocumentParagraphs = 4;
constexpr std::uint8_t kDocumentBlocks = 5;
constexpr std::uint8_t kTableShape = 18;
constexpr std::uint8_t kComparisonShape = 19;
constexpr std::uint8_t kChartAxisLabels = 20;
constexpr std::uint8_t kChartSeries = 21;
constexpr std::uint8_t kChartBasis = 22;
constexpr std::uint8_t kChartPointValue = 23;
constexpr std::uint8_t kChartPointEvidence = 24;
constexpr std::uint8_t kChartPointSource = 25;
constexpr std::uint8_t kChecklistItems = 26;

constexpr std::size_t kMaxParagraphs = 128;
constexpr std::size_t kMaxColumns = 16;
constexpr std::size_t kMaxRows = 128;
constexpr std::size_t kMaxAlternatives = 32;
constexpr std::size_t kMaxSeries = 8;
constexpr std::size_t kMaxSeriesPoints = 128;
constexpr std::size_t kBasisTextBytes = 512;
constexpr std::size_t kMaxChecklistItems = 128;

// Both ends count: with a max of 128, 1 and 128 pass while 0 and 129 fail, so an empty list is
// refused wherever this is used.
constexpr bool count_within(std::size_t n, std::size_t max) { return n >= 1 && n <= max; }

// Whether two elements have the same key, compared byte for byte.
template <class Range, class Key>
bool has_repeat(const Range& range, Key key) {
  // The set stores views, so key must return a view into the element itself, not into a temporary.
  // "Cost" and "cost" count as different.
  std::set<std::string_view> seen;
  for (const auto& element : range) {
    if (!seen.insert(key(element)).second) return true;
  }
  return false;
}
// The trailing return type matters: without it the lambda would return a copied std::string, and
// has_repeat would keep a view of a destroyed temporary.
constexpr auto kSelf = [](const std::string& s) -> std::string_view { return s; };

// A basis text keeps its own 512-byte bound before it joins the object's budget.
WorkCheck check_basis_text(std::string_view text, WorkObjectValidation& v) {
  if (!check_text_limit(text, kBasisTextBytes)) return v.refuse(kChartBasis);
  return v.check_artifact_text(text, kChartBasis);
}
}  // namespace

WorkCheck check_object_fields(const WorkDocumentData& data, WorkObjectValidation& v) {
  // Plain paragraphs are required even when a formatted version is present.
  if (!count_within(data.paragraphs.size(), kMaxParagraphs)) return v.refuse(kDocumentParagraphs);
  for (const auto& paragraph : data.paragraphs) {
    NOMVEL_WORK_CHECK(v.check_artifact_text(paragraph, kDocumentParagraphs));
  }
  if (!data.formatted) return kAccepted;
  // The note document check also holds the version to 1 and the root to "doc".
  if (!resources::note_document_is_valid(*data.formatted)) return v.refuse(kDocumentBlocks);
  // The visitor can only answer true or false to the walk, so the outcome is kept out here. It
  // answers false on a refusal, because a later text would overwrite the result.
  WorkCheck check = kAccepted;
  resources::walk_document(data.formatted->document,
                           [&](const resources::DocumentNode& node, const resources::DocumentNode*, std::size_t) {
                             if (node.text) check = v.check_artifact_text(*node.text, kDocumentBlocks);
                             return static_cast<bool>(check);
                           });
  return check;
}

WorkCheck check_object_fields(const WorkTableData& data, WorkObjectValidation& v) {
  if (!count_within(data.columns.size(), kMaxColumns) || !count_within(data.rows.size(), kMaxRows) ||
      has_repeat(data.columns, kSelf)) {
    return v.refuse(kTableShape);
  }
  for (const auto& column : data.columns) NOMVEL_WORK_CHECK(v.check_artifact_text(column, kTableShape));
  for (const auto& row : data.rows) {
    // Rows must be as wide as the header: with 3 columns, a row of 2 or 4 cells is refused.
    if (row.size() != data.columns.size()) return v.refuse(kTableShape);
    for (const auto& cell : row) {
      // An empty cell is an unknown value; a cell of only spaces is a mistake.
      if (!cell.empty()) NOMVEL_WORK_CHECK(v.check_artifact_text(cell, kTableShape));
    }
  }
  return kAccepted;
}

WorkCheck check_object_fields(const WorkComparisonData& data, WorkObjectValidation& v) {
  // Criteria and alternative names must each be unique within their own list; the same text may
  // appear in both.
  if (!count_within(data.criteria.size(), kMaxCriteria) || !count_within(data.alternatives.size(), kMaxAlternatives) ||
      has_repeat(data.criteria, kSelf) ||
      has_repeat(data.alternatives, [](const WorkComparisonAlternative& a) -> std::string_view { return a.name; })) {
    return v.refuse(kComparisonShape);
  }
  for (const auto& criterion : data.criteria) NOMVEL_WORK_CHECK(v.check_artifact_text(criterion, kComparisonShape));
  for (const auto& alternative : data.alternatives) {
    NOMVEL_WORK_CHECK(v.check_artifact_text(alternative.name, kComparisonShape));
    // Values carry no criterion name and pair up by position, so the counts must match. Unlike
    // table cells, an empty value is not skipped and goes through the text check as well.
    if (alternative.values.size() != data.criteria.size()) return v.refuse(kComparisonShape);
    for (const auto& value : alternative.values) NOMVEL_WORK_CHECK(v.check_artifact_text(value, kComparisonShape));
  }
  return kAccepted;
}

WorkCheck check_object_fields(const WorkChartData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_artifact_text(data.x_label, kChartAxisLabels));
  NOMVEL_WORK_CHECK(v.check_artifact_text(data.y_label, kChartAxisLabels));
  if (!count_within(data.series.size(), kMaxSeries)) return v.refuse(kChartSeries);
  if (data.basis) {
    NOMVEL_WORK_CHECK(check_basis_text(data.basis->method, v));
    // Pointers let the loop visit the three optional members without copying them; *text is the
    // optional and **text the string in it.
    for (const auto* text : {&data.basis->conditions, &data.basis->versions, &data.basis->observed_at}) {
      if (*text) NOMVEL_WORK_CHECK(check_basis_text(**text, v));
    }
  }
  for (const auto& series : data.series) {
    NOMVEL_WORK_CHECK(v.check_artifact_text(series.name, kChartSeries));
    if (!count_within(series.points.size(), kMaxSeriesPoints)) return v.refuse(kChartSeries);
    for (const auto& point : series.points) {
      NOMVEL_WORK_CHECK(v.check_artifact_text(point.label, kChartSeries));
      NOMVEL_WORK_CHECK(v.check_artifact_text(point.value, kChartPointValue));
      if (!is_plain_number(point.value)) return v.refuse(kChartPointValue);
      // Indexes are checked against the source count even when a basis or general knowledge
      // already covers the point.
      if (!check_source_indexes(point.evidence, v.source_count())) return v.refuse(kChartPointEvidence);
      // A point needs one ground: a basis for the whole chart, evidence of its own, or the
      // general_knowledge mark. With neither basis nor mark, a single point without evidence
      // refuses the whole chart.
      if (!data.basis && point.evidence.empty() && !data.general_knowledge) return v.refuse(kChartPointSource);
    }
  }
  return kAccepted;
}

WorkCheck check_object_fields(const WorkChecklistData& data, WorkObjectValidation& v) {
  if (!count_within(data.items.size(), kMaxChecklistItems)) return v.refuse(kChecklistItems);
  for (const auto& item : data.items) NOMVEL_WORK_CHECK(v.check_artifact_text(item.text, kChecklistItems));
  return kAccepted;
}

// Returns hrefs in the order of the walk and keeps repeats, so one href on two nodes appears
// twice. The strings are copies and stay valid after the document is gone. A link mark without
// attrs or href is passed over.
std::vector<std::string> formatted_document_links(const resources::NoteDocument& document) {
  std::vector<std::string> links;
  resources::walk_document(document.document,
                           [&](const resources::DocumentNode& node, const resources::DocumentNode*, std::size_t) {
                             for (const auto& mark : node.marks) {
                               if (mark.type == "link" && mark.attrs && mark.attrs->href) {
                                 links.push_back(*mark.attrs->href);
                               }
                             }
                             return true;
                           });
  return links;
}

// ---- JSON ---------------------------------------------------------------------------------------------------

namespace {
}  // namespace

NOMVEL_JSON_TYPE(WorkComparisonAlternative) {
  // The declaration is built on the first call and reused through the static reference; C++ runs
  // that initialisation once even when several threads arrive together.
  static const auto& decl = json::record<WorkComparisonAlternative>(modules::kWorkArtifact, "WorkComparisonAlternative")
                                .field("name", &WorkComparisonAlternative::name, json::required)
                                .field("values", &WorkComparisonAlternative::values, json::required)
                                .build();
  return decl;
}

// evidence is dropped from the JSON when empty, a normal state for a point covered by a basis or
// by general knowledge.
NOMVEL_JSON_TYPE(WorkChartPoint) {
  static const auto& decl = json::record<WorkChartPoint>(modules::kWorkArtifact, "WorkChartPoint")
                                .field("label", &WorkChartPoint::label, json::required)
                                .field("value", &WorkChartPoint::value, json::required)
                                .field("evidence", &WorkChartPoint::evidence, json::omit_when_empty)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkChartSeries) {
  static const auto& decl = json::record<WorkChartSeries>(modules::kWorkArtifact, "WorkChartSeries")
                                .field("name", &WorkChartSeries::name, json::required)
                                .field("points", &WorkChartSeries::points, json::required)
                                .build();
  return decl;
}

// Only method is required; the other three are left out when unset, which matches the optional
// checks in the chart overload.
NOMVEL_JSON_TYPE(WorkMeasurementBasis) {
  static const auto& decl = json::record<WorkMeasurementBasis>(modules::kWorkArtifact, "WorkMeasurementBasis")
                                .field("method", &WorkMeasurementBasis::method, json::required)
                                .field("conditions", &WorkMeasurementBasis::conditions, json::omit_when_none)
                                .field("versions", &WorkMeasurementBasis::versions, json::omit_when_none)
                                .field("observed_at", &WorkMeasurementBasis::observed_at, json::omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkChecklistItem) {
  static const auto& decl = json::record<WorkChecklistItem>(modules::kWorkArtifact, "WorkChecklistItem")
                                .field("text", &WorkChecklistItem::text, json::required)
                                .field("completed", &WorkChecklistItem::completed, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::core::work
