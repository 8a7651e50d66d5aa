/*
 * Turns proposed page actions into prepared ones tied to particular nodes of an observed page, and
 * computes digests over frames, targets and prepared actions. Assembly comes first and checks only
 * that action, verification, wait and effect suit each other. Preparation then takes a whole
 * batch, matches frames to identities, binds each ref to its node and applies rules that depend on
 * the node's role, value and states. One refusal ends the batch, so the caller gets all actions or
 * none. The digest writers add fixed tags and codes in a fixed order, so their write order is part
 * of the result.
 */
#include "nomvel/agentic/observation/semantic_action.hpp"

#include <array>
#include <limits>
#include <utility>

#include "nomvel/agentic/observation/digest_tags.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::observation {

namespace {

// --- assembly -----------------------------------------------------------------------------------------------------

constexpr std::uint16_t bit(VerificationKind kind) {
  // Each kind gets its own bit, so a set of kinds is one 16-bit mask tested with a single AND. A
  // kind numbered 16 or higher would be lost in the cast.
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(kind));
}
constexpr std::uint16_t bit(WaitKind kind) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(kind)); }

// By `PageActionKind`.
constexpr std::array<std::uint16_t, 5> kVerificationsByKind = {
    bit(VerificationKind::PageDialogOpened) | bit(VerificationKind::PageDialogClosed) |
        bit(VerificationKind::TargetState) | bit(VerificationKind::NavigationCommitted) |
        bit(VerificationKind::Dialog) | bit(VerificationKind::PageChanged),
    bit(VerificationKind::TargetValueMatchesInput),
    bit(VerificationKind::TargetSelectionMatchesOption),
    bit(VerificationKind::TargetState) | bit(VerificationKind::TargetValueChanged) |
        bit(VerificationKind::TargetSelectionChanged) | bit(VerificationKind::NavigationCommitted) |
        bit(VerificationKind::Dialog) | bit(VerificationKind::PageChanged),
    bit(VerificationKind::ScrollPositionChanged),
};

// Shared by four neighbouring rows of the table below, 3 to 6, which deal with the target's value
// or selection.
constexpr std::uint16_t kValueWaits = bit(WaitKind::Immediate) | bit(WaitKind::TargetState) |
                                      bit(WaitKind::SemanticChange) | bit(WaitKind::MutationQuiet);

// By `VerificationKind`; "target_state" and "dialog" waits must also name the verification's own state.
constexpr std::array<std::uint16_t, 11> kWaitsByVerification = {
    bit(WaitKind::Immediate) | bit(WaitKind::MutationQuiet),
    bit(WaitKind::Immediate) | bit(WaitKind::MutationQuiet),
    bit(WaitKind::Immediate) | bit(WaitKind::SemanticChange) | bit(WaitKind::MutationQuiet) |
        bit(WaitKind::TargetState),
    kValueWaits,
    kValueWaits,
    kValueWaits,
    kValueWaits,
    bit(WaitKind::NavigationCommitted) | bit(WaitKind::DocumentReady) | bit(WaitKind::UrlChanged),
    bit(WaitKind::Dialog),
    bit(WaitKind::Immediate) | bit(WaitKind::ScrollPositionChanged),
    bit(WaitKind::Immediate) | bit(WaitKind::SemanticChange) | bit(WaitKind::MutationQuiet),
};

// Works in two stages: the table says which kinds of wait may go with the verification, then the
// switch compares details the masks can't express. The verification kind indexes the table
// unchecked; assemble_page_action tests it against its own mask first.
bool wait_fits(ActionVerification verification, WaitCondition wait, ActionEffect effect) {
  const VerificationKind kind = verification.kind();
  const auto wait_kind = static_cast<unsigned>(wait.kind());
  // The range test runs before the shift, so an unexpected wait kind is refused instead of being
  // used as a shift count.
  if (wait_kind >= 10 || (kWaitsByVerification[static_cast<std::size_t>(kind)] & (1u << wait_kind)) == 0) {
    return false;
  }
  // Page dialog checks are limited to read and local write effects. For a target state, only a
  // wait that itself watches a state has to name the same state and desired value; an immediate
  // wait passes as it is.
  switch (kind) {
    case VerificationKind::PageDialogOpened:
    case VerificationKind::PageDialogClosed:
      return effect == ActionEffect::Read || effect == ActionEffect::LocalWrite;
    case VerificationKind::TargetState:
      return wait.kind() != WaitKind::TargetState ||
             (wait.state() == verification.state() && wait.desired() == verification.desired());
    // The table row for this kind allows only a dialog wait, so the wait's state can be read here
    // without testing its kind again.
    case VerificationKind::Dialog:
      return wait.state() == verification.state();
    default:
      return true;
  }
}

