#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/site_entry.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace site_entry_bench {

using namespace nomvel::app::work_lead;
using std::chrono_literals::operator""ms;

// A run whose every answer is at hand: nothing is listed, decided or visitable, and every site needs the person.
struct OpenRun final : PartSiteEntryRun {
  bool account_site_listed(std::string_view) override { return true; }
  bool scope_admits_site(std::string_view) override { return true; }
  std::string objective() override { return {}; }
  bool part_works_in_accounts() override { return true; }
  void record_part_sites(const std::vector<std::string>&, const std::vector<std::string>&) override {}
  std::uint8_t lead_site_decision(std::string_view) override { return kSiteEntryStopped; }
  void apply_site_entry_decision(std::string_view, std::uint8_t) override {}
  bool may_visit_site(std::string_view) override { return false; }
  void add_lead_visited_site(std::string_view) override {}
  bool site_needs_decision(std::string_view, std::string_view) override { return true; }
};

// Eight parts of one run enter the same four account sites at once: one asks, seven wait. Timed from the answer
// until every part goes on, on one thread that polls the run's executor.
void BM_EightPartsEnterFourSitesAfterTheAnswer(benchmark::State& state) {
  const std::vector<SiteEntryItem> items = {{"https://mail.google.com/", true},
                                            {"https://app.slack.com/", true},
                                            {"https://github.com/", true},
                                            {"https://www.notion.com/", true}};
  nomvel::platform::ManualClock clock;
  manual_asio_timer::ManualAsioClock::source = &clock;
  OpenRun run;
  for (auto _ : state) {
    asio::io_context io;
    auto gate = SiteEntryGate::make();
    int ended = 0;
    std::chrono::steady_clock::time_point answered{};
    SiteEntryPersonAsk ask = [&](SiteConsentQuestion) -> asio::awaitable<SiteEntryAskResult> {
      answered = std::chrono::steady_clock::now();
      co_return std::string("Allow");
    };
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            (void)co_await enter_part_sites<manual_asio_timer::ManualTimer>(items, run, gate, ask, {});
          },
          [&](std::exception_ptr) { ++ended; });
    }
    while (answered == std::chrono::steady_clock::time_point{}) {
      io.poll();
      clock.advance(50ms);
    }
    while (ended < 8) io.poll();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count());
  }
  manual_asio_timer::ManualAsioClock::source = nullptr;
}
BENCHMARK(BM_EightPartsEnterFourSitesAfterTheAnswer)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace site_entry_bench
