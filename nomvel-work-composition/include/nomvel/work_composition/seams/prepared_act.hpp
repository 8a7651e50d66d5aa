#pragma once
// The act the site-work steward hands back to the agent controller once it has reviewed a proposed act: the act as
// it will run, what its target was, the binding to the look it was prepared on, the effect it declares and how it
// was approved. The controller carries it out; the steward keeps the one a person approved, to know it again when
// the act is proposed on a fresh look.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::work_composition::seams {

// What the person's consent to one act holds.
struct ActConsent {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 16> value{};
  std::uint16_t count = 0;
  std::uint32_t stamp = 0;
  friend bool operator==(const ActConsent&, const ActConsent&) = default;
};

// The act needed no consent and runs as the agent proposed it.
struct ApprovedAsProposed {
  friend bool operator==(const ApprovedAsProposed&, const ApprovedAsProposed&) = default;
};

using ActApproval = std::variant<ApprovedAsProposed, ActConsent>;

struct PreparedSiteAct {
  // The act and its settlement (wait, settle time, verification). Its target ref is left 0: refs change with every
  // look, and the look binding is what names the node.
  agentic::observation::ProposedPageAction body{};
  std::string target_description;
  core::work::Sha256Digest look_binding{};
  std::uint8_t declared_effect = 0;  // read 0 .. capability_boundary 6
  ActApproval approval{};
  friend bool operator==(const PreparedSiteAct&, const PreparedSiteAct&) = default;
};

// The approval marker of an act the controller already approved as it was proposed, without the person's consent.
inline constexpr std::uint16_t kApprovedAsProposedMarker = 2;

// The act the page agent proposes, as the controller hands it to the steward's review: the act with its settlement
// and declared effect, and the approval part the controller holds for it.
struct ProposedSiteAct {
  agentic::observation::ProposedPageAction body{};
  std::uint16_t approval_marker = 0;
  std::optional<ActConsent> approval_data{};
  friend bool operator==(const ProposedSiteAct&, const ProposedSiteAct&) = default;
};

}  // namespace nomvel::work_composition::seams
