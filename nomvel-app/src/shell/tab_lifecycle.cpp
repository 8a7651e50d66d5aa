/*
 * Opens, activates and closes tabs on behalf of the user, of pages and of external requests,
 * keeping windows, split trees, opener entries and recently closed records in step. Opening
 * inserts an item into a space's Today list and may place and activate it. Closing reads what it
 * needs from the item, ends the view, removes the item and then picks a successor. The tables are
 * changed first and commit_shell_changes comes after; open_blank_tab and activate_shell_tab do not
 * commit by themselves. The engine port may be absent, so calls to it are guarded.
 */
#include "nomvel/app/shell/tab_lifecycle.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

namespace {

platform::Clock& lifecycle_clock(const ShellState& state) {
  return state.actor_core ? state.actor_core->clock : platform::real_clock();
}

core::ItemPlacement today_of(SpaceId space) { return core::ItemPlacement::in_space(space, core::ItemSection::Today); }

bool profile_is_private(const ShellState& state, ProfileId profile) {
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  return record != nullptr && record->kind == core::ProfileKind::Incognito;
}

// The tabs under the placement in strip order, depth first through folders; only the focused window's when asked.
std::vector<ItemId> tabs_in_strip_order(const ShellState& state, const core::ItemPlacement& placement,
                                        bool focused_window_only) {
  std::vector<ItemId> out;
  const auto& items = state.tables.items;
  const auto walk = [&](const auto& self, std::span<const ItemId> list) -> void {
    for (const ItemId id : list) {
      // Whatever is not a tab is walked as a folder and is not listed itself, so empty folders add
      // nothing. The window filter applies to tabs only.
      if (core::items_tab(items, id) != nullptr) {
        if (!focused_window_only || item_in_focused_window(state, id)) out.push_back(id);
      } else {
        self(self, core::items_children(items, id));
      }
    }
  };
  walk(walk, core::items_root_children(items, placement));
  return out;
}

// Moves the new tab directly after the anchor when the anchor sits in the same list and is not its last entry.
void place_after(ShellState& state, ItemId item, ItemId anchor, const core::ItemPlacement& placement) {
  const auto row = core::items_root_children(state.tables.items, placement);
  const auto at = std::ranges::find(row, anchor);
  // With the row A, B, N and anchor A, N is moved in front of B, giving A, N, B. With anchor B, N
  // already follows it and nothing moves.
  if (at == row.end() || std::next(at) == row.end() || *std::next(at) == item) return;
  static_cast<void>(core::items_move_to_root(state.tables.items, item, placement, *std::next(at)));
}

// A view still held for its profile's policy was never asked of the engine: dropping the hold is its whole close.
void end_tab_view(ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  const bool held = drop_held_view(state, item);
  if (!held && tab != nullptr && tab->view_open && state.ports.engine) {
    static_cast<void>(state.ports.engine->close_view(item));
  }
  forget_view_bookkeeping(state, item);
}

// Takes the tab out of every window's split tree; a window whose active tab it was has none afterwards.
void remove_from_windows(ShellState& state, ItemId item) {
  for (auto& [number, window] : state.tables.windows.records) {
    if (window.split) window.split = core::split_tree_remove(std::move(*window.split), item);
    if (window.active_item == item) window.active_item.reset();
  }
}

// What a closed Favorites tab leaves behind to be re-created in place.
struct FavoriteSlot {
  core::ItemPlacement placement;
  url::Url url;
  std::string title;
  // The favorite that stood directly after the closed one; empty when it was the last in the row.
  std::optional<ItemId> follower;
};

// Only a favorite at the root of its row with an address yields a slot; one inside a folder does
// not. The row is read here, so this must come before the item is removed.
std::optional<FavoriteSlot> favorite_slot_of(const ShellState& state, ItemId item) {
  const core::Item* found = core::items_get(state.tables.items, item);
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (found == nullptr || tab == nullptr || !tab->url || found->parent ||
      found->placement.kind() != core::ItemPlacement::Kind::Favorites) {
    return std::nullopt;
  }
  const auto row = core::items_root_children(state.tables.items, found->placement);
  const auto at = std::ranges::find(row, item);
  if (at == row.end()) return std::nullopt;
  std::optional<ItemId> follower;
  if (std::next(at) != row.end()) follower = *std::next(at);
  return FavoriteSlot{found->placement, *tab->url, tab->title, follower};
}

void recreate_favorite(ShellState& state, const FavoriteSlot& slot) {
  // Each attempt uses a fresh id, so a failed insert is retried with another one. The favorite
  // therefore comes back under a new id, never the closed tab's.
  for (std::size_t attempt = 0; attempt < kFavoriteSlotAttempts; ++attempt) {
    core::Tab tab;
    tab.url = slot.url;
    tab.title = slot.title;
    const ItemId id = ItemId::generate();
    if (!core::items_insert(state.tables.items, core::Item{id, std::nullopt, slot.placement, std::move(tab)})) {
      continue;
    }
    // The follower may have gone since the slot was taken; then the favorite stays where the
    // insert put it.
    if (slot.follower && core::items_get(state.tables.items, *slot.follower) != nullptr) {
      static_cast<void>(core::items_move_to_root(state.tables.items, id, slot.placement, *slot.follower));
    }
    return;
  }
}

// A window that showed its private side with the regular side set aside ends the session once no private tab is
// left: the native flags of that.
std::uint8_t leave_empty_private_scope(ShellState& state, ShellModel& model) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !window->set_aside || !profile_is_private(state, window->profile)) return 0;
  // Counts the tabs still in the tables, so the closed tab must already have been removed when
  // this runs.
  if (!tabs_of_space(state, window->active_space, true).empty()) return 0;
  return model.end_emptied_private_session(state);
}

}  // namespace

