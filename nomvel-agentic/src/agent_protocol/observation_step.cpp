#include "nomvel/agentic/agent_protocol/observation_step.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace nomvel::agentic::agent_protocol {

namespace {

namespace obs = observation;

std::unexpected<ObservationStepRefusal> step_refused(std::uint8_t code) {
  return std::unexpected(ObservationStepRefusal{code});
}

bool sources_permitted(const StepSourceRange& range, const StepSourcePolicy& policy) {
  if (range.count > std::numeric_limits<std::uint64_t>::max() - range.first) return false;
  if (range.count > policy.permitted.size()) return false;
  // Ascending and without repeats, the permitted numbers hold the whole range when they hold its ends and the
  // count of numbers between them.
  if (range.count == 0) return true;
  const auto first = std::ranges::lower_bound(policy.permitted, range.first);
  const std::uint64_t last = range.first + range.count - 1;
  const auto end = std::ranges::upper_bound(policy.permitted, last);
  return first != policy.permitted.end() && *first == range.first &&
         static_cast<std::uint64_t>(end - first) == range.count && *(end - 1) == last;
}

std::optional<std::string_view> first_known_landmark(const obs::SemanticObservation& observation) {
  for (const obs::SemanticFrame& frame : observation.snapshot.frames) {
    for (const obs::SemanticNode& node : frame.nodes) {
      if (node.landmark != obs::LandmarkKind::None) {
        const std::string_view name = landmark_kind_name(node.landmark);
        if (!name.empty()) return name;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<StepDifference, ObservationStepRefusal> check_observation_step(
    const ObservationStep& step, const obs::SemanticObservation& previous, const obs::ObservationAck& ack,
    const obs::SemanticObservation& current, const StepSourcePolicy& policy, std::uint8_t kind,
    std::uint16_t difference_limit) {
  if (step.kind != kind || step.observation != obs::observation_ack_digest(previous).digest) {
    return step_refused(kObservationStepOtherObservation);
  }
  for (const std::uint16_t ref : step.target_refs) {
    if (ref == 0) return step_refused(kObservationStepOtherObservation);
    if (ref > previous.node_count) return step_refused(kObservationStepNotAcknowledged);
  }
  if (!obs::observation_ack_matches(ack, previous)) return step_refused(kObservationStepNotAcknowledged);
  if (step.value < step.lower) return step_refused(kObservationStepValueBelow);
  if (step.value > step.upper) return step_refused(kObservationStepValueAbove);
  if (!sources_permitted(step.sources, policy)) return step_refused(kObservationStepSourceRefused);

  auto difference = obs::diff_snapshots(previous, ack, current, difference_limit);
  if (!difference) return std::unexpected(ObservationStepRefusal{difference.error()});
  return StepDifference{.difference = std::move(*difference), .landmark = first_known_landmark(current)};
}

std::expected<StepObservationRecord, StepRenderRefusal> render_step_observation(
    const ObservationStep& step, const obs::SemanticObservation& observation, std::span<const FrameOptionFold> folds,
    const LookStamp& look, std::string_view look_text) {
  const ObservationTextBudget budget{.max_text_bytes = step.text_limit, .max_bound_bytes = step.text_limit};
  auto rendered = render_observation_text(observation, folds, budget);
  if (!rendered) return std::unexpected(StepRenderRefusal{rendered.error()});
  if (const std::uint8_t status = look_binding_status(step.look, look, look_text); status != kLookCurrent) {
    return std::unexpected(StepRenderRefusal{status});
  }
  return StepObservationRecord{.text = std::move(rendered->text),
                               .ack = rendered->ack.value_or(obs::observation_ack_digest(observation)),
                               .sources = step.sources};
}

}  // namespace nomvel::agentic::agent_protocol
