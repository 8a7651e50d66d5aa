/*
 * Plays both sides of an attended page read, the page's agent and the person, and checks what the
 * attendant does between them. A test raises requests or proposals on a page's exchange and then
 * calls `wait`, which runs `attend_page_read` on a manual clock until a page finishes or the wait
 * gives up. The attendant turns those requests into steps sent through `tools`. On each read of
 * the work, the fixture's store hook looks through these steps and answers the open ones from
 * `entry_answer` and `decision`. The attendant's memory, `attendance`, lives in the fixture and so
 * carries over from one wait to the next.
 */
#include "nomvel/app/work_agent_reads/page_attendant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/core/work/steps_json.hpp"
#include "nomvel/json/json.hpp"
#include "support/lead_run_seams.hpp"

namespace page_attendant_test {

using namespace nomvel::app::work_agent_reads;
using namespace std::chrono_literals;
namespace wl = nomvel::app::work_lead;
namespace wc = nomvel::app::work_context;
namespace seams = wl::seams;
namespace ids = nomvel::core::work::ids;
namespace rt = nomvel::core::work::runtime;
using lead_run_seams::ScriptedLeadStore;
using lead_run_seams::ScriptedLeadTools;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using rt::WorkConfirmDecisionV1;
using rt::WorkStepStatus;

constexpr std::string_view kMail = "mail.example.com";
constexpr std::string_view kShop = "shop.example.org";

// Keeps the person's standing choices in memory. The `*_failure` fields make a call fail, and the
// lists show which calls were made and with what.
class FakeAttendantRun final : public PageAttendantRun {
 public:
  asio::awaitable<void> apply_site_entry_decision(std::string host, std::uint8_t decision) override {
    decisions.emplace_back(std::move(host), decision);
    co_return;
  }
  void allow_typing_for_run(std::string_view host) override { typing.emplace_back(host); }
  void allow_site_for_run(std::string_view host) override { sites.emplace_back(host); }
  std::vector<std::pair<std::string, std::string>> session_page_texts() override { return texts; }
  asio::awaitable<std::expected<std::optional<PageWorkRecord>, std::uint8_t>> read_page_work_record() override {
    if (record_failure) co_return std::unexpected(*record_failure);
    co_return record;
  }
  asio::awaitable<void> write_page_work_record(PageWorkRecord written) override {
    writes.push_back(written);
    // The written record is also what the next read returns, so a second pass sees the change
    // already made and has no reason to write it again.
    record = std::move(written);
    co_return;
  }
  asio::awaitable<std::expected<std::vector<std::string>, std::uint8_t>> remembered_screenshot_sites(
      std::optional<std::string> allow) override {
    // An empty `allow` only reads the list, a host adds to it. The call is logged even if it then
    // fails, but a failed change remembers nothing, because the failure returns before the host is
    // added.
    screenshot_changes.push_back(allow);
    if (screenshot_failure) co_return std::unexpected(*screenshot_failure);
    if (allow) remembered.push_back(*allow);
    co_return remembered;
  }

