#pragma once
// One part's run from its brief to its outcome: a computer part first gets its folder, then the part's model turns
// run under the part's share of the budget, each turn's calls answered in call order, its step calls sent to the
// hands as one batch, until the part reports with finish or runs out of turns, budget or tool calls. A refused call
// is the call's error result and the part goes on; a failed model call or a stopped run ends the part with its
// outcome. Only a store refusal of the part's turn step is the run's own failure, which the caller passes on.
//
// The timer type is a parameter so that tests run the waits on the manual clock.

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call.hpp"
#include "lead_turns.hpp"
#include "nomvel/app/work_lead/folders.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_lead/lead_helpers.hpp"
#include "nomvel/app/work_lead/parts.hpp"
#include "nomvel/app/work_lead/reply.hpp"
#include "nomvel/app/work_lead/seams/part_folders.hpp"
#include "nomvel/app/work_lead/seams/part_run_calls.hpp"
#include "nomvel/core/work/check.hpp"
#include "saturating.hpp"

namespace nomvel::app::work_lead {

// One model slot's route as a part's turns call it.
struct PartModelRoute {
  std::shared_ptr<ModelStream> model;
  ModelCallPricing pricing;
  // The model, wire family and provider kind each request carries.
  pt::LeadRequest request_base;
  std::uint32_t context_window = 0;
  // The profile's model takes no reasoning effort.
  bool reasoning_off = false;
};

// What every part of one run runs with beside the lead: the helper slots' model, the run's tool sources and the
// run's answers to the part's calls. Its own route is the lead's, which a slot without a route of its own takes.
struct PartRunSetup : PartModelRoute {
  // The prices of the lead's, the helper and the research slot, for the part's cost cap.
  std::array<RunRoutePrice, 3> routes{};
  // The helper slot's and the research slot's own routes, where they have one.
  std::optional<PartModelRoute> helper_route;
  std::optional<PartModelRoute> research_route;
  std::shared_ptr<seams::LeadConversation> conversation;
  std::shared_ptr<seams::PartRunCalls> calls;
  std::vector<std::shared_ptr<LeadToolProvider>> sources;
  // The run's one folder question for its computer parts, and how an answer names the folder picked.
  std::shared_ptr<PartFolderQuestion> folder_question = std::make_shared<PartFolderQuestion>();
  std::shared_ptr<seams::PartFolderAnswers> folder_answers;
};

// The route a profile's slot byte names: 1 the helper slot, 2 or 3 the research slot, 0 the lead's.
PartModelRoute part_model_route(const PartRunSetup& setup, std::uint8_t slot);

// The part's identity in the run, and its row's state writes around the folder question.
struct PartRunTarget {
  cw::ids::WorkPartId part;
  PartRequest request;
  HelperProfile profile;
  seams::PartRowStates* rows = nullptr;
};

// The tool sources that offer tools to this part's helper, with the tools each offers.
struct PartToolSourceList {
  std::vector<std::shared_ptr<LeadToolProvider>> sources;
  std::vector<std::vector<std::string>> names;
  std::vector<ToolSpec> specs;
};
// `target` is the service the part was started for.
PartToolSourceList part_tool_sources_for(const std::vector<std::shared_ptr<LeadToolProvider>>& sources,
                                         cwp::WorkHelperV1 helper, WorkRunHandle& run,
                                         std::optional<std::string_view> target = std::nullopt);

// The calls of one answer, each with the one result it gets.
struct PartTurnCalls {
  std::vector<pt::LeadToolCall> calls;
  std::vector<std::optional<ToolCallResult>> results;
};
pt::LeadToolResultsMessage part_results_message(const PartTurnCalls& turn);

namespace part_run_detail {

inline ToolCallResult refused(std::string_view text) { return tool_error_result(text); }

inline std::optional<std::string> argument_text(const pt::LeadToolCall& call, std::string_view name) {
  const auto it = call.arguments.is_object() ? call.arguments.find(name) : call.arguments.end();
  if (it == call.arguments.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

}  // namespace part_run_detail

// A step call checked before its batch: nothing when it joins the batch (its arguments may be rewritten), else the
// error result it gets.
inline asio::awaitable<std::optional<ToolCallResult>> check_part_step_call(std::shared_ptr<LeadRun> lead,
                                                                           const PartRunSetup& setup,
                                                                           PartSearchCount& searches,
                                                                           pt::LeadToolCall& call) {
  WorkRunHandle& run = *lead->handle;
  if (call.name == "browse") {
    if (const auto text = part_run_detail::argument_text(call, "text")) {
      const std::vector<std::string> said{person_messages_text(run)};
      if (!text_is_persons_words(*text, lead->request_text, said)) {
        co_return part_run_detail::refused(kPartNotPersonsWords);
      }
    }
    if (const auto draft = part_run_detail::argument_text(call, "draft")) {
      const std::expected<std::string, std::string> words = co_await setup.calls->render_message_draft(lead, *draft);
      if (!words) co_return part_run_detail::refused(words.error());
      call.arguments.erase("draft");
      call.arguments["text"] = *words;
    }
  }
  if (call.name == "web_search") {
    if (const auto used = searches.refusal_without_decision()) co_return part_run_detail::refused(*used);
    if (const auto answered = searches.refusal_after_decision()) co_return part_run_detail::refused(*answered);
    searches.count_accepted();
  }
  co_return std::nullopt;
}

// Runs the part; the run's refusal code when the store refused the part's turn step.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<PartOutcome, std::uint8_t>> run_lead_part(std::shared_ptr<LeadRun> lead,
                                                                        const PartRunSetup& setup,
                                                                        PartRunTarget target) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<WorkRunHandle> run = lead->handle;
  const PartRequest& request = target.request;
  const HelperProfile& profile = target.profile;

