/*
 * Times the verdict for one page against a nearly filled site table. The setup ties the page to a
 * clock, a switch and a record, claims the other origins, has a request for the page's own origin
 * admitted and stores that address as the current one. Only then does the loop ask for the
 * verdict, and a request that isn't admitted ends the benchmark with an error before any timing.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/app/work_screenshots/page_port.hpp"
#include "nomvel/platform/fakes.hpp"

namespace screenshot_port_bench {

using namespace nomvel::app::work_screenshots;
using namespace std::chrono_literals;

// The verdict a page agent asks for its current address while the slots table is full: 4,096 origins of the profile,
// one of them this page's, asked about.
void BM_PageScreenshotVerdictFullTable(benchmark::State& state) {
  static nomvel::platform::ManualClock clock;
  ScreenshotSiteTable table;
  auto page = std::make_shared<PageRunContext>();
  page->profile = nomvel::core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();
  page->identity = {nomvel::core::Ulid{1, 1}, nomvel::core::Ulid{2, 2}, nomvel::core::Ulid{3, 3}};
  page->run = nomvel::app::work_runtime::open_run_clock(clock, clock.now() + 1h);
  page->clock = &clock;
  page->capability = new_access_switch(kSwitchOn);
  page->registry = std::make_shared<RunScreenshotRecord>(page->profile, page->capability);
  page->sites = &table;
  for (std::size_t i = 0; i + 1 < kMaxScreenshotSiteEntries; ++i) {
    (void)table.claim(page->profile, "https://site" + std::to_string(i) + ".example");
  }
  const ScreenshotRequestKey key{page->identity};
  if (admit_page_screenshot_request(*page, 1, key, "https://asked.example", true) != kPortAsk) {
    state.SkipWithError("the request was not admitted");
    return;
  }
  (void)page->record.with([](PageRunRecord& record) { record.address = std::string("https://asked.example"); });
  for (auto _ : state) benchmark::DoNotOptimize(page_screenshot_verdict(*page));
}
BENCHMARK(BM_PageScreenshotVerdictFullTable);

}  // namespace screenshot_port_bench
