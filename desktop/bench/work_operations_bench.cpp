// The state of one Work operation asked of a full registry: sixteen held (four of them pending) and 256 settled
// outcomes kept for the front-end.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <string>

#include "nomvel/desktop/work_operations.hpp"

namespace work_operations_bench {

using namespace nomvel;
using namespace nomvel::desktop;
namespace state = ipc::work::operation_state;

// The high half is fixed and `n` fills the low half, so different numbers give different ids and
// the timed loop can rebuild an id without a stored list.
core::work::ids::WorkCommandId bench_id(std::uint64_t n) {
  return core::work::ids::WorkCommandId(core::Ulid{0x0197'0000'0000'0000, n});
}

ipc::work::WorkOperationV1 bench_run(const core::work::ids::WorkId& work) {
  ipc::work::operation::Run run;
  run.command.work = work;
  return run;
}

void BM_WorkOperationStateOfAFullRegistry(benchmark::State& bench) {
  const auto profile = *core::ids::ProfileId::parse_canonical("01HZX3K5Q8M4N7P2R9S6T1V0WY");
  const auto work = *core::work::ids::WorkId::parse_canonical("01HZX3K5Q8M4N7P2R9S6T1V0W1");
  asio::io_context io;
  WorkOperationRegistry registry;
  registry.set_ready();
  // Finishes on its first resumption without suspending, so a single poll of the context can carry
  // it to its end.
  const WorkOperationTask settles = []() -> asio::awaitable<WorkOperationStateV1> {
    co_return state::Refused{ipc::work::WorkFailureV1::Invalid};
  };
  for (std::uint64_t n = 1; n <= 256; ++n) {
    registry.admit(io.get_executor(), bench_id(n), profile, bench_run(work), settles);
    // A context that runs out of work stops, and a stopped one runs no handlers. Without the
    // restart, only the first poll would do any work.
    io.restart();
    io.poll();
  }
  // Never run: these four stay pending.
  for (std::uint64_t n = 1'001; n <= 1'004; ++n) {
    registry.admit(io.get_executor(), bench_id(n), profile, bench_run(work), settles);
  }
  // Twelve here and the four pending ones make the sixteen held.
  for (int i = 0; i < 12; ++i) registry.register_operation("held-" + std::to_string(i), WorkTask{});
  std::uint64_t n = 0;
  // The ids wrap within the settled range: `n` = 0 asks for id 1, 255 for id 256, and 256 for id 1
  // again.
  for (auto _ : bench) benchmark::DoNotOptimize(registry.state(bench_id(1 + (n++ % 256)), work, false));
}
BENCHMARK(BM_WorkOperationStateOfAFullRegistry);

}  // namespace work_operations_bench
