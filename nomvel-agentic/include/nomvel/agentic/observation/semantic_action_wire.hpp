#pragma once
// What crosses to the page runtime for one action and back: the action command, written from an approved action as
// one line of compact JSON under the safe-integer rule, the verdict read from the runtime's short reply (a fault word
// after "E2:" or an evidence record of where and how the action was carried out), and the gate every text a model
// wants typed into a page passes first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_approval.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxActionCommandBytes = 17'707;
inline constexpr std::size_t kMaxActionReplyBytes = 512;
inline constexpr std::uint32_t kMaxQuietCeilingMillis = 1'500;
// `ActionToSend::press_key` when there is no key to press.
inline constexpr std::uint8_t kNoPressKey = 14;

inline constexpr std::uint8_t kActionCommandNumberUnsafe = 0;
inline constexpr std::uint8_t kActionCommandEmptyRect = 1;
inline constexpr std::uint8_t kActionCommandOptionMisplaced = 2;
inline constexpr std::uint8_t kActionCommandTooLong = 3;

// A prepared action completed with what the page needs to find and check the element.
struct ActionToSend {
  PageContextIdentity identity;
  std::uint64_t action_number = 0;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::uint64_t target_key = 0;
  SemanticRole role = SemanticRole::Group;
  PageActionKind kind = PageActionKind::Click;
  std::string fill_text{};
  std::uint64_t option_key = 0;
  std::optional<RuntimeDescriptor> option_descriptor{};
  std::uint8_t press_key = kNoPressKey;
  ScrollDirection direction = ScrollDirection::Down;
  ScrollAmount amount = ScrollAmount::Page;
  RuntimeDescriptor target_descriptor{};
  NodeRect expected_rect{};
  std::optional<ApprovalProof> proof{};  // with the target's nonce and both keys
  bool dialog_watch = false;
  bool quiet = false;
  std::uint64_t settle_from = 0;  // the two bounds of the settle window, in milliseconds
  std::uint64_t settle_until = 0;
};

// The approved action as the command sends it: its numbers, target and data, the descriptors and rectangle the
// approval saw, and the proof when the page gave one.
ActionToSend action_to_send(const PreparedApproval& approval, bool dialog_watch, bool quiet, std::uint64_t settle_from,
                            std::uint64_t settle_until);

struct PendingAction {
  PageContextIdentity identity;
  std::uint64_t action_number = 0;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::string command{};
  friend bool operator==(const PendingAction&, const PendingAction&) = default;
};

// Refusals: 0 a number above 2^53 - 1, 1 an empty expected rectangle, 2 an option descriptor on anything but a
// select or a select without one, 3 a text that cannot be written or a command past 17,707 bytes.
std::expected<PendingAction, std::uint8_t> encode_action_request(const ActionToSend& action);

enum class ActionBackend : std::uint8_t { FixedSemanticRecipe, PageWorldCompatibilityFill, EngineNativeInput };
enum class ActionReadiness : std::uint8_t { Visible, Form, Scroll };

struct RuntimeActionEvidence {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t vw = 0;
  std::uint32_t vh = 0;
  std::int32_t px = 0;
  std::int32_t py = 0;
  std::int32_t d = 0;
  ActionBackend backend = ActionBackend::FixedSemanticRecipe;
  ActionReadiness readiness = ActionReadiness::Visible;
  friend bool operator==(const RuntimeActionEvidence&, const RuntimeActionEvidence&) = default;
};

// The runtime's fault codes 0..39 (by their "E2:" word), or the reader's own: 40 too long, 42 an unknown fault word,
// 43 neither a fault nor an evidence record, 44 evidence of another version or command, 45 a number out of range.
using ActionVerdict = std::variant<RuntimeActionEvidence, std::uint8_t>;
inline constexpr std::uint8_t kVerdictTooLong = 40;
inline constexpr std::uint8_t kVerdictUnknownFault = 42;
inline constexpr std::uint8_t kVerdictUnreadable = 43;
inline constexpr std::uint8_t kVerdictOtherCommand = 44;
inline constexpr std::uint8_t kVerdictOutOfRange = 45;

ActionVerdict action_verdict_from_relay(const PendingAction& pending, std::string_view reply);
// The code of an "E2:" fault word, compared whole; none for any other word.
std::optional<std::uint8_t> action_fault_code(std::string_view word);
// Whether a fault code says the action reached the page though its outcome was not confirmed (an "applied_" word):
// such an action must not be retried as if it had never run.
bool action_fault_applied(std::uint8_t code);

inline constexpr std::size_t kMaxModelSafeTextBytes = 4'096;
// The text unchanged, or 0 past 4,096 bytes, 1 for an excluded character (controls but tab and line feed, soft
// hyphen, invisible formatting and tag characters), 2 for a private-key block.
std::expected<std::string, std::uint8_t> is_model_safe_text(std::string text);

}  // namespace nomvel::agentic::observation