  std::vector<std::pair<std::string, std::uint8_t>> decisions;
  std::vector<std::string> typing;
  std::vector<std::string> sites;
  std::vector<std::pair<std::string, std::string>> texts;
  std::optional<PageWorkRecord> record;
  std::optional<std::uint8_t> record_failure;
  std::vector<PageWorkRecord> writes;
  std::vector<std::string> remembered;
  std::vector<std::optional<std::string>> screenshot_changes;
  std::optional<std::uint8_t> screenshot_failure;
};

// Builds the text an agent would post for a commit. The decision is filled in on purpose, so that
// the tests can show it does not survive into the step put to the person.
std::string proposal_act(std::string text,
                         rt::WorkConfirmCategoryV1 category = rt::WorkConfirmCategoryV1::Communication) {
  rt::WorkConfirmV1 confirm;
  confirm.site = std::string(kMail);
  confirm.category = category;
  confirm.headline = "Send the reply";
  confirm.action = "press Send";
  confirm.text = std::move(text);
  // Whatever the agent says, the person decides.
  confirm.decision = WorkConfirmDecisionV1::Approved;
  return nomvel::json::write(confirm);
}

struct AttendantFixture : ::testing::Test {
  AttendantFixture() {
    // The clock source is a static pointer, so it has to be set before a timer is used and cleared
    // in the destructor, or it would point to a clock that is gone.
    ManualAsioClock::source = &clock;
    run = tools->open_run_handle(
        lead_run_seams::pending_work(ids::WorkId::generate()),
        {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate()}, {},
        clock.now() + 1h);
    // The person: every open question answered with `entry_answer`, every confirm step decided with `decision`.
    store->on_read = [this] {
      // The snapshot is built anew on each read from all steps sent so far, so a test can change
      // the person's answer between waits or during one.
      seams::WorkSnapshot snapshot;
      for (const wl::StepRequest& request : tools->steps->sent) {
        // The request that settles a step is in the same list under another status. Counting it
        // too would show one question twice.
        if (request.step.status != WorkStepStatus::Running) continue;
        if (const auto* ask = std::get_if<rt::step_kind::Ask>(&request.step.kind)) {
          // A question the attendant closed shows closed.
          const bool closed = !settled(request.step.id).empty();
          std::vector<std::string> options = ask->options;
          // Makes the stored question differ from the one that was asked, so that an answer to it
          // can't be taken as an answer to the original.
          if (altered_options) options.back() = "Later";
          snapshot.questions.push_back({request.step.id, entry_answer.has_value() || closed,
                                        closed ? std::nullopt : entry_answer, ask->prompt, std::nullopt, options,
                                        ask->purpose});
        } else if (std::holds_alternative<rt::step_kind::Confirm>(request.step.kind)) {
          // Without a decision the step is still listed, as one the person has not decided yet.
          snapshot.decisions.push_back({request.step.id, decision});
        }
      }
      store->snapshots.push_front(snapshot);
    };
  }
  ~AttendantFixture() override { ManualAsioClock::source = nullptr; }

