#pragma once
// The edit cycle every host step runs on a finished Responses body: parse it, change the value, write it again
// compactly. The written value keeps its object members in byte order of their names, so an edited body never
// equals the writer's original bytes even where nothing else changed; callers rely on that only through the wire.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/request_bodies.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"

namespace nomvel::agentic::agent_protocol::body_edit {

inline constexpr TurnFault kUnreadable = body_fault(BodyFault::Unreadable);

// The body as a JSON object, or `Unreadable`.
inline std::expected<nlohmann::json, TurnFault> parse(std::string_view body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(kUnreadable);
  return parsed;
}

// The named member when it is an array, or `Unreadable`.
inline std::expected<nlohmann::json*, TurnFault> array_member(nlohmann::json& body, std::string_view name) {
  const auto found = body.find(name);
  if (found == body.end() || !found->is_array()) return std::unexpected(kUnreadable);
  return &*found;
}

// {"role", "content": [{"type", "text"}]}.
inline nlohmann::json message_item(std::string_view role, std::string_view part_type, std::string text) {
  return nlohmann::json{{"role", role},
                        {"content", nlohmann::json::array({nlohmann::json{{"type", part_type}, {"text", std::move(text)}}})}};
}
inline nlohmann::json developer_item(std::string text) { return message_item("developer", "input_text", std::move(text)); }

// Appends a developer note to "input".
inline std::expected<void, TurnFault> append_developer_note(nlohmann::json& body, std::string text) {
  auto input = array_member(body, "input");
  if (!input) return std::unexpected(input.error());
  (*input)->push_back(developer_item(std::move(text)));
  return {};
}

}  // namespace nomvel::agentic::agent_protocol::body_edit
