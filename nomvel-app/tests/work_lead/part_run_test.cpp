/*
 * Drives one part of a lead's run, from its start to its report, against a scripted model, store
 * and step tools on a clock moved by hand. There are two ways in: run_part calls the turn loop
 * directly and hands back its outcome, while start goes through start_part_tool, which also writes
 * the part's rows, may ask the person, and builds the report text. A test scripts the model's
 * answers before the call and afterwards reads what the fakes recorded: requests, batches, rows,
 * sent steps and events. The lead is opened on first use and then kept, so a test with several
 * cases resets it, and the recordings it counts, before each case.
 */
#include "work_lead/part_start.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <vector>

#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/lead_model_seams.hpp"
#include "support/lead_run_seams.hpp"

namespace part_run_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using lead_model_seams::answering;
using lead_model_seams::failing_attempt;
using lead_model_seams::model_answer;
using lead_model_seams::ModelAttemptScript;
using lead_model_seams::RecordingConversation;
using lead_model_seams::user_texts;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using nlohmann::json;
namespace ids = cw::ids;

// The default id suits a turn with one call. Turns with several calls whose ids or results are
// told apart pass their own, such as "a" to "e" for the browse calls, so that an assertion can
// name the call that ran.
pt::LeadAnswerItem call_of(std::string name, json arguments, std::string id = "c1") {
  return pt::LeadToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// What the run answers a part: the part's object, its step batches and its rows, all recorded.
class RecordingPartCalls final : public seams::PartRunCalls {
 public:
  // Each object gets the same placed_id, and the text says "picks" even when the call creates a
  // diff. Tests therefore tell objects apart by the recorded arguments, and use the id just to see
  // that it travels from this text into the outcome and the report.
  asio::awaitable<ToolCallResult> create_part_object(std::shared_ptr<LeadRun>, ids::WorkPartId part,
                                                     pt::LeadToolCall call) override {
    created_for.push_back(part);
    creates.push_back(call.arguments);
    co_return tool_text_result("Placed picks " + placed_id);
  }
  asio::awaitable<std::optional<std::vector<ToolCallResult>>> run_part_step_calls(
      std::shared_ptr<LeadRun>, ids::WorkPartId, std::vector<pt::LeadToolCall> calls) override {
    // Recorded before the stop is looked at, so a batch that the run stops still counts as handed
    // over.
    batches.push_back(calls);
    // An empty optional stands for a run that stopped during the batch, which differs from a batch
    // whose calls gave error results.
    if (batch_stops) co_return std::nullopt;
    std::vector<ToolCallResult> results;
    for (const pt::LeadToolCall& call : calls) {
      // step_texts is used up across calls and batches, one text per call. With two texts and
      // three calls named browse, the third call answers "ran browse".
      if (step_texts.empty()) {
        results.push_back(tool_text_result("ran " + call.name));
      } else {
        results.push_back(tool_text_result(step_texts.front()));
        step_texts.pop_front();
      }
    }
    co_return results;
  }
  asio::awaitable<std::expected<std::string, std::string>> render_message_draft(std::shared_ptr<LeadRun>,
                                                                                std::string) override {
    // With no draft_words set, each draft is unreadable and the browse call that carries it must
    // come back as an error instead of running.
    if (draft_words) co_return *draft_words;
    co_return std::unexpected(std::string(kPartCanvasUnreadable));
  }
  asio::awaitable<bool> write_part_row(std::shared_ptr<LeadRun>, cwp::WorkPartFactV1 row) override {
    // The row is kept even when the write is then refused, so rows shows what was attempted and
    // not what was stored.
    rows.push_back(row);
    if (!row_refusals.empty()) {
      // An entry of true means refuse, and the method answers the opposite, since its own true
      // means written. Once the queue is empty each write succeeds.
      const bool refused = row_refusals.front();
      row_refusals.pop_front();
      co_return !refused;
    }
    co_return true;
  }

  std::string native_records_of_part(LeadRun&, ids::WorkPartId) override { return native_records; }
  asio::awaitable<std::vector<FoundRecord>> found_records_of_part(std::shared_ptr<LeadRun>, ids::WorkPartId) override {
    co_return found;
  }
  // Fills just the hosts of the evidence the caller passes in and leaves its other fields as they
  // came.
  asio::awaitable<void> read_part_pages(std::shared_ptr<LeadRun>, ids::WorkPartId, PartNeedEvidence& evidence) override {
    evidence.held_hosts = held_hosts;
    co_return;
  }
  asio::awaitable<bool> query_sign_in_state(std::shared_ptr<LeadRun>, std::string host) override {
    // The host is noted before the answer, so a test can check both how often the sign-in state
    // was queried and for which host.
    sign_in_asked.push_back(host);
    co_return signed_in;
  }

  // Made once per fake and in the time-ordered id form, because the outcome holds parsed ids: the
  // test formats outcome.created[0] back to text and compares it with this string.
  std::string placed_id = nomvel::core::new_time_ordered_id();
  std::optional<std::string> draft_words;
  std::string native_records;
  std::vector<FoundRecord> found;
  std::vector<std::string> held_hosts;
  bool signed_in = false;
  std::vector<std::string> sign_in_asked;
  bool batch_stops = false;
  // The texts the steps answer in turn; "ran <tool>" once they are used up.
  std::deque<std::string> step_texts;
  std::deque<bool> row_refusals;
  std::vector<ids::WorkPartId> created_for;
  std::vector<json> creates;
  std::vector<std::vector<pt::LeadToolCall>> batches;
  std::vector<cwp::WorkPartFactV1> rows;
};

// The folder a "Choose folder…" answer carries is the answer itself, as the picker's answer reads.
class AnswerFolders final : public seams::PartFolderAnswers {
 public:
  std::optional<std::string> read_folder_answer(std::string_view answer) override {
    // An absolute path counts as a folder; an answer such as "Not now" gives nothing, which is how
    // the computer part learns that no folder was chosen.
    if (answer.starts_with("/")) return std::string(answer);
    return std::nullopt;
  }
};

// The results the part's second request carries for its first turn's calls.
std::vector<pt::LeadToolResult> results_of(const pt::LeadRequest& request) {
  // Stops at the first message that holds tool results, so the order of the request's messages
  // decides which turn is returned. A request without such a message gives an empty list, which
  // the callers catch by asserting the size before they index.
  for (const auto& message : request.messages) {
    if (const auto* results = std::get_if<pt::LeadToolResultsMessage>(&message)) return results->results;
  }
  return {};
}

struct PartRunFixture : ::testing::Test {
  PartRunFixture() {
    // The timers read time through this static pointer, so it is set before a part can wait on
    // one.
    ManualAsioClock::source = &clock;
    store = std::make_shared<lead_run_seams::ScriptedLeadStore>(clock);
    tools = std::make_shared<lead_run_seams::ScriptedLeadTools>(clock);
    // Wide enough that a part normally ends by its script. The turn loop test overwrites
    // model_tokens for each of its rows.
    tools->limits = {1'000'000, 5'000'000, 100, 600, 4};
    model = std::make_shared<lead_model_seams::ScriptedModelStream>(clock);
    calls = std::make_shared<RecordingPartCalls>();
    setup.run.model = model;
    setup.run.context_window = 50'000;
    setup.run.conversation = std::make_shared<RecordingConversation>();
    setup.run.calls = calls;
    setup.run.folder_answers = std::make_shared<AnswerFolders>();
  }
  // The clock is a member and dies with the fixture, so the static pointer is cleared here instead
  // of being left to dangle into the next test.
  ~PartRunFixture() override { ManualAsioClock::source = nullptr; }

  // Builds a new run with fresh ids, one hour before its deadline, and a new lead over it. Calling
  // it again replaces both, which drops the run's part registry, part count and site decisions.
  // The request text matters to some tests, since it is what the part compares words and app names
  // with.
  std::shared_ptr<LeadRun> open(std::string request = "Book the room at noon") {
    run = tools->open_run_handle(lead_run_seams::pending_work(ids::WorkId::generate()),
                                 {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                  ids::WorkPlanNodeId::generate()},
                                 {}, clock.now() + 1h);
    lead = build_lead_context({run, store, tools, std::move(request), "Work text", "", {}, {}});
    return lead;
  }
  // Runs the turn loop alone, on a target built here. No planned or running row is written on this
  // path, so a test that looks at rows has to use start.
  PartOutcome run_part(cwp::WorkHelperV1 helper) {
    // A lead that is already open is reused, so a test that wants its own request text calls open
    // first, and one that wants a fresh run resets lead.
    if (!lead) open();
    PartRequest request{"Stay", "Find a room", "", helper, {}, std::nullopt, std::nullopt, std::nullopt};
    PartRunTarget target{ids::WorkPartId::generate(), request, helper_profile_for({}, helper), nullptr};
    auto out = lead_model_seams::run_on_manual_clock(io, clock, run_lead_part<ManualTimer>(lead, setup.run, target),
                                                     100'000);
    // The outer optional is empty when the part did not end within the 100'000 steps allowed; the
    // inner one is the answer of the turn loop itself. Both must hold a value before the double
    // dereference below.
    EXPECT_TRUE(out.has_value() && out->has_value());
    return out && *out ? **out : PartOutcome{};
  }
  // Runs the whole tool call, including the rows, the questions and the report. A call that does
  // not end fails the expectation and gives an error result, so the caller's own checks can still
  // run.
  ToolCallResult start(PartRequest request) {
    if (!lead) open();
    auto out = lead_model_seams::run_on_manual_clock(io, clock, start_part_tool<ManualTimer>(lead, setup, request),
                                                     100'000);
    EXPECT_TRUE(out.has_value());
    return out.value_or(tool_error_result("did not end"));
  }
  // Counts the steps of kind Ask among all steps sent since the list was last cleared, over each
  // part started in the meantime.
  std::size_t questions_asked() const {
    return std::ranges::count_if(tools->steps->sent, [](const StepRequest& sent) {
      return std::holds_alternative<cw::runtime::step_kind::Ask>(sent.step.kind);
    });
  }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<lead_run_seams::ScriptedLeadStore> store;
  std::shared_ptr<lead_run_seams::ScriptedLeadTools> tools;
  std::shared_ptr<lead_model_seams::ScriptedModelStream> model;
  std::shared_ptr<RecordingPartCalls> calls;
  PartStartSetup setup;
  std::shared_ptr<WorkRunHandle> run;
  std::shared_ptr<LeadRun> lead;
};

// An answer that reports 300 and 50 for its usage. One such answer already passes the 200 model
// tokens that the budget row allows.
ModelAttemptScript costly(std::vector<pt::LeadAnswerItem> items) {
  return ModelAttemptScript{10ms, {}, model_answer(std::move(items), 300, 50)};
}

// Runs one table over the ways a turn loop can end, and checks on the side that what is sent ahead
// of the messages stays the same from turn to turn.
TEST_F(PartRunFixture, TheTurnLoopEndsByFinishStallBudgetOrModelAndEveryTurnAsksTheSameBoundedRequest) {
  const json finished = {{"summary", "2 rooms"}, {"digest", "Two rooms near the station (s1)"}, {"found", true}};
  struct Row {
    const char* name;
    std::uint32_t run_tokens;
    bool stopped;
    std::vector<ModelAttemptScript> answers;
    cwp::WorkPartStateV1 state;
    std::string text;
    std::optional<cwp::WorkPartNeedV1> need;
    std::size_t requests;
    // The last message of the last request, when it is the part's own notice.
    std::optional<std::string_view> last_user;
  };
  // In the budget row the first costly answer passes the limit of 200, the second request then
  // ends with the budget notice, and the second answer ends the part. The third scripted answer
  // stays unused, which the count of 2 requests proves. In the row without tools, the first plain
  // text earns a nudge and the second ends the part as failed, with that text as its outcome.
  const Row rows[] = {
      {"finish reports", 1'000'000, false, {answering({call_of("finish", finished)})}, cwp::WorkPartStateV1::Done,
       "Two rooms near the station (s1)", std::nullopt, 1, std::nullopt},
      {"two answers without tools", 1'000'000, false,
       {answering({pt::LeadText{"Looking"}}), answering({pt::LeadText{"Still looking"}})},
       cwp::WorkPartStateV1::Failed, "Still looking", std::nullopt, 2, kPartToollessNudge},
      {"over budget after the notice", 200, false,
       {costly({call_of("describe", json::object())}), costly({call_of("describe", json::object())}),
        costly({call_of("describe", json::object())})},
       cwp::WorkPartStateV1::Failed, std::string(kPartNoReportText), std::nullopt, 2, kPartBudgetNotice},
      {"the model refuses the key", 1'000'000, false, {failing_attempt(model_failure::kKeyRefused)},
       cwp::WorkPartStateV1::Failed, std::string(kPartModelFailedText), cwp::need::Retry{}, 1, std::nullopt},
      {"the run stops", 1'000'000, true, {answering({call_of("finish", finished)})}, cwp::WorkPartStateV1::Stopped,
       std::string(kPartStoppedText), std::nullopt, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without the reset, run_part would go on with the lead of the row before, along with the
    // tokens and state that row left behind.
    lead.reset();
    tools->limits.model_tokens = row.run_tokens;
    // Set before the part starts, so a stopped run is noticed ahead of the first model call: its
    // row expects 0 requests although an answer is scripted.
    tools->control->otherwise = row.stopped ? kStopByPerson : kRunGoesOn;
    // Replaces the whole script instead of adding to it, because the budget row leaves an answer
    // behind that the next row would otherwise take.
    model->attempts.assign(row.answers.begin(), row.answers.end());
    model->requests.clear();
    tools->steps->sent.clear();
    const PartOutcome outcome = run_part(cwp::WorkHelperV1::Research);
    EXPECT_EQ(outcome.state, row.state);
    EXPECT_EQ(outcome.text, row.text);
    EXPECT_EQ(outcome.need, row.need);
    // An assertion and not an expectation, since back() below must not be called on an empty list
    // when a nudge or notice is expected.
    ASSERT_EQ(model->requests.size(), row.requests);
    if (row.last_user) EXPECT_EQ(user_texts(model->requests.back()).back(), *row.last_user);
    for (const pt::LeadRequest& request : model->requests) {
      EXPECT_EQ(request.max_output_tokens, kPartOutputTokens);
      // Each request of a part carries the same cache key and the same two system blocks in the
      // same order. A change between turns would alter the prefix that prompt caching relies on.
      EXPECT_EQ(request.prompt_cache_key, model->requests.front().prompt_cache_key);
      ASSERT_EQ(request.system.size(), 2u);
      EXPECT_EQ(request.system[0].text, kPartPreamble);
      EXPECT_EQ(request.system[1].text, kResearchProfileText);
    }
    // A failed model call leaves its failed step; every answered turn is a step of the part.
    const bool failure_step = std::ranges::any_of(tools->steps->sent, [](const StepRequest& sent) {
      return sent.step.status == cw::runtime::WorkStepStatus::Failed;
    });
    // In this table the refused key is the one row with a need and also the one with a failed
    // model call, so the need doubles as the expected value. A new row with a need but no failed
    // call would require a column of its own.
    EXPECT_EQ(failure_step, row.need.has_value());
  }
}

// One turn mixes five calls that meet five different fates, to show that a refused call neither
// blocks its neighbours nor shifts their results.
TEST_F(PartRunFixture, StepCallsAreCheckedOnTheirOwnAndOnlyTheAcceptedOnesRunAsOneBatch) {
  // The double space and the line break are deliberate. Call "a" types "Book the room" with single
  // spaces and is still accepted as the person's words, so the comparison must not depend on the
  // exact white space.
  open("Book  the room\nat noon");
  const json finish = {{"summary", "Booked"}, {"digest", "Room held"}, {"found", false}};
  model->attempts = {
      answering({call_of("browse", {{"url", "https://hotel.example"}, {"goal", "book"}, {"text", "Book the room"}}, "a"),
                 call_of("browse", {{"url", "https://hotel.example"}, {"goal", "book"}, {"text", "Cancel all"}}, "b"),
                 call_of("browse", {{"url", "https://hotel.example"}, {"goal", "send"},
                                    {"draft", "01J9Z3Q4W5E6R7T8Y9U0I1O2P4"}}, "c"),
                 call_of("describe_project", json::object(), "d"),
                 call_of("create", {{"kind", "picks"}, {"title", "Rooms"}}, "e")}),
      answering({call_of("finish", finish)})};
  const PartOutcome outcome = run_part(cwp::WorkHelperV1::Browser);
  // Just "a" reaches the batch: "b" types words the person did not write, "c" names a draft that
  // cannot be rendered, "d" is no tool of a browser part, and "e" is accepted but goes to
  // create_part_object instead.
  ASSERT_EQ(calls->batches.size(), 1u);
  ASSERT_EQ(calls->batches[0].size(), 1u);
  EXPECT_EQ(calls->batches[0][0].call_id, "a");
  ASSERT_EQ(model->requests.size(), 2u);
  const std::vector<pt::LeadToolResult> results = results_of(model->requests[1]);
  ASSERT_EQ(results.size(), 5u);
  // The results stand in the order of the calls and not in the order they were settled, so the
  // fate of each call is found at its own index.
  const std::vector<std::pair<std::string, bool>> expected{
      {"ran browse", false},
      {std::string(kPartNotPersonsWords), true},
      {std::string(kPartCanvasUnreadable), true},
      {"describe_project is not a tool of this part", true},
      {"Placed picks " + calls->placed_id, false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(results[i].content, expected[i].first) << i;
    EXPECT_EQ(results[i].is_error, expected[i].second) << i;
  }
  // The object the part created stands in its outcome, though it reported nothing found.
  ASSERT_EQ(outcome.created.size(), 1u);
  EXPECT_EQ(nomvel::core::format_ulid(outcome.created[0]), calls->placed_id);
  // Placing an object does not make the part done here: the finish said found is false, and that
  // report decides both the state and nothing_found.
  EXPECT_EQ(outcome.state, cwp::WorkPartStateV1::Failed);
  EXPECT_TRUE(outcome.nothing_found);
}

// Covers two limits on the batch: the number of searches a part may make, and the run stopping
// while the batch is under way.
TEST_F(PartRunFixture, TheFifthSearchIsRefusedAndABatchTheRunStopsEndsThePartStopped) {
  std::vector<pt::LeadAnswerItem> searches;
  for (int i = 0; i < 5; ++i) {
    searches.push_back(call_of("web_search", {{"query", "rooms " + std::to_string(i)}}, "s" + std::to_string(i)));
  }
  // This finish gives neither a summary nor a found field, and the part still ends as done. A
  // missing found is thus not read as nothing found.
  model->attempts = {answering(searches), answering({call_of("finish", {{"digest", "Rooms (s1)"}})})};
  const PartOutcome reported = run_part(cwp::WorkHelperV1::Research);
  ASSERT_EQ(calls->batches.size(), 1u);
  // Four of the five searches of one turn go into the batch. The last is refused on its own, at
  // index 4, and the part carries on to its next turn.
  EXPECT_EQ(calls->batches[0].size(), 4u);
  const std::vector<pt::LeadToolResult> results = results_of(model->requests.at(1));
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[4].content, kPartSearchesUsed);
  EXPECT_TRUE(results[4].is_error);
  EXPECT_EQ(reported.state, cwp::WorkPartStateV1::Done);

  // A new lead starts a new run, and run_part makes a new part id, so the second half does not
  // inherit the searches used above.
  lead.reset();
  calls->batch_stops = true;
  // One answer is enough, because an empty optional from the batch ends the part before it would
  // ask the model again.
  model->attempts = {answering({call_of("web_search", {{"query", "rooms"}})})};
  const PartOutcome stopped = run_part(cwp::WorkHelperV1::Research);
  EXPECT_EQ(stopped.state, cwp::WorkPartStateV1::Stopped);
  EXPECT_EQ(stopped.text, kPartPagesStoppedText);
}

TEST_F(PartRunFixture, WhatItsPagesDidJoinsTheOutcomeOnceAndMakesAPartThatFoundNothingDone) {
  // A whole line has to match, capitals included. Of these four texts, "Saved on the page" appears
  // three times and is kept once, and "Sent on the page" is kept from the third. The fourth adds
  // nothing, since "saved on the page" and "Saved in the page" each differ from the form that
  // counts.
  calls->step_texts = {"Filled the form\nSaved on the page", "Saved on the page\nAgain\nSaved on the page",
                       "Wrote\nSent on the page", "saved on the page\nSaved in the page"};
  std::vector<pt::LeadAnswerItem> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(call_of("browse", {{"url", "https://form.example"}, {"goal", "fill " + std::to_string(i)}},
                            "b" + std::to_string(i)));
  }
  model->attempts = {answering(reads), answering({call_of("finish", {{"digest", "Form filled"}, {"found", false}})})};
  const PartOutcome outcome = run_part(cwp::WorkHelperV1::Browser);
  // The finish said that nothing was found, yet the saved and sent lines show that the page was
  // changed, so the part is done and must not be reported as empty.
  EXPECT_EQ(outcome.state, cwp::WorkPartStateV1::Done);
  EXPECT_FALSE(outcome.nothing_found);
  // The lines follow the digest, each on its own line, in the order in which they first appeared.
  EXPECT_EQ(outcome.text, "Form filled\nSaved on the page\nSent on the page");
}

// Fills the request by position, so the place of each value matters: the site is the seventh, with
// an empty optional before and after it. The title is what the report prints after "Part".
PartRequest part_request(std::string title, cwp::WorkHelperV1 helper, std::optional<std::string> site = std::nullopt) {
  return PartRequest{std::move(title), "Find a room", "", helper, {}, std::nullopt, std::move(site), std::nullopt};
}

// Follows one successful part through its rows, its report, the run's status and its closing
// event.
TEST_F(PartRunFixture, StartPartWritesTheRowThroughItsStatesAndAnswersTheReport) {
  // The summary has two lines: the report shows both, whereas the row takes the first and clips it
  // to kPartRowSummaryBytes.
  const std::string summary(100, 'x');
  model->attempts = {answering({call_of("finish", {{"summary", summary + "\nsecond line"}, {"digest", "Rooms (s1)"}})})};
  const ToolCallResult result = start(part_request("Stay", cwp::WorkHelperV1::Research));
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text, "Part Stay (research) done: " + summary + "\nsecond line\nRooms (s1)");
  // Three writes for one part: planned without a start time, running with one, then done with an
  // end time. They share one id, so the later rows update the part instead of adding new ones.
  ASSERT_EQ(calls->rows.size(), 3u);
  EXPECT_EQ(calls->rows[0].state, cwp::WorkPartStateV1::Planned);
  EXPECT_FALSE(calls->rows[0].started_ms);
  EXPECT_EQ(calls->rows[1].state, cwp::WorkPartStateV1::Running);
  EXPECT_TRUE(calls->rows[1].started_ms);
  const cwp::WorkPartFactV1& last = calls->rows[2];
  EXPECT_EQ(last.id, calls->rows[0].id);
  EXPECT_EQ(last.state, cwp::WorkPartStateV1::Done);
  EXPECT_TRUE(last.ended_ms);
  EXPECT_EQ(last.summary, nomvel::core::utf8::clip_with_ellipsis(summary, kPartRowSummaryBytes));
  EXPECT_TRUE(cwp::part_fact_is_valid(last));
  // An ended part must give up its place in the active count.
  EXPECT_EQ(lead->state.active_part_count(), 0u);
  EXPECT_EQ(std::ranges::count(store->statuses, kRunStatusPartRunning), 1);
  std::vector<run_event::PartEnded> ended;
  for (const WorkRunEvent& event : tools->events) {
    if (const auto* part = std::get_if<run_event::PartEnded>(&event)) ended.push_back(*part);
  }
  EXPECT_EQ(ended, (std::vector<run_event::PartEnded>{{3, 3, 0}}));
}

// A helper whose part changed files: it hands back their diffs, and remembers what it was asked with.
class ChangingHelper final : public seams::PartHelper {
 public:
  // Helpers are matched to a part by this kind, so the part that should reach this one is
  // requested as Research.
  cwp::WorkHelperV1 kind() const override { return cwp::WorkHelperV1::Research; }
  std::uint8_t model_route() const override { return 0; }
  std::string_view instructions() const override { return "Change the files."; }
  // A null tool box means that the helper brings no tools of its own; the part in the test calls
  // nothing but finish.
  std::shared_ptr<seams::PartToolBox> tool_box() override { return nullptr; }
  // Called with the digest of the finish once the turns are over. It hands out a copy of the
  // changes, so they can be listed in advance and are not used up.
  asio::awaitable<std::vector<ChangeEntry>> end_of_work(seams::PartCall call, std::string digest) override {
    calls.push_back(call);
    digests.push_back(std::move(digest));
    co_return changes;
  }
  std::vector<ChangeEntry> changes;
  std::vector<seams::PartCall> calls;
  std::vector<std::string> digests;
};

TEST_F(PartRunFixture, AHelpersPartPlacesTheDiffsOfItsChangesAndDropsARefusedOne) {
  using cw::WorkDiffOpV1;
  const auto helper = std::make_shared<ChangingHelper>();
  // One hunk that replaces "v0" with "v2". The first and third changes share it, so they differ in
  // path, language and summary alone.
  const std::vector<cw::WorkDiffHunkV1> hunks = {{1, 1, {{WorkDiffOpV1::Del, "v0"}, {WorkDiffOpV1::Add, "v2"}}}};
  // The second has no hunk, which no diff object may lack.
  helper->changes = {{"src/main.rs", "renamed the entry point", hunks, "rust", 1, 1},
                     {"empty.txt", "+0 \u22120", {}, "text", 0, 0},
                     {"notes.md", "+1 \u22121", hunks, "markdown", 1, 1}};
  // Set before start, since the part looks for its helper in the setup it is given.
  setup.helpers = {helper};
  model->attempts = {
      answering({call_of("finish", {{"summary", "2 files changed"}, {"digest", "src/main.rs: renamed"}})})};
  const ToolCallResult result = start(part_request("Code", cwp::WorkHelperV1::Research));
  EXPECT_FALSE(result.is_error) << result.text;

  ASSERT_EQ(helper->digests, (std::vector<std::string>{"src/main.rs: renamed"}));
  const cwp::WorkPartFactV1& row = calls->rows.back();
  // The helper knows ids as two-part keys, so the test splits the part's id, and below it the
  // execution's, into hi and lo before it compares them.
  const nomvel::core::Ulid part = row.id.value();
  EXPECT_EQ(helper->calls[0].part, (seams::RunKey{part.hi, part.lo}));
  const nomvel::core::Ulid execution = run->execution.value();
  EXPECT_EQ(helper->calls[0].run, (seams::RunKey{execution.hi, execution.lo}));

  // Three changes give two objects. The one without a hunk is dropped before create_part_object is
  // called, so it leaves no trace here, and the changes after it are still placed.
  ASSERT_EQ(calls->creates.size(), 2u);
  EXPECT_EQ(calls->created_for, (std::vector<ids::WorkPartId>{row.id, row.id}));
  EXPECT_EQ(calls->creates[0]["kind"], "diff");
  // The title uses the last piece of the path, so "src/main.rs" gives "main.rs", while data keeps
  // the full path.
  EXPECT_EQ(calls->creates[0]["title"], "Change to main.rs");
  const json& data = calls->creates[0]["data"];
  EXPECT_EQ(data["path"], "src/main.rs");
  EXPECT_EQ(data["language"], "rust");
  EXPECT_EQ(data["summary"], "renamed the entry point");
  EXPECT_EQ(data["hunks"][0]["lines"][1], (json{{"op", "add"}, {"text", "v2"}}));
  // The kind belongs to the call's top level and must not be repeated inside data.
  EXPECT_FALSE(data.contains("kind"));
  EXPECT_EQ(calls->creates[1]["title"], "Change to notes.md");

  std::vector<run_event::ObjectRefused> refused;
  std::vector<run_event::PartEnded> ended;
  for (const WorkRunEvent& event : tools->events) {
    if (const auto* object = std::get_if<run_event::ObjectRefused>(&event)) refused.push_back(*object);
    if (const auto* part_end = std::get_if<run_event::PartEnded>(&event)) ended.push_back(*part_end);
  }
  // The dropped change is still visible to the run as one refusal for its shape, and it is left
  // out of the object count in the part's end event.
  EXPECT_EQ(refused, (std::vector<run_event::ObjectRefused>{{kObjectRefusedShape, std::nullopt}}));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].objects, 2u);
  EXPECT_NE(result.text.find(calls->placed_id), std::string::npos);
}

