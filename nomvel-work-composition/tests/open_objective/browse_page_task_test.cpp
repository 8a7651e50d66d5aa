/*
 * Runs run_browse_page_task against fakes on a single-threaded event loop and checks the outcome,
 * the order of service calls and the lines it logs. A Browse fixture builds the task, start spawns
 * it, and poll drives it until it ends or waits at a point the fakes hold. The tests follow a
 * task's path: the question to the person, the site and page permits, the preference, the lease,
 * readiness, admission and the run. The later tests cover budgets, recipients and
 * check_site_outcome, which turns a run's result and the page state into the final message and
 * bytes.
 */
#include "nomvel/work_composition/open_objective/site_work/browse_page_task.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/links.hpp"
#include "nomvel/platform/fakes.hpp"
#include "support/fake_browse_task.hpp"
#include "support/fake_connections.hpp"
#include "support/fake_decisions.hpp"
#include "support/fake_durable_runtime.hpp"
#include "support/fake_task_launch.hpp"

namespace browse_page_task_test {

using namespace nomvel::work_composition::open_objective;
using namespace work_composition_support;
namespace col = nomvel::core::work::collection;
using Mode = PageDecisionMode;

constexpr std::string_view kShop = "https://shop.bootmakers.com/women";
// The whole answer the task hands back when the person says no, with the address of kShop written
// out in it.
constexpr std::string_view kDeclined =
    "The person chose not to open https://shop.bootmakers.com/women. Continue with what you have, or use a link a page "
    "showed.";

// What a test can see of a spawned task. When ended is true and outcome is empty, the task
// finished by an exception, which is how a cancelled one ends.
struct Running {
  std::optional<BrowsePageOutcome> outcome;
  bool ended = false;
  asio::cancellation_signal cancel;
};

// One Work step's surroundings: the run, its services, a shared page context with a semaphore of `pages` permits.
struct Browse {
  asio::io_context loop;
  FakeWorkRun run;
  FakeConnections connections;
  FakeDecisions decisions;
  RecordingLauncher launcher;
  FakeBrowseServices services;
  nomvel::platform::ManualClock clock;
  RecordingWorkLog sink;
  // A test that wants another number of permits replaces this pointer, and has to do so before it
  // builds a task, because shared_context hands the current semaphore to the task's context.
  std::shared_ptr<FakeSemaphore> pages = std::make_shared<FakeSemaphore>(4);
  std::shared_ptr<SharedPageContext> context;
  bool decision_flag = false;

  // Made anew for each task, but always over the same run and fakes, so several tasks started from
  // one Browse compete for the same services.
  BrowseTaskRoad road() { return {run, connections, decisions, launcher, services, clock}; }

  // Reads the profile, the flag and the semaphore at the moment of the call. Changing those
  // members afterwards does not reach a context already built.
  std::shared_ptr<SharedPageContext> shared_context(std::optional<seams::PageModelRoute> route) {
    return std::make_shared<SharedPageContext>(SharedPageContext::View{.route = std::move(route),
                                                                       .second_route = std::nullopt,
                                                                       .profile_id = run.profile,
                                                                       .decision_flag = decision_flag,
                                                                       .pages = pages});
  }

  // A site task with a goal on the shop that compiles.
  BrowsePageTask site_task() {
    BrowsePageTask task;
    task.ids = run.ids;
    // The same id appears in the text failure_line expects.
    task.attempt_id = "a-1";
    task.spec.target = {.kind = PageTaskTargetKind::Site, .text = std::string(kShop)};
    task.spec.goal = "find walking boots";
    task.spec.objective = "Buy walking boots";
    // The middle budget is set above 600,000 on purpose: a run on this route, which has no prices,
    // must receive it lowered to that floor.
    task.spec.budgets = {1000, 2'000'000, 10};
    task.context = shared_context(seams::PageModelRoute{.key = "main"});
    // The task keeps a plain pointer into this fixture, so the Browse has to outlive the tasks it
    // starts.
    task.log_sink = &sink;
    return task;
  }
  // Taking away the goal is what turns a task on a site into a page read; the target stays the
  // shop.
  BrowsePageTask page_read() {
    BrowsePageTask task = site_task();
    task.spec.goal.reset();
    return task;
  }
  // A search has no goal either, and its target text is the query instead of an address.
  BrowsePageTask web_search() {
    BrowsePageTask task = site_task();
    task.spec.goal.reset();
    task.spec.target = {.kind = PageTaskTargetKind::WebSearch, .text = "walking boots"};
    return task;
  }
  // The target holds the query while the page to read comes separately in result_address. The
  // tests vary the kind to see when the result's host is recorded.
  BrowsePageTask search_read(std::uint8_t kind = 2) {
    BrowsePageTask task = page_read();
    task.spec.target = {.kind = PageTaskTargetKind::SearchResult, .text = "walking boots"};
    task.result_address = SearchResultAddress{.url = "https://reviews.trailgear.com/boots", .kind = kind};
    return task;
  }

