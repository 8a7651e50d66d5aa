/*
 * Prepares an inspection message for the page model and runs the turn on it. The four public
 * functions differ only in the InspectionMember they pass to run_inspection, which checks that the
 * work is live, admits the call, renders and encodes the observation, builds the message and hands
 * it to run_browsing_turn. The first failure among the preparing steps ends the turn as a
 * controller refusal.
 */
#include "nomvel/agent_controller/browsing_turns.hpp"
#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

// The one body of the four inspection turns: every fault before the model turn costs no model call.
ControllerResult<BrowsingAnswer> run_inspection(PageModelTurn turn, InspectionMember member, InspectionRecord record,
                                                const WorkObservation& observation) {
  const InspectionRecord owned = std::move(record);
  if (const auto stop = check_work_liveness(turn.work.context))
    return controller_refusal(ControllerFaultKind::browser(*stop));
  // Admission comes before the rendering, and its result goes into the message built below.
  const auto admitted = turn.services.admit_controller_model_call();
  if (!admitted) return controller_refusal(admitted.error());
  // Work without a snapshot is rendered from this shared empty one, so a missing snapshot alone
  // does not refuse the turn.
  static const SemanticSnapshot empty;
  const auto rendered = turn.services.render_observation_text(observation.snapshot ? *observation.snapshot : empty);
  if (!rendered) {
    return controller_refusal(
        ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::InitialEncoding, rendered.error())));
  }
  // Rendering and encoding failures are both reported as InitialEncoding and differ only in the
  // detail they carry.
  const auto encoded = turn.services.encode_observation(*rendered, turn.model.output_limit);
  if (!encoded) {
    return controller_refusal(
        ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::InitialEncoding, encoded.error())));
  }
  // Only the checkpoint turn insists on this state; the other three go on without it.
  if (member == InspectionMember::Checkpoint && !turn.model.checkpoint_state)
    return controller_refusal(contract_fault());
  const auto message = turn.services.build_inspection_message(member, *admitted, *encoded);
  if (!message) return controller_refusal(assembly_fault(message.error()));
  return run_browsing_turn(turn, *message, observation);
}

}  // namespace

ControllerResult<BrowsingAnswer> run_navigation_refusal_turn(PageModelTurn turn, InspectionRecord record,
                                                             const WorkObservation& observation) {
  return run_inspection(turn, InspectionMember::NavigationRefusal, std::move(record), observation);
}

ControllerResult<BrowsingAnswer> run_action_refusal_turn(PageModelTurn turn, InspectionRecord record,
                                                         const WorkObservation& observation) {
  return run_inspection(turn, InspectionMember::ActionRefusal, std::move(record), observation);
}

ControllerResult<BrowsingAnswer> run_form_plan_turn(PageModelTurn turn, InspectionRecord record,
                                                    const WorkObservation& observation) {
  return run_inspection(turn, InspectionMember::FormPlan, std::move(record), observation);
}

ControllerResult<BrowsingAnswer> run_inspection_checkpoint_turn(PageModelTurn turn, InspectionRecord record,
                                                                const WorkObservation& observation) {
  return run_inspection(turn, InspectionMember::Checkpoint, std::move(record), observation);
}

}  // namespace nomvel::agent_controller
