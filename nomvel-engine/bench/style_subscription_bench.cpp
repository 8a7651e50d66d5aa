/*
 * Measures building one subscription job from a large rule set prepared once before timing, and
 * reports the script's size beside the time.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/engine/style_subscription.hpp"

namespace style_subscription_bench {

using namespace nomvel::engine;
namespace blocker = nomvel::core::blocker;

// A job that builds the full subscription call from just under 1 MiB of hiding rules (the sheet's own ceiling):
// the resources, their fingerprint, the argument array and the script, charged and given back.
void BM_SubscriptionJobOfOneMebibyte(benchmark::State& state) {
  auto policy = std::make_shared<blocker::CosmeticPolicy>();
  std::size_t sheet = 0;
  // The 64 spare bytes leave headroom for the next rule: at a five-digit i the selector alone
  // takes 13 + 5 + 26 = 44 bytes.
  for (int i = 0; sheet + 64 < blocker::kMaxCosmeticStyleBytes; ++i) {
    std::string selector = ".advert-slot-" + std::to_string(i) + " > div[data-unit=\"banner\"]";
    // The size is read before the move below empties the selector.
    sheet += selector.size() + blocker::kHideRuleText.size();
    policy->generic_rules.push_back({std::move(selector), false, {}, {}});
  }
  policy->generic_data = "[\"advert\"]";
  const auto cosmetics = std::make_shared<const blocker::CompiledCosmetics>(
      blocker::CompiledCosmetics{std::make_shared<blocker::EmptyFilterEngine>(), std::move(policy), false});
  const std::string url = "https://www.news.test/article/2026/12/19";
  auto cell = new_view_cell();
  const std::uint64_t epoch = begin_navigation_epoch(*cell, url, std::nullopt).value();
  cell->locked([](ViewCellState& s) { s.document->phase = DocumentPhase::Committed; });
  std::size_t script_bytes = 0;
  for (auto _ : state) {
    // The build consumes its request, so each pass fills a new one; those string copies are timed,
    // while the rules are shared by pointer.
    auto request = std::make_unique<SubscriptionStyleRequest>();
    request->cell = cell;
    request->document_epoch = epoch;
    request->url = url;
    request->inspection = {"token", url, std::nullopt};
    request->generation = 7;
    request->personal_styles = "body{font-size:18px}";
    request->blocker = cosmetics;
    auto built = build_subscription_job(std::move(request));
    // A failed build gives 0, so a zero counter means the last pass produced no script.
    script_bytes = built ? built->script.size() : 0;
    // The result is destroyed at the end of the pass, so its release is timed too.
    benchmark::DoNotOptimize(built);
  }
  state.counters["script_bytes"] = static_cast<double>(script_bytes);
}
BENCHMARK(BM_SubscriptionJobOfOneMebibyte)->Unit(benchmark::kMicrosecond);

}  // namespace style_subscription_bench
