#include "nomvel/agentic/observation/semantic_action_verification.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::agentic::observation {

namespace {

using Verified = std::expected<VerifiedOutcome, VerificationFailure>;
namespace w = wires;

constexpr std::size_t kVerifyValueBytes = 4096;

const SemanticFrame* verify_evidence_frame(const ActionEvidence& evidence) {
  if (evidence.kind != 3) return nullptr;
  const auto* held = std::get_if<FrameEvidence>(&evidence.holds);
  return held ? &held->frame : nullptr;
}

// The frame is the look right after the approval's, of the document the action was bound in, and its sample was
// taken for this very action.
bool verify_frame_fits(const SemanticFrame& frame, std::uint64_t action_number, std::uint64_t invocation,
                             std::uint64_t generation, const SettleEntry& entry, const ApprovalFacts& approval) {
  return !page_context_identity_differs(frame.identity, approval.bound_identity) &&
         frame.invocation == approval.frame_invocation + 1 && frame.generation == approval.frame_generation + 1 &&
         action_number == entry.wait_id && invocation == approval.frame_invocation &&
         generation == approval.frame_generation;
}

bool verify_contains_key(const std::vector<std::uint64_t>& keys, std::uint64_t key) {
  return std::ranges::find(keys, key) != keys.end();
}

bool verify_scroll_moved(w::ScrollDirection direction, const ScrollOffset& before, const ScrollOffset& after) {
  switch (direction) {
    case w::ScrollDirection::Up:
      return after.y < before.y;
    case w::ScrollDirection::Down:
      return after.y > before.y;
    case w::ScrollDirection::Left:
      return after.x < before.x;
    case w::ScrollDirection::Right:
      return after.x > before.x;
  }
  return false;
}

bool verify_offset_bounded(const ScrollOffset& offset) {
  return offset.x >= -kMaxScrollOffset && offset.x <= kMaxScrollOffset && offset.y >= -kMaxScrollOffset &&
         offset.y <= kMaxScrollOffset;
}

bool verify_frame_changed(const SemanticFrame& frame, const ApprovalFacts& approval,
                                  const ApprovalFrameChecks& checks) {
  return checks.frame_content_digest(frame) != approval.frame_digest;
}

class VerifyOutcomeCheck {
 public:
  VerifyOutcomeCheck(const SettleEntry& entry, const ApprovalFacts& approval, const ActionEvidence& evidence,
               const ApprovalFrameChecks& checks)
      : entry_(entry), approval_(approval), evidence_(evidence), checks_(checks) {}

  Verified fail(std::uint8_t code) const { return std::unexpected(VerificationFailure{entry_, evidence_.observed_at, code}); }
  Verified fail(VerificationCode code) const { return fail(static_cast<std::uint8_t>(code)); }
  Verified proven(std::variant<std::monostate, SemanticNode, NavigationEvidence> proof = {}) const {
    return VerifiedOutcome{.entry = entry_,
                           .action = approval_.action,
                           .effect = approval_.effect,
                           .observed_at = evidence_.observed_at,
                           .status = SettleCode::QuietMet,
                           .proof = std::move(proof)};
  }
  Verified proven_if(bool holds, std::variant<std::monostate, SemanticNode, NavigationEvidence> proof = {}) const {
    return holds ? proven(std::move(proof)) : fail(VerificationCode::NotProven);
  }

  Verified run() const {
    if (entry_.status != SettleCode::QuietMet) return fail(static_cast<std::uint8_t>(entry_.status));
    if (!(entry_.action == approval_.action)) return fail(VerificationCode::NotThisAction);
    if (evidence_.wait_id != entry_.wait_id) return fail(VerificationCode::OtherWait);
    if (!entry_.settled_at) return fail(VerificationCode::StillWaiting);
    if (evidence_.observed_at < *entry_.settled_at) return fail(VerificationCode::BeforeSettling);
    if (evidence_.observed_at > entry_.deadline) return fail(VerificationCode::AfterDeadline);
    return std::visit([this](const auto& verification) { return check(verification); }, approval_.verification);
  }

