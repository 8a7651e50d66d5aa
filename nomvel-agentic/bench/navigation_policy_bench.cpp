// The navigation policy's two ledger walks: the chain proof over all 16 committed navigations of a same-site scope
// (every kept address re-hashed and re-checked against the scope), and one admission from a fresh page.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/agent_policy/navigation/navigation_policy.hpp"
#include "policy_bench_run.hpp"

namespace navigation_policy_bench {

namespace nav = nomvel::agentic::agent_policy;

constexpr nav::ContextState kAutomatable{0, 0, 1, 0, 0, 12, 4};
constexpr std::string_view kRoot = "https://bench.example.com/";

// The step fills the last two counters, so the pages of a walk have different identities while the
// rest of the identity stays the same.
nav::ObservationIdentity page_at(std::uint64_t step) {
  nav::ObservationIdentity identity = policy_bench_run::page_identity();
  identity.counters = {1, 1, 1, step, step};
  return identity;
}

// A run moving from page to page. The step, the time and the address together describe the current
// page, and the observation and the request are both built from them, so they agree as long as
// these fields change together.
struct Walk {
  nav::RunBudgetLedger ledger;
  std::uint64_t step = 0;
  std::uint64_t now = 1'000;
  std::string at{kRoot};

  // The navigation limit of 16 is exactly the length of the longest walk below, and 64 operations
  // leave room for it. A longer walk needs both limits looked at again.
  Walk() : ledger(policy_bench_run::one_context_ledger(kRoot, {.tokens = 1, .cost = 1, .operations = 64}, 1)) {
    ledger.config.grants[0].scope = nav::NavigationScope{.start = *nomvel::url::parse(kRoot),
                                                         .start_origin = {},
                                                         .start_path_prefix = {},
                                                         .patterns = {},
                                                         .navigation_limit = 16,
                                                         .revisit_limit = 1,
                                                         .kind = 3,
                                                         .rule = 3};
  }
  nav::ObservationSources observation() const {
    return {.identity = page_at(step),
            .observed_at_ms = now,
            .items = {{.identity = page_at(step), .url = *nomvel::url::parse(at)}}};
  }
  nav::NavigationRequest request() const {
    return {.context_id = 5, .now_ms = now, .observed_at_ms = now, .state = kAutomatable, .observation = page_at(step)};
  }
  void seen() {
    (void)nav::record_observation_sources(ledger, observation(), {.observation = page_at(step), .now_ms = now});
  }
  // Takes one navigation through its whole life: record the current page, admit, start, complete.
  // The clock moves on at each stage: a first call admits at 1,000, starts at 1,001 and completes
  // at 1,002, where the next call begins. On a refusal it returns false with the step and address
  // unchanged, though the clock may already have moved.
  bool go(const std::string& target) {
    seen();
    auto pending = nav::admit_navigation(ledger, request(), observation(), target, false, false);
    if (!pending) return false;
    now += 1;
    // The destination already carries the next step's identity here, while the step itself stays
    // put until the navigation is complete.
    auto started = nav::start_navigation(ledger, *pending, page_at(step + 1), now, now);
    if (!started) return false;
    if (nav::complete_navigation(ledger, *started,
                                 {.destination = page_at(step + 1), .final_url = target, .completed_at_ms = ++now}) !=
        nav::PolicyRefusal::Admitted) {
      return false;
    }
    // Only now does the destination become the current page, from which the next call makes its
    // observation and request.
    ++step;
    at = target;
    return true;
  }
};

// The section number makes each address different, so no walk comes back to a page, and all stay
// under the root's host.
std::string page(int k) { return std::string(kRoot) + "catalogue/section-" + std::to_string(k) + "/items?page=2"; }

void BM_CheckNavigationRequest(benchmark::State& state) {
  Walk walk;
  // The walk is built outside the timing. A refused step ends the benchmark, because a shorter
  // chain would give a lower time for less work.
  for (int k = 0; k < 16; ++k) {
    if (!walk.go(page(k))) {
      state.SkipWithError("the walk was refused");
      return;
    }
  }
  const nav::NavigationRequest request = walk.request();
  for (auto _ : state) {
    auto proof = nav::check_navigation_request(walk.ledger, request);
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_CheckNavigationRequest);

void BM_AdmitNavigation(benchmark::State& state) {
  Walk walk;
  // The starting page is recorded before the ledger is copied, so every copy already knows the
  // sources the admission refers to.
  walk.seen();
  const nav::RunBudgetLedger start = walk.ledger;
  const nav::NavigationRequest request = walk.request();
  const nav::ObservationSources observation = walk.observation();
  const std::string target = page(0);
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass admits into its own copy, so none meets what an earlier admission left in the
    // ledger. The copying is done while the timer is paused.
    nav::RunBudgetLedger ledger = start;
    state.ResumeTiming();
    auto admitted = nav::admit_navigation(ledger, request, observation, target, false, false);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_AdmitNavigation);

}  // namespace navigation_policy_bench
