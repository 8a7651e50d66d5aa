/*
 * Times one service_pass of the page attendant when there is nothing for it to do. A run handle
 * with a control that lets the run go on, a quiet person run, three pages and eight waiting
 * confirmations are set up once. The same attendance is then passed to each iteration, so the
 * figure stands for an idle pass as long as a pass leaves those confirmations waiting. Each pass
 * is spawned on one io_context and run to its end.
 */
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/work_agent_reads/page_attendant.hpp"
#include "nomvel/app/work_lead/seams/run_control.hpp"
#include "nomvel/platform/fakes.hpp"

namespace page_attendant_bench {

using namespace nomvel::app::work_agent_reads;
namespace wl = nomvel::app::work_lead;
namespace wc = nomvel::app::work_context;
namespace ids = nomvel::core::work::ids;

class AttendantBenchControl final : public wl::seams::RunControl {
 public:
  asio::awaitable<std::optional<std::uint8_t>> check_run_ownership() override { co_return wl::kRunGoesOn; }
  // The latest time point there is, so the run's deadline is never reached.
  nomvel::platform::Clock::time_point run_deadline() override { return nomvel::platform::Clock::time_point::max(); }
};

// Nothing the pass below asks of the run: no question is raised and no record is held.
class QuietAttendantRun final : public PageAttendantRun {
 public:
  asio::awaitable<void> apply_site_entry_decision(std::string, std::uint8_t) override { co_return; }
  void allow_typing_for_run(std::string_view) override {}
  void allow_site_for_run(std::string_view) override {}
  std::vector<std::pair<std::string, std::string>> session_page_texts() override { return {}; }
  asio::awaitable<std::expected<std::optional<PageWorkRecord>, std::uint8_t>> read_page_work_record() override {
    // An empty optional inside a successful result: the read worked and found no record, which
    // differs from the error code it could carry.
    co_return std::optional<PageWorkRecord>{};
  }
  asio::awaitable<void> write_page_work_record(PageWorkRecord) override { co_return; }
  asio::awaitable<std::expected<std::vector<std::string>, std::uint8_t>> remembered_screenshot_sites(
      std::optional<std::string>) override {
    co_return std::vector<std::string>{};
  }
};

// One pass over three pages with eight confirmations waiting for the person and no read of the Work due: the cost
// every 500-ms slice pays while nothing happens.
void BM_PageAttendantIdlePass(benchmark::State& state) {
  nomvel::platform::ManualClock clock;
  wl::WorkRunSetup setup;
  setup.control = std::make_shared<AttendantBenchControl>();
  setup.clock = &clock;
  auto run = wl::new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                     ids::WorkPlanNodeId::generate(), "reply",
                                     nomvel::core::work::WorkOutputReview::Mechanical, nullptr, std::move(setup));
  QuietAttendantRun person_run;
  std::vector<AttendedPage> pages;
  for (std::size_t slot = 0; slot < 3; ++slot) {
    pages.push_back({slot, wc::new_page_exchange(), "site" + std::to_string(slot) + ".example"});
  }
  PageAttendance attendance;
  // Nothing here moves the clock on, so no time has passed since the last read, in whichever
  // iteration the pass runs.
  attendance.last_read = clock.now();
  for (std::uint32_t i = 0; i < 8; ++i) {
    PendingConfirmation pending;
    pending.step.id = ids::WorkStepId::generate();
    // The confirmations go round the pages: slots 0 and 1 get three, slot 2 gets two. Slot,
    // exchange and host must come from the same page for the confirmation to belong to it.
    // Proposals are numbered from 1 to 8.
    pending.slot = i % 3;
    pending.exchange = pages[i % 3].exchange;
    pending.host = pages[i % 3].host;
    pending.proposal = i + 1;
    attendance.confirmations.push_back(std::move(pending));
  }
  PageAttendantCalls calls{run, nullptr, &person_run};
  asio::io_context io;
  for (auto _ : state) {
    bool started = false;
    asio::co_spawn(io, attendant_detail::service_pass<asio::steady_timer>(attendance, calls, pages, started, nullptr),
                   [](std::exception_ptr, bool served) { benchmark::DoNotOptimize(served); });
    io.run();
    // Clears the stopped state that run leaves behind, so the next iteration's pass is executed.
    io.restart();
  }
}
BENCHMARK(BM_PageAttendantIdlePass);

}  // namespace page_attendant_bench