  if (request.helper == cwp::WorkHelperV1::Computer && setup.folder_answers && target.rows) {
    if (auto ended = co_await settle_computer_part_folder<Timer>(run, *lead->store, *setup.folder_question,
                                                                 *setup.folder_answers, *target.rows, target.part)) {
      co_return std::move(*ended);
    }
  }

  const PartBudget budget = part_budget(remaining_run_limits(*run), part_cost_cap(setup.routes, profile.model_slot()),
                                        lead->state.active_part_count());

  const PartModelRoute route = part_model_route(setup, profile.model_slot());
  // The part's record names its service twice at most; the second name is the one the part was started for.
  const std::optional<std::string>& service = request.service ? request.service : request.site;
  const PartToolSourceList sources = part_tool_sources_for(setup.sources, request.helper, *run,
                                                           service ? std::optional<std::string_view>(*service) : std::nullopt);
  const std::vector<std::string> names = part_tool_names(profile, sources.names);
  std::vector<ToolSpec> tools = part_tool_specs(names);
  for (const ToolSpec& spec : sources.specs) {
    if (std::ranges::find(tools, spec.name, &ToolSpec::name) == tools.end()) tools.push_back(spec);
  }
  const std::vector<pt::LeadSystemBlock> system{{std::string(kPartPreamble), false},
                                                {std::string(profile.text()), false}};
  std::vector<std::string> system_texts, tool_names;
  for (const auto& block : system) system_texts.push_back(block.text);
  for (const auto& tool : tools) tool_names.push_back(tool.name);
  const std::string cache_key = cw::texts_fnv1a_digest(system_texts, tool_names);

  PartBriefInputs brief;
  brief.request = &request;
  brief.profile = &profile;
  brief.account_task = is_account_task(request);
  brief.folders = snapshot_folder_state(*run).chosen;
  brief.person_request = lead->request_text;
  std::vector<pt::LeadMessage> conversation{lead_user_message(build_part_brief(brief))};

  PartTurnGuard guard;
  PartSearchCount searches;
  std::vector<std::string> outcome_lines;
  std::string page_notes;
  std::vector<core::Ulid> created;
  std::optional<std::string> last_words;
  std::optional<PartFinish> finish;
  std::uint32_t own_tokens = 0, own_cost = 0;
  const std::uint8_t max_turns = profile.turns();