  // Spawning only queues the task, since the loop runs nothing between polls. Tasks started one
  // after another therefore first run, in that order, at the next poll.
  std::shared_ptr<Running> start(BrowsePageTask task) {
    auto running = std::make_shared<Running>();
    asio::co_spawn(loop, run_browse_page_task(road(), std::move(task)),
                   asio::bind_cancellation_slot(running->cancel.slot(),
                                                [running](std::exception_ptr error, BrowsePageOutcome outcome) {
                                                  // The handler holds its own pointer to running, so
                                                  // the flag and the cancellation signal stay alive
                                                  // until the task has ended, even if the test drops
                                                  // its copy.
                                                  running->ended = true;
                                                  // On an exception the outcome argument is only a
                                                  // default value, so it is not stored.
                                                  if (!error) running->outcome = std::move(outcome);
                                                }));
    return running;
  }
  void poll() {
    // An io_context that ran out of work counts as stopped, and another poll would return at once
    // without this restart.
    loop.restart();
    // Runs whatever is ready and then returns without blocking. A task waiting for a permit or at
    // a held point simply stays suspended, which lets a test look at it midway.
    loop.poll();
  }
  // For tasks expected to end within one poll. One that still waits fails the check, and the
  // default outcome lets the caller finish its other checks without reading an empty optional.
  BrowsePageOutcome finish(BrowsePageTask task) {
    auto running = start(std::move(task));
    poll();
    EXPECT_TRUE(running->outcome.has_value()) << "the task still waits";
    return running->outcome.value_or(BrowsePageOutcome{});
  }
};

// The diagnostic expected when a task ends with a refusal. The kind is the name to_string gives,
// so Conflict ends the line with "failure=Conflict".
std::string failure_line(std::string_view kind) {
  return "work: attempt=a-1 phase=agent_browser failure=" + std::string(kind);
}

// Both endings come before the permits and give kind 2 with code 2; only the message tells them
// apart.
TEST(BrowsePageOpenQuestion, EndsBeforeAnyPermitWithTheRefusalOrTheAnswer) {
  struct Case {
    const char* what;
    std::optional<std::string> refusal;
    std::optional<std::string> answer;
    std::vector<std::string> calls;
  };
  const std::string remembered = "remember " + std::string(kShop);
  // The address is remembered first in both cases. A refused request stops at the check, so the
  // person is never asked about it.
  const std::vector<Case> cases{
      {"a refused request", "only a page read follows a redirect", std::nullopt, {remembered, "check"}},
      {"the person declined", std::nullopt, std::string(kDeclined), {remembered, "check", "ask"}},
  };
  for (const Case& c : cases) {
    Browse b;
    b.services.open_refusal = c.refusal;
    b.services.open_answer = c.answer;
    BrowsePageTask task = b.site_task();
    task.open_request = PageOpenRequest{.start_address = std::string(kShop), .target = task.spec.target};
    // No permit is free: a task that tried to take one would still be waiting.
    auto site = std::make_shared<FakeSemaphore>(0);
    task.site_entry = site;
    task.site_permits = 2;
    const BrowsePageOutcome outcome = b.finish(std::move(task));
    EXPECT_EQ(outcome.kind, 2u) << c.what;
    EXPECT_EQ(outcome.code, 2) << c.what;
    // Exactly one of the two texts is set in each case, and it must come back unchanged.
    EXPECT_EQ(outcome.message, c.refusal ? c.refusal : c.answer) << c.what;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome.page_status)) << c.what;
    EXPECT_EQ(b.services.calls, c.calls) << c.what;
    // Along with the call list, this shows the task ended without ever queueing for the site.
    EXPECT_EQ(site->waiting(), 0u) << c.what;
  }
}

// With neither a refusal nor an answer set in the fake, the question counts as approved and the
// task runs to its end.
TEST(BrowsePageOpenQuestion, AnApprovalGoesOnToThePermits) {
  Browse b;
  BrowsePageTask task = b.site_task();
  task.open_request = PageOpenRequest{.start_address = std::string(kShop), .target = task.spec.target};
  const BrowsePageOutcome outcome = b.finish(std::move(task));
  EXPECT_EQ(outcome.kind, 0u);
  // The full order of a site task's service calls. The preference is read only after the question,
  // and the lease and readiness are settled before anything is admitted or run.
  const std::vector<std::string> calls{
      "remember " + std::string(kShop), "check", "ask", "preference", "lease", "readiness", "admit", "run"};
  EXPECT_EQ(b.services.calls, calls);
}

// Two permits are the whole of a site, so a task that takes one can share it and a task that takes
// two has it alone. Only a site task on a listed site and without an open request settles for one.
TEST(BrowsePagePermits, ASharedSiteWithoutARequestTakesOneOfTwo) {
  struct Case {
    const char* what;
    std::function<void(BrowsePageTask&)> change;
    std::vector<std::string> shared;
    std::uint32_t permits;  // 0: no site entry
  };
  const auto request = [](BrowsePageTask& t) {
    t.open_request = PageOpenRequest{.start_address = t.spec.target.text, .target = t.spec.target};
  };
  // The list holds site keys, so the address on shop.bootmakers.com matches "bootmakers.com". A
  // request in the second case brings the count back to 2. The last three cases have no goal, no
  // site target or no readable address, so they get no entry and 0 permits.
  const std::vector<Case> cases{
      {"shared, no request", [](BrowsePageTask&) {}, {"bootmakers.com"}, 1},
      {"shared, with a request", request, {"bootmakers.com"}, 2},
      {"not shared", [](BrowsePageTask&) {}, {"other.example"}, 2},
      {"a page read has no entry", [](BrowsePageTask& t) { t.spec.goal.reset(); }, {"bootmakers.com"}, 0},
      {"a web search has no entry",
       [](BrowsePageTask& t) { t.spec.target = {.kind = PageTaskTargetKind::WebSearch, .text = "boots"}; },
       {"bootmakers.com"},
       0},
      {"an address without a site key", [](BrowsePageTask& t) { t.spec.target.text = "not an address"; }, {}, 0},
  };
  for (const Case& c : cases) {
    Browse b;
    FakeSiteTable sites;
    BrowsePageTask task = b.site_task();
    c.change(task);
    attach_site_entry(task, sites, b.connections, c.shared);
    EXPECT_EQ(task.site_permits, c.permits) << c.what;
    EXPECT_EQ(task.site_entry != nullptr, c.permits != 0) << c.what;
    // The entry must be the table's own semaphore for that key, or tasks on the same site would
    // not hold each other back.
    if (task.site_entry) EXPECT_EQ(task.site_entry, sites.entries.at("bootmakers.com")) << c.what;
  }
}