// --- frame content ------------------------------------------------------------------------------------------------

constexpr std::array<std::string_view, kSemanticRoleCount> kRoleDisplayNames = {
    "Group",      "Document",  "Landmark", "Heading",  "Paragraph", "Link",          "Button", "Textbox",
    "Password",   "Searchbox", "Checkbox", "Radio",    "Combobox",  "Listbox",       "Option", "Spinbutton",
    "Slider",     "Tab",       "MenuItem", "Dialog",   "List",      "ListItem",      "Table",  "Row",
    "CellHeader", "Cell",      "Image",    "Progress", "Status",    "FrameBoundary",
};

std::optional<std::string_view> destination_text(const SemanticNode& node) {
  if (!node.destination) return std::nullopt;
  return node.destination->href();
}

// The leading byte tells the alternatives apart, so false and ordinal 0 differ. A redacted value
// writes its tag alone, and a change beneath the redaction doesn't show. These codes differ from
// the value kinds in runtime_descriptor_of_node; the two sets must not be mixed. The last branch
// expects text, so a new alternative in NodeValue needs its own branch.
void write_content_value(DigestWriter& writer, const NodeValue& value) {
  if (std::holds_alternative<NoValue>(value)) {
    writer.u8(5);
  } else if (std::holds_alternative<RedactedValue>(value)) {
    writer.u8(4);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    writer.u8(2);
    writer.u8(*flag ? 1 : 0);
  } else if (const auto* ordinal = std::get_if<std::uint16_t>(&value)) {
    writer.u8(3);
    writer.u16(*ordinal);
  } else {
    writer.u8(1);
    writer.text(std::get<std::string>(value));
  }
}

// --- binding ------------------------------------------------------------------------------------------------------

constexpr std::uint8_t operation_bit(PageActionKind kind) {
  // Gives the bit that stands for the action in a node's operations mask: kind 0 gives 1 and kind
  // 4 gives 16.
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind));
}

// Holds positions, not pointers: the frame's index in the snapshot and the node's index within
// that frame. They are valid only for the snapshot they were found in.
struct NodePlace {
  std::size_t frame = 0;
  std::size_t node = 0;
};

// The first node carrying the ref, frames and nodes in order.
std::optional<NodePlace> find_ref_node(const SemanticSnapshot& snapshot, std::uint16_t ref) {
  for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
    const auto& nodes = snapshot.frames[f].nodes;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (nodes[n].ref == ref) return NodePlace{f, n};
    }
  }
  return std::nullopt;
}

// Keeps the place next to the target because the select rules need the node's position to test
// ancestry, which the target alone doesn't carry.
struct BoundPlace {
  BoundTarget target;
  NodePlace place;
};

// Finds the node first, since its frame decides which identity applies, and only then resolves the
// ref for the requested operation. The target is built after both checks have passed.
std::expected<BoundPlace, ActionPrepareRefusal> bind_target_place(const SemanticObservation& observation,
                                                                  std::span<const PageContextIdentity> identities,
                                                                  std::uint16_t ref, PageActionKind kind) {
  const auto place = find_ref_node(observation.snapshot, ref);
  if (!place) return std::unexpected(ActionPrepareRefusal{kPrepareRefUnbound, 0});
  const SemanticFrame& frame = observation.snapshot.frames[place->frame];
  const auto identity = find_frame_identity(identities, frame);
  if (!identity) return std::unexpected(identity.error());
  const auto checked = resolve_ref_for_operation(observation, ref, **identity, operation_bit(kind));
  // The second value passes on the resolver's own error. A ref that isn't in the snapshot at all
  // has the same refusal kind with 0 there.
  if (!checked) return std::unexpected(ActionPrepareRefusal{kPrepareRefUnbound, checked.error()});
  return BoundPlace{make_bound_target(frame, place->node), *place};
}

// --- preparation --------------------------------------------------------------------------------------------------

