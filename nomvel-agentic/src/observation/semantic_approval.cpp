/*
 * Binds a prepared page action to the frame it was approved on and later checks other frames
 * against that approval. prepare_approval confirms that the target and any option are still as
 * bound, then records their descriptors, value and states together with a digest. The free
 * functions that follow look things up in that same frame or in the one directly after it.
 * PreparedApprovalChecks offers the later checks to callers that hold just the facts, finding the
 * approval by its digest. Failures come back as codes, and returned nodes point into the frame
 * passed in, so that frame must outlive them.
 */
#include "nomvel/agentic/observation/semantic_approval.hpp"

#include <cstring>
#include <string>

#include "nomvel/agentic/observation/digest_tags.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::observation {

namespace {

// Focus moves freely and disabled is refused on its own; the other states must not have changed since binding.
constexpr std::uint8_t kStableStates = kStateChecked | kStateSelected | kStateExpanded | kStateRequired | kStateInvalid;

// Scans from the start and takes the first match. The pointer and index hold just for this frame:
// indexes may differ in the next one, which is why bindings store runtime keys.
std::optional<FrameNode> node_by_key(const SemanticFrame& frame, std::uint64_t runtime_key) {
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
    if (frame.nodes[i].runtime_key == runtime_key) return FrameNode{&frame.nodes[i], i};
  }
  return std::nullopt;
}

// Turns the parent's index into its runtime key, because an index means nothing outside its frame.
// A parent index past the end is treated like having no parent.
std::optional<std::uint64_t> parent_key_of(const SemanticFrame& frame, const SemanticNode& node) {
  if (!node.parent || *node.parent >= frame.nodes.size()) return std::nullopt;
  return frame.nodes[*node.parent].runtime_key;
}

bool is_text_field(SemanticRole role) {
  return role == SemanticRole::Textbox || role == SemanticRole::Searchbox || role == SemanticRole::Combobox ||
         role == SemanticRole::Spinbutton;
}

// A complete frame vouches for every node; otherwise the node must say it was captured whole.
bool captured_completely(const SemanticFrame& frame, std::uint64_t runtime_key) {
  if (frame.completeness == Completeness::Complete) return true;
  // A node that is not in the frame counts as not captured.
  const auto found = node_by_key(frame, runtime_key);
  return found && found->node->field_complete == true;
}

// A leading byte names the type, so values of different types give different input: no value
// writes 0, while an empty string writes 1 and then its text. Changing these bytes changes the
// guard digest.
void write_guard_value(DigestWriter& writer, const NodeValue& value) {
  if (std::holds_alternative<NoValue>(value)) {
    writer.u8(0);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    writer.u8(1);
    writer.text(*text);
  } else if (std::holds_alternative<RedactedValue>(value)) {
    // No content is written for a redacted value, so a change hidden behind the redaction does not
    // alter the digest.
    writer.u8(2);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    writer.u8(3);
    writer.u8(*flag ? 1 : 0);
  } else {
    writer.u8(4);
    // Assumes uint16_t is the one alternative left; std::get would throw for any other added to
    // NodeValue.
    writer.u16(std::get<std::uint16_t>(value));
  }
}

// Tells whether the action's goal is already met on this frame. Kinds without a case here, such as
// PageDialogClosed, count as not met.
bool verification_holds(const PreparedPageAction& action, const SemanticNode& target, const SemanticNode* option) {
  switch (action.verification.kind()) {
    case VerificationKind::TargetState: {
      const std::uint8_t index = action.verification.state();
      // With states 0b100 and index 2, the shift leaves 1 and the state is on. An index of 8 or
      // more lies outside the state byte and reads as off, so it matches a wish for the state to
      // be off.
      const bool current = index < 8 && ((target.states >> index) & 1) != 0;
      return current == (action.verification.desired() != 0);
    }
    case VerificationKind::TargetValueMatchesInput:
      return action.kind == PageActionKind::Fill && value_matches_fill_text(target.value, action.fill_text);
    case VerificationKind::TargetSelectionMatchesOption:
      return option != nullptr && (option->states & kStateSelected) != 0;
    default:
      return false;
  }
}

bool frame_matches(const PreparedApproval& approval, const SemanticFrame& frame) {
  return frame.identity == approval.action.target.identity;
}

}  // namespace

