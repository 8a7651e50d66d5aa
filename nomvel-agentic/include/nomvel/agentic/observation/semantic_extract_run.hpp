#pragma once
// The mapping of a model's extraction answer onto one level of a schema: each field's value admitted against the
// evidence of the bounded read it cites, optional fields that fail left out and counted, a required one failing
// the whole, and rows mapped level by level with the check that one row never mixes records. Pure computation over
// the read, the answer and the two shared accumulators; no page, store or clock is touched.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/observation/extraction_evidence.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/agentic/wires/extracted_values.hpp"

namespace nomvel::agentic::observation {

// The bound of an amount's text, the longest canonical amount.
inline constexpr std::uint32_t kMoneyAmountBound = 24;

struct ExtractedValue;

struct ExtractedMoney {
  std::string amount;
  std::string currency;
  friend bool operator==(const ExtractedMoney&, const ExtractedMoney&) = default;
};
struct ExtractedListItem {
  std::string text;
  ValueSources sources{};
  friend bool operator==(const ExtractedListItem&, const ExtractedListItem&) = default;
};
struct ExtractedList {
  std::vector<ExtractedListItem> items;
  friend bool operator==(const ExtractedList&, const ExtractedList&) = default;
};
// Each row its values in the nested schema's order.
struct ExtractedRows {
  std::vector<std::vector<ExtractedValue>> rows;
  friend bool operator==(const ExtractedRows&, const ExtractedRows&) = default;
};

// Text, url and image values are their text; the schema field says which.
using ExtractedPayload = std::variant<std::string, ExtractedMoney, bool, std::uint64_t, ExtractedList, ExtractedRows>;

struct ExtractedValue {
  std::string name;
  ExtractedPayload payload;
  ValueSources sources{};  // none for rows: each row's values carry their own
  friend bool operator==(const ExtractedValue&, const ExtractedValue&) = default;
};

// The common gate of text-like values: the bound, private-key text, the result's byte and value ceilings, invisible
// characters, then the refs resolved into citations.
std::expected<ValueSources, ExtractionRefusal> admit_value(std::string_view text, std::uint32_t bound,
                                                           std::span<const std::string> refs, const BoundedRead& read,
                                                           bool private_permitted, std::vector<ReadFragment>& citations,
                                                           ExtractionBudget& budget);

// The admitted values of one schema level in schema order; `row_level` inside a row of a rows field.
std::expected<std::vector<ExtractedValue>, ExtractionRefusal> run_extraction(
    std::span<const SchemaField> level, std::vector<wires::RawField> raw_fields, const BoundedRead& read,
    bool private_permitted, std::vector<ReadFragment>& citations, ExtractionBudget& budget, bool row_level);

}  // namespace nomvel::agentic::observation