// Tries three refusals in a row on the same lead, so each one has to undo what it left behind
// before the next can be judged.
TEST_F(PartRunFixture, StartPartRefusesAtItsLimitAndAnUnrecordedRowWithoutRunningThePart) {
  open();
  // Pages the browser would not take keep browser parts from starting, and only them.
  setup.pages_blocked = [] { return true; };
  const ToolCallResult blocked = start(part_request("Stay", cwp::WorkHelperV1::Browser, "hotel.example"));
  EXPECT_TRUE(blocked.is_error);
  EXPECT_EQ(blocked.text, kPagesBlockedRefusal);
  EXPECT_TRUE(calls->rows.empty());
  // The blocked pages are noticed before the part is counted or a row is written, so this refusal
  // uses up none of the run's parts.
  EXPECT_EQ(lead->state.with([](LeadStateData& data) { return data.parts_started; }), 0u);
  // With the block still in place, the next browser part would get the same refusal and the limit
  // would not be reached.
  setup.pages_blocked = nullptr;

  // Puts the count at the limit directly instead of running that many parts; the next start is
  // then the first one too many.
  lead->state.with([](LeadStateData& data) { data.parts_started = kPartsPerRun; });
  const ToolCallResult limited = start(part_request("Stay", cwp::WorkHelperV1::Browser, "hotel.example"));
  EXPECT_TRUE(limited.is_error);
  EXPECT_EQ(limited.text, "A run holds at most 16 parts; finish the work with the parts you have");
  EXPECT_TRUE(calls->rows.empty());
  // The entry of the part that could not start is closed, so the site stays free.
  lead->state.with([](LeadStateData& data) {
    // The one entry comes from the part refused at the limit, as the blocked one added none. An
    // ASSERT inside a lambda leaves just the lambda, which must therefore return nothing, and the
    // test itself goes on.
    ASSERT_EQ(data.part_registry.size(), 1u);
    EXPECT_EQ(data.part_registry[0].result, std::optional<std::string>("stopped"));
    data.parts_started = 0;
    data.part_registry.clear();
  });

  // Refuses the first row of the part. A part whose row could not be recorded must not run, which
  // the empty list of model requests shows.
  calls->row_refusals = {true};
  const ToolCallResult unrecorded = start(part_request("Stay", cwp::WorkHelperV1::Research));
  EXPECT_TRUE(unrecorded.is_error);
  EXPECT_EQ(unrecorded.text, kPartNotRecorded);
  EXPECT_TRUE(model->requests.empty());
  EXPECT_EQ(lead->state.active_part_count(), 0u);
}