bool press_fits(const PressPayload& press, SemanticRole role, VerificationKind verification) {
  // Decides whether the key and role could plausibly bring about the expected result. For a
  // navigation, Enter on a Link passes, but Enter on a Textbox or Escape on a Link doesn't. For a
  // dialog only the key matters, and the kinds not listed accept all keys and roles.
  switch (verification) {
    case VerificationKind::TargetValueChanged:
      return role_is_any_of(role,
                      {SemanticRole::Textbox, SemanticRole::Searchbox, SemanticRole::Spinbutton, SemanticRole::Slider});
    case VerificationKind::TargetSelectionChanged:
      return role_is_any_of(role, {SemanticRole::Radio, SemanticRole::Combobox, SemanticRole::Listbox, SemanticRole::Option,
                             SemanticRole::Tab, SemanticRole::MenuItem});
    case VerificationKind::NavigationCommitted:
      return role_is_any_of(role, {SemanticRole::Link, SemanticRole::Button}) &&
             (press.key == PressKey::Enter || press.key == PressKey::Space);
    case VerificationKind::Dialog:
      return press.key == PressKey::Enter || press.key == PressKey::Escape || press.key == PressKey::Space;
    default:
      return true;
  }
}

// Running totals for one batch, shared by reference between the calls to prepare_one so that the
// limits apply to the batch and not to a single action.
struct BatchSums {
  std::uint32_t settle_millis = 0;
  std::uint64_t fill_bytes = 0;
};

// Checks run from cheap to specific: settle time, binding, the rules of the payload, then whether
// the wanted result already holds. The action number and position stay 0 here and are filled in by
// prepare_semantic_action. The totals may already have grown when a refusal is returned, which
// does no harm because the batch is then dropped.
std::expected<PreparedPageAction, ActionPrepareRefusal> prepare_one(const SemanticObservation& observation,
                                                                    std::span<const PageContextIdentity> identities,
                                                                    ProposedPageAction proposal, BatchSums& sums) {
  const auto refuse = [](std::uint8_t kind) { return std::unexpected(ActionPrepareRefusal{kind, 0}); };
  // Compares with what is left instead of adding first, because the 32-bit sum could wrap. If the
  // limit were 100 with 80 used, 20 would be left and a proposal of 21 would be refused. The min
  // keeps the subtraction from going below zero.
  if (proposal.settle_millis > kMaxBatchSettleMillis - std::min(sums.settle_millis, kMaxBatchSettleMillis)) {
    return refuse(kPrepareSettleTooLong);
  }
  sums.settle_millis += proposal.settle_millis;

  const PageActionKind kind = page_action_kind(proposal.action);
  auto bound = bind_target_place(observation, identities, page_action_target(proposal.action), kind);
  if (!bound) return std::unexpected(bound.error());
  // Only the target is moved out of bound further down; its place is plain indexes and is read
  // again by the select rules.
  const SemanticFrame& frame = observation.snapshot.frames[bound->place.frame];

  PreparedPageAction prepared{.kind = kind,
                              .key_or_direction = 0,
                              .amount = 0,
                              .fill_text = {},
                              .option = std::nullopt,
                              .target = std::move(bound->target),
                              .wait = proposal.wait,
                              .action_number = 0,
                              .invocation = observation.header.invocation,
                              .generation = observation.header.generation,
                              .settle_millis = proposal.settle_millis,
                              .verification = proposal.verification,
                              .effect = proposal.effect,
                              .position = 0};
  const BoundTarget& target = prepared.target;

  if (auto* fill = std::get_if<FillPayload>(&proposal.action)) {
    // Comes before the role test so that a password field is refused as a secret. Password isn't
    // among the roles accepted below, so the other order would report a mere misfit.
    if (target.role == SemanticRole::Password || target.sensitivity == Sensitivity::Secret) {
      return refuse(kPrepareSecretFill);
    }
    if (!role_is_any_of(target.role,
                  {SemanticRole::Textbox, SemanticRole::Searchbox, SemanticRole::Combobox, SemanticRole::Spinbutton})) {
      return refuse(kPrepareDoesNotFit);
    }
    // The field must currently hold text, though it may be empty. A missing, redacted, boolean or
    // ordinal value is refused, since it gives nothing to compare the filled text with.
    if (!std::holds_alternative<std::string>(target.value)) return refuse(kPrepareFillWithoutText);
    // Counts bytes, not characters, and adds up over the fills of the batch, so a short fill can
    // be refused because of earlier ones.
    sums.fill_bytes += fill->text.size();
    if (sums.fill_bytes > kMaxBatchFillBytes) return refuse(kPrepareFillTooLong);
    prepared.fill_text = std::move(fill->text);
  } else if (const auto* select = std::get_if<SelectPayload>(&proposal.action)) {
    if (!role_is_any_of(target.role, {SemanticRole::Combobox, SemanticRole::Listbox})) return refuse(kPrepareBadSelect);
    // The option has a ref of its own and goes through the same lookup and identity match as the
    // target. It is resolved without an operation bit, as the action is performed on the list and
    // not on the option.
    const auto option_place = find_ref_node(observation.snapshot, select->option);
    if (!option_place) return std::unexpected(ActionPrepareRefusal{kPrepareRefUnbound, 0});
    const SemanticFrame& option_frame = observation.snapshot.frames[option_place->frame];
    const auto option_identity = find_frame_identity(identities, option_frame);
    if (!option_identity) return std::unexpected(option_identity.error());
    const auto resolved = resolve_snapshot_ref(observation, select->option, **option_identity);
    if (!resolved) return std::unexpected(ActionPrepareRefusal{kPrepareRefUnbound, resolved.error()});
    // The same-frame test must come before the ancestor test, which uses the option's position as
    // an index into the target's frame. The option may sit at any depth below the target.
    if (option_frame.identity != target.identity || option_place->frame != bound->place.frame ||
        option_frame.nodes[option_place->node].role != SemanticRole::Option ||
        !is_node_ancestor(frame, option_place->node, bound->place.node)) {
      return refuse(kPrepareBadSelect);
    }
    prepared.option = make_bound_target(option_frame, option_place->node);
  } else if (const auto* press = std::get_if<PressPayload>(&proposal.action)) {
    // Press and scroll share this field; the action's kind tells whether it holds a key or a
    // direction.
    prepared.key_or_direction = static_cast<std::uint8_t>(press->key);
    if (!press_fits(*press, target.role, proposal.verification.kind())) return refuse(kPrepareDoesNotFit);
  } else if (const auto* scroll = std::get_if<ScrollPayload>(&proposal.action)) {
    prepared.key_or_direction = static_cast<std::uint8_t>(scroll->direction);
    prepared.amount = static_cast<std::uint8_t>(scroll->amount);
    // A button can only be scrolled into view; the other amounts are refused for it.
    if (scroll->amount != ScrollAmount::IntoView && target.role == SemanticRole::Button) {
      return refuse(kPrepareDoesNotFit);
    }
  }
  const VerificationKind verification = proposal.verification.kind();
  // The dialog key comes from an ancestor of the target, so a dialog node with no dialog around it
  // is refused here too.
  if (verification == VerificationKind::PageDialogClosed && !target.dialog_key) return refuse(kPrepareDoesNotFit);

  if (verification == VerificationKind::TargetState) {
    // A state that already has the desired value would make the verification pass without the
    // action doing anything. With states 0b100 and index 2 the current value is true, so desired 1
    // is refused and desired 0 goes on. Indexes from 8 up count as not set.
    const std::uint8_t state_index = proposal.verification.state();
    const bool current = state_index < 8 && ((target.states >> state_index) & 1) != 0;
    if (current == (proposal.verification.desired() != 0)) return refuse(kPrepareAlreadySatisfied);
  } else if (verification == VerificationKind::TargetValueMatchesInput && kind == PageActionKind::Fill) {
    // Uses the same loose comparison as value_matches_fill_text, so a field that differs from the
    // new text only in how its lines are broken counts as filled.
    if (value_matches_fill_text(target.value, prepared.fill_text)) return refuse(kPrepareAlreadySatisfied);
  } else if (verification == VerificationKind::TargetSelectionMatchesOption && prepared.option) {
    if ((prepared.option->states & kStateSelected) != 0) return refuse(kPrepareAlreadySatisfied);
  }
  return prepared;
}

