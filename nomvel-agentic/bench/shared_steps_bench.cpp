// The effect test over a page's worth of candidate nodes (512, as many as one observation holds), and the claim of a
// bound target: alone, and with eight threads claiming targets of one shared array at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/bound_target.hpp"
#include "nomvel/agentic/provider_transport/predicates.hpp"
#include "nomvel/url/url.hpp"

namespace shared_steps_bench {

using namespace nomvel::agentic;
using observation::SemanticNode;
using observation::SemanticRole;

constexpr std::string_view kDocument = "https://shop.example.net/catalog/shoes?page=2";

// A mix of what a shop page shows: same-page and outbound links, named buttons, fields.
std::vector<SemanticNode> effect_bench_nodes() {
  const std::vector<std::string> names = {"Add to cart", "Show more reviews", "Sign in", "Running shoes size 42",
                                          "Checkout", "Next page", "Compare", "Write a review"};
  const auto here = nomvel::url::parse(kDocument);
  const auto elsewhere = nomvel::url::parse("https://shop.example.net/catalog/shoes/42");
  std::vector<SemanticNode> nodes(512);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SemanticNode& node = nodes[i];
    node.ref = static_cast<std::uint16_t>(i + 1);
    node.name = names[i % names.size()];
    switch (i % 4) {
      case 0: node.role = SemanticRole::Button; break;
      case 1: node.role = SemanticRole::Link; node.destination = *here; break;
      case 2: node.role = SemanticRole::Link; node.destination = *elsewhere; break;
      default: node.role = SemanticRole::Textbox; break;
    }
  }
  return nodes;
}

void BM_MayHaveEffect512(benchmark::State& state) {
  const auto nodes = effect_bench_nodes();
  std::vector<std::uint16_t> candidates;
  for (const SemanticNode& node : nodes) candidates.push_back(node.ref);
  const auto document = nomvel::url::parse(kDocument);
  for (auto _ : state) {
    std::size_t effects = 0;
    for (const SemanticNode& node : nodes) effects += provider_transport::may_have_effect(node, candidates, document);
    benchmark::DoNotOptimize(effects);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nodes.size()));
}
BENCHMARK(BM_MayHaveEffect512);

constexpr agent_protocol::WallTime kClaimNow{.seconds = 1'700'000'000, .nanoseconds = 0};

void prepare_claim_target(agent_protocol::BoundTarget& target) {
  target.expiry = {.seconds = kClaimNow.seconds + 60, .nanoseconds = 0};
  target.claimed.store(0, std::memory_order_relaxed);
  target.permits.store(3, std::memory_order_relaxed);
}

// One claim of a fresh target, the reset of its cells not timed apart (two relaxed stores).
void BM_ClaimUncontended(benchmark::State& state) {
  agent_protocol::BoundTarget target;
  for (auto _ : state) {
    prepare_claim_target(target);
    benchmark::DoNotOptimize(agent_protocol::claim_bound_target(target, kClaimNow));
  }
}
BENCHMARK(BM_ClaimUncontended);

// Eight threads claim the targets of one array in the same order, so each target is raced by all of them and only
// the first claim of each wins; one pass claims 64 targets. Thread 0 re-arms the claim cells (atomic stores only) at
// the start of each of its passes, so the others race it as well.
std::vector<agent_protocol::BoundTarget>& claim_bench_targets() {
  static std::vector<agent_protocol::BoundTarget> targets = [] {
    std::vector<agent_protocol::BoundTarget> made(64);
    for (auto& target : made) prepare_claim_target(target);
    return made;
  }();
  return targets;
}

void BM_ClaimEightThreads(benchmark::State& state) {
  auto& targets = claim_bench_targets();
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      for (auto& target : targets) {
        target.claimed.store(0, std::memory_order_relaxed);
        target.permits.store(3, std::memory_order_relaxed);
      }
    }
    std::uint64_t wins = 0;
    for (auto& target : targets) wins += agent_protocol::claim_bound_target(target, kClaimNow);
    benchmark::DoNotOptimize(wins);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets.size()));
}
BENCHMARK(BM_ClaimEightThreads)->Threads(8)->UseRealTime();

}  // namespace shared_steps_bench
