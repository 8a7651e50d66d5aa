#pragma once
// What the execution and verification steps read of the approval an action runs under, and the checks on a later
// frame that belong to the approvals themselves. The approval record, its digests and those checks are built with
// action preparation and approvals; these steps take them through this small record and interface so that they
// never rebuild a second copy of them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::agentic::observation {

using ApprovalDigest = std::array<std::uint8_t, 32>;

struct ApprovalProof {
  std::uint16_t kind = 0;
  std::array<std::uint8_t, 16> option_nonce{};
  std::uint16_t option_key = 0;
  std::array<std::uint8_t, 16> target_nonce{};
  std::uint16_t target_key = 0;
  friend bool operator==(const ApprovalProof&, const ApprovalProof&) = default;
};

struct ApprovalFacts {
  ApprovalDigest approval_digest{};
  ActionIdentity action;  // the action as approved; its target is the fill target for a fill
  wires::ActionEffect effect = wires::ActionEffect::Read;
  wires::VerificationWire verification{};
  wires::ScrollDirection scroll_direction = wires::ScrollDirection::Down;
  wires::ScrollAmount scroll_amount = wires::ScrollAmount::Page;
  std::string fill_text{};                 // a fill's input
  PageContextIdentity bound_identity;      // the document the action's target was bound in
  std::optional<NodeRect> target_rect{};   // where the approved target was shown
  std::uint32_t settle_millis = 0;
  std::uint64_t frame_invocation = 0;      // the frame the approval was given on
  std::uint64_t frame_generation = 0;
  ActionDigest frame_digest{};             // that frame's content digest
  NodeValue recorded_value{};              // the target's value when approved
  std::uint8_t recorded_states = 0;        // the target's state bits when approved
  ApprovalProof proof{};
};

// The approvals' own checks on a frame read after the action, and the two digests and text comparison of action
// preparation these steps use.
class ApprovalFrameChecks {
 public:
  virtual ~ApprovalFrameChecks() = default;
  // The action's target in a later frame, or 0 (another page or not the next look), 1 (gone), 2, 3, 4, 6 (role,
  // source or other lookup failures) and 5 (became secret or changed sensitivity).
  virtual std::expected<const SemanticNode*, std::uint8_t> find_bound_target_in_next_frame(
      const ApprovalFacts& approval, const SemanticFrame& frame, std::uint64_t approval_generation) const = 0;
  virtual bool approval_target_complete(const ApprovalFacts& approval, const SemanticFrame& frame) const = 0;
  struct FillValues {
    std::string recorded;
    std::string current;
  };
  // The fill target's value as approved and as the frame shows it now; a lookup code as above.
  virtual std::expected<FillValues, std::uint8_t> next_frame_fill_values(const ApprovalFacts& approval,
                                                                         const SemanticFrame& frame) const = 0;
  // The option a select action chose, in a later frame; a lookup code as above.
  virtual std::expected<const SemanticNode*, std::uint8_t> next_frame_select_option(
      const ApprovalFacts& approval, const SemanticFrame& frame) const = 0;
  virtual ActionDigest frame_content_digest(const SemanticFrame& frame) const = 0;
  virtual bool texts_equal_for_fill(std::string_view a, std::string_view b) const = 0;
};

}  // namespace nomvel::agentic::observation
