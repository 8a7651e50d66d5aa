#pragma once
// Nothing reaches this yet: the connection layer answers every public read through the GitHub command-line tool with
// `GitHubCliUnqualified` before a run would start.
//
// How the command-line tool serves a public read without any account, network or file access of its own. `gh` runs
// confined in a protected work copy with a placeholder token and is asked to fetch one fixed local address; its
// configuration leads the request to a private socket in the copy that the broker owns. The broker accepts exactly
// one request of a strict shape, asks its caller for the JSON body (public data the caller fetched itself), hands the
// body to `gh` as the response, and checks that what `gh` printed is the same JSON. No credential exists on this path.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_commands/confined_git.hpp"
#include "nomvel/app/work_commands/container.hpp"
#include "nomvel/app/work_commands/runner_failure.hpp"
#include "nomvel/app/work_commands/work_copy.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::string_view kBrokerSocketName = "broker.sock";
inline constexpr std::size_t kBrokerSocketPathBytesMax = 100;
inline constexpr std::size_t kBrokerHeadBytesMax = 8'192;
inline constexpr std::size_t kBrokerReadBytes = 1'024;
inline constexpr std::size_t kBrokerBodyBytesMax = 61'440;
inline constexpr std::uint16_t kBrokerPort = 1;
inline constexpr std::chrono::seconds kBrokerServeLimit{12};
inline constexpr std::chrono::milliseconds kBrokerServeTick{25};
inline constexpr std::chrono::milliseconds kBrokerRetry{10};
// A JSON body nested deeper than this is refused before it is parsed: the parser, the writer and the comparison
// recurse once per level.
inline constexpr std::size_t kBrokerJsonDepthMax = 512;
// No credential and authenticates nothing; `gh` only needs some token to send its request at all.
inline constexpr std::string_view kGitHubCliPlaceholderToken = "placeholder-token-not-account";
inline constexpr std::string_view kGitHubCliPath = "/usr/bin";
inline constexpr std::string_view kGitHubCliSystemRoot = "/usr";
// Where the tool folder of a broker's copy holds `gh`.
inline constexpr std::string_view kWorkCopyGhProgram = "tool/gh";

// The inputs of one run, prepared by its caller. The run owns the copy and the profile (granted for the copy) and
// gives both up when it is closed.
struct GitHubBrokerRun {
  ProtectedWorkCopy copy;
  std::string gh_program;
  std::string socket_path;
  std::optional<CommandContainerProfile> profile;
  // Held from the moment the socket is secured until the run is closed.
  platform::File socket_file;
  RunDeadlineClock& clock;
  ConfinedRunSeams seams = {};
};

using BrokerArrivedSender = base::ReplySender<std::monostate>;
using BrokerArrivedReceiver = base::ReplyReceiver<std::monostate>;
using BrokerBody = std::expected<std::string, RunnerFailure>;
using BrokerBodySender = base::ReplySender<BrokerBody>;
using BrokerBodyReceiver = base::ReplyReceiver<BrokerBody>;

// Either half sets it when it fails; the `gh` half also when `gh` ended without success.
using BrokerRunEnded = std::atomic<bool>;

// The ten variables every `gh` run gets; the run adds the copy's folders, PATH and SystemRoot.
std::vector<std::pair<std::string, std::string>> github_cli_environment();
// All seventeen, as the run gives them.
std::vector<std::pair<std::string, std::string>> github_cli_run_environment(const ProtectedWorkCopy& copy);
// 32 lower-case hexadecimal digits of a fresh ULID.
std::string make_broker_token();
// "HTTP/1.1 200 OK\r\n..." for a body of `length` bytes.
std::string broker_response_head(std::size_t length);

// Whether `received` is exactly one request head for the token on 127.0.0.1:`port`, with nothing after it.
bool check_broker_request_head(std::string_view received, std::string_view token, std::uint16_t port);

// Equal as JSON values: objects whatever their key order, arrays in order, numbers by kind and value (an integer is
// never equal to a floating-point number).
bool broker_json_equal(const nlohmann::json& a, const nlohmann::json& b);

// A listening AF_UNIX socket at `socket_path` (absolute, at most 100 bytes, no NUL): non-blocking, not inherited,
// backlog 1. `CopyUnsafe` for the path, `StartFailed` for the socket.
std::expected<platform::File, RunnerFailure> open_broker_listener(std::string_view socket_path);

// The socket must be "broker.sock" directly in the copy's root and stay its only link: mode 0600, the root 0700; the
// run keeps the socket file's handle. Done, `CopyUnsafe` or `NotPrepared`.
RunnerFailure secure_broker_socket(GitHubBrokerRun& run);

// Writes the copy's `gh` configuration that leads every request to the socket. Done or `NotPrepared`.
RunnerFailure write_github_cli_config(const ProtectedWorkCopy& copy, std::string_view socket_path);

// `keep_going` is asked at every retry and while the body is awaited: an answer other than done ends the connection
// with that kind.
using BrokerKeepGoing = std::function<RunnerFailure()>;
asio::awaitable<std::expected<nlohmann::json, RunnerFailure>> handle_broker_connection(
    const platform::File& listener, std::string token, std::uint16_t port, BrokerArrivedSender arrived,
    BrokerBodyReceiver body, RunSleep sleep, BrokerKeepGoing keep_going);

// Serves at most one connection within 12 seconds; ends within one 25 ms tick once the run-ended flag is set.
asio::awaitable<std::expected<nlohmann::json, RunnerFailure>> serve_github_broker(
    platform::File listener, std::string token, BrokerRunEnded& ended, BrokerArrivedSender arrived,
    BrokerBodyReceiver body, RunSleep sleep, platform::Clock& clock);

asio::awaitable<CommandResult> run_github_cli_process(GitHubBrokerRun& run, std::string token, BrokerRunEnded& ended);

// Closes the socket file's handle, gives up the profile and removes the copy, whose outcome is the answer.
RunnerFailure close_broker_run(GitHubBrokerRun& run);

// The text `gh` printed when it is the JSON the broker served; otherwise a failure kind.
asio::awaitable<std::expected<std::string, RunnerFailure>> run_github_broker(GitHubBrokerRun& run,
                                                                             BrokerArrivedSender arrived,
                                                                             BrokerBodyReceiver body);

}  // namespace nomvel::app::work_commands
