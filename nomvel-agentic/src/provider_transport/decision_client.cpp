/*
 * Builds the HTTP client for the hosted decision service and works out how long to wait between
 * attempts. A caller first gets a HostedServiceClient from its timeouts and key, then turns it
 * into a backend, which adds a call registry, the overall call timeout and the retry rule. Every
 * time limit passes through the same rounding and cap, so the client and the backend agree on the
 * total. The retry rule combines a doubling base with the server's Retry-After field and gives
 * none, not a guess, when either cannot be used.
 */
#include "nomvel/agentic/provider_transport/decision_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "provider_transport/decision_client_steps.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using std::chrono::milliseconds;

// Bytes above 0x7F fail whether char is signed or not: they are then either negative or greater
// than 0x7E.
constexpr bool decision_client_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}
static_assert(decision_client_visible_ascii(agent_user_agent), "the client's User-Agent must be visible ASCII");

constexpr std::uint64_t kDecisionRetryBaseMs = 250;
// A tick is 100 nanoseconds, the unit that ticks_since_1601 counts in.
constexpr std::uint64_t kTicksPerMillisecond = 10'000;
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

// Visible ASCII and tabs only.
bool decision_retry_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// 250 ms × 2^(attempt − 1); none when it cannot be held in 64 bits of milliseconds (or by the clock's duration).
std::optional<std::uint64_t> decision_retry_base_ms(std::uint32_t attempt) {
  // Attempt 0 is treated like attempt 1, so both give 250 ms; attempt 3 gives 1,000 ms.
  const std::uint32_t exponent = std::max<std::uint32_t>(attempt, 1) - 1;
  // Shifting a 64-bit number by 64 or more is undefined, so this stands before both shifts.
  if (exponent >= 64) return std::nullopt;
  constexpr std::uint64_t kMostMs = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  // The maximum is shifted down because shifting the base up could overflow before it is compared.
  // With 64-bit milliseconds an exponent of 55 leaves 255 and passes, while 56 leaves 127 and does
  // not.
  if (kDecisionRetryBaseMs > (kMostMs >> exponent)) return std::nullopt;
  return kDecisionRetryBaseMs << exponent;
}

// The wait a Retry-After value asks for, in milliseconds; none for a value that is neither.
std::optional<std::uint64_t> decision_retry_asked_ms(std::string_view value, std::uint64_t now_ticks) {
  if (!decision_retry_header_text(value)) return std::nullopt;
  // Digits alone are a number of seconds; anything else is tried as a date.
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // A number too long for 64 bits ends here, and the next check keeps the step to milliseconds
    // from overflowing.
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    if (seconds > std::numeric_limits<std::uint64_t>::max() / 1'000) return std::nullopt;
    return seconds * 1'000;
  }
  // curl_getdate needs a terminated string, which a view does not promise.
  const std::string date(value);
  const time_t at = curl_getdate(date.c_str(), nullptr);
  // Minus one is the parser's failure value, so it must be told apart before other dates up to
  // 1970 are read as already past.
  if (at == -1) return std::nullopt;
  if (at <= 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(at);
  // Checked by division, since the product and sum on the next line could wrap around and turn a
  // far date into a short wait.
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - kTicksTo1970) / kTicksPerSecond) return std::nullopt;
  const std::uint64_t date_ticks = seconds * kTicksPerSecond + kTicksTo1970;
  if (date_ticks <= now_ticks) return 0;
  // Rounded up, so that the wait never ends before the date.
  return (date_ticks - now_ticks + kTicksPerMillisecond - 1) / kTicksPerMillisecond;
}

}  // namespace

milliseconds hosted_client_limit(std::chrono::nanoseconds limit) {
  // The client takes whole milliseconds, and zero would mean no limit at all.
  const milliseconds whole = std::chrono::ceil<milliseconds>(std::max(limit, std::chrono::nanoseconds(1)));
  // Rounding up turns 1.2 ms into 2 ms, and a zero or negative limit has already become 1 ms. The
  // cap comes last, so no setting can exceed it.
  return std::min<milliseconds>(whole, kMaxDecisionClientLimit);
}

http::ClientOptions hosted_client_options(const AgentTransportTimeouts& settings) {
  // The agent's own client, with the service's shorter limits. It follows no redirect unless a send asks for it and
  // never adds a Referer: the service call asks for neither.
  http::ClientOptions options = agent_http_client_options(settings);
  // These replace the values that the agent's own options brought along, so they must be set after
  // that call.
  options.connect_limit = hosted_client_limit(settings.connect);
  options.request_limit = hosted_client_limit(settings.total);
  options.read_gap_limit = hosted_client_limit(settings.read);
  options.idle_connection_limit = kDecisionClientIdleLimit;
  return options;
}

