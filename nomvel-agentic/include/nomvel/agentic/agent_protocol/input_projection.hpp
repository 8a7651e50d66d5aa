#pragma once
// The question of how many input tokens a Responses request will count carries only the members that make up its
// input; its answer must be attributable to exactly one request. The projection reduces a request body to those
// members and digests it, and the request identity digests the whole body with its variant, so a count taken for
// one body is never credited to another. Neither digest is sent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint64_t kMaxProjectionBytes = 3'145'728;
// Only this variant of a request is a plain Responses body that can be counted.
inline constexpr std::uint8_t kProjectedRequestVariant = 0;

// The fields that say which request of which context a record is; carried into its projection unchanged.
struct RequestRecordIdentity {
  Digest context_digest{};
  std::uint64_t run_sequence = 0;
  std::uint64_t turn_sequence = 0;
  friend bool operator==(const RequestRecordIdentity&, const RequestRecordIdentity&) = default;
};

// The transport's record of one provider request.
struct ProviderRequestRecord {
  RequestRecordIdentity identity{};
  std::string body{};
  std::uint8_t variant = kProjectedRequestVariant;
};

struct InputTokenProjection {
  RequestRecordIdentity identity{};
  std::string text{};  // compact, members in byte order
  Digest projection_digest{};
  Digest request_digest{};
};

// None for another variant, a body that is not a JSON object, a member outside the request's known sets, a missing
// required member, or a projection text outside 1 to 3,145,728 bytes.
std::optional<InputTokenProjection> project_input_tokens(const ProviderRequestRecord& record);
Digest request_identity_digest(const ProviderRequestRecord& record);

}  // namespace nomvel::agentic::agent_protocol
