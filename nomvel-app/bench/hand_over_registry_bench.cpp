/*
 * Times the listing of one Work's hand-overs, the refresh of a page port and the check whether a
 * person can complete it. Each benchmark builds its own registry on a manual clock that nothing
 * here advances, fills it before the timed loop and then repeats a single call. The lease and
 * record classes answer from values given at construction, so the figures hold little besides the
 * registry's own work.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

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
  // The flag goes into the same facts that page_lease_facts() returns, so later calls report the
  // release.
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
    // 512 / 8 gives each Work 64 entries; the Work queried below gets those with i % 8 == 5, and
    // the other 448 must be left out of its views.
    const Ulid work{0x0190'0000'0000'0002, i % 8};
    HandOverEntry entry;
    entry.title = "Compare prices across shops";
    entry.lease = std::make_shared<HandOverBenchLease>(
        PageLeaseFacts{clock.now() + std::chrono::minutes(5), 1'000 + i, 3, true, 0, std::uint8_t(i % 8), false});
    if (i % 2 == 0) entry.wait_timer = HandOverWaitTimer{clock.now(), std::chrono::seconds(30), {}};
    // The last two parts of the key contain i, so no two entries share a key.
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

// A page-run record whose request stays the same, so a refresh finds no change to tell.
class PortBenchRecord final : public PagePortRecord {
 public:
  explicit PortBenchRecord(PagePortRequest request) : request_(std::move(request)) {}
  std::optional<PagePortRequest> pending_port_request() override { return request_; }

 private:
  PagePortRequest request_;
};

// Three ports of one run on one site, each waiting on a human check.
std::vector<HandOverHandle> three_ports(const std::shared_ptr<HandOverRegistry>& registry,
                                        nomvel::platform::ManualClock& clock) {
  std::vector<HandOverHandle> ports;
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto record = std::make_shared<PortBenchRecord>(PagePortRequest{
        .deadline = clock.now() + std::chrono::minutes(5), .number = 7, .identity = "request", .kind = 6});
    // The keys share the profile and Ulid{3, 1} and differ in their last two parts, which makes
    // three ports of one run.
    auto port = register_page_port(registry, HandOverKey{{kHandOverBenchProfile, Ulid{3, 1}, Ulid{4, i}, Ulid{5, i}}},
                                   std::move(record), "shop.example", false);
    // Only a successful registration yields a handle. The benchmarks index ports[1] and ports[2],
    // so they depend on all three succeeding.
    if (port) ports.push_back(*port);
  }
  return ports;
}

void BM_RefreshPagePortOfThree(benchmark::State& state) {
  nomvel::platform::ManualClock clock;
  const auto registry = new_hand_over_registry(clock);
  const auto ports = three_ports(registry, clock);
  for (auto _ : state) refresh_page_port(ports[1]);
}
BENCHMARK(BM_RefreshPagePortOfThree);

void BM_PersonCanCompleteCheck(benchmark::State& state) {
  nomvel::platform::ManualClock clock;
  const auto registry = new_hand_over_registry(clock);
  const auto ports = three_ports(registry, clock);
  // One untimed call for each port comes first, so the loop does not measure a first call.
  for (const auto& port : ports) static_cast<void>(person_can_complete_check(port));
  for (auto _ : state) benchmark::DoNotOptimize(person_can_complete_check(ports[2]));
}
BENCHMARK(BM_PersonCanCompleteCheck);

}  // namespace hand_over_registry_bench
