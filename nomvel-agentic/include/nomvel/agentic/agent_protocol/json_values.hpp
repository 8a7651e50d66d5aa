#pragma once
// Generic JSON values (tool schemas, tool results, edited bodies) go onto the wire through the same writer as the
// typed bodies, so that a schema embedded in a request has one escape and one number form wherever it appears.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nomvel::json {
class Writer;
}

namespace nomvel::agentic::agent_protocol {

// Compact, object members in ascending byte order of their names (the order of nlohmann's default object). A
// binary value has no JSON form and is written as null. Walks with its own stack, so a value nested as deep as
// its reader allowed cannot exhaust the thread's.
void write_json_value(json::Writer& writer, const nlohmann::json& value);
std::string compact_json(const nlohmann::json& value);

// The number of members named "anyOf" anywhere in the value, through objects and arrays; none when the count would
// not fit. Walks with its own stack, so a deeply nested value cannot exhaust the thread's.
std::optional<std::uint64_t> count_any_of(const nlohmann::json& value);

}  // namespace nomvel::agentic::agent_protocol
