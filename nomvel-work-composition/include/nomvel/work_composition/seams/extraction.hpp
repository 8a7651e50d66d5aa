#pragma once
// What site work reads of a finished extraction: its outputs in order, each either a list of records or something
// else, and each record's values with their field name and value kind. The extraction run owns the sealed result;
// this is the least of it that picking the records with a fetchable picture needs.

#include <cstdint>
#include <string>
#include <vector>

namespace nomvel::work_composition::seams {

enum class ExtractedValueKind : std::uint8_t { Text, Url, ImageUrl, Money, Other };

struct ExtractedValue {
  std::string field;
  ExtractedValueKind kind = ExtractedValueKind::Text;
  std::string text;
};

struct ExtractedRecord {
  std::vector<ExtractedValue> values;
};

struct ExtractedOutput {
  // False for an output that is not a list of records.
  bool records_kind = false;
  std::vector<ExtractedRecord> records;
};

struct ExtractionResult {
  std::vector<ExtractedOutput> outputs;
};

}  // namespace nomvel::work_composition::seams
