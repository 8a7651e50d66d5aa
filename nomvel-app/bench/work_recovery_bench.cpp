/*
 * Times two parts of file recovery: writing the text listing of many receipts, and one round of
 * asking whether to stop while a Trash operation is waited for. The listing benchmark also checks
 * that its text keeps to the size budget, and the round checks that an answer came back, so a
 * broken result is reported instead of being timed silently.
 */
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/app/work_computer/recovery_tools.hpp"
#include "nomvel/app/work_files/recovery.hpp"

namespace {

namespace recovery_bench_tools = nomvel::app::work_computer;
namespace wf = nomvel::app::work_files;

// The `recoveries` listing of 1,000 receipts, most of which the 16 KiB budget leaves to the closing count.
void BM_RecoveriesListingThousandReceipts(benchmark::State& state) {
  const std::string root = "/home/person/Documents/projects";
  const recovery_bench_tools::ComputerToolContext context(wf::WorkFolderGrants{{root}, {root}, {}}, root);
  std::vector<recovery_bench_tools::RecoveryReceipt> receipts;
  for (int n = 0; n < 1'000; ++n) {
    const std::string name = root + "/notes/chapter-" + std::to_string(n) + ".md";
    // Numbering from 100000 to 100999 keeps every id the same length. The remainder of n by 3
    // varies the receipts: 0 has an archive path and the second flag, 1 has only the first flag,
    // and 2 has neither.
    receipts.push_back({"01J00000000000000000" + std::to_string(100'000 + n), name,
                        n % 3 == 0 ? std::optional<std::string>(root + "/archive/" + std::to_string(n) + ".md")
                                   : std::nullopt,
                        n % 3 == 1, n % 3 == 0, false});
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = recovery_bench_tools::recovery_listing_text(context, receipts);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Checked after the loop on the last text's size; the listing may pass the budget constant by up
  // to 128 bytes.
  if (bytes > recovery_bench_tools::kRecoveryListingBytes + 128) state.SkipWithError("the listing passed its budget");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecoveriesListingThousandReceipts)->Unit(benchmark::kMicrosecond);

// One round of the Trash wait's tick: the stop question asked and answered within its limit, and the operation's
// end looked at.
void BM_TrashWaitTickRound(benchmark::State& state) {
  asio::io_context io;
  const auto join = std::make_shared<wf::RecoverableJoin>();
  const wf::StopQuery query = []() -> asio::awaitable<bool> { co_return false; };
  for (auto _ : state) {
    // Starts as true, the opposite of what the query answers, so a round whose handler never ran
    // is reported as an error.
    bool stop = true;
    asio::co_spawn(io, wf::ask_stop_within(query, wf::kStopQueryLimit), [&](std::exception_ptr, bool answer) {
      stop = answer;
    });
    // A context that has run out of work stays stopped, and run() would then return at once, so
    // each round restarts it first.
    io.restart();
    io.run();
    benchmark::DoNotOptimize(join->ended());
    if (stop) state.SkipWithError("the stop question did not answer");
  }
}
BENCHMARK(BM_TrashWaitTickRound)->Unit(benchmark::kMicrosecond);

}  // namespace
