// The client core: JSON-RPC 2.0 requests and answers over one transport (https://www.jsonrpc.org/specification), the
// protocol's lifecycle (https://modelcontextprotocol.io/specification/2025-11-25/basic/lifecycle), paged tool
// listing and tool calls (…/server/tools), cancellation (…/basic/utilities/cancellation). One request is open at a
// time; what the server sends meanwhile is answered (ping) or refused (any other request) or passed over.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <set>

#include "nomvel/mcp/client.hpp"
#include "nomvel/mcp/http_connect.hpp"
#include "nomvel/mcp/oauth.hpp"
#include "nomvel/mcp/stdio_transport.hpp"
#include "mcp_within.hpp"

namespace nomvel::mcp {

namespace {

using json = nlohmann::json;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
namespace conn = ipc::work::connections;

// Deeper JSON than this is refused before it is parsed: the values are walked recursively when written back.
constexpr std::size_t kClientMaxJsonDepth = 128;
// Bounds the server's error message as `request` keeps it in `McpRequestError`, after
// `clean_peer_text`.
constexpr std::size_t kClientMaxErrorMessageChars = 1024;

// Whether the nesting of arrays and objects in `text` stays within `limit` (strings skipped).
bool client_nesting_within(std::string_view text, std::size_t limit) {
  // Counts open brackets in one pass without recursion. With a limit of 2, "[[1]]" reaches depth 2
  // and passes, while "[[[1]]]" fails at its third bracket. Brackets are not matched by kind,
  // because this only bounds the depth; malformed text is left for the parser to refuse.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that the quote in \" does not end the string and
        // brackets after it are not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// A member of the wrong type reads the same as a missing one, so the callers need only one check
// for a peer's optional text.
std::optional<std::string> client_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty result means the limit passed first. A task that can fail by itself therefore comes
// back nested: the outer optional speaks of time, the inner value of the task's own outcome.
template <class T>
asio::awaitable<std::optional<T>> client_within(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  return detail::run_within(std::move(task), limit);
}

}  // namespace

// One session's client side: it owns the transport and numbers its requests. Requests must not
// overlap, because `request` passes over every answer that does not carry its own id and would so
// lose the answer another caller waits for. The object must outlive each coroutine started on it.
class McpConnection {
 public:
  explicit McpConnection(std::unique_ptr<McpTransport> transport) : transport_(std::move(transport)) {}

  McpTransport& transport() { return *transport_; }
  // The id of the newest request, answered or not; 0 before the first. `call_mcp_tool` uses it to
  // name the call it gives up on, which holds only while no other request was started since.
  std::int64_t last_request_id() const { return next_id_ - 1; }

  asio::awaitable<bool> notify(std::string_view method, json params) {
    json message{{"jsonrpc", "2.0"}, {"method", method}};
    // A null `params` leaves the member out of the message altogether instead of sending "params":
    // null.
    if (!params.is_null()) message["params"] = std::move(params);
    co_return co_await transport_->send(message.dump());
  }

