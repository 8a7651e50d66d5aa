#include "nomvel/agentic/agent_protocol/turn_continuation.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/observation/url_rules.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

constexpr std::string_view kWaitSatisfied = "The requested condition was independently observed in fresh semantic state.";
constexpr std::string_view kWaitTimedOut =
    "The absolute wait deadline elapsed without observing the requested condition. This is not condition success; "
    "reconsider the next step using the fresh state below.";
constexpr std::string_view kWaitRefsRetired =
    " All prior semantic refs are retired. Use only refs in this replacement observation.";
constexpr std::string_view kWaitMainText =
    "Prior page observations and their refs are retired. Current browser state follows in the standalone wait tool "
    "result.";

bool continuation_called(const DecidedTurn& turn, BrowserTool tool) {
  return turn.tool == static_cast<std::uint8_t>(tool);
}

bool continuation_same_page(const DecidedTurn& turn, const TurnPageRecord& page) {
  return turn.page.document == page.document && turn.page.generation == page.generation &&
         turn.page.tab_counter == page.tab_counter;
}

std::expected<NavigationFollowUp, std::uint8_t> navigation_follow_up(const DecidedTurn& turn,
                                                                     NavigationOutcome outcome) {
  if (outcome.observation != turn.shown) return std::unexpected(kContinueOtherObservation);
  return NavigationFollowUp{.outcome = std::move(outcome), .shown = turn.shown};
}

}  // namespace

std::expected<ObservationCheckpoint, std::uint8_t> append_look(ObservationCheckpoint checkpoint, PlanningStep look) {
  if (checkpoint.looks.size() >= kMaxCheckpointLooks) return std::unexpected(kContinueFull);
  std::uint64_t total = checkpoint.total_bytes;
  const bool fits = !__builtin_add_overflow(total, look.call.call_id.size(), &total) &&
                    !__builtin_add_overflow(total, look.call.arguments.size(), &total) &&
                    !__builtin_add_overflow(total, look.output.size(), &total);
  if (!fits) return std::unexpected(kContinueFull);
  const std::size_t held = checkpoint.looks.size();
  if (total > kLookRetirementThreshold && held >= 3) {
    for (std::size_t i = 0; i + 2 < held && total > kLookRetirementTarget; ++i) {
      std::string& result = checkpoint.looks[i].output;
      if (result.size() <= kRetiredLookResult.size()) continue;
      total -= result.size() - kRetiredLookResult.size();
      result.assign(kRetiredLookResult);
    }
  }
  if (total > kMaxCheckpointBytes) return std::unexpected(kContinueFull);
  checkpoint.looks.push_back(std::move(look));
  checkpoint.total_bytes = total;
  return checkpoint;
}

ContinuedTurn continue_after_locate(DecidedTurn turn, const LocateOutcome& outcome, const ModelRoute& route,
                                    const ContinuationChecks& checks) {
  if (!same_model_route(route, turn.route)) return std::unexpected(kContinueRouteChanged);
  if (!continuation_called(turn, BrowserTool::Locate)) return std::unexpected(kContinueWrongTool);
  if (!continuation_same_page(turn, outcome.page)) return std::unexpected(kContinueOtherPage);
  if (outcome.observation != turn.shown) return std::unexpected(kContinueOtherObservation);
  if (!checks.locate_answer_usable(outcome)) return std::unexpected(kContinueLaterCheck);
  return turn;
}

ContinuedTurn continue_after_extract(DecidedTurn turn, const ExtractOutcome& outcome, const ModelRoute& route,
                                     const ContinuationChecks& checks) {
  if (!same_model_route(route, turn.route)) return std::unexpected(kContinueRouteChanged);
  if (!continuation_called(turn, BrowserTool::Extract)) return std::unexpected(kContinueWrongTool);
  if (!continuation_same_page(turn, outcome.page)) return std::unexpected(kContinueOtherPage);
  const ExtractionRequest& own = turn.extraction ? *turn.extraction : ExtractionRequest{};
  if (!turn.extraction || own.schema_id != outcome.request.schema_id || own.scope != outcome.request.scope ||
      own.target != outcome.request.target) {
    return std::unexpected(kContinueWrongTool);
  }
  const bool still_matches = own.target ? checks.extraction_node_matches(own, turn.shown, *own.target)
                                        : outcome.observation == turn.shown;
  if (!still_matches) return std::unexpected(kContinueOtherObservation);
  if (!checks.archive_check_extraction(outcome)) return std::unexpected(kContinueLaterCheck);
  return turn;
}