 private:
  // The target of a frame verification, found and read from the fresh frame.
  template <class Proceed>
  Verified with_target(Proceed proceed) const {
    const auto* frame = verify_evidence_frame(evidence_);
    if (!frame) return fail(VerificationCode::WrongEvidence);
    const auto node = find_verification_target(approval_, *frame, checks_);
    if (!node) return fail(node.error());
    return proceed(*frame, **node);
  }

  Verified dialog_sample_check(bool opened) const {
    const auto* frame = verify_evidence_frame(evidence_);
    if (!frame) return fail(VerificationCode::WrongEvidence);
    if (!frame->dialog_sample) return fail(VerificationCode::NotProven);
    const auto& sample = *frame->dialog_sample;
    if (!verify_frame_fits(*frame, sample.action_number, sample.invocation, sample.generation, entry_,
                                 approval_)) {
      return fail(VerificationCode::OtherPage);
    }
    if (opened) {
      return proven_if(std::ranges::any_of(sample.after, [&](std::uint64_t k) { return !verify_contains_key(sample.before, k); }));
    }
    return proven_if(sample.before.size() == 1 && !verify_contains_key(sample.after, sample.before.front()));
  }

  Verified check(const w::PageDialogOpenedCondition&) const { return dialog_sample_check(true); }
  Verified check(const w::PageDialogClosedCondition&) const { return dialog_sample_check(false); }

  Verified check(const w::TargetStateCondition& wanted) const {
    return with_target([&](const SemanticFrame&, const SemanticNode& node) {
      const bool set = (node.states & w::target_state_bit(wanted.state)) != 0;
      return proven_if(set == wanted.present, node);
    });
  }

  Verified check(const w::TargetValueMatchesInputCondition&) const {
    const auto* values = evidence_.kind == 4 ? std::get_if<ValuesEvidence>(&evidence_.holds) : nullptr;
    if (!values) return fail(VerificationCode::WrongEvidence);
    if (!checks_.approval_target_complete(approval_, values->frame)) return fail(VerificationCode::TargetIncomplete);
    const auto expected = checks_.next_frame_fill_values(approval_, values->frame);
    if (!expected) return fail(verification_lookup_code(expected.error()));
    if (approval_.action.kind != ActionKind::Fill) return fail(VerificationCode::NotThisAction);
    if (values->before.size() > kVerifyValueBytes || values->after.size() > kVerifyValueBytes) {
      return fail(VerificationCode::ValueTooLong);
    }
    if (values->before != expected->recorded || values->after != expected->current) {
      return fail(VerificationCode::NotProven);
    }
    // A field that already held the input proves nothing about the fill.
    if (values->before == approval_.fill_text) return fail(VerificationCode::NotProven);
    return proven_if(checks_.texts_equal_for_fill(values->after, approval_.fill_text));
  }

  Verified check(const w::TargetValueChangedCondition&) const {
    return with_target([&](const SemanticFrame&, const SemanticNode& node) {
      return proven_if(node.value != approval_.recorded_value, node);
    });
  }

  Verified check(const w::TargetSelectionMatchesOptionCondition&) const {
    return with_target([&](const SemanticFrame& frame, const SemanticNode& node) {
      const auto option = checks_.next_frame_select_option(approval_, frame);
      if (!option) return fail(verification_lookup_code(option.error()));
      return proven_if(((*option)->states & kStateSelected) != 0, node);
    });
  }

  Verified check(const w::TargetSelectionChangedCondition&) const {
    return with_target([&](const SemanticFrame&, const SemanticNode& node) {
      const bool selection_moved = (node.states & kStateSelected) != (approval_.recorded_states & kStateSelected);
      return proven_if(selection_moved || node.value != approval_.recorded_value, node);
    });
  }

  Verified check(const w::NavigationCommittedCondition&) const {
    const auto* navigation = evidence_.kind <= 2 ? std::get_if<NavigationEvidence>(&evidence_.holds) : nullptr;
    if (!navigation) return fail(VerificationCode::WrongEvidence);
    if (navigation->before != approval_.action.page || !is_navigation_successor(navigation->before, navigation->after)) {
      return fail(VerificationCode::OtherPage);
    }
    return proven(*navigation);
  }

