#pragma once
// A profile's real connection files, a server whose start, listing, calls and close are scripted in manual time,
// and the loop that drives a task: the io_context runs everything ready, then the clock moves on a second.
// Everything runs on the test's thread, so a step ends only once nothing can run; the one thing that arrives from
// outside is the kernel's word that a manual timer fell due, which the loop waits for, within a bound, whenever a
// sleep it knows of is due.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/app/work_connections/sessions.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "work_connections/secret_fake.hpp"

namespace nomvel::app::work_connections::testing {

// When the sleeps now waiting fall due, so that the loop knows a timer is owed even before the kernel says so.
inline std::multiset<platform::Clock::time_point>& world_sleep_deadlines() {
  static std::multiset<platform::Clock::time_point> deadlines;
  return deadlines;
}

inline asio::awaitable<void> world_sleep(std::chrono::milliseconds length) {
  manual_asio_timer::ManualTimer wait(co_await asio::this_coro::executor);
  wait.expires_after(length);
  // Taken off when the sleep ends, is cancelled or its frame is dropped with the io_context.
  struct Listed {
    std::multiset<platform::Clock::time_point>::iterator at;
    ~Listed() { world_sleep_deadlines().erase(at); }
  } listed{world_sleep_deadlines().insert(manual_asio_timer::ManualAsioClock::source->now() + length)};
  co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// What the scripted server does; each delay is manual time.
struct ServerScript {
  std::optional<McpConnectFailureKind> open_failure;
  std::chrono::seconds open_delay{0};
  std::size_t tool_count = 1;
  bool list_fails = false;
  std::chrono::seconds list_delay{0};
  std::function<void()> during_list;
  bool close_hangs = false;
  std::chrono::seconds call_delay{0};
  std::expected<McpCallAnswer, McpCallFailure> answer = McpCallAnswer{R"([{"type":"text","text":"ok"}])", "null", false};
};

struct ServerLog {
  std::size_t opened = 0;
  std::size_t closed = 0;
  std::vector<std::pair<std::string, std::string>> calls;  // tool name, arguments
};

inline std::string world_tool_name(std::size_t i) { return i == 0 ? "search" : "tool" + std::to_string(i); }

class ScriptedSessionClient final : public McpSessionClient {
 public:
  ScriptedSessionClient(const ServerScript& script, ServerLog& log) : script_(script), log_(log) {}
  asio::awaitable<std::expected<std::vector<McpToolRecord>, McpConnectFailureKind>> list_tools() override {
    if (script_.during_list) script_.during_list();
    co_await world_sleep(script_.list_delay);
    if (script_.list_fails) co_return std::unexpected(McpConnectFailureKind::NotPrepared);
    std::vector<McpToolRecord> tools;
    for (std::size_t i = 0; i < script_.tool_count; ++i) {
      tools.push_back(McpToolRecord{world_tool_name(i), i == 0 ? std::optional<std::string>("Search pages") : std::nullopt,
                                    "Does " + world_tool_name(i) + ".", R"({"type":"object"})", std::nullopt,
                                    std::nullopt});
    }
    co_return tools;
  }
  asio::awaitable<std::expected<McpCallAnswer, McpCallFailure>> call_tool(std::string name,
                                                                          std::string arguments) override {
    log_.calls.emplace_back(std::move(name), std::move(arguments));
    co_await world_sleep(script_.call_delay);
    co_return script_.answer;
  }
  asio::awaitable<void> close(std::chrono::milliseconds) override {
    ++log_.closed;
    if (script_.close_hangs) co_await world_sleep(std::chrono::hours(1));
  }

 private:
  ServerScript script_;
  ServerLog& log_;
};

class ScriptedSessionConnector final : public McpConnector {
 public:
  asio::awaitable<McpCheckResult> connect_mcp_server(McpLaunch) override { co_return McpCheckResult{}; }
  asio::awaitable<std::expected<McpOpenedClient, McpConnectFailureKind>> open_mcp_client(McpLaunch) override {
    co_await world_sleep(script.open_delay);
    if (script.open_failure) co_return std::unexpected(*script.open_failure);
    ++log.opened;
    co_return McpOpenedClient{std::make_shared<ScriptedSessionClient>(script, log), "Scripted"};
  }
  ServerScript script;
  ServerLog log;
};

// A clock whose reading can be made to fail once, as a holder of the session table that breaks halfway.
class FaultingClock final : public platform::Clock {
 public:
  explicit FaultingClock(platform::ManualClock& inner) : inner_(inner) {}
  time_point now() override {
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("clock");
    }
    return inner_.now();
  }
  wall_time_point wall_now() override { return inner_.wall_now(); }
  void sleep_for(std::chrono::milliseconds d) override { inner_.sleep_for(d); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  platform::WaitCondition ready) override {
    return inner_.wait_until(lock, cv, deadline, std::move(ready));
  }
  bool fail_next = false;

 private:
  platform::ManualClock& inner_;
};

inline constexpr std::string_view kWorldProfile = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

class SessionWorld {
 public:
  SessionWorld() : store(scratch / "connections"), clock_view(clock) {
    manual_asio_timer::ManualAsioClock::source = &clock;
    program = scratch / "server";
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0700);
    services.store = [this] { return store_set ? &store : nullptr; };
    services.secrets = &secrets;
    services.connector = &connector;
    services.blocking = context.get_executor();
    services.clock = &clock_view;
    services.sleep = world_sleep;
    cache = std::make_shared<McpSessionCache>(services);
  }
  ~SessionWorld() { manual_asio_timer::ManualAsioClock::source = nullptr; }