ContinuedTurn continue_after_form(DecidedTurn turn, const FormPlan& ran, const observation::SemanticObservation& snapshot,
                                  const ModelRoute& route, const ModelSafeTextCheck& value_is_safe) {
  if (!same_model_route(route, turn.route)) return std::unexpected(kContinueRouteChanged);
  if (!continuation_called(turn, BrowserTool::FillForm) || !model_route_supports(route, BrowserTool::FillForm) ||
      !observation::observation_ack_matches(turn.shown, snapshot)) {
    return std::unexpected(kContinueFormDiffers);
  }
  const auto plan = build_form_plan(turn.arguments, value_is_safe);
  if (!plan || *plan != ran) return std::unexpected(kContinueFormDiffers);
  if (turn.act_targets && !target_set_matches(*turn.act_targets, snapshot)) {
    return std::unexpected(kContinueFormDiffers);
  }
  return turn;
}

ContinuedTurn continue_after_screenshot(DecidedTurn turn, const ScreenshotOutcome& outcome, const ModelRoute& route) {
  if (!same_model_route(route, turn.route)) return std::unexpected(kContinueRouteChanged);
  if (!continuation_called(turn, BrowserTool::Screenshot)) return std::unexpected(kContinueWrongTool);
  if (!continuation_same_page(turn, outcome.page) || turn.page.step_counter >= outcome.page.step_counter) {
    return std::unexpected(kContinueOtherPage);
  }
  if (outcome.observation != turn.shown) return std::unexpected(kContinueOtherObservation);
  return turn;
}

std::expected<NavigationFollowUp, std::uint8_t> continue_after_page_step(DecidedTurn turn, NavigationOutcome outcome,
                                                                         const ModelRoute& route) {
  if (!same_model_route(route, turn.route)) return std::unexpected(kContinueRouteChanged);
  const bool page_tool = (turn.tool >= static_cast<std::uint8_t>(BrowserTool::Snapshot) &&
                          turn.tool <= static_cast<std::uint8_t>(BrowserTool::Read)) ||
                         continuation_called(turn, BrowserTool::Screenshot);
  if (!page_tool) return std::unexpected(kContinueWrongTool);
  return navigation_follow_up(turn, std::move(outcome));
}

std::expected<NavigationFollowUp, std::uint8_t> continue_after_navigate(DecidedTurn turn, NavigationOutcome outcome,
                                                                        const ModelRoute& route) {
  if (!same_model_route(route, turn.route)) return std::unexpected(kContinueRouteChanged);
  if (!continuation_called(turn, BrowserTool::Navigate) || turn.requested_address != outcome.address) {
    return std::unexpected(kContinueWrongTool);
  }
  return navigation_follow_up(turn, std::move(outcome));
}

std::expected<NavigationFollowUp, std::uint8_t> continue_after_back(DecidedTurn turn, NavigationOutcome outcome,
                                                                    const ModelRoute& route) {
  if (!same_model_route(route, turn.route)) return std::unexpected(kContinueRouteChanged);
  if (!continuation_called(turn, BrowserTool::Back) || turn.requested_address) {
    return std::unexpected(kContinueWrongTool);
  }
  return navigation_follow_up(turn, std::move(outcome));
}

ToolResult tool_result_checkpoint(DecidedTurn& turn, ToolResultInputs& inputs, std::optional<std::string> main_text,
                                  bool with_progress) {
  std::optional<InspectionProgress> progress;
  if (with_progress) progress = std::move(turn.inspection);
  auto checkpoint = make_checkpoint(inputs.observation.binding.owner_text,
                                    main_text ? std::move(*main_text) : inputs.observation.rendered.text,
                                    std::move(inputs.navigation), std::move(progress), checkpoint_step_history(turn.step_history));
  if (!checkpoint) return std::unexpected(kTurnCannotContinue);
  return std::move(*checkpoint);
}

