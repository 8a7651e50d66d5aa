#include "work_lead/lead_turns.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/prompt.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/lead_model_seams.hpp"
#include "support/lead_run_seams.hpp"

namespace work_lead_turns_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using lead_model_seams::answering;
using lead_model_seams::failing_attempt;
using lead_model_seams::finishing;
using lead_model_seams::RecordingConversation;
using lead_model_seams::ScriptedBudgetStore;
using lead_model_seams::ScriptedDispatch;
using lead_model_seams::ScriptedReplies;
using lead_model_seams::tool_call;
using lead_model_seams::user_texts;
using lead_model_seams::model_answer;
using lead_model_seams::ModelAttemptScript;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
namespace ids = cw::ids;

class NamedTools final : public LeadToolProvider {
 public:
  explicit NamedTools(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<ToolSpec> tools(ToolCallerKind caller, WorkRunHandle&) override {
    callers.push_back(caller);
    std::vector<ToolSpec> out;
    for (const auto& name : names_) out.push_back(tool_spec(name, "from a source", nlohmann::json::object()));
    return out;
  }
  asio::awaitable<ToolCallResult> call(pt::LeadToolCall, std::shared_ptr<WorkRunHandle>) override {
    co_return tool_text_result("unused");
  }
  std::vector<ToolCallerKind> callers;

 private:
  std::vector<std::string> names_;
};

struct LeadTurnsFixture : ::testing::Test {
  LeadTurnsFixture() { ManualAsioClock::source = &clock; }
  ~LeadTurnsFixture() override { ManualAsioClock::source = nullptr; }

