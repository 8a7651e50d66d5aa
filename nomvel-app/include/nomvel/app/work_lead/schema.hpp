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

// The schema of the named kind; none for any name but the thirteen (exact, case-sensitive).
std::optional<nlohmann::json> object_kind_schemas(std::string_view kind);
// The kind's schema with "title" set to the kind name, as the kinds are told apart in an `anyOf`.
std::optional<nlohmann::json> kind_schema_with_title(std::string_view kind);

// Removes, in place, schema words a model copied into its object data: of an object checked against a schema with
// "properties", every member the schema does not declare whose name is one of the schema keywords; then the same for
// each declared member against its own schema, and for each element of a list against "items". Undeclared members
// that are not keywords stay, for the kind check to report; an "anyOf" is not entered. Never fails.
void strip_schema_keywords(const nlohmann::json& schema, nlohmann::json& data);

// ---- conformance of an object's data to its kind's schema ----
//
// A field path names a place in the data: member names joined by "." and list positions in brackets, as in
// items[2].price.amount. The messages built here are read by the model in a tool result.

// "{path}.{name}", or the name alone under the empty path.
std::string member_path(std::string_view path, std::string_view name);

// Removes, in place, every member the schema does not declare (its path appended to `dropped`) and every optional
// member set to null (silently); members go in ascending byte order of their names. A null required member stays, for
// the check to report as missing.
void prune_to_kind_schema(const nlohmann::json& schema, nlohmann::json& value, std::string_view path,
                          std::vector<std::string>& dropped);

struct SchemaFault {
  std::string path;
  std::string message;
  // Set only for a member the schema's properties do not list.
  bool undeclared = false;
  friend bool operator==(const SchemaFault&, const SchemaFault&) = default;
};

// The first place where the value breaks its schema's types, enumerations, required members or declared members;
// the empty path stands for "data". Length, count, range and pattern limits are the typed validation's, not checked
// here. A schema of an unexpected shape passes at that place.
std::optional<SchemaFault> check_against_kind_schema(const nlohmann::json& schema, const nlohmann::json& value,
                                                     std::string_view path);

// A member key or a list index.
using FieldPathSegment = std::variant<std::string, std::uint64_t>;
// "a..b[x][2]" gives a, b, 2: empty pieces are skipped, a bracket group that is no unsigned 64-bit decimal (an
// optional "+" allowed) gives nothing, and an unclosed group ends the piece.
std::vector<FieldPathSegment> parse_field_path(std::string_view path);

enum class RepairAction : std::uint8_t { Remove = 0, EmptyElement = 1, CutList = 2, None = 3 };

// The repair a field fault of the object validation calls for. The validator's fault carries no action of its own,
// so it is read from the fault and the kind's schema: too many items cut the list, a sheet cell is emptied, any other
// list element and an optional member are removed, and a required member (or a fault without a path) has none.
RepairAction repair_action_of(const ::nomvel::core::work::WorkFieldFault& fault, const nlohmann::json& kind_schema);

// Applies `action` at the fault's path (its "[]" markers filled with the fault's indexes); true when the value
// changed. A cut list shortens the list named by the last key to the fault's limit, or to nothing without one.
bool repair_at_field_path(nlohmann::json& value, const ::nomvel::core::work::WorkFieldFault& fault,
                          RepairAction action);

}  // namespace nomvel::app::work_lead
