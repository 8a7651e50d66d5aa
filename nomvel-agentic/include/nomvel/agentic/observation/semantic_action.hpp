#pragma once
// Page actions from proposal to the point where they can be approved and sent: the assembly rules that fix which
// outcome each action kind may promise and which wait can observe it, the content digest of a frame, the binding of
// a ref to the node it names (with the descriptor the page runtime checks the live element against), and the
// preparation of a whole batch against the acknowledged observation. Everything is pure and keeps no state; refusals
// are codes returned as values, and a refused batch is dropped whole, fill texts included.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/observation/semantic_action_batch_result.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::json {
class Writer;
}

namespace nomvel::agentic::observation {

class DigestWriter;

using PageActionKind = ActionKind;
using PressKey = wires::PressedKey;
using wires::ActionEffect;
using wires::ScrollAmount;
using wires::ScrollDirection;

// --- proposals ----------------------------------------------------------------------------------------------------

enum class WaitKind : std::uint8_t {
  Immediate,
  NavigationCommitted,
  DocumentReady,
  TargetState,
  UrlChanged,
  TitleChanged,
  Dialog,
  SemanticChange,
  MutationQuiet,
  ScrollPositionChanged,
};

// Packed so that it travels and compares as one word: byte 0 the condition, byte 1 its state (the state index of
// "target_state", the dialog state of "dialog"), byte 2 the desired value of "target_state", bits 32-63 the quiet
// time of "mutation_quiet".
struct WaitCondition {
  std::uint64_t bits = 0;

  static constexpr WaitCondition of(WaitKind kind) { return {static_cast<std::uint64_t>(kind)}; }
  static constexpr WaitCondition target_state(std::uint8_t state_index, bool present) {
    return {static_cast<std::uint64_t>(WaitKind::TargetState) | std::uint64_t{state_index} << 8 |
            std::uint64_t{present ? 1u : 0u} << 16};
  }
  static constexpr WaitCondition dialog(std::uint8_t state) {
    return {static_cast<std::uint64_t>(WaitKind::Dialog) | std::uint64_t{state} << 8};
  }
  static constexpr WaitCondition mutation_quiet(std::uint32_t millis) {
    return {static_cast<std::uint64_t>(WaitKind::MutationQuiet) | std::uint64_t{millis} << 32};
  }

  constexpr WaitKind kind() const { return static_cast<WaitKind>(bits & 0xFF); }
  constexpr std::uint8_t state() const { return static_cast<std::uint8_t>(bits >> 8); }
  constexpr std::uint8_t desired() const { return static_cast<std::uint8_t>(bits >> 16); }
  constexpr std::uint32_t quiet_millis() const { return static_cast<std::uint32_t>(bits >> 32); }
  friend bool operator==(const WaitCondition&, const WaitCondition&) = default;
};

// The verification's index, as the decided turn records it.
using VerificationKind = agent_protocol::PostconditionKind;

// Packed in 16 bits: the low byte is the desired value (0 or 1) of "target_state" and otherwise the verification's
// index plus 2; the high byte is the state index of "target_state" and the dialog state of "dialog".
struct ActionVerification {
  std::uint16_t bits = 0;

  static constexpr ActionVerification of(VerificationKind kind) {
    return {static_cast<std::uint16_t>(static_cast<std::uint8_t>(kind) + 2)};
  }
  static constexpr ActionVerification target_state(std::uint8_t state_index, bool present) {
    return {static_cast<std::uint16_t>(state_index << 8 | (present ? 1 : 0))};
  }
  static constexpr ActionVerification dialog(std::uint8_t state) {
    return {static_cast<std::uint16_t>(state << 8 | (static_cast<std::uint8_t>(VerificationKind::Dialog) + 2))};
  }

