// Whether a page's screenshot grant still admits a screenshot, asked while the slot table holds all 4,096 slots: the
// page agent asks before every picture it would show a model.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/app/work_screenshots/access.hpp"
#include "nomvel/platform/fakes.hpp"

namespace screenshot_access_bench {

using namespace nomvel;
using namespace nomvel::app::work_screenshots;
using namespace std::chrono_literals;

struct AlwaysCapability final : PageScreenshotCapability {
  bool admits(const SlotCheck& slot_current) override {
    return slot_current([] {});
  }
  void start(std::function<void()> done) override { done(); }
};

void BM_AdmissibleUnder4096Slots(benchmark::State& state) {
  platform::ManualClock clock;
  ScreenshotSiteTable table;
  const auto profile = core::ids::ProfileId::generate();
  for (int i = 0; i < 4095; ++i) (void)table.entry(profile, "https://s" + std::to_string(i) + ".example");
  auto run = app::work_runtime::open_run_clock(clock, clock.now() + 60s);
  PageScreenshotGrant grant{run, &clock, std::make_shared<AlwaysCapability>(),
                            *table.claim(profile, "https://a.example"), "https://a.example"};
  for (auto _ : state) benchmark::DoNotOptimize(page_screenshot_admissible(grant));
}
BENCHMARK(BM_AdmissibleUnder4096Slots);

}  // namespace screenshot_access_bench
