/*
 * Decides which tabs keep a live engine view, which are put to sleep and which get a view back.
 * Control centres on reconcile_views, a pass that recomputes its decisions from ShellState;
 * timers, memory pressure and engine reports mostly change a little state and then run it. A sleep
 * goes through two stages: start_sleeps puts the tab in pending_sleeps and asks the engine to
 * prepare, then take_sleep_settlement moves it to sleep_records and commits. The record lives
 * until the engine reports that the view ended or woke. Generation numbers tie each report to the
 * request it answers, so late reports fall through. Tabs that hit the ceiling on live views wait
 * in restore_queue or parked_restores with their address.
 */
#include "nomvel/app/shell/tab_sleep.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/support_routines.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;

ViewLifecycleState::ViewLifecycleState() = default;
ViewLifecycleState::~ViewLifecycleState() = default;

namespace {

// Gives the tab while its view is open, else null, so callers cover "gone", "not a tab" and
// "unloaded" with one null check.
const core::Tab* tab_with_view(const ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  return tab != nullptr && tab->view_open ? tab : nullptr;
}

std::vector<ItemId> live_tabs(const ShellState& state) {
  return core::items_web_tabs_with_views(state.tables.items);
}

// With a live_budget of 10, the 11th live tab is pressure and the 10th is not. Waiting restores
// count too, since they need a view to end first. With sleep switched off, the memory level alone
// decides.
bool under_pressure(const ShellState& state, std::size_t live) {
  const auto& settings = state.settings.view_lifecycle;
  return settings.memory_pressure == kMemoryPressureLow ||
         (settings.sleep_enabled &&
          (!state.view_lifecycle.restore_queue.empty() || settings.live_budget < live));
}

void cancel_prepare_deadline(ShellState& state, ItemId item) {
  if (state.actor_core) cancel_timer_kind_152(*state.actor_core, timer_key_of(item.value()));
}

// The generation goes up before the stamps are written, so each listed tab carries the number sent
// along with the list, and take_sleep_refusal can tell old answers from new. The list must be
// sorted by id, because start_sleeps and reconcile_views search it with binary_search.
void send_suspendable(ShellState& state, std::vector<ItemId> list) {
  auto& lifecycle = state.view_lifecycle;
  ++lifecycle.suspendable_generation;
  for (const ItemId item : list) lifecycle.offered_generation[item] = lifecycle.suspendable_generation;
  lifecycle.suspendable = std::move(list);
  if (state.ports.engine) state.ports.engine->set_suspendable_views(lifecycle.suspendable, lifecycle.suspendable_generation);
}

// A window can still name an item that has moved to another space or profile. Such an item is not
// on screen there, so existence alone is not enough.
bool fits_window(const ShellState& state, const ShellWindowRecord& window, ItemId item) {
  const core::Item* found = core::items_get(state.tables.items, item);
  return found != nullptr && found->placement.space() == window.active_space &&
         item_profile(state.tables, item) == window.profile;
}

std::set<ItemId> as_set(const std::vector<ItemId>& items) { return {items.begin(), items.end()}; }

// Works for a map keyed by ItemId, whatever its values are; drop_gone_set is the same rule for
// sets.
template <class Map>
void drop_gone(const ShellState& state, Map& map) {
  std::erase_if(map, [&](const auto& entry) { return core::items_get(state.tables.items, entry.first) == nullptr; });
}

void drop_gone_set(const ShellState& state, std::set<ItemId>& set) {
  std::erase_if(set, [&](ItemId item) { return core::items_get(state.tables.items, item) == nullptr; });
}

void drop_stale_entries(ShellState& state) {
  auto& lifecycle = state.view_lifecycle;
  drop_gone(state, lifecycle.last_activated);
  drop_gone(state, lifecycle.view_created);
  drop_gone(state, lifecycle.last_hidden);
  drop_gone(state, lifecycle.memory_use);
  drop_gone(state, lifecycle.wake_cooldown_until);
  drop_gone(state, lifecycle.offered_generation);
  drop_gone(state, lifecycle.parked_restores);
  drop_gone(state, lifecycle.crash_times);
  drop_gone_set(state, lifecycle.suspend_refused);
  drop_gone_set(state, lifecycle.shown_views);
  drop_gone_set(state, lifecycle.shown_focus_views);
  drop_gone_set(state, state.projections.crashed_views);
  drop_gone_set(state, state.tabs.sleep_requested);
  // Erased by hand instead of through drop_gone, because each pending sleep also owns a prepare
  // timer that has to be cancelled with it.
  for (auto it = lifecycle.pending_sleeps.begin(); it != lifecycle.pending_sleeps.end();) {
    if (core::items_get(state.tables.items, it->first) == nullptr) {
      cancel_prepare_deadline(state, it->first);
      it = lifecycle.pending_sleeps.erase(it);
    } else {
      ++it;
    }
  }
  drop_gone(state, state.tabs.sleep_records);
}

// One timer serves the whole queue, so it is set to the earliest deadline. With entries due at 30
// and 20 and a time_timer_instant of 12, it is armed for 12. An empty queue leaves the timer as it
// is.
void arm_restore_deadline(ShellState& state) {
  if (!state.actor_core || state.view_lifecycle.restore_queue.empty()) return;
  auto earliest = state.view_lifecycle.restore_queue.front().deadline;
  for (const auto& entry : state.view_lifecycle.restore_queue) earliest = std::min(earliest, entry.deadline);
  // The same timer also serves this instant; arming for the queue alone could push it later.
  if (const auto time_deadline = time_timer_instant(state)) earliest = std::min(earliest, *time_deadline);
  arm_timer_kind_36(*state.actor_core, earliest);
}

// The views a wake or a slept view's end creates: the record's restore address, else the tab's own restore data
// when a wake was asked for or the tab is shown.
std::vector<core::CreateViewRequest> views_after_sleep(ShellState& state, ShellViewHooks& hooks, ItemId item,
                                                       const AsleepRecord& record) {
  std::vector<core::CreateViewRequest> views;
  // Visibility is read now, not taken from the record: the tab may have been shown after it went
  // to sleep without a wake being asked for.
  const bool visible = as_set(visible_views(state, hooks)).contains(item);
  if (record.restore_url) {
    const auto load = core::items_navigate_tab(state.tables.items, item, *record.restore_url);
    // Navigation can succeed with a result other than a request for a new view; in that case
    // nothing is added here.
    if (load) {
      if (const auto* create = std::get_if<core::CreateViewRequest>(&*load)) views.push_back(*create);
    }
  } else if (record.wake_requested || visible) {
    if (auto request = core::items_open_view(state.tables.items, item)) views.push_back(std::move(*request));
  }
  // A shown tab must not stay empty because its restore address produced no request, so its own
  // data is tried as well.
  if (views.empty() && visible) {
    if (auto request = core::items_open_view(state.tables.items, item)) views.push_back(std::move(*request));
  }
  return views;
}

// Order matters: the views exist before the layout is projected, and the pass runs before the tab
// is projected, so that the tab's projection reflects whatever the pass changed.
void create_views_and_settle(ShellState& state, ShellViewHooks& hooks, ItemId item,
                             const std::vector<core::CreateViewRequest>& views, bool reload) {
  for (const auto& request : views) hooks.create_shell_view(state, request);
  // A reload needs an open view, and the creation above may not have given the tab one.
  if (reload && tab_with_view(state, item) != nullptr && state.ports.engine) {
    static_cast<void>(state.ports.engine->reload_view(item));
  }
  static_cast<void>(project_window_layout(state));
  reconcile_views(state, hooks);
  project_tab_view(state, hooks.favicon_cache(), item);
}

void wake_from_record(ShellState& state, ShellViewHooks& hooks, ItemId item) {
  const auto found = state.tabs.sleep_records.find(item);
  if (found == state.tabs.sleep_records.end()) return;
  // Copied because the erase below ends the life of the map entry, while its fields are still
  // needed.
  const AsleepRecord record = found->second;
  state.tabs.sleep_records.erase(found);
  // The cooldown has to start before the pass inside create_views_and_settle; otherwise that pass
  // could choose the tab that has just woken for sleep again.
  start_wake_cooldown(state, item);
  create_views_and_settle(state, hooks, item, views_after_sleep(state, hooks, item, record), record.reload_after_wake);
}

bool profile_holds(const ShellState& state, ProfileId profile, ItemId item) {
  return item_profile(state.tables, item) == profile;
}

// Step 3 of the pass: the waiting restores run, wait on, or are parked.
void run_restore_queue(ShellState& state, ShellViewHooks& hooks, MonotonicInstant now) {
  auto& lifecycle = state.view_lifecycle;
  // The queue shares one deadline, which is set again below for the entries that still wait; a deadline that fires
  // after its entry left only runs a pass.
  std::deque<QueuedRestore> queued = std::exchange(lifecycle.restore_queue, {});
  // Taken once for the whole run: views created in the loop do not change which tabs count as
  // shown for the later entries.
  const std::set<ItemId> visible = as_set(visible_views(state, hooks));
  for (QueuedRestore& entry : queued) {
    const core::Tab* tab = core::items_tab(state.tables.items, entry.tab);
    // The entry is dropped without being parked when the tab is gone, already has a view, or has
    // moved to another profile, since the stored address no longer applies.
    if (tab == nullptr || tab->view_open || !profile_holds(state, entry.profile, entry.tab)) continue;
    const auto& focused = state.tables.focused_window;
    const auto window = focused ? state.tables.windows.records.find(*focused) : state.tables.windows.records.end();
    // The restore belongs to the window, space and profile that were in front when it was queued.
    // If the person has switched any of them, the entry is parked instead of loading.
    const bool shown_there = focused && *focused == entry.window && window != state.tables.windows.records.end() &&
                             window->second.active_space == entry.space && window->second.profile == entry.profile;
    if (shown_there && visible.contains(entry.tab) && now < entry.deadline) {
      // Still no room: the entry goes back with its old deadline, so repeated passes do not extend
      // the wait. With a deadline of 50, a pass at 49 keeps it and a pass at 50 parks it.
      if (live_tab_count(state) >= kMaxLiveViews) {
        lifecycle.restore_queue.push_back(std::move(entry));
        continue;
      }
      const auto load = core::items_navigate_tab(state.tables.items, entry.tab, entry.url);
      std::optional<core::CreateViewRequest> request;
      if (load) {
        if (const auto* create = std::get_if<core::CreateViewRequest>(&*load)) request = *create;
      }
      // If the saved address gives no request, the tab's own restore data is used.
      if (!request) request = core::items_open_view(state.tables.items, entry.tab);
      if (request) hooks.create_shell_view(state, *request);
      static_cast<void>(project_window_layout(state));
      project_tab_view(state, hooks.favicon_cache(), entry.tab);
    } else {
      // The id is copied first because the entry is moved from in the next statement. A parked
      // entry has no deadline timer, and this pass does not retry it; restore_url_of still finds
      // its address.
      const ItemId tab_id = entry.tab;
      lifecycle.parked_restores.insert_or_assign(tab_id, std::move(entry));
      project_tab_view(state, hooks.favicon_cache(), tab_id);
    }
  }
  arm_restore_deadline(state);
}

// Collects the panes of the current split, and the focused window's active tab when a failure
// covers its page. A layout that is a single pane is not a branch and adds nothing.
// reconcile_views keeps these tabs out of the memory query and the suspend offers.
std::set<ItemId> focus_views(const ShellState& state) {
  std::set<ItemId> focus;
  if (const auto split = current_split_layout(state); split && std::holds_alternative<core::SplitBranch>(split->node)) {
    for (const ItemId item : core::split_tree_leaves(*split)) focus.insert(item);
  }
  if (state.tables.focused_window) {
    const auto window = state.tables.windows.records.find(*state.tables.focused_window);
    if (window != state.tables.windows.records.end() && window->second.active_item) {
      const core::Tab* tab = tab_with_view(state, *window->second.active_item);
      if (tab != nullptr && tab->failure && tab->failure->covers_page) focus.insert(*window->second.active_item);
    }
  }
  return focus;
}

bool is_sleep_requested(const ShellState& state, ItemId item) { return state.tabs.sleep_requested.contains(item); }

// True in both stages, preparing and committed, so that a tab is not chosen a second time while
// either is under way.
bool has_sleep_record(const ShellState& state, ItemId item) {
  return state.view_lifecycle.pending_sleeps.contains(item) || state.tabs.sleep_records.contains(item);
}

// Step 11: the earliest instant at which a live background tab crosses one of the idle limits.
std::optional<MonotonicInstant> next_idle_instant(const ShellState& state, const std::set<ItemId>& visible,
                                                  MonotonicInstant now) {
  const auto& settings = state.settings.view_lifecycle;
  const std::chrono::seconds limits[] = {settings.suspend_after, effective_sleep_after(settings),
                                         effective_heavy_idle_after(settings)};
  std::optional<MonotonicInstant> earliest;
  for (const ItemId item : live_tabs(state)) {
    if (visible.contains(item) || has_sleep_record(state, item)) continue;
    const auto used = last_use(state, item);
    // Without a recorded use idle_at_least is false for the tab, so there is no crossing to wait
    // for.
    if (!used) continue;
    for (const auto limit : limits) {
      // Adding a very large limit would overflow the time point; the subtraction tests for that
      // first.
      if (*used > MonotonicInstant::max() - limit) continue;
      const MonotonicInstant at = *used + limit;
      if (at > now && (!earliest || at < *earliest)) earliest = at;
    }
  }
  return earliest;
}

// Picks the eligible hidden tabs, orders them by how much their sleep is worth, then starts a
// handshake for each until the limit is reached.
void start_sleeps(ShellState& state, ShellViewHooks& hooks, const std::set<ItemId>& visible,
                  const std::vector<ItemId>& warm_set, MonotonicInstant now) {
  auto& lifecycle = state.view_lifecycle;
  const std::size_t live = live_tab_count(state);
  const bool pressure = under_pressure(state, live);
  std::vector<ItemId> candidates;
  for (const ItemId item : live_tabs(state)) {
    if (visible.contains(item) || has_sleep_record(state, item)) continue;
    if (!is_sleep_eligible(state, hooks, item, live, warm_set)) continue;
    const auto cooldown = lifecycle.wake_cooldown_until.find(item);
    const bool cooling = cooldown != lifecycle.wake_cooldown_until.end() && now < cooldown->second;
    // The cooldown keeps a tab that has just woken from going straight back, but an explicit
    // request or pressure outweighs it.
    if (cooling && !is_sleep_requested(state, item) && !pressure) continue;
    candidates.push_back(item);
  }
  // A tab with no recorded use gives false as its first part, which sorts before true, so it is
  // treated as idle the longest.
  const auto use_key = [&](ItemId item) {
    const auto used = last_use(state, item);
    return std::pair(used.has_value(), used.value_or(MonotonicInstant{}));
  };
  // Under pressure the largest reported memory goes first, and tabs with no report go last. With A
  // at 900, B unknown and C at 400 the order is A, C, B. Equal tabs fall back to the oldest use,
  // then the id, which keeps the order strict as std::sort requires.
  if (pressure) {
    std::sort(candidates.begin(), candidates.end(), [&](ItemId a, ItemId b) {
      const auto ma = lifecycle.memory_use.find(a);
      const auto mb = lifecycle.memory_use.find(b);
      const bool ra = ma != lifecycle.memory_use.end();
      const bool rb = mb != lifecycle.memory_use.end();
      if (ra != rb) return ra;
      if (ra && ma->second != mb->second) return ma->second > mb->second;
      return std::tuple(use_key(a), a) < std::tuple(use_key(b), b);
    });
  } else {
    std::sort(candidates.begin(), candidates.end(), [&](ItemId a, ItemId b) {
      // The negation puts requested tabs first, because false sorts before true; within each group
      // the longest unused leads.
      return std::tuple(!is_sleep_requested(state, a), use_key(a), a) <
             std::tuple(!is_sleep_requested(state, b), use_key(b), b);
    });
  }
  for (const ItemId item : candidates) {
    // Committed records count as well as pending ones, since their views have not ended yet. The
    // test is repeated each round because the loop itself adds to pending_sleeps.
    if (lifecycle.pending_sleeps.size() + state.tabs.sleep_records.size() >= kMaxSleepHandshakes) break;
    const core::Tab* tab = tab_with_view(state, item);
    if (tab == nullptr || !tab->url) continue;
    const std::uint64_t generation = ++lifecycle.sleep_generation;
    const MonotonicInstant deadline = now + state.settings.view_lifecycle.prepare_timeout;
    // The address is kept so that a navigation during the prepare stage can be noticed:
    // reconcile_views and take_sleep_settlement both compare it with the tab's current one.
    lifecycle.pending_sleeps[item] = PendingSleep{std::string(tab->url->href()), generation, deadline};
    // A tab that is being put to sleep is withdrawn from the suspend offer first. Removing one id
    // keeps the list sorted, but sending it raises the generation for the tabs that remain.
    if (std::binary_search(lifecycle.suspendable.begin(), lifecycle.suspendable.end(), item)) {
      std::vector<ItemId> list = lifecycle.suspendable;
      std::erase(list, item);
      send_suspendable(state, std::move(list));
    }
    // A missing engine is handled like a refusal. Undoing the entry frees its handshake slot, and
    // the cooldown also clears the person's request, so the next pass does not simply ask again on
    // its account.
    if (!state.ports.engine || !state.ports.engine->begin_view_sleep(item, generation)) {
      lifecycle.pending_sleeps.erase(item);
      start_wake_cooldown(state, item);
      continue;
    }
    if (state.actor_core) {
      // The deadline travels with the timer as a word, which lets expire_sleep_prepare recognise a
      // firing that belongs to an earlier attempt.
      arm_timer_kind_152(*state.actor_core, timer_key_of(item.value()), deadline, prepare_deadline_word(deadline));
    }
  }
}

}  // namespace