TEST(BrowsePagePermits, TwoSingleTasksShareASiteAndAThirdOrAnExclusiveOneWaits) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> permits;  // of each task, started in order
    int running;                         // tasks that reach the run while the first ones hold
  };
  const std::vector<Case> cases{
      {"two single tasks run together, a third waits", {1, 1, 1}, 2},
      {"a two-permit task runs alone", {2, 1}, 1},
      {"a two-permit task waits for a single one", {1, 2}, 1},
  };
  for (const Case& c : cases) {
    Browse b;
    // Keeps a task inside its run, permits in hand, so that the count below shows how many got
    // that far together.
    b.services.hold(WaitPoint::Run);
    // Shared by the tasks of one case. The page semaphore has four permits, more than the tasks
    // started, so only the site can make one wait.
    auto site = std::make_shared<FakeSemaphore>(2);
    std::vector<std::shared_ptr<Running>> tasks;
    for (const std::uint32_t permits : c.permits) {
      BrowsePageTask task = b.site_task();
      task.site_entry = site;
      task.site_permits = permits;
      tasks.push_back(b.start(std::move(task)));
    }
    b.poll();
    // With permits 1, 1 and 1 the first two use up the site and the third waits. With 2 then 1, or
    // 1 then 2, the second task finds too few left and only one runs.
    EXPECT_EQ(b.services.runs_started, c.running) << c.what;
    b.services.release(WaitPoint::Run);
    // One poll is enough: the holders finish and return their permits, which wakes the waiting
    // tasks, and these pass the run point that is no longer held.
    b.poll();
    for (const auto& task : tasks) EXPECT_TRUE(task->outcome.has_value()) << c.what;
    // Both permits are back, whichever mix of one and two was taken.
    EXPECT_EQ(site->available, 2u) << c.what;
  }
}

// Both semaphores are empty as well as closed, so a task that treated closing as a reason to wait
// or to fail would not reach kind 0.
TEST(BrowsePagePermits, AClosedSemaphoreLetsTheTaskGoOn) {
  Browse b;
  auto site = std::make_shared<FakeSemaphore>(0);
  site->close();
  b.pages->available = 0;
  b.pages->close();
  BrowsePageTask task = b.site_task();
  task.site_entry = site;
  task.site_permits = 2;
  EXPECT_EQ(b.finish(std::move(task)).kind, 0u);
}

// The cases stop the task at successive points of its path. Depending on the point it holds
// nothing, the site permits, or the site and page permits, and each must come back on
// cancellation.
TEST(BrowsePagePermits, DroppingTheTaskAtAnyWaitingPointReturnsEveryPermit) {
  struct Case {
    const char* what;
    std::optional<WaitPoint> held;
    bool site_taken;  // another holder has the site's permits
    bool page_taken;  // another holder has the page permit
  };
  const std::vector<Case> cases{
      {"asking the person", WaitPoint::Ask, false, false},
      {"waiting for the site", std::nullopt, true, false},
      {"waiting for the page permit", std::nullopt, false, true},
      {"reading the preference", WaitPoint::Preference, false, false},
      {"waiting for the store", WaitPoint::Readiness, false, false},
      {"admitting", WaitPoint::Admission, false, false},
      {"running", WaitPoint::Run, false, false},
  };
  for (const Case& c : cases) {
    Browse b;
    // Has to come before site_task, which passes the current semaphore into the context. A single
    // permit lets one other holder block the task completely.
    b.pages = std::make_shared<FakeSemaphore>(1);
    if (c.held) b.services.hold(*c.held);
    auto site = std::make_shared<FakeSemaphore>(2);
    // Permits held by someone else. Destroying the object gives them back, which is what the
    // resets below do.
    std::unique_ptr<seams::PagePermits> other_site;
    std::unique_ptr<seams::PagePermits> other_page;
    // Takes permits as another task would and polls at once, so they are already held when the
    // task under test starts. Taking 1 of the site's 2 is enough to stop a task that asks for
    // both.
    const auto take = [&](std::shared_ptr<FakeSemaphore> s, std::uint32_t n,
                          std::unique_ptr<seams::PagePermits>& into) {
      asio::co_spawn(b.loop, s->acquire(n),
                     [&into](std::exception_ptr, std::unique_ptr<seams::PagePermits> p) { into = std::move(p); });
      b.poll();
    };
    if (c.site_taken) take(site, 1, other_site);
    if (c.page_taken) take(b.pages, 1, other_page);
    BrowsePageTask task = b.site_task();
    // Set in all cases, as a task without a request would not reach the question held in the first
    // one.
    task.open_request = PageOpenRequest{.start_address = std::string(kShop), .target = task.spec.target};
    task.site_entry = site;
    task.site_permits = 2;
    auto running = b.start(std::move(task));
    b.poll();
    // Makes sure the task really waits at the intended point. If it had already ended, the counts
    // below would say nothing about cancellation.
    ASSERT_FALSE(running->ended) << c.what;
    // The signal is bound to the spawned task, so it reaches whichever wait the task is in. The
    // next poll lets the coroutine unwind and release what it holds.
    running->cancel.emit(asio::cancellation_type::terminal);
    b.poll();
    EXPECT_TRUE(running->ended) << c.what;
    // A dropped task reports no outcome at all, not a failed one.
    EXPECT_FALSE(running->outcome.has_value()) << c.what;
    // The other holders let go first, so a count below its full value can only come from the
    // cancelled task.
    other_site.reset();
    other_page.reset();
    EXPECT_EQ(site->available, 2u) << c.what;
    EXPECT_EQ(b.pages->available, 1u) << c.what;
    // A cancelled wait must also leave the queue, or permits freed later could go to a task that
    // no longer exists.
    EXPECT_EQ(site->waiting() + b.pages->waiting(), 0u) << c.what;
  }
}