  void reset() {
    lead.reset();
    run.reset();
    store = std::make_shared<lead_run_seams::ScriptedLeadStore>(clock);
    tools = std::make_shared<lead_run_seams::ScriptedLeadTools>(clock);
    tools->limits = {1'000'000, 5'000'000, 100, 600, 4};
    model = std::make_shared<lead_model_seams::ScriptedModelStream>(clock);
    replies = std::make_shared<ScriptedReplies>();
    dispatch = std::make_shared<ScriptedDispatch>();
    conversation = std::make_shared<RecordingConversation>();
    budget = std::make_shared<ScriptedBudgetStore>();
    skills.clear();
    setup = LeadTurnSetup{};
    setup.model = model;
    setup.context_window = 400'000;
    setup.max_output = 6'000;
    setup.effort = 2;
    setup.raise = {500'000, 2'000'000, 50};
    setup.replies = replies;
    setup.dispatch = dispatch;
    setup.conversation = conversation;
    setup.budget_store = budget;
  }
  LeadTurnsFixture& open() {
    run = tools->open_run_handle(lead_run_seams::pending_work(ids::WorkId::generate()),
                                 {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                  ids::WorkPlanNodeId::generate()},
                                 {}, clock.now() + 1h);
    lead = build_lead_context({run, store, tools, "Plan a trip", "Work text", memory, {}, skills});
    return *this;
  }
  seams::LeadLoopEnd loop() {
    if (!lead) open();
    auto out = lead_model_seams::run_on_manual_clock(io, clock, run_lead_turns<ManualTimer>(lead, setup), 200'000);
    EXPECT_TRUE(out.has_value());
    return out.value_or(seams::LeadLoopEnd{});
  }
  // Answers the run's newest question with `answer` (or leaves it unanswered) on the next read.
  void answer_questions(std::optional<std::string> answer) {
    lead_run_seams::answer_newest_question(*store, *tools, answer);
  }
  void use(std::uint32_t tokens, std::uint32_t cost) {
    run->with_core([&](WorkRunCore& core) {
      core.tokens_used = tokens;
      core.cost_used = cost;
    });
  }
  template <class Event>
  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const auto& event : tools->events) {
      if (const auto* got = std::get_if<Event>(&event)) out.push_back(*got);
    }
    return out;
  }
  std::vector<std::string> step_notes() const {
    std::vector<std::string> out;
    for (const auto& sent : tools->steps->sent) {
      if (std::holds_alternative<cw::runtime::step_kind::Turn>(sent.step.kind) && sent.step.note) {
        out.push_back(*sent.step.note);
      }
    }
    return out;
  }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<lead_run_seams::ScriptedLeadStore> store;
  std::shared_ptr<lead_run_seams::ScriptedLeadTools> tools;
  std::shared_ptr<lead_model_seams::ScriptedModelStream> model;
  std::shared_ptr<ScriptedReplies> replies;
  std::shared_ptr<ScriptedDispatch> dispatch;
  std::shared_ptr<RecordingConversation> conversation;
  std::shared_ptr<ScriptedBudgetStore> budget;
  std::vector<seams::LeadSkill> skills;
  std::string memory;
  LeadTurnSetup setup;
  std::shared_ptr<WorkRunHandle> run;
  std::shared_ptr<LeadRun> lead;
};

TEST_F(LeadTurnsFixture, TheBudgetGateGoesOnAsksOrStopsByWhatIsLeft) {
  struct Row {
    const char* name;
    cw::runtime::WorkExecutionLimits limits;
    std::uint32_t tokens_used, cost_used;
    bool unmetered;
    LeadBudgetRaise raise;
    int expected;  // 0 go, 1 ask, 2 stop
    std::string question;
    cw::runtime::WorkExecutionLimits raised{};
  };
  const Row rows[] = {
      {"cost left 39,999", {100'000, 100'000, 10, 60, 4}, 0, 60'001, false, {1, 1'000'000, 1}, 1,
       "Used $0.06. Keep going?", {100'001, 1'100'000, 11, 60, 4}},
      {"cost left 39,999, unmetered", {100'000, 100'000, 10, 60, 4}, 0, 60'001, true, {1, 1, 1}, 0, ""},
      {"tokens left 24,000", {100'000, 100'000, 10, 60, 4}, 76'000, 0, false, {1, 1, 1}, 0, ""},
      {"tokens left 23,999", {100'000, 100'000, 10, 60, 4}, 76'001, 420'000, true, {1'000'000, 0, 2'000}, 1,
       "This run reached its token limit. Keep going?", {1'000'000, 100'000, 1'024, 60, 4}},
      {"420,000 millionths used", {100'000, 450'000, 10, 60, 4}, 0, 420'000, false, {0, 100'000, 0}, 1,
       "Used $0.42. Keep going?", {100'000, 550'000, 10, 60, 4}},
      {"the token cap leaves too little", {1'000'000, 100'000, 10, 60, 4}, 990'000, 0, false,
       {4'000'000'000u, 0, 0}, 2, ""},
      {"the cost cap leaves too little", {100'000, 10'000'000, 10, 60, 4}, 0, 9'980'000, false,
       {0, 4'000'000'000u, 0}, 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    tools->limits = row.limits;
    open();
    use(row.tokens_used, row.cost_used);
    const BudgetGate gate = lead_budget_gate(*run, row.raise, row.unmetered);
    ASSERT_EQ(static_cast<int>(gate.index()), row.expected);
    if (const auto* ask = std::get_if<BudgetGateAsk>(&gate)) {
      EXPECT_EQ(ask->question, row.question);
      EXPECT_EQ(ask->raised, row.raised);
    }
  }
}

TEST_F(LeadTurnsFixture, ThePersonsAnswerToTheBudgetQuestionDecidesTheRun) {
  struct Row {
    const char* name;
    std::optional<std::string> answer;  // none: the run stops while the question waits
    std::optional<std::uint8_t> write_failure;
    seams::LeadLoopEnd end;
    std::optional<bool> granted;
  };
  const Row rows[] = {
      {"keep going", "Keep going", std::nullopt, {false, 1}, true},
      {"any case", "KEEP going", std::nullopt, {false, 1}, true},
      {"with a full stop", "Keep going.", std::nullopt, {true, 114}, false},
      {"stop", "Stop", std::nullopt, {true, 114}, false},
      {"no answer", std::nullopt, std::nullopt, {false, 3}, std::nullopt},
      {"the store already holds the budget", "Keep going", std::uint8_t{9}, {false, 1}, true},
      {"the store refuses the budget", "Keep going", std::uint8_t{4}, {true, 4}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    tools->limits = {100'000, 450'000, 10, 60, 4};
    open();
    use(0, 420'000);
    model->attempts = {finishing()};
    budget->failure = row.write_failure;
    if (row.answer) {
      answer_questions(*row.answer);
    } else {
      // The check that opens the question's wait goes on; the next one sees the person's stop.
      tools->control->script = {7, 7, 2};
      store->on_change = [this] { clock.advance(1s); };
    }
    EXPECT_EQ(loop(), row.end);
    const auto asked = std::ranges::count_if(tools->steps->sent, [](const StepRequest& sent) {
      const auto* ask = std::get_if<cw::runtime::step_kind::Ask>(&sent.step.kind);
      return ask && ask->prompt == "Used $0.42. Keep going?" &&
             ask->options == std::vector<std::string>{"Keep going", "Stop"} &&
             ask->purpose == cw::runtime::WorkAskPurposeV1::Budget;
    });
    EXPECT_GE(asked, 1);
    const auto keep = events<run_event::KeepGoing>();
    if (row.granted) {
      ASSERT_EQ(keep.size(), 1u);
      EXPECT_EQ(keep[0].granted, *row.granted);
    }
    const bool wrote = row.granted.value_or(false);
    EXPECT_EQ(budget->written.size(), wrote ? 1u : 0u);
    if (wrote && (!row.write_failure || *row.write_failure == 9)) {
      EXPECT_EQ(run->with_core([](WorkRunCore& core) { return core.limits.cost_micro_usd; }), 2'450'000u);
    }
  }
}

TEST_F(LeadTurnsFixture, ASpentBudgetThatARaiseCannotMendStopsWithoutAQuestion) {
  reset();
  tools->limits = {1'000'000, 450'000, 10, 60, 4};
  open();
  use(990'000, 0);
  EXPECT_EQ(loop(), (seams::LeadLoopEnd{true, 114}));
  EXPECT_EQ(events<run_event::BudgetSpent>().size(), 1u);
  EXPECT_TRUE(model->started.empty());
}

TEST_F(LeadTurnsFixture, EachTurnTakesTheAdditionsOnceAndSendsItsLimits) {
  struct Row {
    const char* name;
    std::uint32_t max_output, context_window;
    std::uint8_t effort;
    std::uint32_t sent_output;
    std::size_t bound;
    std::optional<pt::ReasoningEffort> sent_effort;
  };
  const Row rows[] = {
      {"a small output limit", 3'000, 50'000, 2, 4'096, 100'000, pt::ReasoningEffort::High},
      {"a large output limit", 10'000, 200'000, 0, 8'000, 240'000, pt::ReasoningEffort::Low},
      {"no reasoning effort", 6'000, 120'000, 5, 6'000, 240'000, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    setup.max_output = row.max_output;
    setup.context_window = row.context_window;
    setup.effort = row.effort;
    open();
    seams::WorkSnapshot snapshot;
    snapshot.person_additions = {{"m1", "Also https://example.com/paris please"}};
    store->otherwise = snapshot;
    model->attempts = {answering({tool_call("web_fetch")}), finishing()};
    EXPECT_EQ(loop(), (seams::LeadLoopEnd{false, 1}));
    ASSERT_EQ(model->requests.size(), 2u);
    for (const pt::LeadRequest& request : model->requests) {
      EXPECT_EQ(request.max_output_tokens, row.sent_output);
      EXPECT_EQ(request.effort, row.sent_effort);
      std::vector<std::string> system_texts, tool_texts;
      for (const auto& block : request.system) system_texts.push_back(block.text);
      for (const auto& tool : request.tools) tool_texts.push_back(tool.name + "\n" + tool.description);
      EXPECT_EQ(request.prompt_cache_key, cw::texts_fnv1a_digest(system_texts, tool_texts));
    }
    const std::vector<std::string> added = {"Plan a trip",
                                            "The person adds, while you work: Also https://example.com/paris please"};
    EXPECT_EQ(user_texts(model->requests[0]), added);
    EXPECT_EQ(user_texts(model->requests[1]), added);
    EXPECT_EQ(conversation->bounds, (std::vector<std::size_t>{row.bound, row.bound}));
    EXPECT_TRUE(is_known_page(*run, "https://example.com/paris"));
    EXPECT_NE(person_messages_text(*run).find("Also https://example.com/paris please\n"), std::string::npos);
    EXPECT_EQ(store->statuses, (std::vector<std::uint8_t>{0, 0}));
  }
}

TEST_F(LeadTurnsFixture, TheTurnCounterEndsTheRunAfter254Turns) {
  reset();
  open();
  run->with_core([](WorkRunCore& core) { core.turn = 254; });
  EXPECT_EQ(loop(), (seams::LeadLoopEnd{true, 115}));
  EXPECT_TRUE(model->started.empty());
}

TEST_F(LeadTurnsFixture, ModelFailuresEndOrRetryTheTurnByTheirKind) {
  const ModelStreamEvent text{pt::LeadStreamDelta{pt::LeadText{"Looking"}}};
  struct Row {
    const char* name;
    std::vector<ModelAttemptScript> attempts;
    seams::LeadLoopEnd end;
    std::vector<std::uint8_t> recorded;
    std::size_t calls;
  };
  const std::vector<Row> rows = {
      {"no key", {failing_attempt(2)}, {false, 2}, {2}, 1},
      {"key refused", {failing_attempt(3)}, {false, 2}, {3}, 1},
      {"out of credit", {failing_attempt(11)}, {false, 2}, {11}, 1},
      {"over the plan", {failing_attempt(12)}, {false, 2}, {12}, 1},
      // Each turn's call tries three times; three failed turns stop with the kind as reason.
      {"overloaded", std::vector<ModelAttemptScript>(9, failing_attempt(5)), {true, 105}, {5, 5, 5}, 9},
      {"too large twice, then an answer", {failing_attempt(6), failing_attempt(6), finishing()}, {false, 1},
       {6, 6}, 3},
      {"the answer lost", {ModelAttemptScript{10ms, {text}, ModelFailure{5, 0}}}, {true, 7}, {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    model->attempts.assign(row.attempts.begin(), row.attempts.end());
    EXPECT_EQ(loop(), row.end);
    EXPECT_EQ(replies->failures, row.recorded);
    EXPECT_EQ(model->started.size(), row.calls);
    const bool lost = row.end == seams::LeadLoopEnd{true, 7};
    EXPECT_EQ(std::ranges::count(step_notes(), std::string(kLostAnswerText)), lost ? 1 : 0);
  }
}

TEST_F(LeadTurnsFixture, AStopDuringTheTurnEndsTheLoopStopped) {
  reset();
  // The turn gate and the call's own check pass; the stop watch then sees the person's stop.
  tools->control->script = {7, 7, 7, 2};
  model->attempts = {ModelAttemptScript{60s, {}, model_answer({tool_call("finish")})}};
  EXPECT_EQ(loop(), (seams::LeadLoopEnd{false, 3}));
  EXPECT_EQ(dispatch->dispatched, 0);
}

TEST_F(LeadTurnsFixture, TurnsWithoutToolsOrProgressStall) {
  struct Row {
    const char* name;
    bool with_tools;
    bool reply_published;
    std::size_t turns;
    std::string nudge;
  };
  const Row rows[] = {
      {"four tool-less turns", false, false, 4, std::string(kNudgeWithoutReply)},
      {"four tool-less turns after the reply", false, true, 4, std::string(kNudgeWithReply)},
      {"eight turns without progress", true, false, 8, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    dispatch->progress = false;
    open();
    if (row.reply_published) {
      lead->state.with([](LeadStateData& data) { data.reply_object = ids::WorkArtifactId::generate(); });
    }
    for (int i = 0; i < 20; ++i) {
      model->attempts.push_back(row.with_tools ? answering({tool_call("web_search")})
                                               : answering({pt::LeadText{"Thinking"}}));
    }
    EXPECT_EQ(loop(), (seams::LeadLoopEnd{true, 113}));
    EXPECT_EQ(model->started.size(), row.turns);
    if (!row.nudge.empty()) {
      const auto texts = user_texts(model->requests.back());
      EXPECT_EQ(std::ranges::count(texts, row.nudge), 3);
    }
  }
}

TEST_F(LeadTurnsFixture, AnOutputLimitTurnsRecoveryOnAndASecondOneStops) {
  const auto limit = [](std::vector<pt::LeadAnswerItem> items) {
    return answering(std::move(items), pt::LeadStopReason::OutputLimit);
  };
  struct Row {
    const char* name;
    std::vector<ModelAttemptScript> attempts;
    seams::LeadLoopEnd end;
    std::size_t turns;
  };
  const std::vector<Row> rows = {
      {"a second output limit", {limit({pt::LeadText{"long"}}), limit({pt::LeadText{"long"}})}, {true, 117}, 2},
      {"a recovery turn without tools", {limit({}), answering({pt::LeadText{"ok"}})}, {true, 117}, 2},
      {"a recovery turn that only creates", {limit({}), answering({tool_call("create"), tool_call("read_canvas")})},
       {true, 117}, 2},
      {"a recovery turn that finishes", {limit({}), finishing()}, {false, 1}, 2},
      {"a recovery turn that still works", {limit({}), answering({tool_call("web_fetch")}), finishing()},
       {false, 1}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    setup.max_output = 1'500;
    model->attempts.assign(row.attempts.begin(), row.attempts.end());
    EXPECT_EQ(loop(), row.end);
    ASSERT_EQ(model->requests.size(), row.turns);
    EXPECT_EQ(model->requests[0].max_output_tokens, 4'096u);
    EXPECT_EQ(model->requests[0].effort, pt::ReasoningEffort::High);
    const pt::LeadRequest& recovering = model->requests[1];
    EXPECT_EQ(user_texts(recovering).back(), std::string(kRecoveryText));
    EXPECT_EQ(recovering.max_output_tokens, 1'500u);
    EXPECT_EQ(recovering.effort, pt::ReasoningEffort::Low);
  }
  EXPECT_EQ(kRecoveryText.size(), 612u);
}

TEST_F(LeadTurnsFixture, ThePromptListsSkillsAndMemoryAndTheToolsDropRepeatedNames) {
  reset();
  const std::vector<seams::LeadSkill> listed = {{"trip-plan", "", 0, "Plans a trip"},
                                                {"inbox-triage", "", 0, "Sorts the inbox"}};
  auto first = std::make_shared<NamedTools>(std::vector<std::string>{"read_block", "web_fetch"});
  auto second = std::make_shared<NamedTools>(std::vector<std::string>{"read_block", "describe_project"});
  setup.tool_sources = {first, second};
  open();
  auto blocks = build_lead_system_prompt(listed, "Work text", "- likes trains (preference)\n");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(blocks[0].cache);
  EXPECT_TRUE(blocks[1].cache);
  EXPECT_TRUE(blocks[0].text.starts_with(
      "You are the Work agent in Nomvel. The person gives you a request on their canvas and you do the work, "
      "visibly, leaving the result as objects on the canvas. You are not a chat.\n"));
  EXPECT_TRUE(blocks[0].text.ends_with(".\n\nWork text"));
  EXPECT_EQ(blocks[1].text,
            "Skills for workflows (plain fact reads use web_fetch directly):\n- trip-plan: Plans a trip\n"
            "- inbox-triage: Sorts the inbox\n\nWhat you know about the person (their memory; use it, never repeat "
            "it back):\n- likes trains (preference)\n");
  EXPECT_EQ(build_lead_system_prompt({}, "", "")[1].text,
            "Skills for workflows (plain fact reads use web_fetch directly):\n- none\n");

  std::vector<std::string> names;
  for (const auto& tool : build_lead_tools(setup, *run)) names.push_back(tool.name);
  std::vector<std::string> expected;
  for (const auto& tool : lead_tool_catalog()) expected.push_back(tool.name);
  expected.insert(expected.end(), {"read_block", "describe_project"});
  EXPECT_EQ(names, expected);
  EXPECT_EQ(first->callers, std::vector<ToolCallerKind>{ToolCallerKind::Lead});
}

TEST_F(LeadTurnsFixture, AWorkflowWithItsSkillExtendsTheOpeningText) {
  struct Row {
    const char* name;
    std::optional<std::string> workflow;
    std::optional<std::string> skill_text;
    std::string opening;
  };
  const Row rows[] = {
      {"a known workflow", "plan-my-day", "Plan the day.",
       "Plan a trip\n\nThe person started this from the Plan my day workflow, whose skill is loaded; follow "
       "it:\nPlan the day."},
      {"a load that failed", "plan-my-day", std::nullopt, "Plan a trip"},
      {"a workflow without its skill", "weekly-status", "Plan the day.", "Plan a trip"},
      {"no workflow", std::nullopt, "Plan the day.", "Plan a trip"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    skills = {{"plan-my-day", "Plan the day.", 0, "Plans the day"}};
    setup.workflow = row.workflow;
    setup.workflow_display_name = "Plan my day";
    replies->skill_text = row.skill_text;
    model->attempts = {finishing()};
    EXPECT_EQ(loop(), (seams::LeadLoopEnd{false, 1}));
    ASSERT_FALSE(model->requests.empty());
    EXPECT_EQ(user_texts(model->requests[0]).front(), row.opening);
  }
}

TEST_F(LeadTurnsFixture, AReplyPublishedEarlyMustComeBackInTheFinalAnswer) {
  const pt::LeadToolCall reply{"r1", "finish", nlohmann::json{{"reply", {{"headline", "Lisbon"}}}}};
  const ModelStreamEvent streamed{pt::LeadStreamDelta{reply}};
  const auto with_early = [&](std::vector<pt::LeadAnswerItem> items, pt::LeadStopReason stop) {
    pt::LeadTurnSuccess success = model_answer(std::move(items));
    success.stop_reason = stop;
    return ModelAttemptScript{10ms, {streamed}, success};
  };
  struct Row {
    const char* name;
    std::vector<ModelAttemptScript> attempts;
    seams::LeadLoopEnd end;
    std::vector<std::string> dispatched_early;
  };
  const std::vector<Row> rows = {
      {"carried once", {with_early({reply}, pt::LeadStopReason::ToolUse)}, {false, 1}, {"r1"}},
      {"missing from the answer", {with_early({pt::LeadText{"done"}}, pt::LeadStopReason::EndTurn)}, {true, 7}, {}},
      {"carried with another kind of arguments",
       {with_early({pt::LeadToolCall{"r1", "finish", nlohmann::json::array()}}, pt::LeadStopReason::ToolUse)},
       {true, 7},
       {}},
      {"carried twice", {with_early({reply, reply}, pt::LeadStopReason::ToolUse)}, {true, 7}, {}},
      {"cut by the output limit, then finished", {with_early({}, pt::LeadStopReason::OutputLimit), finishing()},
       {false, 1}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    model->attempts.assign(row.attempts.begin(), row.attempts.end());
    EXPECT_EQ(loop(), row.end);
    EXPECT_EQ(replies->published, std::vector<std::string>{"r1"});
    EXPECT_EQ(dispatch->early_calls, row.dispatched_early);
    EXPECT_EQ(events<run_event::ReplyPublished>().size(), 1u);
    if (model->requests.size() == 2) {
      // The recovery turn shows the placed reply and its result before the recovery text.
      const auto& messages = model->requests[1].messages;
      ASSERT_GE(messages.size(), 3u);
      const auto* said = std::get_if<pt::LeadAssistantMessage>(&messages[messages.size() - 3]);
      ASSERT_NE(said, nullptr);
      EXPECT_EQ(std::get<pt::LeadToolCall>(said->items.at(0)).call_id, "r1");
      const auto* results = std::get_if<pt::LeadToolResultsMessage>(&messages[messages.size() - 2]);
      ASSERT_NE(results, nullptr);
      EXPECT_EQ(results->results.at(0).content, "Placed reply");
      EXPECT_EQ(user_texts(model->requests[1]).back(), std::string(kRecoveryText));
    }
  }
}

}  // namespace work_lead_turns_test