// Deadlines and use times must come from the same clock to be comparable, so the functions here
// read the time through this one. The actor's clock wins when there is an actor.
MonotonicInstant shell_now(const ShellState& state) {
  return state.actor_core ? state.actor_core->clock.now() : platform::real_clock().now();
}

std::size_t live_tab_count(const ShellState& state) { return live_tabs(state).size(); }

// Budgets are recomputed first because the spare setting and the pass both read them. Any level
// above zero also clears the spare's start time, so expire_warm_spare has nothing left to release.
void set_memory_pressure(ShellState& state, ShellViewHooks& hooks, std::uint8_t level) {
  auto& settings = state.settings.view_lifecycle;
  if (settings.memory_pressure == level) return;
  if (level != 0) state.view_lifecycle.warm_spare_since.reset();
  recompute_effective_budgets(settings, level);
  sync_spare_views(state);
  reconcile_views(state, hooks);
}

ShellMessage memory_pressure_message(std::uint8_t level) {
  ShellMessage message(kMemoryPressureKind);
  message.set_byte(1, level);
  return message;
}

void take_view_lifecycle_message(ShellState& state, ShellViewHooks& hooks, const ShellMessage& message) {
  switch (message.kind()) {
    case kMemoryPressureKind:
      // The level comes from a message byte and is capped, because the pressure tests compare for
      // equality with kMemoryPressureLow and a higher number would miss them.
      set_memory_pressure(state, hooks, std::min<std::uint8_t>(message.byte(1), kMemoryPressureLow));
      break;
    // These deadlines carry no data that is used here. The pass works out what is due, so a timer
    // that fires early or late costs one extra pass.
    case kRestoreDeadlineKind:
    case kLifecycleDeadlineKind:
    case kViewRetentionDueKind:
      reconcile_views(state, hooks);
      break;
    case kSleepPrepareExpiredKind:
      // The tab id is rebuilt from the timer key at offset 16, and the word at offset 8 is the
      // deadline that was armed.
      expire_sleep_prepare(state, hooks, ItemId(ulid_of_timer_key(message.bytes16(16))), message.word(8));
      break;
    case kMaintenanceTickKind:
      expire_warm_spare(state);
      reconcile_views(state, hooks);
      break;
    default:
      break;
  }
}