namespace decision_client_detail {

std::expected<HostedServiceClient, HostedClientFailure> build_hosted_service_client_at(
    std::string_view endpoint, AgentTransportTimeouts settings, platform::SecretText key,
    const AgentClientBuild& build) {
  // The key is the client's from here: every way out of this function wipes it or hands it on.
  platform::SecretText owned(std::move(key));
  // Parsed before the client is built, so a bad endpoint is reported without creating one.
  auto parsed = url::parse(endpoint);
  if (!parsed) return std::unexpected(HostedClientFailure::BadEndpoint);
  // An empty build function and one that returns null both end as ClientUnavailable.
  std::shared_ptr<http::HttpClient> client = build ? build(hosted_client_options(settings)) : nullptr;
  if (!client) return std::unexpected(HostedClientFailure::ClientUnavailable);
  return HostedServiceClient{
      .settings = settings,
      .service = DecisionServiceClient{.endpoint = std::move(*parsed),
                                       .client = std::move(client),
                                       .key = std::make_shared<const platform::SecretText>(std::move(owned)),
                                       .cancellation = std::make_shared<RunCancellationSignal>()}};
}

}  // namespace decision_client_detail

std::expected<HostedServiceClient, HostedClientFailure> build_hosted_service_client(
    AgentTransportTimeouts settings, platform::SecretText key, const AgentClientBuild& build) {
  return decision_client_detail::build_hosted_service_client_at(kDecisionServiceEndpoint, settings, std::move(key),
                                                                build);
}

// The builder is static, so it is made once, and each client it creates runs on the process-wide
// executor.
std::expected<HostedServiceClient, HostedClientFailure> build_hosted_service_client(
    AgentTransportTimeouts settings, platform::SecretText key) {
  static const AgentClientBuild build = [](http::ClientOptions options) {
    return http::HttpClient::create(http::process_http_executor(), std::move(options));
  };
  return build_hosted_service_client(settings, std::move(key), build);
}

DecisionServiceBackend hosted_decision_backend(HostedServiceClient hosted) {
  return DecisionServiceBackend{.client = std::move(hosted.service),
                                .call_timeout = hosted_client_limit(hosted.settings.total),
                                .registry = std::make_shared<AgentCallRegistry>(),
                                .retry_delay = hosted_retry_delay()};
}

// Shifts a time counted from 1970 to one counted from 1601, so one second into 1970 is
// kTicksTo1970 + 10,000,000. A sum that would be negative becomes 0 instead of wrapping to a huge
// number.
std::uint64_t ticks_since_1601(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t ticks = ns / 100;
  if (ticks < 0 && static_cast<std::uint64_t>(-ticks) > kTicksTo1970) return 0;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(kTicksTo1970) + ticks);
}

// The server can lengthen the wait but not shorten it: at attempt 2 the base is 500 ms, so
// "Retry-After: 3" gives 3,000 ms and "Retry-After: 0" still gives 500 ms.
std::optional<milliseconds> retry_after_delay(std::span<const http::ResponseField> headers, std::uint32_t attempt,
                                              std::uint64_t now_ticks) {
  const http::ResponseField* asked = nullptr;
  for (const http::ResponseField& field : headers) {
    if (!http::same_field_name(field.name, "retry-after")) continue;
    // Two Retry-After fields could contradict each other, so neither is chosen.
    if (asked != nullptr) return std::nullopt;
    asked = &field;
  }
  const auto base = decision_retry_base_ms(attempt);
  if (!base) return std::nullopt;
  std::uint64_t wait = *base;
  if (asked != nullptr) {
    const auto requested = decision_retry_asked_ms(asked->value, now_ticks);
    // A field that cannot be read gives none; falling back to the base could be sooner than the
    // server asked for.
    if (!requested) return std::nullopt;
    wait = std::max(wait, *requested);
  }
  // The milliseconds type is signed, and a larger value would turn negative in the cast.
  if (wait > static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max())) return std::nullopt;
  return milliseconds(static_cast<milliseconds::rep>(wait));
}

DecisionRetryDelay hosted_retry_delay() {
  return [](std::span<const http::ResponseField> headers, std::uint8_t attempts,
            std::chrono::system_clock::time_point now) {
    return retry_after_delay(headers, attempts, ticks_since_1601(now));
  };
}

}  // namespace nomvel::agentic::provider_transport