// Only the kinds with parameters write more than the kind byte, and that byte comes first, so it
// says which bytes follow.
void write_wait(DigestWriter& writer, WaitCondition wait) {
  writer.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(wait.kind()) + 1));
  switch (wait.kind()) {
    case WaitKind::TargetState:
      writer.u8(static_cast<std::uint8_t>(wait.state() + 1));
      writer.u8(wait.desired());
      break;
    case WaitKind::Dialog:
      writer.u8(static_cast<std::uint8_t>(wait.state() + 1));
      break;
    case WaitKind::MutationQuiet:
      writer.u32(wait.quiet_millis());
      break;
    default:
      break;
  }
}

// By `VerificationKind`.
constexpr std::array<std::uint8_t, 11> kVerificationCodeBytes = {9, 10, 1, 2, 3, 4, 5, 6, 7, 8, 11};

void write_verification(DigestWriter& writer, ActionVerification verification) {
  const VerificationKind kind = verification.kind();
  // The code is looked up, not derived by adding 1: kind 0 writes 9, kind 2 writes 1 and kind 10
  // writes 11. The table must follow the enum if kinds are added or moved.
  writer.u8(kVerificationCodeBytes[static_cast<std::size_t>(kind)]);
  if (kind == VerificationKind::TargetState) {
    writer.u8(static_cast<std::uint8_t>(verification.state() + 1));
    writer.u8(verification.desired());
  } else if (kind == VerificationKind::Dialog) {
    writer.u8(static_cast<std::uint8_t>(verification.state() + 1));
  }
}

}  // namespace

