#pragma once
// The agents' own path to the two providers they speak to without the general model client: OpenAI's Responses
// API (streamed answers and the input-token count) and Anthropic's Messages API (streamed answers). One transport per
// agent context: its fixed endpoints, time limits, HTTP client and the registry of the context's calls; and the exact
// requests it sends, the checks every response must pass and what an HTTP outcome means as a provider fault.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/provider_transport/agent_calls.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/platform/secret.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

// Every client of the agent side sends it: the image fetches and the hosted decision service take it from here.
inline constexpr std::string_view agent_user_agent = "Nomvel-Agent-Browser/0.1";

inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";

// Whole call, connection set-up, gap between reads.
struct AgentTransportTimeouts {
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds connect{0};
  std::chrono::nanoseconds read{0};
};

inline constexpr std::chrono::milliseconds kMaxAgentTotalTimeout{600'000};
inline constexpr std::chrono::milliseconds kMaxAgentConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kMaxAgentReadTimeout{120'000};

// All three non-zero, the total at least each of the others, and in whole milliseconds within the three maxima.
bool valid_agent_timeouts(const AgentTransportTimeouts& timeouts);

enum class AgentTransportError : std::uint8_t { InvalidTimeouts = 0, InvalidEndpoint = 1, ClientUnavailable = 2 };

// The endpoint texts the transport parses; the fixed table is the only one outside tests.
struct AgentEndpointTable {
  std::string_view responses = "https://api.openai.com/v1/responses";
  std::string_view token_count = "https://api.openai.com/v1/responses/input_tokens";
  std::string_view messages = "https://api.anthropic.com/v1/messages";
};

struct AgentProviderTransport {
  url::Url responses;
  url::Url token_count;
  url::Url messages;
  AgentTransportTimeouts timeouts;
  std::shared_ptr<http::HttpClient> client;
  std::shared_ptr<AgentCallRegistry> registry;

  AgentProviderTransport(url::Url r, url::Url t, url::Url m, AgentTransportTimeouts limits,
                         std::shared_ptr<http::HttpClient> c, std::shared_ptr<AgentCallRegistry> calls)
      : responses(std::move(r)), token_count(std::move(t)), messages(std::move(m)), timeouts(limits),
        client(std::move(c)), registry(std::move(calls)) {}
  AgentProviderTransport(AgentProviderTransport&&) = default;
  AgentProviderTransport& operator=(AgentProviderTransport&&) = default;
  // The context ends with its transport: the calls still racing end as cancelled and no new one is registered.
  ~AgentProviderTransport();
};

// The options of the agent client: the three limits and the user agent, https only.
http::ClientOptions agent_http_client_options(const AgentTransportTimeouts& timeouts);

using AgentClientBuild = std::function<std::unique_ptr<http::HttpClient>(http::ClientOptions)>;

// The endpoints (in the order responses, token count, messages), then the timeouts, then the client.
std::expected<AgentProviderTransport, AgentTransportError> provider_endpoint_urls(
    const AgentTransportTimeouts& timeouts);
// The same over another table and client build: the seam by which tests reach every refusal and the stand-in.
std::expected<AgentProviderTransport, AgentTransportError> provider_endpoint_urls(
    const AgentTransportTimeouts& timeouts, const AgentEndpointTable& endpoints, const AgentClientBuild& build);

inline void stop_agent_context(AgentProviderTransport& transport) { stop_agent_context(*transport.registry); }
inline std::expected<AgentContextStatus, Broken> agent_context_status(AgentProviderTransport& transport) {
  return agent_context_status(*transport.registry);
}
inline std::expected<AgentCallRegistration, AgentCallRefusal> register_agent_call(
    AgentProviderTransport& transport, const AgentCallIdentity& identity) {
  return register_agent_call(transport.registry, identity);
}

// ---- Requests ------------------------------------------------------------------------------------------------------

enum class HeaderValueError : std::uint8_t { Invalid = 0, NoMemory = 1 };

// The key itself for the Anthropic wire (`raw`), else "Bearer <key>"; a sensitive value, formatted in a wiped buffer.
std::expected<platform::SecretText, HeaderValueError> agent_auth_value(bool raw, std::string_view key);

enum class AgentRequestKind : std::uint8_t { TokenCount = 1, Stream = 2 };

// The 34 bytes that name what the request identifier's digest is for, and its version.
inline constexpr std::string_view kAgentRequestIdTag = "nomvel.openai.client-request-id.v1";
static_assert(kAgentRequestIdTag.size() == 34);

// "nomvel-v1-" and the URL-safe Base64 (no padding) of the SHA-256 of tag, a zero byte, the call id (16 bytes), the
// sequence number (8 bytes big-endian) and the kind byte: the same for every retry of one request.
std::expected<std::string, HeaderValueError> agent_request_id(const AgentCallIdentity& identity, AgentRequestKind kind);

// A streamed answer: content-type, accept, accept-encoding, cache-control, then the Anthropic key and version, or
// the authorization and the request identifier.
std::expected<http::Request, HeaderValueError> agent_stream_request(const url::Url& url, bool anthropic_wire,
                                                                    const AgentCallIdentity& identity,
                                                                    const platform::SecretText& auth,
                                                                    std::string body);
std::expected<http::Request, HeaderValueError> agent_count_request(const url::Url& url,
                                                                   const AgentCallIdentity& identity,
                                                                   const platform::SecretText& auth, std::string body);

// The provider calls outside the turn stream: JSON posted for a JSON answer, identity, "no-store" and the key as
// bearer (`Invalid` when it makes no header value).
std::expected<http::Request, HeaderValueError> bearer_json_post(const url::Url& url, std::string_view key,
                                                                std::string body);

// ---- Response checks -----------------------------------------------------------------------------------------------

using ResponseFields = std::span<const http::ResponseField>;

inline constexpr std::size_t kMaxAgentResponseHeaderBytes = 65'536;
inline constexpr std::size_t kMaxTokenCountBodyBytes = 1'024;

// Each field counts its name, its value and 32.
bool response_headers_within_limit(ResponseFields headers);
bool content_length_within(ResponseFields headers, std::uint64_t limit);
bool identity_encoding(ResponseFields headers);
bool is_json_content_type(ResponseFields headers);
bool is_event_stream_content_type(ResponseFields headers);
// The body of an answer whose head passed, read whole: at most `limit` bytes.
struct BoundedBodyFailure {
  std::size_t bytes = 0;   // what had come, the chunk that passed the limit included
  bool too_large = false;  // else the transfer broke off
};
asio::awaitable<std::expected<std::string, BoundedBodyFailure>> read_bounded_body(http::Response& response,
                                                                                  std::size_t limit);

// {"object": "response.input_tokens", "input_tokens": n} with nothing else, n below 2^32.
std::expected<std::uint32_t, HeaderValueError> read_input_token_count(std::string_view body);

// ---- Faults --------------------------------------------------------------------------------------------------------

enum class ProviderFaultKind : std::uint8_t {
  InvalidRequest = 0,
  Authentication = 1,
  Permission = 2,
  NotFound = 3,
  Conflict = 4,
  RateLimited = 5,
  Overloaded = 6,
  Timeout = 7,
  Transport = 8,
  Protocol = 9,
  Integration = 10,
  Provider = 11,
  Cancelled = 12,
};

// The agent protocol's reason a stream was refused, in one byte: 0 to 13 are the contract faults of the fourteen
// browser tools, then the rest; 20 names nothing.
enum class ProtocolFault : std::uint8_t {
  Framing = 14,
  Limit = 15,
  Event = 16,
  Sequence = 17,
  UnsupportedOutput = 18,
  ToolCall = 19,
  Usage = 21,
  Terminal = 22,
};
inline constexpr std::uint8_t kNoProtocolFault = 23;
inline constexpr std::uint8_t kNoDecoderPhase = 12;

struct ProviderFault {
  ProviderFaultKind kind = ProviderFaultKind::Provider;
  std::uint8_t protocol = kNoProtocolFault;
  std::uint8_t phase = kNoDecoderPhase;
  std::optional<std::uint64_t> retry_after_ms;
  friend bool operator==(const ProviderFault&, const ProviderFault&) = default;
};

inline ProviderFault provider_fault(ProviderFaultKind kind) {
  ProviderFault fault;
  fault.kind = kind;
  return fault;
}

// For every status but 200; a Retry-After is read on 408, 429 and the overloaded statuses only.
ProviderFault classify_provider_status(int status, ResponseFields headers);

// What an HTTP client failure means for an agent call.
ProviderFault provider_fault_of(const http::Failure& failure);

}  // namespace nomvel::agentic::provider_transport