// Pins the whole report of a part that found nothing on a site: the outcome and summary come
// first, then the warning against making things up, then the advice to search the web, and the
// digest last.
TEST_F(PartRunFixture, AFailedPartOnAPublicSiteIsToldToSearchOnceBeforeSettlingForNothing) {
  model->attempts = {answering({call_of("finish", {{"summary", "No rooms"}, {"digest", "Nothing shown."},
                                                   {"found", false}})})};
  const ToolCallResult result = start(part_request("Stay", cwp::WorkHelperV1::Browser, "hotel.example"));
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text,
            "Part Stay (browser) could not do its job: No rooms\nBuild the result only from what was found; make no "
            "object, figure, pick or task for what it could not do.\nBefore you settle for nothing from "
            "hotel.example: search the web once for what the part looked for there, and read the one to three best "
            "hotel.example pages the search lists; a product or listing page often reads where the site's search did "
            "not.\nNothing shown.");
  EXPECT_EQ(calls->rows.back().state, cwp::WorkPartStateV1::Failed);
  // The part's entry is closed, so the site's registry holds its result.
  lead->state.with([](LeadStateData& data) {
    ASSERT_EQ(data.part_registry.size(), 1u);
    // The registry entry ends with the outcome in words. A part that ran and failed reads
    // differently from one that never started, whose entry says "stopped".
    EXPECT_EQ(data.part_registry[0].result, std::optional<std::string>("could not do its job"));
  });
}

