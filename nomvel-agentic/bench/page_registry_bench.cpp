// A full Work page registry: eight records each go through open, its outcome, a lease, its outcome, a release and
// its outcome; and the outcome lookup of one record among eight, answered with no match.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "nomvel/agentic/observation/page_registry.hpp"

namespace page_registry_bench {

using namespace nomvel::agentic::observation;
using namespace std::chrono_literals;

// Accepts every scheme and compares whole addresses as text, whatever the rule number. This keeps
// the cost of real address rules out of the registry's timings.
class ExactRules final : public PageUrlRules {
 public:
  bool url_meets_scheme_rule(std::uint8_t, const nomvel::url::Url&) const override { return true; }
  bool urls_match_by_rule(std::uint8_t, const nomvel::url::Url& first, const nomvel::url::Url& second) const override {
    return first.href() == second.href();
  }
};

// The tag goes in the first byte and the number in the last, so ids made for different uses never
// meet: record 3 has key 01…03 and caller page 02…03. The tags are not zero, so record 0 gets no
// all-zero id either.
Id128 bench_id(std::uint8_t n, std::uint8_t tag) {
  Id128 value{};
  value[0] = tag;
  value[15] = n;
  return value;
}

// The key and the caller page both come from the number, so a number may be used once in a
// registry. The request is moved into the call and the envelope is handed back for the caller to
// turn into an outcome.
PageCommandEnvelope open_bench_record(SharedPageRegistry& registry, std::uint8_t n, const SharedUrl& start,
                                      PageInstant now) {
  PageOpenRequest request;
  request.key = bench_id(n, 1);
  request.caller_page = bench_id(n, 2);
  request.start_url = start;
  request.now = now;
  return *open_page_record(registry, std::move(request));
}

void BM_PageRecordCycle(benchmark::State& state) {
  ExactRules rules;
  CompletionCellHandOver hand_over;
  const auto start = std::make_shared<const nomvel::url::Url>(*nomvel::url::parse("https://shop.example/cart"));
  const PageInstant now = std::chrono::steady_clock::now();
  // Allocated once outside the loop, then overwritten on every pass.
  std::vector<PageRecordIdentity> identities(kPageRecordLimit);
  for (auto _ : state) {
    // Every pass needs an empty registry, because the one before was filled to its limit. Creating
    // and destroying it is therefore part of the measured time.
    SharedPageRegistry registry = new_page_registry(bench_id(1, 0xF1), bench_id(2, 0xF2), rules, hand_over);
    for (std::uint8_t n = 0; n < kPageRecordLimit; ++n) {
      PageCommandEnvelope open = open_bench_record(registry, n, start, now);
      // Copied before the envelope is moved into its outcome on the next line, since the lease
      // below has to name this record.
      identities[n] = open.command.record;
      benchmark::DoNotOptimize(apply_page_outcome(registry, page_opened_outcome(std::move(open), start), now));
    }
    // At most four leases are held at once: each is released before the next is asked for.
    for (std::uint8_t n = 0; n < kPageRecordLimit; ++n) {
      auto lease = lease_page_record(registry, identities[n], bench_id(n, 3), now, now + 60s);
      // The lease is copied out first, because the envelope holding it is moved into the leased
      // outcome and the release still needs it.
      const RegistryPageLease held = *lease->command.lease;
      benchmark::DoNotOptimize(apply_page_outcome(registry, page_command_outcome(std::move(*lease), kOutcomeLeased), now));
      auto release = release_page_lease(registry, held);
      benchmark::DoNotOptimize(
          apply_page_outcome(registry, page_command_outcome(std::move(*release), kOutcomeReleased), now));
    }
  }
  // Counts records and not passes, so the rate is that of one record's full cycle, with its share
  // of building the registry.
  state.SetItemsProcessed(state.iterations() * kPageRecordLimit);
}
BENCHMARK(BM_PageRecordCycle);

void BM_PageOutcomeLookup(benchmark::State& state) {
  ExactRules rules;
  CompletionCellHandOver hand_over;
  const auto start = std::make_shared<const nomvel::url::Url>(*nomvel::url::parse("https://shop.example/cart"));
  const PageInstant now = std::chrono::steady_clock::now();
  SharedPageRegistry registry = new_page_registry(bench_id(1, 0xF1), bench_id(2, 0xF2), rules, hand_over);
  PageOutcome stale;
  for (std::uint8_t n = 0; n < kPageRecordLimit; ++n) {
    PageCommandEnvelope open = open_bench_record(registry, n, start, now);
    // Copies the envelope, because the original is moved into the outcome that is really applied
    // on the next line. After the loop this holds the last record's outcome, which the registry
    // has already taken once.
    stale = page_opened_outcome(open, start);
    apply_page_outcome(registry, page_opened_outcome(std::move(open), start), now);
  }
  // The opening was settled during setup, so its outcome finds nothing waiting and every pass
  // repeats the same lookup.
  for (auto _ : state) benchmark::DoNotOptimize(apply_page_outcome(registry, stale, now));
}
BENCHMARK(BM_PageOutcomeLookup);

}  // namespace page_registry_bench