  Verified check(const w::DialogCondition& wanted) const {
    const auto* dialog = evidence_.kind == 6 ? std::get_if<DialogEvidence>(&evidence_.holds) : nullptr;
    if (!dialog) return fail(VerificationCode::WrongEvidence);
    if (dialog->page != approval_.action.page) return fail(VerificationCode::OtherPage);
    const auto desired = wanted.state == w::DialogPresence::Present ? kPageDialogOpen : kNoPageDialog;
    return proven_if(dialog->before != dialog->after && dialog->after == desired);
  }

  Verified check(const w::ScrollPositionChangedCondition&) const {
    if (approval_.action.kind != ActionKind::Scroll) return fail(VerificationCode::NotThisAction);
    const bool into_view = approval_.scroll_amount == w::ScrollAmount::IntoView;
    if (const auto* scroll = evidence_.kind == 7 ? std::get_if<ScrollEvidence>(&evidence_.holds) : nullptr) {
      const auto node = find_verification_target(approval_, scroll->frame, checks_);
      if (!node) return fail(node.error());
      return proven_if(verify_scroll_moved(approval_.scroll_direction, scroll->before, scroll->after) &&
                           (!into_view || scroll->visible),
                       **node);
    }
    const auto* frame = verify_evidence_frame(evidence_);
    if (!frame) return fail(VerificationCode::WrongEvidence);
    if (!frame->scroll_sample) return fail(VerificationCode::OtherPage);
    const auto& sample = *frame->scroll_sample;
    if (!verify_frame_fits(*frame, sample.action_number, sample.invocation, sample.generation, entry_,
                                 approval_)) {
      return fail(VerificationCode::OtherPage);
    }
    if (!verify_offset_bounded(sample.before) || !verify_offset_bounded(sample.after)) {
      return fail(VerificationCode::NotProven);
    }
    if (into_view) return proven_if(sample.visible == true && sample.before != sample.after);
    return proven_if(!sample.visible.has_value() &&
                     verify_scroll_moved(approval_.scroll_direction, sample.before, sample.after));
  }

  Verified check(const w::PageChangedCondition&) const {
    const auto* frame = verify_evidence_frame(evidence_);
    if (!frame) return fail(VerificationCode::WrongEvidence);
    if (page_context_identity_differs(frame->identity, approval_.bound_identity) ||
        frame->generation <= approval_.frame_generation) {
      return fail(VerificationCode::OtherPage);
    }
    return proven_if(verify_frame_changed(*frame, approval_, checks_));
  }

  const SettleEntry& entry_;
  const ApprovalFacts& approval_;
  const ActionEvidence& evidence_;
  const ApprovalFrameChecks& checks_;
};

}  // namespace

std::uint8_t verification_lookup_code(std::uint8_t lookup_code) {
  switch (lookup_code) {
    case 0:
      return static_cast<std::uint8_t>(VerificationCode::OtherPage);
    case 1:
      return static_cast<std::uint8_t>(VerificationCode::TargetGone);
    case 5:
      return static_cast<std::uint8_t>(VerificationCode::TargetSecret);
    default:
      return static_cast<std::uint8_t>(VerificationCode::TargetChanged);
  }
}

VerificationFailure verification_failure(SettleEntry entry, std::uint64_t observed_at, std::uint8_t lookup_code) {
  return VerificationFailure{std::move(entry), observed_at, verification_lookup_code(lookup_code)};
}

bool is_navigation_successor(const PageContextKey& before, const PageContextKey& after) {
  return same_page_context(before, after) && after.counters[0] == before.counters[0] &&
         after.counters[4] == before.counters[4] && before.counters[1] != ~std::uint64_t{0} &&
         after.counters[1] == before.counters[1] + 1 && before.counters[3] != ~std::uint64_t{0} &&
         after.counters[3] == before.counters[3] + 1 && after.counters[2] == 1;
}

