#include "nomvel/app/work_lead/step_executor.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/base/log_line.hpp"
#include "support/lead_run_seams.hpp"
#include "support/work_run_seams.hpp"

namespace step_executor_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using lead_run_seams::ScriptedLeadTools;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using work_run_seams::ScriptedStoreRoad;
namespace ids = cw::ids;
namespace sk = cw::runtime::step_kind;
using cw::WorkRefusal;
using Wait = seams::OpenStepsWait;

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n";

struct StepExecutorFixture : ::testing::Test {
  StepExecutorFixture() {
    ManualAsioClock::source = &clock;
    nomvel::base::install_work_diagnostic_sink([this](std::string_view line) { lines.emplace_back(line); });
    tools->open_run_handle_hook = [this](WorkRunSetup& setup) { setup.store_road = road; };
    fresh_run();
  }
  // A run of its own, live for an hour: a stopped one stays stopped.
  void fresh_run() {
    run = tools->open_run_handle(
        lead_run_seams::pending_work(ids::WorkId::generate()),
        {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate()}, {},
        clock.now() + 1h);
  }
  // A fresh run with the row's stop cause, the row's run check and settle refusal scripted and nothing sent yet;
  // answers the checks made before.
  template <class Row>
  int arrange_stopped_run(const Row& row) {
    fresh_run();
    run->with_core([&](WorkRunCore& core) { core.stop_cause = row.cause; });
    const int checks_before = tools->control->checks;
    if (row.check) tools->control->script.assign(1, *row.check);
    tools->steps->sent.clear();
    tools->events.clear();
    if (row.settle_refusal) tools->steps->refusals.assign(1, row.settle_refusal);
    return checks_before;
  }
  ~StepExecutorFixture() override {
    nomvel::base::install_work_diagnostic_sink({});
    ManualAsioClock::source = nullptr;
  }
  template <class T>
  T finish(asio::awaitable<T> task) {
    return lead_run_seams::finish_on_manual_clock(io, clock, std::move(task), 20'000);
  }
  WorkRunStep step(cw::runtime::WorkStepKindV1 kind) {
    return begin_run_step(*run, std::move(kind), cw::runtime::WorkStepStatus::Running, std::nullopt,
                          work_file_time_now(*run));
  }
  // The program's wait for a Work change that never comes: the whole span on the manual clock, each one noted.
  WorkChangeWait timed_wait() {
    return [this](std::chrono::milliseconds span) -> asio::awaitable<void> {
      waits.push_back(span);
      ManualTimer timer(co_await asio::this_coro::executor);
      timer.expires_after(span);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
  }
  static seams::RunStepView open_step(cw::runtime::WorkStepKindV1 kind, std::uint8_t state = 0) {
    return seams::RunStepView{ids::WorkStepId::generate(), std::move(kind), state, {}};
  }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<ScriptedLeadTools> tools = std::make_shared<ScriptedLeadTools>(clock);
  std::shared_ptr<ScriptedStoreRoad> road = std::make_shared<ScriptedStoreRoad>(clock);
  std::shared_ptr<WorkRunHandle> run;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(StepExecutorFixture, BeginScreensLocalStepsForKeysAndReportsStoreRefusals) {
  struct Row {
    const char* name;
    cw::runtime::WorkStepKindV1 kind;
    std::optional<WorkRefusal> store_refusal;
    std::optional<std::uint8_t> refusal;
    bool stored;
    std::optional<run_event::CommitRefused> event;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"key in a write", sk::WriteFile{"notes/id", kKey, std::nullopt}, std::nullopt, 0, false, std::nullopt,
       "work: phase=step stage=admission kind=write_file reason=recognized_secret; content=redacted"},
      {"key in a search query", sk::Search{kKey}, std::nullopt, std::nullopt, true, std::nullopt, ""},
      {"plain write", sk::WriteFile{"notes/id", "plain", std::nullopt}, std::nullopt, std::nullopt, true, std::nullopt,
       ""},
      {"store conflict", sk::Search{"weather"}, WorkRefusal::Conflict, 2, true, run_event::CommitRefused{"search", 2},
       "work: phase=step stage=begin kind=search error=Conflict content=redacted"},
      {"store full", sk::Search{"weather"}, WorkRefusal::Capacity, 1, true, run_event::CommitRefused{"search", 1},
       "work: phase=step stage=begin kind=search error=Capacity content=redacted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools->steps->sent.clear();
    tools->events.clear();
    lines.clear();
    // A conflict is sent again until the store's patience is spent: every send refuses.
    if (row.store_refusal) tools->steps->refusals.assign(kStepSends, row.store_refusal);
    std::uint32_t taken = 7;
    WorkRunStep begun = step(row.kind);
    const ids::WorkStepId id = begun.id;
    auto answer = finish(admit_and_begin_step<ManualTimer>(run, std::move(begun), taken));
    if (row.refusal) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *row.refusal);
      EXPECT_EQ(taken, 7u);
    } else {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, id);
      EXPECT_EQ(taken, 8u);
    }
    EXPECT_EQ(!tools->steps->sent.empty(), row.stored);
    if (row.event) {
      EXPECT_EQ(tools->events, std::vector<WorkRunEvent>{*row.event});
    } else {
      EXPECT_TRUE(tools->events.empty());
    }
    if (row.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{row.line});
    }
  }
}

