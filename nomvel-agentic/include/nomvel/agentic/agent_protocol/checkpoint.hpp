#pragma once
// The one bounded record a model turn, or a tool result within it, starts from: the owner text, the rendered look
// of the page, where the task stands among its documents, which looks were already taken of this page state, the
// agent's own steps, and the looks a continuation appends. Sizes are checked on byte lengths before anything is
// joined, so a checkpoint over a limit is never built partly; the parts a refused checkpoint was given are dropped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/navigation_hops.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::size_t kMaxCheckpointOwnerBytes = 8'192;
inline constexpr std::size_t kCheckpointMainBytes = 32'768;
inline constexpr std::size_t kBareCheckpointMainBytes = 196'608;
inline constexpr std::size_t kMaxNavigationBlockBytes = 43'008;
inline constexpr std::size_t kMaxProgressTextBytes = 4'096;
inline constexpr std::uint64_t kMaxCheckpointBytes = 262'144;
inline constexpr std::uint8_t kCheckpointTooLarge = 3;

inline constexpr std::string_view kNavigationCheckpointMarker = "NOMVEL_HOST_NAVIGATION_CHECKPOINT_V1";
inline constexpr std::string_view kLinkDiscoveryMarker = "NOMVEL_HOST_LINK_DISCOVERY_V1";
inline constexpr std::string_view kProductionLinkDiscoveryMarker = "NOMVEL_HOST_PRODUCTION_LINK_DISCOVERY_V1";
inline constexpr std::string_view kInspectionProgressMarker = "NOMVEL_HOST_INSPECTION_PROGRESS_V1";

struct ObservationCheckpoint {
  std::string owner_text;
  std::string main_text;
  std::optional<std::string> navigation{};
  std::optional<InspectionProgress> inspection{};
  std::optional<PlanningStepHistory> step_history{};
  std::vector<PlanningStep> looks{};  // each the model's call and the result that answered it; at most 64
  std::optional<ActTargetSet> act_targets{};  // for the next request; not counted
  std::uint64_t total_bytes = 0;      // every part above, the looks included
  [[no_unique_address]] MoveOnlyRecord move_only{};
};

// Refused with 3 past any bound: owner text 8,192 bytes, main text `main_limit`, navigation text 43,008, progress
// text 4,096, all together 262,144.
std::expected<ObservationCheckpoint, std::uint8_t> make_checkpoint(std::string owner_text, std::string main_text,
                                                                   std::optional<std::string> navigation,
                                                                   std::optional<InspectionProgress> inspection,
                                                                   std::optional<PlanningStepHistory> step_history,
                                                                   std::size_t main_limit = kCheckpointMainBytes);
// No navigation, progress or steps, and room for a bounded prompt's whole main text.
std::expected<ObservationCheckpoint, std::uint8_t> make_bare_checkpoint(std::string owner_text,
                                                                        std::string main_text);

// The step history a checkpoint and a request carry of a turn's recorded steps; none without a step.
std::optional<PlanningStepHistory> checkpoint_step_history(const std::vector<StepRecord>& steps);

// The checkpoint's note to the model: the navigation block and the progress block, with the retained passages as its
// evidence; none with neither block.
std::optional<CheckpointFact> checkpoint_fact(const std::optional<std::string>& navigation,
                                              const std::optional<InspectionProgress>& progress);

// What the navigation check reports while a navigation is in progress.
struct NavigationState {
  NavigationHops hops{};
  bool link_discovery = false;
  bool production_link_discovery = false;
  friend bool operator==(const NavigationState&, const NavigationState&) = default;
};

// The marker line and the hop record; (5, 0) for a current address a model may not be shown, (5, 2) for a block
// over 43,008 bytes or one that cannot be written.
std::expected<std::string, TurnFault> navigation_checkpoint_block(const NavigationState& state);

// Renders the progress block into `progress.rendered_text`: (6, 21) for progress of another page state, (5, 1) for
// a text over 4,096 bytes (the caller drops the progress).
std::expected<void, TurnFault> render_inspection_progress(InspectionProgress& progress,
                                                          const observation::SemanticObservation& snapshot);

}  // namespace nomvel::agentic::agent_protocol
