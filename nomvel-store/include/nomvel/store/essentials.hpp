#pragma once
// The essentials pass a session load applies to the stored item list: a profile's favourites are kept in one
// space and shared by all its spaces, so every other space of the profile gets its own copies of them; and every
// item stands grouped by space, in the order Favorites, Pinned, Today, with items of unknown spaces at the end.

#include <functional>
#include <map>
#include <span>
#include <vector>

#include "nomvel/core/ids.hpp"

namespace nomvel::core {
struct BoundedItem;
struct BoundedProfile;
struct BoundedSpace;
}  // namespace nomvel::core

namespace nomvel::store {

// Profile -> the space whose favourites it shares. Ordered by the profile id's 128-bit value, the order in which
// the pass visits the profiles.
using SharedFavorites = std::map<core::ids::ProfileId, core::ids::SpaceId>;

// The map of an authoritative load: for each profile, the first of its spaces in list order (none without spaces).
SharedFavorites essentials_map(std::span<const core::BoundedProfile> profiles,
                               std::span<const core::BoundedSpace> spaces);

// Never fails and never yields more than 1,024 items. A profile whose copies would not fit in what is left of the
// 1,024 items is passed over whole, and its spaces keep their own favourites. `fresh_item_id` makes the copies'
// identifiers (from the current time, unless a test injects its own).
std::vector<core::BoundedItem> apply_session_essentials(std::vector<core::BoundedItem> items,
                                                        std::span<const core::BoundedSpace> spaces,
                                                        const SharedFavorites& shared,
                                                        const std::function<core::ids::ItemId()>& fresh_item_id);
std::vector<core::BoundedItem> apply_session_essentials(std::vector<core::BoundedItem> items,
                                                        std::span<const core::BoundedSpace> spaces,
                                                        const SharedFavorites& shared);

}  // namespace nomvel::store
