#pragma once
// Words the refusal of a browser tool call: the parsed arguments are checked against the tool's parameter schema,
// a small subset of JSON Schema, and the first place that does not fit is named in one sentence for the model
// ("arguments.fields[2].value: takes at most 4096 characters"). Nothing is repaired or coerced, and the check never
// fails itself: schema keywords of an unexpected kind are passed over, a broken `$ref` leaves its node as it is.
//
// Numbers keep the form they were read in: 2 is an integer, 2.0 a number, and the two are different enum members.
// Object members are walked in ascending byte order of their keys, whatever their order in the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nomvel::agentic::agent_protocol {

// Nodes below this depth accept any value.
inline constexpr std::uint32_t kMaxValidationDepth = 24;

// None when the value fits the schema node; otherwise the failure text, the place named from `path` on. The refusal
// wording calls it with the tool's parameter schema as both root and node, the path "arguments" and depth 0.
std::optional<std::string> validate_call_arguments(const nlohmann::json& root, const nlohmann::json& node,
                                                   const nlohmann::json& value, std::string_view path,
                                                   std::uint32_t depth);

// The target of the node's `$ref` ("#/" and a JSON Pointer into the root), or the node itself when it has none that
// leads anywhere. A `$ref` inside the target is not followed.
const nlohmann::json& resolve_schema_ref(const nlohmann::json& root, const nlohmann::json& node);

// Whether a `type` name admits the value: its own JSON type name ("null", "boolean", "integer", "number",
// "string", "array", "object"), and "number" also for an integer.
bool json_type_matches(std::string_view name, const nlohmann::json& value);

}  // namespace nomvel::agentic::agent_protocol
