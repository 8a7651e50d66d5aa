#pragma once
// Remote MCP servers over the protocol's streamable HTTP transport
// (https://modelcontextprotocol.io/specification/2025-11-25/basic/transports#streamable-http): each message a POST,
// answered as one JSON body or as server-sent events, the server's session header sent back on every later request.
// A server is reached without authorisation, with a fixed bearer token, or with OAuth as the protocol's
// authorization text asks (https://modelcontextprotocol.io/specification/2025-11-25/basic/authorization): the
// protected-resource metadata (RFC 9728), the authorization-server metadata (RFC 8414, OpenID Connect discovery),
// the saved credential record and its token, refreshed with the "resource" parameter (RFC 8707) shortly before it
// expires. Connecting never opens a browser and never registers a client: that is the sign-in's.
//
// Everything a server sends is bounded: a body (and so an event) at 8,388,608 bytes, no redirect followed, the
// caller's time limit over the whole connect.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/mcp/client.hpp"
#include "nomvel/mcp/keychain.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::http {
class HttpClient;
}

namespace nomvel::mcp {

inline constexpr std::string_view kMcpUserAgent = "Nomvel/0.1.0";
inline constexpr std::chrono::milliseconds kMcpHttpConnectLimit{10'000};
inline constexpr std::size_t kMaxMcpHttpBodyBytes = 8'388'608;
inline constexpr std::string_view kMcpProbeBody = R"({"jsonrpc":"2.0","id":0,"method":"ping"})";
inline constexpr std::chrono::milliseconds kMcpProbeLimit{10'000};
inline constexpr std::string_view kMcpDiscoveryProtocolVersion = "2024-11-05";
inline constexpr std::string_view kMcpAccept = "application/json, text/event-stream";

enum class HttpConnectFailure : std::uint8_t { TimedOut, NeedsSignIn, OAuthUnavailable, Unreachable };
McpFailureKind mcp_failure_of(HttpConnectFailure failure);

// The client of MCP requests and the probe: http and https, the program's user agent, 10 s to connect.
std::unique_ptr<http::HttpClient> mcp_http_client(const asio::any_io_executor& executor);

// Whether the OAuth client may connect to `address`: never a private, link-local or unspecified one, and loopback
// only when the MCP server itself is on loopback.
bool is_oauth_address_allowed(const asio::ip::address& address, bool server_on_loopback);

// The well-known candidates, in the order they are tried, as paths on the server's or issuer's origin.
std::vector<std::string> protected_resource_candidates(std::string_view server_path);
std::vector<std::string> authorization_server_candidates(std::string_view issuer_path);

// What discovery found of the authorization server: the endpoints (the legacy ones when nothing was found), its
// issuer when its metadata named one, and the scopes the server's challenge asked for.
struct OAuthServerMetadata {
  std::optional<std::string> issuer;
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> registration_endpoint;
  // The server sends `iss` with its authorization response (RFC 9207).
  bool iss_parameter_supported = false;
  std::vector<std::string> challenge_scopes;
};

using McpHttpAuth = std::variant<std::monostate, McpBearerToken, std::shared_ptr<OAuthSecretSlot>>;

struct McpHttpConnect {
  std::string url;
  McpHttpAuth auth;
  // The handshake's limit; `connect_http_with_limit` holds the whole call to it as well.
  std::chrono::milliseconds timeout{30'000};
  // Where the credential store's calls run.
  asio::any_io_executor blocking;
  platform::Clock* clock = &platform::real_clock();
  // Each diagnostic line; none writes them to the program's log.
  std::function<void(std::string_view)> log;
  std::chrono::milliseconds probe_limit = kMcpProbeLimit;
  // Offered each HTTP client as it is made (true for the OAuth client's), before any request: the tests route their
  // host names to the loopback stand-in here. The program sets none.
  std::function<void(http::HttpClient&, bool oauth)> prepare_client;
};

// The OAuth client of a connect or a sign-in to `input.url`: none of the program's user agent, 10 s to connect,
// nothing kept open, every address it connects to checked by `is_oauth_address_allowed`; offered to
// `input.prepare_client` before its first request. None when `input.url` is not a URL or no client can be made.
std::unique_ptr<http::HttpClient> oauth_http_client(const McpHttpConnect& input, const asio::any_io_executor& executor);

// Discovery alone, for the sign-in: none when the URL is refused or discovery ended with an error.
asio::awaitable<std::optional<OAuthServerMetadata>> discover_oauth_metadata(McpHttpConnect input);

// The open session, or why there is none. Dropping it abandons whatever request is in flight.
asio::awaitable<std::expected<McpServerSummary, HttpConnectFailure>> connect_http_mcp_server(McpHttpConnect input);
asio::awaitable<std::expected<McpServerSummary, HttpConnectFailure>> connect_http_with_limit(McpHttpConnect input);

}  // namespace nomvel::mcp