TEST(BrowseDecisionMode, FollowsThePreferenceAndTheContextsFlag) {
  struct Case {
    std::optional<std::uint8_t> preference;
    bool flag;
    Mode mode;
  };
  // The flag lifts Recommended to Emulation but leaves Emulation and None as they are. A missing
  // preference and the unknown value 9 both act like 0.
  const std::vector<Case> cases{
      {0, false, Mode::Recommended},
      {0, true, Mode::Emulation},
      {1, false, Mode::Emulation},
      {1, true, Mode::Emulation},
      {2, true, Mode::None},
      {std::nullopt, false, Mode::Recommended},
      {std::nullopt, true, Mode::Emulation},
      {9, false, Mode::Recommended},
  };
  for (const Case& c : cases) {
    // The cast makes the preference print as a number, because a stream shows an 8-bit integer as
    // a character. A missing one prints as -1.
    EXPECT_EQ(decision_mode_of(c.preference, c.flag), c.mode)
        << "preference " << (c.preference ? int(*c.preference) : -1) << " flag " << c.flag;
  }
}

// Follows the mode to two places, the run request and the settings of the launched agent, which
// can differ for a search-result read.
TEST(BrowseDecisionMode, TheRunGetsItsModeAndTheSettingsCarryIt) {
  struct Case {
    const char* what;
    std::function<BrowsePageTask(Browse&)> task;
    std::optional<std::uint8_t> preference;
    bool no_usage_charge;
    Mode requested;
  };
  const auto read = [](Browse& b) { return b.page_read(); };
  const auto search = [](Browse& b) { return b.web_search(); };
  const auto site = [](Browse& b) { return b.site_task(); };
  const auto result = [](Browse& b) { return b.search_read(); };
  // A free run raises Recommended to Emulation for a page read but does not override a person who
  // turned decisions off. A site task with a goal and a search-result read request None whatever
  // the preference says.
  const std::vector<Case> cases{
      {"page read, recommended", read, 0, false, Mode::Recommended},
      {"page read, recommended, free", read, 0, true, Mode::Emulation},
      {"web search, standard", search, 1, false, Mode::Emulation},
      {"web search, off, free", search, 2, true, Mode::None},
      {"page read, failed read, free", read, std::nullopt, true, Mode::Emulation},
      {"site with a goal, recommended", site, 0, false, Mode::None},
      {"site with a goal, free", site, 1, true, Mode::None},
      {"search-result read", result, 0, false, Mode::None},
  };
  for (const Case& c : cases) {
    Browse b;
    b.services.preference = c.preference;
    b.run.free_only = c.no_usage_charge;
    BrowsePageTask task = c.task(b);
    // A free run is paired with a context on the "free" route, replacing the one the task was
    // built with.
    if (c.no_usage_charge) task.context = b.shared_context(seams::PageModelRoute{.key = "free"});
    std::optional<Mode> requested;
    std::shared_ptr<const seams::PageAgentSettings> launched;
    // The request can be seen only while the run is being made. The mode is copied and the
    // settings are kept by shared pointer, so both can be checked after the task has ended.
    b.services.on_run = [&](seams::DurablePageRequest& request) {
      requested = request.requested_decisions;
      const auto* task = dynamic_cast<const RecordingLauncher::Launched*>(request.task.task.get());
      if (task != nullptr) launched = task->configuration.settings;
    };
    b.finish(std::move(task));
    // Also proves that the run was reached; a task that ended earlier would leave this empty.
    ASSERT_TRUE(requested.has_value()) << c.what;
    EXPECT_EQ(*requested, c.requested) << c.what;
    const auto* settings = dynamic_cast<const BrowseAgentSettings*>(launched.get());
    // Fails too when the launched task was not the launcher's recorded kind, since the pointer
    // then stays null.
    ASSERT_NE(settings, nullptr) << c.what;
    // The counts, durations and byte are the same for page reads, searches, site tasks and
    // search-result reads; only the mode varies.
    EXPECT_EQ(settings->counts, (std::array<std::uint32_t, 3>{16, 8, 4})) << c.what;
    using std::chrono::seconds;
    EXPECT_EQ(settings->durations, (std::array<seconds, 3>{seconds(300), seconds(15), seconds(60)})) << c.what;
    EXPECT_EQ(settings->byte, 2) << c.what;
    // A search-result read's agent keeps the preference's mode; the site and search tasks run with the settled one.
    if (c.task(b).result_address) continue;
    EXPECT_EQ(settings->mode, c.requested) << c.what;
  }
}

