#pragma once
// Toolbar actions of extensions: the state an extension host page reports for one action (title, badge, icon,
// popup, enabled), and the lists of states the engine host publishes together.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/core/extensions/shared_text.hpp"

namespace nomvel::core::extensions {

inline constexpr std::size_t kMaxActionTitleBytes = 256;
inline constexpr std::size_t kMaxActionBadgeBytes = 64;
inline constexpr std::size_t kActionIconBytes = 4096;  // 32 by 32 RGBA pixels
inline constexpr std::size_t kMaxActionListStates = 64;

inline constexpr std::size_t kActionOwnerBytes = 48;
inline constexpr std::size_t kActionOwnerKeyBytes = 16;  // the owner record's first bytes: whose actions
inline constexpr std::size_t kActionTargetBytes = 24;    // the next bytes: where one action shows

using ActionIcon = std::array<std::uint8_t, kActionIconBytes>;
using SharedActionIcon = std::shared_ptr<const ActionIcon>;
using ActionOwnerKey = std::array<std::uint8_t, kActionOwnerKeyBytes>;
using ActionListWords = std::array<std::uint64_t, 2>;

// Whose action a state is and where it shows, as the engine host gives it; compared as given.
struct ExtensionActionKey {
  std::array<std::uint64_t, 2> kind{};
  ActionListWords list{};
  std::array<std::uint8_t, kActionOwnerBytes> owner{};

  friend bool operator==(const ExtensionActionKey&, const ExtensionActionKey&) = default;
};

// Why a toolbar gesture (a click on an action, its popup, a refresh of the actions) could not complete; the order
// is fixed: the byte travels in the engine's outcome events and the chrome reads its snake-case name.
enum class ExtensionActionFailure : std::uint8_t {
  InvalidRequest,
  RuntimeUnavailable,
  RuntimeSuperseded,
  TabUnavailable,
  TabDiscarded,
  ActionUnavailable,
  ActionDisabled,
  CapacityExceeded,
  PopupUnavailable,
  PopupCapacityExceeded,
  NativeAdmissionFailed,
  ShuttingDown,
  UnsupportedPlatform,
};

// The order is fixed.
enum class ExtensionActionError : std::uint8_t { InvalidTitle, InvalidBadge, InvalidIcon, MissingBadge };

struct ExtensionActionState {
  ExtensionActionKey key;
  SharedText title;       // never null; at most 256 bytes, no control character
  SharedText badge;       // never null; at most 64 bytes, no control character
  SharedActionIcon icon;  // null when the action has no icon
  std::uint64_t revision = 1;
  bool enabled = false;
  bool has_popup = false;
  bool badge_required = false;  // the engine host leaves it false
};

// The host page cuts title and badge before sending; anything longer, or a control character, is refused here.
std::expected<ExtensionActionState, ExtensionActionError> build_extension_action_state(
    const ExtensionActionKey& key, std::uint64_t revision, std::string_view title, std::string_view badge,
    SharedActionIcon icon, bool enabled, bool has_popup, bool badge_required);

// Equal in everything but the revision; icons byte by byte. The engine host keeps its previous state (and revision)
// when a reported state equals it.
bool extension_action_state_equals(const ExtensionActionState& a, const ExtensionActionState& b);

// Exactly 4,096 bytes, else `InvalidIcon`.
std::expected<SharedActionIcon, ExtensionActionError> shared_action_icon(std::span<const std::uint8_t> bytes);

enum class ExtensionActionListError : std::uint8_t { TooManyStates, OtherOwner, OtherList, MissingKind, SameTarget };

struct ExtensionActionList {
  ActionOwnerKey owner_key{};
  ActionListWords list{};
  std::vector<ExtensionActionState> states;  // at most 64, one per target
};

// Refuses more than 64 states, a state of another owner key or other list words, a state whose kind words are both
// zero, and a second state for a target already listed.
std::expected<ExtensionActionList, ExtensionActionListError> build_extension_action_list(
    const ActionOwnerKey& owner_key, const ActionListWords& list, std::vector<ExtensionActionState> states);

}  // namespace nomvel::core::extensions