std::optional<std::uint64_t> unix_now_ms(const ShellState& state) {
  const std::int64_t now = lifecycle_clock(state).wall_now_ms();
  // The comparison is signed, so a negative clock value is turned away before the cast could make
  // it a huge unsigned number. Callers then carry an absent time instead of a wrong one.
  if (now < static_cast<std::int64_t>(kEarliestValidUnixMs)) return std::nullopt;
  return static_cast<std::uint64_t>(now);
}

WindowSpaceFit tab_in_window_space(const ShellState& state, TabLifecycleHooks& hooks, ItemId tab, ProfileId profile,
                                   SpaceId space) {
  if (hooks.profile_being_deleted(state, profile) || !item_in_focused_window(state, tab)) return {};
  const core::Space* found = core::space_list_get(state.tables.spaces, space);
  const core::Item* item = core::items_get(state.tables.items, tab);
  if (found == nullptr || found->profile != profile || item == nullptr) return {};
  // The tab can pass for this window and profile and still belong to another space.
  // activate_shell_tab asks for both answers.
  return {true, item->placement.space() == space};
}

bool in_active_space(const ShellState& state, TabLifecycleHooks& hooks, ItemId tab) {
  const ShellWindowRecord* window = focused_window_record(state);
  return window != nullptr && tab_in_window_space(state, hooks, tab, window->profile, window->active_space).in_space;
}

std::vector<ItemId> tabs_under_parent(const ShellState& state, const core::ItemPlacement& placement) {
  return tabs_in_strip_order(state, placement, true);
}

// For a regular profile only the Today list counts, so a closed tab from another section is not
// found among the candidates and the choice starts from index 0.
std::vector<ItemId> after_close_candidates(const ShellState& state, ProfileId profile, SpaceId space) {
  if (profile_is_private(state, profile)) return tabs_of_space(state, space, true);
  return tabs_under_parent(state, today_of(space));
}

std::optional<ProfileScope> profile_scope_of_item(const ShellState& state, ItemId item) {
  std::optional<ProfileId> profile = item_profile(state.tables, item);
  // The fallback to the focused window's profile, then the primary one, is for ids with no item at
  // all. An item that exists but has no profile gives no scope.
  if (!profile && core::items_get(state.tables.items, item) == nullptr) {
    if (const ShellWindowRecord* window = focused_window_record(state)) {
      profile = window->profile;
    } else if (const core::ProfileRecord* primary = core::primary_profile(state.tables.profiles)) {
      profile = primary->id;
    }
  }
  if (!profile) return std::nullopt;
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, *profile);
  // A profile without a record is reported as Named, not as private.
  return ProfileScope{record != nullptr ? record->kind : core::ProfileKind::Named, *profile};
}