TEST_F(PartRunFixture, AComputerPartWithoutAFolderAsksOnceAndNotNowEndsItWithTheChooseFolderNeed) {
  open();
  // Scripted before start, because the part waits for the answer inside that call and the test
  // gets no turn in between.
  lead_run_seams::answer_newest_question(*store, *tools, "Not now");
  const ToolCallResult first = start(part_request("Code", cwp::WorkHelperV1::Computer));
  EXPECT_TRUE(first.is_error);
  EXPECT_EQ(
      first.text,
      "Part Code (computer) could not do its job\nIt needs the person to choose a folder; its row shows the fix. Build "
      "the result only from what was found, make no object, figure, pick or task for what it could not do, and "
      "when nothing was found say so in the reply in one sentence: that the site could not be read, never that "
      "nothing there matches.\n" +
          std::string(kPartNoFolderChosenText));
  // The order matters: the row goes to waiting while the question is open, and from there straight
  // to failed, since "Not now" is no folder.
  std::vector<cwp::WorkPartStateV1> states;
  for (const auto& row : calls->rows) states.push_back(row.state);
  EXPECT_EQ(states, (std::vector<cwp::WorkPartStateV1>{cwp::WorkPartStateV1::Planned, cwp::WorkPartStateV1::Running,
                                                       cwp::WorkPartStateV1::Waiting, cwp::WorkPartStateV1::Failed}));
  EXPECT_EQ(calls->rows.back().need, std::optional<cwp::WorkPartNeedV1>(cwp::need::ChooseFolder{}));
  // The folder is settled ahead of the first turn, so a part without one costs no model call.
  EXPECT_TRUE(model->requests.empty());
  // A second computer part of the run takes the answer already given.
  start(part_request("Tests", cwp::WorkHelperV1::Computer));
  // One question over both parts: the second part reuses the "Not now" of the first and ends
  // without asking again.
  EXPECT_EQ(questions_asked(), 1u);
  EXPECT_TRUE(model->requests.empty());
}