// Accepts the bound frame or a later one of the same identity, but not an older one. The
// particular causes are tested first so that they get their own code; whatever else the guard
// digest covers ends as kApprovalTargetChanged.
std::expected<FrameNode, std::uint8_t> recheck_bound_target(const BoundTarget& bound, const SemanticFrame& frame,
                                                            std::uint8_t kind, bool fill) {
  if (frame.identity != bound.identity || frame.generation < bound.frame_generation) {
    return std::unexpected(kApprovalOtherFrame);
  }
  const auto found = node_by_key(frame, bound.runtime_key);
  if (!found) return std::unexpected(kApprovalTargetGone);
  const SemanticNode& node = *found->node;
  if ((node.states & kStateDisabled) != 0) return std::unexpected(kApprovalTargetDisabled);
  if ((node.states & kStableStates) != (bound.states & kStableStates)) return std::unexpected(kApprovalTargetChanged);
  // `kind` is the bit position in the node's operations, so kind 2 tests the mask 4. Callers with
  // no operation to test pass kNoOperationCheck, which also avoids a shift by that value.
  if (kind != kNoOperationCheck && (node.operations & (1u << kind)) == 0) {
    return std::unexpected(kApprovalOperationLost);
  }
  // Refuses text input into a password or secret field even when the field offers the fill
  // operation.
  if (fill && (node.role == SemanticRole::Password || node.sensitivity == Sensitivity::Secret)) {
    return std::unexpected(kApprovalTargetSecret);
  }
  // The digest includes the parent's runtime key, so a node moved under another parent no longer
  // matches even if nothing else about it changed.
  if (target_guard_digest(node, parent_key_of(frame, node)) != bound.guard_digest) {
    return std::unexpected(kApprovalTargetChanged);
  }
  return *found;
}

// Rechecks the target first, then the relations the action relies on, and returns the first
// failure or kApprovalStillValid. prepare_approval counts on this to guarantee an option for every
// select.
std::uint8_t recheck_prepared_action(const PreparedPageAction& action, const SemanticFrame& frame) {
  const auto target = recheck_bound_target(action.target, frame, static_cast<std::uint8_t>(action.kind),
                                           action.kind == PageActionKind::Fill);
  if (!target) return target.error();
  // Watching a dialog close makes sense just while it is open with the target inside it, so the
  // dialog recorded at binding must still be an ancestor of the target.
  if (action.verification.kind() == VerificationKind::PageDialogClosed) {
    if (!action.target.dialog_key) return kApprovalTargetChanged;
    const auto dialog = node_by_key(frame, *action.target.dialog_key);
    // is_node_ancestor takes the descendant's index before the ancestor's. Here the target lies
    // under the dialog, while for a select the option lies under the target.
    if (!dialog || dialog->node->role != SemanticRole::Dialog ||
        !is_node_ancestor(frame, target->index, dialog->index)) {
      return kApprovalTargetChanged;
    }
  }
  if (action.kind == PageActionKind::Select) {
    if (!action.option) return kApprovalOptionChanged;
    // The option has no operation of its own to test. Whatever makes it fail, the caller sees
    // kApprovalOptionChanged.
    const auto option = recheck_bound_target(*action.option, frame, kNoOperationCheck, false);
    if (!option || option->node->role != SemanticRole::Option ||
        !is_node_ancestor(frame, option->index, target->index)) {
      return kApprovalOptionChanged;
    }
  }
  return kApprovalStillValid;
}

// Covers the prepared action together with the look it was approved on. The same action approved
// at another invocation or generation, or with another value or state, gets a different digest.
// The order and width of the writes are part of the result.
ActionDigest action_guard_digest(const PreparedPageAction& action, std::uint64_t invocation, std::uint64_t generation,
                                 const NodeValue& value, std::uint8_t states, bool select, std::uint8_t option_states) {
  const ActionDigest prepared = prepared_action_digest(action);
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kActionGuardDigestTag);
    writer.raw(std::string_view(reinterpret_cast<const char*>(prepared.data()), prepared.size()));
    writer.u64(invocation);
    writer.u64(generation);
    write_guard_value(writer, value);
    writer.u8(states);
    // The flag is written in both cases, so the option states are present exactly when it is 1.
    writer.u8(select ? 1 : 0);
    if (select) writer.u8(option_states);
  });
}

// Extends the guard digest with the nonce and keys read from the page. Without an option the key
// is written as 0, which cannot be confused with a real one because accepted keys start at 1.
ActionDigest approval_proof_digest(const ActionDigest& guard, const std::array<std::uint8_t, 16>& target_nonce,
                                   std::uint16_t target_key, std::uint16_t option_key) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kApprovalProofDigestTag);
    writer.raw(std::string_view(reinterpret_cast<const char*>(guard.data()), guard.size()));
    writer.raw(std::string_view(reinterpret_cast<const char*>(target_nonce.data()), target_nonce.size()));
    writer.u16(target_key);
    writer.u16(option_key);
  });
}

