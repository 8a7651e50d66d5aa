#pragma once
// The client side of Model Context Protocol servers that Work reaches as connections: how one server is launched,
// the identity the program announces, opening a session under a time limit, reading its tools, calling one, and
// turning everything the server says into bounded, cleaned text. Sessions are short-lived: each check opens its
// own, uses it and closes it; dropping any of these tasks closes what it opened (a local server ends with its job).
//
// The wire protocol is JSON-RPC 2.0 (https://www.jsonrpc.org/specification) carrying the Model Context Protocol
// (https://modelcontextprotocol.io/specification/2025-11-25: lifecycle, tools, the stdio transport).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/mcp/records.hpp"

namespace nomvel::mcp {

inline constexpr std::string_view kMcpClientName = "nomvel";
inline constexpr std::string_view kMcpClientTitle = "Nomvel";
inline constexpr std::string_view kMcpClientVersion = "0.1.0";
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";
inline constexpr std::string_view kMcpFurtherProtocolVersion = "2026-07-28";

inline constexpr std::size_t kMaxMcpTools = 128;
inline constexpr std::size_t kMaxMcpToolPages = 32;
inline constexpr std::size_t kMaxMcpToolNameChars = 64;
inline constexpr std::size_t kMaxMcpToolDescriptionChars = 1024;
inline constexpr std::size_t kMaxMcpToolTitleChars = 80;
inline constexpr std::size_t kMaxMcpServerNameChars = 80;
inline constexpr std::size_t kMaxMcpServerVersionChars = 40;
inline constexpr std::size_t kMaxMcpInstructionsChars = 2048;
inline constexpr std::size_t kMaxMcpResultBytes = 16384;
inline constexpr std::size_t kMaxMcpUrlBytes = 2048;

// What the program announces in every `initialize`; no client capability is announced.
struct McpClientInfo {
  std::string_view name;
  std::string_view title;
  std::string_view version;
  std::string_view protocol_version;
  // Versions the handshake also accepts from a server, the offered one included.
  std::vector<std::string_view> further_versions;
};
McpClientInfo mcp_client_info();

ipc::work::connections::WorkServerOutcomeV1 mcp_outcome_of(McpFailureKind kind);

// One tool of a listing as kept; none for an entry that is no object or has no string name.
std::optional<McpToolSpec> mcp_tool_spec(const nlohmann::json& listed);

// The time limits of the client's steps; tests shorten them.
struct McpLimits {
  std::chrono::milliseconds open{30'000};  // start and `initialize`
  std::chrono::milliseconds list{20'000};
  std::chrono::milliseconds close{2'000};
  std::uint64_t max_line_bytes = 8'388'608;  // of a local server's output
};

// One open session's way to the server: one JSON-RPC message at a time each way.
class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // False once the transport can carry nothing more.
  virtual asio::awaitable<bool> send(std::string message) = 0;
  // The next message the server sent; none once it closed or broke the transport's rules.
  virtual asio::awaitable<std::optional<std::string>> receive() = 0;
  // Asks the server to finish and gives it at most `limit`; afterwards nothing of it runs.
  virtual asio::awaitable<void> close(std::chrono::milliseconds limit) = 0;
};

class McpConnection;

// What the program keeps of a server's answer to `initialize`, beside the open connection.
struct McpServerSummary {
  std::shared_ptr<McpConnection> connection;
  std::string protocol_version;
  // All three absent when the server gave no implementation information.
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> version;
  std::optional<std::string> instructions;
  bool has_tools = false;
  bool has_resources = false;
};
// The name the program shows for the server: its title, else its name.
std::optional<std::string> mcp_shown_server_name(const McpServerSummary& summary);

// Starts the session over a transport already made: `initialize`, then "notifications/initialized". No limit of its
// own (the caller's); none when the answer is no valid `initialize` result or the transport ended.
asio::awaitable<std::optional<McpServerSummary>> start_mcp_session(std::unique_ptr<McpTransport> transport);
class OAuthSecretSlot;
// What a remote server's launch needs beyond itself: where an OAuth server's record lives, and the pool its
// credential-store calls run on. Without a slot an OAuth server needs a sign-in.
struct McpRemoteAccess {
  std::function<std::shared_ptr<OAuthSecretSlot>(const OAuthCredentialHandle&)> oauth_slot;
  asio::any_io_executor blocking;
};
// Opens a session for the launch within `limits.open`: a local server over its standard streams, a remote one over
// streamable HTTP.
asio::awaitable<std::expected<McpServerSummary, McpFailureKind>> open_mcp_session(McpServerLaunch launch,
                                                                                  McpLimits limits = {},
                                                                                  McpRemoteAccess remote = {});

// A request the server answered with an error, or that got no answer because the transport ended.
struct McpRequestError {
  std::int64_t code = 0;  // the JSON-RPC error code; 0 when the transport ended
  std::string message;    // cleaned
};
// At most 32 pages and 128 tools; a repeated or empty cursor ends the listing.
asio::awaitable<std::expected<std::vector<McpToolSpec>, McpRequestError>> list_mcp_tools(McpConnection& connection);

// A tool's answer, its content items and structured content kept as compact JSON texts for the caller to render.
struct McpToolResult {
  std::string content = "[]";
  std::string structured = "null";  // "null" also when the server gave none
  bool is_error = false;
};
struct McpCallTimedOut {};
// One "tools/call"; a call that outlives `limit` is cancelled with "notifications/cancelled".
asio::awaitable<std::expected<McpToolResult, std::variant<McpRequestError, McpCallTimedOut>>> call_mcp_tool(
    McpConnection& connection, std::string name, const nlohmann::json& arguments, std::chrono::milliseconds limit);
// Never fails; a server that does not finish within the limit is abandoned (a local one ended with its job).
asio::awaitable<void> close_mcp_session(McpConnection& connection, std::chrono::milliseconds limit = std::chrono::milliseconds(2'000));

// What one check of a server found: the record the connections view shows and, on success, the tools.
struct McpServerCheck {
  ipc::work::connections::WorkServerCheckV1 record;
  std::optional<std::vector<McpToolSpec>> tools;
  // The failure behind an outcome other than "ready".
  std::optional<McpFailureKind> failure;
};
// Opens, lists within `limits.list`, closes. Dropping it closes whatever is open.
asio::awaitable<McpServerCheck> connect_mcp_server(std::string profile, std::string server_id, McpServerLaunch launch,
                                                   McpLimits limits = {}, McpRemoteAccess remote = {});

// Server text made safe to keep and show: at most `n` characters; tab and line feed stay, every other character
// below U+0020 and U+007F to U+009F becomes a space; bytes that are no UTF-8 become U+FFFD.
std::string clean_peer_text(std::string_view text, std::size_t n);

struct McpRenderedResult {
  std::string text;  // at most kMaxMcpResultBytes
  bool truncated = false;
  friend bool operator==(const McpRenderedResult&, const McpRenderedResult&) = default;
};
// A tool result's content items as one text for a model, or, when they give nothing, its structured content's JSON.
McpRenderedResult render_mcp_tool_result(const nlohmann::json& content, const nlohmann::json& structured);

// An MCP server address: at most 2,048 bytes, a URL without user name or password, https, or http on localhost.
bool is_allowed_mcp_url(std::string_view text);

}  // namespace nomvel::mcp