// The variant's index is taken as the kind, so the payload alternatives must stay in the same
// order as PageActionKind.
PageActionKind page_action_kind(const PageActionPayload& action) { return static_cast<PageActionKind>(action.index()); }

std::uint16_t page_action_target(const PageActionPayload& action) {
  return std::visit([](const auto& payload) { return payload.target; }, action);
}

// Checks only how the parts fit together and needs no page, so success doesn't mean the target
// exists or suits the action; prepare_semantic_action decides that.
std::expected<ProposedPageAction, std::uint8_t> assemble_page_action(PageActionPayload action, ActionEffect effect,
                                                                     WaitCondition wait,
                                                                     ActionVerification verification,
                                                                     std::uint32_t settle_millis) {
  const auto kind = static_cast<std::size_t>(page_action_kind(action));
  if ((kVerificationsByKind[kind] & bit(verification.kind())) == 0) return std::unexpected(kActionDoesNotFit);
  if (!wait_fits(verification, wait, effect)) return std::unexpected(kActionDoesNotFit);
  // The quiet period has to fit into the settle time: 500 ms of quiet with 400 ms to settle is
  // refused, while 500 with 500 passes.
  if (wait.kind() == WaitKind::MutationQuiet && wait.quiet_millis() > settle_millis) {
    return std::unexpected(kActionDoesNotFit);
  }
  return ProposedPageAction{.action = std::move(action),
                            .wait = wait,
                            .settle_millis = settle_millis,
                            .verification = verification,
                            .effect = effect};
}

// Covers what the nodes say and how deep they lie, in node order. Refs, runtime keys and
// rectangles are left out, so two frames that differ only in those have the same digest.
ActionDigest frame_content_digest(const SemanticFrame& frame) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kFrameContentDigestTag);
    for (const SemanticNode& node : frame.nodes) {
      const auto role = static_cast<std::size_t>(node.role);
      writer.raw(role < kRoleDisplayNames.size() ? kRoleDisplayNames[role] : std::string_view{});
      writer.u8(node.depth);
      writer.optional_text(node.name);
      writer.optional_text(node.text);
      writer.optional_text(destination_text(node));
      write_content_value(writer, node.value);
      // The focus bit is cleared so that moving the focus alone doesn't count as a change of
      // content.
      writer.u8(static_cast<std::uint8_t>(node.states & ~kStateFocused));
    }
  });
}

// Writes into the caller's digest, with no tag of its own. The ids and counters are written
// without a count, which relies on their number being the same for each identity.
void hash_frame_identity(DigestWriter& writer, const PageContextIdentity& identity) {
  for (const Id128& id : identity.key.ids) writer.bare_id128(id);
  writer.u8(static_cast<std::uint8_t>(identity.key.kind + 1));
  for (const std::uint64_t counter : identity.key.counters) writer.u64(counter);
  writer.u64(identity.frame_number);
  writer.u64(identity.second_frame_number);
  writer.raw(identity.origin.href());
  writer.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(identity.trust) + 1));
}

std::expected<BoundTarget, ActionPrepareRefusal> bind_action_target(const SemanticObservation& observation,
                                                                    std::span<const PageContextIdentity> identities,
                                                                    std::uint16_t ref, PageActionKind kind) {
  auto bound = bind_target_place(observation, identities, ref, kind);
  if (!bound) return std::unexpected(bound.error());
  return std::move(bound->target);
}

// The frame number selects the identity and the full comparison then confirms it. The pointer
// refers into the caller's span. Frame numbers should be unique there, because the search ends at
// the first match.
std::expected<const PageContextIdentity*, ActionPrepareRefusal> find_frame_identity(
    std::span<const PageContextIdentity> identities, const SemanticFrame& frame) {
  for (const PageContextIdentity& identity : identities) {
    if (identity.frame_number != frame.identity.frame_number) continue;
    // The number matches but something else in the identity differs, so the search stops with
    // detail 1 instead of trying later entries. A frame number that isn't found has another
    // refusal kind.
    if (identity != frame.identity) return std::unexpected(ActionPrepareRefusal{kPrepareRefUnbound, 1});
    return &identity;
  }
  return std::unexpected(ActionPrepareRefusal{kPrepareFrameWithoutIdentity, 0});
}