bool extension_visible_tab(const ShellState& state, TabLifecycle& life, ItemId tab, ProfileId profile) {
  if (life.hooks.profile_being_deleted(state, profile) || core::items_get(state.tables.items, tab) == nullptr ||
      item_profile(state.tables, tab) != profile || life.model.tool_view(state).work_pane_item == tab) {
    return false;
  }
  // A tab assigned to a window that still has its record is hidden. An assignment whose window
  // record is gone does not count, and the tab is visible again.
  const auto window = state.tab_windows.item_windows.find(tab);
  return window == state.tab_windows.item_windows.end() || !state.tab_windows.records.contains(window->second);
}

// Any trace of use rules the tab out: an address, a page request, a failure, a changed title,
// history in either direction, a loading view or a pending navigation.
bool is_blank_new_tab(const ShellState& state, ItemId tab) {
  const core::Tab* found = core::items_tab(state.tables.items, tab);
  return found != nullptr && found->content.is_web() && !found->url && !found->page_request && !found->failure &&
         found->title == core::kNewTabTitle && !found->can_go_back && !found->can_go_forward &&
         !state.intake.loading_views.contains(tab) &&
         !core::items_pending_navigation_serial(state.tables.items, tab);
}

// close_shell_tab leaves such a tab alone, since closing it would empty the Today list and only
// bring up another blank tab.
bool is_lone_blank_tab(const ShellState& state, ItemId tab) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->active_item != tab || profile_is_private(state, window->profile)) return false;
  const auto today = tabs_under_parent(state, today_of(window->active_space));
  return today.size() == 1 && today.front() == tab && is_blank_new_tab(state, tab);
}

// An id means the tab was inserted, even if its activation was refused, because that result is
// dropped. On the closing path close_shell_tab commits after this returns.
std::optional<ItemId> open_blank_tab(ShellState& state, TabLifecycle& life, NewTabPosition position) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || life.hooks.profile_being_deleted(state, window->profile)) return std::nullopt;
  const auto today = today_of(window->active_space);
  const ItemId id = ItemId::generate();
  if (!core::items_insert_tab(state.tables.items, id, today)) return std::nullopt;
  if (position == NewTabPosition::AfterCurrent && window->active_item) {
    place_after(state, id, *window->active_item, today);
  }
  static_cast<void>(activate_shell_tab(state, life, id));
  return id;
}

bool activate_shell_tab(ShellState& state, TabLifecycle& life, ItemId tab) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return false;
  const WindowSpaceFit fit = tab_in_window_space(state, life.hooks, tab, window->profile, window->active_space);
  // Refusal comes before any change, so a false result leaves the state as it was.
  if (!fit.visible || !fit.in_space) return false;
  // Every activation ends the freshness of all opener entries, whichever tab is activated.
  for (auto& [opened, entry] : state.tabs.openers) entry.fresh = false;
  EnginePort* engine = state.ports.engine.get();
  if (state.tabs.presented_tab && *state.tabs.presented_tab != tab) {
    // Copied first, because the reset below empties the optional and the engine still needs the
    // id.
    const ItemId presented = *state.tabs.presented_tab;
    state.tabs.presented_tab.reset();
    if (engine != nullptr) static_cast<void>(engine->withdraw_presented_view(presented));
  }
  const std::optional<ItemId> previous = window->active_item;
  window->active_item = tab;
  if (previous && *previous != tab) {
    // A tab beside the new one in the same split stays on screen, so its video has nowhere to go.
    const bool same_group = window->split && core::split_tree_contains(*window->split, *previous) &&
                            core::split_tree_contains(*window->split, tab);
    if (!same_group && state.settings.tabs.automatic_pip && engine != nullptr) {
      static_cast<void>(engine->set_automatic_pip(*previous, true));
    }
  }
  // Done whatever the setting says, so a tab that was given automatic picture-in-picture when it
  // was left loses it on return.
  if (engine != nullptr) static_cast<void>(engine->set_automatic_pip(tab, false));
  static_cast<void>(core::items_mark_activation(state.tables.items, previous, tab, unix_now_ms(state)));
  auto& activations = state.tabs.activations;
  activations.push_back(tab);
  if (activations.size() > kMaxActivationEntries) {
    // Keeps the newest entries, which are at the back. A tab appears once for each activation, so
    // the list may hold the same id several times.
    activations.erase(activations.begin(), activations.end() - kMaxActivationEntries);
  }
  // A prompt of the tab left behind is no longer in front.
  recheck_permission_prompt(state);
  return true;
}

