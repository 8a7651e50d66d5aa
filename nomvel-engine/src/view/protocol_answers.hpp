#pragma once
// Reading the answers of DevTools-protocol calls that the engine makes to place and call its page helpers: each is
// bounded before it is parsed and read member by member.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nomvel::engine::protocol_answers {

// A successful answer of at most `limit` bytes that parses as a JSON object, else none.
inline std::optional<nlohmann::json> answer_object(bool succeeded, std::string_view answer, std::size_t limit) {
  if (!succeeded || answer.size() > limit) return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The member at a JSON pointer ("/result/value"), or none.
inline const nlohmann::json* member(const nlohmann::json& object, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  return object.contains(at) ? &object[at] : nullptr;
}

}  // namespace nomvel::engine::protocol_answers