std::expected<EvidencePlan, std::uint8_t> plan_verification_evidence(const ApprovalFacts& approval,
                                                                     const SemanticFrame& fresh,
                                                                     const ApprovalFrameChecks& checks) {
  switch (approval.verification.index()) {
    case 3: {  // "target_value_matches_input"
      auto values = checks.next_frame_fill_values(approval, fresh);
      if (!values) return std::unexpected(values.error());
      return EvidencePlan{.kind = 4, .values = std::move(*values)};
    }
    case 7:  // "navigation_committed"
    case 8:  // "dialog"
      return std::unexpected(kEvidenceNeedsEvent);
    case 2:  // the target's state, value or selection
    case 4:
    case 5:
    case 6: {
      const auto node = checks.find_bound_target_in_next_frame(approval, fresh, approval.frame_generation);
      if (!node) return std::unexpected(node.error());
      return EvidencePlan{};
    }
    default:
      return EvidencePlan{};
  }
}

std::expected<const SemanticNode*, std::uint8_t> find_verification_target(const ApprovalFacts& approval,
                                                                          const SemanticFrame& fresh,
                                                                          const ApprovalFrameChecks& checks) {
  // Right after a state change the runtime may not have captured the whole target again, but a node with its key
  // whose field was read completely is enough to read a state bit from.
  const bool state_from_next_look =
      std::holds_alternative<w::TargetStateCondition>(approval.verification) &&
      fresh.invocation == approval.frame_invocation + 1 && std::ranges::any_of(fresh.nodes, [&](const SemanticNode& n) {
        return n.runtime_key == approval.action.target.runtime_key && n.field_complete == true;
      });
  if (!state_from_next_look && !checks.approval_target_complete(approval, fresh)) {
    return std::unexpected(static_cast<std::uint8_t>(VerificationCode::TargetIncomplete));
  }
  const auto node = checks.find_bound_target_in_next_frame(approval, fresh, approval.frame_generation);
  if (!node) return std::unexpected(verification_lookup_code(node.error()));
  return *node;
}

std::expected<VerifiedOutcome, VerificationFailure> verify_action_outcome(const SettleEntry& entry,
                                                                          const ApprovalFacts& approval,
                                                                          const ActionEvidence& evidence,
                                                                          const ApprovalFrameChecks& checks) {
  return VerifyOutcomeCheck(entry, approval, evidence, checks).run();
}

std::expected<VerifiedOutcome, VerificationFailure> accept_page_change_fallback(VerificationFailure failure,
                                                                                const ApprovalFacts& approval,
                                                                                const SemanticFrame& fresh,
                                                                                const ApprovalFrameChecks& checks) {
  const auto code = failure.code;
  const bool rescuable_code = code == 0 || code == 25 || code == 26 || code == 28 || code == 30;
  const auto status = static_cast<std::uint8_t>(failure.entry.status);
  const auto kind = approval.action.kind;
  const bool read_gesture = approval.effect == w::ActionEffect::Read &&
                            (kind == ActionKind::Click || kind == ActionKind::Select || kind == ActionKind::Press);
  const bool page_changed_unproven =
      std::holds_alternative<w::PageChangedCondition>(approval.verification) &&
      code == static_cast<std::uint8_t>(VerificationCode::NotProven);
  if (!rescuable_code || (status != 0 && status != 18) || !read_gesture || page_changed_unproven) {
    return std::unexpected(std::move(failure));
  }
  const auto& entry = failure.entry;
  const bool in_window = failure.observed_at <= entry.deadline &&
                         (!entry.settled_at || failure.observed_at >= *entry.settled_at);
  if (page_context_identity_differs(fresh.identity, approval.bound_identity) ||
      fresh.generation <= approval.frame_generation || !in_window ||
      !verify_frame_changed(fresh, approval, checks)) {
    return std::unexpected(std::move(failure));
  }
  return VerifiedOutcome{.entry = std::move(failure.entry),
                         .action = approval.action,
                         .effect = approval.effect,
                         .observed_at = failure.observed_at,
                         .status = SettleCode::QuietMet,
                         .proof = std::monostate{}};
}

}  // namespace nomvel::agentic::observation
