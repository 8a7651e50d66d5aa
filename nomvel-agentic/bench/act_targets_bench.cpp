// The act targets of one turn: the act schema of the site profile narrowed to 128 refs per action kind (a deep copy
// of the schema and one ref list per variant), and the action-progress ledger extended while it holds its twelve
// result lines (a new entry, a rendered note, the line cut and the text accounting).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/act_target_narrowing.hpp"
#include "nomvel/agentic/agent_protocol/action_progress.hpp"

namespace act_targets_bench {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;

void BM_NarrowSiteToolsTo128RefsPerKind(benchmark::State& state) {
  ModelRoute route;
  route.tool_profile = BrowserToolProfile::Site;
  ActTargetSet set;
  for (std::uint16_t ref = 1; ref <= 256; ++ref) {
    set.entries.push_back({.ref = ref, .operations = kActOperationMask});
    set.scroll_modes.push_back({.ref = ref, .into_view = ref % 2 == 0});
  }
  for (auto _ : state) benchmark::DoNotOptimize(narrow_tools_to_act_targets(route, &set));
}
BENCHMARK(BM_NarrowSiteToolsTo128RefsPerKind)->Unit(benchmark::kMicrosecond);

obs::ObservationAck bench_ack(std::uint64_t generation) {
  obs::ObservationAck ack;
  ack.key.ids[0][0] = 1;
  ack.digest[0] = static_cast<std::uint8_t>(generation);
  ack.generation = generation;
  return ack;
}

void BM_AssessActionProgressWithTwelveLinesHeld(benchmark::State& state) {
  const std::string arguments(
      R"({"actions":[{"kind":"click","target":"@a12","effect":"read","wait":{"kind":"immediate"},)"
      R"("verification":{"kind":"page_changed"},"settle_millis":500}]})");
  DecidedTurn turn{.tool = static_cast<std::uint8_t>(BrowserTool::Act), .shown = bench_ack(1), .arguments = arguments};
  auto fresh = std::make_shared<obs::SemanticObservation>();
  std::uint64_t generation = 1;
  const auto outcome_at = [&](std::uint64_t issued) {
    fresh->header.generation = issued + 1;
    return VerifiedActionOutcome{.issued = bench_ack(issued),
                                 .fresh = bench_ack(issued + 1),
                                 .fresh_observation = fresh,
                                 .step_sequence = issued,
                                 .target_role = std::string("button")};
  };
  for (; generation <= 12; ++generation) {
    turn.shown = bench_ack(generation);
    turn = std::move(*assess_action_progress(std::move(turn), outcome_at(generation)));
  }
  for (auto _ : state) {
    turn.shown = bench_ack(generation);
    const VerifiedActionOutcome outcome = outcome_at(generation);
    auto next = assess_action_progress(std::move(turn), outcome);
    if (!next) {
      state.SkipWithError("refused");
      break;
    }
    turn = std::move(*next);
    ++generation;
  }
}
BENCHMARK(BM_AssessActionProgressWithTwelveLinesHeld)->Unit(benchmark::kMicrosecond);

}  // namespace act_targets_bench
