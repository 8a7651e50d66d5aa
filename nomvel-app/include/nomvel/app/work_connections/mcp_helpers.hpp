#pragma once
// What stands between a stored MCP server and the client that talks to it, and between a server's tools and the
// model: the launch of a server (program, arguments and the whole environment, or endpoint and authorisation), the
// names and specs the model sees, the site key the person's choices are kept under, a coarse effect class from a
// tool's name, and the texts of these pieces. Only the launch blocks (it reads secrets and probes the disk).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_connections/store.hpp"
#include "nomvel/app/work_lead/tool_result.hpp"
#include "nomvel/app/work_lead/tools.hpp"
#include "nomvel/core/work/runtime_records.hpp"

namespace nomvel::app::work_connections {

inline constexpr std::size_t kMaxToolCallNameChars = 64;
inline constexpr std::size_t kMaxReviewTextBytes = 4096;
inline constexpr std::size_t kMaxCallSummaryChars = 200;
inline constexpr std::string_view kToolConfirmSentence = " The person confirms each call first.";
inline constexpr std::array<std::string_view, 7> kInheritedEnvironment{"HOME", "USER", "LOGNAME", "LANG",
                                                                        "LC_ALL", "TMPDIR", "SHELL"};

enum class McpToolEffect : std::uint8_t { Communicates = 0, Spends = 1, Destroys = 2, Other = 3 };

// The launch records are the MCP client's own.
using OAuthCredentialHandle = mcp::OAuthCredentialHandle;
using McpStdioLaunch = mcp::McpStdioLaunch;
using McpBearerToken = mcp::McpBearerToken;
using McpHttpLaunch = mcp::McpHttpLaunch;
using McpLaunch = std::variant<McpStdioLaunch, McpHttpLaunch>;

// Numbered like the connect failures; it carries only its kind, never a secret.
enum class McpLaunchError : std::uint8_t { ProgramNotFound = 0, SecretMissing = 2, NotPrepared = 4 };

// Server id and tool name with every character but ASCII letters, digits and "-" made "_", joined by "__", cut to 64.
std::string mcp_tool_call_name(std::string_view server_id, std::string_view tool_name);
// One spec per tool: "[Name] " and the description (else title, else name) with the confirm sentence; a schema that
// is not an object with "type" becomes {"type":"object","properties":{}}.
std::vector<work_lead::ToolSpec> mcp_tool_specs(const WorkServerV1& server, std::span<const McpToolRecord> tools);
// The session's first tool whose call name is the requested one.
const McpToolRecord* find_mcp_tool(std::string_view server_id, std::span<const McpToolRecord> tools,
                                   std::string_view requested);
// The lower-cased host of an http server when it is a plain host name; the server id otherwise.
std::string connection_site_key(const WorkServerV1& server);
McpToolEffect mcp_tool_effect(std::string_view tool_name);
work_lead::ToolCallResult connection_declined_result(std::string_view service_name);
// Two-space indented, keys sorted; none past 4,096 bytes.
std::optional<std::string> review_text_of_arguments(const nlohmann::json& arguments);
std::string connection_call_summary(const core::work::runtime::WorkConnectionCallV1& call);

// Blocking: reads the bearer token or secret environment values from the secret store.
std::expected<McpLaunch, McpLaunchError> build_mcp_launch(std::string_view profile, const WorkServerV1& server,
                                                          const OAuthCredentialHandle& oauth,
                                                          ServerSecretStore& secrets);
// The same for a server not saved yet: secrets by account from the map, an account missing or without a value being
// a missing secret.
std::expected<McpLaunch, McpLaunchError> build_mcp_launch_with_secrets(
    const WorkServerV1& server, const std::map<std::string, std::optional<std::string>, std::less<>>& secrets,
    const OAuthCredentialHandle& oauth);

// ---- Connection check ----

// How a connection failed; 0, 2 and 4 are also the launch errors' numbers. Any other kind means the server could not
// be reached.
enum class McpConnectFailureKind : std::uint8_t {
  ProgramNotFound = 0,
  Timeout = 1,
  SignInNeeded = 2,
  Unreachable = 3,
  NotPrepared = 4,
  LocalHandshake = 5,
};

// What one connection check learned: the server's own name, the tools when the listing was reached, else the
// failure.
struct McpCheckResult {
  std::optional<std::string> server_name;
  std::optional<std::vector<McpToolRecord>> tools;
  std::optional<McpConnectFailureKind> failure;
  friend bool operator==(const McpCheckResult&, const McpCheckResult&) = default;
};

// ---- Session clients ----

// A tool's answer: its content items and structured content as compact JSON texts.
struct McpCallAnswer {
  std::string content = "[]";
  std::string structured = "null";
  bool is_error = false;
  friend bool operator==(const McpCallAnswer&, const McpCallAnswer&) = default;
};
// A call that failed; `code` is the JSON-RPC error code when the server answered the call with an error.
struct McpCallFailure {
  std::optional<std::int64_t> code;
  friend bool operator==(const McpCallFailure&, const McpCallFailure&) = default;
};

// A connected client. Its owner's time limits bound each step; dropping the last holder closes it.
class McpSessionClient {
 public:
  virtual ~McpSessionClient() = default;
  virtual asio::awaitable<std::expected<std::vector<McpToolRecord>, McpConnectFailureKind>> list_tools() = 0;
  // `arguments` is the arguments object as compact JSON.
  virtual asio::awaitable<std::expected<McpCallAnswer, McpCallFailure>> call_tool(std::string name,
                                                                                  std::string arguments) = 0;
  // Asks the server to finish within `limit`.
  virtual asio::awaitable<void> close(std::chrono::milliseconds limit) = 0;
};

// What a start and handshake gave: the client and the server's own name.
struct McpOpenedClient {
  std::shared_ptr<McpSessionClient> client;
  std::optional<std::string> server_name;
};

// The MCP client's connect: handshake within 30 seconds, listing within 20, the first 128 tools as records.
class McpConnector {
 public:
  virtual ~McpConnector() = default;
  virtual asio::awaitable<McpCheckResult> connect_mcp_server(McpLaunch launch) = 0;
  // Starts the server and makes the handshake, with no limit of its own: the caller bounds it. A local server's start
  // failure keeps its kind, its other handshake failures are kind 5; a remote server's failure keeps its kind.
  virtual asio::awaitable<std::expected<McpOpenedClient, McpConnectFailureKind>> open_mcp_client(McpLaunch launch) = 0;
};

// Builds the launch on `blocking`, connects, and when a store is given sets the server's tools-file entry to the
// listed tools, or removes it when the check reached no listing.
asio::awaitable<McpCheckResult> check_mcp_connection(std::string profile, WorkServerV1 server,
                                                     ServerSecretStore& secrets, McpConnector& connector,
                                                     ConnectionStore* store, asio::any_io_executor blocking);

}  // namespace nomvel::app::work_connections