// Joins the page reference and the target key in that order. Their sizes together must not exceed
// 32 bytes, and bytes left over stay zero.
std::array<std::uint8_t, 32> PreparedApproval::target_reference() const {
  std::array<std::uint8_t, 32> reference{};
  std::memcpy(reference.data(), page_reference.data(), page_reference.size());
  std::memcpy(reference.data() + page_reference.size(), target_key.data(), target_key.size());
  return reference;
}

// Checks run from cheap to specific: completeness, recheck of the bindings, goal not yet met,
// readable value. The digest and descriptors are made after these pass, so an approval exists just
// for an action that was valid on this frame.
std::expected<PreparedApproval, std::uint8_t> prepare_approval(const PreparedPageAction& action,
                                                               const SemanticFrame& frame) {
  const bool select = action.kind == PageActionKind::Select;
  // Both captures must be whole, the one at binding and the one in this frame; otherwise a
  // difference could go unnoticed.
  if (!action.target.complete || !captured_completely(frame, action.target.runtime_key)) {
    return std::unexpected(kApprovalIncomplete);
  }
  // A select without an option passes this test and is refused by the recheck below, with
  // kApprovalOptionChanged.
  if (select && action.option &&
      (!action.option->complete || !captured_completely(frame, action.option->runtime_key))) {
    return std::unexpected(kApprovalIncomplete);
  }
  if (const std::uint8_t recheck = recheck_prepared_action(action, frame); recheck != kApprovalStillValid) {
    return std::unexpected(recheck);
  }
  const auto target = node_by_key(frame, action.target.runtime_key);
  if (!target) return std::unexpected(kApprovalTargetGone);
  std::optional<FrameNode> option{};
  if (select) {
    // The dereference relies on the recheck above, which has already refused a select without an
    // option.
    option = node_by_key(frame, action.option->runtime_key);
    if (!option) return std::unexpected(kApprovalOptionChanged);
  }
  const SemanticNode& node = *target->node;
  const SemanticNode* option_node = option ? option->node : nullptr;
  // If the goal were already met, checking it afterwards would not show whether the action had any
  // effect.
  if (verification_holds(action, node, option_node)) return std::unexpected(kApprovalAlreadySatisfied);
  // This check later compares the field's old text with its new text, so the old one must be a
  // readable string. A redacted value or one of another type cannot serve.
  if (action.kind == PageActionKind::Fill && action.verification.kind() == VerificationKind::TargetValueMatchesInput) {
    if (std::holds_alternative<RedactedValue>(node.value)) return std::unexpected(kApprovalTargetSecret);
    if (!std::holds_alternative<std::string>(node.value)) return std::unexpected(kApprovalTargetChanged);
  }

  const std::uint8_t option_states = option_node ? option_node->states : 0;
  const ActionDigest guard =
      action_guard_digest(action, frame.invocation, frame.generation, node.value, node.states, select, option_states);
  ApprovalProof proof{.kind = kProofNone, .option_nonce = {}, .option_key = 0, .target_nonce = {}, .target_key = 0};
  // Copied whether or not the keys prove usable; readers must go by proof.kind, which stays
  // kProofNone until both tests below pass.
  if (node.approval) {
    proof.target_nonce = node.approval->nonce;
    proof.target_key = node.approval->key;
  }
  if (option_node && option_node->approval) {
    proof.option_nonce = option_node->approval->nonce;
    proof.option_key = option_node->approval->key;
  }
  const bool target_keyed = node.approval && node.approval->key >= 1 && node.approval->key <= kMaxApprovalKey;
  // For a select, both nodes must carry keys under the same nonce, and the keys must differ.
  // Target 3 and option 7 under one nonce qualify; 3 and 3 do not, nor do keys under two nonces.
  const bool option_keyed = !select || (target_keyed && option_node->approval && option_node->approval->key >= 1 &&
                                        option_node->approval->key <= kMaxApprovalKey &&
                                        option_node->approval->nonce == node.approval->nonce &&
                                        option_node->approval->key != node.approval->key);
  // Without usable keys the plain guard digest identifies the approval and action_to_send leaves
  // out the proof.
  ActionDigest approval_digest = guard;
  if (target_keyed && option_keyed) {
    proof.kind = select ? kProofTargetAndOptionKeys : kProofTargetKey;
    approval_digest = approval_proof_digest(guard, proof.target_nonce, proof.target_key, select ? proof.option_key : 0);
  }
  return PreparedApproval{
      .target_descriptor = runtime_descriptor_of_node(node),
      .option_descriptor = option_node ? std::optional(runtime_descriptor_of_node(*option_node)) : std::nullopt,
      .action = action,
      .frame_digest = frame_content_digest(frame),
      .approval_digest = approval_digest,
      .value = node.value,
      .frame_invocation = frame.invocation,
      .frame_generation = frame.generation,
      .rect = node.rect,
      .proof = proof,
      .has_option = select,
      .option_states = option_states,
      .target_states = node.states,
  };
}