  // Each call creates a new exchange. A test that wants to go on talking to the same page has to
  // keep the returned value.
  AttendedPage page(std::size_t slot, std::string_view host) {
    return AttendedPage{slot, wc::new_page_exchange(), std::string(host)};
  }
  // The page in `slot` finishes once the clock reaches `after` from now; `each_poll` plays its agent meanwhile.
  TakeFinishedPage finish_after(std::size_t slot, std::chrono::steady_clock::duration after,
                                std::function<void()> each_poll = {}) {
    // The finishing time is fixed when `finish_after` is called, not when the wait starts.
    const auto at = clock.now() + after;
    return [this, slot, at, each_poll, done = false]() mutable -> std::optional<FinishedPage> {
      // Runs before the time check, so the agent gets its turn on the finishing poll as well.
      if (each_poll) each_poll();
      // `done` makes the page come out once only. Later polls return nothing, as with a result
      // that has been taken.
      if (done || clock.now() < at) return std::nullopt;
      done = true;
      return FinishedPage{slot, {}};
    };
  }
  // An empty result means the wait gave up without a finished page. No test moves the clock
  // itself, so a wait of 12 s takes its time from the manual clock.
  std::optional<FinishedPage> wait(std::span<const AttendedPage> pages, TakeFinishedPage take) {
    return lead_run_seams::finish_on_manual_clock(
        io, clock,
        attend_page_read<ManualTimer>(attendance, {run, store.get(), &person_run, screenshots}, pages, std::move(take)),
        60'000);
  }
  // Returns the steps of one kind that were put to the person. The pointers lead into `sent`, so
  // they are no longer valid once a test clears that list.
  template <class Kind>
  std::vector<const wl::StepRequest*> begun() const {
    std::vector<const wl::StepRequest*> out;
    for (const wl::StepRequest& request : tools->steps->sent) {
      if (request.step.status == WorkStepStatus::Running && std::holds_alternative<Kind>(request.step.kind)) {
        out.push_back(&request);
      }
    }
    return out;
  }
  // May return more than one request for a step, because a settle that was refused is sent again.
  std::vector<const wl::StepRequest*> settled(const ids::WorkStepId& step) const {
    std::vector<const wl::StepRequest*> out;
    for (const wl::StepRequest& request : tools->steps->sent) {
      if (request.step.id == step && request.step.status != WorkStepStatus::Running) out.push_back(&request);
    }
    return out;
  }

  // Declared before `store` and `tools`, which are constructed from it.
  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<ScriptedLeadStore> store = std::make_shared<ScriptedLeadStore>(clock);
  std::shared_ptr<ScriptedLeadTools> tools = std::make_shared<ScriptedLeadTools>(clock);
  std::shared_ptr<wl::WorkRunHandle> run;
  FakeAttendantRun person_run;
  // Holds open questions and confirmations between waits. Tests that start over with a new round
  // reset it by hand.
  PageAttendance attendance;
  // Empty means that the person has not answered yet, so the question stays open. The same goes
  // for `decision`.
  std::optional<std::string> entry_answer;
  std::optional<WorkConfirmDecisionV1> decision;
  bool altered_options = false;
  // Stays null in the tests that have nothing to do with screenshots; the derived fixture fills it
  // in.
  std::shared_ptr<nomvel::app::work_screenshots::RunScreenshotRecord> screenshots;
};

TEST_F(AttendantFixture, EntryAnswersDecideThePageAndTheSite) {
  const std::string name = nomvel::app::work_commands::site_display_name(kMail);
  // The lower-case form of the second option shows that this answer is matched without regard to
  // case. The lambda takes an unsigned char because `tolower` is undefined for negative values.
  std::string lower_always = "always for " + name;
  std::ranges::transform(lower_always, lower_always.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Row {
    std::string answer;
    std::uint8_t decision;
  };
  // Spaces around the answer are ignored. Anything that matches neither of the first two options
  // counts as "Not now", so an unclear answer never lets the agent in.
  const Row rows[] = {{"  allow ", 0}, {lower_always, 1}, {"Not now", 2}, {"later perhaps", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    // Steps and decisions of the previous row have to go, or the counts below would include them.
    tools->steps->sent.clear();
    person_run.decisions.clear();
    entry_answer = row.answer;
    const AttendedPage pages[] = {page(0, kMail)};
    wc::raise_entry_request(*pages[0].exchange);
    // An open question is looked at every 5 s, so 6 s leave time for the answer to be seen before
    // the page finishes.
    const auto finished = wait(pages, finish_after(0, 6s));
    ASSERT_TRUE(finished.has_value());
    const auto asks = begun<rt::step_kind::Ask>();
    ASSERT_EQ(asks.size(), 1u);
    const auto& ask = std::get<rt::step_kind::Ask>(asks[0]->step.kind);
    EXPECT_EQ(ask.purpose, rt::WorkAskPurposeV1::Entry);
    EXPECT_EQ(ask.prompt, "Work in your " + name + "?");
    EXPECT_EQ(ask.options, (std::vector<std::string>{"Allow", "Always for " + name, "Not now"}));
    EXPECT_EQ(person_run.decisions,
              (std::vector<std::pair<std::string, std::uint8_t>>{{std::string(kMail), row.decision}}));
    // The page sees the decision plus one: 1 for allow, 2 for always and 3 for not now.
    EXPECT_EQ(wc::page_exchange_state(*pages[0].exchange), row.decision + 1);
    // Answered by the person: the attendant closes nothing.
    EXPECT_TRUE(settled(asks[0]->step.id).empty());
    EXPECT_EQ(store->statuses.back(), wl::kRunStatusAsking);
  }
}

TEST_F(AttendantFixture, OneEntryQuestionAtATimeClosedWithItsPage) {
  const AttendedPage pages[] = {page(0, kMail), page(1, kShop)};
  wc::raise_entry_request(*pages[0].exchange);
  wc::raise_entry_request(*pages[1].exchange);
  // Nobody answers during this wait. Both pages are waiting for entry, but only the first is asked
  // about, and its question is still open when the page finishes.
  ASSERT_TRUE(wait(pages, finish_after(0, 6s)).has_value());
  const auto asks = begun<rt::step_kind::Ask>();
  ASSERT_EQ(asks.size(), 1u);
  const auto closed = settled(asks[0]->step.id);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->step.status, WorkStepStatus::Failed);
  EXPECT_EQ(closed[0]->step.note, std::string(kPageClosedText));
  // A question closed along with its page is passed on as decision 2, the same as "Not now".
  EXPECT_EQ(person_run.decisions, (std::vector<std::pair<std::string, std::uint8_t>>{{std::string(kMail), 2}}));
  // The page still waiting is asked in turn, in the next wait.
  EXPECT_EQ(wc::page_exchange_state(*pages[1].exchange), kPageWaitsForEntry);
  entry_answer = "Allow";
  // The copied entry shares the exchange with `pages[1]`, which is why the check on `pages[1]`
  // further down sees the new state.
  const AttendedPage rest[] = {pages[1]};
  ASSERT_TRUE(wait(rest, finish_after(1, 6s)).has_value());
  // Two in total, one from each wait, since `sent` was not cleared in between.
  ASSERT_EQ(begun<rt::step_kind::Ask>().size(), 2u);
  EXPECT_EQ(wc::page_exchange_state(*pages[1].exchange), 1);
}

TEST_F(AttendantFixture, HoldsRewriteTheRunsPageWorkRecordOnlyOnAChange) {
  const PageWorkRecord working{kPageWorkWorking, std::nullopt, std::nullopt};
  const PageWorkRecord needs_mail{kPageWorkNeedsPerson, "Needs you on mail.example.com",
                                  TypedSiteValue{1, std::string(kMail)}};
  struct Row {
    const char* name;
    PageWorkRecord record;
    std::uint8_t hold;
    std::string host;
    std::optional<PageWorkRecord> expected;
  };
  // An empty expectation means there is nothing to write. Note the crossing: hold 0 gives a typed
  // value with 1, and hold 1 gives one with 0. A host the typed value can't take still appears in
  // the text, just without the value.
  const Row rows[] = {
      {"hold 0 while working", working, 0, std::string(kMail), needs_mail},
      {"hold 1 while working", working, 1, std::string(kMail),
       PageWorkRecord{kPageWorkNeedsPerson, "Needs you on mail.example.com", TypedSiteValue{0, std::string(kMail)}}},
      {"a host the value refuses", working, 0, "bad\x01host",
       PageWorkRecord{kPageWorkNeedsPerson, "Needs you on bad\x01host", std::nullopt}},
      {"hold while it already needs the person", needs_mail, 0, std::string(kMail), std::nullopt},
      {"release while working", working, kHoldReleased, std::string(kMail), std::nullopt},
      {"release while it needs the person", needs_mail, kHoldReleased, std::string(kMail), working},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(record_after_hold(row.record, row.hold, row.host), row.expected);
  }

  // Through a pass: the page's hold is written; a record that cannot be read is skipped.
  person_run.record = working;
  const AttendedPage pages[] = {page(0, kMail)};
  wc::set_page_hold(*pages[0].exchange, 0);
  ASSERT_TRUE(wait(pages, finish_after(0, 1s)).has_value());
  // There is exactly one write. Once the stored record says that the person is needed, the same
  // hold changes nothing more.
  EXPECT_EQ(person_run.writes, std::vector<PageWorkRecord>{needs_mail});
  // The release would normally write the working record back. With the read failing there is
  // nothing to base the change on, so the number of writes stays at 1.
  person_run.record_failure = 5;
  wc::set_page_hold(*pages[0].exchange, kHoldReleased);
  ASSERT_TRUE(wait(pages, finish_after(0, 1s)).has_value());
  EXPECT_EQ(person_run.writes.size(), 1u);
}

TEST_F(AttendantFixture, ConfirmationsCarryProvenanceAndDecisionsReachTheAgentOnce) {
  const std::string secret = "account 4417 1234 5678 9113 holds the balance";
  // Only `bank.example` may be named as a source. The mail host holds the secret too but is the
  // page being written to, `docs.example` shares no passage with the text, and the second bank
  // entry must not produce a second name.
  person_run.texts = {{std::string(kMail), secret},
                      {"bank.example", "statement: " + secret},
                      {"docs.example", "nothing in common here at all, nothing"},
                      {"bank.example", secret}};
  struct Row {
    const char* name;
    WorkConfirmDecisionV1 decision;
    rt::WorkConfirmCategoryV1 category;
    std::vector<std::string> typing;
    std::vector<std::string> sites;
  };
  // A permission for the whole run depends on the category: `Type` opens typing on the host,
  // `Edit` opens the site. A single approval or a refusal opens neither.
  const Row rows[] = {
      {"approved", WorkConfirmDecisionV1::Approved, rt::WorkConfirmCategoryV1::Communication, {}, {}},
      {"typing for the run",
       WorkConfirmDecisionV1::AllowedForRun,
       rt::WorkConfirmCategoryV1::Type,
       {std::string(kMail)},
       {}},
      {"edits for the run",
       WorkConfirmDecisionV1::AllowedForRun,
       rt::WorkConfirmCategoryV1::Edit,
       {},
       {std::string(kMail)}},
      {"declined", WorkConfirmDecisionV1::Declined, rt::WorkConfirmCategoryV1::Communication, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools->steps->sent.clear();
    person_run.typing.clear();
    person_run.sites.clear();
    decision = row.decision;
    const AttendedPage pages[] = {page(0, kMail)};
    // The number returned identifies this proposal on its exchange, and the decision is later
    // fetched by it.
    const std::uint32_t number =
        wc::post_commit_proposal(*pages[0].exchange, {proposal_act("Send: " + secret, row.category)});
    std::vector<std::uint8_t> taken;
    ASSERT_TRUE(wait(pages, finish_after(0, 6s,
                                         [&] {
                                           // Asks again on every poll, as an agent would. `taken`
                                           // ends up with a single entry, so a decision can be
                                           // taken only once.
                                           if (const std::uint8_t got =
                                                   wc::take_commit_decision(*pages[0].exchange, number);
                                               got != wc::kNoCommitDecision) {
                                             taken.push_back(got);
                                           }
                                         }))
                    .has_value());
    const auto confirms = begun<rt::step_kind::Confirm>();
    ASSERT_EQ(confirms.size(), 1u);
    const auto& confirm = std::get<rt::step_kind::Confirm>(confirms[0]->step.kind).confirm;
    // The agent had put `Approved` into its proposal. The step must reach the person without it.
    EXPECT_FALSE(confirm.decision.has_value());
    EXPECT_EQ(confirm.provenance, std::vector<std::string>{"bank.example"});
    EXPECT_EQ(taken, std::vector<std::uint8_t>{static_cast<std::uint8_t>(row.decision)});
    EXPECT_EQ(person_run.typing, row.typing);
    EXPECT_EQ(person_run.sites, row.sites);
    // Decided but never run by the page.
    const auto closed = settled(confirms[0]->step.id);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]->step.status, WorkStepStatus::Failed);
    EXPECT_EQ(closed[0]->step.note, std::string(kCommitNeverRanText));
  }
}

TEST_F(AttendantFixture, CommitResultsSettleTheirStepAndUndecidedOnesCloseWithThePage) {
  struct Row {
    std::optional<std::uint8_t> outcome;
    WorkStepStatus status;
    std::optional<std::string_view> text;
  };
  // Outcome 0 succeeds, and 3 is cancelled without a note. With 1 it stays open whether anything
  // happened, so the step is neither a success nor a failure. 2 and the otherwise unused 7 give
  // the same failure, and no outcome at all means the page closed first.
  const Row rows[] = {
      {0, WorkStepStatus::Succeeded, std::nullopt},        {1, WorkStepStatus::OutcomeUnknown, kCommitNoEffectText},
      {3, WorkStepStatus::Cancelled, std::nullopt},        {2, WorkStepStatus::Failed, kCommitPageChangedText},
      {7, WorkStepStatus::Failed, kCommitPageChangedText}, {std::nullopt, WorkStepStatus::Cancelled, kPageClosedText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outcome.value_or(255));
    tools->steps->sent.clear();
    const AttendedPage pages[] = {page(0, kMail)};
    const std::uint32_t number = wc::post_commit_proposal(*pages[0].exchange, {proposal_act("Thanks, see you")});
    // The result is already there when the wait begins and no decision was ever made. It settles
    // the step all the same.
    if (row.outcome) wc::push_commit_result(*pages[0].exchange, number, *row.outcome);
    ASSERT_TRUE(wait(pages, finish_after(0, 1s)).has_value());
    const auto confirms = begun<rt::step_kind::Confirm>();
    ASSERT_EQ(confirms.size(), 1u);
    const auto closed = settled(confirms[0]->step.id);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]->step.status, row.status);
    EXPECT_EQ(closed[0]->step.note, row.text ? std::optional<std::string>(*row.text) : std::nullopt);
    // A settled confirmation has to leave `attendance`, or the next wait would go on looking after
    // it.
    EXPECT_TRUE(attendance.confirmations.empty());
  }
}

