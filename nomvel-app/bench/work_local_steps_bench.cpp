// One read-only local step: a granted folder of 2,000 files listed, its step begun and settled with the listing as
// its disclosure. What is timed is the step's road around the listing: the screens, the two step writes and the
// evidence record.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_lead/local_tools.hpp"
#include "nomvel/app/work_lead/project.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"

namespace {

namespace local_ids = nomvel::core::work::ids;

// A store that takes every step at once, keeping the bytes of what it was sent so the writes are not optimised away.
class KeepingSteps final : public nomvel::app::work_lead::WorkStepStore {
 public:
  asio::awaitable<std::expected<local_ids::WorkStepId, nomvel::core::work::WorkRefusal>> send(
      nomvel::app::work_lead::StepRequest request) override {
    if (request.file) bytes += request.file->file.text.size();
    co_return request.step.id;
  }
  std::size_t bytes = 0;
};

void BM_ListStepOfTwoThousandEntries(benchmark::State& state) {
  using namespace nomvel::app::work_lead;
  const nomvel::platform::ScratchDirectory scratch;
  const std::string root = *nomvel::app::work_files::canonical_path(scratch.path());
  nomvel::platform::ScopedEnvironmentVariable home{"HOME", root.c_str()};
  const std::filesystem::path folder = std::filesystem::path(root) / "granted";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 2'000; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "x";
  auto steps = std::make_shared<KeepingSteps>();
  WorkRunSetup setup;
  setup.limits.operations = 48;
  setup.folders = std::make_shared<FileSystemFolderScreening>();
  setup.chosen_folders = {folder.string()};
  auto run = new_work_run_handle(local_ids::WorkExecutionId::generate(), local_ids::WorkAttemptId::generate(),
                                 local_ids::WorkPlanNodeId::generate(), "reply",
                                 nomvel::core::work::WorkOutputReview::Mechanical, steps, std::move(setup));
  LocalToolProvider provider;
  const nlohmann::json arguments{{"path", folder.string()}};
  for (auto _ : state) {
    run->with_core([](WorkRunCore& core) { core.steps_used = 0; });
    asio::io_context io;
    bool listed = false;
    asio::co_spawn(io, provider.call(nomvel::agentic::provider_transport::LeadToolCall{"c1", "list", arguments}, run),
                   [&](std::exception_ptr, ToolCallResult result) { listed = !result.is_error; });
    io.run();
    if (!listed) state.SkipWithError("the folder was not listed");
  }
  state.counters["disclosed_bytes_per_step"] =
      benchmark::Counter(static_cast<double>(steps->bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ListStepOfTwoThousandEntries)->Unit(benchmark::kMillisecond);

}  // namespace
