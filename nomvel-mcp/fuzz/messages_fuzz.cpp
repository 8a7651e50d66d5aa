// libFuzzer target over what an MCP server says: the first byte picks how it arrives (a local server's output of
// lines, a remote server's JSON answer bodies, its event stream) and the bound it is held to (the program's, or a few
// bytes), the second the size of the pieces the bytes come in; the rest is what the server sends. The messages it
// frames are the answers of one session as the client runs it: `initialize`, the tool listing, one tool call, the
// close. Any input must end in a session or its refusal, the same each time and whatever the pieces, never a crash,
// a sanitizer report, a hang or unbounded growth. What the client keeps is bounded and cleaned, each message it sends
// back is JSON, and a tool result renders within its bound.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_mcp_messages
//   build/fuzz/nomvel-mcp/fuzz_mcp_messages -dict=nomvel-mcp/fuzz/fuzz_mcp_messages.dict \
//         nomvel-mcp/fuzz/corpus/fuzz_mcp_messages

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "../src/http/http_transport.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/mcp/client.hpp"
#include "nomvel/mcp/http_connect.hpp"
#include "nomvel/mcp/stdio_transport.hpp"

namespace {

using namespace nomvel::mcp;
using namespace std::chrono_literals;

enum class Framing : std::uint8_t { Lines, JsonBodies, Events };

// The pieces of `bytes`, each `piece` long but the last.
std::vector<std::string_view> pieces_of(std::string_view bytes, std::size_t piece) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) out.push_back(bytes.substr(at, piece));
  return out;
}

// The messages of a local server's output read in `pieces`: a read that overran the line bound ends the output,
// and the lines of that read with it.
std::vector<std::string> lines_of(const std::vector<std::string_view>& pieces, std::uint64_t bound) {
  McpLineLimit limit;
  limit.max_line_bytes = bound;
  std::vector<std::string> messages;
  std::string pending;
  for (const std::string_view piece : pieces) {
    if (!limit.admit(piece)) break;
    pending += piece;
    while (auto line = take_mcp_line(pending)) messages.push_back(std::move(*line));
  }
  return messages;
}

// An event stream's messages, the body bounded as the transport bounds it: past the bound the stream breaks off.
std::vector<std::string> events_of(const std::vector<std::string_view>& pieces, std::size_t bound) {
  detail::McpEventReader reader;
  std::vector<std::string> messages;
  std::size_t bytes = 0;
  for (const std::string_view piece : pieces) {
    bytes += piece.size();
    if (bytes > bound) return messages;
    reader.feed(piece, messages);
  }
  reader.finish(messages);
  return messages;
}

// Answer bodies, one each between NUL bytes; an empty body is no message, one past the bound breaks the session.
std::vector<std::string> bodies_of(std::string_view bytes, std::size_t bound) {
  std::vector<std::string> messages;
  for (std::size_t at = 0; at <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
    const std::string_view body = bytes.substr(at, end - at);
    if (body.size() > bound) break;
    if (!body.empty()) messages.emplace_back(body);
    at = end + 1;
  }
  return messages;
}

// The server's side of one session: the framed messages in order, and what the client sent.
class FramedTransport final : public McpTransport {
 public:
  FramedTransport(std::vector<std::string> messages, std::vector<std::string>& sent)
      : messages_(messages.begin(), messages.end()), sent_(sent) {}
  asio::awaitable<bool> send(std::string message) override {
    if (closed_) co_return false;
    sent_.push_back(std::move(message));
    co_return true;
  }
  asio::awaitable<std::optional<std::string>> receive() override {
    if (closed_ || messages_.empty()) co_return std::nullopt;
    std::string message = std::move(messages_.front());
    messages_.pop_front();
    co_return message;
  }
  asio::awaitable<void> close(std::chrono::milliseconds) override {
    closed_ = true;
    co_return;
  }

 private:
  std::deque<std::string> messages_;
  std::vector<std::string>& sent_;
  bool closed_ = false;
};

// Cleaned server text: within `n` characters, UTF-8, no control character but tab and line feed.
void check_clean(std::string_view text, std::size_t n) {
  if (!nomvel::core::utf8::is_valid(text)) std::abort();
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = nomvel::core::utf8::next(text, at);
    if (!c) std::abort();
    if (*c != '\t' && *c != '\n' && nomvel::core::utf8::is_control(*c)) std::abort();
    ++chars;
  }
  if (chars > n) std::abort();
}

