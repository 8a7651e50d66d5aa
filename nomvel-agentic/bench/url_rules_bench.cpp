// The URL rules over 10,000 parsed addresses of several sites, each matched against its neighbour under every
// rule; rules 5 and 6 look both hosts up in the public-suffix list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/observation/navigation_scopes.hpp"
#include "nomvel/agentic/observation/run_grants.hpp"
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
  // Each pass compares 9,999 pairs, one fewer than there are addresses.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (urls.size() - 1)));
}
// DenseRange includes both ends, so this makes seven runs, one for each rule number from 0 to 6.
BENCHMARK(BM_UrlsMatchByRule)->DenseRange(0, 6);

// Argument 0 measures a site scope and 1 a public web scope, both opened from the same start. Its
// host is that of 52 of the 10,000 addresses, so most of the checks concern another host.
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

// 64 grants, each with a site scope, sealed against one authority.
void BM_SealRunManifest(benchmark::State& state) {
  using nomvel::core::Ulid;
  const auto home = *nomvel::url::parse("https://shop.example.com/");
  // The authority and the grants below are made from the same two ids and the same home address,
  // so they belong together when sealed.
  const auto authority = *rules::make_run_authority({Ulid{0, 1}}, {Ulid{0, 9}}, {home}, 1, 3, {});
  std::vector<rules::RunGrant> grants;
  for (std::uint64_t i = 0; i < 64; ++i) {
    auto grant = *rules::make_run_grant({Ulid{0, 1}}, {Ulid{0, 9}}, {home}, 0, 3);
    // Gives each grant a different context id, from {0, 64} to {63, 1}.
    grant.context_id = Ulid{i, 64 - i};
    // Lies between the 1000 and the 3000 handed to seal_run_manifest below.
    grant.expiry_ms = 2000;
    grants.push_back(*rules::attach_navigation_scope(std::move(grant), *rules::site_scope_from_url(home, 8)));
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        rules::seal_run_manifest(Ulid{1, 1}, Ulid{2, 2}, authority, {10, 10, 10, 1}, 1000, 3000, grants));
}
BENCHMARK(BM_SealRunManifest);

}  // namespace url_rules_bench