// Expects the closed tab to be out of the tables already, with former_index taken before its
// removal. Closing C at index 2 of A, B, C, D leaves A, B, D: Next takes index 2, which is D, and
// Previous takes index 1, which is B. Closing D at index 3 leaves A, B, C, and Next is capped to
// index 2, which is C.
void choose_tab_after_close(ShellState& state, TabLifecycle& life, ProfileId profile, SpaceId space, bool found,
                            std::size_t former_index) {
  const auto candidates = after_close_candidates(state, profile, space);
  if (candidates.empty()) {
    // A private space is left without a tab here; close_shell_tab then lets
    // leave_empty_private_scope decide whether the session ends.
    if (!profile_is_private(state, profile)) {
      static_cast<void>(open_blank_tab(state, life, state.settings.tabs.new_position));
    }
    return;
  }
  const std::size_t i = found ? former_index : 0;
  const std::size_t last = candidates.size() - 1;
  ItemId chosen = candidates.front();
  switch (state.settings.tabs.after_close) {
    case AfterClose::Next:
      chosen = candidates[std::min(i, last)];
      break;
    case AfterClose::Previous:
      chosen = i == 0 ? candidates.front() : candidates[std::min(i - 1, last)];
      break;
    case AfterClose::Recent: {
      // Never used ranks below every used tab; equal times go to the larger id.
      const auto rank = [&](ItemId id) {
        const core::Tab* tab = core::items_tab(state.tables.items, id);
        const auto used = tab != nullptr ? tab->last_active_ms : std::nullopt;
        return std::tuple(used.has_value(), used.value_or(0), id);
      };
      chosen = *std::ranges::max_element(candidates, {}, rank);
      break;
    }
  }
  static_cast<void>(activate_shell_tab(state, life, chosen));
}

// Closes a tab of the focused window's active space; a tab elsewhere or the lone blank tab returns
// 0 untouched. The favorite slot, the closed record and the index are all read before the item
// goes, while the successor is chosen after it has gone. The result joins the flags of the commit
// with those of ending an emptied private session.
std::uint8_t close_shell_tab(ShellState& state, TabLifecycle& life, ItemId tab, bool keep_record) {
  if (!in_active_space(state, life.hooks, tab) || is_lone_blank_tab(state, tab)) return 0;
  purge_tab_state(state, tab);
  if (state.tabs.presented_tab == tab) state.tabs.presented_tab.reset();
  life.hooks.forget_media_session(state, tab);
  state.tabs.openers.erase(tab);
  const std::optional<FavoriteSlot> slot = favorite_slot_of(state, tab);
  std::optional<RecentlyClosedTab> record;
  // A favorite that will be re-created in place is not also listed as recently closed.
  if (!slot && keep_record) record = record_closed_tab(state, tab, unix_now_ms(state));
  forget_tab_in_windows(state, tab);
  life.hooks.forget_tab_icon(state, tab);
  if (life.model.tool_view(state).work_pane_item == tab) life.hooks.release_work_pane_tab(state);
  end_tab_view(state, tab);

  ShellWindowRecord* window = focused_window_record(state);
  const ProfileId profile = window->profile;
  const SpaceId space = window->active_space;
  const auto candidates = after_close_candidates(state, profile, space);
  const auto at = std::ranges::find(candidates, tab);
  const bool found = at != candidates.end();
  // When the tab is not among the candidates this equals their count; choose_tab_after_close
  // ignores it because found is false.
  const auto index = static_cast<std::size_t>(std::distance(candidates.begin(), at));
  if (window->split) window->split = core::split_tree_remove(std::move(*window->split), tab);
  const bool was_active = window->active_item == tab;
  // Cleared before a successor is activated, so activate_shell_tab sees no previous tab and does
  // not request picture-in-picture for the closed one.
  if (was_active) window->active_item.reset();
  for (const auto& request : core::items_remove_subtree(state.tables.items, tab)) {
    // The closed tab's own view was already dealt with by end_tab_view; only the views of other
    // items in the subtree are left to close.
    if (request.item != tab && state.ports.engine) static_cast<void>(state.ports.engine->close_view(request.item));
  }
  if (record) remember_closed_tab(state, std::move(*record));
  if (was_active) choose_tab_after_close(state, life, profile, space, found, index);
  // Comes after the successor is chosen, so the re-created favorite is not among the candidates.
  if (slot) recreate_favorite(state, *slot);
  std::uint8_t flags = life.model.commit_shell_changes(state);
  // Runs last, when the tab is gone and any successor is active, so the private tabs counted are
  // those really left.
  flags |= leave_empty_private_scope(state, life.model);
  return flags;
}

