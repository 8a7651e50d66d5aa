#pragma once
// The model's extraction answer brought into one shape before it is read as a typed record: each entry placed on a
// schema field, each value coerced to its field's kind, each citation made a fragment ref, and what finds no place
// counted rather than failing the answer. Models name fields loosely, nest values several ways, write citations in
// many forms and flatten table rows into one list; the typed reader after this sees only the canonical form.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"

namespace nomvel::agentic::observation {

// Refs kept on a text_list item and on the list itself: the lowest four.
inline constexpr std::size_t kMaxListSourceRefs = 4;
// A float read as an unsigned value must lie below this; above it a double no longer holds every integer.
inline constexpr double kMaxFloatUnsigned = 1e18;

// Shared by one repair and every level below it.
struct RepairCounters {
  std::uint64_t dropped_entries = 0;
  bool row_field_repeated = false;
};

struct RepairedAnswer {
  nlohmann::json answer;  // {"fields", "schema", "v"}
  RepairCounters counters;
};

// A string unchanged, a number as its decimal text, a boolean as "true" or "false"; none for null, arrays and
// objects.
std::optional<std::string> json_scalar_text(const nlohmann::json& value);

// The name's ASCII letters and digits, lower-cased, after Unicode white space is trimmed ("Price (USD)" gives
// "priceusd").
std::string field_match_key(std::string_view name);

// From the first ASCII digit over digits and single separators (space, "'", ",", ".", U+00A0, U+202F) that a digit
// directly follows.
std::optional<std::string_view> first_digit_run(std::string_view text);

// A fragment ref as a model may write it ("@r12", "r12", "[@r12]", "0012"): its number 1..65535, else none.
std::optional<std::uint16_t> parse_source_ref_token(std::string_view token);
// Every ref of a text (split at white space and commas), a number, or an array of those, ascending and without
// repeats.
std::vector<std::uint16_t> parse_source_refs(const nlohmann::json& value);
// The refs under the first of "sources", "source", "refs", "ref", "citations", "evidence" that holds any.
std::vector<std::uint16_t> collect_value_sources(const nlohmann::json& value);
// The refs as the answer writes them: "@r" and the number.
nlohmann::json source_ref_array(std::span<const std::uint16_t> refs);

// {"sources", "value"} of one list item, or none when it carries no scalar.
std::optional<nlohmann::json> repair_text_list_item(const nlohmann::json& item,
                                                    std::span<const std::uint16_t> list_sources);

// The repaired "fields" array of one schema level: at most one entry per field, in schema order.
nlohmann::json repair_extraction_fields(std::span<const SchemaField> fields, const nlohmann::json& value,
                                        RepairCounters& counters);

// None when the answer is unusable: no "fields", and for a schema of one rows field no member holding its rows.
std::optional<RepairedAnswer> repair_extraction_answer(const nlohmann::json& answer, const ExtractionSchema& schema,
                                                       std::uint64_t schema_id);

}  // namespace nomvel::agentic::observation
