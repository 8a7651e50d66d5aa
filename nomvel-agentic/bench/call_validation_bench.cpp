// Wording a refused tool call and planning a form: an act call of eight actions checked against the batch act
// schema (the whole walk: every action fits, so every alternative of every action is tried), and the plan of a
// fill_form call of eight fields of 1,024 bytes each.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/call_validation.hpp"
#include "nomvel/agentic/agent_protocol/form_plans.hpp"
#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace call_validation_bench {

using namespace nomvel::agentic::agent_protocol;

void BM_ValidateEightActions(benchmark::State& state) {
  const nlohmann::json& schema = act_schema(ActSchemaForm::Batch);
  nlohmann::json actions = nlohmann::json::array();
  for (int i = 1; i <= 8; ++i) {
    actions.push_back(nlohmann::json::parse(
        R"({"kind":"fill","target":"@a)" + std::to_string(i) +
        R"(","value":"some text","effect":"local_write","wait":{"kind":"immediate"},)"
        R"("verification":{"kind":"target_value_matches_input"},"settle_millis":500})"));
  }
  const nlohmann::json arguments = {{"actions", actions}};
  for (auto _ : state) {
    auto failure = validate_call_arguments(schema, schema, arguments, "arguments", 0);
    benchmark::DoNotOptimize(failure);
  }
}
BENCHMARK(BM_ValidateEightActions)->Unit(benchmark::kMicrosecond);

void BM_BuildFormPlan(benchmark::State& state) {
  std::string arguments = R"({"fields":[)";
  for (int i = 1; i <= 8; ++i) {
    if (i > 1) arguments += ',';
    arguments += R"({"target":"@a)" + std::to_string(i) + R"(","value":")" + std::string(1024, 'v') + "\"}";
  }
  arguments += R"(],"submit":"@a9"})";
  const ModelSafeTextCheck every_value = [](std::string_view) { return true; };
  for (auto _ : state) {
    auto plan = build_form_plan(arguments, every_value);
    if (!plan) state.SkipWithError("the plan was refused");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_BuildFormPlan)->Unit(benchmark::kMicrosecond);

}  // namespace call_validation_bench
