// The streamable HTTP transport
// (https://modelcontextprotocol.io/specification/2025-11-25/basic/transports#streamable-http).

#include "http/http_transport.hpp"

#include <asio/this_coro.hpp>

#include "mcp_within.hpp"
#include "nomvel/mcp/http_connect.hpp"

namespace nomvel::mcp::detail {

namespace {

constexpr std::string_view kTransportSessionHeader = "mcp-session-id";
// A session id is visible ASCII (the transport's own rule); anything else is not sent back.
constexpr std::size_t kTransportMaxSessionBytes = 1024;

// Returns false for an empty id, one over 1024 bytes, or one with a byte outside 0x21 to 0x7E. A
// space (0x20) fails, so an accepted id can be sent as a header value unchanged.
bool transport_session_id_usable(std::string_view id) {
  if (id.empty() || id.size() > kTransportMaxSessionBytes) return false;
  return std::ranges::all_of(id, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Media type parameters are cut off before comparing, so "text/event-stream; charset=utf-8" still
// matches. With no semicolon, `end` is npos and the whole value is kept.
bool transport_is_event_stream(const http::Response& response) {
  for (const std::string_view type : response.field_values("content-type")) {
    const auto end = type.find(';');
    std::string_view media = type.substr(0, end);
    while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
    while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
    if (media.size() == 17 && http::same_field_name(media, "text/event-stream")) return true;
  }
  return false;
}

}  // namespace

// Splits the stream into lines ended by CR, LF or CRLF, wherever the chunk borders fall. An
// unfinished line waits in `line_`. For "data: a\r" followed by "\n\n", the CR ends the line, the
// first LF is skipped as its other half, and the second LF makes the empty line that emits "a".
void McpEventReader::feed(std::string_view chunk, std::vector<std::string>& messages) {
  while (!chunk.empty()) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (chunk.front() == '\n') {
        chunk.remove_prefix(1);
        continue;
      }
    }
    const auto end = chunk.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line_ += chunk;
      return;
    }
    line_ += chunk.substr(0, end);
    pending_cr_ = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
    line_done(messages);
  }
}

// The first call takes in a last line that had no line end and leaves `line_` empty, so the second
// call acts as the blank line that emits a pending event.
void McpEventReader::finish(std::vector<std::string>& messages) {
  if (!line_.empty()) line_done(messages);
  line_done(messages);
}

// An empty line closes the event and emits its data, if there is any. Other lines are split at the
// first colon, and fields other than "data" are dropped.
void McpEventReader::line_done(std::vector<std::string>& messages) {
  if (line_.empty()) {
    if (has_data_ && !data_.empty()) messages.push_back(std::move(data_));
    data_.clear();
    has_data_ = false;
    return;
  }
  std::string_view line = line_;
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  // Just one space is removed, so "data:  x" keeps a leading space.
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    // Data lines of one event are joined by a newline: "data: a" then "data: b" gives "a\nb".
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  }
  // `line`, `field` and `value` are views into `line_`, so it is cleared only after their last
  // use.
  line_.clear();
}

// One response still being read. `bytes` counts everything received against the size limit, and
// `delivered` counts messages already taken from it while it stays open.
struct HttpMcpTransport::Answer {
  http::Response response;
  bool events = false;
  std::size_t bytes = 0;
  std::size_t delivered = 0;
  std::string body;
  McpEventReader reader;
};

HttpMcpTransport::HttpMcpTransport(std::unique_ptr<http::HttpClient> client, std::string url, McpTokenSource token,
                                   std::size_t max_body_bytes)
    : client_(std::move(client)), url_(std::move(url)), token_(std::move(token)), max_body_bytes_(max_body_bytes) {}

HttpMcpTransport::~HttpMcpTransport() {
  // The responses go before the client that carries them.
  answers_.clear();
}

