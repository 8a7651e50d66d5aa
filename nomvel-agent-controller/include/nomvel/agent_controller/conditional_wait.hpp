#pragma once
// A Wait proposal on a live look: instead of sleeping blindly, the page is looked at again with a growing back-off
// (50 ms doubling, then 1,000 ms) until the proposal's condition holds or the wait's end passes, and the model then
// takes its turn on the latest look.

#include <asio/awaitable.hpp>
#include <chrono>

#include "nomvel/agent_controller/seams/conditional_wait.hpp"
#include "nomvel/agent_controller/settle_waits.hpp"

namespace nomvel::agent_controller {

inline constexpr std::chrono::milliseconds kConditionFirstPause{50};
inline constexpr std::chrono::milliseconds kConditionLongestPause{1'000};

// `enabled` is the work's conditional-wait capability; a wait without it is Contract.
asio::awaitable<ControllerResult<StepOutcome>> wait_for_page_condition(StepWaitContext& wait, ConditionalWaitPort& port,
                                                                       bool enabled, const WaitProposal& proposal,
                                                                       const PageObservation& observation);

}  // namespace nomvel::agent_controller
