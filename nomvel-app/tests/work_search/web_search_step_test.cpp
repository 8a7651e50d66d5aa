// The run's web search step over a scripted port on the manual clock: one question per search, the reuse of the same
// and of similar searches, the checks of what the port answered, the judgment of sources, the race against the
// run's stop and deadline, and the reuse table's bounds.

#include "nomvel/app/work_search/web_search_step.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/app/work/work_changes.hpp"
#include "nomvel/app/work_lead/step_executor.hpp"
#include "nomvel/app/work_lead/work_change_feed.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace web_search_step_test {

using namespace std::chrono_literals;
using namespace nomvel::app::work_search;
namespace wl = nomvel::app::work_lead;
namespace pt = nomvel::agentic::provider_transport;
namespace ws = nomvel::core::work::search;
namespace rt = nomvel::core::work::runtime;
namespace ids = nomvel::core::work::ids;
using manual_asio_timer::ManualTimer;
using nomvel::core::work::WorkRefusal;

// Steps run on one io_context against a scripted port, a scripted run control and a shared reuse
// table, and time moves only when a test or the port advances the manual clock. A test queues the
// port's answers first, because starting a step runs it at once as far as its first real wait. It
// then advances the clock or opens a gate, and reads the step's outcome, what the port was asked
// and the logged lines. Each new run gets its own reuse entries, while steps given the same run
// can share a record.
constexpr std::string_view kModel = "gpt-4.1-mini";

