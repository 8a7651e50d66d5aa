/*
 * Times run_site_hands over a fixed list of 32 items, with a lead and a step store that answer
 * immediately from memory. Each iteration wires a fresh part to both, spawns the run as a
 * coroutine on its own io_context and drives it to the end on the benchmark's thread. Timers read
 * a manual clock through a static pointer, which has to be set before the first run and cleared
 * before the clock is destroyed.
 */
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/hands_run.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace hands_run_bench {

using namespace nomvel::app::work_lead;
namespace ids = nomvel::core::work::ids;
namespace sk = nomvel::core::work::runtime::step_kind;

// A lead run with nothing listed, scoped or decided: the site entry goes on at once.
struct OpenLead final : SiteHandsLead {
  // The answers in this type are constants and the recording methods are empty, so the lead keeps
  // no state and one item cannot change how the next is treated.
  bool account_site_listed(std::string_view) override { return false; }
  bool scope_admits_site(std::string_view) override { return false; }
  std::string objective() override { return {}; }
  bool part_works_in_accounts() override { return false; }
  void record_part_sites(const std::vector<std::string>&, const std::vector<std::string>&) override {}
  std::uint8_t lead_site_decision(std::string_view) override { return kSiteEntryStopped; }
  void apply_site_entry_decision(std::string_view, std::uint8_t) override {}
  bool may_visit_site(std::string_view) override { return false; }
  void add_lead_visited_site(std::string_view) override {}
  bool site_needs_decision(std::string_view, std::string_view) override { return false; }
  std::uint8_t attempt_number() override { return 1; }
  bool has_private_content() override { return false; }
  void allow_site_for_run(std::string_view) override {}
  void tally_usage(const HandUsage&) override {}
  void emit_hands_ended(const HandsEndedEvent&) override {}
  void mark_private_input() override {}
  void raise_page_storage_attention() override {}
};

// Every step succeeds at once and is stored as the part's.
struct InstantSteps final : seams::HandSteps {
  std::optional<ids::WorkPartId> part;
  std::vector<seams::HandStoredStep> stored;
  // Shared by searches, local steps and reads. Each step gets a new id and a copy of the current
  // part, so part has to be set before the run starts.
  void store(HandStepRequest request) {
    stored.push_back({ids::WorkStepId::generate(), part, std::move(request), 1, "done", false});
  }

  // stored is a member, so co_return copies it: the caller holds a snapshot that steps stored
  // later do not change. The cost of the copy grows with the number of steps so far.
  asio::awaitable<std::optional<std::vector<seams::HandStoredStep>>> read_run_steps() override { co_return stored; }
  // An asio awaitable starts suspended, so query is first read when the caller awaits the result,
  // and the string it refers to must live until then. The stored step keeps its own copy.
  asio::awaitable<std::expected<ids::WorkStepId, std::uint8_t>> begin_search_step(PartHands&,
                                                                                  const std::string& query) override {
    store(sk::Search{query});
    // store() has just appended the step, so back() is the one begun here.
    co_return stored.back().id;
  }
  asio::awaitable<seams::OpenStepsWait> wait_open_steps(PartHands&, std::uint8_t&) override {
    co_return seams::OpenStepsWait{};
  }
  std::optional<seams::HandSearchEstimate> estimate_search(const std::string&, const std::string&,
                                                           std::uint8_t) override {
    return seams::HandSearchEstimate{10, 10, 1};
  }
  std::optional<seams::HandPageTask> search_page_task(const seams::BegunSearch&) override { return std::nullopt; }
  asio::awaitable<SearchPageOutcome> run_page_task(PartHands&, seams::HandPageTask) override {
    co_return SearchPageOutcome::Results;
  }
  asio::awaitable<void> run_search_step(PartHands&, const seams::BegunSearch&,
                                        std::optional<SearchPageOutcome>) override {
    co_return;
  }
  asio::awaitable<HandStepAnswer> finish_search_step(PartHands&, const seams::BegunSearch&) override {
    co_return HandStepAnswer{};
  }
  asio::awaitable<HandStepAnswer> run_local_step(PartHands&, HandStepRequest request) override {
    store(std::move(request));
    co_return HandStepAnswer{};
  }
  asio::awaitable<HandStepAnswer> read_part_pages(PartHands&, std::vector<HandStepRequest> requests) override {
    // Each request is moved into a step of its own, in the order given, so a batch of reads leaves
    // as many steps as requests.
    for (HandStepRequest& request : requests) store(std::move(request));
    co_return HandStepAnswer{};
  }
  std::pair<std::string, std::uint8_t> outcome_text(PartHands&, const seams::HandStoredStep& step,
                                                    const std::vector<seams::HandStoredStep>&) override {
    return {step.text, 0};
  }
  void set_run_status(std::uint8_t) override {}
};

// A part of 32 items (16 searches, 8 local steps, 8 reads) over steps that answer at once: the hands' own cost per
// item, from the start phase to the last line.
void BM_PartOf32ItemsOverInstantSteps(benchmark::State& state) {
  nomvel::platform::ManualClock clock;
  // The pointer is static and refers to a local clock, so the timers depend on this function's
  // scope until it is cleared at the end.
  manual_asio_timer::ManualAsioClock::source = &clock;
  std::vector<SiteHandItem> items;
  for (int i = 0; i < 16; ++i)
    items.push_back({"search " + std::to_string(i), sk::Search{"query " + std::to_string(i)}});
  for (int i = 0; i < 8; ++i) {
    items.push_back({"list " + std::to_string(i), sk::List{"/work/src/" + std::to_string(i), std::nullopt}});
  }
  for (int i = 0; i < 8; ++i) {
    items.push_back({"read " + std::to_string(i),
                     sk::Read{"https://shop" + std::to_string(i) + ".example/item", std::nullopt, std::nullopt}});
  }
  // Nothing pauses the timing, so building the part, its steps, its lead and the io_context counts
  // towards the figure as well as the run itself.
  for (auto _ : state) {
    SiteHandsPart part;
    part.part = ids::WorkPartId::generate();
    // A new store for each iteration keeps the work equal. A reused one would keep the steps of
    // earlier runs, and read_run_steps() would copy a longer list each time.
    auto steps = std::make_shared<InstantSteps>();
    // store() stamps this id on the steps; left unset, they would be stored with no part instead
    // of the one being run.
    steps->part = part.part;
    part.steps = steps;
    part.lead = std::make_shared<OpenLead>();
    part.entry = SiteEntryGate::make();
    part.clock = &clock;
    part.hands->limits = {1'000'000, 10'000'000, 1'024, 600, 4};
    part.hands->step_budget = 255;
    asio::io_context io;
    std::size_t lines = 0;
    // co_spawn only queues the coroutine here, since the io_context is not running yet. The lambda
    // captures by reference, which holds because io.run() below finishes within the same scope as
    // part and lines.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto result = co_await run_site_hands<manual_asio_timer::ManualTimer>(items, part);
          // A run that fails counts as zero lines and does not stop the benchmark.
          lines = result ? result->size() : 0;
        },
        asio::detached);
    io.run();
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
  // Cleared before clock goes out of scope, so that no later timer reads through a dangling
  // pointer.
  manual_asio_timer::ManualAsioClock::source = nullptr;
}
BENCHMARK(BM_PartOf32ItemsOverInstantSteps);

}  // namespace hands_run_bench