// Starts six parts together on one context, as a lead does when one turn holds several start
// calls, and checks how many run at once.
TEST_F(PartRunFixture, SixPartsOfOneTurnRunFourAtATimeAndEveryPermitComesBack) {
  open();
  for (int i = 0; i < 6; ++i) {
    // Each answer takes 100ms on the manual clock. That makes a waiting part visible, as it cannot
    // start before one of the first four is through.
    model->attempts.push_back(ModelAttemptScript{100ms, {}, model_answer({call_of("finish", {{"digest", "ok"}})})});
  }
  int ended = 0;
  for (int i = 0; i < 6; ++i) {
    // Spawned by hand because start would run each part to its end before the next began. The
    // handler also checks that no exception escaped the coroutine.
    asio::co_spawn(io, start_part_tool<ManualTimer>(lead, setup, part_request("P" + std::to_string(i),
                                                                              cwp::WorkHelperV1::Research)),
                   [&](std::exception_ptr failure, ToolCallResult) {
                     EXPECT_FALSE(failure);
                     ++ended;
                   });
  }
  const auto begun = clock.now();
  for (int ms = 0; ended < 6 && ms < 10'000; ++ms) {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing.
    // It is therefore restarted before each poll, after which the clock moves by 1ms. The bound of
    // 10'000 rounds turns a lost permit into a failed test instead of an endless loop.
    io.restart();
    io.poll();
    clock.advance(1ms);
  }
  ASSERT_EQ(ended, 6);
  ASSERT_EQ(model->started.size(), 6u);
  // Parts 0 to 3 reach the model before the first 100ms are over; parts 4 and 5 have to wait until
  // a permit comes back at 100ms or later.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_LT(model->started[i] - begun, 100ms) << i;
  for (std::size_t i = 4; i < 6; ++i) EXPECT_GE(model->started[i] - begun, 100ms) << i;
  EXPECT_EQ(lead->state.active_part_count(), 0u);
  // The active count falls back to zero, but the number of parts started stays, because that is
  // what the limit per run is measured against.
  EXPECT_EQ(lead->state.with([](LeadStateData& data) { return data.parts_started; }), 6u);
}

