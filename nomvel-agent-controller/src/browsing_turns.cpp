/*
 * Runs the model turns of a browsing conversation: the opening checkpoint, screenshots, reads,
 * locates and the results of actions. Each kind of turn checks that the work may go on, asks for
 * admission of a model call, builds a request and ends in `run_browsing_turn`, which calls the
 * model. That function allows one continuation, and only if it was given an observation to render
 * again. Admission therefore belongs to the caller for the first model call and to the loop for
 * the second. Refusals are returned as faults, and later steps do not run after one.
 */
#include "nomvel/agent_controller/browsing_turns.hpp"

#include <array>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

ControllerFaultKind browser_with(BrowserFault kind, BrowserFaultDetail detail) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(kind, std::move(detail)));
}

// Checks liveness only. Turns that must also respect the turn limit use `stop_and_turn_check`.
ControllerResult<void> stop_check(const ControllerWork& work) {
  if (const auto stop = check_work_liveness(work.context))
    return controller_refusal(ControllerFaultKind::browser(*stop));
  return {};
}

ControllerResult<void> stop_and_turn_check(const PageModelTurn& turn) {
  if (auto live = stop_check(turn.work); !live) return live;
  // Compares without counting: with a limit of 5, 4 used turns pass and 5 are refused.
  if (turn.model.turns.used >= turn.model.turns.limit) {
    return controller_refusal(ControllerFaultKind::browser(BrowserFault::TurnLimit));
  }
  return {};
}

std::expected<RenderedText, ControllerFaultKind> render(PageModelTurn& turn, const WorkObservation& observation) {
  // An observation without a snapshot is rendered as an empty page instead of being refused. The
  // object is static so that the reference below can bind to it without a copy.
  static const SemanticSnapshot empty;
  const auto& snapshot = observation.snapshot ? *observation.snapshot : empty;
  auto text = turn.services.render_observation_text(snapshot);
  if (!text) return controller_refusal(browser_with(BrowserFault::InitialEncoding, text.error()));
  return *text;
}

// The observation is not part of the request; it is handed on so that the model may ask to
// continue once. With none, such an answer is refused.
ControllerResult<BrowsingAnswer> run_tool_result(PageModelTurn& turn, const ToolResultParts& parts,
                                                 std::optional<WorkObservation> observation) {
  const auto request = turn.services.build_tool_request(parts);
  if (!request) return controller_refusal(assembly_fault(request.error()));
  return run_browsing_turn(turn, *request, std::move(observation));
}

ControllerResult<BrowsingAnswer> run_read_turn(PageModelTurn& turn, const PageToolCall& call,
                                               const WorkObservation& observation) {
  if (!turn.model.has_step_state) return controller_refusal(ControllerFaultKind::browser(BrowserFault::Authority));
  if (auto checked = stop_and_turn_check(turn); !checked) return controller_refusal(checked.error());
  // The read flag is required in any case, together with a plain or a retained call.
  if (!turn.model.read_flag || !(call.plain || call.retained)) {
    return controller_refusal(browser_with(BrowserFault::UnsupportedTool, call.tool));
  }
  // Reading and exporting come before admission, so a failure in either never asks for a model
  // call.
  if (auto read = turn.services.read_observation_fragment(kReadToolBytes, kReadToolItems, call.retained); !read) {
    return controller_refusal(browser_with(BrowserFault::Read, read.error()));
  }
  if (auto exported = turn.services.select_and_render_export(); !exported) {
    return controller_refusal(browser_with(BrowserFault::ReadEncoding, exported.error()));
  }
  const auto admitted = turn.services.admit_controller_model_call();
  if (!admitted) return controller_refusal(admitted.error());
  const auto parts = turn.services.build_read_result(*admitted);
  if (!parts) return controller_refusal(continuation_fault());
  return run_tool_result(turn, *parts, observation);
}

ControllerResult<BrowsingAnswer> run_locate_turn(PageModelTurn& turn, const PageToolCall& call,
                                                 const WorkObservation& observation) {
  if (auto checked = stop_and_turn_check(turn); !checked) return controller_refusal(checked.error());
  // The query is tested before it is dereferenced for the search below.
  if (!call.query) return controller_refusal(ControllerFaultKind::browser(BrowserFault::LocateTool));
  if (turn.model.call_counter == 0) return controller_refusal(ControllerFaultKind::browser(BrowserFault::Authority));
  const auto target = turn.services.locate_targets(*call.query);
  if (!target) return controller_refusal(ControllerFaultKind::browser(BrowserFault::Locate));
  if (auto view = turn.services.render_locate_view(*target); !view) {
    return controller_refusal(browser_with(BrowserFault::LocateEncoding, view.error()));
  }
  const auto admitted = turn.services.admit_controller_model_call();
  if (!admitted) return controller_refusal(admitted.error());
  const auto first = turn.services.build_locate_result(*admitted, 1);
  if (!first) return controller_refusal(continuation_fault());
  const auto second = turn.services.build_locate_result(*admitted, 2);
  if (!second) return controller_refusal(continuation_fault());
  return run_tool_result(turn, *second, observation);
}

}  // namespace

