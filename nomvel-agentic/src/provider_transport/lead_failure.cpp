/*
 * Turns the error code a provider reports into a LeadModelFailure by looking its text up in one
 * fixed table.
 */
#include "nomvel/agentic/provider_transport/lead_failure.hpp"

#include <array>
#include <utility>

namespace nomvel::agentic::provider_transport {

namespace {

using K = LeadModelFailureKind;

// Numeric statuses, the Gemini status names and the other providers' error types, side by side.
constexpr std::array<std::pair<std::string_view, K>, 31> kErrorCodes = {{
    {"429", K::RateLimited},
    {"rate_limit_error", K::RateLimited},
    {"rate_limit_exceeded", K::RateLimited},
    {"RESOURCE_EXHAUSTED", K::RateLimited},
    {"500", K::Overloaded},
    {"502", K::Overloaded},
    {"503", K::Overloaded},
    {"529", K::Overloaded},
    {"INTERNAL", K::Overloaded},
    {"api_error", K::Overloaded},
    {"slow_down", K::Overloaded},
    {"UNAVAILABLE", K::Overloaded},
    {"server_error", K::Overloaded},
    {"overloaded_error", K::Overloaded},
    {"server_is_overloaded", K::Overloaded},
    {"401", K::Unauthorized},
    {"403", K::Unauthorized},
    {"UNAUTHENTICATED", K::Unauthorized},
    {"permission_error", K::Unauthorized},
    {"PERMISSION_DENIED", K::Unauthorized},
    {"authentication_error", K::Unauthorized},
    {"402", K::OverBudget},
    {"insufficient_quota", K::OverBudget},
    {"billing_not_active", K::OverBudget},
    {"credit_balance_exhausted", K::OverBudget},
    {"billing_hard_limit_reached", K::OverBudget},
    {"400", K::BadRequest},
    {"invalid_prompt", K::BadRequest},
    {"INVALID_ARGUMENT", K::BadRequest},
    {"invalid_request_error", K::BadRequest},
    {"context_length_exceeded", K::ContextTooLong},
}};

}  // namespace

// Codes are compared as whole, case-sensitive text, so an HTTP status has to arrive as decimal
// digits. "503" gives Overloaded, while "504" or "unavailable" matches no row.
LeadModelFailure provider_error_kind(std::string_view code) {
  // The array size must equal the number of rows. A larger size would add rows with empty text,
  // and an empty code would then match one of them instead of reaching the fallback.
  for (const auto& [text, kind] : kErrorCodes) {
    if (text == code) return lead_failure(kind);
  }
  // An unknown code is still a failure, reported as Protocol.
  return lead_failure(K::Protocol);
}

}  // namespace nomvel::agentic::provider_transport
