/*
 * Checks how connection questions are put to a person and remembered, and how connection calls are
 * recorded as steps. An answer can come from a service name noted on the run, an earlier question
 * in the store's snapshot, the cache, or a new question step. The fixture uses a scripted store
 * and scripted tools and finishes the asynchronous work on a manual clock. The tests then read
 * tools->steps->sent to see which steps were sent and with what status.
 */
#include "nomvel/app/work_lead/connection_answers.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "support/lead_run_seams.hpp"

namespace work_lead_connection_answers_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using lead_run_seams::ScriptedLeadStore;
using lead_run_seams::ScriptedLeadTools;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
namespace ids = cw::ids;
namespace step_kind = cw::runtime::step_kind;

// The timers' clock source is a static pointer to this fixture's clock, so it is set on
// construction and reset before the clock is destroyed. clock is declared first because store and
// tools are constructed with it.
struct ConnectionAnswersFixture : ::testing::Test {
  ConnectionAnswersFixture() { ManualAsioClock::source = &clock; }
  ~ConnectionAnswersFixture() override { ManualAsioClock::source = nullptr; }

  std::shared_ptr<WorkRunHandle> open() {
    return tools->open_run_handle(
        lead_run_seams::pending_work(work),
        {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate()}, {},
        clock.now() + 1h);
  }
  PersonAnswer ask(const std::shared_ptr<WorkRunHandle>& run, std::string question, std::vector<std::string> options) {
    return lead_run_seams::finish_on_manual_clock(
        io, clock, ask_for_connection<ManualTimer>(run, *store, *cache, work, std::move(question), std::move(options)),
        20'000);
  }
  // The questions put to the person, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> prompts;
    for (const auto& request : tools->steps->sent) {
      const auto* question = std::get_if<step_kind::Ask>(&request.step.kind);
      // Only a step sent as Running counts as putting the question; an Ask step sent with another
      // status is left out, so settling a question does not list it twice.
      if (question && request.step.status == cw::runtime::WorkStepStatus::Running) {
        EXPECT_EQ(question->purpose, cw::runtime::WorkAskPurposeV1::Connection);
        prompts.push_back(question->prompt);
      }
    }
    return prompts;
  }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  ids::WorkId work = ids::WorkId::generate();
  std::unique_ptr<ConnectionAnswerCache> cache = std::make_unique<ConnectionAnswerCache>();
  std::shared_ptr<ScriptedLeadStore> store = std::make_shared<ScriptedLeadStore>(clock);
  std::shared_ptr<ScriptedLeadTools> tools = std::make_shared<ScriptedLeadTools>(clock);
};

