#pragma once
// What site work reads of a finished extraction: whose run it was, the fragments its values cite, and its outputs in
// order — a list of records, a text or a list of texts — each value with its field name, its kind and the citations
// it stands on. The extraction run owns the sealed result; this is the least of it that turning the page's outputs
// into Work objects needs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/core/work/record_media.hpp"

namespace nomvel::work_composition::seams {

// Numbered as stored: new kinds go after Other.
enum class ExtractedValueKind : std::uint8_t { Text, Url, ImageUrl, Money, Other, Boolean, Unsigned };

struct ExtractedValue {
  std::string field;
  ExtractedValueKind kind = ExtractedValueKind::Text;
  // The text, the address, or a money value's amount.
  std::string text;
  // Positions in the result's `sources`.
  std::vector<std::uint16_t> citations;
  std::string currency;      // Money
  bool yes = false;          // Boolean
  std::uint64_t number = 0;  // Unsigned
};

// A text-like value (a text, an address, a money amount) citing `citations`.
inline ExtractedValue extracted_value(std::string field, ExtractedValueKind kind, std::string text,
                                      std::vector<std::uint16_t> citations = {}) {
  ExtractedValue value;
  value.field = std::move(field);
  value.kind = kind;
  value.text = std::move(text);
  value.citations = std::move(citations);
  return value;
}

struct ExtractedRecord {
  std::vector<ExtractedValue> values;
};

enum class ExtractedOutputKind : std::uint8_t { Records, Text, List, Other };

struct ExtractedOutput {
  ExtractedOutputKind kind = ExtractedOutputKind::Other;
  std::vector<ExtractedRecord> records;
  // "output_0", "output_1", ...: the name the schema gave the output.
  std::string name;
  // A text output's one value, or a list's items.
  std::vector<ExtractedValue> items;
};

inline ExtractedOutput extracted_output(ExtractedOutputKind kind, std::vector<ExtractedRecord> records,
                                        std::string name = "output_0", std::vector<ExtractedValue> items = {}) {
  ExtractedOutput output;
  output.kind = kind;
  output.records = std::move(records);
  output.name = std::move(name);
  output.items = std::move(items);
  return output;
}

// One fragment of a page that a value cites.
struct CitedSource {
  std::string address;
  std::string text;
  friend bool operator==(const CitedSource&, const CitedSource&) = default;
};

struct ExtractionResult {
  std::vector<ExtractedOutput> outputs;
  core::ids::ProfileId profile;
  std::vector<CitedSource> sources;
};

}  // namespace nomvel::work_composition::seams
