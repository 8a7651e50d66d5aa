// The typed decision request of 64 questions over a state near the 49,152-byte input limit: the private-key walk,
// the input text, the answer schema and the Responses body together, as the model attempt builds it once per call.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/provider_transport/decision/typed.hpp"

namespace decision_typed_bench {

namespace ap = nomvel::agentic::agent_protocol;
namespace decision = nomvel::decision;
using namespace nomvel::agentic::provider_transport;
using Json = nlohmann::json;

LimitedRoute typed_bench_route() {
  auto offer = ap::pricing_schedule_identity(ap::WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"},
                                             ap::ServiceTier::Default, 0, "owner", ap::OfferWindow{1, 10, 200'000},
                                             ap::OfferPrices{1'000'000, 500'000, 2'000'000, 8'000'000});
  ap::ModelRoute route;
  route.offer = offer.value();
  route.output_token_limit = 4'096;
  return LimitedRoute{route, 4'096, 100'000, 1'000'000};
}

// 64 propositions over a state of page rows that brings the input near 48 KiB.
decision::DecisionRequest typed_bench_request() {
  Json rows = Json::array();
  for (int i = 0; i < 470; ++i) rows.push_back("row " + std::to_string(i) + ": " + std::string(80, 'x'));
  decision::DecisionQuestions questions;
  for (int i = 0; i < 64; ++i) {
    questions.emplace("q" + std::to_string(i), decision::NoulQuestion{
                                                   .instructions = "Is row " + std::to_string(i) + " a price?",
                                                   .criteria = std::nullopt});
  }
  return decision::prepare_decision_request(Json{{"rows", std::move(rows)}}, std::move(questions)).value();
}

void BM_TypedDecisionRequest(benchmark::State& state) {
  const LimitedRoute route = typed_bench_route();
  const decision::DecisionRequest request = typed_bench_request();
  const TypedDecisionRequestBuilder build = typed_decision_request_builder(route);
  for (auto _ : state) {
    auto body = build(request);
    benchmark::DoNotOptimize(body);
  }
  state.SetLabel(std::to_string(typed_decision_input(request).value().size()) + " input bytes");
}
BENCHMARK(BM_TypedDecisionRequest);

}  // namespace decision_typed_bench
