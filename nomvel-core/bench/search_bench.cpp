#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/search/suggestions.hpp"

namespace {

using namespace nomvel::core::search;

struct Candidate {
  std::string title;
  std::string url;
};

// A launcher's worth of tabs, history and bookmarks; every tenth title carries non-ASCII text so the Unicode
// lower-case path is measured too.
std::vector<Candidate> make_candidates(std::size_t n) {
  std::vector<Candidate> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string n_text = std::to_string(i);
    out.push_back({std::string(i % 10 == 0 ? "\u00C4rger \u00FCber" : "Release notes") + " page " + n_text + " of the site",
                   "https://www.site" + std::to_string(i % 97) + ".example.org/path/to/article-" + n_text +
                       "?ref=launcher"});
  }
  return out;
}

void BM_AddressMatchScore(benchmark::State& state, const char* query) {
  const auto candidates = make_candidates(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    unsigned total = 0;
    for (const Candidate& c : candidates) total += address_match_score(query, c.title, c.url);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_AddressMatchScore, prefix, "release")->Arg(1000)->Arg(5000);
BENCHMARK_CAPTURE(BM_AddressMatchScore, words, "article site4")->Arg(1000)->Arg(5000);
BENCHMARK_CAPTURE(BM_AddressMatchScore, miss, "\u00DCbersicht nothing")->Arg(1000)->Arg(5000);

// The search gate over text made of embedded URLs back to back ("x/http://a/http://a..."), up to the 8,192-byte
// bound of address text: each byte is read into one embedded URL, so the time grows with the length alone.
void BM_SearchGateEmbeddedUrls(benchmark::State& state) {
  std::string text = "x";
  while (text.size() + 9 <= static_cast<std::size_t>(state.range(0))) text += "/http://a";
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::core::query_search_url(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SearchGateEmbeddedUrls)->Arg(1024)->Arg(8192);

}  // namespace
