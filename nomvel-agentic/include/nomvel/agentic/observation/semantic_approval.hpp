#pragma once
// The last check of a prepared page action against the frame it is about to run on, frozen into an approval: the
// target as it is now, the frame's content digest, a digest binding the action to that state and, when the page
// gave the nodes approval keys, the proof the page runtime checks so that it acts only on the very element that was
// approved. Beside it, the questions later steps ask of an approval: is its target still in this frame, in the frame
// of the next observation, and what became of a fill's value. All pure; refusals are one-byte codes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/approval_facts.hpp"
#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/observation/source_record.hpp"

namespace nomvel::agentic::observation {

// `ApprovalProof::kind`: the target's key alone, the target's and the option's keys, or no proof possible.
inline constexpr std::uint16_t kProofTargetKey = 0;
inline constexpr std::uint16_t kProofTargetAndOptionKeys = 1;
inline constexpr std::uint16_t kProofNone = 2;

// A target node, by its key and reference; the pair form also names a second reference.
struct TargetDetails {
  Id128 node_key{};
  std::uint16_t reference = 0;
  std::optional<std::uint16_t> second_reference{};
  friend bool operator==(const TargetDetails&, const TargetDetails&) = default;
};

struct PreparedApproval {
  RuntimeDescriptor target_descriptor{};
  std::optional<RuntimeDescriptor> option_descriptor{};
  PreparedPageAction action;
  ActionDigest frame_digest{};
  ActionDigest approval_digest{};  // the proof digest, or the action guard digest without a proof
  NodeValue value{};
  std::uint64_t frame_invocation = 0;
  std::uint64_t frame_generation = 0;
  std::optional<NodeRect> rect{};
  ApprovalProof proof{};
  bool has_option = false;
  std::uint8_t option_states = 0;
  std::uint8_t target_states = 0;
  // What the effect policy weighs the action's effect on (its class is the action's): the page's two identity
  // blocks and which one names the target, the page's owner and profile, the page and target references, the
  // target node, the page URL, the source of the page's content and the page's sensitivity.
  std::array<PageContextKey, 2> identities{};
  bool second_block = false;
  Id128 owner_id{};
  std::array<std::uint8_t, 16> page_reference{};
  Id128 target_key{};
  std::optional<TargetDetails> target{};
  std::string page_url{};
  Id128 profile_id{};
  std::optional<SourceRecord> source{};  // none: the content's source is unknown
  std::uint8_t page_sensitivity = kPublicSource;

