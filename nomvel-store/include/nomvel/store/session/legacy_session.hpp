#pragma once
// The session text of an older profile's `session` table, in either of its two older forms, as the current session:
// the version-2 form with identifiers as texts is tried first, the version-1 list of tabs second.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/core/session.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::store {

// Where a converted item stands: the essentials of a space (kind 0), or one of its sections (kind 1, section 0
// pinned, 1 today).
struct LegacyContainerKey {
  std::uint8_t kind = 0;
  std::uint8_t section = 0;  // meaningful for kind 1 only
  core::ids::SpaceId space;
  friend auto operator<=>(const LegacyContainerKey&, const LegacyContainerKey&) = default;
};

// One older item in the current model, checked whole: every identifier canonical (lower case refused), exactly one
// of `profile` and (`space`, `section`), a section of "pinned" or "today", exactly one of `folder` and `url`. A
// favourite goes to the essentials of `active_space` when that space belongs to its profile, else of the first
// space of `spaces` that does; a profile without a space fails. A tab gets its title (the empty text when absent)
// and zoom 1.0.
std::optional<core::BoundedItem> convert_legacy_item(const core::StoredItem& stored,
                                                     std::span<const core::BoundedSpace> spaces,
                                                     std::optional<core::ids::SpaceId> active_space);

// For each space in order: its essentials, its pinned section, its today section.
std::vector<LegacyContainerKey> list_space_containers(std::span<const core::BoundedSpace> spaces);
LegacyContainerKey legacy_container_of(const core::BoundedPlacement& placement);

// A converted item with a fresh identifier and the batch value its caller gave the whole batch.
struct RekeyedLegacyItem {
  core::BoundedItem item;
  core::Ulid batch;
  friend bool operator==(const RekeyedLegacyItem&, const RekeyedLegacyItem&) = default;
};

// Gives every item, in order, a new time-ordered identifier. A parent listed earlier (or the item itself) is
// replaced by its new identifier; a parent listed later, or not at all, keeps its old one.
std::vector<RekeyedLegacyItem> rekey_converted_items(std::vector<core::BoundedItem> items, core::Ulid batch);

// Nothing when the text fails the bounded JSON check, reads as neither form, or converts to no session: a
// version-2 record that reads but breaks a conversion rule is not tried as a version-1 one. The session is taken
// only when it equals its own canonical form.
std::optional<core::BoundedSessionState> decode_legacy_session(std::string_view text);

// The conversions alone, for a record already read.
std::optional<core::BoundedSessionState> convert_stored_session(const core::StoredSession& stored);
std::optional<core::BoundedSessionState> convert_v1_session(const core::V1Session& stored);

}  // namespace nomvel::store