// A public-search record whose sources are `urls`, told apart by its response id.
ws::WorkProviderSearchEvidenceV1 search_record(std::vector<std::string> urls, std::string tag = "1",
                                               std::string model = std::string(kModel)) {
  ws::WorkProviderSearchEvidenceV1 record;
  record.model = model;
  record.response_model = model;
  record.response_id = "resp_" + tag;
  record.search_call_id = "ws_" + tag;
  record.answer = "Lisbon hotels cost less in June, say the travel pages.";
  std::uint32_t at = 0;
  // Each citation covers six characters and the next starts one later: three sources give 0-6,
  // 7-13 and 14-20. The answer has 54 characters, so up to seven sources stay inside it; an eighth
  // would end at 55.
  for (std::string& url : urls) {
    record.citations.push_back({std::move(url), "Hotels", at, at + 6, std::nullopt});
    at += 7;
  }
  // Together 150 tokens, the same as the default usage in performed(). The reconciliation case
  // depends on this sum, and a reuse of the record is charged with it.
  record.actual_input_tokens = 100;
  record.actual_output_tokens = 50;
  return record;
}
// Each source has its own host, hotels0.example, hotels1.example and so on, so none of them is on
// a site that a "site:" query in these tests names.
std::vector<std::string> sources(std::size_t n) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < n; ++i) urls.push_back("https://hotels" + std::to_string(i) + ".example/");
  return urls;
}
pt::SearchOutcome performed(ws::WorkProviderSearchEvidenceV1 record, rt::WorkUsage usage = {150, 2'000, 1}) {
  return pt::SearchPerformed{usage, std::move(record)};
}

// Answers the searches and judgments it is given, in order; a search may wait for `release` or hang until it is
// dropped, which `dropped` counts.
class ScriptedPort final : public pt::WorkSearchBackend {
 public:
  // Taken from the front, one per search. With none left the port answers Unavailable, so a search
  // the test did not expect shows up as a refusal instead of an admitted record.
  std::deque<pt::SearchOutcome> searches;
  // Taken from the front, one per judgment of an earlier search. With none left the port gives no
  // decision, and the step goes on to search.
  std::deque<std::optional<pt::SearchJudgement>> same;
  // Not used up by a judgment: it stays the answer until a test replaces it.
  std::optional<ws::WorkPublicSearchRanking> ranking;
  // What fallback() reports. A record from a model other than the requested one is admitted when
  // this names that model.
  std::optional<ws::WorkSearchFallbackV1> route;
  // While a test holds this gate's permit, a search has been sent but has no answer yet.
  std::shared_ptr<wl::StepGate> release;
  bool hang = false;
  bool judge_hang = false;
  // How long a search takes on the manual clock, without a suspension.
  nomvel::platform::ManualClock* clock = nullptr;
  std::chrono::milliseconds takes{0};
  std::vector<std::string> queries;
  std::vector<std::string> judged_earlier;
  int ranked = 0;
  int dropped = 0;

  pt::SearchBackendIdentity identity() const override { return {ws::WorkSearchProvider::OpenAi, std::string(kModel)}; }
  std::optional<ws::WorkSearchFallbackV1> fallback() const override { return route; }
  std::optional<rt::WorkUsage> estimate(const ws::WorkPublicSearchScope&,
                                        std::span<const pt::SearchContextItem>) const override {
    return rt::WorkUsage{1, 1, 1};
  }
  asio::awaitable<std::optional<ws::WorkPublicSearchRanking>> judge_sources(ws::WorkPublicSearchScope,
                                                                            ws::WorkProviderSearchEvidenceV1) override {
    // Counted before the hang, so a judgment that is later cut off still shows as asked.
    ++ranked;
    if (judge_hang) {
      ManualTimer forever(co_await asio::this_coro::executor);
      // The manual clock never gets this far, so the wait ends by cancellation alone.
      forever.expires_at(ManualTimer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return ranking;
  }
  asio::awaitable<std::optional<pt::SearchJudgement>> judge_same_request(ws::WorkPublicSearchScope,
                                                                         ws::WorkPublicSearchScope earlier,
                                                                         ws::WorkProviderSearchEvidenceV1) override {
    // Noted before the answer is chosen, so the list shows which candidates were judged, and in
    // what order, even when no decision was queued.
    judged_earlier.push_back(earlier.query);
    std::optional<pt::SearchJudgement> answer;
    if (!same.empty()) {
      answer = same.front();
      same.pop_front();
    }
    co_return answer;
  }
  asio::awaitable<pt::SearchOutcome> search_with_context(ws::WorkPublicSearchScope request,
                                                         std::vector<pt::SearchContextItem>,
                                                         rt::WorkExecutionLimits) override {
    queries.push_back(request.query);
    // Lives in the coroutine's frame, so its destructor runs both when a cancelled wait throws and
    // when the frame is destroyed. A search that gets past its waits sets `done` first and is not
    // counted.
    struct DropCount {
      int* count;
      bool done = false;
      ~DropCount() {
        if (!done) ++*count;
      }
    } drop{&dropped};
    if (hang) {
      ManualTimer forever(co_await asio::this_coro::executor);
      forever.expires_at(ManualTimer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    }
    // The permit's scope is this one statement, so it goes back at once and another waiting search
    // can pass the same gate.
    if (release) const wl::StepGatePermit passed = co_await release->acquire(1);
    // Moves the clock without letting other handlers run, so a deadline can pass while this search
    // still returns its answer.
    if (clock != nullptr) clock->advance(takes);
    drop.done = true;
    pt::SearchOutcome answer = pt::SearchRefused{WorkRefusal::Unavailable};
    if (!searches.empty()) {
      answer = std::move(searches.front());
      searches.pop_front();
    }
    co_return answer;
  }
};

// The run's store as the step asks it: scripted answers first, then `cause`; every ask's time is kept.
class ScriptedControl final : public wl::seams::RunControl {
 public:
  explicit ScriptedControl(nomvel::platform::ManualClock& clock) : clock_(clock) {}
  // One answer per confirmation, from the front. Once they are used up, a confirmation succeeds
  // with `cause`, which is how a busy store recovers in these tests.
  std::deque<std::expected<std::uint8_t, WorkRefusal>> answers;
  // Shared by all runs of a test, since new_run() gives each of them the same control; a stop set
  // here also holds for runs started later.
  std::uint8_t cause = wl::kRunGoesOn;
  nomvel::platform::Clock::time_point deadline = nomvel::platform::Clock::time_point::max();
  std::vector<nomvel::platform::Clock::time_point> asked;
  // The run's Work, whose changes wake the stop watch; none announces no change.
  std::optional<ids::WorkId> work;

  // Reads `cause` alone: it uses up no scripted answer and leaves no entry in `asked`.
  asio::awaitable<std::optional<std::uint8_t>> check_run_ownership() override { co_return cause; }
  asio::awaitable<std::expected<std::uint8_t, WorkRefusal>> confirm_run_ownership() override {
    // The time is noted before the answer is picked, so refused asks count too and the gaps
    // between entries are the step's pauses.
    asked.push_back(clock_.now());
    if (answers.empty()) co_return cause;
    auto answer = answers.front();
    answers.pop_front();
    co_return answer;
  }
  nomvel::platform::Clock::time_point run_deadline() override { return deadline; }
  std::unique_ptr<wl::seams::WorkChangeSubscription> subscribe_work_changes() override {
    // The feed's own pace is far beyond every test: only a change or the watch's 5 s wake it.
    return work ? wl::work_change_feed(*work, std::chrono::hours(1)) : nullptr;
  }

 private:
  nomvel::platform::ManualClock& clock_;
};

// The fixture that owns everything a step touches. The clock comes first because the reuse table
// and the control are built with references to it.
class WebSearchRig : public ::testing::Test {
 protected:
  WebSearchRig() {
    // The timers' clock source and the diagnostic sink are set outside this object and point into
    // it. The destructor clears both in its body, which runs before the members they refer to are
    // destroyed.
    manual_asio_timer::ManualAsioClock::source = &clock;
    nomvel::base::install_work_diagnostic_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~WebSearchRig() override {
    nomvel::base::install_work_diagnostic_sink(nullptr);
    manual_asio_timer::ManualAsioClock::source = nullptr;
  }

  // The identifiers are generated anew on each call, so two runs never find each other's searches
  // in the reuse table. To test reuse, pass the same handle to several steps.
  std::shared_ptr<wl::WorkRunHandle> new_run() {
    wl::WorkRunSetup setup;
    setup.control = control;
    setup.clock = &clock;
    return wl::new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                   ids::WorkPlanNodeId::generate(), "reply",
                                   nomvel::core::work::WorkOutputReview::Mechanical, nullptr, std::move(setup));
  }
  // The limits begin with tokens, cost and operations. The defaults leave ample room for a search
  // of 150 tokens, 2'000 cost and one operation, so a test of a limit passes its own.
  WebSearchStep step_for(std::string query, rt::WorkExecutionLimits limits = {10'000, 100'000, 10, 600, 2}) {
    WebSearchStep step;
    step.request = {ws::WorkSearchProvider::OpenAi, std::string(kModel), std::move(query)};
    step.limits = limits;
    step.port = port;
    step.reuse = &cache;
    return step;
  }
  // The outcome slot fills when the step ends; `drop` ends it early.
  struct Running {
    std::shared_ptr<std::optional<WebSearchOutcome>> outcome = std::make_shared<std::optional<WebSearchOutcome>>();
    std::shared_ptr<asio::cancellation_signal> drop = std::make_shared<asio::cancellation_signal>();
  };
  // Runs the step until nothing is ready, so a step that meets no wait has already ended on
  // return. The signal is also kept in `signals`, so the slot stays valid even if the caller lets
  // Running go.
  Running start(std::shared_ptr<wl::WorkRunHandle> run, WebSearchStep step) {
    Running running;
    signals.push_back(running.drop);
    asio::co_spawn(io, run_web_search_step<ManualTimer>(std::move(run), std::move(step)),
                   asio::bind_cancellation_slot(running.drop->slot(),
                                                [slot = running.outcome](std::exception_ptr, WebSearchOutcome outcome) {
                                                  *slot = std::move(outcome);
                                                }));
    settle();
    return running;
  }
  WebSearchOutcome run_step(std::shared_ptr<wl::WorkRunHandle> run, WebSearchStep step) {
    Running running = start(std::move(run), std::move(step));
    // At most 400 moves of 25 ms, 10 s of manual time. A step that ended inside start() moves the
    // clock not at all, which is why some logged lines can expect elapsed_ms=0.
    for (int i = 0; i < 400 && !*running.outcome; ++i) advance(25ms);
    EXPECT_TRUE(*running.outcome);
    // If the step has not ended, the expectation above fails and this stands in for the outcome,
    // so the caller does not read an empty optional.
    return running.outcome->value_or(web_search::NotRun{WorkRefusal::OutcomeUnknown});
  }
  // One handler can make another ready, so polling repeats until a round runs nothing. restart()
  // is needed because a context that ran out of work would make the next poll return at once. The
  // cap of 1'000 rounds keeps handlers that wake each other from hanging the test.
  void settle() {
    for (int i = 0; i < 1'000; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  // The clock jumps in one move and handlers run afterwards, so a timer that is re-armed counts
  // from the new time. A test that must see single pauses has to move in small steps.
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    settle();
  }

  nomvel::platform::ManualClock clock;
  // Outlive the io_context, which may still hold a step bound to one of them.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  asio::io_context io;
  SearchReuseCache cache{clock};
  std::shared_ptr<ScriptedControl> control = std::make_shared<ScriptedControl>(clock);
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
  std::vector<std::string> lines;
};

const web_search::Admitted* admitted(const WebSearchOutcome& outcome) {
  return std::get_if<web_search::Admitted>(&outcome);
}
const web_search::Ended* ended(const WebSearchOutcome& outcome) { return std::get_if<web_search::Ended>(&outcome); }

TEST_F(WebSearchRig, OneQuestionPerSearchAndQueriesWithoutTerms) {
  const auto run = new_run();
  // A semicolon alone does not make a second question: "porto train times" after it does and is
  // refused, while "porto" alone, below, goes out.
  const WebSearchOutcome two = run_step(run, step_for("lisbon hotel prices; porto train times"));
  ASSERT_TRUE(ended(two));
  // The refusal comes before anything is sent, so the usage is zero and the port has seen no
  // query.
  EXPECT_EQ(*ended(two), (web_search::Ended{kSearchRefused, kOneQuestionPerSearch, {}}));
  EXPECT_TRUE(port->queries.empty());

  port->searches.push_back(performed(search_record(sources(1))));
  EXPECT_TRUE(admitted(run_step(run, step_for("lisbon hotel prices; porto"))));
  // Stop words alone have no terms: the search goes out without a reuse entry of its own.
  const std::size_t before = cache.entries(search_run_key(*run));
  port->searches.push_back(performed(search_record(sources(1))));
  EXPECT_TRUE(admitted(run_step(run, step_for("the of and what"))));
  EXPECT_EQ(cache.entries(search_run_key(*run)), before);
  // The two admitted searches; the refused one never reached the port.
  EXPECT_EQ(port->queries.size(), 2u);
}

TEST_F(WebSearchRig, TheChecksOfWhatThePortAnswered) {
  struct Case {
    std::string name;
    pt::SearchOutcome answer;
    rt::WorkExecutionLimits limits{150, 100'000, 10, 600, 2};
    std::optional<ws::WorkSearchFallbackV1> route;
    // Empty means that the answer is admitted.
    std::optional<std::string_view> refusal;
    wl::StepUsage usage;
  };
  // Valid but for its response id, so the refusal can come from that field alone.
  ws::WorkProviderSearchEvidenceV1 bad_id = search_record(sources(1));
  bad_id.response_id = "nope";
  const auto other = search_record(sources(1), "1", "gpt-6-luna");
  // The token limit is 150, so 150 is admitted and 151 refused. Reported usage is cut to the
  // limits counter by counter: {900, 200'000, 3} becomes {150, 100'000, 3}, as three operations
  // are within ten. A usage of 149 is under the record's own 100 + 50 tokens and does not
  // reconcile. The same record from another model is refused without a route and admitted with one
  // that names it. The two cases that sent nothing expect zero usage.
  std::vector<Case> cases = {
      {"tokens at the limit",
       performed(search_record(sources(1))),
       {150, 100'000, 10, 600, 2},
       {},
       {},
       {150, 2'000, 1}},
      {"one token over",
       performed(search_record(sources(1)), {151, 2'000, 1}),
       {150, 100'000, 10, 600, 2},
       {},
       kSearchOverBudget,
       {150, 2'000, 1}},
      {"invalid record", performed(bad_id), {150, 100'000, 10, 600, 2}, {}, kSearchNotAdmitted, {150, 2'000, 1}},
      {"another provider", performed(other), {150, 100'000, 10, 600, 2}, {}, kSearchOtherProvider, {150, 2'000, 1}},
      {"the port's route",
       performed(other),
       {150, 100'000, 10, 600, 2},
       ws::WorkSearchFallbackV1{ws::WorkSearchProvider::OpenAi, "gpt-6-luna"},
       {},
       {150, 2'000, 1}},
      {"unreconciled",
       performed(search_record(sources(1)), {149, 2'000, 1}),
       {150, 100'000, 10, 600, 2},
       {},
       kSearchUnreconciled,
       {149, 2'000, 1}},
      {"not sent", pt::SearchRefused{WorkRefusal::Capacity}, {150, 100'000, 10, 600, 2}, {}, kSearchNotSent, {}},
      {"no record",
       pt::SearchPerformed{{900, 200'000, 3}, std::nullopt},
       {150, 100'000, 10, 600, 2},
       {},
       kSearchNoSources,
       {150, 100'000, 3}},
      {"invalid limits before sending",
       performed(search_record(sources(1))),
       {150, 100'000, 10, 0, 2},
       {},
       kSearchOverBudget,
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    port->route = c.route;
    // An answer that an earlier case never asked for must not be left at the front for this one.
    port->searches = {};
    port->searches.push_back(std::move(c.answer));
    // Each case in its own run, so nothing is reused.
    const WebSearchOutcome outcome = run_step(new_run(), step_for("lisbon hotel prices", c.limits));
    if (c.refusal) {
      ASSERT_TRUE(ended(outcome));
      EXPECT_EQ(ended(outcome)->refusal, *c.refusal);
      EXPECT_EQ(ended(outcome)->usage, c.usage);
    } else {
      ASSERT_TRUE(admitted(outcome));
      EXPECT_EQ(admitted(outcome)->usage, c.usage);
    }
  }
  // Comes from the "not sent" case: the refusal's cause goes to the log, while the outcome carries
  // only the fixed words.
  EXPECT_NE(std::ranges::find(lines, "work: phase=search refused=not_sent cause=Capacity"), lines.end());
}

TEST_F(WebSearchRig, TheSameWordsInOneRunWaitForTheFirstSearchAndReuseIt) {
  const auto run = new_run();
  // The test takes the gate's one permit itself, so the first search stays unanswered until
  // held.reset().
  auto [gate, held] = wl::StepGate::make_held(1);
  port->release = gate;
  port->searches.push_back(performed(search_record(sources(1))));
  Running first = start(run, step_for("lisbon hotel prices"));
  // Same terms in another order and case, so this step finds the first one's entry in flight and
  // waits on it instead of sending.
  Running second = start(run, step_for("Prices hotel LISBON"));
  // These 250 ms are the wait that the reuse line reports below.
  advance(250ms);
  EXPECT_FALSE(*first.outcome);
  EXPECT_FALSE(*second.outcome);
  held.reset();
  settle();
  ASSERT_TRUE(*first.outcome && admitted(**first.outcome));
  ASSERT_TRUE(*second.outcome && admitted(**second.outcome));
  // One query for two admitted outcomes shows that the second step sent nothing.
  EXPECT_EQ(port->queries.size(), 1u);
  EXPECT_EQ(admitted(**second.outcome)->record, admitted(**first.outcome)->record);
  // The record's input and output tokens and one operation; the cost stays the first search's.
  EXPECT_EQ(admitted(**second.outcome)->usage, (wl::StepUsage{150, 0, 1, false}));
  // The reused record is the first search's own, under its identifier.
  EXPECT_EQ(admitted(**second.outcome)->id, admitted(**first.outcome)->id);
  EXPECT_TRUE(admitted(**second.outcome)->reused);
  EXPECT_FALSE(admitted(**first.outcome)->reused);
  EXPECT_NE(std::ranges::find(lines, "work: phase=search reuse=same checks=0 waited=true elapsed_ms=250"), lines.end());

  // A reuse that would pass the step's limits sends instead.
  port->release = nullptr;
  // The stored record would cost 100 + 50 = 150 tokens against a limit of 100, so the step has to
  // send. This new record has 40 + 40 = 80, which fits and agrees with the usage reported beside
  // it.
  ws::WorkProviderSearchEvidenceV1 small = search_record(sources(1), "2");
  small.actual_input_tokens = 40;
  small.actual_output_tokens = 40;
  port->searches.push_back(performed(small, {80, 10, 1}));
  EXPECT_TRUE(admitted(run_step(run, step_for("lisbon hotel prices", {100, 100'000, 10, 600, 2}))));
  EXPECT_EQ(port->queries.size(), 2u);
  // Another run never reuses, and a search with public context never looks.
  port->searches.push_back(performed(search_record(sources(1), "3")));
  EXPECT_TRUE(admitted(run_step(new_run(), step_for("lisbon hotel prices"))));
  // The run already has an entry for these very words, so the fourth query below shows that
  // context alone keeps the step from looking.
  WebSearchStep with_context = step_for("lisbon hotel prices");
  with_context.public_context.push_back({"Trip", "June in Lisbon", pt::SearchContextKind::Note});
  port->searches.push_back(performed(search_record(sources(1), "4")));
  EXPECT_TRUE(admitted(run_step(run, std::move(with_context))));
  EXPECT_EQ(port->queries.size(), 4u);
}

TEST_F(WebSearchRig, SimilarSearchesAreJudgedAtMostTwicePerStep) {
  const auto run = new_run();
  // Three completed searches, each sharing every term of the fourth but one.
  for (const auto& [query, tag] : std::vector<std::pair<std::string, std::string>>{
           {"lisbon hotel prices june", "a"}, {"lisbon hotel prices july", "b"}, {"lisbon hotel prices may", "c"}}) {
    port->searches.push_back(performed(search_record(sources(1), tag)));
    ASSERT_TRUE(admitted(run_step(run, step_for(query))));
  }
  // While the three were being filled in, they were similar to each other too: july and june share
  // three of four terms. The port had no decision queued, so they were sent, but the asks were
  // recorded and must not count below.
  port->judged_earlier.clear();
  // No twice: a third candidate is never judged, and the search goes out.
  port->same = {pt::SearchJudgement{false, {10, 5, 1}}, pt::SearchJudgement{false, {10, 5, 1}}};
  port->searches.push_back(performed(search_record(sources(1), "d")));
  const WebSearchOutcome sent = run_step(run, step_for("lisbon hotel prices"));
  ASSERT_TRUE(admitted(sent));
  ASSERT_EQ(port->judged_earlier.size(), 2u);
  // Equal overlap: the later entry first.
  EXPECT_EQ(port->judged_earlier[0], "lisbon hotel prices may");
  EXPECT_EQ(port->judged_earlier[1], "lisbon hotel prices july");
  EXPECT_EQ(admitted(sent)->record.response_id, "resp_d");
  // The search and both judgments add up: 150 + 10 + 10 tokens, 2'000 + 5 + 5 cost and 1 + 1 + 1
  // operations.
  EXPECT_EQ(admitted(sent)->usage, (wl::StepUsage{170, 2'010, 3, false}));
  EXPECT_NE(std::ranges::find(lines, "work: phase=search reuse=none checks=2 waited=false elapsed_ms=0"), lines.end());

  // Yes: the candidate's record, with the judgment's usage and the record's tokens.
  port->judged_earlier.clear();
  port->same = {pt::SearchJudgement{true, {10, 5, 1}}};
  // All three terms of the plain "lisbon hotel prices" are in this query, an overlap of 1, while
  // the entries with a month share three of four, 0.75. The plain one is judged first and its yes
  // ends the judging.
  const WebSearchOutcome reused = run_step(run, step_for("lisbon hotel prices august"));
  ASSERT_TRUE(admitted(reused));
  EXPECT_EQ(admitted(reused)->record.response_id, "resp_d");
  // 10 tokens for the judgment and 150 from the record, but only the judgment's cost of 5, as the
  // first search already paid its own.
  EXPECT_EQ(admitted(reused)->usage, (wl::StepUsage{160, 5, 2, false}));
  EXPECT_NE(std::ranges::find(lines, "work: phase=search reuse=similar checks=1 waited=false elapsed_ms=0"),
            lines.end());

  // A "site:" query is never offered a record without a source on that site or below it.
  port->judged_earlier.clear();
  port->searches.push_back(performed(search_record({"https://www.booking.example/lisbon"}, "e")));
  // The words match earlier searches fully, but their sources are on hotels0.example, so the step
  // searches without asking for a judgment.
  EXPECT_TRUE(admitted(run_step(run, step_for("site:travel.example lisbon hotel prices"))));
  EXPECT_TRUE(port->judged_earlier.empty());
  // A source on a subdomain of the named site counts as the site's.
  port->searches.push_back(performed(search_record({"https://www.travel.example/hostels"}, "f")));
  ASSERT_TRUE(admitted(run_step(run, step_for("cheap lisbon hostels"))));
  port->judged_earlier.clear();
  port->same = {pt::SearchJudgement{true, {10, 5, 1}}};
  // No search is queued here. If the step did not reuse the record, the port would refuse and the
  // outcome would not be admitted.
  const WebSearchOutcome on_site = run_step(run, step_for("site:travel.example lisbon hostels"));
  ASSERT_TRUE(admitted(on_site));
  EXPECT_EQ(port->judged_earlier, (std::vector<std::string>{"cheap lisbon hostels"}));
  EXPECT_EQ(admitted(on_site)->record.response_id, "resp_f");

  // Less than 0.6 of the smaller set of terms in common is not similar: nothing is judged.
  port->judged_earlier.clear();
  port->searches.push_back(performed(search_record(sources(1), "g")));
  // "lisbon" is the one term shared with the earlier searches: one of three, about 0.33.
  const WebSearchOutcome apart = run_step(run, step_for("lisbon tram tickets"));
  ASSERT_TRUE(admitted(apart));
  EXPECT_EQ(admitted(apart)->record.response_id, "resp_g");
  EXPECT_TRUE(port->judged_earlier.empty());

  // A judgment that spent past the step's limits leaves nothing to search with: refused, each counter at most its
  // limit, and no search sent.
  port->judged_earlier.clear();
  port->same = {pt::SearchJudgement{false, {150, 5, 1}}};
  const std::size_t searched = port->queries.size();
  const WebSearchOutcome spent = run_step(run, step_for("lisbon hotel prices october", {100, 100'000, 10, 600, 2}));
  ASSERT_TRUE(ended(spent));
  // The judgment used 150 tokens against a limit of 100, so tokens are reported as 100, while the
  // cost of 5 and the one operation are under their limits and stay as they are.
  EXPECT_EQ(*ended(spent), (web_search::Ended{kSearchRefused, kSearchOverBudget, {100, 5, 1, false}}));
  EXPECT_EQ(port->judged_earlier.size(), 1u);
  EXPECT_EQ(port->queries.size(), searched);
}

// A judgment can only add a choice to a search that already has its record. Positions count from
// 1, and the choice keeps the order the port gave.
TEST_F(WebSearchRig, SourceJudgmentChoosesSourcesOrLeavesThemAll) {
  struct Case {
    std::string name;
    std::size_t sources = 3;
    std::optional<ws::WorkPublicSearchRanking> ranking;
    std::optional<std::vector<std::uint16_t>> selection;
    wl::StepUsage usage;
    bool interrupted = false;
    int ranked = 1;
    rt::WorkExecutionLimits limits{10'000, 100'000, 10, 600, 2};
    // The run's deadline passes while the provider answers, too late for a judgment.
    bool late = false;
  };
  // A valid judgment adds its usage: 150 + 10 tokens, 2'000 + 5 cost, two operations. A choice
  // with position 0, a position past the count or a repeat is dropped whole but still charged.
  // Usage that cannot stand interrupts the step: tokens with no operation, a reservation of
  // nothing, or 9'851 tokens when 10'000 - 150 leaves 9'850. With one source, no operation left or
  // the deadline passed, the port is not asked and the record is admitted without a choice.
  const std::vector<Case> cases = {
      {"one source", 1, ws::WorkPublicSearchRanking{{1}, {10, 5, 1}}, {}, {150, 2'000, 1}, false, 0},
      {"no decision", 3, std::nullopt, {}, {150, 2'000, 1}},
      {"a selection",
       3,
       ws::WorkPublicSearchRanking{{3, 1}, {10, 5, 1}},
       std::vector<std::uint16_t>{3, 1},
       {160, 2'005, 2}},
      {"position 0", 3, ws::WorkPublicSearchRanking{{0}, {10, 5, 1}}, {}, {160, 2'005, 2}},
      {"beyond the count", 3, ws::WorkPublicSearchRanking{{4}, {10, 5, 1}}, {}, {160, 2'005, 2}},
      {"repeated", 3, ws::WorkPublicSearchRanking{{2, 2}, {10, 5, 1}}, {}, {160, 2'005, 2}},
      {"tokens without an operation", 3, ws::WorkPublicSearchRanking{{1}, {10, 0, 0}}, {}, {150, 2'000, 1}, true},
      {"charged with nothing",
       3,
       ws::WorkPublicSearchRanking{{1}, {0, 0, 0, rt::WorkUsageAccounting::ConservativeReservation}},
       {},
       {150, 2'000, 1},
       true},
      {"over the remaining limits", 3, ws::WorkPublicSearchRanking{{1}, {9'851, 5, 1}}, {}, {150, 2'000, 1}, true},
      {"no operation left to judge with",
       3,
       ws::WorkPublicSearchRanking{{1}, {10, 5, 1}},
       {},
       {150, 2'000, 1},
       false,
       0,
       {10'000, 100'000, 1, 600, 2}},
      {"the deadline passed",
       3,
       ws::WorkPublicSearchRanking{{1}, {10, 5, 1}},
       {},
       {150, 2'000, 1},
       false,
       0,
       {10'000, 100'000, 10, 600, 2},
       true},
  };
  port->clock = &clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port->ranking = c.ranking;
    port->ranked = 0;
    port->takes = c.late ? 1'000ms : 0ms;
    // Set from the current time because the clock carries on from case to case. The search takes
    // exactly the 1'000 ms up to the deadline, so its answer is there but no time is left to
    // judge.
    control->deadline = c.late ? clock.now() + 1'000ms : nomvel::platform::Clock::time_point::max();
    port->searches.push_back(performed(search_record(sources(c.sources))));
    const WebSearchOutcome outcome = run_step(new_run(), step_for("lisbon hotel prices", c.limits));
    EXPECT_EQ(port->ranked, c.ranked);
    if (c.interrupted) {
      ASSERT_TRUE(ended(outcome));
      // These cases check the kind of ending alone, so the usage listed for them is not compared.
      EXPECT_EQ(ended(outcome)->kind, kSearchInterrupted);
      continue;
    }
    ASSERT_TRUE(admitted(outcome));
    EXPECT_EQ(admitted(outcome)->selection, c.selection);
    EXPECT_EQ(admitted(outcome)->usage, c.usage);
  }
}

TEST_F(WebSearchRig, AStoppedRunEndsTheSearchWithoutWaitingForTheProvider) {
  const auto run = new_run();
  port->hang = true;
  Running running = start(run, step_for("lisbon hotel prices"));
  // The stop watch looks every 5 s unless a change wakes it. The stop is set at 3'000 ms, goes
  // unseen at 4'900 ms and ends the step at 5'000 ms.
  advance(3'000ms);
  control->cause = wl::kStopByPerson;
  advance(1'900ms);
  EXPECT_FALSE(*running.outcome);
  advance(100ms);
  ASSERT_TRUE(*running.outcome && ended(**running.outcome));
  EXPECT_EQ(ended(**running.outcome)->kind, kSearchInterrupted);
  // The hanging port call was dropped with the step, not left waiting behind it.
  EXPECT_EQ(port->dropped, 1);

  // Already stopped, or past the deadline: nothing is sent.
  port->queries.clear();
  // The cause is still the person's stop, so this new run is stopped when it first confirms
  // itself.
  const WebSearchOutcome stopped = run_step(new_run(), step_for("lisbon hotel prices"));
  ASSERT_TRUE(ended(stopped));
  EXPECT_EQ(ended(stopped)->kind, kSearchStoppedBeforeSending);
  control->cause = wl::kRunGoesOn;
  // A deadline equal to the current time already counts as passed.
  control->deadline = clock.now();
  const WebSearchOutcome late = run_step(new_run(), step_for("lisbon hotel prices"));
  ASSERT_TRUE(ended(late));
  EXPECT_EQ(ended(late)->kind, kSearchStoppedBeforeSending);
  EXPECT_TRUE(port->queries.empty());

  // The deadline passing while the provider answers interrupts the search too.
  control->deadline = clock.now() + 2s;
  Running timed = start(new_run(), step_for("lisbon hotel prices"));
  // Two seconds are short of the watch's five, so the deadline itself ends this search.
  advance(2'000ms);
  ASSERT_TRUE(*timed.outcome && ended(**timed.outcome));
  EXPECT_EQ(ended(**timed.outcome)->kind, kSearchInterrupted);
}

TEST_F(WebSearchRig, AChangeOfTheWorkWakesTheStopWatchAtOnce) {
  const ids::WorkId work = ids::WorkId::generate();
  control->work = work;
  port->hang = true;
  Running running = start(new_run(), step_for("lisbon hotel prices"));
  // Just one second has passed and the clock does not move again, so the watch's own 5 s cannot be
  // what ends the step below.
  advance(1'000ms);
  // A change while the run goes on only re-arms the watch.
  nomvel::app::work::notify_work_change(work);
  settle();
  EXPECT_FALSE(*running.outcome);
  control->cause = wl::kStopByPerson;
  nomvel::app::work::notify_work_change(work);
  settle();
  ASSERT_TRUE(*running.outcome && ended(**running.outcome));
  EXPECT_EQ(ended(**running.outcome)->kind, kSearchInterrupted);
  EXPECT_EQ(port->dropped, 1);
}

TEST_F(WebSearchRig, AStopOrTheDeadlineWhileJudgingSourcesInterruptsTheStep) {
  struct Case {
    std::string name;
    bool stop = false;
  };
  for (const Case& c : std::vector<Case>{{"stopped", true}, {"deadline", false}}) {
    SCOPED_TRACE(c.name);
    control->cause = wl::kRunGoesOn;
    // Each case leaves one way to end: a stop without a deadline, or a deadline without a stop.
    control->deadline = c.stop ? nomvel::platform::Clock::time_point::max() : clock.now() + 3s;
    port->judge_hang = true;
    port->ranking = ws::WorkPublicSearchRanking{{1}, {10, 5, 1}};
    port->searches.push_back(performed(search_record(sources(3))));
    Running running = start(new_run(), step_for("lisbon hotel prices"));
    // The search was answered without a wait, so start() returns with the step already hanging in
    // the judgment.
    EXPECT_EQ(port->ranked, 1);
    if (c.stop) control->cause = wl::kStopByPerson;
    // Short of both the 3 s deadline and the 5 s watch; the next move brings the total to 5 s and
    // covers either case.
    advance(2'000ms);
    EXPECT_FALSE(*running.outcome);
    advance(3'000ms);
    ASSERT_TRUE(*running.outcome && ended(**running.outcome));
    EXPECT_EQ(ended(**running.outcome)->kind, kSearchInterrupted);
    // What the search spent stays charged to the step.
    EXPECT_EQ(ended(**running.outcome)->usage, (wl::StepUsage{150, 2'000, 1, false}));
    port->ranked = 0;
  }
}

TEST_F(WebSearchRig, ConfirmingTheRunRetriesABusyStoreUntilTheDeadline) {
  // Seven refusals, after which the empty queue lets the eighth ask succeed.
  for (int i = 0; i < 7; ++i) control->answers.push_back(std::unexpected(WorkRefusal::Capacity));
  port->searches.push_back(performed(search_record(sources(1))));
  const auto started = clock.now();
  EXPECT_TRUE(admitted(run_step(new_run(), step_for("lisbon hotel prices"))));
  std::vector<std::chrono::milliseconds> pauses;
  // Stops at the eighth ask, since later confirmations by the running step are no retries; the
  // size check keeps a shorter list from being read past its end.
  for (std::size_t i = 1; i < 8 && i < control->asked.size(); ++i) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(control->asked[i] - control->asked[i - 1]));
  }
  EXPECT_EQ(control->asked.front(), started);
  // The pause doubles from 25 ms up to 400 ms and stays there. Each is a multiple of the 25 ms by
  // which run_step moves the clock, so the measured gaps are exact.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{25ms, 50ms, 100ms, 200ms, 400ms, 400ms, 400ms}));

  // A pause that would end after the deadline is not taken: the store's refusal ends the step before sending.
  control->asked.clear();
  // The pauses of 25 and 50 ms end at 75 ms. The next, 100 ms, would end at 175 ms, past the
  // deadline, so there are three asks.
  control->deadline = clock.now() + 100ms;
  for (int i = 0; i < 7; ++i) control->answers.push_back(std::unexpected(WorkRefusal::Capacity));
  const WebSearchOutcome busy = run_step(new_run(), step_for("lisbon hotel prices"));
  // Any other kind of outcome turns into Invalid, so the comparison fails instead of std::get
  // throwing.
  EXPECT_EQ(std::get_if<web_search::NotRun>(&busy) ? std::get<web_search::NotRun>(busy).failure : WorkRefusal::Invalid,
            WorkRefusal::Capacity);
  EXPECT_EQ(control->asked.size(), 3u);
  // Replaces the refusals left over from above. NotFound is not retried: a second ask would find
  // the queue empty, succeed and let the step go on.
  control->answers = {std::unexpected(WorkRefusal::NotFound)};
  control->deadline = nomvel::platform::Clock::time_point::max();
  const WebSearchOutcome gone = run_step(new_run(), step_for("lisbon hotel prices"));
  ASSERT_TRUE(std::holds_alternative<web_search::NotRun>(gone));
  EXPECT_EQ(std::get<web_search::NotRun>(gone).failure, WorkRefusal::NotFound);
}

TEST_F(WebSearchRig, TheReuseTableIsBounded) {
  const ws::WorkPublicSearchScope request{ws::WorkSearchProvider::OpenAi, std::string(kModel), "lisbon hotel prices"};
  const auto terms = pt::search_query_terms(request.query);
  // Puts one finished search into the table: the claim must be New, and its sequence tells the
  // table which entry the record belongs to.
  const auto complete = [&](const SearchRunKey& key, std::string query) {
    ws::WorkPublicSearchScope asked = request;
    asked.query = std::move(query);
    auto claim = cache.claim_search_reuse(key, asked, pt::search_query_terms(asked.query), {}, false);
    auto* fresh = std::get_if<search_reuse::New>(&claim);
    ASSERT_TRUE(fresh);
    cache.store_search_result(key, fresh->sequence, search_record(sources(1)), ids::WorkArtifactId::generate());
  };
  // A ninth run drops the oldest run with its entries.
  for (std::uint64_t run = 0; run < 9; ++run) complete({run, 0, 0, 0}, "lisbon hotel prices");
  EXPECT_EQ(cache.run_rows(), kSearchReuseRuns);
  EXPECT_EQ(cache.entries({0, 0, 0, 0}), 0u);
  EXPECT_EQ(cache.entries({8, 0, 0, 0}), 1u);

  // Room is made from completed entries only.
  const SearchRunKey full{42, 0, 0, 0};
  std::vector<SearchReuseClaim> held;
  // This claim is kept, so its entry stays in flight. It is the oldest of the 64 and would be the
  // first to go if age alone decided.
  held.push_back(cache.claim_search_reuse(full, request, terms, {}, false));
  for (int i = 1; i < 64; ++i) complete(full, "query number " + std::to_string(i));
  EXPECT_EQ(cache.entries(full), 64u);
  // The table is full, so this drops the oldest completed entry, "query number 1", as the lookups
  // below show, and passes over the older one in flight.
  complete(full, "one more query");
  EXPECT_EQ(cache.entries(full), 64u);
  EXPECT_TRUE(
      std::holds_alternative<search_reuse::InFlight>(cache.claim_search_reuse(full, request, terms, {}, false)));
  ws::WorkPublicSearchScope oldest = request;
  oldest.query = "query number 1";
  EXPECT_TRUE(std::holds_alternative<search_reuse::New>(
      cache.claim_search_reuse(full, oldest, pt::search_query_terms(oldest.query), {}, false)));

  // A sender that gives up wakes its waiters, and the next lookup drops its entry.
  auto signal = std::get<search_reuse::InFlight>(cache.claim_search_reuse(full, request, terms, {}, false)).signal;
  bool woke = false;
  asio::co_spawn(
      io,
      [](std::shared_ptr<wl::StepGate> gate, bool* done) -> asio::awaitable<void> {
        const wl::StepGatePermit passed = co_await gate->acquire(1);
        *done = true;
      }(signal, &woke),
      asio::detached);
  settle();
  EXPECT_FALSE(woke);
  // Destroying the New claim is the giving up. The waiter resumes on the io_context, so it has not
  // run until settle().
  held.clear();
  settle();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(std::holds_alternative<search_reuse::New>(cache.claim_search_reuse(full, request, terms, {}, false)));

  // A completed entry lasts 1,800 seconds from its completion.
  const SearchRunKey timed{77, 0, 0, 0};
  complete(timed, "lisbon hotel prices");
  // One second before the expiry the record is still offered. That lookup does not renew it: one
  // second later, at exactly the expiry, the entry is gone.
  clock.advance(kSearchReuseExpiry - 1s);
  EXPECT_TRUE(std::holds_alternative<search_reuse::Same>(cache.claim_search_reuse(timed, request, terms, {}, false)));
  clock.advance(1s);
  EXPECT_TRUE(std::holds_alternative<search_reuse::New>(cache.claim_search_reuse(timed, request, terms, {}, false)));
}

TEST_F(WebSearchRig, AStepDroppedInFlightLetsItsWaiterSearch) {
  const auto run = new_run();
  port->hang = true;
  Running first = start(run, step_for("lisbon hotel prices"));
  Running second = start(run, step_for("hotel prices lisbon"));
  EXPECT_EQ(port->queries.size(), 1u);
  // The first search is already inside its endless wait, so this affects the next one alone. The
  // answer must be queued before the drop, because the settle() after it runs the second step to
  // its end.
  port->hang = false;
  port->searches.push_back(performed(search_record(sources(1))));
  first.drop->emit(asio::cancellation_type::terminal);
  settle();
  // Counts the first search alone; the second passed its waits and ended normally.
  EXPECT_EQ(port->dropped, 1);
  ASSERT_TRUE(*second.outcome && admitted(**second.outcome));
  // The waiter got no record from the dropped step, so it sent its own query.
  EXPECT_EQ(port->queries.size(), 2u);
}

// The hands' search task over the same step: what the step's outcome is stored from.
TEST_F(WebSearchRig, TheSearchTaskOfAHandsStepGivesWhatItsOutcomeIsStoredFrom) {
  const auto task = [&](WebSearchStep step, std::optional<wl::HandUsage> page) {
    std::optional<wl::StepTaskResult> result;
    // The completion handler writes to this call's local `result`, so the step has to end within
    // the 400 moves below, before the lambda returns.
    asio::co_spawn(io, wl::run_search_step_task<ManualTimer>(new_run(), std::move(step), page),
                   [&](std::exception_ptr, wl::StepTaskResult answered) { result = std::move(answered); });
    for (int i = 0; i < 400 && !result; ++i) advance(25ms);
    EXPECT_TRUE(result.has_value());
    return result.value_or(wl::StepTaskResult{});
  };
  const auto search_end = [](const wl::StepTaskResult& result) {
    const auto* end = std::get_if<wl::SearchStepEnd>(&result.end);
    EXPECT_NE(end, nullptr);
    return end ? *end : wl::SearchStepEnd{};
  };

  // The store could not confirm the run: nothing is sent, and the step fails with its fixed words.
  control->answers.push_back(std::unexpected(WorkRefusal::Unavailable));
  // The page's usage is passed in, yet the result has none: a step that did not run reports no
  // usage at all, not zeros.
  const wl::StepTaskResult not_run = task(step_for("lisbon hotel prices"), wl::HandUsage{5, 6, 1, true});
  EXPECT_EQ(search_end(not_run).status, kSearchRefused);
  EXPECT_EQ(search_end(not_run).detail, std::string(wl::kSearchNotRunText));
  EXPECT_FALSE(not_run.usage.has_value());
  EXPECT_EQ(lines, std::vector<std::string>{"work: phase=search refused=not_run cause=Unavailable"});

  // A refusal's sentence is its words; nothing was spent.
  const wl::StepTaskResult refused = task(step_for("lisbon hotel prices; porto train times"), std::nullopt);
  EXPECT_EQ(search_end(refused).status, kSearchRefused);
  EXPECT_EQ(search_end(refused).detail, std::string(kOneQuestionPerSearch));
  EXPECT_EQ(refused.usage, (wl::HandUsage{0, 0, 0, false}));

  // A search that ran cites its record; the page task before it adds its tokens, cost and charged flag.
  port->searches.push_back(performed(search_record(sources(1)), {150, 2'000, 1}));
  const wl::StepTaskResult ran = task(step_for("lisbon hotel prices"), wl::HandUsage{5, 6, 3, false});
  EXPECT_EQ(search_end(ran).status, kSearchAdmitted);
  EXPECT_TRUE(search_end(ran).record.has_value());
  EXPECT_FALSE(search_end(ran).detail.has_value());
  // 150 + 5 tokens and 2'000 + 6 cost. The third number stays the search's 1 and does not take in
  // the page's 3, and the charged flag is set although the page's was not.
  EXPECT_EQ(ran.usage, (wl::HandUsage{155, 2'006, 1, true}));

  // Cut off while the provider answers: stopped, and it may have been charged.
  port->hang = true;
  control->deadline = clock.now() + 2s;
  const wl::StepTaskResult interrupted = task(step_for("porto train times"), std::nullopt);
  EXPECT_EQ(search_end(interrupted).status, kSearchInterrupted);
  // No usage came back from the dropped call, so the counters are zero and the flag alone records
  // the possible charge.
  EXPECT_EQ(interrupted.usage, (wl::HandUsage{0, 0, 0, true}));
}

}  // namespace web_search_step_test
