/*
 * Drives read_part_pages from start to finish against a run that answers from scripts, and checks
 * what the reads returned, launched, noted and recorded. A test fills the queues and maps of
 * ScriptedRun, calls Rig::read_pages, which runs the coroutine on its own io_context until no work
 * is left, and then looks at the vectors the run kept. The queues are consumed in call order, so a
 * script has to be complete before the reads begin. Other tests call the deciding functions for
 * retries, budgets, redirects and task preparation directly with a table of rows. The re-check
 * registry is reached through a free function and outlives a rig, so tests that touch it hold
 * guards and compare sizes relative to what they found.
 */
#include "nomvel/app/work_agent_reads/page_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/core/registrable_domain.hpp"
#include "support/work_run_seams.hpp"

namespace page_reads_test {

using namespace nomvel::app::work_agent_reads;
namespace wl = nomvel::app::work_lead;
namespace ids = nomvel::core::work::ids;
namespace sk = nomvel::core::work::runtime::step_kind;
namespace rt = nomvel::core::work::runtime;

// A read without a goal: the second field of the step stays empty, and that absence is what the
// tests mean by a plain read.
HandStepRequest read(std::string url) { return sk::Read{std::move(url), std::nullopt, std::nullopt}; }
// The same step kind as a plain read, but with a goal. The tests depend on the goal being present,
// not on its wording.
HandStepRequest browse(std::string url) {
  return sk::Read{std::move(url), std::string("find the price"), std::nullopt};
}
HandStepRequest discover() { return sk::Discover{"shops", std::nullopt}; }

// The outcome has to be marked as measured: fit_outcome_to_budget replaces an unmeasured one with
// the over-budget failure unless it was stopped, so a plain success would otherwise arrive as a
// failure.
PageOutcome done() {
  PageOutcome outcome;
  outcome.measured = true;
  return outcome;
}
// Builds on done() so that the outcome stays measured and its operations count. The default of 2
// fits the rigs that leave the limits alone; tests that calculate what is left pass their own
// number.
PageOutcome not_ready(std::uint32_t operations = 2) {
  PageOutcome outcome = done();
  outcome.failure = std::string(kPageNotReadyText);
  outcome.usage.operations = operations;
  return outcome;
}
// A successful page that ended at another address. It carries no failure, so it exercises the
// redirect path and not the second attempt.
PageOutcome redirected(std::string target) {
  PageOutcome outcome = done();
  outcome.final_address = std::move(target);
  return outcome;
}

// The run around the reads, scripted: page tasks answer from a queue per address and yield a few times so that the
// pages of a batch overlap; every store operation answers from its script and everything the reads mark is kept.
struct ScriptedRun final : PageReadRun {
  // The Work as stored, and the failures of the next reads of it (nothing: the read gives `work`).
  rt::WorkRuntimeProjection work;
  // An empty queue lets a read succeed, and so does an empty entry. {nullopt, 5} therefore means
  // that the first read gives the Work and the second fails with code 5.
  std::deque<std::optional<std::uint8_t>> work_read_failures;
  int work_reads = 0;
  // Fresh ids for each rig keep its re-checks apart from those of other rigs in the shared
  // registry. The site is left blank here; a test that registers a re-check itself copies the key
  // and fills it in.
  DurableRecheck key{
      ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkId::generate(), {1, 2}, ""};
  std::string objective = "compare two shops";
  std::vector<nomvel::app::work_runtime::UserDecision> decisions;
  work_run_seams::FakeSiteNames names;
  std::set<std::string> address_list, second_sites;
  std::map<std::string, std::string> known_app, known_start;
  // Three cases have to stay distinct: a site not in the map answers 0, a number answers itself,
  // and a present but empty value answers that no hint could be given.
  std::map<std::string, std::optional<std::uint8_t>> hints;  // site -> hint; absent reads as signed out
  std::deque<TopUpAnswer> top_ups;
  // Called while the top-up question is being answered, so a test can raise the limits at the
  // moment the person would.
  std::function<void(PartHands&)> on_top_up;
  int top_up_questions = 0;
  wl::SiteAccessRules rules;
  std::vector<std::pair<std::string, std::size_t>> site_outcomes;  // host, state index
  std::deque<bool> admissions;
  std::deque<std::uint8_t> begin_refusals;  // per begin call; 9 begins
  std::deque<std::optional<std::uint8_t>> settle_refusals;
  // One entry is used up per attempt at an address. Once the queue is empty the page succeeds, so
  // a single not_ready() means a first attempt that fails and a second that works.
  std::map<std::string, std::deque<PageOutcome>> outcomes;
  std::vector<PageOutcome> settled;
  std::map<std::string, std::uint8_t> recorded_codes;  // url -> recorded outcome code, default 5
  std::deque<wl::seams::OpenStepsWait> open_waits;
  int open_step_waits = 0;

  std::vector<PageTaskRequest> tasks;
  // begun pairs a step id with its address so that finish_step_outcome, which is given just the
  // id, can name the page it records.
  std::vector<std::pair<ids::WorkStepId, std::string>> page_steps, begun;
  std::vector<ids::WorkStepId> session_steps;
  // One entry per begin call, refused calls included.
  std::vector<std::optional<SiteSessionGrant>> begun_grants;
  std::vector<std::string> recorded;
  std::vector<PageReadEvent> events;
  std::vector<std::uint8_t> statuses;
  std::vector<std::string> lines;
  int running = 0;
  int most_running = 0;
  // Pages whose task waits until it is dropped, and the run ending while the reads wait for them.
  std::set<std::string> hanging;
  int dropped = 0;
  // When set, waiting for a finished page fails with this code, which stands for the run ending
  // while pages are still in flight.
  std::optional<std::uint8_t> attend_failure;

