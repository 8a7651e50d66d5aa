/*
 * Two computer parts of one run are settled side by side, and the tests check that they share a
 * single folder question and its answer. The fixture drives the coroutines by hand: it polls the
 * io_context and moves a manual clock until both have ended. Scripted tools record the steps sent,
 * and a hook on the store's reads turns the recorded question into an answered one. A folder
 * chosen on the run beforehand must end both parts without a question or a row write.
 */
#include "nomvel/app/work_lead/folders.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "support/lead_run_seams.hpp"

namespace lead_folders_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using lead_run_seams::ScriptedLeadStore;
using lead_run_seams::ScriptedLeadTools;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
namespace ids = cw::ids;
namespace step_kind = cw::runtime::step_kind;
using State = cwp::WorkPartStateV1;

// A "Choose folder…" answer carries ~/code; any other carries none.
class PickedFolders final : public seams::PartFolderAnswers {
 public:
  std::optional<std::string> read_folder_answer(std::string_view answer) override {
    if (answer == kChooseFolderChoice) return std::string("/home/p/code");
    return std::nullopt;
  }
};

class RowStates final : public seams::PartRowStates {
 public:
  asio::awaitable<bool> set_part_row_state(ids::WorkPartId part, State state) override {
    // Noted before the wait, so written keeps the order in which the parts called, not the order
    // in which their writes ended.
    written.emplace_back(part, state);
    // A store write takes a moment, so that the other part comes in meanwhile.
    ManualTimer wait(co_await asio::this_coro::executor);
    wait.expires_after(1ms);
    // as_tuple hands the timer's error back as a value instead of throwing it; the value is
    // dropped, so a cancelled wait still reports true.
    co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return true;
  }
  std::vector<std::pair<ids::WorkPartId, State>> written;
};

struct FolderFixture : ::testing::Test {
  // The timers read time through this static pointer, so it has to be set before a test waits and
  // cleared before the clock member is destroyed.
  FolderFixture() { ManualAsioClock::source = &clock; }
  ~FolderFixture() override { ManualAsioClock::source = nullptr; }

  std::shared_ptr<WorkRunHandle> open() {
    // The time passed last lies an hour ahead on the manual clock; two_parts moves that clock by
    // at most 20 seconds.
    return tools->open_run_handle(lead_run_seams::pending_work(ids::WorkId::generate()),
                                  {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                   ids::WorkPlanNodeId::generate()},
                                  {}, clock.now() + 1h);
  }
  // The newest folder question begun.
  const cw::runtime::WorkStepFact* asked() {
    // Searched from the back, so the latest running question wins. Null means that none was begun.
    for (auto it = tools->steps->sent.rbegin(); it != tools->steps->sent.rend(); ++it) {
      if (std::holds_alternative<step_kind::Ask>(it->step.kind) &&
          it->step.status == cw::runtime::WorkStepStatus::Running) {
        return &it->step;
      }
    }
    return nullptr;
  }
  std::size_t questions() {
    std::size_t n = 0;
    for (const auto& sent : tools->steps->sent) {
      // Counting just the Running facts keeps a later fact about the same question, with another
      // status, from counting as a second one.
      n += std::holds_alternative<step_kind::Ask>(sent.step.kind) &&
           sent.step.status == cw::runtime::WorkStepStatus::Running;
    }
    return n;
  }
  // The question stays open for three looks.
  void answer_with(std::string answer) {
    // The count sits behind a shared pointer, so copies of the hook share it and the non-mutable
    // lambda can still raise it.
    auto looks = std::make_shared<int>(0);
    store->on_read = [this, answer, looks] {
      const auto* step = asked();
      if (!step) return;
      seams::WorkSnapshot snapshot;
      // Looks one to three give false and the fourth gives true. Reads made before a question
      // exists return above and do not count.
      snapshot.questions.push_back({step->id, ++*looks > 3, answer});
      store->snapshots.push_front(snapshot);
    };
  }
  // Runs two computer parts of one run side by side until both ended.
  std::vector<std::optional<PartOutcome>> two_parts(std::shared_ptr<WorkRunHandle> run) {
    // The outer optional tells whether the part has ended, the inner one is its result. An ended
    // part with an empty result got its folder and may go on.
    std::vector<std::optional<std::optional<PartOutcome>>> out(2);
    for (std::size_t i = 0; i < 2; ++i) {
      // Both parts get the same run, question, answers and rows and differ just in their part id;
      // the shared question object is what lets the second join the first.
      asio::co_spawn(io,
                     settle_computer_part_folder<ManualTimer>(run, *store, question, answers, rows, parts[i]),
                     [&out, i](std::exception_ptr failure, std::optional<PartOutcome> got) {
                       EXPECT_FALSE(failure);
                       out[i] = std::move(got);
                     });
    }
    // A poll that runs out of work leaves the context stopped, hence the restart on each turn. The
    // turn limit makes a part that never ends fail the check below instead of hanging the test.
    for (int step = 0; step < 20'000 && !(out[0] && out[1]); ++step) {
      io.restart();
      io.poll();
      clock.advance(1ms);
    }
    EXPECT_TRUE(out[0] && out[1]);
    // Flattening makes an unfinished part look like one that got its folder, so the check above
    // must come first.
    return {out[0].value_or(std::nullopt), out[1].value_or(std::nullopt)};
  }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<ScriptedLeadStore> store = std::make_shared<ScriptedLeadStore>(clock);
  std::shared_ptr<ScriptedLeadTools> tools = std::make_shared<ScriptedLeadTools>(clock);
  PartFolderQuestion question;
  PickedFolders answers;
  RowStates rows;
  ids::WorkPartId parts[2] = {ids::WorkPartId::generate(), ids::WorkPartId::generate()};
};