  constexpr VerificationKind kind() const {
    const auto low = static_cast<std::uint8_t>(bits & 0xFF);
    return low <= 1 ? VerificationKind::TargetState : static_cast<VerificationKind>(low - 2);
  }
  constexpr std::uint8_t state() const { return static_cast<std::uint8_t>(bits >> 8); }
  constexpr std::uint8_t desired() const { return static_cast<std::uint8_t>(bits & 0xFF); }
  friend bool operator==(const ActionVerification&, const ActionVerification&) = default;
};

struct ClickPayload {
  std::uint16_t target = 0;
  friend bool operator==(const ClickPayload&, const ClickPayload&) = default;
};
struct FillPayload {
  std::string text{};
  std::uint16_t target = 0;
  friend bool operator==(const FillPayload&, const FillPayload&) = default;
};
struct SelectPayload {
  std::uint16_t target = 0;
  std::uint16_t option = 0;
  friend bool operator==(const SelectPayload&, const SelectPayload&) = default;
};
struct PressPayload {
  std::uint16_t target = 0;
  PressKey key = PressKey::Enter;
  friend bool operator==(const PressPayload&, const PressPayload&) = default;
};
struct ScrollPayload {
  std::uint16_t target = 0;
  ScrollDirection direction = ScrollDirection::Down;
  ScrollAmount amount = ScrollAmount::Page;
  friend bool operator==(const ScrollPayload&, const ScrollPayload&) = default;
};
// The alternative's index is the `PageActionKind` code.
using PageActionPayload = std::variant<ClickPayload, FillPayload, SelectPayload, PressPayload, ScrollPayload>;

PageActionKind page_action_kind(const PageActionPayload& action);
// The ref of the node the action works on (for a select the list, not the option).
std::uint16_t page_action_target(const PageActionPayload& action);

struct ProposedPageAction {
  PageActionPayload action{};
  WaitCondition wait{};
  std::uint32_t settle_millis = 0;
  ActionVerification verification{};
  ActionEffect effect = ActionEffect::Read;
  friend bool operator==(const ProposedPageAction&, const ProposedPageAction&) = default;
};

inline constexpr std::uint8_t kActionDoesNotFit = 2;

// The proposal, or 2 when the kind may not claim the verification, the verification cannot be observed by the wait,
// or a quiet time passes the settle time. Refs are not looked at here.
std::expected<ProposedPageAction, std::uint8_t> assemble_page_action(PageActionPayload action, ActionEffect effect,
                                                                     WaitCondition wait,
                                                                     ActionVerification verification,
                                                                     std::uint32_t settle_millis);

// --- frame content ------------------------------------------------------------------------------------------------

// What a frame shows, blind to focus moves, refs, rectangles and everything else a re-observation may change
// without the page having changed.
ActionDigest frame_content_digest(const SemanticFrame& frame);
// Appends an identity without length prefixes: ids, kind + 1, counters, both frame numbers, the origin's bytes and
// trust + 1.
void hash_frame_identity(DigestWriter& writer, const PageContextIdentity& identity);

// --- bound targets ------------------------------------------------------------------------------------------------

// What an action kept of the node it was bound to, so that later steps can recognise the same node again.
struct BoundTarget {
  PageContextIdentity identity;
  ActionDigest guard_digest{};
  NodeValue value{};
  std::uint64_t runtime_key = 0;
  std::uint64_t frame_generation = 0;
  std::optional<std::uint64_t> dialog_key{};  // the nearest "dialog" ancestor's runtime key
  std::optional<NodeRect> rect{};
  std::uint16_t ref = 0;
  std::uint8_t source = kNodeSourcePage;
  bool complete = false;
  Sensitivity sensitivity = Sensitivity::Public;
  SemanticRole role = SemanticRole::Group;
  std::uint8_t states = 0;
  std::uint8_t operations = 0;
  friend bool operator==(const BoundTarget&, const BoundTarget&) = default;
};

// The kind of a preparation refusal; only kind 4 carries a detail (0 ref not in the snapshot, 1 it leads elsewhere,
// 2 the operation is not offered).
struct ActionPrepareRefusal {
  std::uint8_t kind = 0;
  std::uint8_t detail = 0;
  friend bool operator==(const ActionPrepareRefusal&, const ActionPrepareRefusal&) = default;
};

inline constexpr std::uint8_t kPrepareEmptyBatch = 0;
inline constexpr std::uint8_t kPrepareBatchTooLarge = 1;
inline constexpr std::uint8_t kPrepareIdentitiesDoNotFit = 2;
inline constexpr std::uint8_t kPrepareFrameWithoutIdentity = 3;
inline constexpr std::uint8_t kPrepareRefUnbound = 4;
inline constexpr std::uint8_t kPrepareSecretFill = 5;
inline constexpr std::uint8_t kPrepareBadSelect = 6;
inline constexpr std::uint8_t kPrepareFillWithoutText = 7;
inline constexpr std::uint8_t kPrepareAlreadySatisfied = 8;
inline constexpr std::uint8_t kPrepareDoesNotFit = 9;
inline constexpr std::uint8_t kPrepareFillTooLong = 12;
inline constexpr std::uint8_t kPrepareSettleTooLong = 13;
inline constexpr std::uint8_t kPrepareMixedEffects = 14;
inline constexpr std::uint8_t kPrepareConsequentialBatch = 15;

inline constexpr std::size_t kMaxBatchIdentities = 16;
inline constexpr std::uint32_t kMaxBatchSettleMillis = 60'000;
inline constexpr std::uint64_t kMaxBatchFillBytes = 16'384;

// Binds the first node carrying `ref` (frames and nodes in order) through its frame's identity and the ref and
// operation check: 4 with its detail, or 3.
std::expected<BoundTarget, ActionPrepareRefusal> bind_action_target(const SemanticObservation& observation,
                                                                    std::span<const PageContextIdentity> identities,
                                                                    std::uint16_t ref, PageActionKind kind);
// The first identity with the frame's number: 3 when there is none, 4 with detail 1 when it is not the frame's own.
std::expected<const PageContextIdentity*, ActionPrepareRefusal> find_frame_identity(
    std::span<const PageContextIdentity> identities, const SemanticFrame& frame);
BoundTarget make_bound_target(const SemanticFrame& frame, std::size_t node_position);
// Blind to states, value, text and rectangle, which the approval checks compare on their own.
ActionDigest target_guard_digest(const SemanticNode& node, std::optional<std::uint64_t> parent_key);
// Whether `ancestor` lies on the parent chain of `node`; a node is not its own ancestor.
bool is_node_ancestor(const SemanticFrame& frame, std::size_t node, std::size_t ancestor);

// What the page runtime must find unchanged on the live element before it acts.
struct RuntimeDescriptor {
  std::optional<std::uint8_t> activation{};  // "a": present when the native activation is not none
  std::uint8_t role = 1;                     // "r": role + 1
  std::uint8_t operations = 0;               // "o"
  std::uint8_t sensitivity = 1;              // "q": sensitivity + 1
  std::uint8_t states = 0;                   // "s"
  std::optional<std::string> name{};         // "n"
  std::uint8_t value_kind = 0;               // "vk": 0 none, 1 text, 2 redacted, 3 boolean, 4 ordinal
  std::optional<std::string> value_text{};   // "vt"
  std::uint16_t ordinal = 0;                 // "vo"
  bool boolean = false;                      // "vb"
  friend bool operator==(const RuntimeDescriptor&, const RuntimeDescriptor&) = default;
};

RuntimeDescriptor runtime_descriptor_of_node(const SemanticNode& node);
// One object, keys in the order the runtime reads them: "a" (when present), "r", "o", "q", "s", "n", "vk", "vt",
// "vo", "vb".
void write_runtime_descriptor(const RuntimeDescriptor& descriptor, json::Writer& writer);

// --- preparation --------------------------------------------------------------------------------------------------

struct PreparedPageAction {
  PageActionKind kind = PageActionKind::Click;
  std::uint8_t key_or_direction = 0;  // press: the key; scroll: the direction
  std::uint8_t amount = 0;            // scroll
  std::string fill_text{};
  std::optional<BoundTarget> option{};  // select
  BoundTarget target;
  WaitCondition wait{};
  std::uint64_t action_number = 0;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::uint32_t settle_millis = 0;
  ActionVerification verification{};
  ActionEffect effect = ActionEffect::Read;
  std::uint8_t position = 0;  // 1-based place in the batch
  friend bool operator==(const PreparedPageAction&, const PreparedPageAction&) = default;
};

struct PreparedActionBatch {
  PageContextKey page{};
  std::uint64_t fill_bytes = 0;
  std::uint64_t action_number = 0;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::vector<PreparedPageAction> actions{};
  std::uint32_t settle_millis = 0;
  ActionEffect effect = ActionEffect::Read;
  friend bool operator==(const PreparedActionBatch&, const PreparedActionBatch&) = default;
};

// Binds the proposals to the acknowledged observation with one identity per frame (in any order) and checks every
// rule that can be decided before anything runs. `action_number` is the caller's nonzero name of the batch.
std::expected<PreparedActionBatch, ActionPrepareRefusal> prepare_semantic_action(
    std::uint64_t action_number, const SemanticObservation& observation,
    std::span<const PageContextIdentity> identities, std::vector<ProposedPageAction> proposals);

// Byte-equal, or, when either holds a line break, equal word by word at Unicode white space.
bool texts_equal_for_fill(std::string_view a, std::string_view b);
// Only a text value can match.
bool value_matches_fill_text(const NodeValue& value, std::string_view fill_text);

ActionDigest prepared_action_digest(const PreparedPageAction& action);

}  // namespace nomvel::agentic::observation
