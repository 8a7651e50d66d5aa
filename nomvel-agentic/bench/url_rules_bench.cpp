// The URL rules over 10,000 parsed addresses of several sites, each matched against its neighbour under every
// rule; rules 5 and 6 look both hosts up in the public-suffix list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/observation/navigation_scopes.hpp"
#include "nomvel/agentic/observation/url_rules.hpp"

namespace url_rules_bench {

namespace rules = nomvel::agentic::observation;

std::vector<nomvel::url::Url> addresses() {
  std::vector<nomvel::url::Url> out;
  for (int i = 0; i < 10000; ++i) {
    const std::string site = "shop" + std::to_string(i % 97) + ".example." + (i % 2 ? "co.uk" : "com");
    out.push_back(*nomvel::url::parse("https://www." + site + "/p/" + std::to_string(i) + (i % 3 ? "?q=1" : "")));
  }
  return out;
}

void BM_UrlsMatchByRule(benchmark::State& state) {
  const auto urls = addresses();
  const auto rule = static_cast<rules::UrlRule>(state.range(0));
  for (auto _ : state)
    for (std::size_t i = 1; i < urls.size(); ++i)
      benchmark::DoNotOptimize(rules::urls_match_by_rule(rule, urls[i - 1], urls[i]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (urls.size() - 1)));
}
BENCHMARK(BM_UrlsMatchByRule)->DenseRange(0, 6);

void BM_ScopeAdmitsUrl(benchmark::State& state) {
  const auto urls = addresses();
  const auto start = *nomvel::url::parse("https://www.shop1.example.co.uk/");
  const auto scope =
      state.range(0) == 0 ? rules::site_scope_from_url(start, 8) : rules::public_web_scope_from_url(start, 8, 2);
  for (auto _ : state)
    for (const auto& url : urls) benchmark::DoNotOptimize(rules::scope_admits_url(*scope, url));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_ScopeAdmitsUrl)->Arg(0)->Arg(1);

}  // namespace url_rules_bench
