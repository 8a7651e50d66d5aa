#pragma once
// The lead's conversation with its model for one Work run. The prompt and tools are built once; then each turn
// passes the budget gate (asking the person to keep going when it is spent), takes in what the person added, shortens
// the conversation, calls the model and hands the answer's tool calls to the dispatch, until the lead finishes, the
// run stops, the budget is refused, the model fails for good or the lead stalls. Stalls and spent budgets end
// through the unfinished run's conclusion, which writes the fallback reply.
//
// The timer type is a parameter so that tests run the waits on the manual clock.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call.hpp"
#include "nomvel/app/work_lead/keep_going.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_lead/seams/lead_turn_calls.hpp"
#include "nomvel/app/work_lead/tools.hpp"

namespace nomvel::app::work_lead {

// Ends the loop returns itself; every other end is the conclusion's.
inline constexpr std::uint8_t kLeadFinished = kLeadRunFinished;
inline constexpr std::uint8_t kLeadModelGaveUp = 2;
inline constexpr std::uint8_t kLeadLostAnswer = 7;
// Reasons handed to the conclusion beside a model failure kind.
inline constexpr std::uint8_t kStopStalled = 13;
inline constexpr std::uint8_t kStopBudgetSpent = 14;
inline constexpr std::uint8_t kStopTurnsExhausted = 15;
inline constexpr std::uint8_t kStopRecoveryFailed = 17;

inline constexpr std::uint32_t kTurnCostFloor = 40'000;
inline constexpr std::uint32_t kTurnTokenFloor = 24'000;
inline constexpr std::uint32_t kRaisedTokensMax = 1'000'000;
inline constexpr std::uint32_t kRaisedCostMax = 10'000'000;
inline constexpr std::uint32_t kRaisedStepsMax = 1'024;
inline constexpr std::uint8_t kFailedTurnsMax = 3;
inline constexpr std::uint8_t kToolLessTurnsMax = 3;
inline constexpr std::uint8_t kTurnsWithoutProgressMax = 7;
inline constexpr std::uint32_t kOutputLimitFloor = 4'096;
inline constexpr std::uint32_t kOutputLimitCeiling = 8'000;
inline constexpr std::uint32_t kRecoveryOutputLimit = 2'048;
inline constexpr std::size_t kCompactionBoundMax = 240'000;
inline constexpr std::uint8_t kRunStatusModelTurn = 0;
inline constexpr std::uint8_t kEffortNone = 5;
// The budget write's failure that means the store already holds it.
inline constexpr std::uint8_t kBudgetAlreadyWritten = 9;

inline constexpr std::string_view kTokenLimitQuestion = "This run reached its token limit. Keep going?";
inline constexpr std::string_view kPersonAddsPrefix = "The person adds, while you work: ";
inline constexpr std::string_view kLostAnswerText = "The answer was lost on the way; it may have been charged";
inline constexpr std::string_view kNudgeWithoutReply =
    "Do the work with your tools. The result needs its objects and a reply before finish.";
inline constexpr std::string_view kNudgeWithReply =
    "If the result stands, call finish; otherwise continue the work with your tools.";
inline constexpr std::string_view kRecoveryText =
    "Your previous turn hit the output limit. Do not repeat that response. Reuse the evidence and objects already "
    "available. You have 2048 output tokens for a compact recovery: at most three short reply sentences, fewer "
    "optional items, and details under 120 characters. Preserve required facts and explicitly requested counts by "
    "shortening details first. Keep any reply already published; never recreate it. If the work is complete, create "
    "the reply first if missing and call finish in this same turn; omit optional objects instead of delaying "
    "completion. If required work remains, call only its next necessary tools.";
inline constexpr std::string_view kSkillsHeading = "Skills for workflows (plain fact reads use web_fetch directly):";
inline constexpr std::string_view kMemoryHeading =
    "What you know about the person (their memory; use it, never repeat it back):";

// How much one "Keep going" adds to each budget.
struct LeadBudgetRaise {
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t steps = 0;
};

// What the loop needs beside the `LeadRun`: the model, its limits and the run's neighbours.
struct LeadTurnSetup {
  std::shared_ptr<ModelStream> model;
  ModelCallPricing pricing;
  // The model, wire family and provider kind each request carries.
  pt::LeadRequest request_base;
  std::uint32_t context_window = 0;
  std::uint32_t max_output = 0;
  // 0 low … 4 max; 5 when the model takes no reasoning effort.
  std::uint8_t effort = kEffortNone;
  LeadBudgetRaise raise;
  bool cost_unmetered = false;
  std::vector<std::shared_ptr<LeadToolProvider>> tool_sources;
  // The workflow the person started from, with its display name.
  std::optional<std::string> workflow;
  std::string workflow_display_name;
  std::shared_ptr<seams::LeadReplies> replies;
  std::shared_ptr<seams::LeadDispatch> dispatch;
  std::shared_ptr<seams::LeadConversation> conversation;
  std::shared_ptr<seams::RunBudgetStore> budget_store;
};

// The fixed first block of the prompt.
std::string_view lead_fixed_prompt();
// Block 1: the fixed prompt and the Work text; block 2: the run's skills and the person's memory.
std::vector<pt::LeadSystemBlock> build_lead_system_prompt(const std::vector<seams::LeadSkill>& skills,
                                                          std::string_view work_text, std::string_view memory);
std::vector<ToolSpec> build_lead_tools(const LeadTurnSetup& setup, WorkRunHandle& run);

// The budget gate: go on, ask with the raised limits, or stop without asking.
struct BudgetGateAsk {
  cw::runtime::WorkExecutionLimits raised;
  std::string question;
};
enum class BudgetGateStop : std::uint8_t { Spent };
struct BudgetGateGo {};
using BudgetGate = std::variant<BudgetGateGo, BudgetGateAsk, BudgetGateStop>;
BudgetGate lead_budget_gate(WorkRunHandle& run, const LeadBudgetRaise& raise, bool cost_unmetered);

// The output-token limit and effort of a turn.
std::uint32_t lead_output_limit(std::uint32_t max_output, bool recovery);
std::optional<pt::ReasoningEffort> lead_turn_effort(std::uint8_t effort, bool recovery);
std::size_t lead_compaction_bound(std::uint32_t context_window);

// The answer's text parts joined, and its tool calls in order.
std::string joined_assistant_text(const std::vector<pt::LeadAnswerItem>& items);
std::vector<pt::LeadToolCall> answer_tool_calls(const std::vector<pt::LeadAnswerItem>& items);
std::string_view lead_call_name(const std::vector<pt::LeadToolCall>& calls, std::size_t index);
bool only_canvas_or_finish_calls(const std::vector<pt::LeadToolCall>& calls);
// The final answer carries the early call exactly once, with its id, name and kind of arguments.
bool answer_carries_early_call(const std::vector<pt::LeadToolCall>& calls, const pt::LeadToolCall& early);

// Takes in each addition of the person not taken before, in the snapshot's order; answers their texts.
std::vector<std::string> take_person_additions(LeadRun& run,
                                               const std::vector<std::pair<std::string, std::string>>& additions);

pt::LeadMessage lead_user_message(std::string text);

// One turn's request, the lead's or a part's: the route's base with the turn's prompt, tools, conversation, cache
// key, output limit and effort.
struct TurnRequestParts {
  const std::vector<pt::LeadSystemBlock>* system = nullptr;
  const std::vector<ToolSpec>* tools = nullptr;
  const std::vector<pt::LeadMessage>* messages = nullptr;
  std::string_view cache_key;
  std::uint32_t max_output_tokens = 0;
  std::optional<pt::ReasoningEffort> effort;
};
pt::LeadRequest turn_request(const pt::LeadRequest& base, const TurnRequestParts& parts);

template <class Timer = asio::steady_timer>
asio::awaitable<std::optional<std::uint8_t>> store_turn_step(std::shared_ptr<WorkRunHandle> run, std::string note,
                                                             cw::runtime::WorkStepStatus status) {
  WorkRunStep step = begin_run_step(*run, cw::runtime::step_kind::Turn{}, status, std::nullopt,
                                    work_file_time_now(*run));
  step.note = std::move(note);
  auto stored = co_await store_step_begin<Timer>(std::move(step), {}, run);
  if (!stored) co_return refusal_code(stored.error());
  co_return std::nullopt;
}

template <class Timer = asio::steady_timer>
asio::awaitable<seams::LeadLoopEnd> run_lead_turns(std::shared_ptr<LeadRun> lead, LeadTurnSetup setup) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<WorkRunHandle> run = lead->handle;
  seams::LeadStoreCalls& store = *lead->store;
  const auto conclude = [&](std::uint8_t reason) { return setup.replies->conclude_unfinished_run(lead, reason); };

