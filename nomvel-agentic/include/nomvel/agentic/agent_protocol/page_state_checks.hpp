#pragma once
// What the step checks ask of the controller and of the agent policy about the page: whether a ref still leads to a
// targetable node, whether two frames are one frame, whether the settled page state describes an observation, and
// whether a navigation between two pages is admitted. Those answers belong to the controller's page state and to
// the policy, so the checks reach them through this interface; the records here hold only the fields the checks
// compare.

#include <cstdint>
#include <expected>
#include <string_view>

#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

// The frame a document was shown in, which a navigation inside that frame keeps.
struct FrameIdentity {
  observation::Id128 context{};
  observation::Id128 frame{};
  std::uint64_t frame_number = 0;
  friend bool operator==(const FrameIdentity&, const FrameIdentity&) = default;
};
// The top frame of the observation, from its first frame's identity.
FrameIdentity observation_frame_identity(const observation::SemanticObservation& observation);

// The page as it settled after a step.
struct SettledPageState {
  observation::PageContextKey key{};
  std::uint64_t generation = 0;
  observation::ObservationDigest digest{};
  FrameIdentity frame{};
  friend bool operator==(const SettledPageState&, const SettledPageState&) = default;
};

// One end of a navigation: the document and its address.
struct NavigationEnd {
  observation::PageContextKey document{};
  std::string_view url{};
};

class PageStateChecks {
 public:
  virtual ~PageStateChecks() = default;
  // The node `found` (the node of `ref` in `observation`) resolved for use as a target, or the refusal code.
  virtual std::expected<const observation::SemanticNode*, std::uint8_t> resolve_snapshot_ref(
      const observation::SemanticObservation& observation, std::uint16_t ref,
      const observation::SnapshotNode& found) const = 0;
  // 0 when the two frame identities are equal.
  virtual std::uint8_t same_frame_identity(const FrameIdentity& a, const FrameIdentity& b) const = 0;
  virtual bool settled_state_matches(const SettledPageState& settled,
                                     const observation::SemanticObservation& observation) const = 0;
  virtual bool navigation_policy_allows(const NavigationEnd& from, const NavigationEnd& to) const = 0;
  // The text check the step feedback applies to text-search and surrounding-text observations.
  virtual bool step_text_check_passes(const observation::SemanticObservation& observation) const = 0;
};

}  // namespace nomvel::agentic::agent_protocol
