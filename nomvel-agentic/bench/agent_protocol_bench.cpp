// The browser tool schemas and the turn's tool list: the build of each act form (done once per process), the deep
// copy a narrowed turn makes of an act schema, the tools of one turn borrowed from the shared lists or cloned with
// their schemas, and the sealing of one model offer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace agent_protocol_bench {

using namespace nomvel::agentic::agent_protocol;

void BM_BuildActForm(benchmark::State& state) {
  const auto form = static_cast<ActForm>(state.range(0));
  state.SetLabel(form == ActForm::Batch ? "batch" : "single");
  for (auto _ : state) benchmark::DoNotOptimize(browser_tool_parameters(BrowserTool::Act, form));
}
BENCHMARK(BM_BuildActForm)->Arg(0)->Arg(1);

// Every schema a full turn may carry, built afresh: the profile-0 tools and the eight extra schemas' rules.
void BM_BuildEveryToolSchema(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint8_t tool = 0; tool < kBrowserToolCount; ++tool) {
      benchmark::DoNotOptimize(browser_tool_parameters(static_cast<BrowserTool>(tool), ActForm::Batch));
    }
  }
}
BENCHMARK(BM_BuildEveryToolSchema);

// The derived forms exist only once per process: this times their first build (single form included), so it runs
// once and only means something when it is the first to ask for them.
void BM_FirstBuildOfDerivedForms(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(&act_schema(ActSchemaForm::Site));
}
BENCHMARK(BM_FirstBuildOfDerivedForms)->Iterations(1);

void BM_DeepCopyActSchema(benchmark::State& state) {
  const auto form = static_cast<ActSchemaForm>(state.range(0));
  state.SetLabel(form == ActSchemaForm::Batch ? "batch" : "site");
  const nlohmann::json& shared = act_schema(form);
  for (auto _ : state) {
    nlohmann::json copy = shared;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyActSchema)->Arg(static_cast<int>(ActSchemaForm::Batch))->Arg(static_cast<int>(ActSchemaForm::Site));

ModelRoute every_permission() {
  ModelRoute route;
  route.tool_profile = BrowserToolProfile::AssessedActions;
  route.read_offered = route.fill_form_offered = route.snapshot_offered = route.screenshot_offered =
      route.wait_offered = route.hand_over_offered = route.back_known = route.back_possible = true;
  return route;
}

void BM_AssembleTurnTools(benchmark::State& state) {
  const bool clone = state.range(0) == 1;
  state.SetLabel(clone ? "clone" : "borrow");
  const ModelRoute route = every_permission();
  const auto& starting = browser_tools_for_profile(route);
  benchmark::DoNotOptimize(assemble_turn_tools(route, starting));
  for (auto _ : state) {
    std::vector<OfferedTool> tools = assemble_turn_tools(route, starting);
    if (clone) {
      std::vector<nlohmann::json> schemas;
      schemas.reserve(tools.size());
      for (const OfferedTool& tool : tools) schemas.push_back(*tool.definition->parameters);
      benchmark::DoNotOptimize(schemas);
    }
    benchmark::DoNotOptimize(tools);
  }
}
BENCHMARK(BM_AssembleTurnTools)->Arg(0)->Arg(1);

void BM_PricingScheduleIdentity(benchmark::State& state) {
  for (auto _ : state) {
    constexpr auto kResponses = nomvel::agentic::agent_protocol::WireFamily::Responses;  // not the transport's
    auto offer = pricing_schedule_identity(kResponses, "gpt-6-luna", {"gpt-6-luna-2026", "gpt-6-luna"},
                                           ServiceTier::Default, 2, "route:lead",
                                           {.revision = 3, .minimum_input_tokens = 1, .maximum_input_tokens = 272'000},
                                           {.input = 1, .cached_input = 2, .cache_write = 3, .output = 4});
    benchmark::DoNotOptimize(offer);
  }
}
BENCHMARK(BM_PricingScheduleIdentity);

}  // namespace agent_protocol_bench