// A repeated question needs no second step, but only when its whole text and its choices are
// equal. An answer about sending an invoice must not stand for one about deleting the inbox,
// though both start with the same line.
TEST_F(ConnectionAnswersFixture, AQuestionIsPutToThePersonOncePerWorkByItsWholeTextAndChoices) {
  const std::vector<std::string> options = {"Use Mail", "Use the website instead"};
  struct Ask {
    std::string question;
    std::vector<std::string> options;
  };
  struct Row {
    const char* what;
    std::vector<Ask> asks;
    std::vector<std::string> put;
  } rows[] = {
      {"the same question twice", {{"Use Mail?", options}, {"Use Mail?", options}}, {"Use Mail?"}},
      {"two questions sharing their first line",
       {{"Use Mail?\nTo send the invoice.", options}, {"Use Mail?\nTo delete the inbox.", options}},
       {"Use Mail?\nTo send the invoice.", "Use Mail?\nTo delete the inbox."}},
      {"the same text with other choices",
       {{"Use Mail?", options}, {"Use Mail?", {"Use Mail work", "Use the website instead"}}},
       {"Use Mail?", "Use Mail?"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store = std::make_shared<ScriptedLeadStore>(clock);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    // The work id is the same for each row, so a cache kept from the first row would already hold
    // "Use Mail?" with these options, and the third row would put one question instead of two.
    cache = std::make_unique<ConnectionAnswerCache>();
    lead_run_seams::answer_newest_question(*store, *tools, "Use Mail");
    auto run = open();
    for (const Ask& each : row.asks) {
      EXPECT_EQ(ask(run, each.question, each.options), (PersonAnswer{PersonAnswerKind::Answered, "Use Mail"}));
    }
    EXPECT_EQ(asked(), row.put);
  }
}

TEST_F(ConnectionAnswersFixture, ANotedServiceIsChosenUnaskedAndARefusedQuestionIsNotKept) {
  auto run = open();
  note_service_name(*run, "Use Mail");
  EXPECT_EQ(ask(run, "Use Mail?", {"Use Mail", "Use the website instead"}),
            (PersonAnswer{PersonAnswerKind::Answered, "Use Mail"}));
  EXPECT_TRUE(asked().empty());

  // The run asked this very question before and the person answered it.
  seams::WorkSnapshot earlier;
  earlier.questions.push_back({ids::WorkStepId::generate(), true, std::string("Use Calendar"), "Use Calendar?"});
  // This later question only begins like the one asked and was answered "No", so the prompt has to
  // match as a whole to give "Use Calendar".
  earlier.questions.push_back({ids::WorkStepId::generate(), true, std::string("No"), "Use Calendar? Now"});
  store->snapshots.push_back(earlier);
  EXPECT_EQ(ask(run, "Use Calendar?", {"Use Calendar"}), (PersonAnswer{PersonAnswerKind::Answered, "Use Calendar"}));
  EXPECT_TRUE(asked().empty());

  // The store refused the question's step: nothing was asked, so nothing is kept and the next ask asks.
  tools->steps->refusals = {cw::WorkRefusal::NotFound};
  EXPECT_EQ(ask(run, "Use Drive?", {"Use Drive"}).kind, PersonAnswerKind::NotAsked);
  // Zero also shows that the two answers before this, from the noted name and the earlier
  // question, were not put in the cache.
  EXPECT_EQ(cache->size(), 0u);
  lead_run_seams::answer_newest_question(*store, *tools, "Use Drive");
  EXPECT_EQ(ask(run, "Use Drive?", {"Use Drive"}), (PersonAnswer{PersonAnswerKind::Answered, "Use Drive"}));
  EXPECT_EQ(ask(run, "Use Drive?", {"Use Drive"}), (PersonAnswer{PersonAnswerKind::Answered, "Use Drive"}));
  // Three asks but two steps: the refused attempt was sent as well, the second ask sent the
  // question again, and the third was answered without a step.
  EXPECT_EQ(asked(), (std::vector<std::string>{"Use Drive?", "Use Drive?"}));
}

TEST(ConnectionAnswerCache, KeepsAnswersByWorkAndClearsPastItsBound) {
  ConnectionAnswerCache cache;
  const auto work = ids::WorkId::generate();
  const std::vector<std::string> options = {"Yes"};
  cache.store(work, "Q", options, std::nullopt);
  // The outer optional says whether there is an entry and the inner one holds the answer, which
  // may be none. in_place is needed because a bare nullopt would mean no entry.
  EXPECT_EQ(cache.find(work, "Q", options), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  EXPECT_FALSE(cache.find(ids::WorkId::generate(), "Q", options));
  // A question's text cannot pass for another question's text and choices.
  cache.store(work, "Q\n1:Yes", {}, "no");
  EXPECT_EQ(cache.find(work, "Q", options), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));

  // Two entries exist already, so i runs from 2 up to the bound and the cache ends one past it.
  // The next store clears it before adding its own entry, which leaves one.
  for (std::size_t i = cache.size(); i <= kConnectionAnswersMax; ++i) {
    cache.store(work, std::to_string(i), options, "a");
  }
  EXPECT_EQ(cache.size(), kConnectionAnswersMax + 1);
  cache.store(work, "one more", options, "b");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(work, "one more", options), std::optional<std::optional<std::string>>("b"));
}

// A call is one step, begun as it ended: a failed call fails, a succeeded one succeeded; its settle code is the
// store's answer.
TEST_F(ConnectionAnswersFixture, ACallIsRecordedAsItEndedWithTheStoresCode) {
  struct Row {
    const char* what;
    bool succeeded;
    std::optional<cw::WorkRefusal> refusal;
    cw::runtime::WorkStepStatus status;
    std::uint8_t code;
  } rows[] = {
      {"failed", false, std::nullopt, cw::runtime::WorkStepStatus::Failed, kStepSettled},
      {"succeeded", true, std::nullopt, cw::runtime::WorkStepStatus::Succeeded, kStepSettled},
      {"refused", true, cw::WorkRefusal::NotFound, cw::runtime::WorkStepStatus::Succeeded,
       refusal_code(cw::WorkRefusal::NotFound)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    // One scripted outcome for the one step expected; an empty value lets it through. In the
    // refused row the step still says Succeeded, since the refusal concerns the recording and not
    // the call.
    tools->steps->refusals = {row.refusal};
    auto run = open();
    const cw::runtime::WorkConnectionCallV1 call{
        "Mail", "mail__send", "call", "inbox", "Send", 3, std::string("http://mail.example/")};
    EXPECT_EQ(lead_run_seams::finish_on_manual_clock(
                  io, clock, record_connection_call<ManualTimer>(run, call, row.succeeded), 20'000),
              row.code);
    ASSERT_EQ(tools->steps->sent.size(), 1u);
    const auto& step = tools->steps->sent[0].step;
    EXPECT_EQ(step.status, row.status);
    EXPECT_EQ(step.kind, cw::runtime::WorkStepKindV1(step_kind::Call{connection_call_record(call)}));
    EXPECT_EQ(std::count(tools->events.begin(), tools->events.end(),
                         WorkRunEvent{run_event::CommitRefused{"begin", row.code}}),
              row.refusal ? 1 : 0);
  }
}

// The limit covers the whole address: the 21-character start is padded to 2,048 characters and
// kept, then to 2,049 and dropped. The scheme is compared with its case, so HTTPS in capitals is
// dropped too.
TEST(ConnectionCallRecord, KeepsOnlyBoundedHttpsAddresses) {
  const std::string https = "https://mail.example/";
  struct Row {
    std::optional<std::string> url;
    bool kept;
  } rows[] = {
      {https + std::string(2'048 - https.size(), 'a'), true},
      {https + std::string(2'049 - https.size(), 'a'), false},
      {"http://mail.example/", false},
      {"HTTPS://mail.example/", false},
      {std::nullopt, false},
  };
  for (const Row& row : rows) {
    cw::runtime::WorkConnectionCallV1 call{"Mail", "mail__send", "call", "inbox", "Send", 3, row.url};
    const auto recorded = connection_call_record(call);
    EXPECT_EQ(recorded.url.has_value(), row.kept) << row.url.value_or("none").size();
    if (row.kept) EXPECT_EQ(recorded.url, row.url);
    // With the address made equal, comparing whole records shows that the other fields came
    // through unchanged.
    call.url = recorded.url;
    EXPECT_EQ(recorded, call);
  }
}

}  // namespace work_lead_connection_answers_test
