#pragma once
// The session of an older store, kept in each profile's own database (its spaces, items and focus row), converted
// into the current session model the first time the authoritative session is loaded.

#include <cstddef>

#include "nomvel/core/session.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::int64_t kCompatibilitySplitsReadLimit = 262'144;

// Appends one profile's spaces and items to `session`, within the room left for spaces and items; only the last
// used profile's focus row (active space, active item, split view) counts. Failures begin "compatibility".
StoreResult<void> convert_compatibility_session(StoreHubState& hub, core::ids::ProfileId profile, bool last_profile,
                                                core::BoundedSessionState& session, std::size_t space_room,
                                                std::size_t item_room);

// Regroups the items space by space in the order of the spaces (favourites, pinned, today), each group keeping its
// order; false when an item stands in no space of the session.
bool group_items_by_space(core::BoundedSessionState& session);

}  // namespace nomvel::store
