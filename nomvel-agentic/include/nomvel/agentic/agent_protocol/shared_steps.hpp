#pragma once
// Small steps the neighbouring code calls so that each rule has one home: the tool entries of the Gemini and
// chat-completions request bodies, counts over decision answers and captures, the key form of URL query keys, the
// ref texts of node numbers, and the text clean-ups of the agent policy and journal. Each is a pure function.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_protocol {

// One tool as a request body offers it; the texts and the schema are borrowed from the caller's tool list.
struct ToolOffer {
  std::string_view name;
  std::string_view description;
  const nlohmann::json* schema = nullptr;  // the JSON schema of the arguments; never null
};

// {"name", "description", "parametersJsonSchema"} per tool, in tool order.
nlohmann::json gemini_function_declarations(std::span<const ToolOffer> tools);

// {"type": "function", "function": {"name", "description", "parameters"}} per tool, with "strict": true in the
// function only when strict schemas are asked for; without them there is no "strict" member at all.
nlohmann::json chat_tool_entries(std::span<const ToolOffer> tools, bool strict);

// The entries of the "items" arrays of the values; a value that is no object, or whose "items" is no array, adds
// nothing.
std::uint64_t count_items_entries(std::span<const nlohmann::json> values);

// The text's ASCII letters and digits, lower-cased; everything else is dropped, so "Access-Token", "access_token"
// and "ACCESSTOKEN" are one key. The key form of URL query keys and of answer row keys.
std::string normalise_query_key(std::string_view text);

// "@a" and the decimal number, per number.
std::vector<std::string> node_reference_texts(std::span<const std::uint16_t> numbers);

// The large images (`is_large_image`) of every document of the observation.
std::uint64_t count_large_images(const observation::SemanticSnapshot& snapshot);

// Per number, the node of the observation that carries it, or null (for 0 too).
std::vector<const observation::SemanticNode*> nodes_by_number(std::span<const std::uint16_t> numbers,
                                                              const observation::SemanticSnapshot& snapshot);

// Values are asked for and some node carries one: a text that is not empty, a redacted value, a state or a number.
bool node_has_value(std::span<const observation::SemanticNode> nodes, bool values_asked);

// The sum of the captures' sizes. A sum past 32 bits cannot come from captures that were admitted, so it stops the
// process.
std::uint32_t sum_capture_sizes(std::span<const std::uint32_t> sizes);

// C0 and C1 control characters and the invisible format characters U+200B to U+200F, U+202A to U+202E and U+2066 to
// U+2069 each become a space. Bytes that are not UTF-8 are kept as they are.
std::string neutralise_control_characters(std::string_view text);

// Every byte other than an ASCII letter, a digit, "-", "." or "_" becomes "_".
std::string sanitise_identifier(std::string_view text);

// Typographic quotes, primes and dashes become their ASCII forms ("'", a double quote, "-"), and every white-space
// character becomes a space; letters, diacritics included, stay as they are.
std::string normalise_typography(std::string_view text);

}  // namespace nomvel::agentic::agent_protocol