  for (std::uint8_t turn = 0; turn < max_turns && !finish; ++turn) {
    const PartTurnStart start =
        guard.begin_turn(part_over_budget(budget, 0, own_tokens, 0, own_cost), turn + 1 == max_turns);
    if (start == PartTurnStart::End) break;
    if (start == PartTurnStart::GoWithBudgetNotice) conversation.push_back(lead_user_message(std::string(kPartBudgetNotice)));
    setup.conversation->compact_lead_conversation(conversation, part_conversation_figure(route.context_window));

    pt::LeadRequest model_request =
        turn_request(route.request_base, {&system, &tools, &conversation, cache_key, kPartOutputTokens,
                                          lead_turn_effort(part_turn_effort(route.reasoning_off), false)});
    auto raced = co_await (call_detail::boxed(call_model_with_retries<Timer>(
                               run, *route.model, route.pricing, std::move(model_request), {},
                               [store = lead->store](std::uint8_t code) { store->set_run_status(code); })) ||
                           run_stop_watch<Timer>(run));
    ModelCallResult called = raced.index() == 0 ? std::get<0>(std::move(raced)).value
                                                : ModelCallResult{ModelFailure{model_failure::kStopped, 0}};
    if (const auto* failure = std::get_if<ModelFailure>(&called)) {
      if (failure->kind == model_failure::kStopped) {
        co_return part_outcome_ended(cwp::WorkPartStateV1::Stopped, kPartStoppedText);
      }
      co_await record_model_failure<Timer>(run, failure->kind, std::nullopt);
      co_return part_outcome_model_failed();
    }
    pt::LeadTurnSuccess answer = std::get<pt::LeadTurnSuccess>(std::move(called));
    const StepUsage used = step_usage_from_model(
        route.pricing.price,
        ModelAnswerUsage{answer.usage.input_tokens, answer.usage.cached_input_tokens, answer.usage.output_tokens,
                         answer.cost});
    own_tokens = add_saturating(own_tokens, used.tokens);
    own_cost = add_saturating(own_cost, used.cost_micro_usd);
    const std::string text = joined_assistant_text(answer.items);
    if (!text.empty()) last_words = text;

    WorkRunStep step = begin_run_step(*run, cw::runtime::step_kind::Turn{}, cw::runtime::WorkStepStatus::Succeeded,
                                      target.part, work_file_time_now(*run));
    step.note = setup.conversation->status_line_from_text(text);
    if (auto stored = co_await store_step_begin<Timer>(std::move(step), {}, run); !stored) {
      co_return std::unexpected(refusal_code(stored.error()));
    }

    PartTurnCalls turn_calls;
    turn_calls.calls = answer_tool_calls(answer.items);
    pt::LeadAssistantMessage said;
    for (auto& item : answer.items) {
      std::visit([&](auto& piece) { said.items.emplace_back(std::move(piece)); }, item);
    }
    conversation.emplace_back(std::move(said));
    const PartTurnAfter after = guard.after_answer(!turn_calls.calls.empty());
    if (after == PartTurnAfter::End) break;
    if (after == PartTurnAfter::GoWithNudge) {
      conversation.push_back(lead_user_message(std::string(kPartToollessNudge)));
      continue;
    }

    searches.begin_turn();
    turn_calls.results.resize(turn_calls.calls.size());
    std::vector<std::size_t> step_jobs;
    for (std::size_t i = 0; i < turn_calls.calls.size(); ++i) {
      pt::LeadToolCall& call = turn_calls.calls[i];
      std::optional<ToolCallResult>& slot = turn_calls.results[i];
      if (call.name == "finish") {
        finish = read_part_finish(call.arguments);
        slot = tool_text_result(kPartFinishResult);
        continue;
      }
      const bool offered = std::ranges::find(names, call.name) != names.end();
      if (!offered) {
        slot = tool_error_result(part_unknown_tool_text(call.name));
        continue;
      }
      if (call.name == "create") {
        slot = co_await setup.calls->create_part_object(lead, target.part, call);
      } else if (is_part_step_tool(call.name) && std::ranges::find(profile.tools, call.name) != profile.tools.end()) {
        if (auto refusal = co_await check_part_step_call(lead, setup, searches, call)) {
          slot = std::move(*refusal);
        } else {
          step_jobs.push_back(i);
        }
        continue;
      } else {
        for (std::size_t s = 0; s < sources.sources.size() && !slot; ++s) {
          if (std::ranges::find(sources.names[s], call.name) == sources.names[s].end()) continue;
          slot = co_await sources.sources[s]->call(call, run);
          if (tool_marks_private_read(call.name)) mark_private_read(*run);
        }
        if (!slot) slot = tool_error_result(part_unknown_tool_text(call.name));
      }
      if (slot && !slot->is_error) {
        if (auto id = created_identifier_in_text(slot->text)) created.push_back(*id);
      }
    }
    if (!step_jobs.empty()) {
      std::vector<pt::LeadToolCall> jobs;
      for (const std::size_t i : step_jobs) jobs.push_back(turn_calls.calls[i]);
      auto ran = co_await setup.calls->run_part_step_calls(lead, target.part, std::move(jobs));
      if (!ran) co_return part_outcome_ended(cwp::WorkPartStateV1::Stopped, kPartPagesStoppedText);
      for (std::size_t k = 0; k < step_jobs.size() && k < ran->size(); ++k) {
        ToolCallResult& result = (*ran)[k];
        // What a page did (saved, sent, deleted, purchased) ends its report; the part's outcome carries it once,
        // whether or not the step failed afterwards.
        const OutcomeSplit split = outcome_lines_in_text(result.text);
        join_outcome_lines(outcome_lines, std::vector<std::string>(split.lines.begin(), split.lines.end()));
        if (!result.is_error) add_page_note(page_notes, result.text);
        turn_calls.results[step_jobs[k]] = std::move(result);
      }
    }
    conversation.emplace_back(part_results_message(turn_calls));
  }
  if (finish) co_return part_outcome_after_finish(*finish, outcome_lines, std::move(created));
  co_return part_outcome_without_finish(last_words, std::move(created));
}

}  // namespace nomvel::app::work_lead
