/*
 * Reduces a stored provider request body to its kept members and fingerprints both the reduced
 * text and the full request. The body is parsed, checked by name against fixed lists, stripped and
 * written back as JSON. A failed check gives no projection at all, not a partial one.
 */
#include "nomvel/agentic/agent_protocol/input_projection.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_protocol/sha256.hpp"
#include "nomvel/agentic/agent_protocol/digest_tags.hpp"
#include "nomvel/agentic/agent_protocol/json_values.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

constexpr std::array<std::string_view, 8> kProjectionKeptMembers = {
    "model", "instructions", "input", "tools", "tool_choice", "parallel_tool_calls", "text", "truncation"};
constexpr std::array<std::string_view, 7> kProjectionDroppedMembers = {
    "include", "max_output_tokens", "reasoning", "service_tier", "stream", "store", "metadata"};
// The members every body of the Responses writers has; "metadata" is the one dropped member they may leave out.
constexpr std::array<std::string_view, 8> kProjectionRequiredMembers = {
    "model", "input", "include", "max_output_tokens", "reasoning", "service_tier", "stream", "store"};

bool projection_member_in(std::string_view name, std::span<const std::string_view> set) {
  return std::ranges::find(set, name) != set.end();
}

// The tag and the length go in ahead of the text, so the hashed input states which kind of digest
// it is and where the text ends.
Digest projection_text_digest(std::string_view text) {
  Sha256 digest;
  digest.tag(kInputProjectionDigestTag);
  digest.big_endian(text.size());
  digest.bytes(text);
  return digest.finish();
}

}  // namespace

// Hashes the variant along with the untouched body, so equal bodies under different variants give
// different hash input.
Digest request_identity_digest(const ProviderRequestRecord& record) {
  Sha256 digest;
  digest.tag(kRequestIdentityDigestTag);
  digest.byte(record.variant);
  digest.big_endian(record.body.size());
  digest.bytes(record.body);
  return digest.finish();
}

std::optional<InputTokenProjection> project_input_tokens(const ProviderRequestRecord& record) {
  if (record.variant != kProjectedRequestVariant) return std::nullopt;
  // Parsing is set not to throw: malformed text comes back as a discarded value.
  nlohmann::json body = nlohmann::json::parse(record.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  // A name on neither list refuses the whole body, so a new member must be sorted into kept or
  // dropped before bodies carrying it can be projected.
  for (const auto& [name, value] : body.items()) {
    if (!projection_member_in(name, kProjectionKeptMembers) && !projection_member_in(name, kProjectionDroppedMembers)) {
      return std::nullopt;
    }
  }
  for (const std::string_view name : kProjectionRequiredMembers) {
    if (!body.contains(name)) return std::nullopt;
  }
  // Stripping must follow the required check, since six of the eight required names are removed
  // here.
  for (const std::string_view name : kProjectionDroppedMembers) body.erase(std::string(name));
  std::string text = compact_json(body);
  if (text.empty() || text.size() > kMaxProjectionBytes) return std::nullopt;
  InputTokenProjection projection{.identity = record.identity, .text = std::move(text)};
  projection.projection_digest = projection_text_digest(projection.text);
  projection.request_digest = request_identity_digest(record);
  return projection;
}

}  // namespace nomvel::agentic::agent_protocol