// A refused settle gives the wait up, but leaves the page read's confirmations open: the person's later decision still
// reaches the page, its result settles its step, and the refused settle is made again.
TEST_F(AttendantFixture, AWaitThatGaveUpKeepsItsConfirmations) {
  const AttendedPage pages[] = {page(0, kMail)};
  const std::uint32_t first = wc::post_commit_proposal(*pages[0].exchange, {proposal_act("First reply")});
  const std::uint32_t second = wc::post_commit_proposal(*pages[0].exchange, {proposal_act("Second reply")});
  wc::push_commit_result(*pages[0].exchange, second, 0);
  // The refusals apply to the step requests in order. The two that open the confirmations pass,
  // and the third, which settles the second proposal with its result, is refused.
  tools->steps->refusals = {std::nullopt, std::nullopt, nomvel::core::work::WorkRefusal::NotFound};
  EXPECT_FALSE(wait(pages, finish_after(0, 1h)).has_value());
  // The second is still listed although its result has arrived, because its settle did not go
  // through.
  ASSERT_EQ(attendance.confirmations.size(), 2u);

  decision = WorkConfirmDecisionV1::Approved;
  // Once the agent gets the approval for the first proposal, it reports success. The 8 s leave
  // room for the look at 5 s that finds the decision, and for the result after it.
  const auto finished = wait(pages, finish_after(0, 8s, [&] {
                               if (wc::take_commit_decision(*pages[0].exchange, first) != wc::kNoCommitDecision) {
                                 wc::push_commit_result(*pages[0].exchange, first, 0);
                               }
                             }));
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->slot, 0u);
  const auto confirms = begun<rt::step_kind::Confirm>();
  // Still two, so the second wait went on with the open confirmations and did not put them to the
  // person again.
  ASSERT_EQ(confirms.size(), 2u);
  for (const wl::StepRequest* confirm : confirms) {
    const auto closed = settled(confirm->step.id);
    // The second confirmation was settled twice, once refused and once accepted, so the number
    // isn't fixed and the last request is the one that counts.
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back()->step.status, WorkStepStatus::Succeeded);
  }
  EXPECT_TRUE(attendance.confirmations.empty());
}

