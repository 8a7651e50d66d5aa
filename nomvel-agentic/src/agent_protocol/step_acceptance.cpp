/*
 * Decides whether a page observation made after a browser step may be used to continue a decided
 * turn. There is one entry point for acting steps, one for reads and one for navigations, and they
 * compare the step, page, observation and settled state with what was recorded earlier. Checks run
 * in a fixed order and the first that fails supplies the returned code, so reordering them changes
 * the reported reason. Page rules that need outside knowledge are asked through `PageStateChecks`.
 */
#include "nomvel/agentic/agent_protocol/step_acceptance.hpp"

#include <utility>

namespace nomvel::agentic::agent_protocol {

namespace {

// The sequence must be strictly greater: after a turn at sequence 4, a step at 4 is refused and
// one at 5 fits.
bool acceptance_same_step(const StepIdentity& step, const DecidedTurn& turn) {
  return step.identity == turn.step.identity && step.digest == turn.step.digest && step.sequence > turn.step.sequence;
}

// Names the tools whose turns `accept_step_observation` refuses. A value outside the list, even an
// unknown one, counts as acting.
bool acceptance_looked_only(std::uint8_t tool) {
  switch (static_cast<BrowserTool>(tool)) {
    case BrowserTool::Locate:
    case BrowserTool::Read:
    case BrowserTool::Extract:
    case BrowserTool::Screenshot:
      return true;
    default:
      return false;
  }
}

// An observed number of 0 stands for no number and fits only an expectation without one; `pending`
// is not looked at in that case. With 3 expected, an observed 3 fits only when nothing is pending.
bool acceptance_outcome_expected(const std::optional<ExpectedOutcome>& expected, ObservedOutcomes observed) {
  if (!expected) return false;
  if (observed.number == 0) return !expected->number.has_value();
  return expected->number == observed.number && observed.pending == 0;
}

}  // namespace

FrameIdentity observation_frame_identity(const observation::SemanticObservation& observation) {
  // A snapshot without frames gives a default identity, which also keeps `front()` from being
  // called on an empty list.
  if (observation.snapshot.frames.empty()) return FrameIdentity{};
  const observation::PageContextIdentity& identity = observation.snapshot.frames.front().identity;
  return FrameIdentity{.context = identity.key.ids[0], .frame = identity.key.ids[2],
                       .frame_number = identity.frame_number};
}

std::expected<DecidedTurn, std::uint8_t> accept_step_observation(DecidedTurn turn, const StepIdentity& step,
                                                                 const TurnPageRecord& page,
                                                                 const observation::SemanticObservation& observation,
                                                                 const SettledPageState& settled,
                                                                 std::optional<ActTargetSet> targets,
                                                                 const PageStateChecks& checks) {
  if (acceptance_looked_only(turn.tool)) return std::unexpected(kStepWrongTool);
  if (page != turn.page) return std::unexpected(kStepOtherPage);
  if (!acceptance_same_step(step, turn)) return std::unexpected(kStepOtherStep);
  if (!observation::observation_ack_matches(turn.shown, observation)) return std::unexpected(kStepOtherObservation);
  if (!checks.settled_state_matches(settled, observation)) return std::unexpected(kStepSettledMismatch);
  // Newly supplied targets must match this observation and then replace the old ones.
  if (targets) {
    if (!target_set_matches(*targets, observation)) return std::unexpected(kStepOtherObservation);
    turn.act_targets = std::move(targets);
  } else if (turn.act_targets) {
    // With no new targets, the old ones are carried over to the new observation. If that fails the
    // step is refused, so a turn never goes on with targets tied to an earlier page state.
    std::optional<ActTargetSet> carried = carry_target_set(*turn.act_targets, observation);
    if (!carried) return std::unexpected(kStepOtherObservation);
    turn.act_targets = std::move(carried);
  }
  return turn;
}

// The counterpart for `Read` turns. It also demands the expected outcome, and it returns the turn
// unchanged, since a read brings no new targets.
std::expected<DecidedTurn, std::uint8_t> accept_read_step_observation(
    DecidedTurn turn, const StepIdentity& step, const TurnPageRecord& page,
    const observation::SemanticObservation& observation, ObservedOutcomes outcomes, const SettledPageState& settled,
    const PageStateChecks& checks) {
  if (page != turn.page) return std::unexpected(kStepOtherPage);
  if (!acceptance_same_step(step, turn)) return std::unexpected(kStepOtherStep);
  if (turn.tool != static_cast<std::uint8_t>(BrowserTool::Read)) return std::unexpected(kStepWrongTool);
  if (!acceptance_outcome_expected(turn.expected_outcome, outcomes)) return std::unexpected(kStepNoOrigin);
  if (!observation::observation_ack_matches(turn.shown, observation)) return std::unexpected(kStepOtherObservation);
  if (!checks.settled_state_matches(settled, observation)) return std::unexpected(kStepSettledMismatch);
  return turn;
}

std::uint8_t accept_navigation_step(const NavigationStepRecord& step, const TurnPageRecord& page,
                                    const observation::SemanticObservation& observation,
                                    const SettledPageState& settled, const ActTargetSet* targets,
                                    const PageStateChecks& checks) {
  // Targets are compulsory if the step recorded some and optional otherwise, but any that are
  // given must match the observation.
  if ((step.act_targets || targets != nullptr) && (targets == nullptr || !target_set_matches(*targets, observation))) {
    return kStepOtherObservation;
  }
  if (page != step.page) return kStepOtherPage;
  // A navigation keeps the tab's context; the settled state must come after the step and stay in that context.
  const observation::PageContextKey& observed = observation.header.context;
  // The settled generation must be strictly later than the step's; an equal one may still describe
  // the page before the navigation.
  if (settled.generation <= step.generation || settled.key.ids[0] != step.document.ids[0] ||
      observed.ids[0] != step.document.ids[0]) {
    return kStepOtherStep;
  }
  const std::optional<url::Url> root = observation::web_origin_root(step.url);
  if (!root) return kStepNoOrigin;

  // Exactly one frame, the top one, is accepted, and `ids[1]` must differ from the step's
  // document, which shows that the navigation took effect. The size test comes first because
  // `front()` needs an element.
  const auto& frames = observation.snapshot.frames;
  if (frames.size() != 1 || frames.front().identity.frame_number != observation::kTopFrameNumber ||
      observed.ids[1] == step.document.ids[1]) {
    return kStepOtherObservation;
  }
  const std::string_view observed_url = frames.front().identity.origin.href();
  const NavigationEnd from{.document = step.document, .url = step.url};
  const NavigationEnd to{.document = observed, .url = observed_url};
  // The policy has to allow the move in both directions, so a one-way permission is not enough.
  if (!checks.navigation_policy_allows(from, to) || !checks.navigation_policy_allows(to, from)) {
    return kStepOtherObservation;
  }
  // The result is compared with zero, which is the answer for a match; both the observed and the
  // settled frame must still be the step's frame.
  if (checks.same_frame_identity(observation_frame_identity(observation), step.frame) != 0 ||
      checks.same_frame_identity(settled.frame, step.frame) != 0) {
    return kStepOtherObservation;
  }
  // The settled state must describe the observed page and be no older than it. With the step at
  // generation 5 and the observation at 7, a settled 6 passes the earlier test but fails here.
  if (settled.key != observed || settled.generation < observation.header.generation) return kStepOtherObservation;
  // Landing on the root of the step's origin needs no further proof; any other address must also
  // pass the text check.
  if (observed_url != root->href() && !checks.step_text_check_passes(observation)) return kStepOtherObservation;
  return kStepAccepted;
}

// Appends at the end, so the history stays in the order in which steps were added.
DecidedTurn append_step_record(DecidedTurn turn, StepRecord step) {
  turn.step_history.push_back(std::move(step));
  return turn;
}

}  // namespace nomvel::agentic::agent_protocol