// A search-result read can end before, at or after admission. Kind 3 carries the refusal in its
// code, while an inactive lease or a store that is not ready gives kind 2 with code 2.
TEST(BrowseSearchResultRead, EndsAtEachRefusalWithItsKindAndLines) {
  struct Case {
    const char* what;
    std::function<void(Browse&, BrowsePageTask&)> change;
    std::uint64_t kind;
    std::uint8_t code;
    std::vector<std::string> reported;
    std::vector<std::string> sink;
  };
  using nomvel::core::work::WorkRefusal;
  const auto invalid = static_cast<std::uint8_t>(WorkRefusal::Invalid);
  // A wrong target is reported as a step and writes nothing to the work log. Refused admission,
  // compile and run do the reverse, each with a log line naming the stage. A readiness error does
  // neither, and shows only in the diagnostics.
  const std::vector<Case> cases{
      {"a Site target",
       [](Browse&, BrowsePageTask& t) { t.spec.target.kind = PageTaskTargetKind::Site; },
       3,
       invalid,
       {"compile:step"},
       {}},
      {"an inactive lease", [](Browse& b, BrowsePageTask&) { b.services.lease_active = false; }, 2, 2, {}, {}},
      {"a store not ready", [](Browse& b, BrowsePageTask&) { b.services.readiness = 3; }, 2, 2, {}, {}},
      {"a readiness error",
       [](Browse& b, BrowsePageTask&) { b.services.readiness = std::unexpected(WorkRefusal::NotFound); },
       3,
       static_cast<std::uint8_t>(WorkRefusal::NotFound),
       {},
       {}},
      {"a refused admission",
       [](Browse& b, BrowsePageTask&) { b.services.admission_refusal = WorkRefusal::Conflict; },
       3,
       static_cast<std::uint8_t>(WorkRefusal::Conflict),
       {},
       {"work: phase=search page_refused=admission error=Conflict"}},
      {"a refused compile",
       [](Browse& b, BrowsePageTask&) { b.launcher.refusal = WorkRefusal::Capacity; },
       3,
       static_cast<std::uint8_t>(WorkRefusal::Capacity),
       {},
       {"work: phase=search page_refused=compile error=Capacity"}},
      {"a refused run",
       [](Browse& b, BrowsePageTask&) { b.services.run_refusal = WorkRefusal::Unavailable; },
       3,
       static_cast<std::uint8_t>(WorkRefusal::Unavailable),
       {},
       {"work: phase=search page_refused=run error=Unavailable"}},
  };
  for (const Case& c : cases) {
    Browse b;
    BrowsePageTask task = b.search_read();
    // May alter the fakes or the task, so it has to run before the task is moved into finish.
    c.change(b, task);
    const BrowsePageOutcome outcome = b.finish(std::move(task));
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_EQ(outcome.code, c.code) << c.what;
    EXPECT_EQ(b.services.reported, c.reported) << c.what;
    EXPECT_EQ(b.sink.lines, c.sink) << c.what;
    // Kind 3 adds one diagnostic with the refusal's name, so Capacity from the launcher gives
    // "failure=Capacity". Kind 2 is not a failure and adds none.
    const std::vector<std::string> diagnostics =
        c.kind == 3
            ? std::vector<std::string>{failure_line(nomvel::core::work::to_string(static_cast<WorkRefusal>(c.code)))}
            : std::vector<std::string>{};
    EXPECT_EQ(b.services.diagnostics, diagnostics) << c.what;
    EXPECT_FALSE(outcome.message) << c.what;
  }
}

