/*
 * Times parse_hand_step for a browse with a long text and for a read of an address among many
 * remembered ones. Each benchmark makes its own run handle and prepares its arguments before the
 * loop, then repeats the same parse on that one run.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/app/work_lead/hands.hpp"
#include "nomvel/app/work_lead/run.hpp"

namespace {

namespace hand_bench = nomvel::app::work_lead;

std::shared_ptr<hand_bench::WorkRunHandle> hand_steps_bench_run() {
  return hand_bench::new_work_run_handle(hand_bench::cw::ids::WorkExecutionId::generate(),
                                         hand_bench::cw::ids::WorkAttemptId::generate(),
                                         hand_bench::cw::ids::WorkPlanNodeId::generate(), "reply",
                                         hand_bench::cw::WorkOutputReview::Mechanical, nullptr, {});
}

// The longest words a browse may carry, with line breaks of both conventions to normalise.
void BM_ParseBrowseWithLongestText(benchmark::State& state) {
  auto run = hand_steps_bench_run();
  // Each round appends 11 bytes but asks for 12 free, so the text ends 1 to 11 bytes below the
  // limit: with a limit of 100 it would stop at 99.
  std::string text;
  while (text.size() + 12 <= hand_bench::kHandTextBytes) text += "word word\r\n";
  const nlohmann::json arguments{
      {"start", "shop.example"}, {"goal", "fill in the order form with these words"}, {"text", text}};
  for (auto _ : state) benchmark::DoNotOptimize(hand_bench::parse_hand_step("browse", arguments, *run));
}
BENCHMARK(BM_ParseBrowseWithLongestText);

// A plain read of an address the run saw last, behind every other address it keeps.
void BM_ParsePlainReadAgainstSeenAddresses(benchmark::State& state) {
  auto run = hand_steps_bench_run();
  for (std::size_t i = 0; i < hand_bench::kSeenAddressesKept; ++i) {
    hand_bench::remember_page_url(*run, "https://shop.example/Item/" + std::to_string(i) + "?ref=list");
  }
  // 639 is the last number the loop above writes when kSeenAddressesKept is 640, so this literal
  // has to follow that constant.
  const nlohmann::json arguments{{"url", "https://shop.example/Item/639?ref=list"}};
  for (auto _ : state) benchmark::DoNotOptimize(hand_bench::parse_hand_step("read", arguments, *run));
}
BENCHMARK(BM_ParsePlainReadAgainstSeenAddresses);

}  // namespace