asio::awaitable<std::string> run_session(std::vector<std::string> messages, std::vector<std::string>& sent) {
  std::string transcript;
  auto summary = co_await start_mcp_session(std::make_unique<FramedTransport>(std::move(messages), sent));
  if (!summary) co_return "no session";
  check_clean(summary->protocol_version, 64);
  if (summary->name) check_clean(*summary->name, kMaxMcpServerNameChars);
  if (summary->title) check_clean(*summary->title, kMaxMcpServerNameChars);
  if (summary->version) check_clean(*summary->version, kMaxMcpServerVersionChars);
  if (summary->instructions) check_clean(*summary->instructions, kMaxMcpInstructionsChars);
  transcript += summary->protocol_version + '|' + summary->name.value_or("-") + '|' + summary->title.value_or("-") +
                '|' + summary->version.value_or("-") + '|' + summary->instructions.value_or("-") + '|';
  auto& connection = *summary->connection;
  const auto tools = co_await list_mcp_tools(connection);
  if (tools) {
    if (tools->size() > kMaxMcpTools) std::abort();
    for (const McpToolSpec& tool : *tools) {
      check_clean(tool.name, kMaxMcpToolNameChars);
      check_clean(tool.description, kMaxMcpToolDescriptionChars);
      if (tool.title) check_clean(*tool.title, kMaxMcpToolTitleChars);
      if (nlohmann::json::parse(tool.schema, nullptr, false).is_discarded()) std::abort();
      transcript += tool.name + ',' + tool.description + ',' + tool.schema + ';';
    }
  } else {
    check_clean(tools.error().message, 1024);
    transcript += "list error " + std::to_string(tools.error().code) + tools.error().message;
  }
  const auto called = co_await call_mcp_tool(connection, "echo", nlohmann::json::object(), 60s);
  if (called) {
    const auto content = nlohmann::json::parse(called->content, nullptr, false);
    const auto structured = nlohmann::json::parse(called->structured, nullptr, false);
    if (!content.is_array() || structured.is_discarded()) std::abort();
    const auto rendered = render_mcp_tool_result(content, structured);
    if (rendered.text.size() > kMaxMcpResultBytes) std::abort();
    transcript += "|result " + rendered.text + (called->is_error ? "!" : "");
  } else if (const auto* error = std::get_if<McpRequestError>(&called.error())) {
    check_clean(error->message, 1024);
    transcript += "|call error " + std::to_string(error->code) + error->message;
  } else {
    transcript += "|timed out";
  }
  co_await close_mcp_session(connection, 1s);
  co_return transcript;
}

std::string session_of(std::vector<std::string> messages) {
  asio::io_context io;
  std::vector<std::string> sent;
  std::optional<std::string> transcript;
  asio::co_spawn(io, run_session(std::move(messages), sent), [&](std::exception_ptr error, std::string value) {
    if (error) std::abort();  // nothing a server says may throw out of the client
    transcript = std::move(value);
  });
  io.run();
  if (!transcript) std::abort();
  for (const std::string& message : sent) {
    const auto value = nlohmann::json::parse(message, nullptr, false);
    if (!value.is_object() || value.value("jsonrpc", "") != "2.0") std::abort();
    *transcript += "\n>" + message;
  }
  return *transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto framing = static_cast<Framing>(data[0] % 3);
  const bool tight = (data[0] & 0x80) != 0;
  const std::size_t piece = 1 + data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string_view> whole{bytes};
  const std::vector<std::string_view> pieces = pieces_of(bytes, piece);

  std::vector<std::string> messages;
  switch (framing) {
    case Framing::Lines: {
      const std::uint64_t bound = tight ? 64 : kMaxMcpLineBytes;
      messages = lines_of(pieces, bound);
      // The lines do not depend on how the output was read, so long as no line overran.
      McpLineLimit limit;
      limit.max_line_bytes = bound;
      if (limit.admit(bytes) && lines_of(whole, bound) != messages) std::abort();
      break;
    }
    case Framing::JsonBodies:
      messages = bodies_of(bytes, tight ? 64 : kMaxMcpHttpBodyBytes);
      break;
    case Framing::Events: {
      const std::size_t bound = tight ? 64 : kMaxMcpHttpBodyBytes;
      messages = events_of(pieces, bound);
      if (bytes.size() <= bound && events_of(whole, bound) != messages) std::abort();
      break;
    }
  }
  if (session_of(messages) != session_of(messages)) std::abort();
  return 0;
}
