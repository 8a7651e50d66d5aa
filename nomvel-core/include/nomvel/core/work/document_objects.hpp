#pragma once
// Data of the prose and simple tabular objects: "document" (paragraphs, optionally with the rich-text form of
// notes), and the legacy "table", "comparison", "chart" and "checklist" that stored works still hold.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/notes.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

struct WorkDocumentData {
  std::vector<std::string> paragraphs;
  std::optional<resources::NoteDocument> formatted;
  friend bool operator==(const WorkDocumentData&, const WorkDocumentData&) = default;
};

struct WorkTableData {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // one text per column; a cell may be empty
  friend bool operator==(const WorkTableData&, const WorkTableData&) = default;
};

struct WorkComparisonAlternative {
  std::string name;
  std::vector<std::string> values;  // one per criterion, in criteria order
  friend bool operator==(const WorkComparisonAlternative&, const WorkComparisonAlternative&) = default;
};

struct WorkComparisonData {
  std::vector<std::string> criteria;
  std::vector<WorkComparisonAlternative> alternatives;
  friend bool operator==(const WorkComparisonData&, const WorkComparisonData&) = default;
};

struct WorkChartPoint {
  std::string label;
  std::string value;                    // a plain decimal number; the unit stands in the axis label
  std::vector<std::uint16_t> evidence;  // indexes into the object's sources
  friend bool operator==(const WorkChartPoint&, const WorkChartPoint&) = default;
};

struct WorkChartSeries {
  std::string name;
  std::vector<WorkChartPoint> points;
  friend bool operator==(const WorkChartSeries&, const WorkChartSeries&) = default;
};

// How measured values were obtained.
struct WorkMeasurementBasis {
  std::string method;
  std::optional<std::string> conditions;
  std::optional<std::string> versions;
  std::optional<std::string> observed_at;
  friend bool operator==(const WorkMeasurementBasis&, const WorkMeasurementBasis&) = default;
};

struct WorkChartData {
  std::string x_label;
  std::string y_label;
  std::vector<WorkChartSeries> series;
  std::optional<WorkMeasurementBasis> basis;
  bool general_knowledge = false;  // the values are general knowledge rather than observed
  friend bool operator==(const WorkChartData&, const WorkChartData&) = default;
};

struct WorkChecklistItem {
  std::string text;
  bool completed = false;
  friend bool operator==(const WorkChecklistItem&, const WorkChecklistItem&) = default;
};

struct WorkChecklistData {
  std::vector<WorkChecklistItem> items;
  friend bool operator==(const WorkChecklistData&, const WorkChecklistData&) = default;
};

// The href of every "link" mark that carries one, walking the nodes depth first (a node's marks before its
// children), in the order met.
std::vector<std::string> formatted_document_links(const resources::NoteDocument& document);

NOMVEL_JSON_TYPE(WorkComparisonAlternative);
NOMVEL_JSON_TYPE(WorkChartPoint);
NOMVEL_JSON_TYPE(WorkChartSeries);
NOMVEL_JSON_TYPE(WorkMeasurementBasis);
NOMVEL_JSON_TYPE(WorkChecklistItem);

}  // namespace nomvel::core::work