// The position is used as an index without a check, so it must come from this same frame. The
// target copies what it needs from the node, and its guard digest takes in the parent's runtime
// key.
BoundTarget make_bound_target(const SemanticFrame& frame, std::size_t node_position) {
  const SemanticNode& node = frame.nodes[node_position];
  std::optional<std::uint64_t> parent_key{};
  std::optional<std::uint64_t> dialog_key{};
  // A parent index outside the frame is treated like no parent, leaving both keys absent.
  if (node.parent && *node.parent < frame.nodes.size()) {
    parent_key = frame.nodes[*node.parent].runtime_key;
    std::optional<std::uint16_t> at = node.parent;
    while (at && *at < frame.nodes.size()) {
      const SemanticNode& ancestor = frame.nodes[*at];
      // The walk goes upwards from the parent, so with nested dialogs the innermost one around the
      // node wins.
      if (ancestor.role == SemanticRole::Dialog) {
        dialog_key = ancestor.runtime_key;
        break;
      }
      // Parents always come earlier; the bound keeps a malformed frame from looping.
      if (ancestor.parent && *ancestor.parent >= *at) break;
      at = ancestor.parent;
    }
  }
  // The target counts as complete when the whole frame is, or when the node is marked so itself.
  return BoundTarget{.identity = frame.identity,
                     .guard_digest = target_guard_digest(node, parent_key),
                     .value = node.value,
                     .runtime_key = node.runtime_key,
                     .frame_generation = frame.generation,
                     .dialog_key = dialog_key,
                     .rect = node.rect,
                     .ref = node.ref,
                     .source = node.source,
                     .complete = frame.completeness == Completeness::Complete || node.field_complete == true,
                     .sensitivity = node.sensitivity,
                     .role = node.role,
                     .states = node.states,
                     .operations = node.operations};
}

// Covers what the node is and where it hangs: role, operations, source, parent and name among
// others. Value, states and rectangle are left out, so typing into a field or ticking a box keeps
// the guard unchanged, while a new name or parent changes it.
ActionDigest target_guard_digest(const SemanticNode& node, std::optional<std::uint64_t> parent_key) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kTargetGuardDigestTag);
    writer.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(node.role) + 1));
    // A missing heading level and a level of 0 write the same byte.
    writer.u8(node.heading_level.value_or(0));
    // Written only when present, so a node without a landmark adds no bytes at all; the marker
    // announces the extra byte.
    if (node.landmark != LandmarkKind::None) {
      writer.marker(0xFA);
      writer.u8(static_cast<std::uint8_t>(node.landmark));
    }
    writer.u8(node.operations);
    writer.u8(static_cast<std::uint8_t>(node.native_activation));
    writer.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(node.sensitivity) + 1));
    writer.u8(static_cast<std::uint8_t>(node.source + 1));
    writer.u64(parent_key.value_or(0));
    writer.optional_text(node.name);
  });
}

// A node isn't its own ancestor. Each step must go to a lower index, so the walk ends even if the
// parent links are damaged. If node 5 has parent 3 and node 3 has parent 0, both 3 and 0 are
// ancestors of 5, but 4 isn't.
bool is_node_ancestor(const SemanticFrame& frame, std::size_t node, std::size_t ancestor) {
  std::size_t at = node;
  while (at < frame.nodes.size()) {
    const auto& parent = frame.nodes[at].parent;
    if (!parent || *parent >= at) return false;
    if (*parent == ancestor) return true;
    at = *parent;
  }
  return false;
}

