/*
 * Runs the site hands of a part against scripted doubles and checks the lines, status, log and
 * marks that come out; the budget and set-up helpers are also called directly. Rig wires a manual
 * clock, a recording lead and a step script into one part, then drives the code on a
 * single-threaded context, so the order of events is fixed and can be compared exactly. The script
 * stores steps as it is called, and the hands read that store back to answer the items; an item
 * without a stored step counts as not run. The last test uses a thread pool instead, to show that
 * a batch runs side by side.
 */
#include "nomvel/app/work_lead/hands_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace hands_run_test {

using namespace nomvel::app::work_lead;
namespace ids = nomvel::core::work::ids;
namespace sk = nomvel::core::work::runtime::step_kind;
using seams::HandStoredStep;
using std::chrono_literals::operator""ms;

HandStepRequest search(std::string query) { return sk::Search{std::move(query)}; }
HandStepRequest read(std::string url) { return sk::Read{std::move(url), std::nullopt, std::nullopt}; }
// Differs from read in its second field, which matters to the set-up: there the browsed sites are
// checked and may be left unsettled, while the plain read of plain.example adds no site.
HandStepRequest browse(std::string url) {
  return sk::Read{std::move(url), std::string("find the price"), std::nullopt};
}
HandStepRequest list(std::string path) { return sk::List{std::move(path), std::nullopt}; }
HandStepRequest read_file(std::string path) { return sk::ReadFile{std::move(path), std::nullopt, std::nullopt}; }

// The one text that names a request in these tests. It is the key of the script's answers, the
// tail of its events and part of the stored text, so two requests with the same text in one test
// would share their answers. A kind not handled here gives "?".
std::string query_of(const HandStepRequest& request) {
  if (const auto* s = std::get_if<sk::Search>(&request)) return s->query;
  if (const auto* r = std::get_if<sk::Read>(&request)) return r->url;
  if (const auto* l = std::get_if<sk::List>(&request)) return l->path;
  if (const auto* f = std::get_if<sk::ReadFile>(&request)) return f->path;
  return "?";
}

// The lead run with its site map and its marks; no account sites, so the site entry goes on at once.
struct LeadRecord final : SiteHandsLead {
  // Sites in these sets answer the set-up's questions with yes; a browsed site in none of them is
  // what ends up unsettled.
  std::set<std::string> listed, admitted, visitable;
  std::uint8_t attempt = 0;
  bool private_content = false;
  std::vector<std::string> allowed, visited;
  HandUsage tallied;
  int tallies = 0;
  std::vector<HandsEndedEvent> events;
  // Counted, not flagged, so that a test can tell one mark for two matching steps from two marks.
  int private_marks = 0;
  int attention = 0;
  // Runs inside attempt_number, which gives a test a place to move the clock during the set-up.
  std::function<void()> on_attempt;

  bool account_site_listed(std::string_view site) override { return listed.contains(std::string(site)); }
  bool scope_admits_site(std::string_view site) override { return admitted.contains(std::string(site)); }
  std::string objective() override { return "compare two shops"; }
  bool part_works_in_accounts() override { return false; }
  void record_part_sites(const std::vector<std::string>&, const std::vector<std::string>&) override {}
  std::uint8_t lead_site_decision(std::string_view) override { return kSiteEntryStopped; }
  void apply_site_entry_decision(std::string_view, std::uint8_t) override {}
  bool may_visit_site(std::string_view site) override { return visitable.contains(std::string(site)); }
  void add_lead_visited_site(std::string_view site) override { visited.emplace_back(site); }
  bool site_needs_decision(std::string_view, std::string_view) override { return false; }
  std::uint8_t attempt_number() override {
    if (on_attempt) on_attempt();
    return attempt;
  }
  bool has_private_content() override { return private_content; }
  void allow_site_for_run(std::string_view site) override { allowed.emplace_back(site); }
  void tally_usage(const HandUsage& usage) override {
    ++tallies;
    tallied.tokens += usage.tokens;
    tallied.cost_micro_usd += usage.cost_micro_usd;
    tallied.operations += usage.operations;
    // Once a report may have been charged the sum stays so, whatever later reports say.
    tallied.may_have_been_charged = tallied.may_have_been_charged || usage.may_have_been_charged;
  }
  void emit_hands_ended(const HandsEndedEvent& event) override { events.push_back(event); }
  void mark_private_input() override { ++private_marks; }
  void raise_page_storage_attention() override { ++attention; }
};

// The step executor as a script: every begun or run step is stored as the part's, with "ran <what>" as its text.
struct ScriptedSteps final : seams::HandSteps {
  // Put on the steps that store writes. It must equal the part of the hands, or those steps will
  // not answer the items.
  std::optional<ids::WorkPartId> part;
  std::vector<HandStoredStep> stored;
  bool unreadable = false;
  int reads = 0;
  std::vector<std::string> events;
  // One code is used up by each begin, 9 included; an empty queue begins. So {9, 1} begins q1,
  // refuses q2 with 1 and begins q2 on the next call.
  std::deque<std::uint8_t> begin_refusals;  // 9: begins
  // A wait takes the front entry without a check, so a test that leads to a wait must script one
  // for it.
  std::deque<seams::OpenStepsWait> waits;
  std::map<std::string, seams::HandSearchEstimate> estimates;
  // Keyed by query. A query without an entry gets no page task, so its search runs without a page
  // outcome.
  std::map<std::string, SearchPageOutcome> page_outcomes;
  std::map<std::string, HandStepAnswer> finish_answers;
  std::map<std::string, HandStepAnswer> local_answers;
  std::vector<seams::BegunSearch> begun;
  std::vector<std::string> page_reads;
  // Called with the page requests before the answer is given. Without it nothing is stored for
  // them, so page items count as not run.
  std::function<void(PartHands&, std::vector<HandStepRequest>&)> on_pages;
  std::function<void()> on_begin;
  HandUsage used_per_local;
  std::vector<std::uint8_t> statuses;

  // Stores a step of this part and gives its id, which the redirect test needs. The text is built
  // before the request is moved into the step, since it is read from the request. page_result
  // starts false; a test that needs it sets it on the last stored step.
  ids::WorkStepId store(HandStepRequest request, std::uint8_t state = 1, std::string text = {}) {
    const auto id = ids::WorkStepId::generate();
    if (text.empty()) text = "ran " + query_of(request);
    stored.push_back(HandStoredStep{id, part, std::move(request), state, std::move(text), false});
    return id;
  }

