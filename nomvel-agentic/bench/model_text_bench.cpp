// The input-token projection of a Responses body of about 3 MB (parse, drop the output-side members, rewrite in byte
// order, both digests), and the model text check on a text at its 8,192-byte limit with multi-byte characters.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/input_projection.hpp"
#include "nomvel/agentic/agent_protocol/model_text.hpp"

namespace model_text_bench {

using namespace nomvel::agentic::agent_protocol;

std::string projected_body_of(std::size_t bytes) {
  nlohmann::json input = nlohmann::json::array();
  const std::string part(4'000, 'p');
  // Each message counts as 4,064 bytes, its text plus 64 for the JSON around it, so the size asked
  // for is met only roughly. For 3,000,000 bytes the loop adds 738 messages: the last starts at
  // 2,995,168, and one more would start at 2,999,232 and pass the limit.
  for (std::size_t written = 0; written + part.size() < bytes; written += part.size() + 64) {
    input.push_back({{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", part}}}}});
  }
  const nlohmann::json body = {{"model", "gpt-6-luna"},   {"instructions", "Plan."}, {"input", input},
                               {"include", {"reasoning.encrypted_content"}},
                               {"max_output_tokens", 4'000}, {"reasoning", {{"effort", "low"}}},
                               {"service_tier", "default"}, {"stream", true},       {"store", false},
                               {"tools", nlohmann::json::array()}};
  return body.dump();
}

void BM_ProjectInputTokens(benchmark::State& state) {
  // Built once before the loop, so making and dumping the JSON is not timed.
  const ProviderRequestRecord record{.body = projected_body_of(3'000'000)};
  for (auto _ : state) {
    auto projection = project_input_tokens(record);
    if (!projection) {
      state.SkipWithError("the body did not project");
      // The body is the same on every pass, so one refusal ends the run.
      break;
    }
    benchmark::DoNotOptimize(projection->request_digest);
  }
  // Reports the real length of the dumped body, since the builder only estimates it.
  state.counters["body_bytes"] = static_cast<double>(record.body.size());
}
BENCHMARK(BM_ProjectInputTokens)->Unit(benchmark::kMicrosecond);

void BM_CheckModelText(benchmark::State& state) {
  std::string text;
  while (text.size() + 3 <= kMaxModelTextBytes) text += "\xE2\x82\xAC";
  // The three-byte character goes in 2,730 times for 8,190 bytes, and two ASCII letters fill the
  // rest. The loop stops before a character would cross the limit, so this resize only adds bytes
  // and never cuts a character in half.
  text.resize(kMaxModelTextBytes, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(check_model_text(text));
}
BENCHMARK(BM_CheckModelText)->Unit(benchmark::kMicrosecond);

}  // namespace model_text_bench
