// The planning call's reading of an answer at its bound: 524,288 bytes (512 KB) of a completed response whose three
// commentary messages of thinking aloud are passed over before the answer message of 120,000 bytes of text. The
// summary a rejected answer leaves, and the full checks of an accepted one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/provider_transport/planning_call.hpp"

namespace planning_call_bench {

namespace ap = nomvel::agentic::agent_protocol;
namespace pt = nomvel::agentic::provider_transport;
using Json = nlohmann::json;

// A commentary message differs from the answer message by one key: `phase` is set when
// `commentary` is true and is absent otherwise. The text is taken by value and moved in, so the
// large strings built below are not copied once more here.
Json planning_bench_message(std::string text, bool commentary) {
  Json message = {{"type", "message"},
                  {"role", "assistant"},
                  {"status", "completed"},
                  {"content", Json::array({{{"type", "output_text"}, {"text", std::move(text)}, {"annotations", {}}}})}};
  if (commentary) message["phase"] = "commentary";
  return message;
}

// Whole sentences are appended until the text is long enough, then the last one is cut to the
// exact length. The sentence is 72 bytes, so 100,000 bytes take 1,389 copies (100,008 bytes) and
// lose 8. Zero bytes give an empty string.
std::string planning_bench_prose(std::size_t bytes) {
  const std::string sentence = "First the listing, then each product page in turn, then the comparison. ";
  std::string text;
  while (text.size() < bytes) text += sentence;
  text.resize(bytes);
  return text;
}

// Exactly `pt::kMaxPlanningAnswerBytes` long: the first commentary takes up what the rest leaves.
std::string planning_bench_answer() {
  // The prose holds only ASCII letters, commas, full stops and spaces, none of which JSON escapes,
  // so each byte of `first` lengthens the dumped response by exactly one byte. The sizing below
  // depends on this; a quote or a line break in the sentence would break it.
  const auto with_first = [](std::size_t first) {
    Json output = Json::array();
    output.push_back(planning_bench_message(planning_bench_prose(first), true));
    output.push_back(planning_bench_message(planning_bench_prose(100'000), true));
    output.push_back(planning_bench_message(planning_bench_prose(100'000), true));
    output.push_back(planning_bench_message("{\"plan\":\"" + planning_bench_prose(120'000) + "\"}", false));
    return Json{{"id", "resp_bench"},
                {"object", "response"},
                {"status", "completed"},
                {"model", "gpt-6-luna"},
                {"error", nullptr},
                {"output", std::move(output)},
                {"usage",
                 {{"input_tokens", 900},
                  {"input_tokens_details", {{"cached_tokens", 0}}},
                  {"output_tokens", 100},
                  {"output_tokens_details", {{"reasoning_tokens", 0}}},
                  {"total_tokens", 1'000}}}}
        .dump();
  };
  // An empty first commentary measures everything else, including the backslashes that `dump` adds
  // before the quotes of the nested plan. The other texts come to 320,000 bytes, so the first
  // commentary gets a little under 204,288. The subtraction is unsigned, so the rest must stay
  // below the bound.
  const std::size_t others = with_first(0).size();
  return with_first(pt::kMaxPlanningAnswerBytes - others);
}

// The offer names the model that the answer reports, and the output limit of 1,000 tokens leaves
// room for the 100 output tokens in the answer's usage.
pt::LimitedRoute planning_bench_route() {
  auto offer = ap::pricing_schedule_identity(ap::WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"},
                                             ap::ServiceTier::Default, 0, "owner", ap::OfferWindow{1, 10, 200'000},
                                             ap::OfferPrices{1'000'000, 500'000, 2'000'000, 8'000'000});
  ap::ModelRoute route;
  route.offer = offer.value();
  route.output_token_limit = 1'000;
  return pt::LimitedRoute{route, 1'000, 4'000, 100'000};
}

void BM_SummarizePlanningAnswer512K(benchmark::State& state) {
  const std::string answer = planning_bench_answer();
  // Checked once before timing, so that a change to the builder or the bound shows as an error and
  // not as a misleading figure.
  if (answer.size() != pt::kMaxPlanningAnswerBytes || !pt::summarize_planning_answer(answer)) {
    state.SkipWithError("the answer is not at its bound");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pt::summarize_planning_answer(answer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_SummarizePlanningAnswer512K)->Unit(benchmark::kMicrosecond);

void BM_CheckPlanningAnswer512K(benchmark::State& state) {
  const std::string answer = planning_bench_answer();
  const pt::LimitedRoute route = planning_bench_route();
  // An answer refused early would time only part of the checks, so the benchmark runs only when
  // this one passes them all.
  if (pt::check_planning_answer(answer, route, 1'000).check != pt::PlanningCheck::Passed) {
    state.SkipWithError("the answer does not pass");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pt::check_planning_answer(answer, route, 1'000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_CheckPlanningAnswer512K)->Unit(benchmark::kMicrosecond);

}  // namespace planning_call_bench
