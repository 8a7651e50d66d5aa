#include "nomvel/app/shell/lookups.hpp"

#include <algorithm>
#include <ranges>

#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/spaces.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"

namespace nomvel::app {

namespace {

// The profile's entries that can be asked back, newest first, up to `limit`.
template <class Visit>
void visit_closed_tabs_of_profile(const ClosedTabList& list, core::ids::ProfileId profile, std::size_t limit,
                                  Visit&& visit) {
  std::size_t taken = 0;
  for (auto entry = list.rbegin(); entry != list.rend() && taken < limit; ++entry) {
    if (entry->profile != profile || !entry->session_id) continue;
    visit(*entry);
    ++taken;
  }
}

template <class Rows, class Url>
std::vector<std::string> lookups_probe_origins(const Rows& rows, core::ids::ProfileId profile,
                                               const KnownFaviconOrigin& known, std::set<std::string>& seen,
                                               Url&& url_of) {
  std::vector<std::string> origins;
  for (const auto& row : rows) {
    const std::optional<std::string_view> text = url_of(row);
    if (!text) continue;
    auto origin = https_origin_of_url_text(*text);
    if (!origin || (known && known(profile, *origin)) || !seen.insert(*origin).second) continue;
    origins.push_back(std::move(*origin));
  }
  return origins;
}

template <class Store>
std::optional<core::ids::SpaceId> lookups_fresh_space(const FreshIdMint& mint, Store&& store) {
  for (std::size_t attempt = 0; attempt < kSpaceIdAttempts; ++attempt) {
    const core::ids::SpaceId id(mint ? mint() : fresh_time_ordered_id());
    if (store(id)) return id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> pick_window_after_close(const ShellWindows& windows, std::uint64_t closing,
                                                     core::ids::ProfileId profile,
                                                     std::optional<std::uint64_t> referred,
                                                     const std::function<bool(std::uint64_t)>& ordinary,
                                                     std::span<const std::uint64_t> tab_windows) {
  const auto passes = [&](std::uint64_t window) {
    if (window == closing) return false;
    const auto record = windows.records.find(window);
    if (record == windows.records.end() || (ordinary && !ordinary(window))) return false;
    return record->second.profile == profile && std::ranges::find(tab_windows, window) == tab_windows.end();
  };
  if (referred && passes(*referred)) return referred;
  for (const std::uint64_t window : windows.order) {
    if (passes(window)) return window;
  }
  return std::nullopt;
}

ipc::ClosedTabView closed_tab_view(const core::BoundedClosedTab& entry) {
  return {entry.session_id ? entry.session_id->to_string() : std::string(), entry.url, entry.title, std::nullopt};
}

std::vector<ClosedTabKey> recent_closed_tab_keys(const ClosedTabList& list, core::ids::ProfileId profile,
                                                 bool profile_usable) {
  std::vector<ClosedTabKey> keys;
  if (!profile_usable) return keys;
  visit_closed_tabs_of_profile(list, profile, kClosedTabsMenuEntries, [&](const core::BoundedClosedTab& entry) {
    keys.emplace_back(entry.profile, *entry.session_id);
  });
  return keys;
}

std::vector<ipc::ClosedTabView> recent_closed_tab_views(const ClosedTabList& list, core::ids::ProfileId profile,
                                                        bool profile_usable) {
  std::vector<ipc::ClosedTabView> views;
  if (!profile_usable) return views;
  visit_closed_tabs_of_profile(list, profile, kClosedTabsMenuEntries,
                               [&](const core::BoundedClosedTab& entry) { views.push_back(closed_tab_view(entry)); });
  return views;
}

std::vector<const core::BoundedClosedTab*> closed_tab_views_of_profile(const ClosedTabList& list,
                                                                       core::ids::ProfileId profile) {
  std::vector<const core::BoundedClosedTab*> entries;
  visit_closed_tabs_of_profile(list, profile, list.size(),
                               [&](const core::BoundedClosedTab& entry) { entries.push_back(&entry); });
  return entries;
}

const core::BoundedClosedTab* find_closed_tab(const ClosedTabList& list, core::ids::ProfileId profile,
                                              std::optional<core::ids::ClosedSessionId> id) {
  const auto found = std::find_if(list.rbegin(), list.rend(), [&](const core::BoundedClosedTab& entry) {
    return entry.profile == profile && (!id || entry.session_id == id);
  });
  return found == list.rend() ? nullptr : &*found;
}

std::vector<std::string> favicon_probe_origins(std::span<const std::string> url_texts, core::ids::ProfileId profile,
                                               const KnownFaviconOrigin& known, std::set<std::string>& seen) {
  return lookups_probe_origins(url_texts, profile, known, seen,
                               [](const std::string& text) { return std::optional<std::string_view>(text); });
}

std::vector<std::string> history_favicon_probe_origins(std::span<const HistoryOriginRow> rows,
                                                       core::ids::ProfileId profile, const KnownFaviconOrigin& known,
                                                       std::set<std::string>& seen) {
  return lookups_probe_origins(rows, profile, known, seen, [](const HistoryOriginRow& row) {
    return row.source == "history" && !row.marked ? std::optional<std::string_view>(row.url) : std::nullopt;
  });
}

core::Ulid fresh_time_ordered_id() { return core::new_ulid_at(core::current_file_time()); }

std::optional<core::ids::SpaceId> create_space_with_fresh_id(core::SpaceList& spaces, std::string_view name,
                                                             core::ids::ProfileId profile, const core::SpaceLook& look,
                                                             const FreshIdMint& mint) {
  return lookups_fresh_space(
      mint, [&](core::ids::SpaceId id) { return core::space_list_create(spaces, id, profile, name, look); });
}

std::optional<core::ids::SpaceId> insert_space_with_fresh_id(core::SpaceList& spaces, core::Space space,
                                                             const FreshIdMint& mint) {
  return lookups_fresh_space(mint, [&](core::ids::SpaceId id) {
    core::Space record = space;
    record.id = id;
    return core::space_list_insert(spaces, std::move(record));
  });
}

std::optional<core::ids::SpaceId> create_private_space(core::SpaceList& spaces, core::ids::ProfileId profile,
                                                       const FreshIdMint& mint) {
  return insert_space_with_fresh_id(spaces, core::Space{{}, profile, std::string(kPrivateName), {}}, mint);
}

std::vector<std::string_view> unlisted_candidates(std::span<const std::string> candidates,
                                                  std::span<const std::string> listed) {
  std::vector<std::string_view> kept;
  for (const std::string& candidate : candidates) {
    if (std::ranges::find(listed, candidate) == listed.end()) kept.emplace_back(candidate);
  }
  return kept;
}

std::vector<core::ids::SpaceId> live_profile_space_ids(std::span<const core::ids::SpaceId> order,
                                                       const core::SpaceList& spaces,
                                                       const core::ProfilesTable& profiles,
                                                       const std::function<bool(core::ids::ProfileId)>& retired) {
  std::vector<core::ids::SpaceId> live;
  for (const core::ids::SpaceId id : order) {
    const core::Space* space = core::space_list_get(spaces, id);
    if (space == nullptr || core::profiles_get(profiles, space->profile) == nullptr) continue;
    if (retired && retired(space->profile)) continue;
    live.push_back(space->id);
  }
  return live;
}

std::optional<OpenTabSummary> open_tab_summary(core::ids::ItemId item, const core::ItemsTable& items) {
  const core::Tab* tab = core::items_tab(items, item);
  if (tab == nullptr) return std::nullopt;
  OpenTabSummary summary{item, tab->title, std::nullopt};
  if (tab->url) summary.address = std::string(tab->url->href());
  return summary;
}

std::optional<core::ids::ItemId> find_tool_item_in_space(const ShellState& state, core::ids::SpaceId space,
                                                         std::span<const core::ItemSection> sections,
                                                         std::optional<core::InternalPage> page) {
  for (const core::ItemSection section : sections) {
    for (const core::ids::ItemId item : tabs_under_parent(state, core::ItemPlacement::in_space(space, section))) {
      const core::Tab* tab = core::items_tab(state.tables.items, item);
      if (tab == nullptr) continue;
      if (page ? tab->content.internal_page() == page : tab->content.is_web()) return item;
    }
  }
  return std::nullopt;
}

bool split_has_item_without_view(std::span<const core::ids::ItemId> items, const core::ItemsTable& table) {
  return std::ranges::any_of(items, [&](core::ids::ItemId item) {
    const core::Tab* tab = core::items_tab(table, item);
    return tab != nullptr && !tab->view_open;
  });
}

bool matches_pending_preview(const PreviewEntry& entry, core::ids::ItemId item, std::string_view url,
                             std::uint64_t version) {
  return entry.item == item && entry.url == url && entry.serial == version;
}

}  // namespace nomvel::app
