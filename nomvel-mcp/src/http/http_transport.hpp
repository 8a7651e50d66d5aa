#pragma once
// The streamable HTTP transport under the client core: every message the client sends is one POST; the answer is
// read lazily, as one JSON body or as server-sent events (https://html.spec.whatwg.org/multipage/server-sent-events.html),
// and every message in it is handed to `receive` in order. The session id the server gives is sent back.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/http/client.hpp"
#include "nomvel/mcp/client.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::mcp::detail {

// The data of each event of an event stream, bounded by the body bound the caller applies.
class McpEventReader {
 public:
  void feed(std::string_view chunk, std::vector<std::string>& messages);
  void finish(std::vector<std::string>& messages);

 private:
  void line_done(std::vector<std::string>& messages);
  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool pending_cr_ = false;
};

// The token each request carries; none when no usable token is left (the request is not sent).
using McpTokenSource = std::function<asio::awaitable<std::optional<platform::SecretText>>()>;

class HttpMcpTransport final : public McpTransport {
 public:
  HttpMcpTransport(std::unique_ptr<http::HttpClient> client, std::string url, McpTokenSource token,
                   std::size_t max_body_bytes);
  ~HttpMcpTransport() override;

  asio::awaitable<bool> send(std::string message) override;
  asio::awaitable<std::optional<std::string>> receive() override;
  // Ends the server's session when it gave one (a DELETE, not waited for longer than `limit`).
  asio::awaitable<void> close(std::chrono::milliseconds limit) override;

 private:
  struct Answer;
  asio::awaitable<bool> read_front();

  std::unique_ptr<http::HttpClient> client_;
  std::string url_;
  McpTokenSource token_;
  std::size_t max_body_bytes_;
  std::optional<std::string> session_;
  std::deque<std::unique_ptr<Answer>> answers_;
  std::deque<std::string> messages_;
  bool broken_ = false;
};

}  // namespace nomvel::mcp::detail
