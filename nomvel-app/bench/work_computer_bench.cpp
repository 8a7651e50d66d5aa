/*
 * Times a whole `read` call through the dispatch, and the private key check over a very large
 * argument object. The read is a coroutine that the benchmark drives on its own io_context, with a
 * pool of one thread handed to the dispatch next to the host. Its completion callback sets a local
 * flag, which decides whether the benchmark goes on.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "nomvel/app/work_computer/dispatch.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_computer;
using nomvel::core::work::ids::WorkStepId;
using nomvel::core::work::runtime::WorkStepStatus;

// A run that takes every step and keeps the last outcome, as the Work run's bookkeeping would.
class BenchHost final : public ComputerToolHost {
 public:
  std::optional<std::string> recovery_scope() override { return "profile"; }
  asio::awaitable<std::expected<WorkStepId, ToolHostFailure>> begin_tool_step(
      ToolStepDetail detail, std::optional<PendingChangeRecord>) override {
    last_detail = std::move(detail);
    co_return WorkStepId();
  }
  asio::awaitable<std::expected<std::optional<std::string>, ToolHostFailure>> finish_tool_step(
      WorkStepId, WorkStepStatus, std::optional<ToolStepOutcome> outcome, std::string) override {
    last_outcome = std::move(outcome);
    co_return std::optional<std::string>("s1");
  }
  asio::awaitable<bool> update_step_output(WorkStepId, nomvel::core::work::WorkCommandOutputV1) override {
    co_return false;
  }
  asio::awaitable<std::expected<StepDecision, ToolHostFailure>> await_step_decision(WorkStepId) override {
    // This host approves nothing: a tool that asked for a decision would be told to stop, and
    // folder writes are declined too.
    co_return StepDecision::Stop;
  }
  asio::awaitable<bool> folder_writes_approved(std::string) override { co_return false; }
  asio::awaitable<bool> run_stop_signal() override { co_return false; }

  std::optional<ToolStepDetail> last_detail;
  std::optional<ToolStepOutcome> last_outcome;
};

// A `read` of 2,000 numbered lines through the dispatch: screen, argument checks, both step calls, the bounded read
// with its digest, the range note and the read record.
void BM_DispatchReadTwoThousandLines(benchmark::State& state) {
  nomvel::platform::ScratchDirectory scratch;
  const std::string root = std::filesystem::canonical(scratch.path()).string();
  {
    // The inner block closes the stream, and so flushes it, before the first read; otherwise the
    // last lines could still sit in its buffer.
    std::ofstream out(root + "/big.txt");
    // 3,000 lines against a limit of 2,000 leave a third of the file unread, so the result covers
    // a part and not the whole.
    for (int n = 0; n < 3'000; ++n) out << "line " << n << "\n";
  }
  auto context = std::make_shared<ComputerToolContext>(nomvel::app::work_files::WorkFolderGrants{{root}, {root}, {}},
                                                       root);
  auto host = std::make_shared<BenchHost>();
  asio::thread_pool pool(1);
  const nlohmann::json arguments{{"path", "big.txt"}, {"limit", 2'000}};
  asio::io_context io;
  for (auto _ : state) {
    // Starts as true, so that a callback that never ran counts as a failure.
    bool failed = true;
    asio::co_spawn(io, dispatch_computer_tool(context, {host, nullptr, pool.get_executor()}, "read", arguments),
                   [&](std::exception_ptr, ToolCallResult result) { failed = result.is_error; });
    // Clears the stopped state that the previous run() left, while the coroutine queued just above
    // stays queued. Without it the second iteration would run nothing and report a failed read.
    io.restart();
    io.run();
    if (failed) state.SkipWithError("the read failed");
  }
  // Waits for the pool's thread to end while the context, the host and the scratch folder still
  // exist.
  pool.join();
}
BENCHMARK(BM_DispatchReadTwoThousandLines);

// The credential walk over an argument object of 16,384 values (the object and 16,383 short texts), every one tested.
void BM_CredentialWalkFullArgumentObject(benchmark::State& state) {
  nlohmann::json arguments = nlohmann::json::object();
  // The i + 1 leaves room for the object itself, which counts as one value: i goes from 0 to
  // 16,382.
  for (std::size_t i = 0; i + 1 < kArgumentWalkValues; ++i) arguments["key" + std::to_string(i)] = "value text " + std::to_string(i);
  for (auto _ : state) {
    const bool held = arguments_hold_private_key(arguments);
    benchmark::DoNotOptimize(held);
    // A hit could end the walk early, and the time would then not be that of a full walk.
    if (held) state.SkipWithError("the walk refused a clean object");
  }
}
BENCHMARK(BM_CredentialWalkFullArgumentObject);

}  // namespace
