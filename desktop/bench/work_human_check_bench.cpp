// The hand-over check's work between its pauses: one look that starts the page's probe, then polls under the
// registry's lock until the probe answers on its 40th poll. Each poll is one wake-up of the check and one lock hold.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <mutex>

#include "nomvel/desktop/work_human.hpp"

namespace work_human_check_bench {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;

constexpr int kPollsToAnswer = 40;

// The count lives in the probe, not in the page, so each check that starts a new probe begins
// again at zero.
struct BenchProbe final : HumanProbe {
  int polls = 0;
};

class BenchPage final : public HandOverPage {
 public:
  bool released() const override { return false; }
  bool resource_ended() const override { return false; }
  HumanHold read_hold() const override { return hold; }
  // Keeps a second owner of the probe in `probe`: `poll_probe` gets its handle as const and counts
  // through this member instead.
  std::shared_ptr<HumanProbe> start_probe(std::uint32_t) override {
    probe = std::make_shared<BenchProbe>();
    return probe;
  }
  // Counts before comparing, so polls 1 to 39 give no answer and the 40th gives Clear. Must follow
  // `start_probe`, since `probe` is null until then.
  std::uint8_t poll_probe(std::uint32_t, const HumanProbe&) override {
    return ++probe->polls >= kPollsToAnswer ? kHumanProbeClear : kHumanProbeNoAnswer;
  }
  HumanHold hold;
  std::shared_ptr<BenchProbe> probe;
};

class BenchRegistry final : public HandOverPages {
 public:
  std::expected<bool, ipc::work::WorkFailureV1> apply(core::ids::ProfileId, core::work::ids::WorkId,
                                                      const WorkHumanOperation&) override {
    return false;
  }
  std::expected<std::vector<human::WorkHumanPageV1>, ipc::work::WorkFailureV1> list_pages(
      core::ids::ProfileId, core::work::ids::WorkId) override {
    return std::vector<human::WorkHumanPageV1>{};
  }
  // The parameter hides the method's own name, so the call inside runs the callback and does not
  // recurse into the locked mutex. The lock is held until the callback returns, and `holds` rises
  // once for each acquisition.
  bool visit(const human::WorkHumanPageIdV1&, const std::function<void(HandOverPage&)>& visit) override {
    const std::lock_guard lock(mutex);
    ++holds;
    visit(page);
    return true;
  }
  std::mutex mutex;
  BenchPage page;
  std::int64_t holds = 0;
};

void BM_HumanCheckUntilTheProbeAnswers(benchmark::State& state) {
  BenchRegistry registry;
  const auto now = platform::real_clock().now();
  // `now` is read once and handed to every call, so no time passes for the check: this time stays
  // 60 s ahead however long the benchmark runs.
  registry.page.hold = HumanHold{now + 60s, 1, 3, HumanHoldPhase::Presented, human::WorkHumanReasonV1::Challenge};
  const human::WorkHumanPageIdV1 page{{}, {}, 3};
  std::int64_t wakeups = 0;
  for (auto _ : state) {
    auto probe = begin_human_check(registry, page, now);
    std::optional<human::WorkHumanCheckOutcomeV1> outcome;
    while (!outcome) {
      ++wakeups;
      outcome = poll_human_check(registry, page, **probe, now);
    }
    benchmark::DoNotOptimize(outcome);
  }
  const auto checks = static_cast<double>(state.iterations());
  state.counters["wakeups_per_check"] = static_cast<double>(wakeups) / checks;
  // `holds` counts every visit, including any that `begin_human_check` makes, so this figure can
  // exceed the wake-ups per check.
  state.counters["lock_holds_per_check"] = static_cast<double>(registry.holds) / checks;
  state.counters["checks_per_second"] = benchmark::Counter(checks, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HumanCheckUntilTheProbeAnswers);

}  // namespace work_human_check_bench
