/*
 * Times the screening of 64 requested page steps against sites that an earlier execution failed to
 * get into. The benchmark fills ClosedSitesRun with a work record of two executions, the failed
 * one and the run's own, and builds the steps once. Each iteration then collects the unresolved
 * sites from that record and runs screen_page_steps over the steps, so the collecting is part of
 * the measured time. The number of pages that pass is kept and reported as a counter.
 */
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/work_agent_reads/page_reads.hpp"

namespace page_reads_bench {

using namespace nomvel::app::work_agent_reads;
namespace wl = nomvel::app::work_lead;
namespace ids = nomvel::core::work::ids;
namespace sk = nomvel::core::work::runtime::step_kind;
namespace rt = nomvel::core::work::runtime;

// A run whose Work holds 32 unresolved sites, each staying closed after its re-check; nothing else is asked.
struct NoKnownApps final : wl::seams::SiteNames {
  std::vector<std::string> known_app_hosts_in_text(std::string_view) override { return {}; }
  std::optional<std::string> registrable_site_of_url(std::string_view) override { return std::nullopt; }
};

// Answers the screening from fixed values, without a browser, network or store. The parts that
// matter are the work record and the key, which the benchmark links through the execution id; the
// other answers are empty, zero or refusing, so they add little to the time.
struct ClosedSitesRun final : PageReadRun {
  rt::WorkRuntimeProjection work;
  DurableRecheck key{
      ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkId::generate(), {1, 2}, ""};
  NoKnownApps names;
  wl::SiteAccessRules rules;