// Works on the very frame the approval was made on, since identity, invocation and generation must
// all be equal. A later frame gives nothing, even if the node is still there.
std::optional<FrameNode> find_bound_look_item(const PreparedApproval& approval, const SemanticFrame& frame) {
  if (!frame_matches(approval, frame) || frame.invocation != approval.frame_invocation ||
      frame.generation != approval.frame_generation) {
    return std::nullopt;
  }
  return node_by_key(frame, approval.action.target.runtime_key);
}

// Goes through find_bound_look_item first, so the option is returned just when the frame is the
// approved one and still holds the target.
std::optional<FrameNode> approval_option_node(const PreparedApproval& approval, const SemanticFrame& frame) {
  if (!approval.has_option || !approval.action.option || !find_bound_look_item(approval, frame)) return std::nullopt;
  return node_by_key(frame, approval.action.option->runtime_key);
}

// Compares content rather than the invocation and generation fields that find_bound_look_item
// uses.
bool approval_frame_unchanged(const PreparedApproval& approval, const SemanticFrame& frame) {
  return frame_matches(approval, frame) && frame_content_digest(frame) == approval.frame_digest;
}

// Unlike the test in prepare_approval, this asks about the given frame alone and not about
// completeness at binding.
bool approval_target_complete(const PreparedApproval& approval, const SemanticFrame& frame) {
  if (frame.completeness == Completeness::Complete) return true;
  if (!captured_completely(frame, approval.action.target.runtime_key)) return false;
  return !approval.has_option || !approval.action.option ||
         captured_completely(frame, approval.action.option->runtime_key);
}

// Made for the frame right after the action, so states, value and guard digest may differ and are
// not compared. What must hold is identity, key, role, source and sensitivity.
std::expected<FrameNode, std::uint8_t> find_bound_target_in_next_frame(const BoundTarget& bound,
                                                                       std::uint64_t generation,
                                                                       const SemanticFrame& frame) {
  // Just the direct successor counts: after generation 41 it must be 42. The test for the maximum
  // comes first because adding 1 to it would wrap to 0 and accept a frame of generation 0.
  if (frame.identity != bound.identity || generation == UINT64_MAX || frame.generation != generation + 1) {
    return std::unexpected(kApprovalOtherFrame);
  }
  const auto found = node_by_key(frame, bound.runtime_key);
  if (!found) return std::unexpected(kApprovalTargetGone);
  const SemanticNode& node = *found->node;
  if (node.role != bound.role || node.source != bound.source) return std::unexpected(kApprovalTargetChanged);
  // A field that turned secret, or whose sensitivity changed in any way, is refused so that its
  // value is not read under the old terms.
  if (node.role == SemanticRole::Password || node.sensitivity == Sensitivity::Secret ||
      node.sensitivity != bound.sensitivity) {
    return std::unexpected(kApprovalTargetSecret);
  }
  return *found;
}

// `target_index` must come from this same next frame, as the ancestor test uses it there. Whether
// the option is now selected is left to the caller.
std::expected<FrameNode, std::uint8_t> next_frame_select_option(const PreparedApproval& approval,
                                                                const SemanticFrame& frame, std::size_t target_index) {
  if (!approval.has_option || !approval.action.option) return std::unexpected(kApprovalOptionChanged);
  auto option = find_bound_target_in_next_frame(*approval.action.option, approval.frame_generation, frame);
  if (!option) return option;
  if (option->node->role != SemanticRole::Option || !is_node_ancestor(frame, option->index, target_index)) {
    return std::unexpected(kApprovalOptionChanged);
  }
  return option;
}

