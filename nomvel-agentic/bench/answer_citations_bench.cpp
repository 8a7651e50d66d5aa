// The citations of a model search's answer at its bounds: 64 sources over a 32,768-byte answer of Latin, Greek,
// CJK and emoji text, half of them citing a phrase near the answer's end (the longest search and character count),
// a quarter citing nothing that occurs (the label is tried), a quarter without a title (the host is the label).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/answer_citations.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace answer_citations_bench {

using namespace nomvel::agentic::provider_transport;
using nomvel::platform::allocations_on_this_thread;

std::string mixed_answer() {
  const std::vector<std::string> pieces = {"Release notes say ", "\xCE\xB1\xCE\xB2\xCE\xB3 ",
                                           "\xE6\xBC\xA2\xE5\xAD\x97 ", "\xF0\x9F\x98\x80 ", "plain text. "};
  std::string answer;
  for (std::size_t i = 0; answer.size() < 32'000; ++i) answer += pieces[i % pieces.size()];
  answer += "the final cited phrase of source ";
  while (answer.size() < 32'768) answer += 'x';
  return answer.substr(0, 32'768);
}

std::vector<LeadSearchSource> sources() {
  std::vector<LeadSearchSource> made;
  for (int i = 0; i < 64; ++i) {
    const std::string url = "https://www.example" + std::to_string(i) + ".org/page?id=" + std::to_string(i);
    if (i % 2 == 0) made.push_back({url, "Source title " + std::to_string(i), "the final cited phrase of source"});
    else if (i % 4 == 1) made.push_back({url, "A label that never occurs " + std::to_string(i), "absent phrase"});
    else made.push_back({url, "", ""});
  }
  return made;
}

void BM_CiteModelSearchSources(benchmark::State& state) {
  const std::string answer = mixed_answer();
  const auto input = sources();
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) {
    auto citations = cite_model_search_sources(answer, input);
    if (citations.size() != 64) state.SkipWithError("not every source was cited");
    benchmark::DoNotOptimize(citations);
  }
  state.counters["allocations"] =
      static_cast<double>(allocations_on_this_thread() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_CiteModelSearchSources);

}  // namespace answer_citations_bench