// keep_record matters only when the tab is in the active space. Outside it the tab is removed
// without a recently closed record and without re-creating a favorite, and each window that showed
// it gets a replacement of its own.
std::uint8_t close_any_tab(ShellState& state, TabLifecycle& life, ItemId tab, bool keep_record) {
  if (in_active_space(state, life.hooks, tab)) return close_shell_tab(state, life, tab, keep_record);
  const core::Item* item = core::items_get(state.tables.items, tab);
  if (item == nullptr) return 0;
  // Copied now, because the item is removed before the space is needed again.
  const SpaceId space = item->placement.space();
  purge_tab_state(state, tab);
  state.tabs.openers.erase(tab);
  forget_tab_in_windows(state, tab);
  life.hooks.forget_tab_icon(state, tab);
  end_tab_view(state, tab);
  std::vector<std::uint64_t> bereft;
  for (const auto& [number, window] : state.tables.windows.records) {
    // The windows must be gathered before remove_from_windows clears their active tab, or none
    // would match.
    if (window.active_item == tab) bereft.push_back(number);
  }
  remove_from_windows(state, tab);
  static_cast<void>(core::items_remove_subtree(state.tables.items, tab));
  // A window left without its active tab shows the first tab of the space's Today list, if any.
  for (const std::uint64_t number : bereft) {
    ShellWindowRecord& window = state.tables.windows.records.at(number);
    // Tabs of every window are considered here, not just the focused one's, since the window being
    // repaired may be another.
    const auto today = tabs_in_strip_order(state, today_of(space), false);
    if (today.empty()) continue;
    window.active_item = today.front();
    static_cast<void>(core::items_set_pending_activation(state.tables.items, today.front(), false));
  }
  return life.model.commit_shell_changes(state);
}

