#pragma once
// A fresh look at the page without acting on it, for the model: the inspection checks that a turn and a model call
// are left, journals itself and makes one observation pass (or refreshes the retained observation), which is
// delivered to the model through the observation channel.

#include <asio/awaitable.hpp>

#include "nomvel/agent_controller/seams/inspection_port.hpp"
#include "nomvel/agent_controller/settle_waits.hpp"

namespace nomvel::agent_controller {

inline constexpr std::uint8_t kInspectionStartedField = 4;

struct InspectionOutcome {
  PageObservation observation;
  bool paused = false;  // the work port paused the work at this look
  friend bool operator==(const InspectionOutcome&, const InspectionOutcome&) = default;
};

// The page model's initial observation encoding; its failure is Browser(InitialEncoding) with that detail.
ControllerResult<void> encode_initial_observation(InspectionPort& port, const SemanticSnapshot& snapshot);

asio::awaitable<ControllerResult<InspectionOutcome>> inspect_page_state(StepWaitContext& wait, InspectionPort& port);

}  // namespace nomvel::agent_controller