  // Sends one request and waits for its answer: the result, or the error the server gave (code 0 when the transport
  // ended or the server broke the framing).
  asio::awaitable<std::expected<json, McpRequestError>> request(std::string_view method, json params) {
    // The id is taken before the first suspension, so `last_request_id` names this request even
    // when the wait for its answer is cut short.
    const std::int64_t id = next_id_++;
    json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!co_await transport_->send(message.dump())) co_return std::unexpected(McpRequestError{0, "closed"});
    for (;;) {
      const auto line = co_await transport_->receive();
      if (!line) co_return std::unexpected(McpRequestError{0, "closed"});
      // Checked before the parse, so that a deeply nested line never becomes a value. The request
      // ends here with code 0 instead of waiting for another line.
      if (!client_nesting_within(*line, kClientMaxJsonDepth)) {
        co_return std::unexpected(McpRequestError{0, "nested too deeply"});
      }
      // With exceptions turned off, text that is not JSON comes back as a discarded value, which
      // the next check turns into an error.
      json answer = json::parse(*line, nullptr, false);
      if (answer.is_discarded() || !answer.is_object()) co_return std::unexpected(McpRequestError{0, "not JSON-RPC"});
      const auto answer_id = answer.find("id");
      const auto method_of = answer.find("method");
      if (method_of != answer.end()) {
        // A request of the server's own: the client offers nothing but the answer to a ping.
        if (answer_id != answer.end() && !answer_id->is_null()) {
          // The server's id is echoed as it came, number or string, so the server can match the
          // reply. A message with a method but no id, or a null one, is a notification and gets no
          // reply.
          json reply{{"jsonrpc", "2.0"}, {"id", *answer_id}};
          if (method_of->is_string() && *method_of == "ping") {
            reply["result"] = json::object();
          } else {
            reply["error"] = json{{"code", -32601}, {"message", "Method not found"}};
          }
          if (!co_await transport_->send(reply.dump())) co_return std::unexpected(McpRequestError{0, "closed"});
        }
        continue;
      }
      // Passes over late answers too: when call 3 timed out and its answer arrives while request 4
      // waits, the id 3 differs from 4 and the loop reads on.
      if (answer_id == answer.end() || *answer_id != id) continue;
      // A "result" wins over an "error" in the same message. It may be any JSON value, null
      // included, so callers check its type themselves.
      if (const auto result = answer.find("result"); result != answer.end()) co_return std::move(*result);
      McpRequestError error;
      if (const auto detail = answer.find("error"); detail != answer.end() && detail->is_object()) {
        const auto code = detail->find("code");
        if (code != detail->end() && code->is_number_integer()) error.code = code->get<std::int64_t>();
        error.message = clean_peer_text(client_text(*detail, "message").value_or(""), kClientMaxErrorMessageChars);
      }
      // Code 0 is kept for a broken transport or framing. An error answer with no usable integer
      // code, or with the code 0 itself, becomes -32603, the JSON-RPC internal error.
      if (error.code == 0) error.code = -32603;
      co_return std::unexpected(std::move(error));
    }
  }

