#pragma once
// Small steps the four stream readers share.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/agentic/provider_transport/search_ledger.hpp"

namespace nomvel::agentic::provider_transport::family_reading {

inline std::unexpected<LeadModelFailure> protocol() {
  return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
}

inline std::unexpected<LeadModelFailure> provider_failure(std::string_view code) {
  return std::unexpected(provider_error_kind(code));
}

// The value a pointer names, or none; never throws, whatever the value holds.
inline const nlohmann::json* at_pointer(const nlohmann::json& value, const nlohmann::json::json_pointer& pointer) {
  if (!value.contains(pointer)) return nullptr;
  return &value.at(pointer);
}

// A member of an object, or none.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The text of a string value, else empty (none, or a value of another type).
inline std::string_view text_of(const nlohmann::json* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : "";
}

// The string member `key` of an object, else empty.
inline std::string_view text_or_empty(const nlohmann::json& object, std::string_view key) {
  return text_of(member(object, key));
}

// The elements of an array, or none for any other value; a view, never a copy of the array.
inline const nlohmann::json& elements(const nlohmann::json* value) {
  static const nlohmann::json none = nlohmann::json::array();
  return value != nullptr && value->is_array() ? *value : none;
}

// A non-negative integer, or none (negative numbers, fractions and texts are none).
inline std::optional<std::uint64_t> count_value(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// The answer of a family whose terminal event sets the stop reason: `Protocol` without one; the family's ledger is
// drained first and its count is the turn's web searches unless the family reports its own.
inline std::expected<LeadTurnAnswer, LeadModelFailure> finish_with_ledger(LeadStreamCommon& state,
                                                                          LeadSearchLedger& ledger,
                                                                          std::vector<LeadStreamDelta>& deltas) {
  if (!state.stop_reason) return protocol();
  drain_search_ledger(ledger, deltas);
  LeadTurnAnswer answer;
  answer.usage = state.usage;
  answer.items = std::move(state.items);
  answer.web_searches = ledger.searches;
  answer.stop_reason = *state.stop_reason;
  return answer;
}

}  // namespace nomvel::agentic::provider_transport::family_reading