TEST_F(AttendantFixture, AFinishedPageIsNotLostWhenItsWaitGivesUp) {
  const AttendedPage pages[] = {page(0, kMail)};
  wc::raise_entry_request(*pages[0].exchange);
  // Refuses the very first step, the entry question, which makes the wait give up although the
  // page finishes at once.
  tools->steps->refusals = {nomvel::core::work::WorkRefusal::NotFound};
  EXPECT_FALSE(wait(pages, finish_after(0, 0s)).has_value());
  // This callback never delivers a page, so slot 0 can only come from what the first wait kept.
  // The original callback would have returned the page just once.
  const auto finished = wait(pages, [] { return std::optional<FinishedPage>{}; });
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->slot, 0u);
}

TEST_F(AttendantFixture, TheWorkIsReadOnlyWhenAnAnswerIsAwaitedAndDue) {
  const AttendedPage pages[] = {page(0, kMail), page(1, kShop)};
  // Nothing awaits an answer: no read, however long the wait.
  ASSERT_TRUE(wait(pages, finish_after(1, 12s)).has_value());
  EXPECT_EQ(store->reads, 0);
  // An open question is looked at every 5 s, and at once after a change.
  wc::raise_entry_request(*pages[0].exchange);
  // A change is reported as waiting, so the first look comes at once and not after 5 s.
  store->change_waiting = true;
  ASSERT_TRUE(wait(pages, finish_after(1, 12s + 200ms)).has_value());
  // One look for the change and two for the 5 s steps within 12.2 s make 3. The first wait added
  // none.
  EXPECT_EQ(store->reads, 3);
}