  asio::awaitable<std::expected<rt::WorkRuntimeProjection, std::uint8_t>> read_work_record() override {
    // Returns a copy of the member, so a caller pays for copying all 32 failed steps and cannot
    // change the record for the next iteration.
    co_return work;
  }
  DurableRecheck recheck_key() override { return key; }
  std::string objective_text() override { return "compare the prices of two shops"; }
  std::vector<nomvel::app::work_runtime::UserDecision> user_decisions() override { return {}; }
  wl::seams::SiteNames& site_names() override { return names; }
  void apply_job_board_default(PageRead&) override {}
  std::optional<std::string> job_board_instruction(std::string_view) override { return std::nullopt; }
  bool in_run_address_list(std::string_view) override { return false; }
  std::optional<std::string> known_app_web_address(std::string_view) override { return std::nullopt; }
  std::optional<std::string> known_site_start_address(std::string_view) override { return std::nullopt; }
  bool in_second_site_list(std::string_view) override { return false; }
  asio::awaitable<TopUpAnswer> ask_budget_top_up(PartHands&) override { co_return TopUpAnswer{}; }
  asio::awaitable<std::optional<std::uint8_t>> signed_in_hint(std::string_view) override { co_return 0; }
  wl::SiteAccessRules& site_rules() override { return rules; }
  void record_site_access_outcome(PartHands&, std::string_view, const wl::SiteAccessState&) override {}
  std::string task_text() override { return {}; }
  std::string context_text() override { return {}; }
  std::uint8_t page_hops() override { return 0; }
  bool run_page_flag() override { return false; }
  void add_page_step(const ids::WorkStepId&, std::string_view) override {}
  void add_session_step(const ids::WorkStepId&) override {}
  asio::awaitable<bool> admit_step(PartHands&) override { co_return false; }
  asio::awaitable<std::expected<ids::WorkStepId, std::uint8_t>> begin_page_step(
      PartHands&, const PageRead&, const std::optional<SiteSessionGrant>&) override {
    // The zero is an error code here: the result holds no step id, so no page step ever begins.
    co_return std::unexpected(std::uint8_t{0});
  }
  asio::awaitable<wl::seams::OpenStepsWait> wait_open_steps(PartHands&, std::uint8_t&) override {
    co_return wl::seams::OpenStepsWait{};
  }
  asio::awaitable<std::expected<std::uint8_t, std::uint8_t>> finish_step_outcome(PartHands&, const ids::WorkStepId&,
                                                                                 const PageOutcome&) override {
    co_return kNoOutcome;
  }
  std::shared_ptr<void> new_page_exchange() override { return nullptr; }
  asio::awaitable<PageOutcome> run_page_task(PageTaskRequest) override { co_return PageOutcome{}; }
  asio::awaitable<std::expected<FinishedPage, std::uint8_t>> attend_page_read(PartHands&,
                                                                              NextFinishedPage next) override {
    // Passes straight on to the next finished page, with no attending in between.
    co_return co_await next();
  }
  std::uint8_t address_class(std::string_view) override { return 0; }
  void emit_run_event(const PageReadEvent&) override {}
  void set_run_status(std::uint8_t) override {}
  void log(std::string_view) override {}
};

// 64 page steps, half on the 32 unresolved sites and dropped with their notes, the rest plain reads and goal pages
// on open sites, screened against them.
void BM_Screen64PagesAgainst32UnresolvedSites(benchmark::State& state) {
  ClosedSitesRun run;
  rt::WorkExecutionFact earlier;
  earlier.id = ids::WorkExecutionId::generate();
  for (int i = 0; i < 32; ++i) {
    rt::WorkStepFact failed;
    failed.id = ids::WorkStepId::generate();
    // One failed read per site, closed0 to closed31, each with a sign-in note.
    failed.kind = sk::Read{"https://closed" + std::to_string(i) + ".example/orders", std::nullopt, std::nullopt};
    failed.status = rt::WorkStepStatus::Failed;
    failed.note = "The page asked to sign in";
    earlier.steps.push_back(std::move(failed));
  }
  run.work.executions.push_back(std::move(earlier));
  // The run's own execution comes last and has no steps. It takes the id from the run's key, so
  // the failures above belong to an earlier execution and not to the current one.
  run.work.executions.emplace_back();
  run.work.executions.back().id = run.key.execution;
  std::vector<HandStepRequest> steps;
  for (int i = 0; i < 64; ++i) {
    // Even steps go to closed sites and odd ones to open sites, and i / 2 numbers both: steps 0
    // and 1 give closed0 and open0, steps 62 and 63 give closed31 and open31. Each closed site is
    // therefore asked for exactly once.
    const std::string host = (i % 2 == 0 ? "closed" : "open") + std::to_string(i / 2) + ".example";
    std::optional<std::string> goal;
    // Picks steps 1, 5, 9 and so on up to 61: 16 goal pages, all on open sites because these
    // numbers are odd. The other 16 open steps stay plain reads.
    if (i % 4 == 1) goal = "find the price";
    // The www prefix and the path differ from the address that failed, so comparing whole
    // addresses would match none of them; the match has to be made on the site.
    steps.push_back(sk::Read{"https://www." + host + "/page/" + std::to_string(i), goal, std::nullopt});
  }
  std::size_t screened = 0;
  for (auto _ : state) {
    // Made anew for each iteration, so nothing one screening uses up or notes down carries over
    // into the next. The same goes for the closed sites and the io_context, which therefore needs
    // no restart.
    PartHands hands;
    hands.limits = {1'000'000, 10'000'000, 1'000, 600, 4};
    asio::io_context io;
    ClosedSites closed{collect_unresolved_sites(run.work), {}, {}};
    // The coroutine works on locals of this iteration, which stay alive because io.run() finishes
    // it before the scope ends.
    asio::co_spawn(io, screen_page_steps(hands, run, closed, steps), [&](std::exception_ptr, auto result) {
      if (result) screened = result->pages.size();
    });
    io.run();
    benchmark::DoNotOptimize(screened);
  }
  // Shows the count from the last screening: 32 when the closed half is dropped and the open half
  // kept. Another number means the benchmark no longer measures the case it describes.
  state.counters["screened"] = static_cast<double>(screened);
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Screen64PagesAgainst32UnresolvedSites);

}  // namespace page_reads_bench
