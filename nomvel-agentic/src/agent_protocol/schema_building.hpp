#pragma once
// The building rules every browser tool schema is made of.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace nomvel::agentic::agent_protocol::schema {

using Json = nlohmann::json;
using Property = std::pair<std::string_view, Json>;

Json string_enum(std::initializer_list<std::string_view> values);
// Every property required, in list order; no other property allowed.
Json object_schema(std::vector<Property> properties);
// The object schema whose first property fixes "kind" to `kind`.
Json kind_variant(std::string_view kind, std::vector<Property> properties = {});
// The named member of an object, or none.
Json* member(Json& value, std::string_view name);
// The member at the path; a missing one is a broken fixed schema and stops the process with the message.
Json& required_member(Json& value, std::initializer_list<std::string_view> path, std::string_view message);
Json node_ref();
Json integer_range(std::uint64_t lo, std::uint64_t hi);
// Adds the one "$defs" entry when the schema refers to it anywhere.
Json finish_tool_schema(Json schema);

Json node_state_enum();
Json dialog_state_enum();
Json mutation_quiet_millis();

// The first value of a variant's "properties"."kind"."enum", when it is a string.
std::optional<std::string> variant_kind(const Json& variant);

// A broken invariant of the fixed schemas: the message first, then the process stops.
[[noreturn]] void fixed_schema_broken(std::string_view message);

}  // namespace nomvel::agentic::agent_protocol::schema

namespace nomvel::agentic::agent_protocol {
// A fresh act schema of one form; `browser_tool_parameters` and the once-built forms share it.
nlohmann::json build_act_schema(ActForm form);
}  // namespace nomvel::agentic::agent_protocol