TEST_F(StepExecutorFixture, StepsTakenSaturates) {
  std::uint32_t taken = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(finish(admit_and_begin_step<ManualTimer>(run, step(sk::Search{"q"}), taken)).has_value());
  EXPECT_EQ(taken, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(StepExecutorFixture, OpenStepsWaitAnswersByTheRunsWorkers) {
  // The run's workers are 4.
  const std::vector<seams::RunStepView> three_open = {open_step(sk::Search{"a"}), open_step(sk::Search{"b"}),
                                                      open_step(sk::Search{"c"}), open_step(sk::Search{"d"}, 1),
                                                      open_step(sk::Ask{}),       open_step(sk::Confirm{})};
  const std::vector<seams::RunStepView> full = {open_step(sk::Search{"a"}), open_step(sk::Search{"b"}),
                                                open_step(sk::Search{"c"}), open_step(sk::Search{"d"})};
  struct Row {
    const char* name;
    std::vector<std::optional<std::uint8_t>> checks;
    std::vector<std::optional<std::vector<seams::RunStepView>>> states;
    std::uint8_t retries_before;
    Wait::Kind kind;
    std::uint8_t code;
    std::uint8_t retries_after;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Row> rows = {
      {"stopped run", {kStopByPerson}, {}, 0, Wait::Kind::DoNotRetry, 0, 0, {}},
      {"unreadable run", {}, {std::nullopt}, 0, Wait::Kind::Failed, 5, 0, {}},
      {"room, first retry", {}, {three_open}, 0, Wait::Kind::Retry, 0, 1, {50ms}},
      {"room, second retry", {}, {three_open}, 1, Wait::Kind::Failed, 1, 2, {}},
      {"room, counter at its top", {}, {three_open}, 255, Wait::Kind::Failed, 1, 255, {}},
      {"every worker busy, then room", {}, {full, three_open}, 1, Wait::Kind::Retry, 0, 1, {100ms, 50ms}},
      {"every worker busy, then stopped",
       {kRunGoesOn, kStopByPerson},
       {full},
       0,
       Wait::Kind::DoNotRetry,
       0,
       0,
       {100ms}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools->control->script.assign(row.checks.begin(), row.checks.end());
    road->states.assign(row.states.begin(), row.states.end());
    waits.clear();
    std::uint8_t retries = row.retries_before;
    const auto started = clock.now();
    const Wait answer = finish(wait_open_steps(run, retries, timed_wait()));
    EXPECT_EQ(answer.kind, row.kind);
    EXPECT_EQ(answer.code, row.code);
    EXPECT_EQ(retries, row.retries_after);
    EXPECT_EQ(waits, row.waits);
    std::chrono::milliseconds total{0};
    for (auto span : row.waits) total += span;
    EXPECT_EQ(clock.now() - started, total);
    if (row.kind == Wait::Kind::DoNotRetry) {
      fresh_run();
    }
  }
}

TEST_F(StepExecutorFixture, PageRefusalsFailTheStepWithTheirTextAndNote) {
  for (const std::uint8_t reason : {0, 1, 2, 3, 4, 5, 6, 8}) {
    SCOPED_TRACE(int(reason));
    tools->steps->sent.clear();
    tools->events.clear();
    PartHands hands;
    const auto answer = finish(settle_page_refusal<ManualTimer>(run, hands, step(sk::Read{}), reason));
    EXPECT_EQ(answer, (seams::HandStepAnswer{false, 5}));
    EXPECT_EQ(tools->events, (std::vector<WorkRunEvent>{run_event::FetchFailed{"read", reason}}));
    const std::string_view text = page_refusal_text(reason);
    EXPECT_EQ(hands.notes, (std::vector<std::string>{page_outcome_guidance(text, reason <= 1 ? 0 : 7)}));
    ASSERT_EQ(tools->steps->sent.size(), 1u);
    EXPECT_EQ(tools->steps->sent[0].step.status, cw::runtime::WorkStepStatus::Failed);
    EXPECT_EQ(tools->steps->sent[0].step.note, std::string(text));
  }
  EXPECT_EQ(page_refusal_text(4), "The browsing profile was not available");

  // A page that said what the site asked of the person fails with its words, and the model's note is that need's.
  tools->steps->sent.clear();
  tools->events.clear();
  PartHands hands;
  const PageTaskRefused signed_out{2, "The page asked to sign in", 10};
  EXPECT_EQ(finish(settle_page_refusal<ManualTimer>(run, hands, step(sk::Read{}), signed_out)),
            (seams::HandStepAnswer{false, 5}));
  EXPECT_EQ(tools->events, (std::vector<WorkRunEvent>{run_event::FetchFailed{"read", 2}}));
  EXPECT_EQ(hands.notes, (std::vector<std::string>{page_outcome_guidance("The page asked to sign in", 10)}));
  ASSERT_EQ(tools->steps->sent.size(), 1u);
  EXPECT_EQ(tools->steps->sent[0].step.status, cw::runtime::WorkStepStatus::Failed);
  EXPECT_EQ(tools->steps->sent[0].step.note, std::optional<std::string>("The page asked to sign in"));
}

TEST_F(StepExecutorFixture, StoppedStepsSettleWithTheStopCausesText) {
  struct Row {
    const char* name;
    std::uint8_t cause;
    // What the one more check of a run without a stop cause answers.
    std::optional<std::uint8_t> check;
    std::optional<WorkRefusal> settle_refusal;
    std::string text;
    seams::HandStepAnswer answer;
  };
  const std::vector<Row> rows = {
      {"stopped by the person", kStopByPerson, std::nullopt, std::nullopt, "Stopped by you", {false, 4}},
      {"live run", kRunGoesOn, kRunGoesOn, std::nullopt, std::string(kAnswerLostText), {false, 4}},
      {"stopped meanwhile for time", kRunGoesOn, kStopOutOfTime, std::nullopt, "The run ran out of time", {false, 4}},
      {"unconfirmed", kStopUnconfirmed, std::nullopt, std::nullopt, "The run was interrupted", {false, 4}},
      {"settle refused", kStopByPerson, std::nullopt, WorkRefusal::Unavailable, "Stopped by you", {true, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int checks_before = arrange_stopped_run(row);
    EXPECT_EQ(finish(settle_stopped_step<ManualTimer>(run, step(sk::Search{"q"}))), row.answer);
    EXPECT_EQ(tools->control->checks - checks_before, row.check ? 1 : 0);
    ASSERT_EQ(tools->steps->sent.size(), 1u);
    EXPECT_EQ(tools->steps->sent[0].step.status, cw::runtime::WorkStepStatus::Cancelled);
    EXPECT_EQ(tools->steps->sent[0].step.note, row.text);
    if (row.settle_refusal) {
      EXPECT_EQ(tools->events.back(), (WorkRunEvent{run_event::CommitRefused{"settle", 5}}));
    }
  }
}

TEST_F(StepExecutorFixture, AStepsOutcomeIsWordedNotedAndSettledByHowItsTaskEnded) {
  using Status = cw::runtime::WorkStepStatus;
  const ids::WorkArtifactId record = ids::WorkArtifactId::generate();
  const std::string guidance_nothing = page_outcome_guidance("the page gave nothing", 20);
  struct Row {
    const char* name;
    StepTaskResult result;
    std::uint8_t cause = kRunGoesOn;
    // What the one more check of a run without a stop cause answers.
    std::optional<std::uint8_t> check = std::nullopt;
    std::optional<WorkRefusal> settle_refusal = std::nullopt;
    seams::HandStepAnswer answer;
    Status status;
    std::optional<std::string> text = std::nullopt;
    std::vector<WorkRunEvent> events = {};
    std::vector<std::string> notes = {};
    bool evidence = false;
    std::uint64_t records_kept = 0;
    bool read_step = false;
  };
  PageStepEnd found;
  found.records = 3;
  found.items = 1;
  found.only_item = PageReadItem{PageReadItem::Kind::Records, 3};
  found.message = "Two of them are open on Sundays";
  found.collected = {"Mon-Fri 9-17", "Sat 10-14"};
  found.records_left_out = 2;
  found.opened = true;
  PageStepEnd result_page;
  result_page.kind = 2;
  result_page.message = "The form is ready";
  result_page.commit_guard = true;
  const auto empty_page = [](std::uint8_t kind) {
    PageStepEnd page;
    page.kind = kind;
    page.opened = true;
    return page;
  };
  const SearchStepEnd ran{1, kNoSearchFailure, std::nullopt, record, false};
  const SearchStepEnd ran_unkept{1, kNoSearchFailure, std::nullopt, record, true};
  const SearchStepEnd quota{2, kNoSearchFailure, "quota exceeded", std::nullopt, false};
  const SearchStepEnd blocked{2, 3, "blocked by the provider", std::nullopt, false};
  const SearchStepEnd bare{2, 3, std::nullopt, std::nullopt, false};
  const std::vector<Row> rows = {
      {.name = "a refused page",
       .result = {std::nullopt, PageTaskRefused{4}},
       .answer = {false, 5},
       .status = Status::Failed,
       .text = "The browsing profile was not available",
       .events = {run_event::FetchFailed{"read", 4}},
       .notes = {page_outcome_guidance("The browsing profile was not available", 7)}},
      {.name = "a stopped page task of a live run",
       .result = {std::nullopt, PageTaskRefused{7}},
       .check = kRunGoesOn,
       .answer = {false, 4},
       .status = Status::Cancelled,
       .text = std::string(kAnswerLostText)},
      {.name = "a search that ran",
       .result = {HandUsage{100, 2'000, 1, true}, ran},
       .answer = {false, 5},
       .status = Status::Succeeded,
       .evidence = true},
      {.name = "a search whose record was not kept",
       .result = {std::nullopt, ran_unkept},
       .answer = {false, 5},
       .status = Status::Succeeded,
       .events = {run_event::RecordsLeftOut{"search", 1}}},
      {.name = "a stopped search",
       .result = {std::nullopt, SearchStepEnd{4}},
       .cause = kStopOutOfTime,
       .answer = {false, 4},
       .status = Status::Cancelled,
       .text = "The run ran out of time"},
      {.name = "a search that failed with the provider's words",
       .result = {std::nullopt, quota},
       .answer = {false, 5},
       .status = Status::Failed,
       .text = "quota exceeded",
       .events = {run_event::SearchFailed{"quota exceeded"}},
       .notes = {search_failed_note("quota exceeded")}},
      {.name = "a search that failed with its failure byte and words",
       .result = {std::nullopt, blocked},
       .answer = {false, 5},
       .status = Status::Failed,
       .text = "blocked by the provider",
       .events = {run_event::FetchFailed{"search", 3}},
       .notes = {search_failed_note("blocked by the provider")}},
      {.name = "a search that failed without words while the run stopped meanwhile",
       .result = {std::nullopt, bare},
       .check = kStopByPerson,
       .answer = {false, 5},
       .status = Status::Failed,
       .text = "Stopped by you",
       .events = {run_event::FetchFailed{"search", 3}, run_event::Stopped{kStopByPerson}}},
      {.name = "a search not sent because the run stopped",
       .result = {std::nullopt, SearchStepEnd{3}},
       .cause = kStopByPerson,
       .answer = {false, 5},
       .status = Status::Cancelled,
       .text = "Stopped by you",
       .events = {run_event::FetchFailed{"search", kNoSearchFailure}}},
      {.name = "a page with records, a message and collected texts",
       .result = {std::nullopt, found},
       .answer = {false, 5},
       .status = Status::Succeeded,
       .text = "Placed 3 cited records on the canvas \u00b7 Two of them are open on Sundays\nMon-Fri 9-17\nSat 10-14",
       .events = {run_event::RecordsLeftOut{"read", 2}},
       .records_kept = 3,
       .read_step = true},
      {.name = "a page result stopped before committing",
       .result = {std::nullopt, result_page},
       .answer = {false, 5},
       .status = Status::Succeeded,
       .text = "The form is ready",
       .events = {run_event::CommitGuardStopped{}},
       .notes = {std::string(kCommitGuardNote), guidance_nothing}},
      {.name = "an empty page whose answer was lost",
       .result = {std::nullopt, empty_page(4)},
       .check = kRunGoesOn,
       .answer = {false, 4},
       .status = Status::Cancelled,
       .text = std::string(kAnswerLostText),
       .read_step = true},
      {.name = "an empty interrupted page",
       .result = {std::nullopt, empty_page(3)},
       .check = kRunGoesOn,
       .answer = {false, 5},
       .status = Status::Cancelled,
       .text = "The run was interrupted",
       .read_step = true},
      {.name = "an empty page of a run stopped by the person",
       .result = {std::nullopt, empty_page(0)},
       .cause = kStopByPerson,
       .answer = {false, 5},
       .status = Status::Cancelled,
       .text = "Stopped by you",
       .read_step = true},
      {.name = "a page whose settle the store refused",
       .result = {std::nullopt, found},
       .settle_refusal = WorkRefusal::Unavailable,
       .answer = {true, 5},
       .status = Status::Succeeded,
       .text = "Placed 3 cited records on the canvas \u00b7 Two of them are open on Sundays\nMon-Fri 9-17\nSat 10-14",
       .events = {run_event::RecordsLeftOut{"read", 2}, run_event::CommitRefused{"settle", 5}},
       .read_step = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int checks_before = arrange_stopped_run(row);
    PartHands hands;
    hands.usage = {1, 1, 1, false};
    WorkRunStep begun = step(std::holds_alternative<SearchStepEnd>(row.result.end)
                                 ? cw::runtime::WorkStepKindV1(sk::Search{"opening hours"})
                                 : cw::runtime::WorkStepKindV1(sk::Read{}));
    const ids::WorkStepId id = begun.id;
    EXPECT_EQ(finish(finish_step_outcome<ManualTimer>(run, hands, std::move(begun), row.result)), row.answer);
    EXPECT_EQ(tools->control->checks - checks_before, row.check ? 1 : 0);
    ASSERT_EQ(tools->steps->sent.size(), 1u);
    const auto& settled = tools->steps->sent[0].step;
    EXPECT_EQ(settled.status, row.status);
    EXPECT_EQ(settled.note, row.text);
    EXPECT_EQ(settled.evidence.has_value(), row.evidence);
    if (row.evidence) EXPECT_EQ(*settled.evidence, record);
    EXPECT_EQ(tools->events, row.events);
    EXPECT_EQ(hands.notes, row.notes);
    EXPECT_EQ(hands.records_kept, row.records_kept);
    EXPECT_EQ(hands.read_steps, row.read_step ? std::vector<ids::WorkStepId>{id} : std::vector<ids::WorkStepId>{});
    // The task's usage is the hands': at least one operation, the charged flag kept.
    const HandUsage expected_usage = row.result.usage ? HandUsage{101, 2'001, 2, true} : HandUsage{1, 1, 1, false};
    EXPECT_EQ(hands.usage, expected_usage);
  }
}

PageSourceRef source_ref(const ids::WorkArtifactId& read, std::uint16_t item) {
  return PageSourceRef{{read.value().hi, read.value().lo}, item};
}

TEST_F(StepExecutorFixture, AStoredReadStepKeepsTheSourcesItCites) {
  const auto held_page = ids::WorkArtifactId::generate();
  const auto held_search = ids::WorkArtifactId::generate();
  const auto dropped_page = ids::WorkArtifactId::generate();
  const auto dropped_search = ids::WorkArtifactId::generate();
  const auto unknown = ids::WorkArtifactId::generate();
  // The Work keeps the page and the search the run has pushed out of its sources.
  road->work.executions.emplace_back();
  cw::runtime::WorkPageRecordV1 page;
  page.id = dropped_page;
  page.page.url = "https://shop.example/hours";
  road->work.executions.back().page_evidence = {page};
  cw::runtime::WorkProviderSearchRecordV1 search;
  search.id = dropped_search;
  search.evidence.citations = {{"https://a.example/", "A", 0, 0, std::nullopt},
                               {"https://b.example/", "B", 0, 0, std::nullopt}};
  road->work.executions.back().provider_evidence = {search};

  struct Row {
    const char* name;
    std::vector<std::optional<std::uint8_t>> checks = {};
    std::optional<WorkRefusal> settle_refusal = std::nullopt;
    std::optional<seams::StoreAdmissionAnswer> admission = std::nullopt;
    // The run's sources afterwards, oldest first, as key and address.
    std::vector<std::pair<std::string, std::optional<std::string>>> sources;
    std::size_t store_reads = 0;
    int checks_made = 0;
    HandStepAnswer answer = {false, 5};
  };
  const std::vector<Row> rows = {
      {.name = "held sources move to the newest place, dropped ones come back from the Work",
       .sources = {{"s1", "https://held.example/page"},
                   {"s3", "https://shop.example/hours"},
                   {"s2", "https://held.example/search"},
                   {"s4", "https://b.example/"}},
       .store_reads = 3,
       .checks_made = 5},
      {.name = "a run stopped on the way keeps the rest as they are",
       .checks = {kRunGoesOn, kStopByPerson},
       .sources = {{"s2", "https://held.example/search"}, {"s1", "https://held.example/page"}},
       .checks_made = 2},
      {.name = "a store that admits nothing gives nothing back",
       .admission = seams::StoreAdmissionAnswer{seams::StoreAdmissionState::Refused, "gone"},
       .sources = {{"s1", "https://held.example/page"}, {"s2", "https://held.example/search"}},
       .checks_made = 5},
      {.name = "a step whose settle was refused cites nothing",
       .settle_refusal = WorkRefusal::Unavailable,
       .sources = {{"s1", "https://held.example/page"}, {"s2", "https://held.example/search"}},
       .answer = {true, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_run();
    tools->steps->refusals.clear();
    if (row.settle_refusal) tools->steps->refusals.assign(1, row.settle_refusal);
    tools->control->script.assign(row.checks.begin(), row.checks.end());
    road->admissions.clear();
    if (row.admission) road->admissions.assign(3, *row.admission);
    road->source_reads.clear();
    mint_source_key(*run, held_page, 1, "https://held.example/page");
    mint_source_key(*run, held_search, 2, "https://held.example/search");
    PageStepEnd cited;
    cited.records = 1;
    cited.message = "Open until six";
    cited.opened = true;
    cited.sources = {source_ref(held_page, 1), source_ref(dropped_page, 1), source_ref(held_search, 2),
                     source_ref(dropped_search, 2), source_ref(unknown, 1)};
    const int checks_before = tools->control->checks;
    PartHands hands;
    EXPECT_EQ(finish(finish_step_outcome<ManualTimer>(run, hands, step(sk::Read{}), {std::nullopt, cited})),
              row.answer);
    EXPECT_EQ(tools->control->checks - checks_before, row.checks_made);
    EXPECT_EQ(road->source_reads.size(), row.store_reads);
    const auto sources = run->with_core([](WorkRunCore& core) {
      std::vector<std::pair<std::string, std::optional<std::string>>> out;
      for (const RunSource& source : core.sources) out.emplace_back(source.key, source.address);
      return out;
    });
    EXPECT_EQ(sources, row.sources);
  }
}

TEST(StepExecutorUsage, StepUsageSaturatesCountsAnOperationAndKeepsTheChargedFlag) {
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  struct Row {
    const char* name;
    HandUsage before;
    HandUsage step;
    HandUsage after;
  };
  const std::vector<Row> rows = {
      {"plain", {10, 20, 3, false}, {5, 6, 2, false}, {15, 26, 5, false}},
      {"no operation reported", {0, 0, 0, false}, {1, 1, 0, false}, {1, 1, 1, false}},
      {"saturating", {kTop - 1, kTop, kTop, false}, {5, 5, 5, false}, {kTop, kTop, kTop, false}},
      {"charged once", {0, 0, 0, false}, {0, 0, 1, true}, {0, 0, 1, true}},
      {"charged stays", {0, 0, 1, true}, {0, 0, 1, false}, {0, 0, 2, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HandUsage hands = row.before;
    add_step_usage(hands, row.step);
    EXPECT_EQ(hands, row.after);
  }
  EXPECT_EQ(with_page_task_usage({10, 20, 1, false}, {kTop, 5, 9, true}), (HandUsage{kTop, 25, 1, true}));
}

TEST(StepExecutorTexts, NamesAndTextsOfStopsRefusalsAndSearchesNotRun) {
  EXPECT_EQ(step_event_name(sk::Steer{}), "person");
  EXPECT_EQ(step_event_name(sk::WriteFile{}), "write_file");
  EXPECT_EQ(step_stop_text(kStopByPerson), "Stopped by you");
  EXPECT_EQ(step_stop_text(kStopOutOfTime), "The run ran out of time");
  EXPECT_EQ(step_stop_text(kRunGoesOn), "The answer was lost on the way; it may have been charged");
  EXPECT_EQ(step_stop_text(kStopUnconfirmed), "The run was interrupted");
  const std::vector<std::pair<std::uint8_t, std::string_view>> refusals = {
      {0, "Work could not validate the page request"},
      {1, "The page task exceeded an input or resource limit"},
      {2, "The page could not be opened"},
      {3, "The page could not be opened"},
      {4, "The browsing profile was not available"},
      {5, "The browser was not available"},
      {6, "The browser was not available"},
      {8, "The page could not be opened"},
  };
  for (const auto& [reason, text] : refusals) EXPECT_EQ(page_refusal_text(reason), text) << int(reason);
  struct Empty {
    std::uint8_t cause;
    std::uint8_t kind;
    std::string_view text;
  };
  for (const Empty& row : std::vector<Empty>{{kRunGoesOn, 4, kAnswerLostText},
                                             {kRunGoesOn, 3, "The run was interrupted"},
                                             {kRunGoesOn, 2, "The page gave nothing"},
                                             {kStopByPerson, 4, "Stopped by you"},
                                             {kStopOutOfTime, 2, "The run ran out of time"}}) {
    EXPECT_EQ(empty_page_text(row.cause, row.kind), row.text) << int(row.cause) << " " << int(row.kind);
  }
  EXPECT_EQ(search_failed_note("quota exceeded"),
            "A search failed: quota exceeded. Try one differently worded search or read a listed page.");
  EXPECT_EQ(search_not_run_line(WorkRefusal::Shutdown), "work: phase=search refused=not_run cause=Shutdown");
}

}  // namespace step_executor_test