// Role and sensitivity are shifted up by 1, while operations and states are copied as they are.
// The value fields start as "no value", and at most one of them is filled in below.
RuntimeDescriptor runtime_descriptor_of_node(const SemanticNode& node) {
  RuntimeDescriptor descriptor{
      .activation = std::nullopt,
      .role = static_cast<std::uint8_t>(static_cast<std::uint8_t>(node.role) + 1),
      .operations = node.operations,
      .sensitivity = static_cast<std::uint8_t>(static_cast<std::uint8_t>(node.sensitivity) + 1),
      .states = node.states,
      .name = node.name,
      .value_kind = 0,
      .value_text = std::nullopt,
      .ordinal = 0,
      .boolean = false,
  };
  // Left absent for None, and write_runtime_descriptor then drops the key "a" altogether.
  if (node.native_activation != NativeActivation::None) {
    descriptor.activation = static_cast<std::uint8_t>(node.native_activation);
  }
  // A redacted value sets only its kind, so no text leaves through the descriptor. A node without
  // a value matches none of the branches and keeps kind 0.
  if (const auto* text = std::get_if<std::string>(&node.value)) {
    descriptor.value_kind = 1;
    descriptor.value_text = *text;
  } else if (std::holds_alternative<RedactedValue>(node.value)) {
    descriptor.value_kind = 2;
  } else if (const auto* flag = std::get_if<bool>(&node.value)) {
    descriptor.value_kind = 3;
    descriptor.boolean = *flag;
  } else if (const auto* ordinal = std::get_if<std::uint16_t>(&node.value)) {
    descriptor.value_kind = 4;
    descriptor.ordinal = *ordinal;
  }
  return descriptor;
}

// Absent texts are written as null, but an absent activation has no key. The "vo" and "vb" keys
// are present for all value kinds, so a reader must look at "vk" to know whether 0 or false means
// anything.
void write_runtime_descriptor(const RuntimeDescriptor& descriptor, json::Writer& writer) {
  const auto optional_text = [&](std::string_view key, const std::optional<std::string>& text) {
    writer.key(key);
    if (text) {
      writer.string(*text);
    } else {
      writer.null();
    }
  };
  writer.begin_object();
  if (descriptor.activation) {
    writer.key("a");
    writer.unsigned_integer(*descriptor.activation);
  }
  writer.key("r");
  writer.unsigned_integer(descriptor.role);
  writer.key("o");
  writer.unsigned_integer(descriptor.operations);
  writer.key("q");
  writer.unsigned_integer(descriptor.sensitivity);
  writer.key("s");
  writer.unsigned_integer(descriptor.states);
  optional_text("n", descriptor.name);
  writer.key("vk");
  writer.unsigned_integer(descriptor.value_kind);
  optional_text("vt", descriptor.value_text);
  writer.key("vo");
  writer.unsigned_integer(descriptor.ordinal);
  writer.key("vb");
  writer.boolean(descriptor.boolean);
  writer.end_object();
}

// Validates the batch and its identities as a whole before preparing single actions. The proposals
// are consumed, also when the result is a refusal.
std::expected<PreparedActionBatch, ActionPrepareRefusal> prepare_semantic_action(
    std::uint64_t action_number, const SemanticObservation& observation,
    std::span<const PageContextIdentity> identities, std::vector<ProposedPageAction> proposals) {
  const auto refuse = [](std::uint8_t kind) { return std::unexpected(ActionPrepareRefusal{kind, 0}); };
  if (proposals.empty()) return refuse(kPrepareEmptyBatch);
  if (proposals.size() > kMaxBatchActions) return refuse(kPrepareBatchTooLarge);

  const auto& frames = observation.snapshot.frames;
  // There must be as many identities as frames, which also refuses a snapshot without frames.
  if (identities.empty() || identities.size() > kMaxBatchIdentities || identities.size() != frames.size()) {
    return refuse(kPrepareIdentitiesDoNotFit);
  }
  bool has_top = false;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    if (identities[i].key != observation.header.context) return refuse(kPrepareIdentitiesDoNotFit);
    // Duplicate frame numbers are refused because find_frame_identity stops at the first match.
    // The pairwise search stays small, as the count was limited above.
    for (std::size_t j = 0; j < i; ++j) {
      if (identities[j].frame_number == identities[i].frame_number) return refuse(kPrepareIdentitiesDoNotFit);
    }
    has_top = has_top || identities[i].frame_number == kTopFrameNumber;
  }
  if (!has_top) return refuse(kPrepareIdentitiesDoNotFit);
  // Frames that no proposal touches are tested as well, so a single mismatched frame refuses the
  // batch.
  for (const SemanticFrame& frame : frames) {
    if (const auto found = find_frame_identity(identities, frame); !found) return std::unexpected(found.error());
  }

  const ActionEffect effect = proposals.front().effect;
  for (const ProposedPageAction& proposal : proposals) {
    if (proposal.effect != effect) return refuse(kPrepareMixedEffects);
  }
  // Several actions may go together only if they read or write locally. An action with another
  // effect has to be alone in its batch.
  if (proposals.size() > 1 && effect != ActionEffect::Read && effect != ActionEffect::LocalWrite) {
    return refuse(kPrepareConsequentialBatch);
  }

  PreparedActionBatch batch{.page = observation.header.context,
                            .fill_bytes = 0,
                            .action_number = action_number,
                            .invocation = observation.header.invocation,
                            .generation = observation.header.generation,
                            .actions = {},
                            .settle_millis = 0,
                            .effect = effect};
  batch.actions.reserve(proposals.size());
  BatchSums sums{};
  for (ProposedPageAction& proposal : proposals) {
    // The proposal is moved in, so it must not be read again after this call. Proposals are
    // handled in order, since the totals build up from one to the next.
    auto prepared = prepare_one(observation, identities, std::move(proposal), sums);
    if (!prepared) return std::unexpected(prepared.error());
    prepared->action_number = action_number;
    // Positions start at 1: the first action is prepared while the list is empty. The cast needs
    // the batch limit to stay at 255 or below.
    prepared->position = static_cast<std::uint8_t>(batch.actions.size() + 1);
    batch.actions.push_back(std::move(*prepared));
  }
  batch.fill_bytes = sums.fill_bytes;
  batch.settle_millis = sums.settle_millis;
  return batch;
}