// Uses three model streams, one for the lead and one for each slot, and checks which of them is
// asked and with which model name.
TEST_F(PartRunFixture, EachProfileRunsOnItsSlotsRouteAndASlotWithoutOneOnTheLeads) {
  const auto helper = std::make_shared<lead_model_seams::ScriptedModelStream>(clock);
  const auto research = std::make_shared<lead_model_seams::ScriptedModelStream>(clock);
  // The raw pointer in asked stays valid because the shared pointers that own the streams outlive
  // the table. It also serves to compare streams by identity.
  struct Row {
    const char* name;
    cwp::WorkHelperV1 helper;
    bool slot_routes;
    lead_model_seams::ScriptedModelStream* asked;
  };
  const Row rows[] = {
      {"a browser part on the helper slot", cwp::WorkHelperV1::Browser, true, helper.get()},
      {"a connection part on the helper slot", cwp::WorkHelperV1::Connection, true, helper.get()},
      {"a research part on the research slot", cwp::WorkHelperV1::Research, true, research.get()},
      {"a research part without slot routes", cwp::WorkHelperV1::Research, false, model.get()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lead.reset();
    for (auto* stream : {model.get(), helper.get(), research.get()}) stream->requests.clear();
    // Both routes are cleared first, so the last row really runs without them and falls back to
    // the lead's stream.
    setup.run.helper_route.reset();
    setup.run.research_route.reset();
    if (row.slot_routes) {
      pt::LeadRequest base;
      base.model = "helper-model";
      setup.run.helper_route = PartModelRoute{helper, {}, base, 40'000, false};
      // The base request is renamed between the two routes, so a mix-up of the slots would show in
      // the model name as well as in the stream.
      base.model = "research-model";
      setup.run.research_route = PartModelRoute{research, {}, base, 40'000, true};
    }
    // The stream that should be asked is the one that gets an answer. The other two are checked to
    // have had no request.
    row.asked->attempts = {answering({call_of("finish", {{"digest", "ok"}})})};
    run_part(row.helper);
    for (auto* stream : {model.get(), helper.get(), research.get()}) {
      EXPECT_EQ(stream->requests.size(), stream == row.asked ? 1u : 0u);
    }
    ASSERT_EQ(row.asked->requests.size(), 1u);
    // The lead's own base request has no model name in this fixture, so the row without slot
    // routes expects an empty one.
    const std::string expected_model = !row.slot_routes ? "" : row.asked == helper.get() ? "helper-model" : "research-model";
    EXPECT_EQ(row.asked->requests[0].model, expected_model);
  }
}

// Derives the address from the name, so two rooms with different names never share an address.
FoundRecord found_room(std::string name, std::string price) {
  FoundRecord record;
  record.name = std::move(name);
  record.price = std::move(price);
  record.address = "https://hotel.example/" + record.name;
  return record;
}

// Checks when the records gathered from a part's pages are turned into an object on its behalf,
// and when they must not be.
TEST_F(PartRunFixture, APartThatPlacedNothingGetsOnePicksOfWhatItsPagesFound) {
  // Two answers without a tool call end a part as failed without a finish, so it has reported
  // nothing either way. The second script finishes and says outright that nothing was found.
  const std::vector<ModelAttemptScript> stalled{answering({pt::LeadText{"Looking"}}),
                                                answering({pt::LeadText{"Still looking"}})};
  const std::vector<ModelAttemptScript> nothing{
      answering({call_of("finish", {{"summary", "No rooms"}, {"digest", "Nothing."}, {"found", false}})})};
  struct Row {
    const char* name;
    cwp::WorkHelperV1 helper;
    std::vector<ModelAttemptScript> answers;
    std::vector<FoundRecord> found;
    std::string native;
    bool placed;
    cwp::WorkPartStateV1 state;
    std::string head;
  };
  const std::vector<FoundRecord> rooms{found_room("Roma Inn", "€90"), found_room("Sole", "€70")};
  // A stalled part with two rooms becomes done with "2 found". The same rooms are left alone when
  // the part itself said that nothing was found, or when native records exist, since the run
  // passes those on itself. With no records at all there is nothing to place, and the part stays
  // failed.
  const Row rows[] = {
      {"found records become the object and the part is done", cwp::WorkHelperV1::Browser, stalled, rooms, "", true,
       cwp::WorkPartStateV1::Done, "Part Stay (browser) done: 2 found\n"},
      {"a research part too", cwp::WorkHelperV1::Research, stalled, rooms, "", true, cwp::WorkPartStateV1::Done,
       "Part Stay (research) done: 2 found\n"},
      {"no records found", cwp::WorkHelperV1::Browser, stalled, {}, "", false, cwp::WorkPartStateV1::Failed,
       "Part Stay (browser) could not do its job\n"},
      {"a part that reported nothing found", cwp::WorkHelperV1::Browser, nothing, rooms, "", false,
       cwp::WorkPartStateV1::Failed, "Part Stay (browser) could not do its job: No rooms\n"},
      {"the run hands its native records on itself", cwp::WorkHelperV1::Browser, stalled, rooms,
       "- record r1: Roma Inn\n", false, cwp::WorkPartStateV1::Failed, "Part Stay (browser) could not do its job\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lead.reset();
    // The count of objects below is per row, so the creations of the row before have to go.
    calls->creates.clear();
    calls->found = row.found;
    calls->native_records = row.native;
    model->attempts.assign(row.answers.begin(), row.answers.end());
    const ToolCallResult result = start(part_request("Stay", row.helper, "hotel.example"));
    EXPECT_TRUE(result.text.starts_with(row.head)) << result.text;
    EXPECT_EQ(calls->rows.back().state, row.state);
    ASSERT_EQ(calls->creates.size(), row.placed ? 1u : 0u);
    if (row.placed) {
      const json& object = calls->creates[0];
      EXPECT_EQ(object["kind"], "picks");
      EXPECT_EQ(object["title"], "Stays on hotel.example");
      EXPECT_EQ(object["data"]["facet"], "stay");
      EXPECT_EQ(object["data"]["items"].size(), 2u);
      // An object placed for the part is listed in the report like one the model created, so the
      // lead can refer to it by its id.
      EXPECT_NE(result.text.find("Objects it placed"), std::string::npos);
      EXPECT_NE(result.text.find("- " + calls->placed_id), std::string::npos);
      EXPECT_FALSE(result.is_error);
    }
    // The run's native records of the part reach the lead in the report.
    EXPECT_EQ(result.text.find("Native records (select r keys") != std::string::npos, !row.native.empty());
    // The records have to appear word for word, because the lead picks from them by their keys.
    if (!row.native.empty()) EXPECT_NE(result.text.find(row.native), std::string::npos);
  }
}

// A sign-in wall may be outdated when the person is in fact signed in, so the part gets one more
// try, and no more than one.
TEST_F(PartRunFixture, ASignInNeedWhileThePersonIsSignedInRunsThePartOnceMoreAndASecondIsReported) {
  const json signed_out = {{"summary", "Sign-in wall"}, {"digest", "Needs a sign-in."},
                           {"need", {{"kind", "sign_in"}, {"target", "hotel.example"}}}};
  const json booked = {{"summary", "Booked"}, {"digest", "Room held (s1)"}, {"found", true}};
  struct Row {
    const char* name;
    bool signed_in;
    std::vector<json> finishes;
    std::size_t runs;
    cwp::WorkPartStateV1 state;
    bool needs_sign_in;
  };
  const Row rows[] = {
      {"signed in: the second run does the job", true, {signed_out, booked}, 2, cwp::WorkPartStateV1::Done, false},
      {"signed in, but the second run meets the wall again", true, {signed_out, signed_out}, 2,
       cwp::WorkPartStateV1::Failed, true},
      {"not signed in: reported at once", false, {signed_out}, 1, cwp::WorkPartStateV1::Failed, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lead.reset();
    model->requests.clear();
    calls->rows.clear();
    calls->sign_in_asked.clear();
    // read_part_pages copies this into the evidence; it is the same host that the finish names as
    // the target of its sign_in need.
    calls->held_hosts = {"hotel.example"};
    calls->signed_in = row.signed_in;
    model->attempts.clear();
    // Scripts one finish for each expected run, so a run too many would find no answer waiting and
    // would also show in the request count.
    for (const json& finish : row.finishes) model->attempts.push_back(answering({call_of("finish", finish)}));
    const ToolCallResult result = start(part_request("Stay", cwp::WorkHelperV1::Browser, "hotel.example"));
    EXPECT_EQ(model->requests.size(), row.runs);
    // Asked once after the first run; a second sign-in need is reported, never asked about again.
    EXPECT_EQ(calls->sign_in_asked, std::vector<std::string>{"hotel.example"});
    EXPECT_EQ(calls->rows.back().state, row.state);
    // The final row carries the need of the last run. When the second run does the job, the need
    // of the first must not remain on the row.
    EXPECT_EQ(calls->rows.back().need.has_value(), row.needs_sign_in);
    EXPECT_EQ(result.is_error, row.state != cwp::WorkPartStateV1::Done);
    // One row for the part, however often it ran: planned, running, final.
    EXPECT_EQ(calls->rows.front().id, calls->rows.back().id);
  }
}

// The apps the parts concern: one app for every part, as the test sets it.
class OneApp final : public seams::PartApps {
 public:
  // Ignores the request and answers the same for each part. Either answer is empty until a test
  // sets it, so a test can switch on the app's facts without the vendor app, or the reverse.
  std::optional<seams::PartAppFacts> part_app(const PartRequest&) override { return facts; }
  std::optional<std::string> vendor_app_to_connect(const PartRequest&) override { return connect; }
  std::optional<seams::PartAppFacts> facts;
  std::optional<std::string> connect;
};

// Covers the choice between an app's connection and its website: it may be settled by the request,
// by an earlier decision of the run, or by a question to the person.
TEST_F(PartRunFixture, ABrowserPartOnAKnownAppTakesTheConnectionOrTheWebsiteAndAskedNotNowDoesNotRun) {
  const seams::PartAppFacts with_connection{"Notes", "notes.example", "app.notes.example", "notes", "Notes (MCP)"};
  seams::PartAppFacts without = with_connection;
  // Clearing the connection changes the question: the person is then offered to connect the app
  // first, instead of using a connection that exists.
  without.connection.reset();
  struct Row {
    const char* name;
    seams::PartAppFacts app;
    std::string request;
    std::optional<std::uint8_t> standing;
    std::optional<std::string> answer;
    std::optional<std::string> question;
    cwp::WorkHelperV1 ran_as;
    std::optional<std::uint8_t> decision;
    std::optional<cwp::WorkPartNeedV1> need;
  };
  // "Sort my notes" holds the name "notes" and settles on the connection without a question; "Sort
  // the notebook" does not hold it, so the person is asked. As the rows show, a decision of 0 is
  // the website this time, 1 is always the website and 2 is not now. Choosing the connection, or
  // connecting first, leaves no decision on the run.
  const Row rows[] = {
      {"the request asks for the connection", with_connection, "Sort my notes, use the connection", std::nullopt,
       std::nullopt, std::nullopt, cwp::WorkHelperV1::Connection, std::nullopt, std::nullopt},
      {"the request names the connection", with_connection, "Sort my notes", std::nullopt, std::nullopt,
       std::nullopt, cwp::WorkHelperV1::Connection, std::nullopt, std::nullopt},
      {"a standing website decision", with_connection, "Sort the notebook", 1, std::nullopt, std::nullopt,
       cwp::WorkHelperV1::Browser, 1, std::nullopt},
      {"asked: the website this time", with_connection, "Sort the notebook", std::nullopt, "use the website",
       "Use your Notes connection, or work on the website?", cwp::WorkHelperV1::Browser, 0, std::nullopt},
      {"asked: always the website", without, "Sort the notebook", std::nullopt, "Always the website",
       "Work on the Notes website, or connect Notes first?", cwp::WorkHelperV1::Browser, 1, std::nullopt},
      {"asked: the connection", with_connection, "Sort the notebook", std::nullopt, "Use connection",
       "Use your Notes connection, or work on the website?", cwp::WorkHelperV1::Connection, std::nullopt,
       std::nullopt},
      {"asked: not now", with_connection, "Sort the notebook", std::nullopt, "Not now",
       "Use your Notes connection, or work on the website?", cwp::WorkHelperV1::Browser, 2,
       cwp::need::AllowSite{"notes.example"}},
      {"asked: connect first", without, "Sort the notebook", std::nullopt, "Connect Notes",
       "Work on the Notes website, or connect Notes first?", cwp::WorkHelperV1::Browser, std::nullopt,
       cwp::need::Connect{"Notes (MCP)"}},
  };
  const auto apps = std::make_shared<OneApp>();
  setup.apps = apps;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lead.reset();
    open(row.request);
    apps->facts = row.app;
    calls->rows.clear();
    model->requests.clear();
    tools->steps->sent.clear();
    // The decision belongs to the run, so it is set after open has made the new one; set earlier,
    // it would be lost with the old run.
    if (row.standing) set_run_site_decision(*run, "notes.example", *row.standing);
    if (row.answer) lead_run_seams::answer_newest_question(*store, *tools, *row.answer);
    model->attempts = {answering({call_of("finish", {{"digest", "Sorted"}, {"found", true}})})};
    const ToolCallResult result = start(part_request("Notes", cwp::WorkHelperV1::Browser, "notes.example"));
    // Clears the store's read hook, so that nothing set up for this row is still active in a row
    // that expects no question.
    store->on_read = nullptr;

    // Keeps the prompt of the last question sent and stays empty when there was none, which lets
    // one comparison cover both kinds of row.
    std::optional<std::string> asked;
    for (const StepRequest& sent : tools->steps->sent) {
      if (const auto* ask = std::get_if<cw::runtime::step_kind::Ask>(&sent.step.kind)) asked = ask->prompt;
    }
    EXPECT_EQ(asked, row.question);
    ASSERT_FALSE(calls->rows.empty());
    const cwp::WorkPartFactV1& first = calls->rows.front();
    // The request always says Browser, so a first row that says Connection shows that the switch
    // happened before the part was recorded.
    EXPECT_EQ(first.helper, row.ran_as);
    if (row.ran_as == cwp::WorkHelperV1::Connection) {
      EXPECT_EQ(first.service, (cwp::WorkPartServiceV1{std::nullopt, "notes"}));
      EXPECT_TRUE(is_noted_service(*run, "notes"));
    }
    const std::uint8_t decided = run_site_decision(*run, "notes.example");
    // A row without an expected decision checks for the marker value instead of skipping the
    // check, so a decision stored by mistake would be caught.
    EXPECT_EQ(decided, row.decision.value_or(kNoSiteDecision));
    if (row.need) {
      // The part did not run: no model turn, its row failed with the need and its end time, and the lead is told.
      EXPECT_TRUE(model->requests.empty());
      ASSERT_EQ(calls->rows.size(), 2u);
      EXPECT_EQ(calls->rows[1].state, cwp::WorkPartStateV1::Failed);
      EXPECT_EQ(calls->rows[1].need, row.need);
      EXPECT_TRUE(calls->rows[1].ended_ms);
      EXPECT_TRUE(result.is_error);
      // Compared with the shared text function first, then with a fixed opening, so a change in
      // that function cannot go unnoticed on both sides.
      EXPECT_EQ(result.text, part_did_not_run_text("Notes", cwp::WorkHelperV1::Browser, part_need_text(*row.need)));
      EXPECT_TRUE(result.text.starts_with("Part Notes (browser) did not run\nIt needs ")) << result.text;
      EXPECT_EQ(lead->state.active_part_count(), 0u);
    } else {
      EXPECT_EQ(model->requests.size(), 1u);
      EXPECT_EQ(calls->rows.back().state, cwp::WorkPartStateV1::Done);
    }
  }
}

// Here the app's facts stay empty and just the vendor app to connect is set, so the part runs on
// the public pages without a question.
TEST_F(PartRunFixture, APartOnAnAppsPublicPagesThatFoundNothingNeedsTheAppConnectedWhenTheRequestAskedForIt) {
  const auto apps = std::make_shared<OneApp>();
  apps->connect = "Notes";
  setup.apps = apps;
  struct Row {
    const char* request;
    std::optional<cwp::WorkPartNeedV1> need;
  };
  // Both rows find nothing on the same site. The wording of the request alone decides whether the
  // failure also asks the person to connect the app.
  const Row rows[] = {
      {"Compare the plans through the MCP connector", cwp::need::Connect{"Notes"}},
      {"Compare the plans", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    lead.reset();
    open(row.request);
    calls->rows.clear();
    model->attempts = {answering({call_of("finish", {{"digest", "No plans shown"}, {"found", false}})})};
    const ToolCallResult result = start(part_request("Plans", cwp::WorkHelperV1::Browser, "notes.example"));
    // The sent steps are not cleared between the rows, so zero here holds for all the rows run so
    // far.
    EXPECT_EQ(questions_asked(), 0u);
    ASSERT_FALSE(calls->rows.empty());
    EXPECT_EQ(calls->rows.back().state, cwp::WorkPartStateV1::Failed);
    EXPECT_EQ(calls->rows.back().need, row.need);
    // The need has to show in the report as well as on the row, and the report must not mention
    // connecting when the request did not ask for it.
    EXPECT_EQ(result.text.contains("It needs the person to connect Notes in Settings"), row.need.has_value())
        << result.text;
  }
}

}  // namespace part_run_test