  WorkServerV1 server(std::string id, std::string name, bool enabled = true) const {
    return WorkServerV1{std::move(id), std::move(name), ipc::work::connections::transport::Stdio{program, {}, {}},
                        enabled};
  }
  void save(const std::vector<WorkServerV1>& servers) {
    ASSERT_TRUE(write_connection_file(store, kWorldProfile, servers).has_value());
  }
  // A save from Settings: the connection's generation moves even when nothing else changed.
  void save_in_settings(const WorkServerV1& server) {
    ASSERT_TRUE(save_connection(store, kWorldProfile, server, server.id, {}, secrets).has_value());
  }

  // Runs until the task is done, moving the clock a second whenever nothing is ready; none past `limit`.
  // The outcome is kept by a handler that runs on the io_context itself: a future's would run on a thread of its
  // own and could land after the clock had moved on.
  template <class T>
  std::optional<T> drive(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(600)) {
    struct Outcome {
      std::optional<T> value;
      std::exception_ptr failure;
    };
    const auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(context, std::move(task), [outcome](std::exception_ptr failure, T value) {
      outcome->failure = failure;
      if (!failure) outcome->value.emplace(std::move(value));
    });
    for (std::chrono::seconds moved{0};; moved += std::chrono::seconds(1)) {
      settle();
      if (outcome->failure) std::rethrow_exception(outcome->failure);
      if (outcome->value) return std::move(outcome->value);
      if (moved >= limit) return std::nullopt;
      clock.advance(std::chrono::seconds(1));
    }
  }
  std::expected<std::shared_ptr<McpSession>, std::string> acquire(std::string server) {
    return drive(cache->acquire_mcp_session(std::string(kWorldProfile), std::move(server))).value();
  }
  // Moves time on by `length`, running what falls due.
  void pass(std::chrono::seconds length) {
    for (std::chrono::seconds moved{0}; moved < length; moved += std::chrono::seconds(1)) {
      clock.advance(std::chrono::seconds(1));
      settle();
    }
  }
  // Runs what is ready until nothing is, a sleep that is due included.
  void settle() {
    for (;;) {
      do {
        context.restart();
      } while (context.poll() > 0);
      const auto& deadlines = world_sleep_deadlines();
      if (deadlines.empty() || *deadlines.begin() > clock.now()) return;
      context.restart();
      if (context.run_one_for(std::chrono::seconds(10)) == 0) {
        ADD_FAILURE() << "a sleep that was due did not end";
        return;
      }
    }
  }

  platform::ScratchDirectory scratch;
  std::string program;
  ConnectionStore store;
  bool store_set = true;
  platform::ManualClock clock;
  FaultingClock clock_view;
  asio::io_context context;
  SecretStoreFake secrets;
  ScriptedSessionConnector connector;
  McpSessionServices services;
  std::shared_ptr<McpSessionCache> cache;
};

}  // namespace nomvel::app::work_connections::testing