// Returns the field's text from the approval beside its text in the next frame and leaves the
// comparison to the caller. Kind and role are tested before the lookup, so an action that fills no
// text fails without touching the frame.
std::expected<ApprovalFrameChecks::FillValues, std::uint8_t> next_frame_fill_values(const PreparedApproval& approval,
                                                                                    const SemanticFrame& frame) {
  constexpr std::uint8_t kNoTextFill = 3;
  const BoundTarget& bound = approval.action.target;
  if (approval.action.kind != PageActionKind::Fill || !is_text_field(bound.role) ||
      bound.sensitivity == Sensitivity::Secret) {
    return std::unexpected(kNoTextFill);
  }
  const auto found = find_bound_target_in_next_frame(bound, approval.frame_generation, frame);
  if (!found) return std::unexpected(found.error());
  // The node is tested again because it must still accept a fill in the new frame.
  if (!is_text_field(found->node->role) || (found->node->operations & kOpFill) == 0) {
    return std::unexpected(kNoTextFill);
  }
  // Just a string counts as text. An empty string passes, while a field with no value at all gives
  // kApprovalTargetChanged.
  const auto text_of = [](const NodeValue& value) -> std::expected<std::string, std::uint8_t> {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::unexpected(std::holds_alternative<RedactedValue>(value) ? kApprovalTargetSecret
                                                                        : kApprovalTargetChanged);
  };
  auto recorded = text_of(approval.value);
  if (!recorded) return std::unexpected(recorded.error());
  auto current = text_of(found->node->value);
  if (!current) return std::unexpected(current.error());
  return ApprovalFrameChecks::FillValues{.recorded = std::move(*recorded), .current = std::move(*current)};
}

// The digest acts as the lookup key. The pointer goes into approvals_, so it holds until that
// container changes; null means no approval matches the facts.
const PreparedApproval* PreparedApprovalChecks::approval_of(const ApprovalFacts& facts) const {
  for (const PreparedApproval& approval : approvals_) {
    if (approval.approval_digest == facts.approval_digest) return &approval;
  }
  return nullptr;
}

std::expected<const SemanticNode*, std::uint8_t> PreparedApprovalChecks::find_bound_target_in_next_frame(
    const ApprovalFacts& facts, const SemanticFrame& frame, std::uint64_t approval_generation) const {
  const PreparedApproval* approval = approval_of(facts);
  if (approval == nullptr) return std::unexpected(kApprovalOtherFrame);
  // Uses the generation given by the caller, not the one stored in the approval. The namespace
  // prefix is needed because inside the class the plain name finds the member function instead.
  const auto found = observation::find_bound_target_in_next_frame(approval->action.target, approval_generation, frame);
  if (!found) return std::unexpected(found.error());
  return found->node;
}

bool PreparedApprovalChecks::approval_target_complete(const ApprovalFacts& facts, const SemanticFrame& frame) const {
  const PreparedApproval* approval = approval_of(facts);
  // An unknown digest gives false, so a missing approval looks the same to the caller as an
  // incomplete capture.
  return approval != nullptr && observation::approval_target_complete(*approval, frame);
}

std::expected<ApprovalFrameChecks::FillValues, std::uint8_t> PreparedApprovalChecks::next_frame_fill_values(
    const ApprovalFacts& facts, const SemanticFrame& frame) const {
  const PreparedApproval* approval = approval_of(facts);
  if (approval == nullptr) return std::unexpected(kApprovalOtherFrame);
  return observation::next_frame_fill_values(*approval, frame);
}

std::expected<const SemanticNode*, std::uint8_t> PreparedApprovalChecks::next_frame_select_option(
    const ApprovalFacts& facts, const SemanticFrame& frame) const {
  const PreparedApproval* approval = approval_of(facts);
  if (approval == nullptr) return std::unexpected(kApprovalOtherFrame);
  // The target is found first because the option must lie under it in the same frame. Both lookups
  // use the generation stored in the approval, so target and option come from one successor frame.
  const auto target =
      observation::find_bound_target_in_next_frame(approval->action.target, approval->frame_generation, frame);
  if (!target) return std::unexpected(target.error());
  const auto option = observation::next_frame_select_option(*approval, frame, target->index);
  if (!option) return std::unexpected(option.error());
  return option->node;
}

ActionDigest PreparedApprovalChecks::frame_content_digest(const SemanticFrame& frame) const {
  // Without the namespace prefix this would call itself without end.
  return observation::frame_content_digest(frame);
}

bool PreparedApprovalChecks::texts_equal_for_fill(std::string_view a, std::string_view b) const {
  return observation::texts_equal_for_fill(a, b);
}

}  // namespace nomvel::agentic::observation