// Walks the item and its descendants through the item table, so it has to run before they are
// removed. At most kMaxPurgedItems items are handled; ids without an item are skipped and not
// counted.
void purge_tab_state(ShellState& state, ItemId tab) {
  std::vector<ItemId> stack{tab};
  std::size_t processed = 0;
  while (!stack.empty() && processed < kMaxPurgedItems) {
    const ItemId id = stack.back();
    stack.pop_back();
    if (core::items_get(state.tables.items, id) == nullptr) continue;
    ++processed;
    forget_tab_records(state, id);
    if (const auto profile = item_profile(state.tables, id); profile && state.ports.engine) {
      static_cast<void>(state.ports.engine->erase_item_discard_restoration(*profile, id));
    }
    const auto children = core::items_children(state.tables.items, id);
    // Pushed in reverse, so the first child is on top of the stack and is handled first.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

// Gives nothing for a tab without an address or section, without a known profile, or in a private
// profile, so private tabs never reach the recently closed list.
std::optional<RecentlyClosedTab> record_closed_tab(const ShellState& state, ItemId tab,
                                                   std::optional<std::uint64_t> closed_at_ms) {
  const core::Item* item = core::items_get(state.tables.items, tab);
  const core::Tab* found = core::items_tab(state.tables.items, tab);
  if (item == nullptr || found == nullptr || !found->url || !item->placement.section()) return std::nullopt;
  const auto profile = item_profile(state.tables, tab);
  if (!profile || profile_is_private(state, *profile)) return std::nullopt;
  RecentlyClosedTab closed;
  closed.item = tab;
  closed.record.profile = *profile;
  closed.record.space = item->placement.space();
  closed.record.url = std::string(found->url->href());
  closed.record.title = found->title;
  closed.record.zoom = found->zoom;
  closed.record.closed_at_ms = closed_at_ms;
  // A position is kept only for a tab directly in the Today list, counted from 0 with folders
  // included: the third entry gets 2. Other tabs are recorded without one.
  if (item->placement.section() == core::ItemSection::Today && !item->parent) {
    const auto row = core::items_root_children(state.tables.items, item->placement);
    if (const auto at = std::ranges::find(row, tab); at != row.end()) {
      closed.position = static_cast<std::uint32_t>(std::distance(row.begin(), at));
    }
  }
  return closed;
}

void remember_closed_tab(ShellState& state, RecentlyClosedTab closed) {
  auto& list = state.tables.recently_closed;
  auto& places = state.tabs.closed_places;
  // Room is made before the new entry goes in, so the list ends with at most kSessionMaxClosedTabs
  // entries. The oldest entry takes its stored place along, or closed_places would keep ids that
  // no record has.
  while (list.size() >= core::kSessionMaxClosedTabs) {
    if (list.front().session_id) places.erase(*list.front().session_id);
    list.erase(list.begin());
  }
  const auto id = core::ids::ClosedSessionId::generate();
  closed.record.session_id = id;
  if (closed.position) places[id] = ClosedTabPlace{closed.item, false, *closed.position};
  // Read before the record is moved into the list, as it is still needed for the notification.
  const ProfileId profile = closed.record.profile;
  list.push_back(std::move(closed.record));
  post_extension_data_change(state, profile, ExtensionDataChange{ExtensionChangeKind::closed_tabs, {}});
}

// Adopts a view that a page asked for as a tab of the active space. The request is dropped if the
// opener is not in that space, if too many web tabs have views, or if the id is already taken. The
// new tab is placed after its opener but not activated here.
void open_page_requested_tab(ShellState& state, TabLifecycle& life, engine::EngineEvent& event) {
  auto* report = event.as<ViewReport>();
  if (report == nullptr || !report->new_item) return;
  const ItemId opener = report->view;
  const ItemId opened = *report->new_item;
  if (!in_active_space(state, life.hooks, opener)) return;
  if (core::items_web_tabs_with_views(state.tables.items).size() >= kMaxPageOpenedLiveViews) return;
  if (core::items_get(state.tables.items, opened) != nullptr) return;
  const auto today = today_of(focused_window_record(state)->active_space);
  if (!core::items_insert_tab(state.tables.items, opened, today)) return;
  // The engine built the view before it asked: the tab has it, so none is created for it again.
  static_cast<void>(core::items_open_blank_view(state.tables.items, opened));
  note_view_created(state, opened);
  state.tabs.page_openers.insert(opener);
  // close_tab_for_page later uses this entry to return to the opener. The last value marks the
  // entry as fresh until the next activation.
  state.tabs.openers[opened] = OpenerEntry{opener, report->flags[0] != 0, true};
  place_after(state, opened, opener, today);
  static_cast<void>(life.model.commit_shell_changes(state));
  // The callback comes after the commit, and each early return above skips it, so it runs only for
  // a tab that is in the tables.
  if (auto* reply = report->record.get<engine::OpenedViewReply>(); reply != nullptr && reply->adopted) {
    reply->adopted();
  }
}

// A tab with an opener entry may be closed by its page directly. In the active space it goes
// through close_shell_tab; elsewhere it is removed without choosing a replacement for windows that
// showed it.
void close_tab_for_page(ShellState& state, TabLifecycle& life, ItemId tab) {
  if (core::items_get(state.tables.items, tab) == nullptr) return;
  if (const auto entry = state.tabs.openers.find(tab); entry != state.tabs.openers.end()) {
    // Copied before the erase, which ends the entry it is read from.
    const ItemId opener = entry->second.opener;
    state.tabs.openers.erase(entry);
    if (in_active_space(state, life.hooks, tab)) {
      // Going to the opener first means close_shell_tab no longer finds the tab active and leaves
      // the after-close setting unused. If the opener cannot be activated, the tab stays active
      // and the setting decides.
      if (focused_window_record(state)->active_item == tab) static_cast<void>(activate_shell_tab(state, life, opener));
      static_cast<void>(close_shell_tab(state, life, tab));
      return;
    }
    forget_tab_in_windows(state, tab);
    life.hooks.forget_tab_icon(state, tab);
    end_tab_view(state, tab);
    remove_from_windows(state, tab);
    static_cast<void>(core::items_remove_subtree(state.tables.items, tab));
    static_cast<void>(life.model.commit_shell_changes(state));
    return;
  }
  // Without an opener only a page of a running extension may close its own tab.
  const core::Tab* found = core::items_tab(state.tables.items, tab);
  const auto profile = item_profile(state.tables, tab);
  if (found == nullptr || !found->url || !profile) return;
  // The extension is taken from the tab's address and must be running in the tab's own profile.
  const auto extension = core::extension_id_of_url(*found->url);
  if (extension && life.hooks.extension_runtime_running(state, *profile, *extension)) {
    static_cast<void>(close_any_tab(state, life, tab));
  }
}

// Takes the event by value because it may be handed on whole. The report points into that event,
// so the tab id is copied out before the move.
void focus_tab_for_page(ShellState& state, TabLifecycle& life, engine::EngineEvent event) {
  const auto* report = event.as<ViewReport>();
  const ShellWindowRecord* window = focused_window_record(state);
  if (report == nullptr || window == nullptr) return;
  const ItemId tab = report->view;
  if (core::items_get(state.tables.items, tab) == nullptr || item_profile(state.tables, tab) != window->profile) return;
  const ToolViewFacts tool = life.model.tool_view(state);
  // The tab comes forward at once when no tool view is shown or events are being replayed;
  // otherwise the event is handed over to be parked while the tool view is left.
  const OperationAnswer answer = !tool.shown || tool.replaying
                                     ? life.hooks.bring_tab_forward(state, tab)
                                     : life.hooks.park_event_and_leave_tool_view(state, std::move(event));
  // The window is raised for any answer but a rejection, so parking the event raises it too.
  if (answer.outcome != ipc::OperationOutcome::Rejected && state.ports.events) {
    state.ports.events->bring_forward(shell_event_window(state));
  }
}

void open_link_tab(ShellState& state, TabLifecycle& life, ItemId source, std::string_view address) {
  if (!in_active_space(state, life.hooks, source)) return;
  const ItemId id = ItemId::generate();
  if (!core::items_insert_tab(state.tables.items, id, today_of(focused_window_record(state)->active_space))) return;
  static_cast<void>(activate_shell_tab(state, life, id));
  // The new tab has no view yet: its load is the view's start.
  const auto load = core::items_navigate_tab(state.tables.items, id, address);
  const auto* create = load ? std::get_if<core::CreateViewRequest>(&*load) : nullptr;
  // Only a load that has to create a view takes the view-start path; if navigation gives anything
  // else, or nothing, the inserted tab is still committed.
  static_cast<void>(create != nullptr ? life.model.commit_view_start(state, *create)
                                      : life.model.commit_shell_changes(state));
}

// Restricted to tabs with extension-owned content, and the reporting profile must be the tab's
// own, so an extension page in one profile cannot close a tab of another.
void close_item_for_engine(ShellState& state, TabLifecycle& life, ProfileId profile, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || tab->content.kind() != core::TabContent::Kind::ExtensionOwned) return;
  if (item_profile(state.tables, item) == profile) static_cast<void>(close_any_tab(state, life, item));
}

// True means the event was one of these kinds, even if the request was then refused. After a focus
// request the caller's event has been moved from and must not be read again.
bool take_tab_engine_event(ShellState& state, TabLifecycle& life, engine::EngineEvent& event) {
  using Kind = EngineEventKind;
  if (const auto* closing = event.as<ProfileReport>(); closing && event.kind() == Kind::ExtensionPageCloseRequest) {
    if (closing->item) close_item_for_engine(state, life, closing->profile, *closing->item);
    return true;
  }
  const auto* report = event.as<ViewReport>();
  if (report == nullptr) return false;
  switch (event.kind()) {
    case Kind::OpenedViewAdoption:
      open_page_requested_tab(state, life, event);
      return true;
    case Kind::ViewCloseRequested:
      close_tab_for_page(state, life, report->view);
      return true;
    case Kind::ViewFocusRequested:
      focus_tab_for_page(state, life, std::move(event));
      return true;
    case Kind::NewTabRequested:
      open_link_tab(state, life, report->view, report->text);
      return true;
    default:
      return false;
  }
}

// Returns the new tab's id, or nothing when the request is refused or its view cannot be created.
// Every check on address, profile and space precedes the insert, so a refused request leaves no
// item behind.
std::optional<ItemId> open_external_url_tab(ShellState& state, TabLifecycle& life, const ExternalUrlRequest& request) {
  const auto url = url::parse(request.address);
  const bool blank = url && request.blank_allowed && url->href() == "about:blank";
  // Only public http or https addresses pass, with about:blank as the one exception and only if
  // the request allows it. An ftp address is refused.
  if (!url || (!blank && ((url->scheme() != "http" && url->scheme() != "https") || !core::is_public_web_url(*url)))) {
    return std::nullopt;
  }
  if (profile_is_private(state, request.profile) || life.hooks.profile_being_deleted(state, request.profile)) {
    return std::nullopt;
  }
  const ShellWindowRecord* window = focused_window_record(state);
  // A focused window of another profile refuses the request. With no focused window the request
  // has to name a space itself, as there is no active one to fall back on.
  if (window != nullptr && window->profile != request.profile) return std::nullopt;
  const auto space_id = request.space ? request.space : window ? std::optional(window->active_space) : std::nullopt;
  const core::Space* space = space_id ? core::space_list_get(state.tables.spaces, *space_id) : nullptr;
  if (space == nullptr || space->profile != request.profile) return std::nullopt;
  const auto today = today_of(*space_id);
  const ItemId id = ItemId::generate();
  if (!core::items_insert_tab(state.tables.items, id, today)) return std::nullopt;
  if (request.anchor) place_after(state, id, *request.anchor, today);
  if (request.activate) static_cast<void>(activate_shell_tab(state, life, id));
  const auto load = core::items_navigate_tab(state.tables.items, id, url->href());
  static_cast<void>(life.model.commit_shell_changes(state));
  const auto* create = load ? std::get_if<core::CreateViewRequest>(&*load) : nullptr;
  if (create != nullptr && !life.hooks.create_tab_view(state, *create)) {
    // The tab is already committed at this point, so a failed view is undone by a full close, not
    // by just removing the item.
    static_cast<void>(close_any_tab(state, life, id));
    return std::nullopt;
  }
  return id;
}

// Packs the request and its reply sender at fixed positions; take_open_address_message must read
// them back from the same positions with the same types.
ShellMessage open_address_message(ExternalUrlRequest request, base::ReplySender<OpenAddressAnswer> reply) {
  ShellMessage message(kOpenExternalUrlKind);
  message.attach(kExternalUrlRequestAt, std::move(request));
  message.attach(kExternalUrlReplyAt, std::move(reply));
  return message;
}

void take_open_address_message(ShellState& state, TabLifecycle& life, ShellMessage& message) {
  auto reply = message.detach<base::ReplySender<OpenAddressAnswer>>(kExternalUrlReplyAt);
  const auto* request = message.attached<ExternalUrlRequest>(kExternalUrlRequestAt);
  // A message without a request counts as refused. The tab is opened even when there is no reply
  // sender to answer to.
  const auto opened = request ? open_external_url_tab(state, life, *request) : std::nullopt;
  if (!reply) return;
  // Success is answered with the new tab's id as ULID text, refusal with the fixed
  // kOpenAddressRefused error.
  static_cast<void>(opened ? reply->send(core::format_ulid(opened->value()))
                           : reply->send(std::unexpected(std::string(kOpenAddressRefused))));
}

// Does not commit, and drops the result, so a refused activation goes unreported.
void ShellTabModel::activate_item(ShellState& state, ItemId item) {
  TabLifecycle life = lifecycle();
  static_cast<void>(activate_shell_tab(state, life, item));
}

std::uint8_t ShellTabModel::close_shell_tab(ShellState& state, ItemId item) {
  TabLifecycle life = lifecycle();
  // The qualifier is needed: inside the class the plain name finds this member and hides the free
  // function.
  return app::close_shell_tab(state, life, item);
}

std::optional<ItemId> ShellTabModel::open_new_tab_item(ShellState& state, bool after_active) {
  TabLifecycle life = lifecycle();
  return open_blank_tab(state, life, after_active ? NewTabPosition::AfterCurrent : NewTabPosition::End);
}

}  // namespace nomvel::app