TEST(BrowseSearchResultRead, TakesTheRecordedStatusOnceAndSetsTheOutcomeByte) {
  struct Case {
    const char* what;
    std::uint8_t result_kind;
    std::optional<ReadPageStatus> recorded;
    std::uint8_t second_page_byte;
    std::uint8_t outcome_byte;
    std::optional<std::string> host;
  };
  // A recorded status gives the outcome byte 1 whatever the second page byte is. With nothing
  // recorded, 3 and 4 pass through and 1 becomes 2. The host is kept for result kind 4 and left
  // out for kinds 1 and 2.
  const std::vector<Case> cases{
      {"results recorded", 2, ReadPageStatus{PageStatusResults{"3 results"}}, 4, 1, std::nullopt},
      {"no results recorded", 4, ReadPageStatus{PageStatusNoResults{1}}, 3, 1, "reviews.trailgear.com"},
      {"nothing recorded, byte 3", 4, std::nullopt, 3, 3, "reviews.trailgear.com"},
      {"nothing recorded, byte 4", 1, std::nullopt, 4, 4, std::nullopt},
      {"nothing recorded, byte 1", 2, std::nullopt, 1, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    Browse b;
    b.services.result.kind = 1;
    // The first byte must come back as run_page_byte, while the second is one input to the outcome
    // byte.
    b.services.result.page_bytes = {5, c.second_page_byte};
    std::shared_ptr<PageReadStatus> record;
    std::optional<std::string> page_address;
    // Plays the part of the agent: it records a status while the run is under way, through the
    // same object the task reads afterwards. Keeping the pointer lets the test look at the record
    // once the task is done.
    b.services.on_run = [&](seams::DurablePageRequest& request) {
      record = request.task.read_status;
      page_address = request.page_address;
      if (c.recorded) record->record_page_status(*c.recorded);
    };
    const BrowsePageOutcome outcome = b.finish(b.search_read(c.result_kind));
    ASSERT_NE(record, nullptr) << c.what;
    EXPECT_EQ(record->result_host, c.host) << c.what;
    EXPECT_EQ(record->result_kind, c.result_kind) << c.what;
    EXPECT_EQ(record->flags(), (std::pair{false, false})) << c.what;
    EXPECT_EQ(page_address, "https://reviews.trailgear.com/boots") << c.what;
    EXPECT_EQ(outcome.kind, 1u) << c.what;
    EXPECT_EQ(outcome.run_page_byte, 5) << c.what;
    EXPECT_EQ(outcome.outcome_byte, c.outcome_byte) << c.what;
    EXPECT_EQ(outcome.page_status, c.recorded.value_or(ReadPageStatus{})) << c.what;
    // The task has already taken the status, so a second take finds nothing, even in the cases
    // where one was recorded.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(take_read_page_status(*record))) << c.what;
    EXPECT_EQ(outcome.consent_outstanding, 0) << c.what;
  }
}

TEST(BrowseSiteTask, EndsAtEachRefusalWithItsLabelAndKind) {
  using nomvel::core::work::WorkRefusal;
  struct Case {
    const char* what;
    std::function<BrowsePageTask(Browse&)> task;
    std::uint64_t kind;
    std::uint8_t code;
    std::vector<std::string> reported;
  };
  // The first two cases fail before any service decides and report a compile label. A refused
  // admission reports its label with the refusal's name, and a refused run reports no label, only
  // the diagnostic.
  const std::vector<Case> cases{
      {"a search-result target without its address",
       [](Browse& b) {
         auto t = b.site_task();
         // Only the target kind changes; result_address stays unset, so this remains a task
         // without the address it would need.
         t.spec.target.kind = PageTaskTargetKind::SearchResult;
         return t;
       },
       3,
       0,
       {"compile:step"}},
      {"a refused collection",
       [](Browse& b) {
         auto t = b.site_task();
         // An empty column list is one the collection check refuses, and its kind, Invalid,
         // becomes the task's code.
         t.collection = col::WorkBrowseCollection{.title = "Boots", .columns = {}, .max_items = 3};
         return t;
       },
       3,
       static_cast<std::uint8_t>(WorkRefusal::Invalid),
       {"compile:collection"}},
      {"an inactive lease",
       [](Browse& b) {
         b.services.lease_active = false;
         return b.site_task();
       },
       2,
       2,
       {}},
      {"a store not ready",
       [](Browse& b) {
         b.services.readiness = 5;
         return b.web_search();
       },
       2,
       2,
       {}},
      {"a refused admission",
       [](Browse& b) {
         b.services.admission_refusal = WorkRefusal::Shutdown;
         return b.site_task();
       },
       3,
       static_cast<std::uint8_t>(WorkRefusal::Shutdown),
       {"admit_page:Shutdown"}},
      {"a refused run",
       [](Browse& b) {
         b.services.run_refusal = WorkRefusal::OutcomeUnknown;
         return b.web_search();
       },
       3,
       static_cast<std::uint8_t>(WorkRefusal::OutcomeUnknown),
       {}},
  };
  for (const Case& c : cases) {
    Browse b;
    // The builder changes the fakes in b as well as making the task, so it runs before the task is
    // started.
    const BrowsePageOutcome outcome = b.finish(c.task(b));
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_EQ(outcome.code, c.code) << c.what;
    EXPECT_EQ(b.services.reported, c.reported) << c.what;
    const std::vector<std::string> diagnostics =
        c.kind == 3
            ? std::vector<std::string>{failure_line(nomvel::core::work::to_string(static_cast<WorkRefusal>(c.code)))}
            : std::vector<std::string>{};
    EXPECT_EQ(b.services.diagnostics, diagnostics) << c.what;
    // Site and search tasks leave the work log empty even when admission or the run is refused,
    // unlike a search-result read.
    EXPECT_TRUE(b.sink.lines.empty()) << c.what;
  }
}

TEST(BrowseSiteTask, AWebSearchIsNotAdmittedAndOpensTheSearchAddress) {
  Browse b;
  b.services.result.records = {seams::BrowseRecord{}};
  std::optional<seams::DurablePageRequest> seen;
  b.services.on_run = [&](seams::DurablePageRequest& request) {
    EXPECT_EQ(request.admission, nullptr);
    EXPECT_TRUE(request.steward_state->with_locked([](PageTaskState& s) { return s.person_addresses.empty(); }));
    EXPECT_EQ(request.steward_state->site_name(), "");
    // The query becomes a Bing search address, built by the same function with a single hop, so
    // the test does not repeat the address format.
    EXPECT_EQ(request.page_address,
              nomvel::core::work::bing_search_url({.search_query = "walking boots", .max_hops = 1}).value());
    // The run is given the objective here, not the goal set below.
    EXPECT_EQ(request.texts, std::vector<std::string>{"Buy walking boots"});
  };
  BrowsePageTask task = b.web_search();
  task.spec.goal = "send the list to ann@x.example #boots";
  const BrowsePageOutcome outcome = b.finish(std::move(task));
  // Agrees with the null admission in the request: the step is skipped altogether, not tried and
  // refused.
  EXPECT_EQ(std::ranges::count(b.services.calls, "admit"), 0);
  ASSERT_EQ(outcome.records.size(), 1u);
  // A search has no site host to name, so its records carry this general note.
  EXPECT_EQ(outcome.records[0].notes, "Notes from the web");
}

TEST(BrowseSiteTask, ASiteGetsItsKeyLabelRecipientsAndBudget) {
  Browse b;
  b.services.result.records = {seams::BrowseRecord{}, seams::BrowseRecord{}};
  std::vector<std::string> addresses;
  std::string site_name;
  std::optional<std::array<std::uint32_t, 3>> budgets;
  b.services.on_run = [&](seams::DurablePageRequest& request) {
    // Copied out under the lock, as the state belongs to the task and the test reads the addresses
    // after the run.
    addresses = request.steward_state->with_locked([](PageTaskState& s) { return s.person_addresses; }).value();
    site_name = request.steward_state->site_name();
    budgets = request.budgets;
    EXPECT_NE(request.admission, nullptr);
    EXPECT_EQ(request.page_address, kShop);
  };
  BrowsePageTask task = b.site_task();
  task.spec.goal = "Reply to ann@x.example about #launch";
  // The exact text tries the prefix in both cases, a copy line and a repeat. Lee is added from the
  // "TO:" line, the "cc:" address is left out, and Ann, already found in the goal, is not listed
  // again. The tag comes last although it stands in the goal.
  task.spec.exact_content = "TO: lee@y.example\ncc: cc@z.example\nto: ann@x.example";
  const BrowsePageOutcome outcome = b.finish(std::move(task));
  EXPECT_EQ(addresses, (std::vector<std::string>{"ann@x.example", "lee@y.example", "#launch"}));
  // The state is named by the site key, while the note on a record below names the full host.
  EXPECT_EQ(site_name, "bootmakers.com");
  // The middle value started at 2,000,000. The route has no price, so it drops to the floor of
  // 600,000, and the other two pass unchanged.
  EXPECT_EQ(budgets, (std::array<std::uint32_t, 3>{1000, 600'000, 10}));
  ASSERT_EQ(outcome.records.size(), 2u);
  EXPECT_EQ(outcome.records[1].notes, "Notes from shop.bootmakers.com");

  // A second, separate fixture, so that neither the callback nor the records of the first run
  // carry over.
  Browse with_collection;
  BrowsePageTask collecting = with_collection.site_task();
  collecting.collection = col::WorkBrowseCollection{
      .title = "Boots", .columns = {{.name = "price", .value = col::browse_value::Text{}}}, .max_items = 3};
  with_collection.services.result.records = {seams::BrowseRecord{}};
  std::optional<SiteCollectionSpec> collection;
  with_collection.services.on_run = [&](seams::DurablePageRequest& request) { collection = request.collection; };
  const BrowsePageOutcome collected = with_collection.finish(std::move(collecting));
  ASSERT_TRUE(collection.has_value());
  // The collection gave only a "price" column, so a leading "name" shows it went through the
  // conversion that adds the title.
  EXPECT_EQ(collection->fields.front().name, "name");
  // With a collection the record gets no note on where it came from.
  EXPECT_FALSE(collected.records.at(0).notes);
}

TEST(BrowseSiteTask, LowersTheSecondBudgetToOneLongCall) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::uint32_t value;
    std::optional<seams::PageModelRoute> route;
    std::uint32_t lowered;
  };
  // 100,000 input tokens at 1,000,000 and 81,920 output tokens at 10,000,000 per million: 919,200.
  const seams::PageModelRoute priced{.key = "m", .input_price = 1'000'000, .output_price = 10'000'000};
  // The result is the smaller of the value and the cost of one long call, and that cost counts as
  // at least 600,000. So 5,000,000 falls to 919,200, while 700,000 is already lower and stays. The
  // large output price comes to about 8.2 trillion, which is cut to the 32-bit maximum and still
  // exceeds 100,000,000. The maximum input price times 100,000 does not fit in 64 bits, and the
  // value is then left alone.
  const std::vector<Case> cases{
      {"no price, above the floor", 2'000'000, std::nullopt, 600'000},
      {"no price, below the floor", 500'000, std::nullopt, 500'000},
      {"a price above the floor", 5'000'000, priced, 919'200},
      {"a price, the value lower", 700'000, priced, 700'000},
      {"a cheap price keeps the floor", 5'000'000, seams::PageModelRoute{.key = "c", .output_price = 1}, 600'000},
      {"a price past 32 bits counts as the 32-bit maximum", 100'000'000,
       seams::PageModelRoute{.key = "x", .output_price = 100'000'000'000'000}, 100'000'000},
      {"an overflowing price leaves it", 5'000'000, seams::PageModelRoute{.key = "o", .input_price = kMax}, 5'000'000},
  };
  for (const Case& c : cases) {
    // The last argument is the number of input tokens counted in the price.
    EXPECT_EQ(lowered_second_budget(c.value, c.route, 100'000), c.lowered) << c.what;
  }
}

TEST(BrowseSiteTask, CollectsRecipientsInOrderEachOnce) {
  struct Case {
    const char* what;
    std::string goal;
    std::string exact;
    std::vector<std::string> recipients;
  };
  // Addresses from the goal come first, in lower case, then those of the "to:" lines, then the
  // tags. Ann appears in both texts but once in the result. An indented "to:" line is not taken,
  // and neither is a "cc:" line; in the second case Dee is found only because the goal names her.
  const std::vector<Case> cases{
      {"goal, to-lines, then tags",
       "Mail Ann@X.example and #launch",
       "To: bo@y.example, ann@x.example\nTO: cy@z.example\ncc: dee@w.example\n  to: ed@v.example",
       {"ann@x.example", "bo@y.example", "cy@z.example", "#launch"}},
      {"a carbon copy the goal holds", "Write to dee@w.example", "cc: dee@w.example", {"dee@w.example"}},
      {"a tag twice", "#a and #a again", "", {"#a"}},
      {"nothing", "find boots", "Hello there", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(expected_recipients(c.goal, c.exact), c.recipients) << c.what;
}

// The outcome check over a run's result, in its order.
TEST(BrowseOutcomeCheck, ChoosesTheMessageBytesAndNotes) {
  // The two short members feed the run's result: b is its second page byte and c its count. The
  // state function sets up what the page task would have left behind.
  struct Case {
    const char* what;
    std::function<void(PageTaskState&)> state;
    std::uint8_t b;
    std::uint16_t c;
    std::optional<std::uint8_t> handover_answer;  // none: no hand-over record
    std::optional<std::string> message;
    std::uint8_t outcome_byte;
    std::uint8_t nothing_sent;
  };
  const std::string unverified(kApprovedUnverifiedText);
  const auto none = [](PageTaskState&) {};
  const auto views = [](PageTaskState& s) { s.views_read = {AppView::Inbox}; };
  const auto unsent = [](PageTaskState& s) { s.goal_sends = true; };
  // An unasked change replaces both the views summary and the not-now text. The unverified text is
  // put in front of a message instead, except when b is 1 and no send is owed, where it is not
  // looked at. With b at 1 an owed send turns the outcome byte to 2. Nothing sent needs b at 2 and
  // either the steward's mark with a count of 0, or the deadline with no confirmed outcome; a
  // count of 3 does not matter to the deadline.
  const std::vector<Case> cases{
      {"the person said not now", none, 0, 1, 3, std::string(kNotNowText), 0, 0},
      {"a hand-over answered otherwise", none, 0, 1, 1, std::nullopt, 0, 0},
      {"the views summary", views, 1, 0, std::nullopt, "Read from the Inbox view.", 1, 0},
      {"no summary with a count", views, 1, 2, std::nullopt, std::nullopt, 1, 0},
      {"no summary after not now", views, 1, 0, 3, std::string(kNotNowText), 1, 0},
      {"an unasked change replaces the summary",
       [](PageTaskState& s) {
         s.views_read = {AppView::Inbox};
         s.unexpected_effect = "sent a message";
       },
       1, 0, std::nullopt, "The page did something I did not ask you about: sent a message", 1, 0},
      {"an unasked change replaces not now", [](PageTaskState& s) { s.unexpected_effect = "deleted a file"; }, 0, 0, 3,
       "The page did something I did not ask you about: deleted a file", 0, 0},
      {"ended without sending", unsent, 1, 0, std::nullopt, std::string(kEndedWithoutSendingText), 2, 0},
      {"ended without sending, unverified",
       [](PageTaskState& s) {
         s.goal_sends = true;
         s.outcome_unverified = true;
       },
       1, 0, std::nullopt, unverified + std::string(kEndedWithoutSendingText), 2, 0},
      {"b 1 without an unsent send skips the unverified check", [](PageTaskState& s) { s.outcome_unverified = true; },
       1, 0, std::nullopt, std::nullopt, 1, 0},
      {"unverified alone", [](PageTaskState& s) { s.outcome_unverified = true; }, 3, 0, std::nullopt,
       unverified + std::string(kOutcomeUnverifiedText), 3, 0},
      {"unverified after not now", [](PageTaskState& s) { s.outcome_unverified = true; }, 0, 0, 3,
       unverified + std::string(kNotNowText), 0, 0},
      {"nothing sent: the steward's mark, no count", [](PageTaskState& s) { s.steward_mark = true; }, 2, 0,
       std::nullopt, std::nullopt, 2, 1},
      {"the mark with a count falls to the deadline", [](PageTaskState& s) { s.steward_mark = true; }, 2, 1,
       std::nullopt, std::nullopt, 2, 0},
      {"nothing sent: the deadline, no lines", [](PageTaskState& s) { s.deadline_reached = true; }, 2, 3, std::nullopt,
       std::nullopt, 2, 1},
      {"the deadline with an outcome line",
       [](PageTaskState& s) {
         s.deadline_reached = true;
         s.confirmed_outcomes = {{.kind = OutcomeKind::Saved, .detail = "draft"}};
       },
       2, 0, std::nullopt, std::nullopt, 2, 0},
      {"nothing sent only when b is 2", [](PageTaskState& s) { s.steward_mark = true; }, 0, 0, std::nullopt,
       std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    PageTaskState value = new_page_task_state("bootmakers.com", false, false);
    c.state(value);
    // Moved in only after the case has changed it, so the check sees a finished state.
    const SharedPageTaskState state(std::move(value));
    FakeHandover handover;
    // Without an answer in the case the check gets a null pointer below, which stands for a run
    // that made no hand-over.
    if (c.handover_answer) handover.answered = *c.handover_answer;
    seams::DurablePageResult result;
    result.kind = 1;
    result.page_bytes = {7, c.b};
    result.count = c.c;
    const BrowsePageOutcome outcome =
        check_site_outcome(std::move(result), state, c.handover_answer ? &handover : nullptr, std::nullopt, false);
    EXPECT_EQ(outcome.message, c.message) << c.what;
    EXPECT_EQ(outcome.outcome_byte, c.outcome_byte) << c.what;
    EXPECT_EQ(outcome.nothing_sent, c.nothing_sent) << c.what;
    EXPECT_EQ(outcome.run_page_byte, 7) << c.what;
    // The check moves an existing hand-over to phase 2 whatever the answer was, not only for "not
    // now".
    if (c.handover_answer) EXPECT_EQ(handover.phase, 2) << c.what;
  }
}

TEST(BrowseOutcomeCheck, RecordsTheSettledActInTheHandover) {
  struct Case {
    const char* what;
    std::uint8_t phase;
    std::function<void(PageTaskState&)> state;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> recorded;
  };
  // Recording takes both an applied answer and a pending class. The first case has both and
  // records ticket 9 with a 1. Leaving out the class, or leaving the answer outstanding, records
  // nothing.
  const std::vector<Case> cases{
      {"an applied answer with a pending class",
       kConsentAnswerApplied,
       [](PageTaskState& s) { s.pending_class = 3; },
       {{9, 1}}},
      {"an applied answer, nothing to settle", kConsentAnswerApplied, [](PageTaskState&) {}, {}},
      {"an outstanding answer", kConsentAnswerOutstanding, [](PageTaskState& s) { s.pending_class = 3; }, {}},
  };
  for (const Case& c : cases) {
    PageTaskState value = new_page_task_state("bootmakers.com", false, false);
    // The ticket is the same in all cases, so an empty record can't be put down to a missing
    // ticket.
    value.consent_ticket = 9;
    value.consent_phase = c.phase;
    c.state(value);
    const SharedPageTaskState state(std::move(value));
    FakeHandover handover;
    // An empty result is enough, because what is recorded here depends on the consent fields in
    // the state.
    check_site_outcome({}, state, &handover, std::nullopt, false);
    EXPECT_EQ(handover.recorded, c.recorded) << c.what;
  }
}

}  // namespace browse_page_task_test
