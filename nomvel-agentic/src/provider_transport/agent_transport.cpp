/*
 * Builds the transport that agent calls go through, and refuses to build one whose settings are
 * off. The endpoint texts are parsed and compared with fixed hosts and paths, then the timeouts
 * are checked, and after that the HTTP client is made with limits drawn from them. The finished
 * transport owns a fresh call registry, and its destructor stops that registry's context.
 */
#include "nomvel/agentic/provider_transport/agent_transport.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The parser drops a port equal to the scheme's default ("https://host:443"), so the text's authority is looked at
// for one written out: a colon there is a port or a password, and the check refuses both.
bool port_written(std::string_view text) {
  const std::size_t start = text.find("://");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = text.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#\\")).find(':') != std::string_view::npos;
}

// https exactly, the expected host with no port, no user name or password, the expected path, no query or fragment.
std::optional<url::Url> checked_endpoint(std::string_view text, std::string_view host, std::string_view path) {
  // The parsed URL is compared piece by piece, not by text prefix, so a lookalike such as a longer
  // host name that starts with the expected one does not match.
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  const url::Url& u = *parsed;
  if (u.scheme() != "https" || u.host() != host || u.port() || port_written(text) || !u.username().empty() ||
      !u.password().empty() || u.path() != path || u.query() || u.fragment()) {
    return std::nullopt;
  }
  return parsed;
}

// The client takes whole milliseconds; a limit below one still limits.
milliseconds client_limit(std::chrono::nanoseconds limit) {
  // Rounds up: 1.2 ms becomes 2 ms. The floor of one keeps a zero from reaching the client.
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(limit));
}

}  // namespace

bool valid_agent_timeouts(const AgentTransportTimeouts& t) {
  if (t.total <= t.total.zero() || t.connect <= t.connect.zero() || t.read <= t.read.zero()) return false;
  // One phase may not outlast the whole request: a total of 30 s with a read limit of 60 s is
  // refused, equal values pass.
  if (t.total < t.connect || t.total < t.read) return false;
  return duration_cast<milliseconds>(t.total) <= kMaxAgentTotalTimeout &&
         duration_cast<milliseconds>(t.connect) <= kMaxAgentConnectTimeout &&
         duration_cast<milliseconds>(t.read) <= kMaxAgentReadTimeout;
}

http::ClientOptions agent_http_client_options(const AgentTransportTimeouts& timeouts) {
  http::ClientOptions options;
  options.user_agent = std::string(agent_user_agent);
  options.request_limit = client_limit(timeouts.total);
  options.connect_limit = client_limit(timeouts.connect);
  options.read_gap_limit = client_limit(timeouts.read);
  options.schemes = http::AllowedSchemes::HttpsOnly;
  return options;
}

AgentProviderTransport::~AgentProviderTransport() {
  // A registry pointer that was moved away is empty, so a moved-from transport does not stop the
  // context its successor still uses.
  if (registry) stop_agent_context(*registry);
}

std::expected<AgentProviderTransport, AgentTransportError> provider_endpoint_urls(
    const AgentTransportTimeouts& timeouts, const AgentEndpointTable& endpoints, const AgentClientBuild& build) {
  auto responses = checked_endpoint(endpoints.responses, kOpenAiApiHost, "/v1/responses");
  if (!responses) return std::unexpected(AgentTransportError::InvalidEndpoint);
  auto token_count = checked_endpoint(endpoints.token_count, kOpenAiApiHost, "/v1/responses/input_tokens");
  if (!token_count) return std::unexpected(AgentTransportError::InvalidEndpoint);
  auto messages = checked_endpoint(endpoints.messages, kAnthropicApiHost, "/v1/messages");
  if (!messages) return std::unexpected(AgentTransportError::InvalidEndpoint);
  if (!valid_agent_timeouts(timeouts)) return std::unexpected(AgentTransportError::InvalidTimeouts);
  // Reached after the endpoints and timeouts have passed, so a refused configuration never creates
  // a client. The builder may return null, which becomes ClientUnavailable.
  std::shared_ptr<http::HttpClient> client = build(agent_http_client_options(timeouts));
  if (!client) return std::unexpected(AgentTransportError::ClientUnavailable);
  return AgentProviderTransport(std::move(*responses), std::move(*token_count), std::move(*messages), timeouts,
                                std::move(client), std::make_shared<AgentCallRegistry>());
}

std::expected<AgentProviderTransport, AgentTransportError> provider_endpoint_urls(
    const AgentTransportTimeouts& timeouts) {
  // The builder is made once and reused; each call to it still creates a new client on the
  // process-wide executor. The function passed in above is the place to swap in another client.
  static const AgentClientBuild build = [](http::ClientOptions options) {
    return http::HttpClient::create(http::process_http_executor(), std::move(options));
  };
  return provider_endpoint_urls(timeouts, AgentEndpointTable{}, build);
}

}  // namespace nomvel::agentic::provider_transport