// Calls the model and returns its answer, with at most two calls. If the first answer asks to
// continue, the observation is rendered into a new request; if the second asks too, the turn ends
// with ModelProtocol.
ControllerResult<BrowsingAnswer> run_browsing_turn(PageModelTurn turn, const ModelRequest& request,
                                                   std::optional<WorkObservation> observation) {
  auto& clock = *turn.work.context.clock;
  // A copy, because a continuation replaces the request while the caller's stays as it was.
  ModelRequest current = request;
  bool continued = false;
  for (;;) {
    // Restarted for each call, so the reported time covers only the answering one: after 900 ms
    // for a first call and 400 ms for the continuation, about 400 ms is returned.
    const auto started = clock.now();
    const auto answer = turn.services.run_controller_model_call(current);
    if (!answer) return controller_refusal(answer.error());
    if (!answer->asks_to_continue) {
      return BrowsingAnswer{*answer, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started)};
    }
    // The second byte tells the two cases apart in the journal: 0 for the first wish to continue,
    // 1 for a repeated one.
    const std::array<std::uint8_t, 2> details{static_cast<std::uint8_t>(answer->details.fault),
                                              static_cast<std::uint8_t>(continued ? 1 : 0)};
    // Written before the decision below, so a wish that is then refused is recorded too.
    if (auto journalled = journal_work_event(turn.work, work_event_kind::kModelContinues, details); !journalled) {
      return controller_refusal(journalled.error());
    }
    if (continued || !observation)
      return controller_refusal(browser_with(BrowserFault::ModelProtocol, answer->details));
    // The first call may have taken long or used up the turns, so the limits are tested again
    // before a second one.
    if (auto checked = stop_and_turn_check(turn); !checked) return controller_refusal(checked.error());
    const auto text = render(turn, *observation);
    if (!text) return controller_refusal(text.error());
    const auto admitted = turn.services.admit_controller_model_call();
    if (!admitted) return controller_refusal(admitted.error());
    const auto next = turn.services.build_continuation_request(*admitted, *text);
    if (!next) return controller_refusal(assembly_fault(next.error()));
    current = *next;
    continued = true;
  }
}

// Opens the conversation with the objective and the rendered page. Only liveness is checked, not
// the turn limit, and a conversation already opened is refused.
ControllerResult<BrowsingAnswer> run_checkpoint_turn(PageModelTurn turn, const WorkObservation& observation) {
  if (auto live = stop_check(turn.work); !live) return controller_refusal(live.error());
  if (turn.model.conversation_opened || !turn.model.objective) return controller_refusal(continuation_fault());
  const auto text = render(turn, observation);
  if (!text) return controller_refusal(text.error());
  const auto admitted = turn.services.admit_controller_model_call();
  if (!admitted) return controller_refusal(admitted.error());
  // Tested again right before it is dereferenced, since rendering and admission ran in between.
  if (!turn.model.objective) return controller_refusal(continuation_fault());
  const auto message = turn.services.build_checkpoint_message(*admitted, *text, *turn.model.objective);
  if (!message) return controller_refusal(assembly_fault(message.error()));
  // Set once the message exists, so an earlier refusal leaves the flag alone, while a model call
  // that fails afterwards does not take it back.
  turn.model.conversation_opened = true;
  return run_browsing_turn(turn, *message, observation);
}