  asio::awaitable<std::optional<std::vector<HandStoredStep>>> read_run_steps() override {
    // Counted before the unreadable check, so a failed read counts too, and zero means the store
    // was not asked at all.
    ++reads;
    if (unreadable) co_return std::nullopt;
    co_return stored;
  }
  asio::awaitable<std::expected<ids::WorkStepId, std::uint8_t>> begin_search_step(PartHands&,
                                                                                  const std::string& query) override {
    // Runs ahead of the refusal, so the hook sees refused begins as well.
    if (on_begin) on_begin();
    if (!begin_refusals.empty()) {
      const std::uint8_t code = begin_refusals.front();
      begin_refusals.pop_front();
      if (code != 9) {
        events.push_back("refused " + query);
        co_return std::unexpected(code);
      }
    }
    events.push_back("begin " + query);
    // The step is in the store from its begin, already in state 1, so its line needs nothing from
    // the later search and finish calls.
    co_return store(search(query));
  }
  asio::awaitable<seams::OpenStepsWait> wait_open_steps(PartHands&, std::uint8_t& retries) override {
    // The counter belongs to the caller and grows by one per wait.
    ++retries;
    events.push_back("wait");
    seams::OpenStepsWait wait = waits.front();
    waits.pop_front();
    co_return wait;
  }
  std::optional<seams::HandSearchEstimate> estimate_search(const std::string&, const std::string& query,
                                                           std::uint8_t) override {
    const auto it = estimates.find(query);
    if (it == estimates.end()) return std::nullopt;
    return it->second;
  }
  std::optional<seams::HandPageTask> search_page_task(const seams::BegunSearch& search) override {
    if (!page_outcomes.contains(search.query)) return std::nullopt;
    // The query serves as the address, so run_page_task can find the outcome by it and its event
    // names the search.
    return seams::HandPageTask{search.query, std::nullopt};
  }
  asio::awaitable<SearchPageOutcome> run_page_task(PartHands&, seams::HandPageTask task) override {
    events.push_back("page " + task.address);
    // The lookup cannot miss when the task came from search_page_task, which makes one only for a
    // query that has an outcome.
    co_return page_outcomes.at(task.address);
  }
  asio::awaitable<void> run_search_step(PartHands&, const seams::BegunSearch& search,
                                        std::optional<SearchPageOutcome>) override {
    // Kept whole, since the events lack the share of the budget that the search was given.
    begun.push_back(search);
    events.push_back("search " + search.query);
    co_return;
  }
  asio::awaitable<HandStepAnswer> finish_search_step(PartHands&, const seams::BegunSearch& search) override {
    events.push_back("finish " + search.query);
    const auto it = finish_answers.find(search.query);
    // A default answer lets the loop go on; a scripted one can stop it after the batch.
    co_return it == finish_answers.end() ? HandStepAnswer{} : it->second;
  }
  asio::awaitable<HandStepAnswer> run_local_step(PartHands& hands, HandStepRequest request) override {
    events.push_back("local " + query_of(request));
    // Usage goes straight onto the hands, from where the end of the run carries it to the lead.
    hands.usage.tokens += used_per_local.tokens;
    hands.usage.cost_micro_usd += used_per_local.cost_micro_usd;
    // Looked up before store, which takes the request away and would leave no key to read.
    const auto it = local_answers.find(query_of(request));
    store(std::move(request));
    co_return it == local_answers.end() ? HandStepAnswer{} : it->second;
  }
  asio::awaitable<HandStepAnswer> read_part_pages(PartHands& hands, std::vector<HandStepRequest> requests) override {
    // Written even for no requests, hence the "pages 0" at the end of a run that has searches
    // alone.
    events.push_back("pages " + std::to_string(requests.size()));
    for (const HandStepRequest& request : requests) page_reads.push_back(query_of(request));
    if (on_pages) on_pages(hands, requests);
    co_return HandStepAnswer{};
  }
  std::pair<std::string, std::uint8_t> outcome_text(PartHands&, const HandStoredStep& step,
                                                    const std::vector<HandStoredStep>&) override {
    // The stored text comes back unchanged, so a line's message shows which step answered the
    // item.
    return {step.text, 0};
  }
  void set_run_status(std::uint8_t status) override { statuses.push_back(status); }
};

// Owns what a run needs and ties it together. The source of the manual clock is one static
// pointer, so two rigs must not live at once: the later one would take over the clock, and the
// first to end would clear it for both. part.log holds this, so a Rig must stay where it was made.
struct Rig {
  nomvel::platform::ManualClock clock;
  std::shared_ptr<LeadRecord> lead = std::make_shared<LeadRecord>();
  std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();
  std::vector<std::string> logged;
  SiteHandsPart part;

