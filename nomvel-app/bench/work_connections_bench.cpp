/*
 * Times two reads of a full connection store: loading the tools of a whole profile, and checking
 * that one stored server is still current. Each benchmark fills a store in its own scratch folder
 * before the loop, and the loop then leaves the files as they are.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/app/work_connections/store.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_connections;
namespace conn = nomvel::ipc::work::connections;

// The two settings cover both shapes: TOKEN has its flag set and no value, MODE the reverse. The
// port makes the argument lists differ, up to 9031 for server 31.
WorkServerV1 bench_server(std::size_t i) {
  return WorkServerV1{"server-" + std::to_string(i), "Server " + std::to_string(i),
                      conn::transport::Stdio{"npx", {"-y", "mcp-server", "--port", std::to_string(9000 + i)},
                                             {{"TOKEN", true, std::nullopt}, {"MODE", false, std::string("fast")}}},
                      true};
}

// A profile's tools file at its limits: 32 servers of 128 tools, each with a small object schema.
void BM_ReadServerToolsFullProfile(benchmark::State& state) {
  nomvel::platform::ScratchDirectory scratch;
  ConnectionStore store(scratch / "connections");
  for (std::size_t s = 0; s < kMaxProfileServers; ++s) {
    std::vector<McpToolRecord> tools;
    for (std::size_t t = 0; t < kMaxToolsPerServer; ++t) {
      tools.push_back({"tool_" + std::to_string(t), "Tool " + std::to_string(t), "Lists the things of a project.",
                       R"({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]})", true,
                       false});
    }
    // The tools are stored server by server under one profile, 4,096 in all, and the timed call
    // reads them back together.
    if (!write_server_tools(store, "p1", "server-" + std::to_string(s), tools)) state.SkipWithError("write");
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_server_tools(store, "p1"));
}
BENCHMARK(BM_ReadServerToolsFullProfile)->Unit(benchmark::kMicrosecond);

// The currency check of the last of 32 stored servers.
void BM_ConnectionStillCurrentFullFile(benchmark::State& state) {
  nomvel::platform::ScratchDirectory scratch;
  ConnectionStore store(scratch / "connections");
  std::vector<WorkServerV1> servers;
  for (std::size_t i = 0; i < kMaxProfileServers; ++i) servers.push_back(bench_server(i));
  if (!write_connection_file(store, "p1", servers)) state.SkipWithError("write");
  // Taken after the write, as it describes the stored state. The loop dereferences it unchecked,
  // so it relies on the server being in the file.
  const auto snapshot = observe_connection(store, "p1", servers.back().id);
  // Nothing is written between the snapshot and this check, so each pass compares the same
  // unchanged state.
  for (auto _ : state) benchmark::DoNotOptimize(connection_still_current(&store, "p1", servers.back(), *snapshot));
}
BENCHMARK(BM_ConnectionStillCurrentFullFile)->Unit(benchmark::kMicrosecond);

}  // namespace