TEST_F(AttendantFixture, PageStartedIsToldOncePerWait) {
  const AttendedPage pages[] = {page(0, kMail), page(1, kShop)};
  // The state stays set on both pages through both waits. Two started pages in two waits would
  // give 4 events if each page were reported, but 2 are expected.
  wc::set_page_exchange_state(*pages[0].exchange, kPageStarted);
  wc::set_page_exchange_state(*pages[1].exchange, kPageStarted);
  ASSERT_TRUE(wait(pages, finish_after(0, 2s)).has_value());
  ASSERT_TRUE(wait(pages, finish_after(1, 2s)).has_value());
  EXPECT_EQ(std::ranges::count(tools->events, wl::WorkRunEvent{wl::run_event::PageStarted{}}), 2);
}

namespace ws = nomvel::app::work_screenshots;

// A run with one page asking for a screenshot of one origin; the origin's slot comes from a table of the test's own.
struct ScreenshotAttendant : AttendantFixture {
  static constexpr std::string_view kOrigin = "https://a.example";
  ScreenshotAttendant() {
    // The member initializers have run before this body, so the profile, the preference and the
    // page are ready for use here.
    screenshots = std::make_shared<ws::RunScreenshotRecord>(profile, preference);
    lease = std::make_shared<ws::ScreenshotLease>(ws::switch_ticket(preference), profile, pages[0].page,
                                                  std::string(kOrigin));
    // Has to follow the creation of the lease, because it writes the lease's flags.
    reset_lease();
    (void)screenshots->leases.with([&](auto& leases) { leases.emplace(std::string(kOrigin), lease); });
  }
  // A fresh slot for the origin and a new lease on it.
  void reset_lease() {
    // With a new table, nothing that an earlier round did to the origin's slot carries over. The
    // lease then gets the new ticket, no question and state 0.
    table = std::make_unique<ws::ScreenshotSiteTable>();
    ticket = *table->claim(profile, kOrigin);
    (void)lease->flags.with([&](ws::ScreenshotLeaseFlags& flags) { flags = {std::nullopt, ticket, false, false, 0}; });
  }
  std::uint8_t lease_state() {
    return lease->flags.with([](const ws::ScreenshotLeaseFlags& flags) { return flags.state; }).value();
  }
  std::vector<const wl::StepRequest*> screenshot_asks() const {
    std::vector<const wl::StepRequest*> out;
    for (const wl::StepRequest* ask : begun<rt::step_kind::Ask>()) {
      // Entry questions are `Ask` steps too, so the purpose is what tells them apart.
      if (std::get<rt::step_kind::Ask>(ask->step.kind).purpose == rt::WorkAskPurposeV1::Screenshot) out.push_back(ask);
    }
    return out;
  }

