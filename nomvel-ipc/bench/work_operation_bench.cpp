// Writing one Work operation of nearly the largest admitted size into a buffer that starts with room for 128
// bytes, as a command writes it before the size bound is applied.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "wide_approval.hpp"

namespace work_operation_bench {

namespace ipc_work = nomvel::ipc::work;

// A public read carrying the approval of a wide plan, grown to just under 256 KiB.
ipc_work::WorkOperationV1 wide_operation() {
  const auto operation_of = [](const ipc_work::WorkCommandV1& command) {
    return ipc_work::WorkOperationV1(ipc_work::operation::ReadPublic{command, std::nullopt});
  };
  return operation_of(wide_approval::widest_approval([&](const ipc_work::WorkCommandV1& command) {
    return nomvel::json::write(operation_of(command)).size() <= ipc_work::kWorkCallMaxBytes;
  }));
}

void BM_WriteWorkOperation(benchmark::State& state) {
  const ipc_work::WorkOperationV1 operation = wide_operation();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    nomvel::json::append(out, operation);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteWorkOperation)->Unit(benchmark::kMicrosecond);

}  // namespace work_operation_bench
