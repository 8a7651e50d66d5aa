/*
 * Builds and compares the states of extension actions, and gathers them into a list for one owner.
 * Text and icon bytes are checked for size before they are copied into shared, immutable storage.
 * The list builder then checks how the states relate to each other and to the owner. Failures come
 * back as error values, and the first failing check decides which one.
 */
#include "nomvel/core/extensions/actions.hpp"

#include <algorithm>
#include <cstring>

#include "control_text.hpp"

namespace nomvel::core::extensions {
namespace {

// At most `limit` bytes of valid UTF-8 without a control character.
bool is_action_text(std::string_view text, std::size_t limit) {
  return text.size() <= limit && !detail::has_control_or_malformed(text);
}

// Equal pointers settle it without reading the text. A null text equals only another null, not an
// empty string.
bool same_text(const SharedText& a, const SharedText& b) { return a == b || (a && b && *a == *b); }

bool same_icon(const SharedActionIcon& a, const SharedActionIcon& b) { return a == b || (a && b && *a == *b); }

// Compares only the leading part of the key's owner bytes; the target bytes that follow are left
// to same_target.
bool same_owner_key(const ExtensionActionKey& key, const ActionOwnerKey& owner_key) {
  return std::equal(owner_key.begin(), owner_key.end(), key.owner.begin());
}

bool same_target(const ExtensionActionKey& a, const ExtensionActionKey& b) {
  const auto target = a.owner.begin() + kActionOwnerKeyBytes;
  return std::equal(target, target + kActionTargetBytes, b.owner.begin() + kActionOwnerKeyBytes);
}

}  // namespace

std::expected<ExtensionActionState, ExtensionActionError> build_extension_action_state(
    const ExtensionActionKey& key, std::uint64_t revision, std::string_view title, std::string_view badge,
    SharedActionIcon icon, bool enabled, bool has_popup, bool badge_required) {
  if (!is_action_text(title, kMaxActionTitleBytes)) return std::unexpected(ExtensionActionError::InvalidTitle);
  if (!is_action_text(badge, kMaxActionBadgeBytes)) return std::unexpected(ExtensionActionError::InvalidBadge);
  if (badge_required && badge.empty()) return std::unexpected(ExtensionActionError::MissingBadge);
  // Title and badge are copied, so the views need not outlive the call. Equal texts from two calls
  // therefore sit behind different pointers.
  return ExtensionActionState{key,
                              std::make_shared<const std::string>(title),
                              std::make_shared<const std::string>(badge),
                              std::move(icon),
                              revision,
                              enabled,
                              has_popup,
                              badge_required};
}

// The revision is left out on purpose of the comparison: two states that differ only in revision
// count as equal.
bool extension_action_state_equals(const ExtensionActionState& a, const ExtensionActionState& b) {
  return a.key == b.key && same_text(a.title, b.title) && same_text(a.badge, b.badge) && same_icon(a.icon, b.icon) &&
         a.enabled == b.enabled && a.has_popup == b.has_popup && a.badge_required == b.badge_required;
}

std::expected<SharedActionIcon, ExtensionActionError> shared_action_icon(std::span<const std::uint8_t> bytes) {
  // The exact size is required because the copy below reads a fixed number of bytes whatever the
  // span holds.
  if (bytes.size() != kActionIconBytes) return std::unexpected(ExtensionActionError::InvalidIcon);
  auto icon = std::make_shared<ActionIcon>();
  std::memcpy(icon->data(), bytes.data(), kActionIconBytes);
  return icon;
}

std::expected<ExtensionActionList, ExtensionActionListError> build_extension_action_list(
    const ActionOwnerKey& owner_key, const ActionListWords& list, std::vector<ExtensionActionState> states) {
  using Error = ExtensionActionListError;
  if (states.size() > kMaxActionListStates) return std::unexpected(Error::TooManyStates);
  // Each state is compared with those before it, so three states need 0 + 1 + 2 target
  // comparisons. The size limit above keeps this quadratic walk bounded.
  for (auto it = states.begin(); it != states.end(); ++it) {
    if (!same_owner_key(it->key, owner_key)) return std::unexpected(Error::OtherOwner);
    if (it->key.list != list) return std::unexpected(Error::OtherList);
    if (it->key.kind[0] == 0 && it->key.kind[1] == 0) return std::unexpected(Error::MissingKind);
    if (std::any_of(states.begin(), it, [&](const ExtensionActionState& s) { return same_target(s.key, it->key); }))
      return std::unexpected(Error::SameTarget);
  }
  return ExtensionActionList{owner_key, list, std::move(states)};
}

}  // namespace nomvel::core::extensions
