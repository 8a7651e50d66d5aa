#pragma once
// The checks a finished step passes before the next model turn is prepared: the step's result must belong to the
// same page, to the pending step and to the observation that step was issued against, and the settled page state
// must describe that observation. Each refusal is a one-byte step code and consumes the decided turn; the caller
// records the fault at its own site. The observation continuation that retires earlier observations and builds the
// next turn runs on the accepted turn.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "nomvel/agentic/agent_protocol/act_target_set.hpp"
#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/page_state_checks.hpp"

namespace nomvel::agentic::agent_protocol {

// What the observation tells about the outcomes a read waits for.
struct ObservedOutcomes {
  std::uint16_t number = 0;  // 0: no outcome
  std::size_t pending = 0;   // outcomes still pending
};

// 4 a turn that only looked (locate, read, extract, screenshot); 5 another page; 6 another step or one not newer;
// 7 another observation or a target set that does not belong to it; 8 a settled state that does not describe it.
// The accepted turn keeps the given target set, or its own set carried forward.
std::expected<DecidedTurn, std::uint8_t> accept_step_observation(DecidedTurn turn, const StepIdentity& step,
                                                                 const TurnPageRecord& page,
                                                                 const observation::SemanticObservation& observation,
                                                                 const SettledPageState& settled,
                                                                 std::optional<ActTargetSet> targets,
                                                                 const PageStateChecks& checks);

// In order: 5 page, 6 step, 4 a turn that did not read, 0 an outcome other than the expected one, 7 observation,
// 8 settled state.
std::expected<DecidedTurn, std::uint8_t> accept_read_step_observation(
    DecidedTurn turn, const StepIdentity& step, const TurnPageRecord& page,
    const observation::SemanticObservation& observation, ObservedOutcomes outcomes, const SettledPageState& settled,
    const PageStateChecks& checks);

struct NavigationStepRecord {
  TurnPageRecord page{};
  observation::PageContextKey document{};  // the document the step navigated from
  std::uint64_t generation = 0;
  FrameIdentity frame{};
  std::string url{};  // the address the step navigated to
  std::optional<ActTargetSet> act_targets{};
};

// 10 accepted; 7 a missing or stale target set, or a navigation the later checks refuse; 5 another page; 6 a settled
// state not newer than the step or of another context; 0 a step address without a web origin.
std::uint8_t accept_navigation_step(const NavigationStepRecord& step, const TurnPageRecord& page,
                                    const observation::SemanticObservation& observation,
                                    const SettledPageState& settled, const ActTargetSet* targets,
                                    const PageStateChecks& checks);

DecidedTurn append_step_record(DecidedTurn turn, StepRecord step);

}  // namespace nomvel::agentic::agent_protocol
