/*
 * Reads provider JSON without throwing on malformed text: nesting is measured on the raw text
 * before parsing, and lookups answer a missing or wrongly typed member with nothing or 0.
 */
#include "nomvel/agentic/provider_transport/lenient_json.hpp"

#include <nlohmann/json.hpp>

namespace nomvel::agentic::provider_transport {

// Counts open brackets outside strings without checking that pairs match, and ignores surplus
// closing ones. For [{"a":"]["}] the depth reaches 2, so limit 1 gives true and limit 2 false.
bool json_text_nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::expected<nlohmann::json, LeadModelFailure> parse_stream_json(std::string_view data) {
  if (json_text_nests_deeper_than(data, kMaxStreamJsonDepth)) {
    return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
  }
  nlohmann::json value = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
  return value;
}

// The view points into the object and is valid only while that string is unchanged.
std::optional<std::string_view> json_text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

std::uint64_t json_count_at(const nlohmann::json& value, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &value;
  for (const std::string_view key : path) {
    if (!at->is_object()) return 0;
    const auto found = at->find(key);
    if (found == at->end()) return 0;
    at = &*found;
  }
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer()) {
    const auto signed_value = at->get<std::int64_t>();
    return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
  }
  return 0;
}

}  // namespace nomvel::agentic::provider_transport
