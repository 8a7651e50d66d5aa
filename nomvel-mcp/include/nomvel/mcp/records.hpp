#pragma once
// The MCP client's plain records, light enough for the stores that keep them: how a server is launched, why a step
// failed, and one tool as the program keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nomvel::mcp {

// Why a step failed, one small number each; `connect_mcp_server` turns it into the check's outcome (0 "not_found",
// 1 "timeout", 2 "sign_in", every other "failed"). The remote transport adds 4 and 5 of its own.
enum class McpFailureKind : std::uint8_t {
  ProgramNotFound = 0,  // a local program not found or not started
  TimedOut = 1,
  NeedsSignIn = 2,  // a secret the server needs could not be read, or a remote server wants a sign-in
  OAuthUnavailable = 4,
  ListingFailed = 4,  // a listing the server answered with an error
  Unreachable = 5,  // a handshake that failed, a remote server not reached
};

// A launch that could not be prepared.
struct McpLaunchFailed {
  McpFailureKind kind = McpFailureKind::ProgramNotFound;
  friend bool operator==(const McpLaunchFailed&, const McpLaunchFailed&) = default;
};
// The stored OAuth state of one remote server, handed on to the remote transport as it is.
struct OAuthCredentialHandle {
  std::string profile;
  std::string server;
  friend bool operator==(const OAuthCredentialHandle&, const OAuthCredentialHandle&) = default;
};
struct McpBearerToken {
  std::string token;
  friend bool operator==(const McpBearerToken&, const McpBearerToken&) = default;
};
struct McpHttpLaunch {
  std::string url;
  std::variant<std::monostate, McpBearerToken, OAuthCredentialHandle> auth;
  friend bool operator==(const McpHttpLaunch&, const McpHttpLaunch&) = default;
};
// A local server: the program and its whole world, nothing inherited beyond it.
struct McpStdioLaunch {
  std::string program;  // absolute
  std::vector<std::string> args;  // at most kMaxMcpArguments
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment the server gets
  std::optional<std::string> working_folder;  // none: the program's current folder
  friend bool operator==(const McpStdioLaunch&, const McpStdioLaunch&) = default;
};
using McpServerLaunch = std::variant<McpLaunchFailed, McpHttpLaunch, McpStdioLaunch>;

// One tool as the program keeps it: every text cleaned and cut, the input schema as its compact JSON text ("null"
// when the server gave none).
struct McpToolSpec {
  std::string name;
  std::optional<std::string> title;
  std::string description;
  std::string schema = "null";
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  friend bool operator==(const McpToolSpec&, const McpToolSpec&) = default;
};
}  // namespace nomvel::mcp
