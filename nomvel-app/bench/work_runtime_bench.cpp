/*
 * Times four operations of the Work runtime on fixed in-memory data: fitting execution items to
 * their size bound, posting task messages to full slots, reading who owns a run, and looking for
 * orphaned executions. Each benchmark builds its data before the timed loop, placing the wanted
 * entry last or keeping every slot or Begin occupied so that the operation has much to go through.
 * Identities are generated first and then planted in the projection, because the lookups have to
 * find matching ids there.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/app/work_runtime/output_bounds.hpp"
#include "nomvel/app/work_runtime/run_control.hpp"
#include "nomvel/app/work_runtime/task_messages.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

namespace wr = nomvel::app::work_runtime;

struct RuntimeBenchItem {
  std::string body;
};

// Tells the fitting code how to handle this item type through two functions: the first measures
// the items by writing them out as a JSON array and returning its length, the second points at the
// text of an item that may be cut. The measured form includes brackets, keys and quotes, so it is
// longer than the bodies alone.
const wr::ExecutionItemsForm<RuntimeBenchItem> kRuntimeBenchForm{
    [](const std::vector<RuntimeBenchItem>& items) -> std::expected<std::size_t, std::string> {
      std::string out;
      nomvel::json::Writer writer(out);
      writer.begin_array();
      for (const RuntimeBenchItem& item : items) {
        writer.begin_object();
        writer.key("body");
        writer.string(item.body);
        writer.end_object();
      }
      writer.end_array();
      return out.size();
    },
    [](RuntimeBenchItem& item) { return &item.body; }};

// Items just over the bound: the full search between the shortest and the longest cut.
void BM_FitExecutionItemsJustOver(benchmark::State& state) {
  // Four bodies of 1,530 bytes make 6,120 bytes before any JSON around them. The letter w needs no
  // escaping, so each byte cut from a body takes exactly one byte off the measured size.
  std::vector<RuntimeBenchItem> items(4, RuntimeBenchItem{std::string(1'530, 'w')});
  for (auto _ : state) {
    auto fitted = wr::fit_execution_items(items, kRuntimeBenchForm);
    benchmark::DoNotOptimize(fitted);
  }
}
BENCHMARK(BM_FitExecutionItemsJustOver);

// A page run's slots all held: each post replaces a held recipient's message.
void BM_PostTaskMessageSixteenHeld(benchmark::State& state) {
  wr::TaskMessageSlots slots;
  // Fills the slots with distinct recipients, numbered from 0 to one below the slot count.
  for (std::uint64_t n = 0; n < wr::kTaskMessageSlots; ++n) {
    wr::post_task_message(slots, nomvel::core::Ulid{1, n}, "held", nullptr);
  }
  const std::string message(512, 'm');
  std::uint64_t next = 0;
  for (auto _ : state) {
    // The remainder keeps the recipient within the numbers posted above, so after the last one the
    // next post goes back to recipient 0 and never brings in a new one.
    wr::post_task_message(slots, nomvel::core::Ulid{1, next++ % wr::kTaskMessageSlots}, message, nullptr);
  }
}
BENCHMARK(BM_PostTaskMessageSixteenHeld);

// A Work of 16 executions, each with 32 attempts, the run's execution last and its open attempt last among its own.
void BM_ReadRunOwnershipSixteenExecutions(benchmark::State& state) {
  namespace ids = nomvel::core::work::ids;
  namespace rt = nomvel::core::work::runtime;
  // The identity sought. Its execution, attempt and owner ids are each planted once in the
  // projection below, in the execution with e equal to 15.
  const wr::RunOwnershipIdentity run{ids::WorkRuntimeSessionId::generate(), ids::WorkExecutionId::generate(),
                                     ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate()};
  rt::WorkRuntimeProjection projection;
  for (int e = 0; e < 16; ++e) {
    rt::WorkExecutionFact execution;
    execution.id = e == 15 ? run.execution : ids::WorkExecutionId::generate();
    execution.status = rt::WorkExecutionStatus::Running;
    for (int a = 0; a < 32; ++a) {
      // True for one attempt of the 512. All of them share the run's node, so the node alone does
      // not tell this attempt from the others.
      const bool own = e == 15 && a == 31;
      execution.attempts.push_back(
          rt::WorkAttemptFact{own ? run.attempt : ids::WorkAttemptId::generate(), run.node,
                              own ? rt::WorkAttemptStatus::Running : rt::WorkAttemptStatus::Succeeded, std::nullopt});
    }
    // The owner entry copies execution.id, so it has to come before the execution is moved away on
    // the next statement.
    projection.owners.push_back({execution.id, e == 15 ? run.owner : ids::WorkRuntimeSessionId::generate()});
    projection.executions.push_back(std::move(execution));
  }
  for (auto _ : state) {
    auto reading = wr::read_run_ownership(projection, run);
    benchmark::DoNotOptimize(reading);
  }
}
BENCHMARK(BM_ReadRunOwnershipSixteenExecutions);

// 64 live Begins of one Work, one per open attempt of 16 executions of 4 attempts each, and the pass that finds none
// of them orphaned under the Begins' lock.
void BM_CollectOrphanExecutionsSixtyFourBegins(benchmark::State& state) {
  using namespace std::chrono_literals;
  namespace ids = nomvel::core::work::ids;
  namespace rt = nomvel::core::work::runtime;
  // Declared before the begins and clocks made from it, so those are destroyed first when the
  // benchmark ends.
  wr::RunRegistries registries;
  nomvel::platform::ManualClock time;
  const auto profile = nomvel::core::ids::ProfileId::generate();
  rt::WorkRuntimeProjection projection;
  projection.work.id = ids::WorkId::generate();
  std::vector<wr::RunBeginRegistration> begins;
  std::vector<std::shared_ptr<wr::RunClock>> clocks;
  for (int e = 0; e < 16; ++e) {
    rt::WorkExecutionFact execution;
    execution.id = ids::WorkExecutionId::generate();
    execution.status = rt::WorkExecutionStatus::Running;
    for (int a = 0; a < 4; ++a) {
      execution.attempts.push_back(
          rt::WorkAttemptFact{ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate(), {}, std::nullopt});
      // Built from the attempt just appended, so every registered Begin matches an attempt in the
      // projection.
      const wr::RunBeginIdentity run{profile, projection.work.id, execution.id, execution.attempts.back().id};
      begins.push_back(std::move(*wr::register_run_begin(registries, run)));
      // The deadline lies 60 seconds ahead on a manual clock that is not advanced here, so it does
      // not pass however long the benchmark runs.
      clocks.push_back(wr::open_run_clock(time, time.now() + 60s, registries, run));
    }
    projection.executions.push_back(std::move(execution));
  }
  std::vector<ids::WorkExecutionId> orphans;
  for (auto _ : state) {
    // Emptied on each pass so that results cannot pile up; clearing a vector keeps its capacity.
    orphans.clear();
    wr::collect_orphan_executions(registries, profile, projection, orphans);
    benchmark::DoNotOptimize(orphans.data());
  }
}
BENCHMARK(BM_CollectOrphanExecutionsSixtyFourBegins);

}  // namespace