  asio::awaitable<std::expected<rt::WorkRuntimeProjection, std::uint8_t>> read_work_record() override {
    // Counted before the scripted failure is looked at, so work_reads includes reads that failed.
    ++work_reads;
    std::optional<std::uint8_t> failure;
    if (!work_read_failures.empty()) {
      failure = work_read_failures.front();
      work_read_failures.pop_front();
    }
    if (failure) co_return std::unexpected(*failure);
    co_return work;
  }
  DurableRecheck recheck_key() override { return key; }
  std::string objective_text() override { return objective; }
  std::vector<nomvel::app::work_runtime::UserDecision> user_decisions() override { return decisions; }
  wl::seams::SiteNames& site_names() override { return names; }
  void apply_job_board_default(PageRead&) override {}
  std::optional<std::string> job_board_instruction(std::string_view address) override {
    if (address.find("jobs.example") != std::string_view::npos) return "List every opening.";
    return std::nullopt;
  }
  bool in_run_address_list(std::string_view a) override { return address_list.contains(std::string(a)); }
  std::optional<std::string> known_app_web_address(std::string_view a) override { return find(known_app, a); }
  std::optional<std::string> known_site_start_address(std::string_view a) override { return find(known_start, a); }
  bool in_second_site_list(std::string_view site) override { return second_sites.contains(std::string(site)); }
  // The callback runs before the answer is taken from the queue, so by the time the caller sees
  // Raised the limits in hands may already have changed. Without a scripted answer the question
  // returns a default TopUpAnswer.
  asio::awaitable<TopUpAnswer> ask_budget_top_up(PartHands& hands) override {
    ++top_up_questions;
    if (on_top_up) on_top_up(hands);
    if (top_ups.empty()) co_return TopUpAnswer{};
    TopUpAnswer answer = top_ups.front();
    top_ups.pop_front();
    co_return answer;
  }
  asio::awaitable<std::optional<std::uint8_t>> signed_in_hint(std::string_view site) override {
    const auto found = hints.find(std::string(site));
    co_return found == hints.end() ? std::optional<std::uint8_t>(0) : found->second;
  }
  wl::SiteAccessRules& site_rules() override { return rules; }
  // Keeps the index of the state's alternative and writes a note of its own for a refusal, so a
  // test can tell from the notes that the refusal was reported here.
  void record_site_access_outcome(PartHands& hands, std::string_view host, const wl::SiteAccessState& state) override {
    site_outcomes.emplace_back(std::string(host), state.index());
    if (std::holds_alternative<wl::SiteNoGrant>(state)) wl::push_hand_note(hands, "refused " + std::string(host));
  }
  std::string task_text() override { return "compare two shops"; }
  std::string context_text() override { return "context"; }
  std::uint8_t page_hops() override { return 4; }
  bool run_page_flag() override { return true; }
  void add_page_step(const ids::WorkStepId& step, std::string_view site) override {
    page_steps.emplace_back(step, std::string(site));
  }
  void add_session_step(const ids::WorkStepId& step) override { session_steps.push_back(step); }
  // Admits by default; a test scripts an entry just for the call it wants turned away.
  asio::awaitable<bool> admit_step(PartHands&) override {
    if (admissions.empty()) co_return true;
    const bool admitted = admissions.front();
    admissions.pop_front();
    co_return admitted;
  }
  asio::awaitable<std::expected<ids::WorkStepId, std::uint8_t>> begin_page_step(
      PartHands&, const PageRead& step, const std::optional<SiteSessionGrant>& grant) override {
    // Recorded ahead of the refusal check, so the grant of a begin that is turned away is kept as
    // well.
    begun_grants.push_back(grant);
    // 9 is this script's own mark for a begin that goes through. {9, 1} starts the first page and
    // refuses the second with code 1, and calls past the end of the script go through.
    const std::uint8_t refusal = begin_refusals.empty() ? 9 : begin_refusals.front();
    if (!begin_refusals.empty()) begin_refusals.pop_front();
    if (refusal != 9) co_return std::unexpected(refusal);
    const auto id = ids::WorkStepId::generate();
    begun.emplace_back(id, step.url);
    co_return id;
  }
  // Raises the caller's retry counter through the reference. Without a script it answers
  // DoNotRetry, so a test that reaches this wait unexpectedly ends instead of looping.
  asio::awaitable<wl::seams::OpenStepsWait> wait_open_steps(PartHands&, std::uint8_t& retries) override {
    ++open_step_waits;
    ++retries;
    wl::seams::OpenStepsWait wait{wl::seams::OpenStepsWait::Kind::DoNotRetry, 0};
    if (!open_waits.empty()) {
      wait = open_waits.front();
      open_waits.pop_front();
    }
    co_return wait;
  }
  asio::awaitable<std::expected<std::uint8_t, std::uint8_t>> finish_step_outcome(PartHands& hands,
                                                                                 const ids::WorkStepId& step,
                                                                                 const PageOutcome& outcome) override {
    // A second attempt runs under the step id of the first, so it resolves to the same address. A
    // step that was not begun here shows up as "?" in the recorded list.
    const auto page = std::ranges::find(begun, step, &std::pair<ids::WorkStepId, std::string>::first);
    const std::string url = page == begun.end() ? "?" : page->second;
    recorded.push_back(url + (outcome.failure ? " failed" : " done"));
    settled.push_back(outcome);
    // The part's usage grows here, when a page is settled, and not when its task returns. It is
    // also added before the scripted refusal, so a refused settle has already been counted.
    hands.usage.operations += outcome.usage.operations;
    // An empty entry in this queue lets that settle through, so a later settle can be refused on
    // its own.
    if (!settle_refusals.empty()) {
      const auto refusal = settle_refusals.front();
      settle_refusals.pop_front();
      if (refusal) co_return std::unexpected(*refusal);
    }
    const auto code = recorded_codes.find(url);
    co_return code == recorded_codes.end() ? kNoOutcome : code->second;
  }
  // The object itself is not used; it just has to be non-null, because the launch test checks that
  // the task received an exchange.
  std::shared_ptr<void> new_page_exchange() override { return std::make_shared<int>(0); }
  // The request is taken by value so that it lives in the coroutine's frame across the suspensions
  // below.
  asio::awaitable<PageOutcome> run_page_task(PageTaskRequest request) override {
    tasks.push_back(request);
    // Keeps the highest number of tasks that were inside this function together, which is how the
    // tests see how many pages overlapped.
    most_running = std::max(most_running, ++running);
    auto executor = co_await asio::this_coro::executor;
    if (hanging.contains(request.step.url)) {
      // A timer at the far end of its clock does not expire during a test, so the wait ends only
      // by cancellation. use_awaitable reports that as a system_error, which is counted as a
      // dropped page and thrown on so that the task still ends as cancelled.
      asio::steady_timer never(executor, asio::steady_timer::time_point::max());
      try {
        co_await never.async_wait(asio::use_awaitable);
      } catch (const std::system_error&) {
        ++dropped;
        throw;
      }
    }
    // Each post gives the other pages of the batch a turn. Without these suspensions a page could
    // finish before the next one started, and most_running would stay at 1 even for a batch of
    // three.
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    --running;
    // Indexing creates an empty queue for an address without a script, which then counts as
    // success. The reference is taken after the last suspension, so no other task runs while it is
    // held.
    auto& queue = outcomes[request.step.url];
    if (queue.empty()) co_return done();
    PageOutcome outcome = queue.front();
    queue.pop_front();
    co_return outcome;
  }
  asio::awaitable<std::expected<FinishedPage, std::uint8_t>> attend_page_read(PartHands&,
                                                                              NextFinishedPage next) override {
    // Fails without waiting for next(), so the pages in flight are left unfinished and it is up to
    // the reads to drop them.
    if (attend_failure) co_return std::unexpected(*attend_failure);
    co_return co_await next();
  }
  std::uint8_t address_class(std::string_view) override { return 1; }
  void emit_run_event(const PageReadEvent& event) override { events.push_back(event); }
  void set_run_status(std::uint8_t status) override { statuses.push_back(status); }
  void log(std::string_view line) override { lines.emplace_back(line); }

  // The maps compare by std::string, so the view is copied into a string for the lookup.
  static std::optional<std::string> find(const std::map<std::string, std::string>& map, std::string_view key) {
    const auto found = map.find(std::string(key));
    if (found == map.end()) return std::nullopt;
    return found->second;
  }
  // Addresses in the order the tasks started. Second attempts and followed redirects appear as
  // entries of their own, so one address can occur twice.
  std::vector<std::string> task_urls() const {
    std::vector<std::string> urls;
    for (const PageTaskRequest& task : tasks) urls.push_back(task.step.url);
    return urls;
  }
};

// Joins the part's hands to a scripted run. The default limits are wide enough that a test which
// is not about budgets does not meet one; budget tests narrow them before reading.
struct Rig {
  PartHands hands;
  std::shared_ptr<ScriptedRun> run = std::make_shared<ScriptedRun>();

