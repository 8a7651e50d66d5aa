// The strict reading of a model search's answer at its bounds: an answer of about 500 KB (most of it a reasoning
// item's opaque content, passed over), four searches and one message of 32 KB of text citing 64 URLs that each carry
// tracking parameters, so every citation is checked and every URL is shortened in the text. And the rewrite alone:
// 64 shortened URLs over the same text, which stays linear in the text's length.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/builtin_routes.hpp"
#include "nomvel/agentic/provider_transport/model_search.hpp"

namespace model_search_bench {

using namespace nomvel::agentic::provider_transport;
using json = nlohmann::json;

constexpr std::size_t kCitations = 64;

std::string cited_url(std::size_t i) {
  return "https://news" + std::to_string(i) + ".example/story/" + std::to_string(i) +
         "?utm_source=openai&id=" + std::to_string(i) + "&utm_medium=search#part";
}

// 32 KB of prose in which each cited URL stands once, at even intervals; the citation spans its own URL.
struct CitedText {
  std::string text;
  std::vector<AnswerCitation> citations;
};

CitedText cited_text() {
  CitedText made;
  const std::string filler = "Plain sentences about the release, its date and what changed in it. ";
  const std::size_t stretch = 32'000 / kCitations;
  for (std::size_t i = 0; i < kCitations; ++i) {
    while (made.text.size() < (i + 1) * stretch - 150) made.text += filler;
    const auto start = static_cast<std::uint32_t>(made.text.size());  // ASCII: bytes are characters
    const std::string url = cited_url(i);
    made.text += url;
    made.citations.push_back({url, "Story " + std::to_string(i), start, static_cast<std::uint32_t>(made.text.size())});
    made.text += ". ";
  }
  while (made.text.size() < 32'768) made.text += 'x';
  return made;
}

std::string big_answer() {
  const CitedText cited = cited_text();
  json annotations = json::array();
  for (const AnswerCitation& c : cited.citations) {
    annotations.push_back(
        {{"type", "url_citation"}, {"url", c.url}, {"title", c.label}, {"start_index", c.start}, {"end_index", c.end}});
  }
  json output = json::array({{{"type", "reasoning"}, {"encrypted_content", std::string(460'000, 'e')}}});
  for (int i = 1; i <= 4; ++i) {
    output.push_back({{"type", "web_search_call"},
                      {"id", "ws_" + std::to_string(i)},
                      {"status", "completed"},
                      {"action", {{"type", "search"}, {"query", "release notes"}}}});
  }
  const json text = {{"type", "output_text"}, {"text", cited.text}, {"annotations", annotations}};
  output.push_back(
      {{"type", "message"}, {"role", "assistant"}, {"status", "completed"}, {"content", json::array({text})}});
  return json{{"id", "resp_bench"},
              {"object", "response"},
              {"status", "completed"},
              {"model", "gpt-6-luna"},
              {"service_tier", "default"},
              {"output", output},
              {"usage",
               {{"input_tokens", 60'000},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 4'000},
                {"output_tokens_details", {{"reasoning_tokens", 1'000}}},
                {"total_tokens", 64'000}}}}
      .dump();
}

void BM_ReadModelSearchAnswer(benchmark::State& state) {
  const std::string answer = big_answer();
  const auto route = builtin_route_gpt6_luna(4'096).value();
  for (auto _ : state) {
    auto reading = read_model_search_answer(answer, route, 1'000);
    if (!std::holds_alternative<ModelSearchAnswer>(reading)) state.SkipWithError("the answer did not read");
    benchmark::DoNotOptimize(reading);
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ReadModelSearchAnswer)->Unit(benchmark::kMicrosecond);

void BM_StripTrackingParameters(benchmark::State& state) {
  const CitedText cited = cited_text();
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = cited.text;
    std::vector<AnswerCitation> citations = cited.citations;
    state.ResumeTiming();
    strip_citation_tracking_parameters(text, citations);
    if (citations.front().url.find("utm_") != std::string::npos) state.SkipWithError("nothing was stripped");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(cited.text.size()));
}
BENCHMARK(BM_StripTrackingParameters)->Unit(benchmark::kMicrosecond);

}  // namespace model_search_bench