  const PageContextKey& target_identity() const { return identities[second_block ? 1 : 0]; }
  // The page reference, then the target key.
  std::array<std::uint8_t, 32> target_reference() const;
};

inline constexpr std::uint8_t kApprovalOtherFrame = 0;
inline constexpr std::uint8_t kApprovalTargetGone = 1;
inline constexpr std::uint8_t kApprovalTargetChanged = 2;
inline constexpr std::uint8_t kApprovalOperationLost = 3;
inline constexpr std::uint8_t kApprovalTargetDisabled = 4;
inline constexpr std::uint8_t kApprovalTargetSecret = 5;
inline constexpr std::uint8_t kApprovalOptionChanged = 6;
inline constexpr std::uint8_t kApprovalIncomplete = 7;
inline constexpr std::uint8_t kApprovalStillValid = 7;  // of `recheck_prepared_action`
inline constexpr std::uint8_t kApprovalAlreadySatisfied = 9;

// Passed as the kind to `recheck_bound_target` to leave the operations unchecked.
inline constexpr std::uint8_t kNoOperationCheck = 5;

struct FrameNode {
  const SemanticNode* node = nullptr;
  std::size_t index = 0;
};

// The bound node in `frame`: 0 another document or an older frame, 1 gone, 4 disabled, 2 a stable state or its
// guard changed, 3 the kind's operation is gone, 5 (with `fill`) it became a password or secret field.
std::expected<FrameNode, std::uint8_t> recheck_bound_target(const BoundTarget& bound, const SemanticFrame& frame,
                                                            std::uint8_t kind, bool fill);
// 7 while the action still stands in `frame`, else the code of its target, 2 for a lost dialog, 6 for the option.
std::uint8_t recheck_prepared_action(const PreparedPageAction& action, const SemanticFrame& frame);
ActionDigest action_guard_digest(const PreparedPageAction& action, std::uint64_t invocation, std::uint64_t generation,
                                 const NodeValue& value, std::uint8_t states, bool select, std::uint8_t option_states);
ActionDigest approval_proof_digest(const ActionDigest& guard, const std::array<std::uint8_t, 16>& target_nonce,
                                   std::uint16_t target_key, std::uint16_t option_key);
std::expected<PreparedApproval, std::uint8_t> prepare_approval(const PreparedPageAction& action,
                                                               const SemanticFrame& frame);

// --- later observations -------------------------------------------------------------------------------------------

// The target in the very frame the approval was made against (identity, invocation and generation); none in any
// other, even an unchanged newer one.
std::optional<FrameNode> find_bound_look_item(const PreparedApproval& approval, const SemanticFrame& frame);
std::optional<FrameNode> approval_option_node(const PreparedApproval& approval, const SemanticFrame& frame);
bool approval_frame_unchanged(const PreparedApproval& approval, const SemanticFrame& frame);
bool approval_target_complete(const PreparedApproval& approval, const SemanticFrame& frame);
// The bound node in the frame whose generation is exactly `generation` + 1: 0 another document or generation, 1 gone,
// 2 its role or source changed, 5 it became a password field, secret, or changed sensitivity.
std::expected<FrameNode, std::uint8_t> find_bound_target_in_next_frame(const BoundTarget& bound,
                                                                       std::uint64_t generation,
                                                                       const SemanticFrame& frame);
// The codes above, or 6 when the approval is no select or the option is no longer an option below `target_index`.
std::expected<FrameNode, std::uint8_t> next_frame_select_option(const PreparedApproval& approval,
                                                                const SemanticFrame& frame, std::size_t target_index);
// The fill's value as approved and as the next frame shows it: 3 no fill of a text field, the lookup codes above, 2
// a value that is no text, 5 a redacted one.
std::expected<ApprovalFrameChecks::FillValues, std::uint8_t> next_frame_fill_values(const PreparedApproval& approval,
                                                                                    const SemanticFrame& frame);

// The checks the outcome verification runs on a later frame, answered from the prepared approvals the actions ran
// under: the approval of a record is the one with its approval digest; a record no approval here made gets code 0
// (not this page) from every lookup.
class PreparedApprovalChecks final : public ApprovalFrameChecks {
 public:
  explicit PreparedApprovalChecks(std::vector<PreparedApproval> approvals) : approvals_(std::move(approvals)) {}

  std::expected<const SemanticNode*, std::uint8_t> find_bound_target_in_next_frame(
      const ApprovalFacts& facts, const SemanticFrame& frame, std::uint64_t approval_generation) const override;
  bool approval_target_complete(const ApprovalFacts& facts, const SemanticFrame& frame) const override;
  std::expected<FillValues, std::uint8_t> next_frame_fill_values(const ApprovalFacts& facts,
                                                                 const SemanticFrame& frame) const override;
  std::expected<const SemanticNode*, std::uint8_t> next_frame_select_option(const ApprovalFacts& facts,
                                                                            const SemanticFrame& frame) const override;
  ActionDigest frame_content_digest(const SemanticFrame& frame) const override;
  bool texts_equal_for_fill(std::string_view a, std::string_view b) const override;

 private:
  const PreparedApproval* approval_of(const ApprovalFacts& facts) const;
  std::vector<PreparedApproval> approvals_;
};

}  // namespace nomvel::agentic::observation