  const std::vector<pt::LeadSystemBlock> system =
      build_lead_system_prompt(lead->skills, lead->work_text, lead->memory_block);
  const std::vector<ToolSpec> tools = build_lead_tools(setup, *run);
  std::vector<std::string> system_texts, tool_texts;
  for (const auto& block : system) system_texts.push_back(block.text);
  for (const auto& tool : tools) tool_texts.push_back(tool.name + "\n" + tool.description);
  const std::string cache_key = cw::texts_fnv1a_digest(system_texts, tool_texts);

  std::string opening = lead->request_text;
  if (setup.workflow) {
    const bool known = std::ranges::any_of(lead->skills, [&](const auto& s) { return s.name == *setup.workflow; });
    if (known) {
      if (auto text = co_await setup.replies->load_skill_for_run(lead, *setup.workflow)) {
        opening += "\n\nThe person started this from the " + setup.workflow_display_name +
                   " workflow, whose skill is loaded; follow it:\n" + *text;
      }
    }
  }
  std::vector<pt::LeadMessage> conversation{lead_user_message(std::move(opening))};
  std::uint8_t tool_less = 0, without_progress = 0, failed_turns = 0;
  bool recovery = false;

  for (;;) {
    if (!(co_await watch_run_liveness(run))) co_return seams::LeadLoopEnd{false, kLeadStopped};

    const BudgetGate gate = lead_budget_gate(*run, setup.raise, setup.cost_unmetered);
    if (std::holds_alternative<BudgetGateStop>(gate)) {
      emit_run_event(*run, run_event::BudgetSpent{});
      co_return co_await conclude(kStopBudgetSpent);
    }
    if (const auto* ask = std::get_if<BudgetGateAsk>(&gate)) {
      const PersonAnswer answer = co_await ask_person_and_wait<Timer>(
          run, store,
          RunQuestion{ask->question, {std::string(kKeepGoingChoice), std::string(kStopChoice)},
                      cw::runtime::WorkAskPurposeV1::Budget});
      const bool yes = answer.kind == PersonAnswerKind::Answered && is_keep_going(answer.text);
      emit_run_event(*run, run_event::KeepGoing{yes});
      if (answer.kind != PersonAnswerKind::Answered) co_return seams::LeadLoopEnd{false, kLeadStopped};
      if (!yes) co_return co_await conclude(kStopBudgetSpent);
      const std::optional<std::uint8_t> failed = co_await setup.budget_store->write_run_budget(ask->raised);
      if (failed && *failed != kBudgetAlreadyWritten) co_return seams::LeadLoopEnd{true, *failed};
      run->with_core([&](WorkRunCore& core) { core.limits = ask->raised; });
    }

    if (next_run_turn(*run) == 255) co_return co_await conclude(kStopTurnsExhausted);
    store.set_run_status(kRunStatusModelTurn);

    const std::optional<seams::WorkSnapshot> snapshot = co_await store.read_work_snapshot();
    for (std::string& text : take_person_additions(*lead, snapshot ? snapshot->person_additions
                                                                    : decltype(snapshot->person_additions){})) {
      conversation.push_back(lead_user_message(std::string(kPersonAddsPrefix) + text));
    }
    setup.conversation->compact_lead_conversation(conversation, lead_compaction_bound(setup.context_window));

    pt::LeadRequest request =
        turn_request(setup.request_base, {&system, &tools, &conversation, cache_key,
                                          lead_output_limit(setup.max_output, recovery),
                                          lead_turn_effort(setup.effort, recovery)});
    const seams::LeadRequestMeasure measure = setup.conversation->measure_lead_request(request);

    // The first reply-publishing call the stream completes waits here; the stream's thread only sets it.
    auto early_seen = std::make_shared<base::PoisonableLock<std::optional<pt::LeadToolCall>>>();
    ModelStreamObserver early_sink = [early_seen, replies = setup.replies](ModelStreamEvent&& event) {
      const auto* delta = std::get_if<pt::LeadStreamDelta>(&event);
      const auto* call = delta ? std::get_if<pt::LeadToolCall>(delta) : nullptr;
      if (!call || !replies->publishes_reply(*call)) return;
      early_seen->recover([&](std::optional<pt::LeadToolCall>& slot, bool) {
        if (!slot) slot = *call;
      });
    };
    auto raced = co_await (call_detail::boxed(call_model_with_retries<Timer>(
                               run, *setup.model, setup.pricing, std::move(request), std::move(early_sink),
                               [&store](std::uint8_t code) { store.set_run_status(code); })) ||
                           run_stop_watch<Timer>(run));
    ModelCallResult outcome = raced.index() == 0 ? std::get<0>(std::move(raced)).value
                                                 : ModelCallResult{ModelFailure{model_failure::kStopped, 0}};
    std::optional<seams::EarlyLeadCall> early;
    if (auto waiting = early_seen->recover([](std::optional<pt::LeadToolCall>& slot, bool) { return slot; })) {
      ToolCallResult published = co_await setup.replies->publish_early_reply(lead, *waiting);
      if (!published.is_error) emit_run_event(*run, run_event::ReplyPublished{false});
      early = seams::EarlyLeadCall{std::move(*waiting), std::move(published)};
    }
    if (const auto* success = std::get_if<pt::LeadTurnSuccess>(&outcome);
        early && success && success->stop_reason != pt::LeadStopReason::OutputLimit &&
        !answer_carries_early_call(answer_tool_calls(success->items), early->call)) {
      outcome = ModelFailure{model_failure::kLostAnswer, 0};
    }

    if (const auto* failure = std::get_if<ModelFailure>(&outcome)) {
      const ModelFailureKind kind = failure->kind;
      if (kind <= model_failure::kPlanLimit) {
        ++failed_turns;
        co_await setup.replies->record_model_failure(lead, kind);
        if (kind == model_failure::kMissingKey || kind == model_failure::kKeyRefused ||
            kind == model_failure::kOutOfCredit || kind == model_failure::kPlanLimit) {
          co_return seams::LeadLoopEnd{false, kLeadModelGaveUp};
        }
        if (failed_turns >= kFailedTurnsMax) co_return co_await conclude(kind);
        continue;
      }
      if (kind == model_failure::kLostAnswer) {
        co_await store_turn_step<Timer>(run, std::string(kLostAnswerText), cw::runtime::WorkStepStatus::Failed);
        co_return seams::LeadLoopEnd{true, kLeadLostAnswer};
      }
      co_return seams::LeadLoopEnd{false, kLeadStopped};
    }
    failed_turns = 0;
    pt::LeadTurnSuccess answer = std::get<pt::LeadTurnSuccess>(std::move(outcome));

    if (answer.stop_reason == pt::LeadStopReason::OutputLimit) {
      co_await store_turn_step<Timer>(run, setup.conversation->status_line_from_text(joined_assistant_text(answer.items)),
                                      cw::runtime::WorkStepStatus::Succeeded);
      if (recovery) co_return co_await conclude(kStopRecoveryFailed);
      recovery = true;
      // The model sees the reply it already placed, so that it does not place it again.
      if (early) {
        conversation.emplace_back(pt::LeadAssistantMessage{{pt::LeadContentItem{early->call}}});
        conversation.emplace_back(pt::LeadToolResultsMessage{
            {pt::LeadToolResult{early->call.call_id, early->result.text, early->result.is_error}}});
      }
      conversation.push_back(lead_user_message(std::string(kRecoveryText)));
      continue;
    }

    const std::string text = joined_assistant_text(answer.items);
    std::vector<pt::LeadToolCall> calls = answer_tool_calls(answer.items);
    co_await store_turn_step<Timer>(run, setup.conversation->status_line_from_text(text),
                                    cw::runtime::WorkStepStatus::Succeeded);
    run_event::Turn turn_event;
    turn_event.turn = run_turn_number(*run);
    turn_event.calls = calls.size();
    for (std::size_t i = 0; i < turn_event.tool_kinds.size() && i < calls.size(); ++i) {
      turn_event.tool_kinds[i] = lead_call_name(calls, i);
    }
    turn_event.input = static_cast<std::uint32_t>(std::min<std::uint64_t>(answer.usage.input_tokens, UINT32_MAX));
    turn_event.cached =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(answer.usage.cached_input_tokens, UINT32_MAX));
    turn_event.output = static_cast<std::uint32_t>(std::min<std::uint64_t>(answer.usage.output_tokens, UINT32_MAX));
    turn_event.prompt_chars = measure[0];
    turn_event.tools_chars = measure[1];
    turn_event.context_chars = measure[2];
    turn_event.conversation_chars = measure[3];
    emit_run_event(*run, turn_event);
    pt::LeadAssistantMessage said;
    for (auto& item : answer.items) {
      std::visit([&](auto& part) { said.items.emplace_back(std::move(part)); }, item);
    }
    conversation.emplace_back(std::move(said));

