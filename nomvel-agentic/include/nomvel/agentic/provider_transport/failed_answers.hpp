#pragma once
// What a provider's failed answer means: the failure its status and error body stand for, the delay its headers ask
// for, and whether (and after how long) the request is sent again. The lead turns and the model listing read failed
// answers with these.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/http/client.hpp"

namespace nomvel::agentic::provider_transport {

// Of an error body, only this much is read; the rest is left unread.
inline constexpr std::size_t kMaxErrorBodyBytes = 16'384;
// "retry-after-ms" and "retry-after" are capped at a day.
inline constexpr std::uint64_t kMaxRetryAfterMs = 86'400'000;
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 86'400;
// A round is sent at most three times; a provider asking for a longer wait than this is not waited for.
inline constexpr unsigned kMaxLeadRetries = 2;
inline constexpr std::chrono::milliseconds kMaxLeadRetryWait{20'000};
inline constexpr std::chrono::milliseconds kFirstLeadRetryWait{1'000};
inline constexpr std::chrono::milliseconds kSecondLeadRetryWait{3'000};

// The failure of one attempt, with the wait its answer asked for (whatever the failure's kind).
struct LeadAttemptFailure {
  LeadModelFailure failure;
  std::optional<std::chrono::milliseconds> retry_after;
  friend bool operator==(const LeadAttemptFailure&, const LeadAttemptFailure&) = default;
};

// The kind a failed status and its error body stand for. The body's JSON (its "error" member when it has one) is
// read for "code", "type", "status" and "message"; codes compare exactly, the message is searched lower-cased.
LeadModelFailureKind classify_error_body(int status, std::string_view body);

// The failure of a non-2xx answer with the delay its "retry-after-ms" or "retry-after" field asked for (a past date
// is no wait at all); `RateLimited` carries the delay. `now` places an HTTP date.
LeadAttemptFailure retry_after_and_failure(int status, std::span<const http::ResponseField> headers,
                                           std::string_view body,
                                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// At most `kMaxErrorBodyBytes` of a failed answer's body; a read that breaks off keeps what came.
asio::awaitable<std::string> read_error_body(http::Response& response);

// Only `RateLimited` and `Overloaded` are sent again, at most twice: after the asked delay when it is at most 20
// seconds (a longer one is not waited for), else after 1 second and then 3.
std::optional<std::chrono::milliseconds> retry_delay(const LeadAttemptFailure& failure, unsigned retries_made);

}  // namespace nomvel::agentic::provider_transport