  Rig() {
    // The first three numbers are tokens, cost in millionths of a dollar and operations, the same
    // order in which the budget tests set them.
    hands.limits = {1'000'000, 10'000'000, 1'000, 600, 4};
    hands.step_budget = 50;
  }
  // Returns once io.run() has nothing left to do, so the recordings are final when a test looks at
  // them. In the expected answers true goes with a failed store operation or an ended run, with
  // its code as the number; {false, 5} is the ordinary ending.
  HandStepAnswer read_pages(std::vector<HandStepRequest> steps) {
    // No test expects 99, so reads that never deliver an answer show up as a mismatch instead of
    // passing by chance.
    HandStepAnswer answer{true, 99};
    asio::io_context io;
    asio::co_spawn(io, read_part_pages(hands, run, std::move(steps)), [&](std::exception_ptr error, HandStepAnswer a) {
      // Rethrown inside the completion handler, an exception leaves through io.run() and reaches
      // the test.
      if (error) std::rethrow_exception(error);
      answer = a;
    });
    io.run();
    return answer;
  }
};

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

// ---- screening ----

TEST(PageReadsScreening, DiscoverStepsLeaveOneNoteAndEndHandled) {
  Rig rig;
  EXPECT_EQ(rig.read_pages({discover(), discover()}), (HandStepAnswer{false, 5}));
  // Two discover steps were passed in but a single note is expected, so the note is not repeated
  // per step.
  EXPECT_EQ(rig.hands.notes, std::vector<std::string>{std::string(kNativeDiscoveryNote)});
  EXPECT_TRUE(rig.run->tasks.empty());
}

TEST(PageReadsScreening, UnreadableDurableRecordEndsBeforeAnyPage) {
  Rig rig;
  // The 5 here is the store's failure code. It equals the number of the ordinary ending, so it is
  // the flag in {true, 5} that tells the two apart.
  rig.run->work_read_failures = {5};
  EXPECT_EQ(rig.read_pages({read("https://shop.example/a")}), (HandStepAnswer{true, 5}));
  EXPECT_TRUE(rig.run->tasks.empty());
}

// The Work as stored: an earlier run whose read of `address` asked for a sign-in, and the current run with its steps.
rt::WorkRuntimeProjection work_with_sign_in_need(const ids::WorkExecutionId& current, const std::string& address,
                                                 std::vector<rt::WorkStepFact> current_steps = {}) {
  // A failed read whose note asks for a sign-in, held by an earlier run, is what makes the site
  // count as closed. The current run comes second and carries just the steps the test passes in,
  // such as the person's answer to the reopen question.
  rt::WorkStepFact failed;
  failed.id = ids::WorkStepId::generate();
  failed.kind = sk::Read{address, std::nullopt, std::nullopt};
  failed.status = rt::WorkStepStatus::Failed;
  failed.note = "The page asked to sign in";
  rt::WorkRuntimeProjection work;
  work.executions.emplace_back();
  work.executions.back().id = ids::WorkExecutionId::generate();
  work.executions.back().steps = {failed};
  work.executions.emplace_back();
  work.executions.back().id = current;
  work.executions.back().steps = std::move(current_steps);
  return work;
}

// The question is built by reopen_site_question for the registrable site, closed.example, and not
// for the www host in the addresses, so that it matches the question the reads look for.
rt::WorkStepFact reopen_answer(std::string answer) {
  rt::WorkStepFact step;
  step.id = ids::WorkStepId::generate();
  step.kind = sk::Ask{reopen_site_question("closed.example"),
                      {"Open the page", "Not now"},
                      std::move(answer),
                      rt::WorkAskPurposeV1::Confirm};
  step.status = rt::WorkStepStatus::Succeeded;
  return step;
}

// Made by the same function the reads use, so a change of wording does not break the tests. The
// address in it is that of the earlier failed read, /orders, and not the page asked for now.
const std::string kClosedNote =
    unresolved_site_note({{}, "closed.example", "https://www.closed.example/orders", UnresolvedNeed::SignIn});

TEST(PageReadsScreening, UnregistrableAndClosedSitesAreDropped) {
  Rig rig;
  rig.run->work = work_with_sign_in_need(rig.run->key.execution, "https://www.closed.example/orders");
  // Three fates in one call: the first address has no registrable site and goes without a note,
  // the second belongs to the closed site and leaves kClosedNote, and the third is read.
  EXPECT_EQ(
      rig.read_pages({read("not an address"), read("https://www.closed.example/x"), read("https://shop.example/a")}),
      (HandStepAnswer{false, 5}));
  EXPECT_EQ(rig.run->task_urls(), std::vector<std::string>{"https://shop.example/a"});
  EXPECT_EQ(rig.hands.notes, std::vector<std::string>{kClosedNote});
}

TEST(PageReadsScreening, AClosedSiteOpensOnThePersonsRetryOrAGoalTheWorkNames) {
  using wr = nomvel::app::work_runtime::UserDecision;
  // The defaults describe a Work in which nothing was decided, so a row names just what differs.
  // opened has no default and has to be stated.
  struct Row {
    const char* name;
    HandStepRequest step;
    std::vector<rt::WorkStepFact> current_steps = {};
    bool current_run = true;
    std::string objective = "compare two shops";
    std::vector<wr> decisions = {};
    bool opened;
  };
  const std::string page = "https://www.closed.example/account";
  // A plain read gets in only by the person's answer "Open the page"; being named in the objective
  // does not help it. A goal also gets in when the objective or a decision names the site:
  // "Closed" matches the first label of closed.example whatever its case. "Not now" outweighs a
  // matching objective. The byte \xff is not valid UTF-8, so those decisions cannot be written and
  // the site stays closed although the objective names it.
  const std::vector<Row> rows = {
      {.name = "a plain read, nothing decided", .step = read(page), .opened = false},
      {.name = "a plain read the person asked to open again",
       .step = read(page),
       .current_steps = {reopen_answer("Open the page")},
       .opened = true},
      {.name = "a goal the person declined to reopen",
       .step = browse(page),
       .current_steps = {reopen_answer("Not now")},
       .objective = "check my closed orders",
       .opened = false},
      {.name = "a goal on a site the objective does not name", .step = browse(page), .opened = false},
      {.name = "a goal the objective names by the site's first label",
       .step = browse(page),
       .objective = "check my Closed orders",
       .opened = true},
      {.name = "a goal the person's decisions name",
       .step = browse(page),
       .decisions = {{"Which shop?", "the one at closed.example"}},
       .opened = true},
      {.name = "a plain read the objective names", .step = read(page), .objective = "closed.example", .opened = false},
      {.name = "a goal of a run the Work does not list",
       .step = browse(page),
       .current_run = false,
       .objective = "closed.example",
       .opened = true},
      {.name = "decisions that cannot be written",
       .step = browse(page),
       .objective = "closed.example",
       .decisions = {{"Which shop?", "\xff"}},
       .opened = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    // With current_run off, the stored run gets a fresh id, so the Work holds no run under the id
    // of the rig's key.
    rig.run->work = work_with_sign_in_need(row.current_run ? rig.run->key.execution : ids::WorkExecutionId::generate(),
                                           "https://www.closed.example/orders", row.current_steps);
    rig.run->objective = row.objective;
    rig.run->decisions = row.decisions;
    EXPECT_EQ(rig.read_pages({row.step}), (HandStepAnswer{false, 5}));
    // The first read screens the steps and the second is the fresh look taken for the closed site.
    // Both happen whether or not the site then opens.
    EXPECT_EQ(rig.run->work_reads, 2);
    EXPECT_EQ(rig.run->tasks.size(), row.opened ? 1u : 0u);
    // A site that stays closed leaves its note exactly once, and one that opens leaves none.
    EXPECT_EQ(std::ranges::count(rig.hands.notes, kClosedNote), row.opened ? 0 : 1);
  }
}

TEST(PageReadsScreening, ASiteIsRecheckedOncePerCallAndByOneRunAtATime) {
  const std::string page = "https://www.closed.example/account";
  {
    SCOPED_TRACE("twice in one call");
    Rig rig;
    rig.run->work = work_with_sign_in_need(rig.run->key.execution, "https://www.closed.example/orders",
                                           {reopen_answer("Open the page")});
    // Both pages belong to closed.example. The first uses the call's one re-check of that site and
    // is read; the second gets no other, so it is dropped with the note and the Work is read twice
    // in all, not three times.
    EXPECT_EQ(rig.read_pages({read(page), read(page + "/2")}), (HandStepAnswer{false, 5}));
    EXPECT_EQ(rig.run->task_urls(), std::vector<std::string>{page});
    EXPECT_EQ(rig.run->work_reads, 2);
    EXPECT_EQ(rig.hands.notes, std::vector<std::string>{kClosedNote});
  }
  {
    SCOPED_TRACE("another call of the same run holds the re-check");
    Rig rig;
    rig.run->work = work_with_sign_in_need(rig.run->key.execution, "https://www.closed.example/orders",
                                           {reopen_answer("Open the page")});
    // The same key the reads will build for this site, so registering it first makes their own
    // registration fail.
    DurableRecheck held = rig.run->key;
    held.site = "closed.example";
    // The registry may already hold entries, so the check at the end compares against this size
    // and not against zero.
    const std::size_t before = durable_recheck_registry().size();
    {
      // The guard holds the entry until the end of this block. While it lives, the page is dropped
      // after the screening read alone, which is why work_reads stays at 1.
      auto guard = register_durable_recheck(held);
      ASSERT_TRUE(guard.has_value());
      EXPECT_EQ(rig.read_pages({read(page)}), (HandStepAnswer{false, 5}));
      EXPECT_TRUE(rig.run->tasks.empty());
      EXPECT_EQ(rig.run->work_reads, 1);
    }
    // Once the reads return their own re-checks leave the registry.
    EXPECT_EQ(rig.read_pages({read(page)}), (HandStepAnswer{false, 5}));
    EXPECT_EQ(rig.run->task_urls(), std::vector<std::string>{page});
    EXPECT_EQ(durable_recheck_registry().size(), before);
  }
  {
    SCOPED_TRACE("64 re-checks in flight");
    Rig rig;
    rig.run->work = work_with_sign_in_need(rig.run->key.execution, "https://www.closed.example/orders",
                                           {reopen_answer("Open the page")});
    // The guards are kept in a vector because an entry leaves the registry with its guard; dropped
    // at once, they would not fill it.
    std::vector<DurableRecheckGuard> guards;
    // Counts from the current size, so the registry ends exactly at its limit and each
    // registration in the loop still finds room. The differing site names keep the entries from
    // colliding with each other and with closed.example.
    for (std::size_t i = durable_recheck_registry().size(); i < kDurableRechecksMax; ++i) {
      DurableRecheck other = rig.run->key;
      other.site = "busy" + std::to_string(i) + ".example";
      guards.push_back(*register_durable_recheck(other));
    }
    EXPECT_EQ(rig.read_pages({read(page)}), (HandStepAnswer{false, 5}));
    EXPECT_TRUE(rig.run->tasks.empty());
    EXPECT_EQ(rig.run->work_reads, 1);
  }
  {
    SCOPED_TRACE("the fresh read fails");
    Rig rig;
    rig.run->work = work_with_sign_in_need(rig.run->key.execution, "https://www.closed.example/orders");
    // The screening read succeeds and the fresh read for the closed site fails. That ends the
    // whole call: the shop.example page, listed first and not closed, is not launched either.
    rig.run->work_read_failures = {std::nullopt, 5};
    EXPECT_EQ(rig.read_pages({read("https://shop.example/a"), read(page)}), (HandStepAnswer{true, 5}));
    EXPECT_TRUE(rig.run->tasks.empty());
  }
}

TEST(PageReadsScreening, GoalAddressesFollowTheRunListAndKnownSites) {
  struct Case {
    std::string address;
    bool listed;
    std::string expected;
    bool selected;
  };
  // A known app address is replaced by its web address and a known start address takes the place
  // of a deep link, while the github.com address keeps its path although a start address is
  // scripted for it. selected follows the run's address list alone: the start.example row appears
  // twice and differs in nothing else.
  const std::vector<Case> cases{
      {"https://app.listed.example/", true, "https://web.listed.example/", true},
      {"https://start.example/deep", false, "https://start.example/", false},
      {"https://start.example/deep", true, "https://start.example/", true},
      {"https://github.com/org/repo", false, "https://github.com/org/repo", false},
      {"https://plain.example/p", false, "https://plain.example/p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Rig rig;
    if (c.listed) rig.run->address_list.insert(c.address);
    // The maps are the same in each case, so differences in the results come from the address and
    // the list.
    rig.run->known_app["https://app.listed.example/"] = "https://web.listed.example/";
    rig.run->known_start["https://start.example/deep"] = "https://start.example/";
    rig.run->known_start["https://github.com/org/repo"] = "https://github.com/";
    rig.read_pages({browse(c.address)});
    ASSERT_EQ(rig.run->tasks.size(), 1u);
    EXPECT_EQ(rig.run->tasks[0].step.url, c.expected);
    EXPECT_EQ(rig.run->tasks[0].flags.selected, c.selected);
  }
}

TEST(PageReadsScreening, PlainReadsTakeOnlyAStandingSession) {
  struct Case {
    std::string host;
    bool private_run;
    std::uint8_t decision;
    bool granted;
  };
  // A stored decision of Always is needed but not sufficient: a private run withholds the session,
  // and so does the host of the last row even in an ordinary run.
  const std::vector<Case> cases{
      {"shop.example", false, wl::kSiteDecisionAlways, true},
      {"shop.example", true, wl::kSiteDecisionAlways, false},
      {"shop.example", false, wl::kSiteDecisionNone, false},
      {"paypal.com", false, wl::kSiteDecisionAlways, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Rig rig;
    rig.run->rules.private_run = c.private_run;
    rig.run->rules.decisions.push_back({c.host, c.decision});
    rig.read_pages({read("https://" + c.host + "/p")});
    ASSERT_EQ(rig.run->tasks.size(), 1u);
    EXPECT_EQ(rig.run->tasks[0].grant.has_value(), c.granted);
    // The step is marked as a session step exactly when the task received a grant.
    EXPECT_EQ(rig.run->session_steps.size(), c.granted ? 1u : 0u);
  }
}

TEST(PageReadsScreening, SignedInHintDecidesWhetherTheGoalPageIsPutToThePerson) {
  struct Case {
    std::optional<std::uint8_t> hint;
    bool asked;
  };
  // Only a clear 0 skips the question. An empty hint is handled like 1 and 2, so not knowing leads
  // to asking.
  for (const Case c : {Case{1, true}, Case{2, true}, Case{std::nullopt, true}, Case{0, false}}) {
    Rig rig;
    rig.run->hints["shop.example"] = c.hint;
    rig.read_pages({browse("https://shop.example/a")});
    ASSERT_EQ(rig.run->tasks.size(), 1u);
    EXPECT_EQ(rig.run->tasks[0].flags.consent, c.asked);
    // The grant already travels with the task while the question to the person is still open; the
    // consent flag is what says that it has to be asked.
    EXPECT_EQ(rig.run->tasks[0].grant.has_value(), c.asked);
    // An outcome is recorded at this stage only if there is nothing to ask. Otherwise the access
    // is still undecided when the page starts.
    EXPECT_EQ(rig.run->site_outcomes.size(), c.asked ? 0u : 1u);
  }
}

TEST(PageReadsScreening, RefusedSiteIsReadWithoutTheSessionAfterItsNote) {
  Rig rig;
  // The stored refusal outweighs the signed-in hint set below. The page is still read, but without
  // a session, and its task is told that the person refused.
  rig.run->rules.decisions.push_back({"shop.example", wl::kSiteDecisionNever});
  rig.run->hints["shop.example"] = 1;
  rig.read_pages({browse("https://shop.example/a")});
  ASSERT_EQ(rig.run->tasks.size(), 1u);
  EXPECT_FALSE(rig.run->tasks[0].grant);
  EXPECT_TRUE(rig.run->tasks[0].flags.refused_by_person);
  EXPECT_EQ(rig.hands.notes, std::vector<std::string>{"refused shop.example"});
}

// ---- batches and budgets ----

TEST(PageReadsBatches, AtMostThreePagesAtOnceWithEvenShares) {
  Rig rig;
  // Five workers are allowed, yet three pages at most run together, so the batch size has a limit
  // of its own.
  rig.hands.limits.max_workers = 5;
  rig.hands.limits.operations = 10;
  std::vector<HandStepRequest> steps;
  for (int i = 0; i < 3; ++i) steps.push_back(read("https://shop.example/" + std::to_string(i)));
  EXPECT_EQ(rig.read_pages(steps), (HandStepAnswer{false, 5}));
  EXPECT_EQ(rig.run->most_running, 3);
  ASSERT_EQ(rig.run->tasks.size(), 3u);
  // Ten operations over three pages give 3 each with 1 left over, and the first page takes the
  // remainder: 4 + 3 + 3 = 10, so the shares add up to what was available.
  EXPECT_EQ(rig.run->tasks[0].budget.operations, 4u);
  EXPECT_EQ(rig.run->tasks[1].budget.operations, 3u);
  EXPECT_EQ(rig.run->tasks[2].budget.operations, 3u);
  EXPECT_EQ(rig.hands.steps_taken, 3u);
}

TEST(PageReadsBatches, SixReadsRunInTwoBatches) {
  Rig rig;
  rig.hands.limits.max_workers = 4;
  std::vector<HandStepRequest> steps;
  for (int i = 0; i < 6; ++i) steps.push_back(read("https://shop.example/" + std::to_string(i)));
  rig.read_pages(steps);
  // The worker limit of 4 does not widen a batch either; the six reads are all launched, but no
  // more than three overlap.
  EXPECT_EQ(rig.run->most_running, 3);
  EXPECT_EQ(rig.run->tasks.size(), 6u);
}

TEST(PageReadsBatches, GoalPageIsCappedAndRunsAlone) {
  Rig rig;
  rig.hands.limits = {900'000, 10'000'000, 1'000, 600, 4};
  rig.read_pages({browse("https://shop.example/a"), read("https://shop.example/b")});
  ASSERT_EQ(rig.run->tasks.size(), 2u);
  // The goal page does not receive all that is available: 600,000 of 900,000 tokens, half of the
  // cost and 160 of 1,000 operations.
  EXPECT_EQ(rig.run->tasks[0].budget.tokens, 600'000u);
  EXPECT_EQ(rig.run->tasks[0].budget.cost_micro_usd, 5'000'000u);
  EXPECT_EQ(rig.run->tasks[0].budget.operations, 160u);
  // The plain read after it would fit into the same batch, so a peak of 1 shows that it waited for
  // the goal page to finish.
  EXPECT_EQ(rig.run->most_running, 1);
}

TEST(PageReadsBatches, StepBudgetLeavesNothingLaunched) {
  Rig rig;
  rig.hands.step_budget = 3;
  // Two of three steps are taken, and the one that is left is not spent on a page: the reads leave
  // the step budget note and end in the ordinary way.
  rig.hands.steps_taken = 2;
  EXPECT_EQ(rig.read_pages({read("https://shop.example/a")}), (HandStepAnswer{false, 5}));
  EXPECT_TRUE(rig.run->tasks.empty());
  EXPECT_EQ(rig.hands.notes, std::vector<std::string>{std::string(wl::kStepBudgetNote)});
}

TEST(PageReadsBatches, GoalPageBelowItsFloorAsksForATopUp) {
  struct Case {
    std::uint32_t operations;
    std::uint32_t cost;
    TopUpAnswer::Kind answer;
    bool raise;
    bool asked;
    bool runs;
  };
  // The floor is 40 operations and a cost of 100,000. The first row sits exactly on both and runs
  // unasked, while 39 operations or a cost of 99,999 is enough to ask. A Raised answer counts only
  // if the limits really rose: the last row says Raised but changes nothing, and the page does not
  // run.
  const std::vector<Case> cases{
      {40, 100'000, TopUpAnswer::Kind::Spent, false, false, true},
      {39, 1'000'000, TopUpAnswer::Kind::Spent, false, true, false},
      {100, 99'999, TopUpAnswer::Kind::Spent, false, true, false},
      {39, 1'000'000, TopUpAnswer::Kind::Raised, true, true, true},
      {39, 1'000'000, TopUpAnswer::Kind::Raised, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operations);
    Rig rig;
    rig.hands.limits = {1'000'000, c.cost, c.operations, 600, 4};
    rig.run->top_ups.push_back({c.answer, {}});
    // Adds 100 operations to the 39 that were there, so the second look at the floor sees 139.
    if (c.raise) rig.run->on_top_up = [](PartHands& hands) { hands.limits.operations += 100; };
    EXPECT_EQ(rig.read_pages({browse("https://shop.example/a")}), (HandStepAnswer{false, 5}));
    EXPECT_EQ(rig.run->top_up_questions, c.asked ? 1 : 0);
    EXPECT_EQ(rig.run->tasks.size(), c.runs ? 1u : 0u);
    EXPECT_EQ(has_line(rig.hands.notes, wl::kTokenBudgetNote), !c.runs);
  }
}

TEST(PageReadsBatches, TopUpQuestionCanEndTheReads) {
  Rig rig;
  rig.hands.limits.operations = 10;
  // Ten operations are below the floor, so the question is asked. Ended carries its own answer,
  // which comes back unchanged as the answer of the whole call.
  rig.run->top_ups.push_back({TopUpAnswer::Kind::Ended, {true, 6}});
  EXPECT_EQ(rig.read_pages({browse("https://shop.example/a")}), (HandStepAnswer{true, 6}));
  EXPECT_TRUE(rig.run->tasks.empty());
}

// ---- begin refusals ----

TEST(PageReadsBegin, InvalidSkipsOnlyThatPage) {
  Rig rig;
  // Code 0, logged as Invalid, concerns one page: a.example is skipped with a note, b.example is
  // still read and the call ends in the ordinary way.
  rig.run->begin_refusals = {0};
  EXPECT_EQ(rig.read_pages({read("https://a.example/"), read("https://b.example/")}), (HandStepAnswer{false, 5}));
  EXPECT_TRUE(has_line(rig.run->lines, "work: phase=page event=begin_refused error=Invalid"));
  EXPECT_EQ(rig.hands.notes, std::vector<std::string>{"A page could not start and was skipped: a.example"});
  EXPECT_EQ(rig.run->task_urls(), std::vector<std::string>{"https://b.example/"});
}

TEST(PageReadsBegin, CapacityWaitsForOpenStepsWhenNothingBegan) {
  Rig rig;
  // Code 1 while no page is in flight: there is nothing of its own to wait for, so the reads wait
  // for open steps elsewhere. Retry leads to another begin, which goes through because the script
  // is used up.
  rig.run->begin_refusals = {1};
  rig.run->open_waits.push_back({wl::seams::OpenStepsWait::Kind::Retry, 0});
  EXPECT_EQ(rig.read_pages({read("https://a.example/")}), (HandStepAnswer{false, 5}));
  EXPECT_EQ(rig.run->open_step_waits, 1);
  EXPECT_EQ(rig.run->task_urls(), std::vector<std::string>{"https://a.example/"});
}

TEST(PageReadsBegin, CapacityAfterABegunPageTriesTheRestInTheNextBatch) {
  Rig rig;
  // The first page begins and the second is refused for capacity. With a page of this call in
  // flight, its end frees room, so b.example moves to the next batch without a wait for open
  // steps.
  rig.run->begin_refusals = {9, 1};
  EXPECT_EQ(rig.read_pages({read("https://a.example/"), read("https://b.example/")}), (HandStepAnswer{false, 5}));
  EXPECT_EQ(rig.run->open_step_waits, 0);
  EXPECT_EQ(rig.run->task_urls(), (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
}

TEST(PageReadsBegin, OpenStepsWaitEndsTheReads) {
  Rig rig;
  rig.run->begin_refusals = {1};
  // The code of a failed wait becomes the code of the answer, flagged as a failure.
  rig.run->open_waits.push_back({wl::seams::OpenStepsWait::Kind::Failed, 6});
  EXPECT_EQ(rig.read_pages({read("https://a.example/")}), (HandStepAnswer{true, 6}));
}

TEST(PageReadsBegin, OtherRefusalLetsInFlightPagesFinishThenStops) {
  Rig rig;
  // Code 2, logged as Conflict, stops further pages but does not drop the one already begun:
  // a.example finishes and is recorded, b.example and c.example are not, and the answer carries
  // the 2.
  rig.run->begin_refusals = {9, 2};
  EXPECT_EQ(rig.read_pages({read("https://a.example/"), read("https://b.example/"), read("https://c.example/")}),
            (HandStepAnswer{true, 2}));
  EXPECT_TRUE(has_line(rig.run->lines, "work: phase=page event=begin_refused error=Conflict"));
  EXPECT_EQ(rig.run->recorded, std::vector<std::string>{"https://a.example/ done"});
}

TEST(PageReadsBegin, RefusedAdmissionEndsWithOutcomeThree) {
  Rig rig;
  rig.run->admissions = {false};
  // Refused admission is an ending and not a failure, so the flag stays false while the number
  // changes from 5 to 3.
  EXPECT_EQ(rig.read_pages({read("https://a.example/")}), (HandStepAnswer{false, 3}));
  EXPECT_TRUE(rig.run->tasks.empty());
}

TEST(PageReadsBegin, RunEndingWhileWaitingDropsThePagesInFlight) {
  Rig rig;
  // Both pages have to hang; one that finished on its own would not show whether the reads cancel
  // what is in flight.
  rig.run->hanging = {"https://a.example/", "https://b.example/"};
  rig.run->attend_failure = 6;
  EXPECT_EQ(rig.read_pages({read("https://a.example/"), read("https://b.example/")}), (HandStepAnswer{true, 6}));
  EXPECT_EQ(rig.run->dropped, 2);
  // Dropped pages are not settled, so no outcome is recorded for them.
  EXPECT_TRUE(rig.run->recorded.empty());
}

// ---- launch ----

TEST(PageReadsLaunch, SessionPageIsMarkedAndItsTaskCarriesTheFieldsInOrder) {
  Rig rig;
  rig.run->rules.decisions.push_back({"shop.example", wl::kSiteDecisionAlways});
  rig.run->second_sites.insert("shop.example");
  rig.read_pages({browse("https://shop.example/a")});
  ASSERT_EQ(rig.run->tasks.size(), 1u);
  const PageTaskRequest& task = rig.run->tasks[0];
  ASSERT_TRUE(task.grant);
  EXPECT_EQ(task.grant->host, "shop.example");
  // The step's account record is made from the grant the begin is given.
  EXPECT_EQ(rig.run->begun_grants, std::vector<std::optional<SiteSessionGrant>>{task.grant});
  // Step and task have to agree on the id, since the session mark is kept per step.
  EXPECT_EQ(rig.run->session_steps, std::vector<ids::WorkStepId>{task.step_id});
  EXPECT_EQ(rig.run->events, std::vector<PageReadEvent>{(PageReadEvent{kSessionPageEvent, true, 1})});
  EXPECT_EQ(rig.run->statuses, std::vector<std::uint8_t>{kReadingStatus});
  EXPECT_EQ(task.heading, "compare two shops");
  EXPECT_EQ(task.context, "context");
  EXPECT_EQ(task.hops, 4);
  EXPECT_FALSE(task.carried_state);
  EXPECT_TRUE(task.exchange);
  // Compared whole and by position, so a field added to PageTaskFlags or moved within it changes
  // what this line means. The third and fourth values, on here, are off in the next test, where a
  // plain read visits a site from the same second list.
  EXPECT_EQ(task.flags, (PageTaskFlags{false, false, true, true, false, false, true}));
}

TEST(PageReadsLaunch, GoalFlagsStayOffForPlainReadsAndJobBoardsAreSlow) {
  Rig rig;
  rig.run->rules.decisions.push_back({"jobs.example", wl::kSiteDecisionAsk});
  rig.run->second_sites.insert("jobs.example");
  rig.read_pages({read("https://jobs.example/openings")});
  ASSERT_EQ(rig.run->tasks.size(), 1u);
  // The job board instruction is appended to the objective after a blank line; a page on another
  // site gets the objective alone.
  EXPECT_EQ(rig.run->tasks[0].heading, "compare two shops\n\nList every opening.");
  EXPECT_EQ(rig.run->tasks[0].flags, (PageTaskFlags{false, true, false, false, false, false, true}));
}

// ---- second attempt ----

TEST(PageReadsRetry, NotReadyPageGetsOneSecondAttemptWithWhatIsLeft) {
  Rig rig;
  // The first attempt uses 5 of these 20 operations, so the second is given 15 and not the full
  // amount again.
  rig.hands.limits.operations = 20;
  rig.run->outcomes["https://a.example/"] = {not_ready(5), not_ready(1)};
  EXPECT_EQ(rig.read_pages({read("https://a.example/")}), (HandStepAnswer{false, 5}));
  ASSERT_EQ(rig.run->tasks.size(), 2u);
  EXPECT_EQ(rig.run->tasks[1].budget.operations, 15u);
  EXPECT_TRUE(rig.run->tasks[1].flags.slow_page);
  ASSERT_TRUE(rig.run->tasks[1].retry_of);
  // A second attempt continues the same step instead of beginning a new one, which is why two
  // tasks lead to a single recorded outcome.
  EXPECT_EQ(rig.run->tasks[1].step_id, rig.run->tasks[0].step_id);
  EXPECT_EQ(rig.run->events, std::vector<PageReadEvent>{(PageReadEvent{kPageRetriedEvent, false, 0})});
  EXPECT_EQ(rig.run->recorded, std::vector<std::string>{"https://a.example/ failed"});
}

TEST(PageReadsRetry, TheSecondAttemptIsSlowOnlyForAnUnreadyPageOutsideASession) {
  struct Row {
    const char* name;
    bool grant;
    std::optional<std::string> failure;
    bool slow;
    bool consent;
  };
  // Slow needs both the not-ready failure and no grant. Consent is carried over only for the other
  // failure; after a page that was not ready it is cleared, with or without a session.
  const Row rows[] = {
      {"not ready, no session", false, std::string(kPageNotReadyText), true, false},
      {"not ready in a session", true, std::string(kPageNotReadyText), false, false},
      {"another failure", false, std::string("The page did not settle while it was being read"), false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PageTaskRequest first;
    first.step = sk::Read{"https://a.example/", std::string("find it"), std::nullopt};
    if (row.grant) first.grant = SiteSessionGrant{"a.example", "key"};
    // Set on the first attempt so that a false value in the retry shows that it was cleared and
    // not merely left at its default.
    first.flags.consent = true;
    PageOutcome outcome;
    outcome.failure = row.failure;
    const PageTaskRequest retry = retry_page_spec(first, outcome, BudgetShare{10, 10, 10, 60, true});
    EXPECT_EQ(retry.flags.slow_page, row.slow);
    EXPECT_EQ(retry.flags.consent, row.consent);
    // The budget is taken over as given; working out what is left is up to the caller.
    EXPECT_EQ(retry.budget, (BudgetShare{10, 10, 10, 60, true}));
    EXPECT_EQ(retry.retry_of->failure, row.failure);
  }
}

TEST(PageReadsRetry, WhichFailedPagesDeserveASecondAttempt) {
  struct Row {
    const char* name;
    bool goal;
    PageOutcome outcome;
    bool wanted;
  };
  const auto failed = [](std::string_view text) {
    PageOutcome outcome = done();
    outcome.failure = std::string(text);
    return outcome;
  };
  // Takes the outcome by value, so changing it for one row leaves the shared unsettled and
  // too_many as they were.
  const auto with = [](PageOutcome outcome, auto change) {
    change(outcome);
    return outcome;
  };
  // Has no failure text, so the kind of run alone is what asks for the second attempt here.
  const PageOutcome too_many = with(done(), [](PageOutcome& o) { o.run_kind = kPageRunTooManySteps; });
  const PageOutcome unsettled = failed(kPageUnsettledText);
  // Without a goal, too many steps, an unsettled page, a page that did not load and a check marked
  // as passable are tried again. The goal rows, none of which has a grant, allow it just for an
  // unsettled page without actions, so an action is not carried out twice. A stopped, unmeasured
  // or handed-over outcome, or one with a result note, rules it out.
  const Row rows[] = {
      {"no goal: too many steps", false, too_many, true},
      {"no goal: too many steps with a result note", false,
       with(too_many, [](PageOutcome& o) { o.kind = kResultNoteOutcome; }), false},
      {"no goal: a passable human check", false,
       with(failed(kPageHumanCheckText), [](PageOutcome& o) { o.check_retry = true; }), true},
      {"no goal: a human check to leave", false, failed(kPageHumanCheckText), false},
      {"no goal: did not settle", false, unsettled, true},
      {"no goal: did not load", false, failed(kPageNotReadyText), true},
      {"no goal: another failure", false, failed("The page asked to sign in"), false},
      {"no goal: done", false, done(), false},
      {"stopped", false, with(unsettled, [](PageOutcome& o) { o.kind = kStoppedOutcome; }), false},
      {"not measured", false, with(unsettled, [](PageOutcome& o) { o.measured = false; }), false},
      {"handed over", false, with(unsettled, [](PageOutcome& o) { o.hand_over_report = true; }), false},
      {"goal: did not settle, no action", true, unsettled, true},
      {"goal: did not settle after acting", true, with(unsettled, [](PageOutcome& o) { o.actions = 1; }), false},
      {"goal: did not settle with a result note", true,
       with(unsettled, [](PageOutcome& o) { o.kind = kResultNoteOutcome; }), false},
      {"goal: did not load", true, failed(kPageNotReadyText), false},
      {"goal: too many steps", true, too_many, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PageTaskRequest request;
    request.step =
        sk::Read{"https://a.example/", row.goal ? std::optional<std::string>("find it") : std::nullopt, std::nullopt};
    EXPECT_EQ(page_retry_wanted(request, row.outcome), row.wanted);
  }
  // An empty address refuses the retry although this same outcome earns one in the table.
  PageTaskRequest no_address;
  EXPECT_FALSE(page_retry_wanted(no_address, unsettled));
}

TEST(PageReadsRetry, AnUnsettledPlainReadIsTriedAgain) {
  Rig rig;
  PageOutcome unsettled = done();
  unsettled.failure = std::string(kPageUnsettledText);
  // One scripted outcome for two attempts: the second finds the queue empty and succeeds, so the
  // step is recorded as done.
  rig.run->outcomes["https://a.example/"] = {unsettled};
  rig.read_pages({read("https://a.example/")});
  EXPECT_EQ(rig.run->task_urls(), (std::vector<std::string>{"https://a.example/", "https://a.example/"}));
  EXPECT_EQ(rig.run->recorded, std::vector<std::string>{"https://a.example/ done"});
}

TEST(PageReadsRetry, TheSecondAttemptsRecordCarriesBothAttemptsUsage) {
  Rig rig;
  rig.hands.limits.operations = 20;
  PageOutcome second = done();
  // The fields are tokens, cost, operations and a flag. Added to the first attempt's 3 tokens and
  // 5 operations this gives 3 + 7 = 10 tokens, 0 + 11 = 11 cost and 5 + 1 = 6 operations in the
  // one record.
  second.usage = {7, 11, 1, true};
  PageOutcome first = not_ready(5);
  first.usage.tokens = 3;
  rig.run->outcomes["https://a.example/"] = {first, second};
  rig.read_pages({read("https://a.example/")});
  ASSERT_EQ(rig.run->settled.size(), 1u);
  EXPECT_EQ(rig.run->settled[0].usage, (HandUsage{10, 11, 6, true}));
  EXPECT_TRUE(rig.run->settled[0].measured);
}

TEST(PageReadsRetry, AnUnmeasuredSecondAttemptStillCountsTheFirst) {
  Rig rig;
  rig.hands.limits.operations = 20;
  // Left unmeasured, so its 9 operations are not added and the record shows 5, not 14. It has to
  // be a stopped outcome, because another unmeasured one would be replaced by the over-budget
  // failure.
  PageOutcome second;
  second.kind = kStoppedOutcome;
  second.usage.operations = 9;
  rig.run->outcomes["https://a.example/"] = {not_ready(5), second};
  rig.read_pages({read("https://a.example/")});
  ASSERT_EQ(rig.run->settled.size(), 1u);
  EXPECT_EQ(rig.run->settled[0].usage.operations, 5u);
}

TEST(PageReadsBudget, AnOutcomeOutsideItsBudgetBecomesTheOverBudgetFailure) {
  struct Row {
    const char* name;
    std::uint8_t kind;
    bool measured;
    HandUsage usage;
    bool kept;
  };
  // The limits are inclusive: 100 tokens, a cost of 200 and 10 operations still fit, while 101,
  // 201 or 11 do not. A stopped outcome is kept whatever it used and even when unmeasured.
  const BudgetShare budget{100, 200, 10, 60, true};
  const Row rows[] = {
      {"within, at every limit", 0, true, {100, 200, 10, false}, true},
      {"tokens over", 0, true, {101, 0, 1, false}, false},
      {"cost over", 0, true, {0, 201, 1, false}, false},
      {"operations over", 0, true, {0, 0, 11, false}, false},
      {"not measured", 0, false, {}, false},
      {"stopped, over and unmeasured", kStoppedOutcome, false, {500, 500, 50, false}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PageOutcome outcome;
    outcome.kind = row.kind;
    outcome.measured = row.measured;
    outcome.usage = row.usage;
    outcome.failure = std::string("The page asked to sign in");
    outcome.final_address = std::string("https://a.example/next");
    outcome.actions = 2;
    const PageOutcome fitted = fit_outcome_to_budget(outcome, budget);
    if (row.kept) {
      EXPECT_EQ(fitted, outcome);
      continue;
    }
    // The replacement keeps just the usage and whether it was measured, so the spending still
    // counts. Failure text, final address and actions are gone, and with them the grounds for a
    // retry or a redirect.
    PageOutcome expected;
    expected.kind = kFailedOutcome;
    expected.failure_code = kOverBudgetCode;
    expected.measured = row.measured;
    expected.usage = row.usage;
    EXPECT_EQ(fitted, expected);
  }
}

TEST(PageReadsBudget, AnOverBudgetPageIsNeitherRetriedNorRedirected) {
  Rig rig;
  rig.hands.limits.operations = 20;
  // Carries both a retryable failure and a new address, so either path would show up as a second
  // task or a log line if the check against the budget came too late. 25 operations exceed any
  // share of the 20 available.
  PageOutcome over = not_ready(25);
  over.final_address = std::string("https://a.example/2");
  rig.run->outcomes["https://a.example/"] = {over};
  rig.read_pages({read("https://a.example/")});
  EXPECT_EQ(rig.run->tasks.size(), 1u);
  EXPECT_TRUE(rig.run->lines.empty());
  ASSERT_EQ(rig.run->settled.size(), 1u);
  EXPECT_EQ(rig.run->settled[0].kind, kFailedOutcome);
  // The overrun is charged in full and not cut down to the limit.
  EXPECT_EQ(rig.hands.usage.operations, 25u);
}

TEST(PageReadsRetry, RetryWaitsWhileOthersAreInFlight) {
  Rig rig;
  rig.run->outcomes["https://a.example/"] = {not_ready()};
  rig.read_pages({read("https://a.example/"), read("https://b.example/"), read("https://c.example/")});
  // The page that failed first comes back last: its second attempt starts after the other two
  // pages and does not take a place beside them.
  EXPECT_EQ(rig.run->task_urls(), (std::vector<std::string>{"https://a.example/", "https://b.example/",
                                                            "https://c.example/", "https://a.example/"}));
  EXPECT_EQ(rig.run->most_running, 3);
}

TEST(PageReadsRetry, QueuedRetryIsRecordedOnceSomethingEndedTheReads) {
  Rig rig;
  rig.run->outcomes["https://a.example/"] = {not_ready()};
  // This code ends the reads while the second attempt for a.example is still queued. The attempt
  // is not launched, but its first outcome must not be lost, so it is recorded after b.example.
  rig.run->recorded_codes["https://b.example/"] = 4;
  EXPECT_EQ(rig.read_pages({read("https://a.example/"), read("https://b.example/")}), (HandStepAnswer{false, 4}));
  EXPECT_EQ(rig.run->tasks.size(), 2u);
  EXPECT_EQ(rig.run->recorded, (std::vector<std::string>{"https://b.example/ done", "https://a.example/ failed"}));
}

TEST(PageReadsRetry, NoBudgetLeftRecordsTheFirstOutcome) {
  Rig rig;
  // The first attempt uses all 3 operations, which leaves nothing for a second, so its own failure
  // is what gets recorded.
  rig.hands.limits.operations = 3;
  rig.run->outcomes["https://a.example/"] = {not_ready(3)};
  rig.read_pages({read("https://a.example/")});
  EXPECT_EQ(rig.run->tasks.size(), 1u);
  EXPECT_EQ(rig.run->recorded, std::vector<std::string>{"https://a.example/ failed"});
}

// ---- redirects ----

TEST(PageReadsRedirects, FollowedUntilHopTwoOrALoop) {
  struct Case {
    std::vector<std::string> targets;
    std::vector<std::string> lines;
    std::size_t tasks;
  };
  // Redirects met at hop 0 and 1 are followed and the one at hop 2 is not, which makes three
  // pages. In the second case the target at hop 1 is the address the chain started from, so it is
  // refused as a loop before the hop limit matters.
  const std::vector<Case> cases{
      {{"https://a.example/2", "https://a.example/3", "https://a.example/4"},
       {"work: phase=page event=redirected same_site=true hop=0 followed=true",
        "work: phase=page event=redirected same_site=true hop=1 followed=true",
        "work: phase=page event=redirected same_site=true hop=2 followed=false"},
       3},
      {{"https://b.example/", "https://a.example/1"},
       {"work: phase=page event=redirected same_site=false hop=0 followed=true",
        "work: phase=page event=redirected same_site=false hop=1 followed=false"},
       2},
  };
  for (const Case& c : cases) {
    Rig rig;
    std::string from = "https://a.example/1";
    for (const std::string& target : c.targets) {
      // The outcome is filed under the page that redirects, and its target becomes the next such
      // page. For the loop this gives /1 to b.example and b.example back to /1.
      rig.run->outcomes[from].push_back(redirected(target));
      from = target;
    }
    rig.read_pages({read("https://a.example/1")});
    EXPECT_EQ(rig.run->lines, c.lines);
    EXPECT_EQ(rig.run->tasks.size(), c.tasks);
    // A followed redirect gets a page step of its own, unlike a second attempt, which stays within
    // its step.
    EXPECT_EQ(rig.run->page_steps.size(), c.tasks);
    // One entry per followed redirect: three tasks leave two, and the last redirect, which was not
    // followed, appears in the log alone.
    ASSERT_EQ(rig.hands.redirects.size(), c.tasks - 1);
    EXPECT_TRUE(rig.hands.redirects[0].followed);
    EXPECT_EQ(rig.hands.redirects[0].read_by, rig.run->tasks[1].step_id);
    EXPECT_EQ(rig.hands.redirects[0].met_at, rig.run->tasks[0].step_id);
  }
}

TEST(PageReadsRedirects, WhichRedirectsHaveAFollowUp) {
  struct Row {
    const char* name;
    const char* from;
    bool goal;
    const char* target;
    bool follows;
  };
  const Row rows[] = {
      {"another host of the site, with a goal", "https://www.shop.co.uk/a", true, "https://help.shop.co.uk/b", true},
      {"another site, with a goal", "https://shop.example/a", true, "https://other.example/b", false},
      {"another site, without goal", "https://shop.example/a", false, "https://other.example/b", true},
      {"a plain address target", "https://shop.example/a", false, "http://shop.example/b", false},
      {"a script target", "https://shop.example/a", false, "javascript:alert(1)", false},
      {"a blank target", "https://shop.example/a", false, "about:blank", false},
      {"a target with credentials", "https://shop.example/a", false, "https://me:pw@shop.example/b", false},
      {"a start that is no web address", "file:///tmp/a.html", false, "https://shop.example/b", false},
      {"a plain start, another site, without goal", "http://shop.example/a", false, "https://other.example/b", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nomvel::core::work::collection::WorkBrowseCollection collection{"Prices", {}, 4};
    const PageRead step{row.from, row.goal ? std::optional<std::string>("find the price") : std::nullopt,
                        std::string("verbatim"), collection};
    const std::optional<PageRead> follow = redirect_follow_step(step, row.target);
    ASSERT_EQ(follow.has_value(), row.follows);
    if (!follow) continue;
    // Only the address changes. The goal, the third field and the collection have to come along,
    // or the follow-up would be a different kind of read.
    PageRead expected = step;
    expected.url = row.target;
    EXPECT_EQ(*follow, expected);
  }
}

TEST(PageReadsRedirects, ARedirectToAPlainAddressIsNotFollowed) {
  Rig rig;
  // Same site, first hop and no goal, so the plain http scheme is the one thing that prevents the
  // follow-up.
  rig.run->outcomes["https://a.example/1"] = {redirected("http://a.example/2")};
  rig.read_pages({read("https://a.example/1")});
  ASSERT_EQ(rig.run->lines.size(), 1u);
  EXPECT_TRUE(rig.run->lines[0].ends_with("followed=false"));
  EXPECT_EQ(rig.run->tasks.size(), 1u);
}

TEST(PageReadsRedirects, SessionPageNeverFollows) {
  Rig rig;
  // This decision makes the page a session page. Its redirect stays on the site, uses https and is
  // met at hop 0, so the session is what prevents the follow-up.
  rig.run->rules.decisions.push_back({"a.example", wl::kSiteDecisionAlways});
  rig.run->outcomes["https://a.example/1"] = {redirected("https://a.example/2")};
  rig.read_pages({browse("https://a.example/1")});
  EXPECT_EQ(rig.run->lines,
            std::vector<std::string>{"work: phase=page event=redirected same_site=true hop=0 followed=false"});
  EXPECT_EQ(rig.run->tasks.size(), 1u);
}

// ---- recording ----

TEST(PageReadsRecording, SettleRefusalIsLoggedOnceAndStops) {
  Rig rig;
  // Both settles are refused, with different codes. The answer and the single log line carry the
  // first, 2, so the later refusal neither replaces it nor is logged.
  rig.run->settle_refusals = {2, 5};
  EXPECT_EQ(rig.read_pages({read("https://a.example/"), read("https://b.example/")}), (HandStepAnswer{true, 2}));
  EXPECT_EQ(rig.run->lines, std::vector<std::string>{"work: phase=page event=settle_refused error=Conflict"});
}

TEST(PageReadsRecording, InterruptedOutcomeWinsOverAnEarlierOne) {
  Rig rig;
  // Code 4 is recorded between the two others, so the expected answer comes neither from taking
  // the first outcome nor from taking the last.
  rig.run->recorded_codes["https://a.example/"] = 0;
  rig.run->recorded_codes["https://b.example/"] = 4;
  rig.run->recorded_codes["https://c.example/"] = 1;
  EXPECT_EQ(rig.read_pages({read("https://a.example/"), read("https://b.example/"), read("https://c.example/")}),
            (HandStepAnswer{false, 4}));
}

// ---- sessions only by the person's answer ----

TEST(PageReadsSessions, UndecidedSiteAsksEveryGoalPageAndStoresNoKey) {
  Rig rig;
  rig.run->hints["shop.example"] = 1;
  // Makes the first page fail once, which accounts for three tasks from two steps.
  rig.run->outcomes["https://shop.example/a"] = {not_ready()};
  rig.read_pages({browse("https://shop.example/a"), browse("https://shop.example/b")});
  ASSERT_EQ(rig.run->tasks.size(), 3u);
  EXPECT_TRUE(rig.run->tasks[0].flags.consent);
  EXPECT_TRUE(rig.run->tasks[2].flags.consent);
  ASSERT_TRUE(rig.run->tasks[0].grant && rig.run->tasks[2].grant);
  // Differing keys and an empty run_grants belong together: a grant that still depends on the
  // person's answer is not stored, so a later page cannot pick it up without asking.
  EXPECT_NE(rig.run->tasks[0].grant->key, rig.run->tasks[2].grant->key);
  EXPECT_TRUE(rig.run->rules.run_grants.empty());
}

TEST(PageReadsSessions, RetryOnARefusedSiteStoresNoKey) {
  Rig rig;
  // An entry without a key is a refusal that holds for the run. It has to survive the second
  // attempt unchanged, because a key stored there would open the site to later pages.
  rig.run->rules.run_grants.emplace("shop.example", std::nullopt);
  rig.run->outcomes["https://shop.example/a"] = {not_ready()};
  rig.read_pages({read("https://shop.example/a"), read("https://shop.example/b")});
  EXPECT_EQ(rig.run->tasks.size(), 3u);
  ASSERT_EQ(rig.run->rules.run_grants.size(), 1u);
  EXPECT_FALSE(rig.run->rules.run_grants.at("shop.example"));
  // Covers the second attempt as well as both first ones.
  for (const PageTaskRequest& task : rig.run->tasks) EXPECT_FALSE(task.grant);
}

// ---- the page task's state ----

TEST(PreparePageTask, SiteClassAndGate) {
  struct Case {
    std::string url;
    bool goal;
    bool retry;
    std::uint8_t site_class;
  };
  // A class other than none needs both a goal and a usable address. A site in the unsettled list
  // counts as unsettled on the first attempt, but a second attempt on it counts as settled, the
  // same as a site that is not listed.
  const std::vector<Case> cases{
      {"", true, false, kPageSiteNone},
      {"https://open.example/", false, false, kPageSiteNone},
      {"not an address", true, false, kPageSiteNone},
      {"https://open.example/", true, false, kPageSiteUnsettled},
      {"https://open.example/", true, true, kPageSiteSettled},
      {"https://other.example/", true, false, kPageSiteSettled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    wl::HandsGates gates;
    const std::vector<std::string> unsettled{"open.example"};
    PageTaskRequest request;
    request.step.url = c.url;
    if (c.goal) request.step.goal = "look";
    // An empty outcome is enough: the presence of an earlier attempt matters here, not what
    // happened in it.
    if (c.retry) request.retry_of = PageOutcome{};
    const PreparedPageTask task = prepare_page_task(unsettled, gates, request);
    EXPECT_EQ(task.site_class, c.site_class);
    // The gate depends on the address and not on the goal, so the plain read of open.example has
    // one although its class is none.
    EXPECT_EQ(task.site_gate != nullptr, c.url.starts_with("https://"));
    // Asking the gates again for the same site has to give the same object, since pages that held
    // different gates for one site would not hold each other back.
    if (task.site_gate) EXPECT_EQ(task.site_gate, gates.site_gate_for(*nomvel::core::registrable_site_of_url(c.url)));
    EXPECT_EQ(task.start_address.has_value(), c.retry);
  }
}

}  // namespace page_reads_test
