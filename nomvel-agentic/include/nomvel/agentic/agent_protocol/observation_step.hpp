#pragma once
// A step a model plans against one observation, checked before it runs, and the observation text the step shows the
// model next. A step names the observation it was planned on; it runs only while that observation is the
// acknowledged one, its value lies within its bounds and every source it reads is one the run's policy permits.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_protocol/text_binding.hpp"
#include "nomvel/agentic/observation/semantic_diff.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint8_t kObservationStepOtherObservation = 1;
inline constexpr std::uint8_t kObservationStepNotAcknowledged = 2;
inline constexpr std::uint8_t kObservationStepSourceRefused = 3;
inline constexpr std::uint8_t kObservationStepValueBelow = 5;
inline constexpr std::uint8_t kObservationStepValueAbove = 6;

// The sources a step reads, as the run's frame numbers, within [first, first + count).
struct StepSourceRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  friend bool operator==(const StepSourceRange&, const StepSourceRange&) = default;
};

struct ObservationStep {
  std::uint8_t kind = 0;                         // the observation kind the step reads
  observation::ObservationDigest observation{};  // the acknowledged observation it was planned on
  std::vector<std::uint16_t> target_refs{};      // 1-based, into that observation
  std::uint64_t value = 0;
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  StepSourceRange sources{};
  std::uint32_t text_limit = 0;  // of the observation text the step shows
  LookBinding look{};            // what the step accepts of the current look
};

// The frame numbers the run may read from, ascending.
struct StepSourcePolicy {
  std::vector<std::uint64_t> permitted{};
};

struct StepDifference {
  observation::SemanticDiff difference;
  std::optional<std::string_view> landmark{};  // the first known landmark of the current observation
};

// A step code (1 another observation or a target it does not hold, 2 not the acknowledged observation or a target
// past it, 3 a source the policy refuses, 5 and 6 the value below and above its bounds) or the difference's own.
using ObservationStepRefusal = std::variant<std::uint8_t, observation::DiffRefusal>;

// Checks the step planned on `previous` (acknowledged by `ack`) against its kind, its bounds and the policy, then
// answers the difference between `previous` and `current` with at most `difference_limit` records.
std::expected<StepDifference, ObservationStepRefusal> check_observation_step(
    const ObservationStep& step, const observation::SemanticObservation& previous,
    const observation::ObservationAck& ack, const observation::SemanticObservation& current,
    const StepSourcePolicy& policy, std::uint8_t kind, std::uint16_t difference_limit);

struct StepObservationRecord {
  std::string text;
  observation::ObservationAck ack{};  // the identity and generation values of the observation shown
  StepSourceRange sources{};
};

// A rendering's refusal, or `look_binding_status`'s code (7, 8 or 9) when the step's binding does not hold for the
// current look.
using StepRenderRefusal = std::variant<ObservationTextError, std::uint8_t>;

// The model-facing text of `observation` (with its frames' option folds) within the step's text limit, checked
// against the current look; nothing of a refused rendering is kept.
std::expected<StepObservationRecord, StepRenderRefusal> render_step_observation(
    const ObservationStep& step, const observation::SemanticObservation& observation,
    std::span<const FrameOptionFold> folds, const LookStamp& look, std::string_view look_text);

}  // namespace nomvel::agentic::agent_protocol
