#pragma once
// The lenient readers of provider JSON, written once for every reader of the transport: a member that is missing or
// of another type reads as no text or zero, never as a failure, unless the caller requires it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"

namespace nomvel::agentic::provider_transport {

// How deep a stream event's JSON may nest. Copying, comparing and writing a JSON value recurse once per level, so
// a provider item nested a million deep would end the process wherever it is copied or sent back.
inline constexpr std::size_t kMaxStreamJsonDepth = 256;

// Whether brackets outside strings nest deeper than `limit`; read without building a value.
bool json_text_nests_deeper_than(std::string_view text, std::size_t limit);

// The data text of one stream event as JSON; `Protocol` when it is not JSON or nests deeper than
// `kMaxStreamJsonDepth`.
std::expected<nlohmann::json, LeadModelFailure> parse_stream_json(std::string_view data);

// The text of the string member `key` of an object; none for any other value or a missing member. A view into
// `object`.
std::optional<std::string_view> json_text_member(const nlohmann::json& object, std::string_view key);

// The non-negative integer at the end of a path of object keys; 0 when a step is missing or the value there is no
// such integer (a negative number, a fraction, a numeric text).
std::uint64_t json_count_at(const nlohmann::json& value, std::initializer_list<std::string_view> path);

}  // namespace nomvel::agentic::provider_transport
