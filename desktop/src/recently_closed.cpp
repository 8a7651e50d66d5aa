/*
 * Keeps a list of recently closed tabs for each window and builds a native submenu from it. Closed
 * tab records are turned into labelled entries and stored whole; the menu builder later takes a
 * shared, unchanging list. One mutex guards the map, and a stored list is replaced, not edited, so
 * a reader keeps what it took.
 */
#include "nomvel/desktop/recently_closed.hpp"

#include "nomvel/core/utf8.hpp"

namespace nomvel::desktop {

void RecentlyClosedCache::store(std::uint64_t window, RecentlyClosedList entries) {
  std::lock_guard lock(mutex_);
  auto& slot = lists_[window];
  // The slot is null on a window's first store. An equal list leaves the present pointer in place.
  if (slot && *slot == entries) return;
  slot = std::make_shared<const RecentlyClosedList>(std::move(entries));
}

void RecentlyClosedCache::forget(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  lists_.erase(window);
}

std::shared_ptr<const RecentlyClosedList> RecentlyClosedCache::list(std::uint64_t window) const {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = lists_.find(window); found != lists_.end()) return found->second;
  }
  // A window with no list gets an empty one, not null, so callers can dereference the result
  // unchecked.
  return std::make_shared<const RecentlyClosedList>();
}

RecentlyClosedCache& process_recently_closed_cache() {
  static RecentlyClosedCache cache;
  return cache;
}

void store_recently_closed(RecentlyClosedCache& cache, const NativeMenuLabel& label, std::uint64_t window,
                           const std::vector<core::BoundedClosedTab>& records) {
  RecentlyClosedList entries;
  entries.reserve(records.size());
  for (const core::BoundedClosedTab& record : records) {
    // An entry's id is its session id, which the reopen item needs, so a record without one is
    // left out.
    if (!record.session_id) continue;
    const std::string_view title = core::utf8::trim_white_space(record.title);
    // A title of nothing but white space trims to empty, and the address is shown in its place.
    entries.push_back({record.session_id->to_string(), label(title.empty() ? std::string_view(record.url) : title)});
  }
  cache.store(window, std::move(entries));
}

std::expected<NativeSubmenu, std::string> build_recently_closed_submenu(NativeMenuHost& host,
                                                                        const RecentlyClosedCache& cache,
                                                                        std::uint64_t panel_host_window) {
  // A copy: the cache's lock is not held while the host builds items.
  const std::shared_ptr<const RecentlyClosedList> entries = cache.list(panel_host_window);
  NativeSubmenu menu{host.localize_native_text(kRecentlyClosedTitle), std::string(kRecentlyClosedMenuId), {},
                     !entries->empty()};
  for (const RecentlyClosedEntry& entry : *entries) {
    auto item = host.make_menu_item(NativeMenuItem{std::string(kReopenItemPrefix) + entry.id, entry.label, true, std::nullopt});
    // One item that cannot be made abandons the whole submenu and passes the host's error on.
    if (!item) return std::unexpected(std::move(item).error());
    menu.items.push_back(std::move(*item));
  }
  return menu;
}

}  // namespace nomvel::desktop
