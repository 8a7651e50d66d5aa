/*
 * Times two paths of the connection helper over a full profile: taking a session that is already
 * open, and building the tool list. GateBenchWorld writes the profile into a scratch folder and
 * connects the helper state to a client, connector and secret store that work in memory. The
 * calling thread drives the coroutines itself, on the world's io_context. Time comes from a manual
 * clock that nothing here moves forward.
 */
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/work_connections/connection_gate.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace {

using namespace nomvel::app::work_connections;
namespace conn = nomvel::ipc::work::connections;

constexpr std::string_view kGateBenchProfile = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Has no server behind it: the calls return empty answers and closing is done at once.
class GateBenchClient final : public McpSessionClient {
 public:
  asio::awaitable<std::expected<std::vector<McpToolRecord>, McpConnectFailureKind>> list_tools() override {
    co_return std::vector<McpToolRecord>{};
  }
  asio::awaitable<std::expected<McpCallAnswer, McpCallFailure>> call_tool(std::string, std::string) override {
    co_return McpCallAnswer{};
  }
  asio::awaitable<void> close(std::chrono::milliseconds) override { co_return; }
};

// Makes a new client for each opening and ignores the launch record, so no program is started.
class GateBenchConnector final : public McpConnector {
 public:
  asio::awaitable<McpCheckResult> connect_mcp_server(McpLaunch) override { co_return McpCheckResult{}; }
  asio::awaitable<std::expected<McpOpenedClient, McpConnectFailureKind>> open_mcp_client(McpLaunch) override {
    co_return McpOpenedClient{std::make_shared<GateBenchClient>(), std::nullopt};
  }
};

// Keeps nothing. Reads find no secret, while writes and deletions report success.
class GateBenchSecrets final : public ServerSecretStore {
 public:
  std::expected<std::string, SecretReadFailure> read_server_secret(std::string_view, std::string_view,
                                                                  std::string_view) override {
    return std::unexpected(SecretReadFailure::NotFound);
  }
  bool write_server_secret(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return true;
  }
  bool delete_server_secret(std::string_view, std::string_view, std::string_view) override { return true; }
  bool delete_server_secrets(std::string_view, std::string_view) override { return true; }
};

// Waits on the manual clock, not on real time. With as_tuple, a cancelled wait comes back as a
// value and not as an exception, so the coroutine ends normally.
asio::awaitable<void> gate_bench_sleep(std::chrono::milliseconds length) {
  manual_asio_timer::ManualTimer wait(co_await asio::this_coro::executor);
  wait.expires_after(length);
  co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// A profile of 32 enabled local servers, each with 128 listed tools.
struct GateBenchWorld {
  GateBenchWorld() : store(scratch / "connections") {
    // The timers take their time through this one shared pointer, so two worlds must not exist at
    // the same time. It is set before the state is made.
    manual_asio_timer::ManualAsioClock::source = &clock;
    const std::string program = scratch / "server";
    // The stream is a temporary, so the file is written and closed before its mode is changed. The
    // owner's execute bit makes it a program that could be started, though the connector above
    // never does so.
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0700);
    for (std::size_t s = 0; s < kMaxProfileServers; ++s) {
      servers.push_back(WorkServerV1{"server-" + std::to_string(s), "Server " + std::to_string(s),
                                     conn::transport::Stdio{program, {}, {}}, true});
    }
    static_cast<void>(write_connection_file(store, kGateBenchProfile, servers));
    for (const WorkServerV1& server : servers) {
      std::vector<McpToolRecord> tools;
      for (std::size_t t = 0; t < kMaxToolsPerServer; ++t) {
        tools.push_back({"tool_" + std::to_string(t), "Tool " + std::to_string(t), "Lists the things of a project.",
                         R"({"type":"object","properties":{"query":{"type":"string"}}})", true, false});
      }
      static_cast<void>(write_server_tools(store, kGateBenchProfile, server.id, tools));
    }
    // The services hold this object's address and those of its members, so a world must stay where
    // it was built. They are filled in before the state, which takes them in its constructor.
    services.store = [this] { return &store; };
    services.secrets = &secrets;
    services.connector = &connector;
    services.blocking = context.get_executor();
    services.clock = &clock;
    services.sleep = gate_bench_sleep;
    state = std::make_unique<ConnectionHelperState>(services);
  }
  // The clock is a member and goes away with the world, so the shared pointer is cleared before
  // that.
  ~GateBenchWorld() { manual_asio_timer::ManualAsioClock::source = nullptr; }

  // Runs one acquisition to its end and tells whether a session came back.
  bool acquire(const std::string& server) {
    auto done = asio::co_spawn(context, state->sessions().acquire_mcp_session(std::string(kGateBenchProfile), server),
                               asio::use_future);
    // No other thread runs the context, so waiting on the future right away would block for good.
    // The loop polls instead, and restarts first because a poll that runs out of work leaves the
    // context stopped. Work given to the `blocking` executor runs here too, as it is the same
    // context.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      context.restart();
      context.poll();
    }
    return done.get().has_value();
  }

  // Members are destroyed in reverse order, so the state goes first, while the context, store,
  // clock and connector it was given still exist. The scratch folder comes before the store
  // because the store's path is made from it.
  nomvel::platform::ScratchDirectory scratch;
  nomvel::platform::ManualClock clock;
  ConnectionStore store;
  std::vector<WorkServerV1> servers;
  GateBenchSecrets secrets;
  GateBenchConnector connector;
  asio::io_context context;
  McpSessionServices services;
  std::unique_ptr<ConnectionHelperState> state;
};

// A hit with 32 sessions cached: each acquisition prunes first, reading the connection file once per entry.
void BM_AcquireMcpSessionHitOf32(benchmark::State& state) {
  GateBenchWorld world;
  for (const WorkServerV1& server : world.servers) {
    // Opens all the sessions before the loop, so that the timed calls find theirs already there.
    if (!world.acquire(server.id)) state.SkipWithError("open");
  }
  std::size_t i = 0;
  // Goes round the servers in turn, so that no single session is asked for twice in a row: after
  // 31 comes 0 again.
  for (auto _ : state) benchmark::DoNotOptimize(world.acquire(world.servers[i++ % world.servers.size()].id));
}
BENCHMARK(BM_AcquireMcpSessionHitOf32)->Unit(benchmark::kMicrosecond);

// The helper's tool list over 32 servers of 128 tools, kept to its first 96.
void BM_ConnectionToolsOf32Servers(benchmark::State& state) {
  GateBenchWorld world;
  const ConnectionRunFacts run{false, std::string(kGateBenchProfile)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(world.state->tools(nomvel::app::work_lead::ToolCallerKind::Connection, run, std::nullopt));
  }
}
BENCHMARK(BM_ConnectionToolsOf32Servers)->Unit(benchmark::kMicrosecond);

}  // namespace
