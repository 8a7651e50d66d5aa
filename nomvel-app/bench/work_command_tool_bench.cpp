/*
 * Times one tick of a running command whose capture is full, and the reading of a coding agent's
 * summary from JSON lines. The tick runs as a coroutine on an io_context against a host that
 * answers at once, so its time goes into collecting the output and into the coroutines and timers
 * rather than into waiting.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "nomvel/app/work_computer/hand_off.hpp"
#include "nomvel/app/work_computer/command_run.hpp"

namespace {

using namespace nomvel::app::work_computer;
namespace wc = nomvel::app::work_commands;
using nomvel::core::work::ids::WorkStepId;

// Stands in for the run's bookkeeping with coroutines that finish without suspending, so neither
// of the tick's limits is reached. The published bytes are added up to give the collected text a
// use that lasts beyond the loop.
class CommandBenchHost final : public ComputerToolHost {
 public:
  std::optional<std::string> recovery_scope() override { return std::nullopt; }
  asio::awaitable<std::expected<WorkStepId, ToolHostFailure>> begin_tool_step(
      ToolStepDetail, std::optional<PendingChangeRecord>) override {
    co_return WorkStepId();
  }
  asio::awaitable<std::expected<std::optional<std::string>, ToolHostFailure>> finish_tool_step(
      WorkStepId, nomvel::core::work::runtime::WorkStepStatus, std::optional<ToolStepOutcome>, std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<bool> update_step_output(WorkStepId, nomvel::core::work::WorkCommandOutputV1 output) override {
    published_bytes += output.text.size();
    co_return true;
  }
  asio::awaitable<std::expected<StepDecision, ToolHostFailure>> await_step_decision(WorkStepId) override {
    co_return StepDecision::Approve;
  }
  asio::awaitable<bool> folder_writes_approved(std::string) override { co_return false; }
  asio::awaitable<bool> run_stop_signal() override { co_return false; }
  std::size_t published_bytes = 0;
};

// The costly part of one tick with a full capture: the stop query and the publication of the collected output,
// each raced against its 100 ms limit as the loop does.
void BM_CommandTickWithFullCapture(benchmark::State& state) {
  wc::CommandOutputRecorder capture;
  std::string line = "compiling crate 0123456789 with some warnings about unused code\n";
  // Filled 4,096 bytes beyond the head and tail limits together, so the two parts cannot hold all
  // that was appended.
  while (capture.total() < wc::kCaptureHeadBytes + wc::kCaptureTailBytes + 4'096) {
    wc::append_command_output(capture, line);
  }
  CommandBenchHost host;
  asio::io_context io;
  for (auto _ : state) {
    // The coroutine refers to the host and the capture by reference; io.run() below returns after
    // it has finished, so both outlive it.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await command_run_detail::bounded<asio::steady_timer>(host.run_stop_signal());
          auto output = wc::collect_command_output(capture);
          output.elapsed_ms = 1'000;
          (void)co_await command_run_detail::bounded<asio::steady_timer>(
              host.update_step_output(WorkStepId(), std::move(output)));
        },
        asio::detached);
    io.run();
    // A run() that ends for lack of work leaves the context stopped. Without the restart, the next
    // iteration's run() would return at once and its coroutine would not be run.
    io.restart();
  }
  benchmark::DoNotOptimize(host.published_bytes);
}
BENCHMARK(BM_CommandTickWithFullCapture);

void BM_ReadAgentSummary16KiB(benchmark::State& state) {
  std::string output;
  // Growth stops at the first size of 16,184 bytes or more. A line is well under 200 bytes, so the
  // text stays below 16,384.
  for (int i = 0; output.size() < 16'384 - 200; ++i) {
    // The inner brace lists are pairs that start with a text, which makes the JSON library build
    // objects and not arrays; dump() without an indent keeps each on one line.
    output += nlohmann::json{{"type", "item.completed"},
                             {"item", {{"type", i % 4 == 0 ? "agent_message" : "reasoning"},
                                       {"text", "step " + std::to_string(i) + " of the change in src/lib.rs"}}}}
                  .dump() +
              "\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_agent_summary(CodingAgent::Codex, output));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_ReadAgentSummary16KiB);

}  // namespace