    if (!calls.empty()) {
      const bool canvas_only = only_canvas_or_finish_calls(calls);
      seams::LeadDispatchOutcome dispatched =
          co_await setup.dispatch->dispatch_lead_tool_call(lead, std::move(calls), std::move(early));
      if (dispatched.end_code) co_return seams::LeadLoopEnd{false, *dispatched.end_code};
      conversation.emplace_back(pt::LeadToolResultsMessage{std::move(dispatched.results)});
      if (dispatched.finished) co_return seams::LeadLoopEnd{false, kLeadFinished};
      if (recovery && canvas_only) co_return co_await conclude(kStopRecoveryFailed);
      tool_less = 0;
      if (dispatched.progress) {
        without_progress = 0;
      } else if (without_progress++ >= kTurnsWithoutProgressMax) {
        co_return co_await conclude(kStopStalled);
      }
      continue;
    }
    if (recovery) co_return co_await conclude(kStopRecoveryFailed);
    if (tool_less++ >= kToolLessTurnsMax) co_return co_await conclude(kStopStalled);
    const bool replied = lead->state.with([](LeadStateData& data) { return data.reply_object.has_value(); });
    conversation.push_back(lead_user_message(std::string(replied ? kNudgeWithReply : kNudgeWithoutReply)));
  }
}

// The loop as the run awaits it, with the model and neighbours of one run.
template <class Timer = asio::steady_timer>
class LeadTurnLoop final : public seams::LeadTurns {
 public:
  explicit LeadTurnLoop(LeadTurnSetup setup) : setup_(std::move(setup)) {}
  asio::awaitable<seams::LeadLoopEnd> run_lead_turns(std::shared_ptr<LeadRun> run) override {
    return work_lead::run_lead_turns<Timer>(std::move(run), setup_);
  }

 private:
  LeadTurnSetup setup_;
};

}  // namespace nomvel::app::work_lead
