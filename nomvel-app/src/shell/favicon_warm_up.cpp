/*
 * Fills the icon cache for a space from the store in one read, before its icons are asked for one
 * by one. warm_favicons gathers keys from the tabs, records the request and queues the read;
 * take_warm_up_result accepts the rows only if they match that record. There is one record, so a
 * newer warm-up makes the older answer void. Afterwards the icons of the space's favorites are
 * requested in the usual way, which can lead to probes for those still missing.
 */
#include "nomvel/app/shell/favicon_warm_up.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/selection.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/stored_icons.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

namespace favicon_warm_up {

// The addresses of the tabs under the roots, depth first with a stack of its own, a folder before what it holds;
// stops when `visit` answers false.
template <class Visit>
void visit_tab_urls(const core::ItemsTable& items, std::span<const ItemId> roots, Visit&& visit) {
  // The stack is filled in reverse so that the first item comes off first: roots A, B are stored
  // as B, A, and A is visited before B. Children are pushed the same way.
  std::vector<ItemId> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const ItemId id = stack.back();
    stack.pop_back();
    if (const core::Tab* tab = core::items_tab(items, id)) {
      if (tab->url && !visit(*tab->url)) return;
      continue;
    }
    const auto children = core::items_children(items, id);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

// Gathers keys over several spaces. The seen set is shared by origins and pages, so a key is
// listed once, however many tabs or spaces have it.
struct KeyWalk {
  const core::ItemsTable& items;
  std::set<std::string> seen;
  std::vector<std::string> origins;
  std::vector<std::string> pages;

  // Only origins count here; pages may run past the limit and are cut in warm_up_keys.
  bool full() const { return origins.size() >= kWarmUpKeyLimit; }

  void walk_space(SpaceId space) {
    // The order is a ranking: when the limit is reached, favorites have been served before pinned
    // tabs, and those before today's.
    const core::ItemPlacement placements[] = {core::ItemPlacement::favorites(space),
                                              core::ItemPlacement::in_space(space, core::ItemSection::Pinned),
                                              core::ItemPlacement::in_space(space, core::ItemSection::Today)};
    for (const auto& placement : placements) {
      visit_tab_urls(items, core::items_root_children(items, placement), [&](const url::Url& url) {
        // Returning false ends only the current placement, so the next one needs this check before
        // it adds anything.
        if (full()) return false;
        collect_icon_keys(url, seen, origins, pages);
        return !full();
      });
    }
  }
};

bool space_is_profiles(const ShellState& state, ProfileId profile, SpaceId space) {
  const core::Space* record = core::space_list_get(state.tables.spaces, space);
  return record != nullptr && record->profile == profile;
}

std::vector<std::string> favorite_urls(const ShellState& state, SpaceId space) {
  std::vector<std::string> urls;
  const auto& items = state.tables.items;
  visit_tab_urls(items, core::items_root_children(items, core::ItemPlacement::favorites(space)),
                 [&](const url::Url& url) {
                   urls.emplace_back(url.href());
                   return true;
                 });
  return urls;
}

}  // namespace favicon_warm_up

void collect_icon_keys(const url::Url& url, std::set<std::string>& seen, std::vector<std::string>& origins,
                       std::vector<std::string>& pages) {
  auto origin = http_origin_text(url);
  if (!origin) return;
  auto page = core::origin_key_of_url(url);
  if (seen.insert(*origin).second) origins.push_back(std::move(*origin));
  if (page && seen.insert(*page).second) pages.push_back(std::move(*page));
}

// The given space is walked first, so the profile's other spaces only get the room it leaves.
// Origins go before pages: with a limit of 3, two origins and two pages would give both origins
// and the first page.
std::vector<std::string> warm_up_keys(const ShellState& state, ProfileId profile, SpaceId space) {
  favicon_warm_up::KeyWalk walk{state.tables.items, {}, {}, {}};
  walk.walk_space(space);
  for (const SpaceId other : core::space_list_of_profile(state.tables.spaces, profile)) {
    if (other != space && !walk.full()) walk.walk_space(other);
  }
  std::vector<std::string> keys = std::move(walk.origins);
  if (keys.size() > kWarmUpKeyLimit) keys.resize(kWarmUpKeyLimit);
  for (auto& page : walk.pages) {
    if (keys.size() >= kWarmUpKeyLimit) break;
    keys.push_back(std::move(page));
  }
  return keys;
}

void warm_favicons(ShellState& state, ProfileId profile, SpaceId space) {
  if (!favicon_warm_up::space_is_profiles(state, profile, space)) return;
  auto keys = warm_up_keys(state, profile, space);
  if (keys.empty()) return;
  auto& favicons = state.favicons;
  const std::uint64_t read =
      ++favicons.warm_up_counter == 0 ? ++favicons.warm_up_counter : favicons.warm_up_counter;
  // The record keeps its own copy of the keys, made before the job below takes the originals.
  favicons.warm_up = FaviconWarmUp{read, profile, space, keys};
  StoreReadJob job = [read, profile, space, keys = std::move(keys)](AppStorePort& store) mutable -> StoreReadOutput {
    ShellMessage result(kStoreReadResult);
    result.set_word(16, kWarmUpResult).set_word(24, read);
    // The rows are read before the keys are moved into the result, since the read still needs
    // them.
    auto rows = read_scope_icons(store, profile, keys);
    result.attach(32, WarmUpRasters{profile, space, std::move(keys), std::move(rows)});
    return StoreReadOutput(std::move(result));
  };
  if (!state.read_lanes || !queue_store_read_job(*state.read_lanes, StoreReadKind::icon_batch, std::move(job))) {
    // No answer will come for a read that was not queued, so the record is withdrawn.
    favicons.warm_up.reset();
  }
}

// False means that the message is of another kind and is still intact. True means that it was
// consumed, even if its content was dropped.
bool take_warm_up_result(ShellState& state, FaviconCache& cache, ShellMessage& message) {
  if (message.kind() != kStoreReadResult || message.word(16) != kWarmUpResult) return false;
  auto& recorded = state.favicons.warm_up;
  auto result = message.detach<WarmUpRasters>(32);
  // A mismatch leaves the record in place, because it may belong to a newer read whose answer is
  // still to come. The space is checked again, as it may have been removed or changed profile
  // during the read.
  if (!result || !recorded || recorded->read != message.word(24) || recorded->profile != result->profile ||
      recorded->space != result->space || result->keys.size() > kWarmUpKeyLimit || result->keys != recorded->keys ||
      !favicon_warm_up::space_is_profiles(state, result->profile, result->space)) {
    return true;
  }
  const FaviconWarmUp warm_up = std::move(*recorded);
  recorded.reset();
  const std::set<std::string> requested(warm_up.keys.begin(), warm_up.keys.end());
  std::set<std::string> seen;
  bool inserted = false;
  const std::size_t rows = std::min(result->rows.size(), kWarmUpKeyLimit);
  for (std::size_t i = 0; i < rows; ++i) {
    const StoredPageIcon& row = result->rows[i];
    // Rows that were not asked for are skipped, and of several rows for one key the first is used.
    if (!requested.contains(row.page) || !seen.insert(row.page).second) continue;
    // The call stands before the "or" so that it runs for later rows too, after one has been
    // adopted.
    inserted = cache.adopt_stored_raster(warm_up.profile, row.page, row.icon) || inserted;
  }
  if (inserted) project_shell_views(state, cache);
  // This runs after the rows are adopted, so the lookups can already find them and fewer icons
  // need to be fetched.
  request_site_icons(state, cache, IconSurface::Chrome, warm_up.profile,
                     favicon_warm_up::favorite_urls(state, warm_up.space));
  return true;
}

}  // namespace nomvel::app
