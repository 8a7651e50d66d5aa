/*
 * Drives the run's waits, tool steps, page questions and terminal writes on a manual clock,
 * against a scripted store and scripted tools. A test first scripts refusals, stop codes and
 * snapshots, then runs one coroutine to its end and checks what the store and the tools recorded.
 * The snapshots are built while the wait reads the store, since they must carry the id of the step
 * that the wait has just begun. All timers share the fixture's clock, and table tests replace the
 * store and tools for each row before they open the run, so no record leaks into the next row.
 */
#include "nomvel/app/work_lead/run_status.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/base/log_line.hpp"
#include "support/lead_run_seams.hpp"

namespace work_lead_status_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using lead_run_seams::ScriptedLeadStore;
using lead_run_seams::ScriptedLeadTools;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
namespace ids = cw::ids;
namespace step_kind = cw::runtime::step_kind;
using cw::WorkRefusal;

// The clock is declared first because the store and the tools are constructed from it. The
// constructor publishes its address to the manual timers and installs a log sink that writes into
// this object. The destructor takes both back before the members go away, so neither is left
// pointing at a destroyed fixture.
struct RunStatusFixture : ::testing::Test {
  RunStatusFixture() {
    ManualAsioClock::source = &clock;
    nomvel::base::install_work_diagnostic_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~RunStatusFixture() override {
    nomvel::base::install_work_diagnostic_sink({});
    ManualAsioClock::source = nullptr;
  }

  // The run's deadline lies one hour ahead on the manual clock. Marking a private read is what
  // later makes opening a page ask the person, so the flag is set before the test acts on the run.
  std::shared_ptr<WorkRunHandle> open(bool private_context = false) {
    auto run = tools->open_run_handle(lead_run_seams::pending_work(ids::WorkId::generate()),
                                      {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                       ids::WorkPlanNodeId::generate()},
                                      {}, clock.now() + 1h);
    if (private_context) mark_private_read(*run);
    return run;
  }
  template <class T>
  T finish(asio::awaitable<T> task) {
    return lead_run_seams::finish_on_manual_clock(io, clock, std::move(task), 20'000);
  }
  // The newest Ask step the run began.
  const cw::runtime::WorkStepFact* asked(std::size_t back = 0) {
    std::size_t seen = 0;
    for (auto it = tools->steps->sent.rbegin(); it != tools->steps->sent.rend(); ++it) {
      if (std::holds_alternative<step_kind::Ask>(it->step.kind) &&
          it->step.status == cw::runtime::WorkStepStatus::Running && seen++ == back) {
        return &it->step;
      }
    }
    return nullptr;
  }
  // Shows the newest question answered (with `answer` and the option it picked, or without a text choice) once
  // `after` changes passed.
  void answer_after(int after, std::optional<std::string> answer, std::optional<std::uint8_t> choice = std::nullopt) {
    auto changes = std::make_shared<int>(0);
    store->on_read = [this, changes, after, answer, choice] {
      const auto* step = asked();
      if (!step) return;
      seams::WorkSnapshot snapshot;
      snapshot.questions.push_back({step->id, ++*changes > after, answer, {}, choice});
      store->snapshots.push_front(snapshot);
    };
  }
  // Picks out the Cancelled steps alone. A step settled as Succeeded does not appear here, so an
  // approval has to be checked in the sent list itself.
  std::vector<const StepRequest*> settles() {
    std::vector<const StepRequest*> out;
    for (const auto& request : tools->steps->sent) {
      if (request.step.status == cw::runtime::WorkStepStatus::Cancelled) out.push_back(&request);
    }
    return out;
  }
  std::uint64_t open_waits(WorkRunHandle& run) {
    return run.with_core([](WorkRunCore& core) { return core.open_person_waits; });
  }
  // On every way out the wait is uncounted and its subscription dropped; an expiry is recorded and suspends the run
  // once; a wait that began moved the deadline once, one the store refused never subscribed.
  void expect_wait_closed(WorkRunHandle& run, bool expiry, bool begin_refused) {
    EXPECT_EQ(store->expiries.size(), expiry ? 1u : 0u);
    EXPECT_EQ(std::count(tools->events.begin(), tools->events.end(), WorkRunEvent{run_event::Suspended{}}),
              expiry ? 1 : 0);
    EXPECT_EQ(open_waits(run), 0u);
    EXPECT_EQ(store->subscriptions, store->subscriptions_ended);
    if (begin_refused) {
      EXPECT_EQ(store->subscriptions, 0);
      EXPECT_TRUE(store->deadline_moves.empty());
    } else {
      // A failed ASSERT returns from this helper but not from the test that called it. That is why
      // a caller must still check that the list is not empty before it reads the first move.
      ASSERT_EQ(store->deadline_moves.size(), 1u);
    }
  }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<ScriptedLeadStore> store = std::make_shared<ScriptedLeadStore>(clock);
  std::shared_ptr<ScriptedLeadTools> tools = std::make_shared<ScriptedLeadTools>(clock);
  std::vector<std::string> lines;
};

// Runs one question through each way a wait can end. An answered question sends no settlement of
// its own, whereas an expiry or a stop cancels the step with a text. The expected result separates
// a person who gave no answer (Unanswered) from a question that could not be put or followed
// (NotAsked, with a code).
TEST_F(RunStatusFixture, QuestionsPublishWaitAndAlwaysEndTheirWait) {
  enum class Ending : std::uint8_t { Answer, Typed, NoText, Gone, Expire, ExpireRefused, Stop, BeginRefused };
  struct Row {
    const char* name;
    Ending ending;
    PersonAnswer expected;
    std::optional<std::string> settle_text;
    bool expiry;
  };
  const Row rows[] = {
      {"the first option picked at 29 minutes", Ending::Answer, {PersonAnswerKind::Answered, "Yes", 0}, {}, false},
      {"a typed answer", Ending::Typed, {PersonAnswerKind::Answered, "Later", std::nullopt}, {}, false},
      {"an answer without a text", Ending::NoText, {PersonAnswerKind::Unanswered, {}}, {}, false},
      {"the entry vanished", Ending::Gone, {PersonAnswerKind::NotAsked, {}, std::nullopt, 3}, {}, false},
      {"expired, settle taken", Ending::Expire, {PersonAnswerKind::Unanswered, {}}, "Waiting for your answer", true},
      {"expired, settle refused",
       Ending::ExpireRefused,
       {PersonAnswerKind::NotAsked, {}, std::nullopt, refusal_code(WorkRefusal::NotFound)},
       "Waiting for your answer",
       true},
      {"stopped by the person", Ending::Stop, {PersonAnswerKind::Unanswered, {}}, "Stopped by you", false},
      {"the begin refused",
       Ending::BeginRefused,
       {PersonAnswerKind::NotAsked, {}, std::nullopt, refusal_code(WorkRefusal::NotFound)},
       {},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh doubles for this row keep earlier steps, events and deadline moves out of its counts.
    // They must be in place before open(), which builds the handle from the current tools.
    store = std::make_shared<ScriptedLeadStore>(clock);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    auto run = open();
    // Every change takes a minute of the person's time.
    store->on_change = [this] { clock.advance(60s); };
    switch (row.ending) {
      // Each look comes a minute after the one before: the 29th answers.
      case Ending::Answer:
        // The answer shows on the 29th counted read, and at a minute a change that is just inside
        // the half hour after which a question expires.
        answer_after(28, "Yes", 0);
        break;
      case Ending::Typed:
        answer_after(3, "Later");
        break;
      case Ending::NoText: answer_after(1, std::nullopt); break;
      // With no fallback snapshot and no read hook the store has nothing to show for the Work, so
      // the wait ends with code 3 and sends no settlement.
      case Ending::Gone: store->otherwise.reset(); break;
      case Ending::Expire: answer_after(1'000, "late"); break;
      case Ending::ExpireRefused:
        answer_after(1'000, "late");
        // Refusals are used up in the order steps are sent: the empty entry lets the begin through
        // and the second one refuses the settlement. The expiry is still recorded, but the result
        // becomes NotAsked with the store's code instead of Unanswered.
        tools->steps->refusals = {std::nullopt, WorkRefusal::NotFound};
        break;
      case Ending::Stop:
        answer_after(1'000, "late");
        tools->control->script = {7, 7, 2};
        break;
      // A single refusal hits the begin itself. The wait then never subscribes and moves no
      // deadline, though the asking status has already been published.
      case Ending::BeginRefused: tools->steps->refusals = {WorkRefusal::NotFound}; break;
    }
    const PersonAnswer answer = finish(ask_person_and_wait<ManualTimer>(
        run, *store, RunQuestion{"Go on?", {"Yes", "No"}, cw::runtime::WorkAskPurposeV1::Question}));
    EXPECT_EQ(answer, row.expected);
    EXPECT_EQ(store->statuses, std::vector<std::uint8_t>{kRunStatusAsking});
    ASSERT_FALSE(tools->steps->sent.empty());
    const auto& begun = tools->steps->sent.front().step;
    // Ask stands at index 6 of the step kind variant, as the std::get below confirms. Reordering
    // the alternatives would fail here even though access by type went on working.
    ASSERT_EQ(begun.kind.index(), 6u);
    EXPECT_EQ(std::get<step_kind::Ask>(begun.kind).prompt, "Go on?");
    EXPECT_EQ(std::get<step_kind::Ask>(begun.kind).options, (std::vector<std::string>{"Yes", "No"}));
    const auto settled = settles();
    ASSERT_EQ(settled.size(), row.settle_text ? 1u : 0u);
    if (row.settle_text) {
      EXPECT_EQ(settled[0]->step.id, begun.id);
      EXPECT_EQ(settled[0]->step.note, row.settle_text);
    }
    expect_wait_closed(*run, row.expiry, row.ending == Ending::BeginRefused);
    // An expired wait gives the run back at least the whole question limit, so the time spent
    // waiting for the person is not charged to the run's own deadline.
    if (row.expiry && !store->deadline_moves.empty()) EXPECT_GE(store->deadline_moves[0], kQuestionLimit);
    // Only the person's answer is a decision of the run, kept with the question as asked.
    const std::vector<seams::UserDecision> decided = run_user_decisions(*run);
    if (answer.kind == PersonAnswerKind::Answered) {
      EXPECT_EQ(decided, (std::vector<seams::UserDecision>{{"Go on?", answer.text}}));
    } else {
      EXPECT_TRUE(decided.empty());
    }
  }
}

TEST_F(RunStatusFixture, TheRunKeepsItsNewestDecisionsWithinItsBound) {
  auto run = open();
  // The loop runs one past the bound on purpose. Q0 is the entry that has to give way, which
  // leaves Q1 as the oldest and the last one recorded as the newest.
  for (std::size_t i = 0; i <= kRunDecisionsKept; ++i) record_user_decision(*run, "Q" + std::to_string(i), "A");
  const std::vector<seams::UserDecision> decided = run_user_decisions(*run);
  ASSERT_EQ(decided.size(), kRunDecisionsKept);
  EXPECT_EQ(decided.front().question, "Q1");
  EXPECT_EQ(decided.back().question, "Q" + std::to_string(kRunDecisionsKept));
}

// A tool's step begins as the tool gave it, its settle text and detail with it; a refusal yields the store's code
// after one `CommitRefused` "begin", and the step it would have been is not handed back.
TEST_F(RunStatusFixture, AToolStepBeginsWithItsSettleTextAndDetail) {
  // The preview goes with a failed step so that the row proves detail and settle text reach the
  // store together, and also come back on the step handed to the caller.
  cw::WorkLocalStepV1 preview;
  preview.proposal = "/home/p/a.txt: 2 bytes become 2";
  preview.before_digest = "d";
  const auto part = ids::WorkPartId::generate();
  struct Row {
    const char* what;
    ToolStepCall call;
    std::optional<WorkRefusal> refusal;
  } rows[] = {
      {"running, nothing attached", {step_kind::List{"/home/p", std::nullopt}}, std::nullopt},
      {"settled at once with its text and detail",
       {step_kind::ReadFile{"/home/p/a.txt", std::nullopt, std::nullopt}, cw::runtime::WorkStepStatus::Failed, part,
        "The path is not available to Work", preview},
       std::nullopt},
      {"refused", {step_kind::List{"/home/p", std::nullopt}}, WorkRefusal::NotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    // An empty entry means that the begin is accepted, so the same line scripts both the accepted
    // and the refused rows.
    tools->steps->refusals = {row.refusal};
    auto run = open();
    const auto begun = finish(begin_tool_step<ManualTimer>(run, row.call));
    // The scripted tools record a request even when they refuse it, so the refused row also has
    // one sent step whose fields can be compared.
    ASSERT_EQ(tools->steps->sent.size(), 1u);
    const auto& sent = tools->steps->sent[0].step;
    EXPECT_EQ(sent.kind, row.call.kind);
    EXPECT_EQ(sent.status, row.call.status);
    EXPECT_EQ(sent.part, row.call.part);
    EXPECT_EQ(sent.note, row.call.settle_text);
    EXPECT_EQ(sent.local, row.call.detail);
    const std::vector<WorkRunEvent> refused{run_event::CommitRefused{"begin", refusal_code(WorkRefusal::NotFound)}};
    if (row.refusal) {
      EXPECT_EQ(begun, std::unexpected(refusal_code(*row.refusal)));
      EXPECT_EQ(tools->events, refused);
      continue;
    }
    ASSERT_TRUE(begun.has_value());
    EXPECT_EQ(begun->id, sent.id);
    EXPECT_EQ(begun->settle_text, row.call.settle_text);
    EXPECT_EQ(begun->local, row.call.detail);
    EXPECT_TRUE(tools->events.empty());
  }
}

TEST_F(RunStatusFixture, WithoutChangeNoticesTheWaitLooksEveryFiveSeconds) {
  store->sends_changes = false;
  auto run = open();
  std::vector<nomvel::platform::Clock::time_point> looks;
  auto changes = std::make_shared<int>(0);
  store->on_read = [this, changes, &looks] {
    // The time is noted before the check for an Ask step, so a read made too early would also show
    // up in the list and break the count of four.
    looks.push_back(clock.now());
    const auto* step = asked();
    if (!step) return;
    seams::WorkSnapshot snapshot;
    // The first three looks find the question open and the fourth finds it answered. With a look
    // every five seconds the answer arrives about 20 seconds after the start.
    snapshot.questions.push_back({step->id, ++*changes > 3, "Yes"});
    store->snapshots.push_front(snapshot);
  };
  const auto started = clock.now();
  const PersonAnswer answer = lead_run_seams::finish_on_manual_clock(
      io, clock, ask_person_and_wait<ManualTimer>(run, *store, RunQuestion{"Go on?", {"Yes", "No"}}), 60'000);
  EXPECT_EQ(answer, (PersonAnswer{PersonAnswerKind::Answered, "Yes"}));
  ASSERT_EQ(looks.size(), 4u);
  // The look at index 0 is due one full interval after the start, so the wait sleeps before it
  // first reads the store. Each look may come less than a second late, which keeps a delay from
  // adding up unnoticed.
  for (std::size_t i = 0; i < looks.size(); ++i) {
    EXPECT_GE(looks[i] - started, kPersonLookInterval * static_cast<int>(i + 1)) << i;
    EXPECT_LT(looks[i] - started, kPersonLookInterval * static_cast<int>(i + 1) + 1s) << i;
  }
  EXPECT_EQ(open_waits(*run), 0u);
}

// Unlike an answered question, a decision the person made is written back as a settlement:
// Succeeded for an approval, Cancelled with the text "Declined" for a refusal. If that settlement
// is refused, the result turns into Settled with the store's code, so the caller is not told of a
// decision that was not stored. The second field is 9 in the rows where the settlement was taken.
TEST_F(RunStatusFixture, DecisionsSettleAsDecidedAndAlwaysEndTheirWait) {
  using Decision = cw::runtime::WorkConfirmDecisionV1;
  enum class Ending : std::uint8_t { Decide, DecideSettleRefused, Gone, Expire, Stop, BeginRefused };
  struct Row {
    const char* name;
    Ending ending;
    std::optional<Decision> decision;
    PersonDecision expected;
    // The settlement sent for the step: its status and text; none when nothing was settled.
    std::optional<std::pair<cw::runtime::WorkStepStatus, std::optional<std::string>>> settle;
    bool expiry;
  };
  using S = cw::runtime::WorkStepStatus;
  const Row rows[] = {
      {"declined",
       Ending::Decide,
       Decision::Declined,
       {PersonDecisionKind::Declined, 9},
       std::pair{S::Cancelled, std::optional<std::string>("Declined")},
       false},
      {"approved",
       Ending::Decide,
       Decision::Approved,
       {PersonDecisionKind::Approved, 9},
       std::pair{S::Succeeded, std::optional<std::string>()},
       false},
      {"allowed for the run",
       Ending::Decide,
       Decision::AllowedForRun,
       {PersonDecisionKind::Approved, 9},
       std::pair{S::Succeeded, std::optional<std::string>()},
       false},
      {"declined, settle refused",
       Ending::DecideSettleRefused,
       Decision::Declined,
       {PersonDecisionKind::Settled, refusal_code(WorkRefusal::NotFound)},
       std::pair{S::Cancelled, std::optional<std::string>("Declined")},
       false},
      {"the step vanished", Ending::Gone, std::nullopt, {PersonDecisionKind::Refused, 3}, std::nullopt, false},
      {"undecided for 30 minutes",
       Ending::Expire,
       std::nullopt,
       {PersonDecisionKind::Settled, 9},
       std::pair{S::Cancelled, std::optional<std::string>("Waiting for your decision")},
       true},
      {"stopped by the person",
       Ending::Stop,
       std::nullopt,
       {PersonDecisionKind::Settled, 9},
       std::pair{S::Cancelled, std::optional<std::string>("Stopped by you")},
       false},
      {"the begin refused",
       Ending::BeginRefused,
       std::nullopt,
       {PersonDecisionKind::Refused, refusal_code(WorkRefusal::NotFound)},
       std::nullopt,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store = std::make_shared<ScriptedLeadStore>(clock);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    auto run = open();
    store->on_change = [this] { clock.advance(60s); };
    // The decision shows after three changes; an expiring one never does.
    auto changes = std::make_shared<int>(0);
    // A decisions entry without a value means that the step is still open, which differs from no
    // entry at all. For expiring and stopped rows the condition ends before the counter, so they
    // stay open on every read. In the other rows the fourth read carries the decision.
    store->on_read = [this, changes, row] {
      if (tools->steps->sent.empty()) return;
      seams::WorkSnapshot snapshot;
      const bool shown = row.ending != Ending::Expire && row.ending != Ending::Stop && ++*changes > 3;
      snapshot.decisions.push_back({tools->steps->sent.front().step.id, shown ? row.decision : std::nullopt});
      store->snapshots.push_front(snapshot);
    };
    switch (row.ending) {
      case Ending::Decide:
        break;
      case Ending::DecideSettleRefused:
        tools->steps->refusals = {std::nullopt, WorkRefusal::NotFound};
        break;
      case Ending::Gone:
        // Dropping the hook as well as the fallback snapshot leaves the store nothing to show, so
        // the wait gives up with code 3 and no second step is sent.
        store->on_read = {};
        store->otherwise.reset();
        break;
      case Ending::Expire:
        break;
      case Ending::Stop:
        tools->control->script = {7, 7, 2};
        break;
      case Ending::BeginRefused:
        tools->steps->refusals = {WorkRefusal::NotFound};
        break;
    }
    cw::runtime::WorkConfirmV1 request;
    request.site = "mail.example";
    request.headline = "Send the invoice";
    request.action = "press Send";
    // A decision the caller wrote is not the person's.
    request.decision = Decision::Approved;
    const PersonDecision decision = finish(run_confirm_decision<ManualTimer>(run, *store, request));
    EXPECT_EQ(decision, row.expected);
    EXPECT_EQ(store->statuses, std::vector<std::uint8_t>{kRunStatusAsking});
    ASSERT_FALSE(tools->steps->sent.empty());
    const auto& begun = tools->steps->sent.front().step;
    ASSERT_TRUE(std::holds_alternative<step_kind::Confirm>(begun.kind));
    EXPECT_EQ(begun.status, cw::runtime::WorkStepStatus::Running);
    // The begun step must carry no decision although the request came in as Approved. Otherwise
    // the store would show an approval before the person had seen the question.
    EXPECT_FALSE(std::get<step_kind::Confirm>(begun.kind).confirm.decision);
    EXPECT_EQ(std::get<step_kind::Confirm>(begun.kind).confirm.headline, "Send the invoice");
    if (row.settle) {
      ASSERT_EQ(tools->steps->sent.size(), 2u);
      const auto& settled = tools->steps->sent.back().step;
      EXPECT_EQ(settled.id, begun.id);
      EXPECT_EQ(settled.status, row.settle->first);
      EXPECT_EQ(settled.note, row.settle->second);
      // The settled step repeats the decision exactly as made. AllowedForRun is returned to the
      // caller as a plain Approved, so the step is where the wider permission stays visible.
      if (row.ending == Ending::Decide || row.ending == Ending::DecideSettleRefused) {
        EXPECT_EQ(std::get<step_kind::Confirm>(settled.kind).confirm.decision, row.decision);
      }
    } else {
      EXPECT_EQ(tools->steps->sent.size(), 1u);
    }
    expect_wait_closed(*run, row.expiry, row.ending == Ending::BeginRefused);
  }
}

// A waiting task destroyed before the person answered (its executor torn down with it) still ends its wait once: the
// run counts no wait, and the store, which the wait no longer reaches, sees no deadline move.
TEST_F(RunStatusFixture, AWaitDestroyedBeforeTheAnswerEndsItsWait) {
  struct Row {
    const char* name;
    std::function<asio::awaitable<void>(std::shared_ptr<WorkRunHandle>)> wait;
  };
  // Each lambda is a coroutine that reaches its captures through the closure object, so the rows
  // must outlive the context that runs it, as they do here. `*store` is looked up when the body
  // starts, which is after the loop has put the row's own store in place.
  const Row rows[] = {
      {"a question",
       [this](std::shared_ptr<WorkRunHandle> run) -> asio::awaitable<void> {
         co_await ask_person_and_wait<ManualTimer>(std::move(run), *store, RunQuestion{"Go on?", {"Yes", "No"}});
       }},
      {"a decision",
       [this](std::shared_ptr<WorkRunHandle> run) -> asio::awaitable<void> {
         cw::runtime::WorkConfirmV1 request;
         request.site = "mail.example";
         request.headline = "Send the invoice";
         request.action = "press Send";
         co_await run_confirm_decision<ManualTimer>(std::move(run), *store, request);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store = std::make_shared<ScriptedLeadStore>(clock);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    // No change notices: the wait sleeps on its look timer, which the manual clock never lets fire.
    store->sends_changes = false;
    auto run = open();
    {
      // A context of its own lets the block end the wait by scope. Leaving the block destroys the
      // context and with it the suspended coroutine, whose locals then have to undo the wait
      // without any further store call.
      asio::io_context waiting;
      asio::co_spawn(waiting, row.wait(run), asio::detached);
      waiting.poll();
      ASSERT_EQ(open_waits(*run), 1u) << "the task is waiting for the person";
      // Ten minutes pass on the clock, but nobody polls the context again, so the timer handler
      // does not run and the wait is still pending when it is destroyed.
      clock.advance(10min);
    }
    EXPECT_EQ(open_waits(*run), 0u);
    EXPECT_EQ(run->with_core([](WorkRunCore& core) { return core.person_wait_started; }), std::nullopt);
    EXPECT_TRUE(store->deadline_moves.empty());
    // A later wait of the same run is counted from its own start.
    RunWaitGuard later = begin_run_wait(run, {});
    clock.advance(1min);
    // The span is one minute, not eleven. If the destroyed wait had left its start time behind,
    // its ten minutes would be added to this one.
    EXPECT_EQ(end_run_wait_span(std::move(later)), std::optional<std::chrono::steady_clock::duration>(1min));
  }
}

TEST_F(RunStatusFixture, AConsentQuestionCarriesItsSourceIntoTheAskStep) {
  using Source = cw::personal::WorkContextConsentSource;
  // The same question is put with three different sources, so a fixed or lost source in the Ask
  // step would fail at least two of the rounds.
  for (const Source source : {Source::History, Source::Notes, Source::Tabs}) {
    store = std::make_shared<ScriptedLeadStore>(clock);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    auto run = open();
    lead_run_seams::answer_newest_question(*store, *tools, "Allow");
    EXPECT_EQ(finish(ask_person_and_wait<ManualTimer>(
                  run, *store,
                  RunQuestion{"Read it?", {"Allow"}, cw::runtime::WorkAskPurposeV1::Context, std::nullopt, source})),
              (PersonAnswer{PersonAnswerKind::Answered, "Allow"}));
    ASSERT_FALSE(tools->steps->sent.empty());
    const auto& asked = std::get<step_kind::Ask>(tools->steps->sent.front().step.kind);
    EXPECT_EQ(asked.consent, source);
    EXPECT_EQ(asked.purpose, cw::runtime::WorkAskPurposeV1::Context);
  }
}

TEST_F(RunStatusFixture, AQuestionOpenForTenMinutesMovesTheDeadlineTenMinutes) {
  tools->control->deadline = clock.now() + 5min;
  auto run = open();
  store->on_change = [this] { clock.advance(60s); };
  // The answer shows on the tenth counted read, and at a minute a change the question stays open
  // for ten minutes. The deadline was five minutes ahead and passes halfway through. Moved by ten
  // it lies at minute 15, so at minute 10 the run still has time left.
  answer_after(9, "Yes");
  EXPECT_EQ(finish(ask_person_and_wait<ManualTimer>(run, *store, RunQuestion{"Go on?", {"Yes"}})).kind,
            PersonAnswerKind::Answered);
  EXPECT_EQ(store->deadline_moves, std::vector<std::chrono::steady_clock::duration>{10min});
  // Past the run's deadline while the question was open: the run did not run out of time.
  EXPECT_EQ(run_stop_cause(*run), kRunGoesOn);
}

// Covers both sides of the rule. Without private context, for an address already held and for a
// site's bare home the page opens with no question, and an address without a registrable site is
// refused with no question. In the remaining rows the address itself is the prompt, and any answer
// other than the two permissions keeps the page closed.
TEST_F(RunStatusFixture, OpeningAPageAsksOnlyWhenThePersonsContextIsHeld) {
  enum class Answer : std::uint8_t { None, Open, AllowSite, Decline, Stop, NotAsked };
  struct Row {
    const char* name;
    bool private_context;
    std::string address;
    Answer answer;
    std::optional<std::string> refusal;
    bool asks;
  };
  const std::string declined =
      "The person chose not to open https://shop.example/item. Continue with what you have, or use a link a page "
      "showed.";
  const Row rows[] = {
      {"no private context", false, "https://shop.example/item", Answer::None, {}, false},
      {"an address already held", true, "https://held.example/page/", Answer::None, {}, false},
      {"no registrable site", true, "not an address", Answer::None, "that address is not a public web page", false},
      {"a site's bare home address", true, "https://www.shop.example/", Answer::None, {}, false},
      {"Open", true, "https://shop.example/item", Answer::Open, {}, true},
      {"the site for the request", true, "https://shop.example/item", Answer::AllowSite, {}, true},
      {"any other answer", true, "https://shop.example/item", Answer::Decline, declined, true},
      {"a stop during the question", true, "https://shop.example/item", Answer::Stop, "Stopped by you", true},
      {"the person could not be asked", true, "https://shop.example/item", Answer::NotAsked,
       "the person could not be asked", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store = std::make_shared<ScriptedLeadStore>(clock);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    auto run = open(row.private_context);
    // Stored without the trailing slash that the row's address carries, so that row also relies on
    // the known-page check ignoring the slash.
    remember_page_url(*run, "https://held.example/page");
    switch (row.answer) {
      case Answer::None: break;
      case Answer::Open: answer_after(0, "Open"); break;
      // The permission is recognised by the option's text, so this string must match the wording
      // that the options list is checked against below.
      case Answer::AllowSite: answer_after(0, "Allow shop.example for this request"); break;
      case Answer::Decline: answer_after(0, "Don\u2019t open"); break;
      case Answer::Stop:
        answer_after(1'000, std::nullopt);
        tools->control->script = {2};
        break;
      case Answer::NotAsked: tools->steps->refusals = {WorkRefusal::NotFound}; break;
    }
    const auto opened = finish(ask_to_open_page<ManualTimer>(run, *store, row.address));
    if (row.refusal) {
      EXPECT_EQ(opened, std::unexpected(*row.refusal));
    } else {
      EXPECT_TRUE(opened.has_value());
    }
    const auto* question = asked();
    // When the begin is refused, nobody gets to see the question, but the attempt was made. The
    // second condition lets that row count as asking whether or not the refused request is among
    // the sent steps.
    EXPECT_EQ(question != nullptr || row.answer == Answer::NotAsked, row.asks);
    if (question) {
      const auto& ask = std::get<step_kind::Ask>(question->kind);
      EXPECT_EQ(ask.prompt, row.address);
      EXPECT_EQ(ask.options, (std::vector<std::string>{"Open", "Allow shop.example for this request",
                                                       "Don\u2019t open"}));
    }
    // What the answer allows afterwards, without another question.
    if (row.answer == Answer::Open || row.answer == Answer::AllowSite) {
      const std::size_t sent = tools->steps->sent.size();
      // Asking again for the same address must send no further step, which shows that the run
      // remembered the answer.
      EXPECT_TRUE(finish(ask_to_open_page<ManualTimer>(run, *store, row.address)).has_value());
      EXPECT_EQ(tools->steps->sent.size(), sent);
      const auto other = open_page_without_question(*run, "https://shop.example/other");
      ASSERT_TRUE(other.has_value());
      // The outer value says that the address is acceptable, and the inner one says that a
      // question is still needed. After "Open" another page of the site must ask again, while the
      // permission for the site covers it and leaves the inner value empty.
      EXPECT_EQ(other->has_value(), row.answer == Answer::Open);
    }
  }
}

// Kinds 2 to 6 mark the run as holding private reads, while 0 and 7 do not. The title and count
// stay the same in all rounds, so the kind alone decides. The store refuses every input here,
// which shows that the mark does not depend on the input being stored and that the refusal comes
// out as an event.
TEST(RunStatusInputs, PrivateInputsMarkTheRunAndRefusalsAreReported) {
  nomvel::platform::ManualClock clock;
  ManualAsioClock::source = &clock;
  const std::pair<std::uint8_t, bool> kinds[] = {{0, false}, {2, true}, {3, true}, {4, true},
                                                 {5, true},  {6, true}, {7, false}};
  for (const auto& [kind, marks] : kinds) {
    SCOPED_TRACE(int(kind));
    ScriptedLeadStore store(clock);
    ScriptedLeadTools tools(clock);
    store.input_refusal = 8;
    auto run = tools.open_run_handle(lead_run_seams::pending_work(ids::WorkId::generate()),
                                     {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                      ids::WorkPlanNodeId::generate()},
                                     {}, clock.now() + 1h);
    asio::io_context io;
    // run() also returns when no work is left, so the flag is needed to prove that the coroutine
    // reached its end and reported no exception.
    bool done = false;
    asio::co_spawn(io, store_step_input(run, store, {"Notes", 1, kind}), [&](std::exception_ptr failure) {
      EXPECT_FALSE(failure);
      done = true;
    });
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(run_holds_private_reads(*run), marks);
    EXPECT_EQ(tools.events, (std::vector<WorkRunEvent>{run_event::CommitRefused{"input", 8}}));
  }
  ManualAsioClock::source = nullptr;
}

// ---- conclusion and terminal write ----

TEST_F(RunStatusFixture, ConclusionOutcomesSettlesAndCloses) {
  const auto part = [](bool awaiting, bool delivered) {
    return seams::RunPartView{ids::WorkStepId::generate(), ids::WorkPartId::generate(), true, awaiting, delivered};
  };
  struct Row {
    const char* name;
    seams::LeadLoopEnd end;
    std::uint8_t cause;
    std::uint8_t run_state;
    std::vector<seams::RunPartView> parts;
    std::uint8_t outcome;
    std::string stop_text;
  };
  const Row rows[] = {
      {"failed with 7", {true, 7}, kRunGoesOn, 0, {}, 4, ""},
      {"failed with another code", {true, 5}, kRunGoesOn, 0, {}, 2, ""},
      {"the loop's own code", {false, 0}, kRunGoesOn, 0, {}, 0, ""},
      {"already ended in the store", {false, 0}, kRunGoesOn, 5, {part(true, true)}, 3, ""},
      {"stopped by the person, a part delivered", {false, 3}, kStopByPerson, 0,
       {part(true, true), part(false, false)}, 4, "Stopped by you"},
      {"failed run, a waiting part", {true, 5}, kStopByPerson, 0, {part(true, false)}, 4, "Stopped by you"},
      {"out of time, a waiting part", {true, 5}, kStopOutOfTime, 0, {part(true, false)}, 2,
       "The run ran out of time"},
      {"stopped out of time", {false, 3}, kStopOutOfTime, 0, {}, 2, ""},
      {"lost", {false, 3}, kStopUnconfirmed, 0, {part(false, false)}, 3, "The run was interrupted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store = std::make_shared<ScriptedLeadStore>(clock);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    auto run = open();
    run->with_core([&](WorkRunCore& core) {
      // The cause is put straight into the core, so a row can combine any stop with any loop end
      // without acting out the stop itself.
      core.stop_cause = row.cause;
      core.tokens_used = 5'000;  // over the limit of 1,000
    });
    seams::WorkSnapshot snapshot;
    snapshot.run_state = row.run_state;
    snapshot.parts = row.parts;
    snapshot.steps = {{ids::WorkStepId::generate(), 0}, {ids::WorkStepId::generate(), 2},
                      {ids::WorkStepId::generate(), 3}};
    store->snapshots = {snapshot};
    const LeadRunResult result = finish(conclude_lead_run<ManualTimer>(run, *store, row.end));
    EXPECT_EQ(result, (LeadRunResult{row.outcome, "terminal-record"}));
    ASSERT_EQ(store->terminals.size(), 1u);
    EXPECT_EQ(store->terminals[0], (std::pair<bool, std::uint8_t>{true, row.outcome}));
    const auto settled = settles();
    // For a run in state 5 no part is settled and no step closed, since the store has already
    // ended it. The terminal record is still written, as checked just above.
    if (row.run_state == 5) {
      EXPECT_TRUE(settled.empty());
      EXPECT_TRUE(store->closed.empty());
    } else {
      ASSERT_EQ(settled.size(), row.parts.size());
      // Parts are settled one by one in snapshot order, whether delivered or not, and all of them
      // get the text that belongs to the stop cause.
      for (std::size_t i = 0; i < settled.size(); ++i) {
        EXPECT_EQ(settled[i]->step.id, row.parts[i].step);
        EXPECT_EQ(settled[i]->step.note, row.stop_text);
      }
      // Steps in state 2 or lower closed with the wall time as decimal Unix ms.
      ASSERT_EQ(store->closed.size(), 2u);
      EXPECT_EQ(store->closed[0].first, snapshot.steps[0].step);
      EXPECT_EQ(store->closed[1].first, snapshot.steps[1].step);
      EXPECT_EQ(store->closed[0].second, std::to_string(clock.wall_now_ms()));
    }
    const auto ended = std::find_if(tools->events.begin(), tools->events.end(), [](const WorkRunEvent& event) {
      return std::holds_alternative<run_event::Ended>(event);
    });
    // Stops the test before the iterator is read, because find_if returns end() when no Ended
    // event was reported.
    ASSERT_NE(ended, tools->events.end());
    EXPECT_EQ(std::get<run_event::Ended>(*ended).status, row.outcome);
    // The reported figure is held to the limit, so 5,000 used tokens come out as 1,000.
    EXPECT_EQ(std::get<run_event::Ended>(*ended).tokens, 1'000u);
  }
}

// The settlement of the waiting part is refused, and the conclusion stops there. The step in state
// 0 stays unclosed and no terminal record is written. Instead the run's end is recorded once, and
// the refusal code is both returned and logged.
TEST_F(RunStatusFixture, ARefusedSettleLogsAndWritesTheRunEnd) {
  auto run = open();
  seams::WorkSnapshot snapshot;
  snapshot.parts = {{ids::WorkStepId::generate(), ids::WorkPartId::generate(), true, true, false}};
  snapshot.steps = {{ids::WorkStepId::generate(), 0}};
  store->snapshots = {snapshot};
  tools->steps->refusals = {WorkRefusal::NotFound};
  const std::uint8_t code = refusal_code(WorkRefusal::NotFound);
  const LeadRunResult result = finish(conclude_lead_run<ManualTimer>(run, *store, {false, 0}));
  EXPECT_EQ(result, (LeadRunResult{code, "run-end"}));
  EXPECT_EQ(lines, std::vector<std::string>{"work: phase=lead stage=conclude_refused error=" + std::to_string(code)});
  EXPECT_EQ(store->run_ends, 1);
  EXPECT_TRUE(store->terminals.empty());
  EXPECT_TRUE(store->closed.empty());
}

// Covers how the write reacts to each refusal. Code 2 is tried again with the same record, four
// attempts in all. The first code 1 leads to one more attempt without the result, and a second one
// ends the write. Code 4 ends it at once. A write that fails for good is logged and followed by a
// run end, provided the Work can still be read.
TEST_F(RunStatusFixture, TheTerminalWriteRetriesAndDropsTheRecordAfterAConflict) {
  const auto refused = [](std::uint8_t code) { return seams::StoreAnswer{code, {}}; };
  const seams::StoreAnswer taken{std::nullopt, "terminal-record"};
  struct Row {
    const char* name;
    std::vector<seams::StoreAnswer> answers;
    bool run_open;  // what the reads show
    std::vector<bool> with_result;
    LeadRunResult result;
    std::vector<std::string> lines;
    int run_ends;
  };
  const Row rows[] = {
      {"taken at once", {taken}, true, {true}, {6, "terminal-record"}, {}, 0},
      {"code 2 every time", std::vector(6, refused(2)), true, {true, true, true, true}, {2, std::nullopt},
       {"work: phase=attempt stage=terminal_write_refused error=Conflict"}, 1},
      {"code 2 every time, the Work unreadable", std::vector(6, refused(2)), false, {true, true, true, true},
       {2, std::nullopt}, {}, 0},
      {"a first conflict sends kind 7", {refused(1), taken}, true, {true, false}, {6, "terminal-record"}, {}, 0},
      {"a second conflict ends the write", {refused(1), refused(1)}, true, {true, false}, {1, std::nullopt},
       {"work: phase=attempt stage=terminal_write_refused error=1"}, 1},
      {"another code ends it at once", {refused(4)}, true, {true}, {4, std::nullopt},
       {"work: phase=attempt stage=terminal_write_refused error=4"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log lines belong to the fixture and not to the store, so replacing the store does not
    // empty them and each row has to clear them itself.
    lines.clear();
    store = std::make_shared<ScriptedLeadStore>(clock);
    store->terminal_answers.assign(row.answers.begin(), row.answers.end());
    // Without a fallback snapshot the Work cannot be read after the failure, and the row then
    // expects neither a log line nor a run end.
    if (!row.run_open) store->otherwise.reset();
    const LeadRunResult result = finish(write_terminal_record<ManualTimer>(*store, 6));
    EXPECT_EQ(result, row.result);
    std::vector<bool> with_result;
    for (const auto& [with, outcome] : store->terminals) {
      with_result.push_back(with);
      EXPECT_EQ(outcome, 6);
    }
    EXPECT_EQ(with_result, row.with_result);
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(store->run_ends, row.run_ends);
  }
  // A Work that already holds the run's terminal record is not written again.
  store = std::make_shared<ScriptedLeadStore>(clock);
  seams::WorkSnapshot ended;
  ended.run_state = 5;
  ended.terminal_recorded = true;
  store->otherwise = ended;
  // The third field tells the caller that the record was already there. The outcome is still the
  // one asked for, but there is no receipt because nothing was sent to the store.
  EXPECT_EQ(finish(write_terminal_record<ManualTimer>(*store, 6)), (LeadRunResult{6, std::nullopt, true}));
  EXPECT_TRUE(store->terminals.empty());
}

}  // namespace work_lead_status_test
