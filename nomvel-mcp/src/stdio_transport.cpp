// The standard-input transport: https://modelcontextprotocol.io/specification/2025-11-25/basic/transports#stdio
// (newline-delimited JSON-RPC messages; the client ends a server by closing its input, then ends the process).
//
// The server runs under the job's subreaper helper rather than in a cgroup even where one could be made: the helper
// also ends the server when the program itself dies (its control pipe closes), which nobody would do for a cgroup.
// The helper is not tied to the program with a parent-death signal: that signal follows the thread that forked, and
// the program starts servers from pool threads that come and go.

#include "nomvel/mcp/stdio_transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <csignal>
#include <mutex>

#include "nomvel/platform/process_job.hpp"

namespace nomvel::mcp {

namespace {

using asio::experimental::as_tuple;

class StdioLimitCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mcp.stdio"; }
  std::string message(int) const override { return "message too long"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::bad_message);
  }
};

bool stdio_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether the start would read every part of the launch as it is written.
bool stdio_launch_is_sound(const McpStdioLaunch& launch) {
  if (launch.program.empty() || launch.program.front() != '/' || stdio_has_nul(launch.program)) return false;
  if (launch.args.size() > kMaxMcpArguments) return false;
  for (const std::string& arg : launch.args) {
    if (stdio_has_nul(arg)) return false;
  }
  for (const auto& [name, value] : launch.env) {
    if (name.empty() || name.find('=') != std::string::npos || stdio_has_nul(name) || stdio_has_nul(value)) {
      return false;
    }
  }
  return !launch.working_folder || (!launch.working_folder->empty() && !stdio_has_nul(*launch.working_folder));
}

// Reads standard error to its end in reads of 8,192 bytes and keeps none of it.
asio::awaitable<void> stdio_drain_errors(std::shared_ptr<asio::posix::stream_descriptor> errors) {
  std::array<char, kMcpErrorReadBytes> discarded;
  for (;;) {
    const auto [error, n] = co_await errors->async_read_some(asio::buffer(discarded), as_tuple(asio::use_awaitable));
    if (error) co_return;
  }
}

}  // namespace

std::error_code mcp_message_too_long() {
  static const StdioLimitCategory category;
  return std::error_code(1, category);
}

bool McpLineLimit::admit(std::string_view added) {
  if (failed) return false;
  for (const char byte : added) {
    if (byte == '\n') {
      line_bytes = 0;
    } else if (line_bytes == max_line_bytes) {
      failed = true;
      return false;
    } else {
      ++line_bytes;
    }
  }
  return true;
}

std::optional<std::string> take_mcp_line(std::string& pending) {
  std::size_t start = 0;
  for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
    std::string_view line = std::string_view(pending).substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string taken(line);
    pending.erase(0, start);
    return taken;
  }
  pending.erase(0, start);
  return std::nullopt;
}

struct StdioMcpTransport::Parts {
  std::shared_ptr<platform::ProcessJob> job;
  asio::posix::stream_descriptor input;
  asio::posix::stream_descriptor output;
  McpLineLimit limit;
  std::string pending;  // what was read past the last whole line
  bool ended = false;
};