// Activity ends a sleep at either stage. A committed sleep is only marked and the engine asked to
// restore it; the record stays until the engine answers. A pending one is simply erased, after
// which its settlement finds no entry and does nothing.
void note_tab_activity(ShellState& state, ItemId item) {
  if (const auto asleep = state.tabs.sleep_records.find(item); asleep != state.tabs.sleep_records.end()) {
    asleep->second.wake_requested = true;
    if (state.ports.engine) static_cast<void>(state.ports.engine->request_view_restoration(item, asleep->second.generation));
  }
  if (state.view_lifecycle.pending_sleeps.erase(item) != 0) cancel_prepare_deadline(state, item);
}

void touch_tab(ShellState& state, ItemId item) {
  note_tab_activity(state, item);
  state.view_lifecycle.last_activated[item] = shell_now(state);
}

void note_view_created(ShellState& state, ItemId item) {
  state.view_lifecycle.view_created[item] = shell_now(state);
  // The hidden time described the previous view.
  state.view_lifecycle.last_hidden.erase(item);
}

// last_activated stays, since it is about the tab and not its view. A refusal to suspend goes, so
// that the next view can be offered again.
void forget_view_bookkeeping(ShellState& state, ItemId item) {
  // The view is going: reports it still sends are no longer about the tab.
  end_view_generation(state, item, std::nullopt);
  state.view_lifecycle.view_created.erase(item);
  state.view_lifecycle.last_hidden.erase(item);
  state.view_lifecycle.suspend_refused.erase(item);
}

