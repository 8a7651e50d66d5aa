#pragma once
// What the conditional wait asks of the page model and of the step loop: the condition a Wait proposal names,
// checked against fresh looks, and the model turn that follows the wait.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

// What a step hands back to the step loop: the look it ended on, its marker, the task phase and whether the model
// proposed to finish. The step loop's own fields join it there.
struct StepOutcome {
  PageObservation observation;
  std::uint8_t marker = 0;
  WorkTaskPhase phase = WorkTaskPhase::Continue;
  bool complete = false;
  friend bool operator==(const StepOutcome&, const StepOutcome&) = default;
};

struct WaitProposal {
  std::uint32_t duration_ms = 0;
  std::vector<std::uint8_t> condition;  // the page model's condition text, opaque here
};

struct WaitCondition {
  std::vector<std::uint8_t> bytes;
};

class ConditionalWaitPort {
 public:
  virtual ~ConditionalWaitPort() = default;
  virtual std::optional<WaitCondition> build_wait_condition(const WaitProposal& proposal,
                                                            const PageObservation& observation) = 0;
  virtual bool check_wait_condition(const WaitCondition& condition, const PageObservation& observation) = 0;
  // The step's outcome when the proposal names no condition the page model can check.
  virtual StepOutcome outcome_without_condition(const WaitProposal& proposal) = 0;
  // The model's turn on the latest look, told whether the condition was met; raced against the run's events by
  // the caller.
  virtual asio::awaitable<ControllerResult<StepOutcome>> post_wait_turn(const PageObservation& latest,
                                                                        bool condition_met) = 0;
};

}  // namespace nomvel::agent_controller