std::optional<PlanningConversation> checkpoint_conversation(ObservationCheckpoint checkpoint,
                                                            std::shared_ptr<const std::string> objective) {
  if (checkpoint.looks.empty()) return std::nullopt;
  PlanningConversation conversation;
  conversation.objective = std::move(objective);
  conversation.observation = std::move(checkpoint.main_text);
  conversation.checkpoint = checkpoint_fact(checkpoint.navigation, checkpoint.inspection);
  conversation.step_history = std::move(checkpoint.step_history);
  conversation.last_step = std::move(checkpoint.looks.back());
  checkpoint.looks.pop_back();
  conversation.steps = std::move(checkpoint.looks);
  conversation.act_targets = std::move(checkpoint.act_targets);
  conversation.size = checkpoint.total_bytes;
  return conversation;
}

ToolResult answer_call(ObservationCheckpoint checkpoint, PendingCall call, std::string result) {
  auto appended = append_look(std::move(checkpoint), PlanningStep{.call = std::move(call), .output = std::move(result)});
  if (!appended) return std::unexpected(kTurnCannotContinue);
  return std::move(*appended);
}

ToolResult invalid_tool_call_result(DecidedTurn turn, ToolResultInputs inputs, std::string failure_text) {
  if (!same_model_route(inputs.route, turn.route) || turn.tool >= kBrowserToolCount ||
      !model_route_supports(inputs.route, static_cast<BrowserTool>(turn.tool)) ||
      !observation::observation_ack_matches(turn.shown, inputs.snapshot)) {
    return std::unexpected(kTurnCannotContinue);
  }
  if (turn.action_progress && turn.action_progress->document != inputs.snapshot.header.context) {
    return std::unexpected(kTurnCannotContinue);
  }
  auto checkpoint = tool_result_checkpoint(turn, inputs, std::nullopt, true);
  if (!checkpoint) return checkpoint;
  const nlohmann::json result{{"executed", false}, {"guidance", std::move(failure_text)}, {"status", "invalid_tool_call"}};
  return answer_call(std::move(*checkpoint), std::move(inputs.call), compact_json(result));
}

ToolResult wait_outcome_result(DecidedTurn turn, ToolResultInputs inputs, const WaitOutcome& outcome,
                               const std::optional<ActTargetSet>& act_targets) {
  const bool targets_apply = act_targets || !turn.act_targets || !turn.act_targets->carried_forward;
  if (!same_model_route(inputs.route, turn.route) || !continuation_called(turn, BrowserTool::Wait) ||
      outcome.observation != turn.shown || !targets_apply) {
    return std::unexpected(kTurnCannotContinue);
  }
  auto checkpoint = tool_result_checkpoint(turn, inputs, std::string(kWaitMainText), false);
  if (!checkpoint) return checkpoint;
  checkpoint->act_targets = target_set_for_observation(inputs.snapshot);
  std::string guidance(outcome.satisfied ? kWaitSatisfied : kWaitTimedOut);
  guidance += kWaitRefsRetired;
  const nlohmann::json result{{"guidance", std::move(guidance)},
                              {"observation", inputs.observation.rendered.text},
                              {"status", outcome.satisfied ? "satisfied" : "timed_out"},
                              {"update", "replace_observation"}};
  return answer_call(std::move(*checkpoint), std::move(inputs.call), compact_json(result));
}

bool snapshot_same_site(std::string_view address, const observation::SemanticObservation& snapshot,
                        const SameSiteHostRule& hosts) {
  if (snapshot.snapshot.frames.empty()) return false;
  const url::Url& document = snapshot.snapshot.frames.front().identity.origin;
  const auto wanted = url::parse(address);
  if (!wanted || !observation::same_site_urls(*wanted, document)) return false;
  const bool registrable = core::registrable_domain_of_url(wanted->href()).has_value() &&
                           core::registrable_domain_of_url(document.href()).has_value();
  return !registrable || hosts.same_site_hosts(wanted->host(), document.host());
}

}  // namespace nomvel::agentic::agent_protocol
