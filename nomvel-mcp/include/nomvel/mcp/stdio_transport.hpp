#pragma once
// A local MCP server: a program started for one session as the leader of a job of its own, spoken to over its
// standard input and output, one JSON-RPC message per line (the protocol's stdio transport). The job ends the
// server and everything it started when the session closes, is dropped, or the program itself is gone. Nothing of
// the program's environment or descriptors reaches the server but what the launch names; its standard error is read
// and thrown away so that it can never block on a full pipe.

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "nomvel/mcp/client.hpp"

namespace nomvel::platform {
class ProcessJob;
}

namespace nomvel::mcp {

inline constexpr std::size_t kMaxMcpArguments = 64;
inline constexpr std::uint64_t kMaxMcpLineBytes = 8'388'608;
inline constexpr std::size_t kMcpErrorReadBytes = 8192;

// The error of every read once a line overran its bound: "message too long", of the kind bad message.
std::error_code mcp_message_too_long();

// Bytes since the last line feed, over every read of one output; once one line overran, it stays failed.
struct McpLineLimit {
  std::uint64_t line_bytes = 0;
  std::uint64_t max_line_bytes = kMaxMcpLineBytes;
  bool failed = false;
  // Counts the bytes one read added; false, with `failed` set, when a byte of them went past the bound.
  bool admit(std::string_view added);
};

// The next message of what a server's output gave so far: its first non-empty line, taken out of `pending` with the
// empty lines before it and its line feed (a carriage return before the line feed is no part of it). None while no
// whole line is left; the empty lines are dropped all the same.
std::optional<std::string> take_mcp_line(std::string& pending);

struct McpSpawnFailed {};

class StdioMcpTransport final : public McpTransport {
 public:
  ~StdioMcpTransport() override;
  StdioMcpTransport(const StdioMcpTransport&) = delete;
  StdioMcpTransport& operator=(const StdioMcpTransport&) = delete;

  asio::awaitable<bool> send(std::string message) override;
  asio::awaitable<std::optional<std::string>> receive() override;
  // Closes the server's input, waits at most `limit` for its output to end, then ends the job with exit code 1.
  asio::awaitable<void> close(std::chrono::milliseconds limit) override;

  // One read of the server's output appended to `buffer`: the count it added, or the read's error. A read that
  // overran the line limit leaves `buffer` as it was and fails with "message too long", as does every read after.
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::string& buffer);

  platform::ProcessJob& job();

 private:
  struct Parts;
  explicit StdioMcpTransport(std::unique_ptr<Parts> parts);
  friend std::expected<std::unique_ptr<StdioMcpTransport>, McpSpawnFailed> spawn_stdio_mcp_server(
      const asio::any_io_executor& executor, const McpStdioLaunch& launch, std::uint64_t max_line_bytes);
  std::unique_ptr<Parts> parts_;
};

// Starts the server: a relative program, more than 64 arguments, or a name, value or argument that the start would
// read otherwise than written (a NUL, a name with "=") are refused before any process exists; so is a program that
// does not start. Every refusal is the one failure.
std::expected<std::unique_ptr<StdioMcpTransport>, McpSpawnFailed> spawn_stdio_mcp_server(
    const asio::any_io_executor& executor, const McpStdioLaunch& launch,
    std::uint64_t max_line_bytes = kMaxMcpLineBytes);

}  // namespace nomvel::mcp