 private:
  std::unique_ptr<McpTransport> transport_;
  std::int64_t next_id_ = 1;
};

// Runs the handshake: "initialize", the checks of its answer, then the "initialized" notice. None
// covers every failure alike. The connection is held only by this coroutine until the summary
// takes it, so a failed handshake drops the transport as well.
asio::awaitable<std::optional<McpServerSummary>> start_mcp_session(std::unique_ptr<McpTransport> transport) {
  auto connection = std::make_shared<McpConnection>(std::move(transport));
  const McpClientInfo info = mcp_client_info();
  json params{{"protocolVersion", info.protocol_version},
              {"capabilities", json::object()},
              {"clientInfo", {{"name", info.name}, {"title", info.title}, {"version", info.version}}}};
  auto answer = co_await connection->request("initialize", std::move(params));
  if (!answer || !answer->is_object()) co_return std::nullopt;
  const auto version = client_text(*answer, "protocolVersion");
  const auto capabilities = answer->find("capabilities");
  // The server may answer with another version than the one proposed; the session goes on only
  // when that answer is listed in `further_versions` and the capabilities are an object.
  if (!version || std::ranges::find(info.further_versions, *version) == info.further_versions.end() ||
      capabilities == answer->end() || !capabilities->is_object()) {
    co_return std::nullopt;
  }
  // The protocol wants this notice before normal requests, so the summary is not handed out until
  // it was sent.
  if (!co_await connection->notify("notifications/initialized", nullptr)) co_return std::nullopt;
  McpServerSummary summary;
  summary.connection = connection;
  summary.protocol_version = *version;
  const auto server = answer->find("serverInfo");
  if (server != answer->end() && server->is_object()) {
    // Title and version are read only beside a name; a "serverInfo" without one leaves all three
    // at their defaults, and the session still opens.
    if (const auto name = client_text(*server, "name")) {
      summary.name = clean_peer_text(*name, kMaxMcpServerNameChars);
      if (const auto title = client_text(*server, "title")) summary.title = clean_peer_text(*title, kMaxMcpServerNameChars);
      summary.version = clean_peer_text(client_text(*server, "version").value_or(""), kMaxMcpServerVersionChars);
    }
  }
  if (const auto instructions = client_text(*answer, "instructions")) {
    summary.instructions = clean_peer_text(*instructions, kMaxMcpInstructionsChars);
  }
  // Only the key's presence counts: "tools": {} is enough to say that the server has tools.
  summary.has_tools = capabilities->contains("tools");
  summary.has_resources = capabilities->contains("resources");
  co_return summary;
}

// Picks the road by the launch's kind and brings every failure down to one `McpFailureKind`. A
// launch that could not be prepared only passes on its own kind.
asio::awaitable<std::expected<McpServerSummary, McpFailureKind>> open_mcp_session(McpServerLaunch launch,
                                                                                  McpLimits limits,
                                                                                  McpRemoteAccess remote) {
  if (const auto* failed = std::get_if<McpLaunchFailed>(&launch)) co_return std::unexpected(failed->kind);
  if (auto* http = std::get_if<McpHttpLaunch>(&launch)) {
    McpHttpConnect input;
    input.url = std::move(http->url);
    input.timeout = limits.open;
    input.blocking = remote.blocking;
    if (auto* bearer = std::get_if<McpBearerToken>(&http->auth)) {
      input.auth = std::move(*bearer);
    } else if (const auto* oauth = std::get_if<OAuthCredentialHandle>(&http->auth)) {
      // Without a slot callback, or when it gives no slot, the connect ends as a missing sign-in
      // before the server is contacted.
      auto slot = remote.oauth_slot ? remote.oauth_slot(*oauth) : nullptr;
      if (!slot) co_return std::unexpected(McpFailureKind::NeedsSignIn);
      input.auth = std::move(slot);
    }
    auto connected = co_await connect_http_with_limit(std::move(input));
    if (!connected) co_return std::unexpected(mcp_failure_of(connected.error()));
    co_return std::move(*connected);
  }
  const auto& stdio = std::get<McpStdioLaunch>(launch);
  const auto executor = co_await asio::this_coro::executor;
  // Start and handshake share one limit. The lambda captures nothing and takes its inputs by
  // value, so the coroutine frame owns all it uses. When the limit cuts it off, the transport in
  // that frame goes too, and with it the server's job.
  auto opening = [](asio::any_io_executor executor, McpStdioLaunch stdio,
                    std::uint64_t max_line_bytes) -> asio::awaitable<std::expected<McpServerSummary, McpFailureKind>> {
    auto transport = spawn_stdio_mcp_server(executor, stdio, max_line_bytes);
    if (!transport) co_return std::unexpected(McpFailureKind::ProgramNotFound);
    auto summary = co_await start_mcp_session(std::move(*transport));
    if (!summary) co_return std::unexpected(McpFailureKind::Unreachable);
    co_return std::move(*summary);
  };
  auto opened = co_await client_within(opening(executor, stdio, limits.max_line_bytes), limits.open);
  if (!opened) co_return std::unexpected(McpFailureKind::TimedOut);
  co_return std::move(*opened);
}

// Collects the pages in the server's order. An error on a later page fails the whole listing;
// tools already read are not returned, so a caller never takes a broken listing for a complete
// one.
asio::awaitable<std::expected<std::vector<McpToolSpec>, McpRequestError>> list_mcp_tools(McpConnection& connection) {
  std::vector<McpToolSpec> tools;
  std::optional<std::string> cursor;
  // The cursors already given, to end a listing that goes in circles. If the first page names "a"
  // and the page for "a" names "a" again, the second insert fails and the listing ends after two
  // requests.
  std::set<std::string, std::less<>> seen;
  for (std::size_t page = 0; page < kMaxMcpToolPages; ++page) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto answer = co_await connection.request("tools/list", std::move(params));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An answer that is no object is mapped to `end()`, so it takes the same error path as an
    // object without "tools".
    const auto listed = answer->is_object() ? answer->find("tools") : answer->end();
    if (listed == answer->end() || !listed->is_array()) {
      co_return std::unexpected(McpRequestError{-32603, "no tool list"});
    }
    for (const json& entry : *listed) {
      if (tools.size() == kMaxMcpTools) break;
      // An entry that gives no spec is left out, and the rest of the page still counts.
      if (auto spec = mcp_tool_spec(entry)) tools.push_back(std::move(*spec));
    }
    if (tools.size() == kMaxMcpTools) break;
    cursor = client_text(*answer, "nextCursor");
    if (!cursor || cursor->empty() || !seen.insert(*cursor).second) break;
  }
  co_return tools;
}

