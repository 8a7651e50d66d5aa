// What a page agent asks on every step and the engine's timers ask on every tick: the state of a live page record
// guard and whether it still matches the leaseholder (both lock-free while the guard lives), and the same-site rule
// on two subdomains of one registrable domain (two public-suffix lookups).
#include <benchmark/benchmark.h>

#include <chrono>

#include "nomvel/agentic/observation/url_rules.hpp"
#include "nomvel/agentic/policy/work_browser_human.hpp"

namespace page_record_guard_bench {

namespace policy = nomvel::agentic::policy;

std::shared_ptr<policy::PageRecordGuard> live_guard() {
  policy::GuardIdentity identity;
  identity.first[15] = 1;
  identity.second[15] = 2;
  identity.third[15] = 3;
  auto guard = policy::new_page_record_guard(identity, "https://shop.example.com/cart", nomvel::platform::real_clock(),
                                             std::chrono::seconds(540));
  policy::claim_page_record_guard(*guard, identity.first, identity.third, "https://shop.example.com/cart", 0);
  return guard;
}

void BM_GuardState(benchmark::State& state) {
  const auto guard = live_guard();
  for (auto _ : state) benchmark::DoNotOptimize(policy::guard_state(*guard, 1));
}
BENCHMARK(BM_GuardState);

void BM_GuardMatches(benchmark::State& state) {
  const auto guard = live_guard();
  const auto [high, low] = policy::id_words(guard->second);
  for (auto _ : state) benchmark::DoNotOptimize(policy::guard_matches(*guard, high, low, 1));
}
BENCHMARK(BM_GuardMatches);

void BM_SameRegistrableDomainSubdomains(benchmark::State& state) {
  const auto a = *nomvel::url::parse("https://www.shop.example.co.uk/p/1");
  const auto b = *nomvel::url::parse("https://checkout.shop.example.co.uk/pay");
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::agentic::observation::same_registrable_domain(a, b));
}
BENCHMARK(BM_SameRegistrableDomainSubdomains);

}  // namespace page_record_guard_bench
