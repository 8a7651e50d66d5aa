#include <benchmark/benchmark.h>

#include <memory>

#include "nomvel/app/work_resources_human/hand_over_registry.hpp"
#include "nomvel/platform/fakes.hpp"

namespace hand_over_registry_bench {

using namespace nomvel::app::work_resources;
using nomvel::core::Ulid;

// A lease that answers its facts at once, as a lease whose lock nobody else holds does.
class HandOverBenchLease final : public HandOverLease {
 public:
  explicit HandOverBenchLease(PageLeaseFacts facts) : facts_(facts) {}
  PageLeaseFacts page_lease_facts() override { return facts_; }
  bool hand_page_lease_request(std::uint32_t, std::uint8_t, const PageLeaseRequest&) override { return false; }
  void set_released() override { facts_.released = true; }

 private:
  PageLeaseFacts facts_;
};

constexpr Ulid kHandOverBenchProfile{0x0190'0000'0000'0001, 1};

// 64 pages of the one Work among 512 spread over eight Works, every second one waiting out a short wait.
void BM_HandOverViewsOfOneWork(benchmark::State& state) {
  nomvel::platform::ManualClock clock;
  const auto registry = new_hand_over_registry(clock);
  for (std::uint64_t i = 0; i < 512; ++i) {
    const Ulid work{0x0190'0000'0000'0002, i % 8};
    HandOverEntry entry;
    entry.title = "Compare prices across shops";
    entry.lease = std::make_shared<HandOverBenchLease>(
        PageLeaseFacts{clock.now() + std::chrono::minutes(5), 1'000 + i, 3, true, 0, std::uint8_t(i % 8), false});
    if (i % 2 == 0) entry.wait_timer = HandOverWaitTimer{clock.now(), std::chrono::seconds(30), {}};
    static_cast<void>(enter_hand_over(registry, HandOverKey{{kHandOverBenchProfile, work, Ulid{1, i}, Ulid{2, i}}},
                                      std::move(entry)));
  }
  const Ulid work{0x0190'0000'0000'0002, 5};
  for (auto _ : state) {
    auto views = hand_over_views(*registry, kHandOverBenchProfile, work);
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(BM_HandOverViewsOfOneWork);

}  // namespace hand_over_registry_bench