// Keeps three outcomes apart: no answer in time, an error answer or a broken transport, and a tool
// result. A tool that reports its own failure through "isError" belongs to the last and comes back
// as a value with `is_error` set.
asio::awaitable<std::expected<McpToolResult, std::variant<McpRequestError, McpCallTimedOut>>> call_mcp_tool(
    McpConnection& connection, std::string name, const json& arguments, std::chrono::milliseconds limit) {
  using Failure = std::variant<McpRequestError, McpCallTimedOut>;
  // Arguments that are no object, null for example, are sent as {}.
  json params{{"name", std::move(name)}, {"arguments", arguments.is_object() ? arguments : json::object()}};
  auto answer = co_await client_within(connection.request("tools/call", std::move(params)), limit);
  if (!answer) {
    // The request stays open at the server until it hears that nobody waits for it.
    static_cast<void>(co_await client_within(
        connection.notify("notifications/cancelled",
                          json{{"requestId", connection.last_request_id()}, {"reason", "timed out"}}),
        limit));
    // The notice above has the same limit of its own, so with 30 s a call may take up to about 60
    // s before this is returned.
    co_return std::unexpected(Failure(McpCallTimedOut{}));
  }
  if (!*answer) co_return std::unexpected(Failure(std::move(answer->error())));
  const json& result = **answer;
  if (!result.is_object()) co_return std::unexpected(Failure(McpRequestError{-32603, "no tool result"}));
  McpToolResult out;
  // The parts are kept as compact JSON text. The `replace` handler keeps `dump` from throwing on
  // bytes that are not UTF-8.
  if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
    out.content = content->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (const auto structured = result.find("structuredContent"); structured != result.end()) {
    out.structured = structured->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (const auto error = result.find("isError"); error != result.end() && error->is_boolean()) {
    out.is_error = error->get<bool>();
  }
  co_return out;
}

asio::awaitable<void> close_mcp_session(McpConnection& connection, std::chrono::milliseconds limit) {
  co_await connection.transport().close(limit);
}

asio::awaitable<McpServerCheck> connect_mcp_server(std::string profile, std::string server_id, McpServerLaunch launch,
                                                   McpLimits limits, McpRemoteAccess remote) {
  McpServerCheck check;
  check.record.version = 1;
  check.record.profile = std::move(profile);
  check.record.id = std::move(server_id);
  check.record.outcome = conn::WorkServerOutcomeV1::Failed;
  // Sets the outcome and the failure together, so the record and `check.failure` cannot disagree.
  const auto fail = [&](McpFailureKind kind) {
    check.record.outcome = mcp_outcome_of(kind);
    check.failure = kind;
  };
  auto opened = co_await open_mcp_session(std::move(launch), limits, std::move(remote));
  if (!opened) {
    fail(opened.error());
    co_return check;
  }
  // Holds the connection for the listing and the close below, which both work on a plain reference
  // to it.
  const std::shared_ptr<McpConnection> connection = opened->connection;
  auto listed = co_await client_within(list_mcp_tools(*connection), limits.list);
  // Closed before the listing is looked at, so the session ends on each of the three paths below,
  // a timed-out listing included.
  co_await close_mcp_session(*connection, limits.close);
  if (!listed) {
    fail(McpFailureKind::TimedOut);
  } else if (!*listed) {
    fail(McpFailureKind::ListingFailed);
  } else {
    check.record.outcome = conn::WorkServerOutcomeV1::Ready;
    check.record.server_name = mcp_shown_server_name(*opened);
    // The names are copied into the record first; the line after the loop moves the list away, so
    // the two steps must keep this order.
    for (const McpToolSpec& tool : **listed) {
      check.record.tools.push_back(conn::WorkServerToolV1{tool.name, tool.title, true});
    }
    check.tools = std::move(**listed);
  }
  co_return check;
}

}  // namespace nomvel::mcp
