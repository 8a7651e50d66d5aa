/*
 * Closes tabs that have been idle for the chosen period, and separately stores the address a tab
 * has committed to. The sweep works in two passes: it walks the spaces to refresh activity times
 * and gather candidates, then closes the candidates once the walk is over. Both jobs change the
 * item table first and leave the views to follow from it.
 */
#include "nomvel/app/shell/tab_archive.hpp"

#include <set>
#include <vector>

#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/spaces.hpp"
#include "nomvel/app/shell/tab_audio.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

namespace tab_archive {

using core::ids::ItemId;

// What every window displays now: its active tab and the panes of its split.
std::set<ItemId> shown_tabs(const ShellState& state) {
  std::set<ItemId> shown;
  for (const auto& [number, window] : state.tables.windows.records) {
    if (window.active_item) shown.insert(*window.active_item);
    if (window.split) {
      for (const ItemId leaf : core::split_tree_leaves(*window.split)) shown.insert(leaf);
    }
  }
  return shown;
}

// A web page with an address that nothing holds busy: no question to the person pending, no sound or media
// playing, no wait chosen for an unresponsive page.
bool idle_page(const ShellState& state, ItemId item, const core::Tab& tab) {
  // tab_counts_audible also covers a tab whose sound has just stopped and one with a playing media
  // session, which the audible flag alone would miss.
  return tab.url && tab.content == core::TabContent::web() && !tab.page_request && !tab.audible &&
         !tab_counts_audible(state, item) && !state.page_requests.unresponsive_waits.contains(item);
}

}  // namespace tab_archive

std::optional<std::uint64_t> archive_period_ms(TabArchive archive) {
  switch (archive) {
    case TabArchive::Never:
      return std::nullopt;
    case TabArchive::Day:
      return kArchiveDayMs;
    case TabArchive::Week:
      return kArchiveWeekMs;
    // HalfDay shares the default branch, so a setting value that matches no case still gives a
    // period.
    case TabArchive::HalfDay:
    default:
      return kArchiveHalfDayMs;
  }
}

void archive_idle_tabs(ShellState& state, TabLifecycle& life) {
  const auto period = archive_period_ms(state.settings.tabs.archive);
  if (!period) return;
  const auto now = unix_now_ms(state);
  if (!now) return;
  const std::set<core::ids::ItemId> shown = tab_archive::shown_tabs(state);
  std::vector<core::ids::ItemId> candidates;
  // A private profile's tabs are never archived: they leave with its session.
  const auto passed_over = [&](core::ids::ProfileId id) {
    const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, id);
    return profile != nullptr && profile->kind == core::ProfileKind::Incognito;
  };
  for (const core::ids::SpaceId space_id :
       live_profile_space_ids(state.tables.spaces.order(), state.tables.spaces, state.tables.profiles, passed_over)) {
    for (const core::ids::ItemId item : today_tabs(state, space_id)) {
      const core::Tab* tab = core::items_tab(state.tables.items, item);
      if (tab == nullptr) continue;
      // A tab on display, or one with no time yet, has its time set to now instead of being
      // judged. Its idle time therefore starts no earlier than the last sweep that saw it shown.
      if (!tab->last_active_ms || shown.contains(item)) {
        static_cast<void>(core::items_set_last_active(state.tables.items, item, *now));
        continue;
      }
      // Both times are unsigned, so a last activity of 500 with now at 400 would wrap to a huge
      // idle time; it counts as 0 instead.
      const std::uint64_t idle = *now > *tab->last_active_ms ? *now - *tab->last_active_ms : 0;
      if (idle >= *period && tab_archive::idle_page(state, item, *tab)) candidates.push_back(item);
    }
  }
  for (const core::ids::ItemId item : candidates) {
    // Closing one candidate can change the table, so each is looked up again before its turn.
    if (core::items_get(state.tables.items, item) == nullptr) continue;
    if (in_active_space(state, life.hooks, item)) {
      static_cast<void>(close_any_tab(state, life, item, false));
      continue;
    }
    // The record is taken while the item still exists, and remembered once the close call has
    // returned.
    std::optional<RecentlyClosedTab> record = record_closed_tab(state, item, now);
    static_cast<void>(close_any_tab(state, life, item));
    if (record) remember_closed_tab(state, std::move(*record));
  }
}

bool apply_committed_address(ShellState& state, FaviconCache& cache, core::ids::ItemId item,
                             std::string_view address) {
  const auto parsed = url::parse(address);
  // Other addresses leave the item table and the views untouched.
  if (!parsed || !(core::is_public_web_url(*parsed) || core::extension_id_of_url(*parsed))) return false;
  if (!core::items_set_url(state.tables.items, item, *parsed)) return false;
  // The projections read from state, so they come after the new address is stored.
  static_cast<void>(project_window_layout(state));
  project_tab_view(state, cache, item);
  return true;
}

}  // namespace nomvel::app