// Posts one message and queues its response for `receive` without reading the body here. A missing
// token, a failed request or a status outside 200 to 299 sets `broken_`, after which every later
// send returns false.
asio::awaitable<bool> HttpMcpTransport::send(std::string message) {
  if (broken_) co_return false;
  http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers.push_back({"accept", std::string(kMcpAccept)});
  request.headers.push_back({"content-type", "application/json"});
  if (session_) request.headers.push_back({"mcp-session-id", *session_});
  if (token_) {
    auto token = co_await token_();
    if (!token) {
      broken_ = true;
      co_return false;
    }
    std::string value = "Bearer ";
    value += token->view();
    request.headers.push_back({"authorization", std::move(value), true});
  }
  request.body = std::move(message);
  auto response = co_await client_->send(std::move(request));
  if (!response || response->status() < 200 || response->status() > 299) {
    broken_ = true;
    co_return false;
  }
  // The first usable id is kept for the transport's lifetime, and later responses do not replace
  // it.
  if (!session_) {
    const auto ids = response->field_values(kTransportSessionHeader);
    if (!ids.empty() && transport_session_id_usable(ids.front())) session_ = std::string(ids.front());
  }
  // An accepted notification or answer has nothing to read.
  if (response->status() == 202 || response->status() == 204) co_return true;
  // A stream that already gave its messages and stays open would hold back this answer's: the client waits for one
  // answer at a time, so such a stream has nothing more it needs.
  std::erase_if(answers_, [](const std::unique_ptr<Answer>& held) { return held->delivered > 0; });
  auto answer = std::make_unique<Answer>(Answer{std::move(*response), false, 0, 0, {}, {}});
  answer->events = transport_is_event_stream(answer->response);
  answers_.push_back(std::move(answer));
  co_return true;
}

// Reads one chunk from the oldest answer, which may yield no message, one or several. False means
// a failed read or too many bytes.
asio::awaitable<bool> HttpMcpTransport::read_front() {
  Answer& answer = *answers_.front();
  auto chunk = co_await answer.response.next_chunk();
  if (!chunk) co_return false;
  std::vector<std::string> found;
  // An empty optional inside a successful result marks the end of the body. A plain body becomes a
  // single message only here, while events are emitted as they complete.
  if (!*chunk) {
    if (answer.events) {
      answer.reader.finish(found);
    } else if (!answer.body.empty()) {
      found.push_back(std::move(answer.body));
    }
    answers_.pop_front();
  } else {
    answer.bytes += (*chunk)->size();
    // The limit covers the whole answer, event streams included: with a limit of 10, chunks of 6
    // and 5 bytes fail at 11, while exactly 10 passes.
    if (answer.bytes > max_body_bytes_) co_return false;
    if (answer.events) {
      answer.reader.feed(**chunk, found);
    } else {
      answer.body += **chunk;
    }
  }
  // A finished answer has been popped by now, so its count must not be written; only its address
  // is compared.
  if (!answers_.empty() && &answer == answers_.front().get()) answer.delivered += found.size();
  for (std::string& message : found) messages_.push_back(std::move(message));
  co_return true;
}

// Queued messages are handed out first, even after the transport broke. Having no answers left
// returns nullopt without setting `broken_`, so a later send can still succeed.
asio::awaitable<std::optional<std::string>> HttpMcpTransport::receive() {
  while (messages_.empty()) {
    if (broken_ || answers_.empty()) co_return std::nullopt;
    if (!co_await read_front()) {
      broken_ = true;
      answers_.clear();
      co_return std::nullopt;
    }
  }
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  co_return message;
}

// Drops unread answers and messages and blocks further sends, then sends a DELETE if a session id
// was received. The outcome of that request is ignored.
asio::awaitable<void> HttpMcpTransport::close(std::chrono::milliseconds limit) {
  answers_.clear();
  messages_.clear();
  broken_ = true;
  if (!session_) co_return;
  http::Request request;
  request.method = "DELETE";
  request.url = url_;
  request.headers.push_back({"mcp-session-id", *session_});
  request.request_limit = limit;
  // The request is taken by value so the coroutine owns it; the client and token source are
  // members, passed by reference and used while `close` awaits.
  auto ending = [](http::HttpClient& client, http::Request request,
                   const McpTokenSource& token) -> asio::awaitable<bool> {
    // The session's end is authorised as its requests were.
    if (token) {
      auto current = co_await token();
      if (!current) co_return false;
      std::string value = "Bearer ";
      value += current->view();
      request.headers.push_back({"authorization", std::move(value), true});
    }
    co_return (co_await client.send(std::move(request))).has_value();
  };
  // The limit given here spans fetching the token as well as sending, whereas `request_limit` is
  // set on the request alone.
  static_cast<void>(co_await run_within(ending(*client_, std::move(request), token_), limit));
}

}  // namespace nomvel::mcp::detail