  const nomvel::core::ids::ProfileId profile =
      nomvel::core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();
  std::shared_ptr<ws::AccessSwitch> preference = ws::new_access_switch(ws::kSwitchOn);
  std::unique_ptr<ws::ScreenshotSiteTable> table;
  // Kept as a member because the lease is made for this page's identity, and all waits of a test
  // have to use the same page.
  AttendedPage pages[1] = {AttendedPage{0, wc::new_page_exchange(), std::string(kMail), {3, 4}}};
  std::shared_ptr<ws::ScreenshotLease> lease;
  ws::SiteTicket ticket;
};

TEST_F(ScreenshotAttendant, ARememberedOriginIsGrantedWithoutAQuestion) {
  // The origin is on the remembered list before the first wait, so the lease can be granted from
  // that list alone.
  person_run.remembered = {std::string(kOrigin)};
  ASSERT_TRUE(wait(pages, finish_after(0, 1s)).has_value());
  EXPECT_EQ(lease_state(), ws::kLeaseGranted);
  EXPECT_TRUE(screenshot_asks().empty());
}

TEST_F(ScreenshotAttendant, AnswersGrantOnlyAsAskedAndAlwaysAllowOnlyOnceStored) {
  struct Row {
    const char* name;
    std::string answer;
    bool altered = false;
    std::optional<std::uint8_t> store_failure = std::nullopt;
    std::uint8_t state = ws::kLeaseClosed;
    bool remembered = false;
  };
  // Rows that give no state expect a closed lease. Unlike the entry question, this one takes only
  // the exact wording, so "allow" is refused. In the last row the answer is right, but the options
  // stored with it are not those that were asked.
  const Row rows[] = {
      {"allow", "Allow", false, std::nullopt, ws::kLeaseGranted},
      {"allow in lower case", "allow"},
      {"not now", "Not now"},
      {"always allow", "Always allow", false, std::nullopt, ws::kLeaseGranted, true},
      {"always allow, the store failing", "Always allow", false, 5},
      {"an altered option list", "Allow", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools->steps->sent.clear();
    // Forgets the questions of the previous row; otherwise the attendant would carry them into
    // this one.
    attendance = {};
    person_run.remembered.clear();
    reset_lease();
    entry_answer = row.answer;
    altered_options = row.altered;
    // The first read of the origins succeeds; a failure is the store's answer to the change.
    ASSERT_TRUE(wait(pages, finish_after(0, 6s,
                                         [&] {
                                           if (!screenshot_asks().empty())
                                             person_run.screenshot_failure = row.store_failure;
                                         }))
                    .has_value());
    // Cleared right away, because the next row begins with a read of the origins that has to
    // succeed.
    person_run.screenshot_failure.reset();
    const auto asks = screenshot_asks();
    ASSERT_EQ(asks.size(), 1u);
    const auto& ask = std::get<rt::step_kind::Ask>(asks[0]->step.kind);
    EXPECT_EQ(ask.prompt, kOrigin);
    EXPECT_EQ(ask.options, (std::vector<std::string>{"Allow", "Always allow", "Not now"}));
    EXPECT_EQ(lease_state(), row.state);
    const auto slot =
        lease->flags.with([](const ws::ScreenshotLeaseFlags& flags) { return flags.site_ticket; }).value();
    if (row.remembered) {
      EXPECT_EQ(person_run.remembered, std::vector<std::string>{std::string(kOrigin)});
      // Storing the origin moves its slot on by one generation. `ticket` is the copy from before,
      // so the lease must hold a newer one, and the next check shows that this one is current.
      EXPECT_EQ(slot.generation, ticket.generation + 1);
      EXPECT_TRUE(ws::run_if_site_ticket_current(slot, [] {}));
    }
    // When the store fails, it is unclear what has been remembered, so the slot is marked as
    // unconfirmed and the lease stays closed.
    if (row.store_failure) EXPECT_TRUE(ws::screenshot_site_unconfirmed(*ticket.entry));
  }
}

TEST_F(ScreenshotAttendant, QuestionsAreWithdrawnWhenTheSlotLapsesOrThePageEnds) {
  // No answer, and the origin's remembered state changes while the person is asked.
  std::optional<ws::SiteChange> change;
  ASSERT_TRUE(wait(pages, finish_after(0, 6s,
                                       [&] {
                                         // Begins the change once, and only after the question is
                                         // open. `change` lives outside the callback, so the
                                         // change stays in progress for the rest of the wait.
                                         if (!change && !screenshot_asks().empty()) {
                                           change.emplace(*ws::begin_screenshot_site_change(ticket.entry,
                                                                                            ws::kSiteChangeAnyway, 0));
                                         }
                                       }))
                  .has_value());
  auto asks = screenshot_asks();
  ASSERT_EQ(asks.size(), 1u);
  auto closed = settled(asks[0]->step.id);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->step.note, std::string(kScreenshotWithdrawnText));
  EXPECT_EQ(lease_state(), ws::kLeaseClosed);
  // The lease must let go of its question as well, not just be closed.
  EXPECT_FALSE(ws::lease_question(*lease).has_value());

  // A page that ends while its question is open closes its lease and withdraws the question.
  change.reset();
  tools->steps->sent.clear();
  attendance = {};
  reset_lease();
  // 2 s end before the 5 s look, and no answer is set either, so only the end of the page can
  // close the question.
  ASSERT_TRUE(wait(pages, finish_after(0, 2s)).has_value());
  asks = screenshot_asks();
  ASSERT_EQ(asks.size(), 1u);
  closed = settled(asks[0]->step.id);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->step.note, std::string(kScreenshotWithdrawnText));
  EXPECT_EQ(lease_state(), ws::kLeaseClosed);
}

TEST(PageAttendantValues, TypedValuesAndProposals) {
  // The first and third calls pass the same host, so the 0 from the third is due to its leading 2.
  // In the second call it is the blank text that gives 0.
  EXPECT_EQ(validate_typed_value({0, "mail.example.com"}), 9);
  EXPECT_EQ(validate_typed_value({1, " "}), 0);
  EXPECT_EQ(validate_typed_value({2, "mail.example.com"}), 0);
  // Text that can't be read as a confirmation gives no value and no error to handle. A proposal
  // written by `proposal_act` comes back with its text intact.
  EXPECT_FALSE(proposal_confirm({"not a record"}).has_value());
  EXPECT_EQ(proposal_confirm({proposal_act("Hello")})->text, "Hello");
}

}  // namespace page_attendant_test
