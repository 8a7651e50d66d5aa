#pragma once
// The JSON schema of each of the thirteen canvas object kinds the lead writes, built from a few small builders. The
// schemas are at once what the model is told (its limits of length, count and range are instructions) and what the
// lead's objects are pruned and checked against. Every value is built afresh and owned by the caller: the schemas
// are rebuilt at every model turn, and a caller may change the one it was given.
//
// The JSON value type is the generic one; its objects keep their members in ascending byte order of the names, so a
// schema's text lists its members alphabetically whatever order they were set in.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nomvel::core::work {
struct WorkFieldFault;
}  // namespace nomvel::core::work

namespace nomvel::app::work_lead {

inline constexpr std::size_t kLeadObjectKindCount = 13;

// reply, picks, plan, list, sheet, plot, diagram, code, diff, document, draft, media, subject: the order in which
// the lead is offered them.
std::span<const std::string_view, kLeadObjectKindCount> lead_object_kinds();

// {"type":"string"}, without a length limit.
nlohmann::json text_schema();
// {"type":"string","maxLength":n}.
nlohmann::json bounded_text_schema(std::size_t max_length);
// {"type":"string","enum":[values in order]}.
nlohmann::json enum_text_schema(std::span<const std::string_view> values);
// {"type":["number","string"]}.
nlohmann::json number_or_text_schema();
// {"type":"object","properties":...,"required":[names in order],"additionalProperties":false}; no names give [].
nlohmann::json closed_object_schema(nlohmann::json properties, std::initializer_list<std::string_view> required);
// {"type":"array","items":items,"maxItems":n}, with "minItems":1 when `at_least_one`.
nlohmann::json list_schema(nlohmann::json items, bool at_least_one, std::size_t max_items);
// At most n closed {label (at most 20), value (at most 40)} pairs, both required; no lower bound.
nlohmann::json labelled_pairs_schema(std::size_t max_items);

// The plain words for JSON schema type names, one per name in order ("integer" is "a whole number"); a name not in
// the table (exact, case-sensitive) passes unchanged.
std::vector<std::string_view> schema_type_words(std::span<const std::string_view> names);

// The schema of the named kind; none for any name but the thirteen (exact, case-sensitive).
std::optional<nlohmann::json> object_kind_schemas(std::string_view kind);
// The kind's schema with "title" set to the kind name, as the kinds are told apart in an `anyOf`.
std::optional<nlohmann::json> kind_schema_with_title(std::string_view kind);

// Removes, in place, schema words a model copied into its object data: of an object checked against a schema with
// "properties", every member the schema does not declare whose name is one of the schema keywords; then the same for
// each declared member against its own schema, and for each element of a list against "items". Undeclared members
// that are not keywords stay, for the kind check to report; an "anyOf" is not entered. Never fails.
void strip_schema_keywords(const nlohmann::json& schema, nlohmann::json& data);

// A place in an object: member names joined by ".", list positions in brackets, as in items[2].price.amount.
std::string member_path(std::string_view path, std::string_view name);
std::string element_path(std::string_view path, std::size_t index);

// Removes, in place, the members the schema does not declare (appending each one's path to `dropped`) and the
// optional members set to null (silently), at every depth the schema describes. A null required member stays for
// the check to report.
void prune_to_kind_schema(const nlohmann::json& schema, nlohmann::json& value, std::string_view path,
                          std::vector<std::string>& dropped);

struct SchemaFault {
  std::string path;
  std::string message;
  // Only for a member the schema's properties do not list.
  bool undeclared = false;
  friend bool operator==(const SchemaFault&, const SchemaFault&) = default;
};

// The first place where the value breaks the schema's types, text and number enumerations or required members,
// worded for the model; an empty path stands for "data". Lengths, counts and ranges are the typed validation's.
std::optional<SchemaFault> check_against_kind_schema(const nlohmann::json& schema, const nlohmann::json& value,
                                                     std::string_view path);

// The first candidate, joined to the folder, whose extension (after the file name's last dot) is "exe", "com",
// "cmd" or "bat" in any ASCII case; a name without a dot or with an extension that is not UTF-8 is passed over. Only
// the names are looked at: whether the file exists is the caller's to check.
std::optional<std::filesystem::path> pick_command_file(const std::filesystem::path& folder,
                                                       std::span<const std::string> candidates);

using FieldPathSegment = std::variant<std::string, std::uint64_t>;
// items[3].cells[0] reads items, 3, cells, 0; empty pieces and groups that are no decimal index give nothing.
std::vector<FieldPathSegment> parse_field_path(std::string_view path);

// The value at the fault's place (its "[]" filled with the fault's indexes); null when the path leads nowhere.
const nlohmann::json* value_at_field_path(const nlohmann::json& value, const core::work::WorkFieldFault& fault);

enum class RepairAction : std::uint8_t { Remove = 0, EmptyElement = 1, CutList = 2, None = 3 };

// The repair a field fault of the object validation calls for. The validator's fault carries no action of its own,
// so it is read from the fault and the kind's schema: too many items cut the list, a sheet cell is emptied, any other
// list element and an optional member are removed, and a required member (or a fault without a path) has none.
RepairAction repair_action_of(const core::work::WorkFieldFault& fault, const nlohmann::json& kind_schema);

// Applies the repair at the fault's place (its "[]" filled with the fault's indexes); true when the value changed.
bool repair_at_field_path(nlohmann::json& value, const core::work::WorkFieldFault& fault, RepairAction action);

}  // namespace nomvel::app::work_lead