  // Without a part the stored steps and the hands both have an empty part, so they still match,
  // and the end line is written for no part.
  explicit Rig(bool with_part = true) {
    manual_asio_timer::ManualAsioClock::source = &clock;
    if (with_part) part.part = ids::WorkPartId::generate();
    steps->part = part.part;
    part.lead = lead;
    part.steps = steps;
    part.entry = SiteEntryGate::make();
    part.log = [this](std::string_view line) { logged.emplace_back(line); };
    part.clock = &clock;
    // In order: tokens, cost in micro-USD, operations, seconds and workers. All but the three
    // workers are far above what the script uses, so a test meets another limit only after
    // lowering it.
    part.hands->limits = {100'000, 1'000'000, 100, 600, 3};
    part.hands->step_budget = 50;
  }
  // The clock dies with the rig, so the static pointer to it must not stay behind.
  ~Rig() { manual_asio_timer::ManualAsioClock::source = nullptr; }

  // Runs the body on a fresh executor until it ends; a throw fails the test.
  template <class Body>
  void drive(Body body) {
    asio::io_context io;
    asio::co_spawn(io, std::move(body), [](std::exception_ptr error) {
      // Rethrown inside the completion handler, the error leaves through io.run and reaches the
      // test.
      if (error) std::rethrow_exception(error);
    });
    io.run();
  }

  SiteHandsResult run(std::vector<SiteHandItem> items) {
    std::optional<SiteHandsResult> out;
    drive([&]() -> asio::awaitable<void> {
      out = co_await run_site_hands<manual_asio_timer::ManualTimer>(std::move(items), part);
    });
    EXPECT_TRUE(out.has_value());
    // Gets to the fallback only after the check above has failed; Running is a status that no test
    // expects.
    return out.value_or(std::unexpected(HandsEndStatus::Running));
  }

  // Calls the loop on its own, so a test sees the raw answer instead of lines. run_steps is the
  // number of steps the run already has, and it counts against the step budget.
  HandStepAnswer loop(std::vector<HandStepRequest> requests, std::uint32_t run_steps = 0) {
    // 99 is a stop code that no test expects, so a loop that gives no answer cannot pass as one
    // that did.
    HandStepAnswer out{true, 99};
    drive([&]() -> asio::awaitable<void> {
      out = co_await run_hand_steps(*part.hands, *lead, std::move(requests), run_steps, *steps, part.log);
    });
    return out;
  }

  std::optional<std::optional<std::vector<seams::PartStepResult>>> batch(std::vector<seams::PartStepRequest> requests) {
    // The outer optional is empty if the coroutine did not end, the inner one if the hands ended
    // with a status instead of results.
    std::optional<std::optional<std::vector<seams::PartStepResult>>> out;
    drive([&]() -> asio::awaitable<void> {
      out = co_await run_batch_on_site_hands<manual_asio_timer::ManualTimer>(std::move(requests), part);
    });
    return out;
  }
};

std::vector<SiteHandItem> items_of(const std::vector<HandStepRequest>& requests) {
  std::vector<SiteHandItem> items;
  // The label comes back as the first field of the item's line; the fields left out keep their
  // defaults.
  for (const HandStepRequest& request : requests) items.push_back({"item " + query_of(request), request});
  return items;
}

std::vector<std::string> searches(int count) {
  std::vector<std::string> out;
  // Counted from 1, so the names match the q1 and q2 written out in the expected events.
  for (int i = 1; i <= count; ++i) out.push_back("q" + std::to_string(i));
  return out;
}

std::vector<HandStepRequest> search_requests(int count) {
  std::vector<HandStepRequest> out;
  for (const std::string& q : searches(count)) out.push_back(search(q));
  return out;
}

// ---- budget pieces ----

TEST(HandBudget, SharesDivideTheRemainingBudget) {
  struct Row {
    const char* name;
    nomvel::core::work::runtime::WorkExecutionLimits limits;
    HandUsage used;
    std::size_t n;
    // Empty when the split must be refused.
    std::optional<std::vector<std::uint32_t>> costs;
  };
  // A remainder goes to the first shares, one micro-USD each: 5 over three is 1 with 2 left, so 2,
  // 2, 1. With 15 of 20 used, the same 5 are left to share. The other rows are refused: a share
  // would get nothing (2 micro-USD or 2 operations for three), there are more shares than workers,
  // a counter is used up, or a limit is itself out of range, such as 0 seconds or 1,000,001
  // tokens.
  const std::vector<Row> rows = {
      {"5 micro-USD in three", {1'000, 5, 100, 60, 3}, {}, 3, std::vector<std::uint32_t>{2, 2, 1}},
      {"what is used is not shared", {1'000, 20, 100, 60, 3}, {0, 15, 0}, 3, std::vector<std::uint32_t>{2, 2, 1}},
      {"more shares than workers", {1'000, 90, 100, 60, 2}, {}, 3, std::nullopt},
      {"less cost than shares", {1'000, 2, 100, 60, 3}, {}, 3, std::nullopt},
      {"fewer operations than shares", {1'000, 90, 2, 60, 3}, {}, 3, std::nullopt},
      {"a spent counter", {1'000, 90, 10, 60, 3}, {0, 0, 10}, 1, std::nullopt},
      {"no time limit", {1'000, 90, 10, 0, 3}, {}, 1, std::nullopt},
      {"tokens above their bound", {1'000'001, 90, 10, 60, 3}, {}, 1, std::nullopt},
  };
  for (const Row& row : rows) {
    PartHands hands;
    hands.limits = row.limits;
    hands.usage = row.used;
    const auto shares = split_budget(hands, row.n);
    // Must stop the test on a mismatch: row.costs is dereferenced below on the strength of it.
    ASSERT_EQ(shares.has_value(), row.costs.has_value()) << row.name;
    if (!shares) continue;
    std::vector<std::uint32_t> costs;
    for (const BudgetShare& share : *shares) {
      costs.push_back(share.cost_micro_usd);
      // Time is not divided: the searches of a batch run side by side, so each share keeps the
      // full timeout.
      EXPECT_EQ(share.timeout_seconds, row.limits.timeout_seconds) << row.name;
      EXPECT_TRUE(share.present) << row.name;
    }
    EXPECT_EQ(costs, *row.costs) << row.name;
  }
}

TEST(HandBudget, NotesKeepEightDistinctBoundedTexts) {
  PartHands hands;
  // Nine different notes into eight places push out note 0. The repeat of note 8 that follows
  // changes nothing, or note 1 would be gone too.
  for (int i = 0; i < 9; ++i) push_hand_note(hands, "note " + std::to_string(i));
  push_hand_note(hands, "note 8");
  ASSERT_EQ(hands.notes.size(), 8U);
  EXPECT_EQ(hands.notes.front(), "note 1");
  EXPECT_EQ(hands.notes.back(), "note 8");
  push_hand_note(hands, std::string(600, 'x'));
  // The bound is in bytes and includes the ellipsis, which alone takes three bytes in UTF-8.
  EXPECT_LE(hands.notes.back().size(), kHandNoteBytes);
  EXPECT_TRUE(hands.notes.back().ends_with("…"));
}

// ---- start and end ----

TEST(SiteHands, NoItemsTouchNothing) {
  Rig rig;
  // Set beforehand to show that a run without items does not even clear the addresses that were
  // there.
  rig.part.hands->recorded_addresses = {"https://kept.example/"};
  const SiteHandsResult result = rig.run({});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(rig.steps->reads, 0);
  EXPECT_TRUE(rig.lead->events.empty());
  EXPECT_TRUE(rig.logged.empty());
  // One permit available means the lock is free after the run.
  EXPECT_EQ(rig.part.hands_lock->available(), 1U);
  EXPECT_EQ(rig.part.hands->recorded_addresses, std::vector<std::string>{"https://kept.example/"});
}

TEST(SiteHands, EndEventCountsItemsAndTimeFromTheStart) {
  Rig rig;
  // Time before the start phase does not count; the set-up before the first step does.
  rig.steps->stored.push_back({ids::WorkStepId::generate(), rig.part.part, search("earlier"), 1, "old", false});
  // The attempt number is read during the set-up, so these 40 ms fall inside the measured time.
  rig.lead->on_attempt = [&] { rig.clock.advance(40ms); };
  rig.steps->on_begin = [&] { rig.clock.advance(10ms); };
  // Passes before the run is called and must not show: the event's 50 is 40 ms of set-up plus 10
  // ms from the one begun search.
  rig.clock.advance(1'000ms);
  std::vector<SiteHandItem> items = items_of({search("q1"), read("https://a.example/x"), list("/work/src")});
  // Written out because items_of leaves the last two fields at their defaults. Of the two page
  // items, this is the one whose address is recorded.
  items.push_back({"browse", browse("https://b.example/"), false, true});
  // Four items go in: one search, two pages and one local step. The local step runs but does not
  // raise steps_taken, which ends at 2.
  const SiteHandsResult result = rig.run(items);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(rig.lead->events.size(), 1U);
  // The browse and the read are never stored by the script, so they are not run: two flags.
  EXPECT_EQ(rig.lead->events[0], (HandsEndedEvent{true, 1, 2, 1, 2, 50}));
  EXPECT_EQ(rig.part.hands->recorded_addresses, std::vector<std::string>{"https://b.example/"});
  // The run's one earlier step, then the search.
  EXPECT_EQ(rig.part.hands->steps_taken, 2U);
  EXPECT_EQ(rig.part.hands_lock->available(), 1U);
}

// ---- batches ----

TEST(SiteHands, FiveSearchesOnThreeWorkersRunAsThreeThenTwo) {
  Rig rig;
  // With three workers a batch is begun in full, then searched, then finished, and the next one
  // begins only after the last finish. The answer {false, 5} is the normal end without a stop.
  EXPECT_EQ(rig.loop(search_requests(5)), (HandStepAnswer{false, 5}));
  const std::vector<std::string> expected = {
      "begin q1",  "begin q2", "begin q3", "search q1", "search q2", "search q3", "finish q1", "finish q2",
      "finish q3", "begin q4", "begin q5", "search q4", "search q5", "finish q4", "finish q5", "pages 0"};
  EXPECT_EQ(rig.steps->events, expected);
  EXPECT_EQ(rig.part.hands->steps_taken, 5U);
}

TEST(SiteHands, SpentStepBudgetRunsNoSearchButLocalStepsAndReads) {
  Rig rig;
  // Nine of ten steps are taken, yet no search begins: the last step of the budget is not given to
  // searches. Local steps and pages are not held back by it and still run, in that order.
  rig.part.hands->step_budget = 10;
  EXPECT_EQ(rig.loop({search("q1"), list("/work"), read("https://a.example/")}, 9), (HandStepAnswer{false, 5}));
  EXPECT_EQ(rig.steps->events, (std::vector<std::string>{"local /work", "pages 1"}));
  EXPECT_EQ(rig.part.hands->notes, std::vector<std::string>{std::string(kStepBudgetNote)});
}

TEST(SiteHands, CostSharesAndEstimatesSizeTheBatch) {
  struct Row {
    const char* name;
    nomvel::core::work::runtime::WorkExecutionLimits limits;
    int searches;
    std::map<std::string, seams::HandSearchEstimate> estimates;
    // Each begun search's share of cost, in order; batches split by "|".
    std::vector<std::string> begins;
  };
  // In the second row 90 over three is 30 each, too little for q2's estimated 40. Over two it is
  // 45, so q1 and q2 run and q3 waits for the next batch. The script spends nothing, so q3 then
  // gets the full 90. A lone search has no smaller batch to fall back to and runs even with 400
  // estimated against 90.
  const std::vector<Row> rows = {
      {"5 micro-USD over three", {1'000, 5, 100, 60, 3}, 3, {}, {"q1:2", "q2:2", "q3:1", "|"}},
      {"an estimate above its share shrinks the batch",
       {1'000, 90, 100, 60, 3},
       3,
       {{"q2", {10, 40, 1}}},
       {"q1:45", "q2:45", "|", "q3:90", "|"}},
      {"a lone search runs whatever its estimate", {1'000, 90, 100, 60, 3}, 1, {{"q1", {10, 400, 1}}}, {"q1:90", "|"}},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.part.hands->limits = row.limits;
    rig.steps->estimates = row.estimates;
    rig.loop(search_requests(row.searches));
    std::vector<std::string> begins;
    std::size_t seen = 0;
    for (const std::string& event : rig.steps->events) {
      // The first finish after a search closes the batch; the other finishes of that batch find
      // the mark already set.
      if (event.starts_with("finish")) {
        if (begins.empty() || begins.back() != "|") begins.push_back("|");
        continue;
      }
      if (!event.starts_with("search ")) continue;
      // The script writes its search event and its begun entry in the same call, so the n-th
      // search event belongs to the n-th entry.
      const seams::BegunSearch& begun = rig.steps->begun[seen++];
      begins.push_back(begun.query + ":" + std::to_string(begun.share.cost_micro_usd));
    }
    if (!begins.empty() && begins.back() != "|") begins.push_back("|");
    EXPECT_EQ(begins, row.begins) << row.name;
  }
}

TEST(SiteHands, EveryFinishedPageTaskWritesItsLine) {
  Rig rig;
  // Four workers make batches of q1 to q4 and q5 to q7. q7 has no scripted outcome, so it gets no
  // page task and writes no line.
  rig.part.hands->limits.max_workers = 4;
  const std::vector<std::pair<std::string, SearchPageOutcome>> outcomes = {
      {"q1", SearchPageOutcome::Results}, {"q2", SearchPageOutcome::Unopened},  {"q3", SearchPageOutcome::Challenge},
      {"q4", SearchPageOutcome::Consent}, {"q5", SearchPageOutcome::NoResults}, {"q6", SearchPageOutcome::Unreadable}};
  for (const auto& [query, outcome] : outcomes) rig.steps->page_outcomes[query] = outcome;
  rig.loop(search_requests(7));
  const std::vector<std::string> expected = {
      "work: phase=search page=results", "work: phase=search page=unopened",   "work: phase=search page=challenge",
      "work: phase=search page=consent", "work: phase=search page=no_results", "work: phase=search page=unreadable"};
  EXPECT_EQ(rig.logged, expected);
  // Two batches give two entries: the status is set per batch, not per page task.
  EXPECT_EQ(rig.steps->statuses, (std::vector<std::uint8_t>{2, 2}));
  // Every page task of a batch ends before any of its searches starts.
  const auto& events = rig.steps->events;
  const auto first_search = std::ranges::find(events, std::string("search q1"));
  // Counts from q1's search onward. The names looked for are all from the first batch, as q5 and
  // q6 belong to the second and rightly run later.
  EXPECT_EQ(std::count_if(first_search, events.end(),
                          [](const std::string& e) { return e == "page q1" || e == "page q4" || e == "page q2"; }),
            0);
}

// ---- refusals ----

TEST(SiteHands, RefusalsOfBeginAndOutcomesEndTheLoop) {
  using Wait = seams::OpenStepsWait;
  struct Row {
    const char* name;
    std::deque<std::uint8_t> refusals;
    std::deque<Wait> waits;
    std::map<std::string, HandStepAnswer> finishes;
    std::map<std::string, HandStepAnswer> locals;
    HandStepAnswer answer;
    std::vector<std::string> events;
  };
  // A full store (1) is met in two ways. With nothing begun in the batch the loop waits, and the
  // wait decides: begin again, cancel with {false, 3}, or stop with its own code. With a search
  // already begun there is no wait; the batch runs to its end and the refused search begins in the
  // next one. A refusal with 2 also lets the begun search finish before it stops the loop. When
  // two outcomes stop, 7 for q1 and 2 for q2, both are finished and the first code is the answer.
  const std::vector<Row> rows = {
      {"a full store waits for open steps and begins again",
       {1},
       {Wait{Wait::Kind::Retry}},
       {},
       {},
       {false, 5},
       {"refused q1", "wait", "begin q1", "begin q2", "search q1", "search q2", "finish q1", "finish q2", "local /w",
        "pages 1"}},
      {"do not retry cancels", {1}, {Wait{Wait::Kind::DoNotRetry}}, {}, {}, {false, 3}, {"refused q1", "wait"}},
      {"a failed wait stops with its code",
       {1},
       {Wait{Wait::Kind::Failed, 6}},
       {},
       {},
       {true, 6},
       {"refused q1", "wait"}},
      {"a refusal after a begun search ends once the batch is done",
       {9, 2},
       {},
       {},
       {},
       {true, 2},
       {"begin q1", "refused q2", "search q1", "finish q1"}},
      {"a full store after a begun search tries the rest in the next batch",
       {9, 1},
       {},
       {},
       {},
       {false, 5},
       {"begin q1", "refused q2", "search q1", "finish q1", "begin q2", "search q2", "finish q2", "local /w",
        "pages 1"}},
      {"a stop code of an outcome ends the loop after its batch",
       {},
       {},
       {{"q1", {true, 7}}, {"q2", {true, 2}}},
       {},
       {true, 7},
       {"begin q1", "begin q2", "search q1", "search q2", "finish q1", "finish q2"}},
      {"a local step that stops ends before any page read",
       {},
       {},
       {},
       {{"/w", {true, 0}}},
       {true, 0},
       {"begin q1", "begin q2", "search q1", "search q2", "finish q1", "finish q2", "local /w"}},
  };
  for (const Row& row : rows) {
    Rig rig;
    // Two workers put q1 and q2 into one batch, which the rows with a refused q2 or with two
    // outcomes rely on.
    rig.part.hands->limits.max_workers = 2;
    rig.steps->begin_refusals = row.refusals;
    rig.steps->waits = row.waits;
    rig.steps->finish_answers = row.finishes;
    rig.steps->local_answers = row.locals;
    // The local step comes after the searches and the page last, so an event list that is cut
    // short shows how far the loop got.
    EXPECT_EQ(rig.loop({search("q1"), search("q2"), list("/w"), read("https://a.example/")}), row.answer) << row.name;
    EXPECT_EQ(rig.steps->events, row.events) << row.name;
  }
}

TEST(SiteHands, ConflictEndsTheHandsFailedWithoutLines) {
  Rig rig;
  // A conflict on the very first begin. The log names the code first and the end status after it.
  rig.steps->begin_refusals = {2};
  const SiteHandsResult result = rig.run(items_of({search("q1")}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), HandsEndStatus::Failed);
  EXPECT_EQ(rig.logged, (std::vector<std::string>{"work: phase=lead event=hands_failed error=Conflict",
                                                  "work: phase=lead event=hands_ended status=Failed part=true"}));
}

// ---- lines ----

TEST(SiteHands, StepBudgetStopAfterTwoItemsGivesTheNoteOnce) {
  Rig rig;
  // With q1 and q2 taken, one of three steps is left, which searches do not get, so q3 to q5 are
  // not run.
  rig.part.hands->step_budget = 3;
  rig.part.hands->limits.max_workers = 2;
  const SiteHandsResult result = rig.run(items_of(search_requests(5)));
  ASSERT_TRUE(result.has_value());
  const std::string note(kStepBudgetNote);
  // Here the note is the whole message of an item that did not run. It is not added a second time
  // to the last line, where a kept note would otherwise go.
  const std::vector<HandLine> expected = {{"item q1", "ran q1", 0},
                                          {"item q2", "ran q2", 0},
                                          {"item q3", note, 1},
                                          {"item q4", note, 1},
                                          {"item q5", note, 1}};
  EXPECT_EQ(*result, expected);
}

TEST(SiteHands, LinesWithoutStepsNotesAndRedirects) {
  const std::string a = "https://a.example/start";
  const std::string b = "https://b.example/landing";
  struct Row {
    const char* name;
    bool followed;
    bool b_read;
    std::string message;
  };
  // A followed redirect speaks for the target only when a step read it; the message then joins the
  // redirect sentence with the target's text. Without such a step the line falls back to the first
  // page's own text and the advice to read the target, in the same words as for a redirect that
  // was not followed.
  const std::vector<Row> rows = {
      {"followed and read", true, true, a + " redirects to " + b + "; this is a read of " + b + ".\nran " + b},
      {"not followed", false, false,
       "ran " + a + "\nRead " + b + " if it is what you need: this read did not follow the redirect there."},
      {"followed but no step read it", true, false,
       "ran " + a + "\nRead " + b + " if it is what you need: this read did not follow the redirect there."},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.steps->on_pages = [&](PartHands& hands, std::vector<HandStepRequest>&) {
      // The step that met the redirect is stored under the item's own address, which ties the
      // redirect to that item's line.
      const auto met = rig.steps->store(read(a));
      std::optional<ids::WorkStepId> read_by;
      if (row.b_read) read_by = rig.steps->store(read(b));
      // Target, whether it was followed, the step that read it if there is one, and the step that
      // met it.
      hands.redirects.push_back(HandRedirect{b, row.followed, read_by, met});
    };
    const SiteHandsResult result = rig.run(items_of({read(a), list("/never")}));
    ASSERT_TRUE(result.has_value()) << row.name;
    // The read's line carries the redirect sentences; the local step's line is its own outcome.
    ASSERT_EQ(result->size(), 2U) << row.name;
    EXPECT_EQ((*result)[0], (HandLine{"item " + a, row.message, 0})) << row.name;
    EXPECT_EQ((*result)[1], (HandLine{"item /never", "ran /never", 0})) << row.name;
  }
}

TEST(SiteHands, AnItemNoStepAnsweredIsNotRun) {
  Rig rig;
  // Says outright that no step is stored for the page, so nothing can answer the item.
  rig.steps->on_pages = [&](PartHands&, std::vector<HandStepRequest>&) {};
  const SiteHandsResult result = rig.run(items_of({read("https://a.example/")}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<HandLine>{{"item https://a.example/", std::string(kHandNotRunText), 1}}));
}

TEST(SiteHands, TheLastLineGetsTheOldestNote) {
  Rig rig;
  rig.steps->on_pages = [&](PartHands& hands, std::vector<HandStepRequest>& requests) {
    // The hands keep both notes, but the lines carry one: the older goes at the end of the last
    // line, and the later one stays out.
    push_hand_note(hands, "The shop asked for a sign-in.");
    push_hand_note(hands, "A later note.");
    // Both pages are stored so that each item has an outcome of its own, and the note is seen to
    // follow that text instead of replacing it.
    for (HandStepRequest& request : requests) rig.steps->store(request);
  };
  const SiteHandsResult result = rig.run(items_of({read("https://a.example/"), read("https://b.example/")}));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 2U);
  EXPECT_EQ((*result)[0].message, "ran https://a.example/");
  EXPECT_EQ((*result)[1].message, "ran https://b.example/\nNote: The shop asked for a sign-in.");
}

// ---- status mapping and usage ----

TEST(SiteHands, LoopAnswersMapToLinesOrStatus) {
  struct Row {
    const char* name;
    HandStepAnswer answer;
    // Empty when the hands give lines in spite of the answer.
    std::optional<HandsEndStatus> ended;
    bool charged;
    // The word in the failure line, null when no such line is expected.
    const char* failed;
  };
  // A stop (true) ends the hands as Failed for Conflict and Shutdown; the other stops write their
  // failure line and still give the items' lines. Without a stop, 3 is Cancelled and the other
  // codes here give lines. The two unknown outcomes, 7 as a stop and 4 without one, mark the usage
  // as possibly charged even though the script used nothing.
  const std::vector<Row> rows = {
      {"Invalid", {true, 0}, std::nullopt, false, "Invalid"},
      {"Capacity", {true, 1}, std::nullopt, false, "Capacity"},
      {"Unavailable", {true, 5}, std::nullopt, false, "Unavailable"},
      {"OutcomeUnknown", {true, 7}, std::nullopt, true, "OutcomeUnknown"},
      {"Conflict", {true, 2}, HandsEndStatus::Failed, false, "Conflict"},
      {"Shutdown", {true, 6}, HandsEndStatus::Failed, false, "Shutdown"},
      {"a normal end", {false, 5}, std::nullopt, false, nullptr},
      {"Succeeded", {false, 1}, std::nullopt, false, nullptr},
      {"an unknown outcome of the hands", {false, 4}, std::nullopt, true, nullptr},
      {"Cancelled", {false, 3}, HandsEndStatus::Cancelled, false, nullptr},
  };
  for (const Row& row : rows) {
    // No part here, so the expected end line is built with false.
    Rig rig(false);
    // The single item is a local step, so its scripted answer becomes the answer of the whole
    // loop.
    rig.steps->local_answers["/w"] = row.answer;
    const SiteHandsResult result = rig.run(items_of({list("/w")}));
    EXPECT_EQ(result.has_value(), !row.ended) << row.name;
    if (row.ended) {
      EXPECT_EQ(result.error(), *row.ended) << row.name;
      EXPECT_EQ(rig.logged.back(), hands_ended_line(*row.ended, false)) << row.name;
    } else if (result) {
      EXPECT_EQ(result->size(), 1U) << row.name;
    }
    EXPECT_EQ(rig.lead->tallied.may_have_been_charged, row.charged) << row.name;
    if (row.failed) {
      EXPECT_EQ(rig.logged.front(), std::string("work: phase=lead event=hands_failed error=") + row.failed) << row.name;
    }
    // The event goes out once in every row, failed and cancelled ends included.
    EXPECT_EQ(rig.lead->events.size(), 1U) << row.name;
  }
}

TEST(SiteHands, UsageIsCarriedOnceHoweverOftenTheReportRuns) {
  Rig rig;
  rig.steps->used_per_local = {120, 30, 0};
  rig.run(items_of({list("/a")}));
  // The second run uses nothing itself. Were the first run's usage carried over again, the lead
  // would add up 240 tokens and 60 micro-USD.
  rig.steps->used_per_local = {};
  rig.run(items_of({list("/b")}));
  EXPECT_EQ(rig.lead->tallied, (HandUsage{120, 30, 0, false}));
}

TEST(SiteHands, VisitedSitesGoToTheLeadRun) {
  Rig rig;
  rig.steps->on_pages = [&](PartHands& hands, std::vector<HandStepRequest>&) {
    hands.visited_sites = {"a.example", "b.example"};
  };
  rig.run(items_of({read("https://a.example/")}));
  EXPECT_EQ(rig.lead->visited, (std::vector<std::string>{"a.example", "b.example"}));
  // Emptied once handed over, so a later run does not report the same sites again.
  EXPECT_TRUE(rig.part.hands->visited_sites.empty());
}

// ---- marks ----

TEST(SiteHands, StoredStepsRaiseTheMarks) {
  struct Stored {
    HandStepRequest request;
    std::uint8_t state;
    std::string text;
    bool page_result;
  };
  struct Row {
    const char* name;
    // In the store before the run is called, and so not new to the hands.
    std::vector<Stored> before;
    // Added while the hands read their pages, and so counted as theirs.
    std::vector<Stored> after;
    int attention;
    int private_marks;
  };
  const std::string not_ready = "The browser was not ready for this page";
  // Attention needs a page step that did not succeed and the exact words: the same text in state
  // 1, or with one space more, raises nothing. Two such steps still raise it once. A private mark
  // needs a new file read or a page step with a result; a search does not count. The last row
  // holds steps that would raise both, had they not been there before the hands began.
  const std::vector<Row> rows = {
      {"a page the browser was not ready for, twice",
       {},
       {{read("https://a.example/"), 2, not_ready, false}, {read("https://b.example/"), 2, not_ready, false}},
       1,
       0},
      {"the words with a trailing space", {}, {{read("https://a.example/"), 2, not_ready + " ", false}}, 0, 0},
      {"a succeeded page", {}, {{read("https://a.example/"), 1, not_ready, false}}, 0, 0},
      {"storage needing review",
       {},
       {{read("https://a.example/"), 3,
         "Work storage needs attention: too many interrupted page runs are waiting for review", false}},
       1,
       0},
      {"a new file read", {}, {{read_file("/w/a.txt"), 1, "ok", false}}, 0, 1},
      {"a page step with a result", {}, {{read("https://a.example/"), 1, "ok", true}}, 0, 1},
      {"a search only", {}, {{search("q"), 1, "ok", false}}, 0, 0},
      {"steps from before the hands",
       {{read_file("/w/a.txt"), 1, "ok", false}, {read("https://a.example/"), 2, not_ready, false}},
       {},
       0,
       0},
  };
  for (const Row& row : rows) {
    Rig rig;
    for (const Stored& s : row.before) rig.steps->store(s.request, s.state, s.text);
    rig.steps->on_pages = [&](PartHands&, std::vector<HandStepRequest>&) {
      for (const Stored& s : row.after) {
        rig.steps->store(s.request, s.state, s.text);
        // store writes false, so the flag is set on the step just added.
        rig.steps->stored.back().page_result = s.page_result;
      }
    };
    // The item is there to get read_part_pages called; its own address is not among the stored
    // ones.
    rig.run(items_of({read("https://z.example/")}));
    EXPECT_EQ(rig.lead->attention, row.attention) << row.name;
    EXPECT_EQ(rig.lead->private_marks, row.private_marks) << row.name;
  }
}

TEST(SiteHands, OnlyThePartsOwnNewStepsAnswerItems) {
  Rig rig;
  rig.steps->on_pages = [&](PartHands&, std::vector<HandStepRequest>&) {
    rig.steps->store(read("https://a.example/"));
    // The address matches the item but the part does not, so the step cannot answer it.
    rig.steps->stored.back().part = ids::WorkPartId::generate();
  };
  const SiteHandsResult result = rig.run(items_of({read("https://a.example/")}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)[0].not_run, 1);
}

TEST(SiteHands, AnUnreadableStoreLeavesEveryItemNotRun) {
  Rig rig;
  rig.steps->unreadable = true;
  const SiteHandsResult result = rig.run(items_of({search("q1"), list("/w")}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<HandLine>{{"item q1", std::string(kHandNotRunText), 1},
                                            {"item /w", std::string(kHandNotRunText), 1}}));
  // The search still began and was counted, from zero: a store that cannot be read costs the lines
  // their answers, not the run its work.
  EXPECT_EQ(rig.part.hands->steps_taken, 1U);
}

// ---- set-up ----

TEST(SiteHands, SetUpTakesAttemptStepsAndSites) {
  struct Row {
    const char* name;
    std::uint8_t attempt;
    std::uint8_t expected_attempt;
    bool private_content;
    std::vector<std::string> unsettled;
    std::vector<std::string> private_sites;
  };
  // Attempt 0 becomes 1, while 3 stays. With private content, the browsed sites that were neither
  // listed nor visitable are also kept as private sites, in the order of the requests.
  const std::vector<Row> rows = {
      {"a first attempt read as 0", 0, 1, false, {"open.example"}, {}},
      {"a third attempt with private content", 3, 3, true, {"open.example"}, {"scope.example", "open.example"}},
  };
  for (const Row& row : rows) {
    PartHands hands;
    LeadRecord lead;
    lead.attempt = row.attempt;
    lead.private_content = row.private_content;
    lead.listed = {"listed.example"};
    lead.admitted = {"scope.example"};
    lead.visitable = {"mapped.example"};
    // open.example is browsed twice and must come out once. plain.example is read without the
    // second field and must not come out at all.
    const std::vector<HandStepRequest> requests = {
        browse("https://listed.example/a"), browse("https://scope.example/a"), browse("https://mapped.example/"),
        browse("https://open.example/a"),   browse("https://open.example/b"),  read("https://plain.example/")};
    // The 7 earlier steps become the starting count of steps_taken.
    set_up_hand_steps(hands, lead, requests, 7);
    EXPECT_EQ(hands.attempt, row.expected_attempt) << row.name;
    EXPECT_EQ(hands.steps_taken, 7U) << row.name;
    // The scope admits this site, so it is allowed for the run at once and stays out of the
    // unsettled ones.
    EXPECT_EQ(lead.allowed, std::vector<std::string>{"scope.example"}) << row.name;
    EXPECT_EQ(hands.unsettled_sites, row.unsettled) << row.name;
    EXPECT_EQ(hands.private_run_sites, row.private_sites) << row.name;
  }
}

// ---- a screened batch ----

TEST(SiteHandsBatch, EachRequestGetsItsLineAsItsResult) {
  Rig rig;
  // The page on b.example is handed over but never stored: its line says it did not run.
  rig.steps->on_pages = [&](PartHands&, std::vector<HandStepRequest>& requests) {
    for (HandStepRequest& request : requests) {
      if (query_of(request) != "https://b.example/") rig.steps->store(request);
    }
  };
  using seams::PartStepKind;
  using seams::PartStepRequest;
  const std::vector<PartStepRequest> requests = {
      {ids::WorkStepId::generate(), PartStepKind::WebSearch, "q1", std::nullopt, false, false},
      {ids::WorkStepId::generate(), PartStepKind::Page, {}, "https://a.example/", false, false},
      {ids::WorkStepId::generate(), PartStepKind::Local, "list", std::nullopt, false, false, list("/w")},
      // A local step without its step cannot run: the batch leaves it unanswered.
      {ids::WorkStepId::generate(), PartStepKind::Local, "list", std::nullopt, false, false},
      {ids::WorkStepId::generate(), PartStepKind::Page, {}, "https://b.example/", false, false},
  };
  const auto out = rig.batch(requests);
  // Both levels are checked here, since the comparison below dereferences both.
  ASSERT_TRUE(out && *out);
  // The fourth request has no entry and the others keep their order, so a result has to be matched
  // by its step id, not by its position.
  const std::vector<seams::PartStepResult> expected = {
      {requests[0].step, "ran q1", false},
      {requests[1].step, "ran https://a.example/", false},
      {requests[2].step, "ran /w", false},
      {requests[4].step, std::string(kHandNotRunText), true},
  };
  EXPECT_EQ(**out, expected);
}

TEST(SiteHandsBatch, HandsEndedWithAStatusAnswerNothing) {
  Rig rig;
  // The same conflict that makes run_site_hands fail. The caller of a batch gets no status for it,
  // just an empty inner optional.
  rig.steps->begin_refusals = {2};
  const auto out =
      rig.batch({{ids::WorkStepId::generate(), seams::PartStepKind::WebSearch, "q1", std::nullopt, false, false}});
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
}

// ---- side by side on a pool ----

// Each call of a batch waits until the whole batch has started: run one after another, the first would wait forever.
struct MeetingSteps final : seams::HandSteps {
  // A point where a given number of calls must be present at once. make_held gives a gate together
  // with its permits already taken, so acquire waits until held is let go.
  struct Meeting {
    std::shared_ptr<StepGate> gate;
    StepGatePermit held;
    std::atomic<int> started{0};
    explicit Meeting(std::pair<std::shared_ptr<StepGate>, StepGatePermit> made)
        : gate(std::move(made.first)), held(std::move(made.second)) {}
    asio::awaitable<void> meet(int count, std::mutex& mutex) {
      // The count is atomic because calls arrive on different pool threads; exactly one of them
      // sees the full number and opens the gate. It is not set back, so a Meeting serves one
      // batch.
      if (++started == count) {
        // Locked in this inner scope alone, so the mutex is free again before the coroutine
        // suspends below.
        std::lock_guard lock(mutex);
        held.reset();
      }
      (void)co_await gate->acquire(1);
    }
  };
  // Matches both the number of searches in the test and the rig's workers. With fewer calls in the
  // batch the gates would not open.
  static constexpr int kBatch = 3;
  std::mutex mutex;
  // Page tasks and searches meet apart, because a batch ends its page tasks before its searches
  // start.
  Meeting pages{StepGate::make_held(kBatch)};
  Meeting searches{StepGate::make_held(kBatch)};
  std::optional<ids::WorkPartId> part;
  std::vector<HandStoredStep> stored;

  asio::awaitable<std::optional<std::vector<HandStoredStep>>> read_run_steps() override {
    // Calls come from several threads, so the store is read and written under the mutex; the copy
    // given back is made while the lock is held.
    std::lock_guard lock(mutex);
    co_return stored;
  }
  asio::awaitable<std::expected<ids::WorkStepId, std::uint8_t>> begin_search_step(PartHands&,
                                                                                  const std::string& query) override {
    std::lock_guard lock(mutex);
    stored.push_back({ids::WorkStepId::generate(), part, search(query), 1, "ran " + query, false});
    co_return stored.back().id;
  }
  asio::awaitable<seams::OpenStepsWait> wait_open_steps(PartHands&, std::uint8_t&) override {
    co_return seams::OpenStepsWait{seams::OpenStepsWait::Kind::DoNotRetry};
  }
  std::optional<seams::HandSearchEstimate> estimate_search(const std::string&, const std::string&,
                                                           std::uint8_t) override {
    return std::nullopt;
  }
  std::optional<seams::HandPageTask> search_page_task(const seams::BegunSearch& search) override {
    // Gives each search a page task, so that the first meeting gets its three calls.
    return seams::HandPageTask{search.query, std::nullopt};
  }
  asio::awaitable<SearchPageOutcome> run_page_task(PartHands&, seams::HandPageTask) override {
    co_await pages.meet(kBatch, mutex);
    co_return SearchPageOutcome::Results;
  }
  asio::awaitable<void> run_search_step(PartHands&, const seams::BegunSearch&,
                                        std::optional<SearchPageOutcome> page) override {
    // The outcome of the page task must have reached its own search.
    EXPECT_EQ(page, SearchPageOutcome::Results);
    co_await searches.meet(kBatch, mutex);
  }
  asio::awaitable<HandStepAnswer> finish_search_step(PartHands&, const seams::BegunSearch&) override {
    co_return HandStepAnswer{};
  }
  asio::awaitable<HandStepAnswer> run_local_step(PartHands&, HandStepRequest) override { co_return HandStepAnswer{}; }
  asio::awaitable<HandStepAnswer> read_part_pages(PartHands&, std::vector<HandStepRequest>) override {
    co_return HandStepAnswer{};
  }
  std::pair<std::string, std::uint8_t> outcome_text(PartHands&, const HandStoredStep& step,
                                                    const std::vector<HandStoredStep>&) override {
    return {step.text, 0};
  }
  void set_run_status(std::uint8_t) override {}
};

TEST(SiteHandsThreads, ABatchRunsItsPageTasksAndSearchesSideBySide) {
  Rig rig;
  auto steps = std::make_shared<MeetingSteps>();
  steps->part = rig.part.part;
  // Replaces the rig's script, which has no locks and could not take calls from several threads.
  rig.part.steps = steps;
  std::mutex log_mutex;
  // The rig's own log writes without a lock, and page tasks may log from several threads at once.
  rig.part.log = [&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    rig.logged.emplace_back(line);
  };
  asio::thread_pool pool(4);
  std::promise<SiteHandsResult> done;
  // A throw is dropped by the handler and leaves the promise unset, so it shows as the timeout
  // below.
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        done.set_value(co_await run_site_hands<manual_asio_timer::ManualTimer>(items_of(search_requests(3)), rig.part));
      },
      [](std::exception_ptr) {});
  std::future<SiteHandsResult> result = done.get_future();
  // The limit turns a batch that runs its calls in turn into a failed test instead of one that
  // hangs.
  const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // join waits for all work of the pool, so calls still held at a gate have to be let out first.
  if (!ended) {
    steps->pages.gate->close();
    steps->searches.gate->close();
  }
  // Joined before anything is checked: the coroutine uses rig and done by reference, and a failed
  // ASSERT leaves the test at once.
  pool.join();
  ASSERT_TRUE(ended) << "the batch ran its calls one after another";
  const SiteHandsResult lines = result.get();
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines,
            (std::vector<HandLine>{{"item q1", "ran q1", 0}, {"item q2", "ran q2", 0}, {"item q3", "ran q3", 0}}));
  std::lock_guard lock(log_mutex);
  // One line per page task. The threads may finish in any order, but the three lines are alike, so
  // the comparison holds.
  EXPECT_EQ(rig.logged, std::vector<std::string>(3, "work: phase=search page=results"));
}

}  // namespace hands_run_test