TEST_F(FolderFixture, OneQuestionPerRunItsAnswerServesEveryComputerPart) {
  struct Row {
    const char* name;
    std::optional<std::string> answer;
    bool stopping;
    std::optional<State> ended;
  };
  const Row cases[] = {
      {"a folder is chosen", std::string(kChooseFolderChoice), false, std::nullopt},
      {"not now", std::string(kNoFolderChoice), false, State::Failed},
      {"the run stops before the question", std::nullopt, true, State::Stopped},
  };
  for (const Row& c : cases) {
    SCOPED_TRACE(c.name);
    // Store, tools, question and rows are all renewed for each case; a settled question left over
    // from the previous one would answer this one.
    store = std::make_shared<ScriptedLeadStore>(clock);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    question = PartFolderQuestion{};
    rows.written.clear();
    auto run = open();
    if (c.answer) answer_with(*c.answer);
    if (c.stopping) tools->control->otherwise = 2;
    const auto outcomes = two_parts(run);
    EXPECT_EQ(questions(), c.stopping ? 0u : 1u);
    if (const auto* step = asked()) {
      const auto& ask = std::get<step_kind::Ask>(step->kind);
      EXPECT_EQ(ask.prompt, "Choose a folder? Choose the folder this computer work should use");
      EXPECT_EQ(ask.options, (std::vector<std::string>{"Choose folder\u2026", "Not now"}));
      EXPECT_EQ(ask.purpose, cw::runtime::WorkAskPurposeV1::Folder);
    }
    for (const auto& outcome : outcomes) {
      EXPECT_EQ(outcome.has_value(), c.ended.has_value());
      // The presence check above does not stop the test, so an empty side must be skipped before
      // it is dereferenced.
      if (!outcome || !c.ended) continue;
      EXPECT_EQ(outcome->state, *c.ended);
      EXPECT_EQ(outcome->text, "No folder was chosen; no computer work was performed.");
      EXPECT_EQ(outcome->need, (cwp::WorkPartNeedV1{cwp::need::ChooseFolder{}}));
    }
    // Each part's row waits on the person; a part that got its folder runs again.
    std::size_t waiting = 0;
    std::size_t running = 0;
    for (const auto& [part, state] : rows.written) {
      waiting += state == State::Waiting;
      running += state == State::Running;
    }
    // Holds for the stopped run too: both rows go to Waiting there although no question is ever
    // sent.
    EXPECT_EQ(waiting, 2u);
    EXPECT_EQ(running, c.ended ? 0u : 2u);
    // The folder is kept on the run just when the parts may go on.
    EXPECT_EQ(snapshot_folder_state(*run).chosen.empty(), c.ended.has_value());
  }
}

TEST_F(FolderFixture, AChosenFolderNeedsNoQuestionAndTheTextIsCut) {
  auto run = open();
  // Set before either part starts, so both find it at once.
  choose_run_folder(*run, "/home/p/notes");
  const auto outcomes = two_parts(run);
  EXPECT_FALSE(outcomes[0] || outcomes[1]);
  EXPECT_EQ(questions(), 0u);
  EXPECT_TRUE(rows.written.empty());

  EXPECT_EQ(folder_question_text(""), "Choose a folder?");
  // 158 one-byte letters and two two-byte ones make 160 characters but 162 bytes. The cut falls
  // before the first accented letter, so no character is split.
  const std::string cut = folder_question_text(std::string(158, 'a') + "\u00e9\u00e9");
  EXPECT_EQ(cut, "Choose a folder? " + std::string(158, 'a') + "\u2026");
}

}  // namespace lead_folders_test