// Texts must match exactly unless at least one contains a line break; then only their words are
// compared. "a\nb" equals "a b", but "a  b" doesn't equal "a b", because neither has a break.
bool texts_equal_for_fill(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto has_break = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
  if (!has_break(a) && !has_break(b)) return false;
  // Word by word without building either list: each side is walked to its next word, which must match.
  struct Words {
    std::string_view text;
    std::size_t pos = 0;
    bool valid = true;
    // The next word, or none at the end (or at a malformed byte, which marks the side invalid).
    std::optional<std::string_view> next() {
      std::optional<std::size_t> start{};
      while (pos < text.size()) {
        const std::size_t at = pos;
        const auto c = core::utf8::next(text, pos);
        if (!c) {
          valid = false;
          return std::nullopt;
        }
        if (core::utf8::is_white_space(*c)) {
          // By now pos is already past the white space, so the next call goes on behind it. White
          // space before a first word is skipped, because start isn't set yet.
          if (start) return text.substr(*start, at - *start);
        } else if (!start) {
          start = at;
        }
      }
      // The last word has no white space after it and ends with the text. The call after that
      // finds nothing left and reports the end.
      if (start) return text.substr(*start);
      return std::nullopt;
    }
  };
  Words left{a};
  Words right{b};
  while (true) {
    const auto l = left.next();
    const auto r = right.next();
    // Must come before the comparison: a malformed byte also yields no word, and two such sides
    // would otherwise look as if both had ended. Byte-identical texts were accepted earlier,
    // without decoding.
    if (!left.valid || !right.valid) return false;
    // One side ending before the other counts as a difference here, so reaching the next line with
    // no word means both ended together.
    if (l != r) return false;
    if (!l) return true;
  }
}

// Values other than text, redacted ones included, never match, not even an empty fill text.
bool value_matches_fill_text(const NodeValue& value, std::string_view fill_text) {
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && texts_equal_for_fill(*text, fill_text);
}

// Ties the action to its batch number, observation, frame identity and node, so the same click on
// another generation of the page has another digest. The kind byte is followed by that kind's own
// payload.
ActionDigest prepared_action_digest(const PreparedPageAction& action) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kPreparedActionDigestTag);
    writer.u64(action.action_number);
    writer.u64(action.invocation);
    writer.u64(action.generation);
    hash_frame_identity(writer, action.target.identity);
    writer.u8(action.position);
    writer.u64(action.target.runtime_key);
    writer.u64(action.target.frame_generation);
    writer.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(action.effect) + 1));
    write_wait(writer, action.wait);
    write_verification(writer, action.verification);
    writer.u32(action.settle_millis);
    switch (action.kind) {
      case PageActionKind::Click:
        writer.u8(1);
        break;
      case PageActionKind::Fill:
        writer.u8(2);
        writer.text(action.fill_text);
        break;
      case PageActionKind::Select:
        writer.u8(3);
        // The option is identified by its runtime key, with 0 standing for no option.
        writer.u64(action.option ? action.option->runtime_key : 0);
        break;
      case PageActionKind::Press:
        writer.u8(4);
        writer.u8(static_cast<std::uint8_t>(action.key_or_direction + 1));
        break;
      case PageActionKind::Scroll:
        writer.u8(5);
        writer.u8(static_cast<std::uint8_t>(action.key_or_direction + 1));
        writer.u8(static_cast<std::uint8_t>(action.amount + 1));
        break;
    }
  });
}

}  // namespace nomvel::agentic::observation