StdioMcpTransport::StdioMcpTransport(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

StdioMcpTransport::~StdioMcpTransport() {
  if (parts_ && parts_->job) parts_->job->terminate(1);
}

platform::ProcessJob& StdioMcpTransport::job() { return *parts_->job; }

asio::awaitable<bool> StdioMcpTransport::send(std::string message) {
  if (!parts_->input.is_open()) co_return false;
  message += '\n';
  const auto [error, n] =
      co_await asio::async_write(parts_->input, asio::buffer(message), as_tuple(asio::use_awaitable));
  co_return !error;
}

asio::awaitable<std::expected<std::size_t, std::error_code>> StdioMcpTransport::read_some(std::string& buffer) {
  if (parts_->limit.failed) co_return std::unexpected(mcp_message_too_long());
  const std::size_t before = buffer.size();
  // 64 KiB a read: a whole line of 8 MiB costs 128 reads, and the buffer grows only by what was read.
  constexpr std::size_t kChunk = 65'536;
  buffer.resize(before + kChunk);
  const auto [error, n] = co_await parts_->output.async_read_some(asio::buffer(buffer.data() + before, kChunk),
                                                                  as_tuple(asio::use_awaitable));
  buffer.resize(before + n);
  if (error) {
    buffer.resize(before);
    co_return std::unexpected(error);
  }
  if (!parts_->limit.admit(std::string_view(buffer).substr(before))) {
    buffer.resize(before);
    co_return std::unexpected(mcp_message_too_long());
  }
  co_return n;
}

asio::awaitable<std::optional<std::string>> StdioMcpTransport::receive() {
  for (;;) {
    if (auto line = take_mcp_line(parts_->pending)) co_return std::move(*line);
    if (parts_->ended) co_return std::nullopt;
    const auto read = co_await read_some(parts_->pending);
    if (!read && read.error() == asio::error::operation_aborted) co_return std::nullopt;  // the wait was given up
    if (!read) {
      // A line overran, or the server closed its output: whatever is left is no message.
      parts_->ended = true;
      parts_->pending.clear();
      co_return std::nullopt;
    }
  }
}

asio::awaitable<void> StdioMcpTransport::close(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code ignored;
  parts_->input.close(ignored);
  // The server's output ends once it and everything holding its output exited.
  const auto drained = [this]() -> asio::awaitable<void> {
    std::array<char, 8192> discarded;
    for (;;) {
      const auto [error, n] =
          co_await parts_->output.async_read_some(asio::buffer(discarded), as_tuple(asio::use_awaitable));
      if (error) co_return;
    }
  };
  if (parts_->output.is_open() && !parts_->ended) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (drained() || timer.async_wait(as_tuple(asio::use_awaitable)));
  }
  parts_->ended = true;
  parts_->job->terminate(1);
}

std::expected<std::unique_ptr<StdioMcpTransport>, McpSpawnFailed> spawn_stdio_mcp_server(
    const asio::any_io_executor& executor, const McpStdioLaunch& launch, std::uint64_t max_line_bytes) {
  if (!stdio_launch_is_sound(launch)) return std::unexpected(McpSpawnFailed{});
  // A server that ends before it read what was sent must fail the write, not end the program.
  static std::once_flag ignore_broken_pipes;
  std::call_once(ignore_broken_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });
  std::vector<std::string> argv;
  argv.reserve(launch.args.size() + 1);
  argv.push_back(launch.program);
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  platform::CommandSetup setup;
  setup.environment.emplace();
  for (const auto& [name, value] : launch.env) setup.environment->push_back(name + "=" + value);
  setup.input_pipe = true;
  setup.error_pipe = true;
  setup.working_folder = launch.working_folder.value_or("");
  auto started = platform::start_command_job(argv, setup, platform::JobContainment::subreaper);
  if (!started) return std::unexpected(McpSpawnFailed{});
  auto parts = std::make_unique<StdioMcpTransport::Parts>(StdioMcpTransport::Parts{
      started->job, asio::posix::stream_descriptor(executor), asio::posix::stream_descriptor(executor), {}, {}, false});
  parts->limit.max_line_bytes = max_line_bytes;
  std::error_code error;
  parts->input.assign(started->input.release(), error);
  if (!error) parts->output.assign(started->output.release(), error);
  auto errors = std::make_shared<asio::posix::stream_descriptor>(executor);
  if (!error) errors->assign(started->errors.release(), error);
  if (error) {
    started->job->terminate(1);
    return std::unexpected(McpSpawnFailed{});
  }
  // Nobody waits for the drain: it ends when the job's last process closes standard error.
  asio::co_spawn(executor, stdio_drain_errors(std::move(errors)), asio::detached);
  return std::unique_ptr<StdioMcpTransport>(new StdioMcpTransport(std::move(parts)));
}

}  // namespace nomvel::mcp
