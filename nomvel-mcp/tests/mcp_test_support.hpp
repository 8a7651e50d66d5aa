#pragma once
// What the client's tests share: a loop that runs one task to its end, launches of our test server, and waits on
// processes and files with a bound.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/mcp/client.hpp"
#include "nomvel_test_paths.hpp"

namespace mcp_test_support {

using namespace std::chrono_literals;

// Runs `task` on `io` until it ends (a server's standard-error drain may outlive it on the same loop).
inline void run_task(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    done = true;
  });
  io.restart();
  while (!done && io.run_one() != 0) {
  }
}
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out.emplace(std::move(value));
  });
  io.restart();
  while (!out && io.run_one() != 0) {
  }
  return std::move(*out);
}

inline nomvel::mcp::McpStdioLaunch test_server(std::vector<std::string> args) {
  return nomvel::mcp::McpStdioLaunch{NOMVEL_MCP_TEST_SERVER, std::move(args), {{"PATH", "/usr/bin:/bin"}}, {}};
}

// Limits short enough for a test, long enough for a loaded sanitized machine to start a server.
inline nomvel::mcp::McpLimits short_limits() {
  nomvel::mcp::McpLimits limits;
  limits.open = 5s;
  limits.list = 2s;
  limits.close = 500ms;
  return limits;
}

// Whether process `pid` ended (gone, or a zombie nobody reaped yet) within `bound`.
inline bool process_ends(int pid, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string text;
    try {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      // The process went between the signal test and the read ("No such process" from the read itself).
      return true;
    }
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The text of `path` once it exists, waiting at most `bound`; none after it.
inline std::optional<std::string> await_file(const std::string& path, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline int pid_in(const std::string& path) {
  const auto text = await_file(path);
  return text ? std::stoi(*text) : -1;
}

// The messages of a log the test server kept, one JSON value each.
inline std::vector<nlohmann::json> logged_messages(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace mcp_test_support
