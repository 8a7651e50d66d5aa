#pragma once
// The one HTTP client that reaches the hosted decision service: bound to the service's fixed endpoint and to the
// person's key, with short limits of its own, and the wait before a retry when the service asks the caller to slow
// down. The key is owned by the client and wiped whenever its last holder lets it go, whether the client was built
// or not.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/provider_transport/decision/model.hpp"
#include "nomvel/agentic/provider_transport/decision_service.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::string_view kDecisionServiceHost = "decisions.nomvel.app";
inline constexpr std::string_view kDecisionServicePath = "/v1/systemone";
inline constexpr std::string_view kDecisionServiceEndpoint = "https://decisions.nomvel.app/v1/systemone";
// Each of the client's three limits is held to this, whatever the settings ask.
inline constexpr std::chrono::seconds kMaxDecisionClientLimit{15};
inline constexpr std::chrono::seconds kDecisionClientIdleLimit{60};

// Why the client was not built: 0 the HTTP client could not be made, 2 the endpoint does not parse.
enum class HostedClientFailure : std::uint8_t { ClientUnavailable = 0, BadEndpoint = 2 };

// The client as a decision context holds it: the settings it was built from and the service it reaches. The
// service's cancellation is the holder's to set.
struct HostedServiceClient {
  AgentTransportTimeouts settings;
  DecisionServiceClient service;
};

// A limit as the client applies it: at most 15 seconds, and never none.
std::chrono::milliseconds hosted_client_limit(std::chrono::nanoseconds limit);
http::ClientOptions hosted_client_options(const AgentTransportTimeouts& settings);

// Consumes the settings and the key in every case.
std::expected<HostedServiceClient, HostedClientFailure> build_hosted_service_client(
    AgentTransportTimeouts settings, platform::SecretText key);
std::expected<HostedServiceClient, HostedClientFailure> build_hosted_service_client(
    AgentTransportTimeouts settings, platform::SecretText key, const AgentClientBuild& build);

// The service as a decision context holds it: the client, a registry of its own calls, the retry wait below, and a
// call time-out of the client's total limit.
DecisionServiceBackend hosted_decision_backend(HostedServiceClient hosted);

// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kTicksTo1970 = 116'444'736'000'000'000;
// The wall clock as 100-nanosecond ticks since 1601-01-01 (UTC); a time before 1601 reads as 0.
std::uint64_t ticks_since_1601(std::chrono::system_clock::time_point now);

// The wait before attempt `attempt` + 1 (0 counts as 1): 250 ms doubled per earlier attempt, or the one Retry-After
// when it asks longer, as seconds or as an HTTP date against `now_ticks`. None for a repeated, unreadable or
// unrepresentable wait: the caller then does not retry.
std::optional<std::chrono::milliseconds> retry_after_delay(std::span<const http::ResponseField> headers,
                                                           std::uint32_t attempt, std::uint64_t now_ticks);

// The retry delay as the service call takes it.
DecisionRetryDelay hosted_retry_delay();

}  // namespace nomvel::agentic::provider_transport