void reset_tab_for_new_view(ShellState& state, ItemId item) {
  forget_view_bookkeeping(state, item);
  static_cast<void>(core::items_reset_tab_page(state.tables.items, item));
}

// Unlike note_tab_activity this leaves a pending sleep alone. True means that a record was found
// and marked, not that the view is back yet.
bool request_wake(ShellState& state, ItemId item) {
  const auto asleep = state.tabs.sleep_records.find(item);
  if (asleep == state.tabs.sleep_records.end()) return false;
  asleep->second.wake_requested = true;
  if (state.ports.engine) static_cast<void>(state.ports.engine->request_view_restoration(item, asleep->second.generation));
  return true;
}

// Clearing the request matters as much as the time: a request overrides the cooldown in
// start_sleeps. With a cooldown of 60 begun at 100, the tab is passed over up to 159 and can be
// chosen again at 160.
void start_wake_cooldown(ShellState& state, ItemId item) {
  state.tabs.sleep_requested.erase(item);
  state.view_lifecycle.wake_cooldown_until[item] = shell_now(state) + state.settings.view_lifecycle.wake_cooldown;
}

// Removes either stage without asking the engine to wake the view and without starting a cooldown;
// callers that want one start it themselves.
void drop_sleep_record(ShellState& state, ItemId item) {
  state.tabs.sleep_records.erase(item);
  if (state.view_lifecycle.pending_sleeps.erase(item) != 0) cancel_prepare_deadline(state, item);
}

