// The check of a server draft's secrets at its bounds, and the sign-in registry as eight threads register, cancel
// and end sign-ins at once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/work_connections.hpp"

namespace work_connections_bench {

using namespace nomvel;
namespace conn = ipc::work::connections;

// A local server of 32 secret variables (the most a valid draft has) with `count` secrets of 8,192 bytes: past 32
// they repeat names, and the check refuses the draft at the first repeat.
conn::WorkServerDraftV1 bounded_draft(int count) {
  conn::transport::Stdio stdio{"/bin/sh", {}, {}};
  for (int i = 0; i < 32; ++i) stdio.env.push_back({"V" + std::to_string(i), true, std::nullopt});
  conn::WorkServerDraftV1 draft{conn::WorkServerV1{"local", "Local", stdio, true}, {}, std::nullopt};
  for (int i = 0; i < count; ++i) draft.secrets.push_back({"env.V" + std::to_string(i % 32), std::string(8192, 's')});
  return draft;
}

void BM_CheckServerDraftSecrets(benchmark::State& state) {
  const auto draft = bounded_draft(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(desktop::check_server_draft_secrets(draft));
}
BENCHMARK(BM_CheckServerDraftSecrets)->Arg(32)->Arg(40);

void BM_SignInRegistry(benchmark::State& state) {
  auto& registry = desktop::connection_sign_ins();
  const std::string profile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
  const std::string server = "server-" + std::to_string(state.thread_index());
  std::uint64_t request = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(++request);
    const auto signal = registry.put(profile, server, id);
    const auto listening = desktop::SignInCancellation::listen(signal);
    benchmark::DoNotOptimize(registry.cancel(profile, server, id));
    registry.end(profile, server, id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignInRegistry)->Threads(8)->UseRealTime();

}  // namespace work_connections_bench