ControllerResult<BrowsingAnswer> run_screenshot_turn(PageModelTurn turn, const PageToolCall& call) {
  if (auto checked = stop_and_turn_check(turn); !checked) return controller_refusal(checked.error());
  // The route must support screenshots and the call must ask for one. The fault names Screenshot
  // in both cases, not the tool the call carried.
  if (!turn.services.route_supports(BrowserOperationKind::Screenshot) ||
      call.tool != BrowserOperationKind::Screenshot) {
    return controller_refusal(browser_with(BrowserFault::UnsupportedTool, BrowserOperationKind::Screenshot));
  }
  // Journalled after the support test, so an unsupported screenshot leaves no tool event, unlike a
  // read or locate.
  if (auto journalled = journal_tool_event(turn.work, BrowserOperationKind::Screenshot); !journalled) {
    return controller_refusal(journalled.error());
  }
  const auto admitted = turn.services.admit_controller_model_call();
  if (!admitted) return controller_refusal(admitted.error());
  const auto parts = turn.services.build_screenshot_result(*admitted);
  if (!parts) return controller_refusal(continuation_fault());
  // No observation is passed, so a model that asks to continue after a screenshot is refused at
  // once.
  return run_tool_result(turn, *parts, std::nullopt);
}

ControllerResult<BrowsingAnswer> run_action_result_turn(PageModelTurn turn, ActionOutcome outcome) {
  if (auto checked = stop_and_turn_check(turn); !checked) return controller_refusal(checked.error());
  const auto& context = turn.work.context;
  // A deadline equal to the present time has passed. Without a deadline or a clock this test is
  // skipped.
  if (context.deadline && context.clock != nullptr && context.clock->now() >= *context.deadline) {
    return controller_refusal(ControllerFaultKind::browser(BrowserFault::Deadline));
  }
  const auto admitted = turn.services.admit_controller_model_call();
  if (!admitted) return controller_refusal(admitted.error());
  const auto continuation = turn.services.take_continuation();
  // Two layers: taking the continuation can fail with its own fault, or succeed and find none,
  // which is a continuation fault.
  if (!continuation) return controller_refusal(continuation.error());
  if (!*continuation) return controller_refusal(continuation_fault());
  if (auto delta = turn.services.render_look_delta(outcome); !delta) {
    const auto fault = delta.error().fault;
    // Only the two size limits are tolerated; any other encoding fault ends the turn.
    if (fault != EncodingFault::OutputLimit && fault != EncodingFault::TokenLimit) {
      return controller_refusal(browser_with(BrowserFault::DiffEncoding, delta.error()));
    }
    // A change too large to show is left out; the model still learns the outcome.
    outcome = turn.services.drop_outcome_changes(std::move(outcome));
  }
  // With a fresh look, the page is rendered into the result and also passed on, so the model may
  // continue once. Without one, the progress assessment is sent instead and no continuation is
  // possible.
  if (outcome.fresh) {
    const auto text = render(turn, *outcome.fresh);
    if (!text) return controller_refusal(text.error());
    const auto parts = turn.services.build_verified_result(*admitted, *text);
    if (!parts) return controller_refusal(continuation_fault());
    return run_tool_result(turn, *parts, outcome.fresh);
  }
  const auto progress = turn.services.assess_action_progress(*admitted);
  if (!progress) return controller_refusal(continuation_fault());
  const auto parts = turn.services.build_progress_result(*progress);
  if (!parts) return controller_refusal(continuation_fault());
  const auto request = turn.services.build_tool_request(*parts);
  // Built here rather than through `run_tool_result`, so a failed build is reported as a
  // continuation fault and not as an assembly fault.
  if (!request) return controller_refusal(continuation_fault());
  return run_browsing_turn(turn, *request, std::nullopt);
}

ControllerResult<BrowsingAnswer> run_read_or_locate_turn(PageModelTurn turn, const PageToolCall& call,
                                                         const WorkObservation& observation) {
  if (auto live = stop_check(turn.work); !live) return controller_refusal(live.error());
  // Journalled before the tool is checked, so a call refused as unsupported still leaves its
  // event.
  if (auto journalled = journal_tool_event(turn.work, call.tool); !journalled)
    return controller_refusal(journalled.error());
  if (call.tool != BrowserOperationKind::Read && call.tool != BrowserOperationKind::Locate) {
    return controller_refusal(browser_with(BrowserFault::UnsupportedTool, call.tool));
  }
  // The call must list as many sources as the model knows, and each must be known: with 3 known
  // sources, a call naming 2 of them is refused.
  if (call.sources.size() != turn.model.known_sources) {
    return controller_refusal(ControllerFaultKind::browser(BrowserFault::Authority));
  }
  for (const auto source : call.sources) {
    if (!turn.services.is_known_source(source))
      return controller_refusal(ControllerFaultKind::browser(BrowserFault::Authority));
  }
  // The turn limit is not tested here; both functions do that themselves before their service
  // calls.
  if (call.tool == BrowserOperationKind::Read) return run_read_turn(turn, call, observation);
  return run_locate_turn(turn, call, observation);
}

}  // namespace nomvel::agent_controller