// Returns the shown tabs of every window, plus the work pane's, sorted by id and without
// duplicates. Whether a tab has a view is not checked, which is how load_shown_unloaded_tabs finds
// the shown ones that need loading.
std::vector<ItemId> visible_views(const ShellState& state, ShellViewHooks& hooks) {
  std::vector<ItemId> visible;
  for (const auto& [number, window] : state.tables.windows.records) {
    if (state.projections.tool_view_windows.contains(number) || !window.active_item) continue;
    // If the active item does not belong to the window's present space and profile, the window
    // adds nothing, not even its split.
    if (!fits_window(state, window, *window.active_item)) continue;
    visible.push_back(*window.active_item);
    if (!window.split) continue;
    const auto split = split_if_valid(core::split_tree_clone(*window.split), state.tables, window.active_space);
    // A split that does not hold the active item is not the layout on screen, so its other panes
    // do not count.
    if (!split || !core::split_tree_contains(*split, *window.active_item)) continue;
    for (const ItemId leaf : core::split_tree_leaves(*split)) {
      if (leaf != *window.active_item && fits_window(state, window, leaf)) visible.push_back(leaf);
    }
  }
  if (const auto work = hooks.shown_work_pane_item(state); work && core::items_tab(state.tables.items, *work)) {
    visible.push_back(*work);
  }
  // std::unique removes only neighbours, so the sort has to come first; a tab can be both in a
  // window and in the work pane.
  std::sort(visible.begin(), visible.end());
  visible.erase(std::unique(visible.begin(), visible.end()), visible.end());
  return visible;
}

// The latest of activation, view creation and hiding. For 50, 40 and 90 it gives 90, so idle time
// counts from when the tab was hidden. Empty when none is recorded.
std::optional<MonotonicInstant> last_use(const ShellState& state, ItemId item) {
  std::optional<MonotonicInstant> latest;
  const auto& lifecycle = state.view_lifecycle;
  for (const auto* table : {&lifecycle.last_activated, &lifecycle.view_created, &lifecycle.last_hidden}) {
    const auto found = table->find(item);
    if (found != table->end() && (!latest || found->second > *latest)) latest = found->second;
  }
  return latest;
}

// Hidden live tabs, most recently used first, those without a recorded use last, ties by id.
// Callers cut the list to warm_count, and is_sleep_eligible relies on the front being the latest
// used.
std::vector<ItemId> warm_views(const ShellState& state, const std::set<ItemId>& visible) {
  std::vector<ItemId> warm;
  for (const ItemId item : live_tabs(state)) {
    if (!visible.contains(item)) warm.push_back(item);
  }
  std::sort(warm.begin(), warm.end(), [&](ItemId a, ItemId b) {
    const auto ua = last_use(state, a);
    const auto ub = last_use(state, b);
    if (ua.has_value() != ub.has_value()) return ua.has_value();
    if (ua && *ua != *ub) return *ua > *ub;
    return a < b;
  });
  return warm;
}

// A tab with no recorded use is not idle for any duration.
bool idle_at_least(const ShellState& state, ItemId item, std::chrono::seconds duration) {
  const auto used = last_use(state, item);
  return used && shell_now(state) - *used >= duration;
}

