#pragma once
// The one failure of a lead model turn, shared by the endpoint and key helpers, the request writers, the stream
// readers and the lead client, and the mapping of the error codes a provider puts into its stream.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nomvel::agentic::provider_transport {

// The values are the tags the transport passes around; `kLeadTurnSucceeded` stands for success where a failure and
// a success travel as one number. Tag 1 is `RateLimited` with a delay (see `lead_failure_tag`), 4 is unused.
enum class LeadModelFailureKind : std::uint8_t {
  RateLimited = 0,     // the provider's rate limit
  MissingKey = 2,      // no key stored for the provider
  Unauthorized = 3,    // the provider refused the key, or the key cannot be sent
  Overloaded = 5,      // the provider is down, overloaded or failed internally
  ContextTooLong = 6,  // the request is longer than the model's context
  BadRequest = 7,      // the request, key text, model id or endpoint is not acceptable
  Network = 8,         // sending or reading failed, or there is no HTTP client
  Protocol = 9,        // the answer broke its form or a limit, or an unexpected status
  Cancelled = 10,      // the turn's image fence refused or closed
  OverBudget = 11,     // the account is out of credit
  PlanLimit = 12,      // the plan's per-minute token limit is below one request
};

inline constexpr std::uint8_t kLeadTurnSucceeded = 13;

struct LeadModelFailure {
  LeadModelFailureKind kind = LeadModelFailureKind::Protocol;
  // `RateLimited` only: the delay the provider asked for.
  std::optional<std::uint64_t> retry_after_ms;
  friend bool operator==(const LeadModelFailure&, const LeadModelFailure&) = default;
};

constexpr LeadModelFailure lead_failure(LeadModelFailureKind kind) { return {kind, std::nullopt}; }

constexpr std::uint8_t lead_failure_tag(const LeadModelFailure& failure) {
  if (failure.kind == LeadModelFailureKind::RateLimited && failure.retry_after_ms) return 1;
  return static_cast<std::uint8_t>(failure.kind);
}

// The failure an error event's code or status text stands for. Codes compare exactly ("rate_limit_error" in
// capitals is no known code); unknown and empty texts are `Protocol`.
LeadModelFailure provider_error_kind(std::string_view code);

}  // namespace nomvel::agentic::provider_transport