bool is_site_excepted(const ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->url) return false;
  std::string_view host = tab->url->host();
  if (host.empty()) return false;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // An entry covers its host and subdomains. For the entry "example.com", "a.example.com" matches
  // because the character before the suffix is a dot, while "badexample.com" does not. Empty
  // entries are skipped, since every host ends with the empty string.
  for (const std::string& entry : state.settings.view_lifecycle.exceptions) {
    if (entry.empty() || !host.ends_with(entry)) continue;
    if (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// The order of the tests is the policy: keep_awake beats everything, an explicit request beats the
// site exceptions, and the exceptions beat pressure. The idle limits matter only after these.
bool is_sleep_eligible(const ShellState& state, ShellViewHooks& hooks, ItemId item, std::size_t live_tabs_now,
                       const std::vector<ItemId>& warm_set) {
  const auto& settings = state.settings.view_lifecycle;
  if (hooks.keep_awake(state, item)) return false;
  if (is_sleep_requested(state, item)) return true;
  if (is_site_excepted(state, item)) return false;
  // Applies even with sleep switched off, as it stands before the sleep_enabled test further down.
  if (settings.memory_pressure == kMemoryPressureLow) return true;
  if (settings.sleep_enabled &&
      (!state.view_lifecycle.restore_queue.empty() || settings.live_budget < live_tabs_now)) {
    return true;
  }
  const auto memory = state.view_lifecycle.memory_use.find(item);
  const bool heavy = memory != state.view_lifecycle.memory_use.end() && memory->second >= settings.memory_threshold;
  if (!settings.sleep_enabled) return false;
  const bool warm = std::find(warm_set.begin(), warm_set.end(), item) != warm_set.end();
  // A warm tab can sleep only if it is heavy; another tab can also sleep by being idle long
  // enough. With a threshold of 500, a warm tab using 600 becomes eligible once it passes the
  // shorter heavy idle limit.
  if (warm) {
    if (!heavy) return false;
  } else {
    if (idle_at_least(state, item, effective_sleep_after(settings))) return true;
    if (!heavy) return false;
  }
  // The most recently used hidden tab is spared on the heavy route, whatever it uses.
  if (!warm_set.empty() && warm_set.front() == item) return false;
  return idle_at_least(state, item, effective_heavy_idle_after(settings));
}

// Asks whether a tab may be offered to the engine for suspension, which is a different question
// from is_sleep_eligible: pressure and explicit requests play no part, and a loading tab is ruled
// out.
bool is_view_sleepable(const ShellState& state, ShellViewHooks& hooks, ItemId item, const std::set<ItemId>& skip) {
  if (!state.settings.view_lifecycle.sleep_enabled || is_site_excepted(state, item) || hooks.keep_awake(state, item) ||
      skip.contains(item) || has_sleep_record(state, item)) {
    return false;
  }
  const core::Tab* tab = tab_with_view(state, item);
  return tab != nullptr && !state.intake.loading_views.contains(item) && tab->url.has_value();
}

// The queue is searched before the parked entries, so a tab found in both reports the queued
// address. With neither, a default RestoreUrl is returned.
RestoreUrl restore_url_of(const ShellState& state, ItemId item) {
  for (const auto& entry : state.view_lifecycle.restore_queue) {
    if (entry.tab == item) return {RestoreUrl::Kind::Queued, entry.url};
  }
  const auto parked = state.view_lifecycle.parked_restores.find(item);
  if (parked != state.view_lifecycle.parked_restores.end()) return {RestoreUrl::Kind::Parked, parked->second.url};
  return {};
}

// Three answers: empty means there is room and the caller creates the view, true means the restore
// is queued, false means it is parked. In the last two the tab has been reset to unloaded.
std::optional<bool> hold_at_resident_ceiling(ShellState& state, ShellViewHooks& hooks,
                                             const core::CreateViewRequest& request) {
  auto& lifecycle = state.view_lifecycle;
  // The tab asking is marked live already when its view is only about to be made: it is not one of the 64.
  const auto live_now = live_tabs(state);
  std::size_t live = live_now.size();
  // With 64 live tabs including the one asking, the count becomes 63 and the view is allowed; with
  // 64 others it is held.
  if (live > 0 && std::ranges::find(live_now, request.item) != live_now.end()) --live;
  if (live < kMaxLiveViews) return std::nullopt;
  base::write_log_line(fmt::format("view-create: resident ceiling live={} limit={}", live, kMaxLiveViews));
  const bool shown = state.tables.focused_window && as_set(visible_views(state, hooks)).contains(request.item);
  // Unloaded until a view ends: the waiting entry keeps the address.
  static_cast<void>(core::items_reset_view(state.tables.items, request.item));
  // The window, space and profile are placeholders until the focused window fills them in.
  // run_restore_queue later compares them with what is in front.
  QueuedRestore entry{request.item, 0, {}, {}, shell_now(state) + kRestoreWait, std::string(request.url.href())};
  if (const ShellWindowRecord* window = focused_window_record(state)) {
    entry.window = window->number;
    entry.space = window->active_space;
    entry.profile = window->profile;
  }
  if (shown) {
    // A tab that already waits keeps its place in the queue and takes the newer address and
    // deadline, so it does not use a second slot.
    for (auto& queued : lifecycle.restore_queue) {
      if (queued.tab != request.item) continue;
      queued.url = std::move(entry.url);
      queued.deadline = entry.deadline;
      arm_restore_deadline(state);
      return true;
    }
    // A full queue falls through to parking, the same as for a tab that is not shown.
    if (lifecycle.restore_queue.size() < kMaxQueuedRestores) {
      lifecycle.parked_restores.erase(request.item);
      lifecycle.restore_queue.push_back(std::move(entry));
      arm_restore_deadline(state);
      return true;
    }
  }
  lifecycle.parked_restores.insert_or_assign(request.item, std::move(entry));
  return false;
}

bool create_or_queue_view(ShellState& state, ShellViewHooks& hooks, const core::CreateViewRequest& request) {
  // This tests whether the optional holds a value, not the bool inside it: queued and parked both
  // mean that no view is made now.
  if (hold_at_resident_ceiling(state, hooks, request)) return false;
  hooks.create_shell_view(state, request);
  return true;
}

namespace {
// A shown tab with an address and no view (one restored from the session, or left unloaded) loads it now. A tab that
// sleeps, is being put to sleep, or waits at the view ceiling has its own way back; one whose page crashed again too
// soon stays on its crash screen until the person reloads it.
void load_shown_unloaded_tabs(ShellState& state, ShellViewHooks& hooks, const std::set<ItemId>& visible) {
  const auto& lifecycle = state.view_lifecycle;
  for (const ItemId item : visible) {
    const bool waiting =
        state.tabs.sleep_records.contains(item) || lifecycle.pending_sleeps.contains(item) ||
        lifecycle.parked_restores.contains(item) || state.projections.crashed_views.contains(item) ||
        std::ranges::any_of(lifecycle.restore_queue, [&](const QueuedRestore& entry) { return entry.tab == item; });
    if (waiting) continue;
    if (auto request = core::items_open_view(state.tables.items, item)) hooks.create_shell_view(state, *request);
  }
}
}  // namespace

// Runs on one reading of the time and in a fixed order: clean up, restore, note what is shown,
// cancel or wake sleeps that no longer fit, then offer and start new ones. Later steps use the
// results of earlier ones, so moving a step changes the decisions.
void reconcile_views(ShellState& state, ShellViewHooks& hooks) {
  auto& lifecycle = state.view_lifecycle;
  const auto& settings = state.settings.view_lifecycle;
  const MonotonicInstant now = shell_now(state);
  drop_stale_entries(state);
  hooks.sync_work_pane(state);
  run_restore_queue(state, hooks, now);
  const std::set<ItemId> focus = focus_views(state);

  const std::set<ItemId> visible = as_set(visible_views(state, hooks));
  // Showing a tab withdraws an earlier request to put it to sleep.
  for (const ItemId item : visible) state.tabs.sleep_requested.erase(item);
  load_shown_unloaded_tabs(state, hooks, visible);
  // Compares with the previous pass, so it must run before shown_views is overwritten. A tab
  // activated at 100 and hidden at 900 then counts as idle from 900.
  for (const auto* before : {&lifecycle.shown_views, &lifecycle.shown_focus_views}) {
    for (const ItemId item : *before) {
      if (!visible.contains(item) && !focus.contains(item) && tab_with_view(state, item) != nullptr) {
        lifecycle.last_hidden[item] = now;
      }
    }
  }
  lifecycle.shown_views = visible;
  lifecycle.shown_focus_views = focus;

  // Memory is asked for at most once per memory_sweep_gap. The time is noted only when there was
  // something to ask about, so an empty sweep does not delay the next one.
  if ((settings.sleep_enabled || settings.memory_pressure != 0) &&
      (!lifecycle.last_memory_sweep || now - *lifecycle.last_memory_sweep >= settings.memory_sweep_gap)) {
    std::vector<ItemId> sweep;
    for (const ItemId item : live_tabs(state)) {
      if (focus.contains(item)) continue;
      const bool offered = std::binary_search(lifecycle.suspendable.begin(), lifecycle.suspendable.end(), item);
      // A tab on the suspend offer that already has a figure keeps it and is not asked again.
      if (offered && lifecycle.memory_use.contains(item)) continue;
      sweep.push_back(item);
    }
    if (!sweep.empty()) {
      lifecycle.last_memory_sweep = now;
      if (state.ports.engine) state.ports.engine->query_view_memory(sweep);
    }
  }

  // Counted after the restores and loads above, which may have created views.
  const std::size_t live = live_tab_count(state);
  std::vector<ItemId> warm = warm_views(state, visible);
  warm.resize(std::min<std::size_t>(warm.size(), settings.warm_count));

  // Collected first because note_tab_activity erases from pending_sleeps, which would invalidate
  // the iterator of this loop.
  std::vector<ItemId> cancelled;
  for (const auto& [item, pending] : lifecycle.pending_sleeps) {
    const core::Tab* tab = tab_with_view(state, item);
    if (tab == nullptr || visible.contains(item) || !tab->url || tab->url->href() != pending.url ||
        !is_sleep_eligible(state, hooks, item, live, warm)) {
      cancelled.push_back(item);
    }
  }
  for (const ItemId item : cancelled) note_tab_activity(state, item);

  // The same second thoughts for committed sleeps. wake_requested makes sure that this loop asks
  // the engine once per record, not on each pass.
  for (auto& [item, record] : state.tabs.sleep_records) {
    if (record.wake_requested) continue;
    if (visible.contains(item) || state.intake.loading_views.contains(item) ||
        !is_sleep_eligible(state, hooks, item, live, warm)) {
      record.wake_requested = true;
      if (state.ports.engine) static_cast<void>(state.ports.engine->request_view_restoration(item, record.generation));
    }
  }

  std::set<ItemId> skip = visible;
  skip.insert(focus.begin(), focus.end());
  std::vector<ItemId> list;
  for (const ItemId item : live_tabs(state)) {
    if (is_view_sleepable(state, hooks, item, skip) && !lifecycle.suspend_refused.contains(item) &&
        idle_at_least(state, item, settings.suspend_after)) {
      list.push_back(item);
    }
  }
  std::sort(list.begin(), list.end());
  // Sent only on a change: each send raises the generation, which would make refusals already on
  // their way look outdated.
  if (list != lifecycle.suspendable) send_suspendable(state, std::move(list));

  if (state.actor_core) {
    if (const auto next = next_idle_instant(state, visible, now)) arm_timer_kind_37(*state.actor_core, *next);
  }

  // Last, because it works on the suspend list just sent and takes the chosen tabs out of it.
  start_sleeps(state, hooks, visible, warm, now);
}

// Handles the engine's answer to begin_view_sleep. An answer with another generation belongs to an
// attempt already given up, so it must not touch the current one.
void take_sleep_settlement(ShellState& state, ShellViewHooks& hooks, ItemId item, std::uint64_t generation,
                           bool ready) {
  auto& lifecycle = state.view_lifecycle;
  const auto found = lifecycle.pending_sleeps.find(item);
  if (found == lifecycle.pending_sleeps.end() || found->second.generation != generation) return;
  cancel_prepare_deadline(state, item);
  const PendingSleep pending = std::move(found->second);
  lifecycle.pending_sleeps.erase(found);
  const MonotonicInstant now = shell_now(state);
  // A ready answer that arrives at or after the deadline counts as a failure, even if the timer
  // has not fired yet.
  if (!ready || now >= pending.deadline) {
    start_wake_cooldown(state, item);
    reconcile_views(state, hooks);
    return;
  }
  const std::set<ItemId> visible = as_set(visible_views(state, hooks));
  const core::Tab* tab = tab_with_view(state, item);
  // The tab may have been shown, navigated or begun loading while the engine prepared. The sleep
  // is then dropped without a cooldown, and the pass decides afresh.
  if (tab == nullptr || visible.contains(item) || state.intake.loading_views.contains(item) || !tab->url ||
      tab->url->href() != pending.url) {
    reconcile_views(state, hooks);
    return;
  }
  std::vector<ItemId> warm = warm_views(state, visible);
  warm.resize(std::min<std::size_t>(warm.size(), state.settings.view_lifecycle.warm_count));
  // Eligibility is worked out again with the present warm set, since pressure, settings or idle
  // time may have changed since the request.
  if (!is_sleep_eligible(state, hooks, item, live_tab_count(state), warm)) {
    reconcile_views(state, hooks);
    return;
  }
  // The record is in place before the commit, so a later report from the engine can find it by
  // generation. On a failed commit it is taken away again below.
  state.tabs.sleep_records[item] = AsleepRecord{generation, std::nullopt, false, false};
  if (state.ports.engine && state.ports.engine->commit_view_sleep(item, generation)) return;
  if (item_profile(state.tables, item)) {
    wake_from_record(state, hooks, item);
  } else {
    state.tabs.sleep_records.erase(item);
    start_wake_cooldown(state, item);
  }
}

// The normal end of a sleep: the tab becomes unloaded. If a wake was asked for meanwhile or the
// tab is shown, a new view is created at once. The reload flag is false, as a new view loads the
// page anyway.
void take_slept_view_end(ShellState& state, ShellViewHooks& hooks, ProfileId profile, ItemId item,
                         std::uint64_t generation) {
  const auto found = state.tabs.sleep_records.find(item);
  if (found == state.tabs.sleep_records.end() || found->second.generation != generation ||
      !profile_holds(state, profile, item)) {
    return;
  }
  const AsleepRecord record = found->second;
  hooks.drop_blocker_bookkeeping(state, item);
  clear_presentation_state(state, item);
  // Erased before the pass, because a tab with a record is skipped there and still takes up a
  // handshake slot.
  state.tabs.sleep_records.erase(found);
  forget_view_bookkeeping(state, item);
  if (!core::items_reset_view(state.tables.items, item)) return;
  create_views_and_settle(state, hooks, item, views_after_sleep(state, hooks, item, record), false);
}

void take_wake_settlement(ShellState& state, ShellViewHooks& hooks, ProfileId profile, ItemId item,
                          std::uint64_t generation) {
  const auto found = state.tabs.sleep_records.find(item);
  if (found == state.tabs.sleep_records.end() || found->second.generation != generation ||
      !profile_holds(state, profile, item)) {
    return;
  }
  wake_from_record(state, hooks, item);
}

void take_sleep_refusal(ShellState& state, ShellViewHooks& hooks, ProfileId profile, ItemId item,
                        std::uint64_t generation) {
  const auto offered = state.view_lifecycle.offered_generation.find(item);
  // If the tab was last offered in generation 6, a refusal for 5 is ignored and one for 6 or later
  // counts.
  if (tab_with_view(state, item) == nullptr || !profile_holds(state, profile, item) ||
      offered == state.view_lifecycle.offered_generation.end() || offered->second > generation) {
    return;
  }
  // Keeps the tab out of later offers until forget_view_bookkeeping clears it along with the view.
  state.view_lifecycle.suspend_refused.insert(item);
  reconcile_views(state, hooks);
}

// Only stores the figure; the next pass uses it. Reports for a closed view or another profile are
// dropped.
void take_memory_report(ShellState& state, ProfileId profile, ItemId item, std::uint64_t bytes) {
  if (tab_with_view(state, item) == nullptr || !profile_holds(state, profile, item)) return;
  state.view_lifecycle.memory_use[item] = bytes;
}

// Arming and checking both convert through here, so the two words are equal exactly when the
// deadlines are.
std::uint64_t prepare_deadline_word(MonotonicInstant deadline) {
  return static_cast<std::uint64_t>(deadline.time_since_epoch().count());
}

// A tab may have been cancelled and started again before an old timer arrives. The words then
// differ, and the new attempt is left alone.
void expire_sleep_prepare(ShellState& state, ShellViewHooks& hooks, ItemId item, std::uint64_t deadline) {
  const auto found = state.view_lifecycle.pending_sleeps.find(item);
  if (found == state.view_lifecycle.pending_sleeps.end() ||
      prepare_deadline_word(found->second.deadline) != deadline) {
    return;
  }
  drop_sleep_record(state, item);
  start_wake_cooldown(state, item);
  reconcile_views(state, hooks);
}

void report_view_layout(ShellState& state, ItemId item) {
  const auto profile = item_profile(state.tables, item);
  if (!profile) return;
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, *profile);
  const bool private_profile = record != nullptr && record->kind == core::ProfileKind::Incognito;
  // The engine knows whether spares are off before it is first asked for one.
  sync_spare_views(state);
  if (state.ports.engine) state.ports.engine->prepare_warm_spare(*profile, private_profile);
  // Each layout report restarts the hold time of the spare.
  state.view_lifecycle.warm_spare_since = shell_now(state);
}

// Called from the maintenance tick, so the spare goes at the first tick on which kWarmSpareHold
// has passed, not at that exact moment.
void expire_warm_spare(ShellState& state) {
  auto& since = state.view_lifecycle.warm_spare_since;
  if (!since || shell_now(state) - *since < kWarmSpareHold) return;
  since.reset();
  if (state.ports.engine) state.ports.engine->release_warm_spare();
}

// spare_off_sent remembers the last value the engine was given, so repeated calls cost nothing.
// Without an engine it is left unchanged, and the value is sent once there is one.
void sync_spare_views(ShellState& state) {
  const std::uint8_t off = spare_views_off(state.settings.view_lifecycle);
  auto& sent = state.view_lifecycle.spare_off_sent;
  if (!state.ports.engine || sent == off) return;
  state.ports.engine->set_spare_views_off(off);
  sent = off;
}

}  // namespace nomvel::app
