/*
 * Tracks the order in which each window's tabs were last active and builds tab switching on it,
 * either as a direct jump or through a switcher session. One session exists at a time; each
 * message names its session id, and one that does not match is ignored. Actions and state updates
 * take the session out, check it against the focused window, and then store and project it again
 * or report it closed. The same state also holds the activations queued for the engine and the
 * last recently closed menu sent.
 */
#include "nomvel/app/shell/recent_tabs.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/app/shell/tab_window_hooks.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;

RecentTabsState::RecentTabsState() = default;
RecentTabsState::~RecentTabsState() = default;

namespace {

constexpr std::size_t kSwitcherSessionAt = 8;
constexpr std::size_t kSwitcherReverseAt = 16;
constexpr std::size_t kSwitcherKeyboardAt = 17;
// Position 16 holds the reverse flag in an open message and the action in an action message; the
// two kinds do not mix. The builders and take_tab_switcher_message must agree on these positions.
constexpr std::size_t kSwitcherActionAt = 16;

// An item that is not a tab, such as a folder, only has to exist and fit the scope. A web tab with
// neither an open view nor an address is left out, as there is nothing to switch to.
bool is_switchable(const ShellState& state, ShellModel& model, ItemId item) {
  if (!model.item_fits_scope(state, item)) return false;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr) return core::items_get(state.tables.items, item) != nullptr;
  return tab->view_open || tab->url.has_value() || !tab->content.is_web();
}

void emit_switcher_closed(ShellState& state, std::uint64_t session_id) {
  if (state.ports.events) state.ports.events->tab_switcher(shell_event_window(state), session_id, nullptr);
}

// Drops what is no longer switchable; the selection stays on its item while it is listed, else it is clamped.
void revalidate(const ShellState& state, ShellModel& model, TabSwitcherSession& session) {
  // The item is remembered before the erase, because the index may point at another one
  // afterwards. With [A, B, C] and B selected at 1, losing A moves the selection to 0, still on B.
  const std::optional<ItemId> selected =
      session.selected < session.entries.size() ? std::optional(session.entries[session.selected]) : std::nullopt;
  std::erase_if(session.entries, [&](ItemId item) { return !is_switchable(state, model, item); });
  if (selected) {
    const auto at = std::find(session.entries.begin(), session.entries.end(), *selected);
    if (at != session.entries.end()) {
      session.selected = static_cast<std::uint32_t>(at - session.entries.begin());
      return;
    }
  }
  // Here the selected item itself is gone. Losing B from [A, B, C] keeps index 1, now C; losing C
  // at index 2 clamps to 1. An empty list gives 0.
  const auto last = session.entries.empty() ? 0 : session.entries.size() - 1;
  session.selected = static_cast<std::uint32_t>(std::min<std::size_t>(session.selected, last));
}

// A session belongs to the window, profile and space it was opened in; a change of any of them, or
// of the focus, ends it.
bool session_still_fits(const ShellState& state, const TabSwitcherSession& session) {
  const ShellWindowRecord* window = focused_window_record(state);
  return window != nullptr && window->number == session.window && window->profile == session.profile &&
         window->active_space == session.space;
}

// Stores a session that still has entries (or is shown) and projects it; otherwise the switcher ends.
void keep_or_close(ShellState& state, TabWindowHooks& hooks, TabSwitcherSession session) {
  if (session.entries.empty() && !session.shown) {
    emit_switcher_closed(state, session.session_id);
    return;
  }
  state.recent_tabs.session = std::move(session);
  project_tab_switcher(state, hooks);
}

// Turns the text of a tab id into an item only if the session lists it, so an action cannot reach
// tabs outside the switcher. Text of the wrong length is turned away before parsing.
std::optional<ItemId> listed_item(const TabSwitcherSession& session, const std::string& text) {
  if (text.size() != core::kUlidTextLength) return std::nullopt;
  const auto id = ItemId::parse_canonical(text);
  if (!id || std::find(session.entries.begin(), session.entries.end(), *id) == session.entries.end()) {
    return std::nullopt;
  }
  return *id;
}

}  // namespace

// Tabs with a known recency come first, then the rest of the active space in its own order. With
// the order [C, A] and the space [A, B, C], the list is [C, A, B]. The filter runs on both parts
// because the stored order also keeps items that do not fit the present scope.
std::vector<ItemId> recent_tab_list(const ShellState& state, ShellModel& model) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return {};
  std::vector<ItemId> list;
  if (const auto order = state.recent_tabs.orders.find(window->number); order != state.recent_tabs.orders.end()) {
    for (const ItemId item : order->second) {
      if (is_switchable(state, model, item)) list.push_back(item);
    }
  }
  for (const ItemId item : tabs_of_space(state, window->active_space)) {
    if (std::find(list.begin(), list.end(), item) == list.end() && is_switchable(state, model, item)) {
      list.push_back(item);
    }
  }
  return list;
}

// Picks where a switch starts, skipping the active tab when it leads the list. For four entries
// with the active tab first, forward gives 1 and reverse 3; otherwise forward gives 0 and reverse
// 3. A lone active tab has no target.
std::optional<std::uint32_t> initial_switcher_index(const ShellState& state, std::span<const ItemId> list,
                                                    bool reverse) {
  const auto n = static_cast<std::uint32_t>(list.size());
  if (n == 0) return std::nullopt;
  const ShellWindowRecord* window = focused_window_record(state);
  const bool active_first = window != nullptr && window->active_item == list.front();
  if (active_first && n == 1) return std::nullopt;
  if (active_first) return reverse ? n - 1 : 1;
  return reverse ? n - 1 : 0;
}

// Jumps without a session. The order itself changes only in update_recent_tabs, so with [A, B] a
// second jump returns to A once that has moved B to the front.
OperationAnswer switch_to_recent_tab(ShellState& state, ShellModel& model, bool reverse) {
  const auto list = recent_tab_list(state, model);
  const auto index = initial_switcher_index(state, list, reverse);
  if (!index) return answers::kUnchanged;
  return activate_tab(state, model, list[*index]);
}

void open_tab_switcher(ShellState& state, ShellModel& model, TabWindowHooks& hooks, std::uint64_t session_id,
                       bool reverse, bool keyboard) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) {
    emit_switcher_closed(state, session_id);
    return;
  }
  auto list = recent_tab_list(state, model);
  // Worked out before the list is moved into the session; it is an index and stays valid after the
  // move.
  const auto initial = initial_switcher_index(state, list, reverse);
  // A keyboard session starts hidden and is projected only after its shown message; any other
  // counts as shown at once.
  TabSwitcherSession session{window->profile, window->active_space, std::move(list), session_id,
                             window->number,  0,                     keyboard,        !keyboard};
  if (keyboard) {
    // Any earlier session is dropped first, so an open that ends on an empty list leaves none
    // behind.
    state.recent_tabs.session.reset();
    if (session.entries.empty()) {
      emit_switcher_closed(state, session_id);
      return;
    }
    // A lone active tab has no initial index, but the keyboard switcher still opens with it
    // selected.
    session.selected = initial.value_or(0);
    state.recent_tabs.session = std::move(session);
    return;
  }
  state.recent_tabs.session = std::move(session);
  on_tab_switcher_shown(state, hooks, session_id);
}

void on_tab_switcher_shown(ShellState& state, TabWindowHooks& hooks, std::uint64_t session_id) {
  auto& session = state.recent_tabs.session;
  // A late message for a session that was replaced or ended finds no match here and changes
  // nothing.
  if (!session || session->session_id != session_id) return;
  session->shown = true;
  const auto window = state.tables.windows.records.find(session->window);
  if (window != state.tables.windows.records.end() && window->second.active_item) {
    request_tab_preview(state, session->window, *window->second.active_item);
  }
  project_tab_switcher(state, hooks);
}

void apply_tab_switcher_action(ShellState& state, ShellModel& model, TabWindowHooks& hooks, std::uint64_t session_id,
                               const ipc::TabSwitcherAction& action) {
  namespace act = ipc::tab_switcher_action;
  if (!state.recent_tabs.session || state.recent_tabs.session->session_id != session_id) return;
  // The session is out of the state while the action runs: the commits it causes leave it alone.
  TabSwitcherSession session = std::move(*state.recent_tabs.session);
  state.recent_tabs.session.reset();
  // Checked before any action runs, so a commit or close cannot act on tabs of a window or space
  // the user has left.
  if (!session_still_fits(state, session)) {
    emit_switcher_closed(state, session_id);
    return;
  }
  revalidate(state, model, session);
  // Counted after the revalidation. The closing branches shorten the list later, so neither n nor
  // selected() may be used after them.
  const auto n = static_cast<std::uint32_t>(session.entries.size());
  const auto selected = [&]() -> std::optional<ItemId> {
    return session.selected < n ? std::optional(session.entries[session.selected]) : std::nullopt;
  };
  const auto close_switcher = [&] { emit_switcher_closed(state, session_id); };
  if (const auto* step = std::get_if<act::Step>(&action)) {
    // Adding n before taking 1 keeps the unsigned value from wrapping below zero: with three
    // entries, reverse from 0 gives (0 + 3 - 1) % 3 = 2. An empty list must skip this, as the
    // modulo would divide by zero.
    if (n != 0) session.selected = step->reverse ? (session.selected + n - 1) % n : (session.selected + 1) % n;
  } else if (const auto* select = std::get_if<act::Select>(&action)) {
    if (select->index < n) session.selected = select->index;
  } else if (std::holds_alternative<act::Commit>(action)) {
    // This works for a hidden session too, so a quick keyboard switch can finish without the
    // switcher being shown.
    if (const auto item = selected()) static_cast<void>(activate_tab(state, model, *item));
    return close_switcher();
  } else if (std::holds_alternative<act::Cancel>(action)) {
    return close_switcher();
  } else if (std::holds_alternative<act::Close>(action)) {
    if (const auto item = selected()) static_cast<void>(close_tab(state, model, *item));
    // Closing keeps the switcher open. If the closed tab is no longer switchable, it leaves the
    // list and the selection falls to the entry that took its place, or to the last one.
    revalidate(state, model, session);
  } else if (std::holds_alternative<act::NewTab>(action)) {
    close_switcher();
    static_cast<void>(open_new_tab(state, model));
    return;
  } else if (const auto* activate = std::get_if<act::Activate>(&action)) {
    // An id that is not listed activates nothing, yet the switcher still closes.
    if (const auto item = listed_item(session, activate->tab_id)) static_cast<void>(activate_tab(state, model, *item));
    return close_switcher();
  } else if (const auto* close = std::get_if<act::CloseTab>(&action)) {
    if (const auto item = listed_item(session, close->tab_id)) static_cast<void>(close_tab(state, model, *item));
    revalidate(state, model, session);
  }
  // Only steps, selections and the two closing actions get here; the others have returned with the
  // session ended.
  keep_or_close(state, hooks, std::move(session));
}

// Sends the whole switcher state each time, and nothing while the session is hidden, so callers
// may call it after any change.
void project_tab_switcher(ShellState& state, TabWindowHooks& hooks) {
  const auto& session = state.recent_tabs.session;
  if (!session || !session->shown) return;
  hooks.bind_favicon_surface(state, ipc::IconSurface::Panel, session->profile);
  FaviconCache& cache = hooks.favicon_cache();
  cache.flush_favicon_deliveries();
  ipc::TabSwitcherState view;
  view.session_id = std::to_string(session->session_id);
  view.window_id = std::to_string(session->window);
  const auto window = state.tables.windows.records.find(session->window);
  for (const ItemId id : session->entries) {
    const core::Item* item = core::items_get(state.tables.items, id);
    if (item == nullptr) continue;
    ipc::TabSwitcherEntry entry;
    entry.tab_id = id.to_string();
    if (const auto* tab = std::get_if<core::Tab>(&item->kind)) {
      entry.title = tab->title;
      if (tab->url) entry.url_host = std::string(tab->url->host());
    } else {
      // std::get throws for any other kind, so a new kind of item needs its own branch before this
      // one.
      entry.title = std::get<core::Folder>(item->kind).name;
    }
    entry.favicon = favicon_for_item(cache, ipc::IconSurface::Panel, *item, session->profile);
    entry.preview_url = tab_preview_url(state, session->window, id);
    entry.active = window != state.tables.windows.records.end() && window->second.active_item == id;
    view.entries.push_back(std::move(entry));
  }
  view.selected = session->selected;
  view.keyboard = session->keyboard;
  if (state.ports.events) state.ports.events->tab_switcher(shell_event_window(state), session->session_id, &view);
}

// Brings the orders in line with the windows and tabs, then checks the open session against the
// result. Closed windows and deleted items go first, so that neither the orders nor the queued
// activations keep naming them.
void update_recent_tabs(ShellState& state, ShellModel& model, TabWindowHooks& hooks) {
  auto& recent = state.recent_tabs;
  const auto& windows = state.tables.windows.records;
  std::erase_if(recent.orders, [&](const auto& entry) { return !windows.contains(entry.first); });
  std::erase_if(recent.last_active, [&](const auto& entry) { return !windows.contains(entry.first); });
  const auto gone = [&](std::uint64_t window, ItemId item) {
    return !windows.contains(window) || core::items_get(state.tables.items, item) == nullptr;
  };
  std::erase_if(recent.reported_activations, [&](const auto& entry) { return gone(entry.first, entry.second); });
  std::erase_if(recent.activation_queue, [&](const TabActivation& queued) { return gone(queued.window, queued.item); });
  for (const std::uint64_t number : state.tables.windows.order) {
    const auto window = windows.find(number);
    if (window == windows.end()) continue;
    auto& order = recent.orders[number];
    std::erase_if(order, [&](ItemId item) { return core::items_get(state.tables.items, item) == nullptr; });
    const auto& active = window->second.active_item;
    const auto last = recent.last_active.find(number);
    // Only a change of the active tab alters the order. A window without an active tab keeps its
    // last one, so coming back to that tab is no change.
    if (!active || (last != recent.last_active.end() && last->second == *active)) continue;
    recent.last_active[number] = *active;
    // Erasing before inserting keeps each item in the order once: [A, B, C] with C newly active
    // becomes [C, A, B].
    std::erase(order, *active);
    order.insert(order.begin(), *active);
  }
  if (!recent.session) return;
  // Taken out of the state while it is checked; keep_or_close puts it back if it goes on.
  TabSwitcherSession session = std::move(*recent.session);
  recent.session.reset();
  if (!session_still_fits(state, session)) {
    emit_switcher_closed(state, session.session_id);
    return;
  }
  revalidate(state, model, session);
  keep_or_close(state, hooks, std::move(session));
}

void report_tab_activation(ShellState& state, std::uint64_t window, ItemId item) {
  state.recent_tabs.activation_queue.push_back({window, item});
  state.recent_tabs.reported_activations[window] = item;
}

// The extensions learn of activations as a courtesy: what the engine does not take is not kept for another try, so
// that a later report never arrives behind a newer activation.
void flush_tab_activations(ShellState& state) {
  auto& queue = state.recent_tabs.activation_queue;
  if (queue.empty()) return;
  if (state.ports.engine) static_cast<void>(state.ports.engine->report_tab_activations(queue));
  queue.clear();
}

// Compares the focused window's active tab with the one update_recent_tabs last recorded, so it
// has to run before that update, which would make the two equal. A window with no recorded tab yet
// reports nothing.
bool report_focused_activation(ShellState& state) {
  const auto focused = state.tables.focused_window;
  if (!focused) return false;
  const auto last = state.recent_tabs.last_active.find(*focused);
  if (last == state.recent_tabs.last_active.end()) return false;
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return false;
  if (window->active_item == last->second) return false;
  // Losing the active tab is a change as well: nothing is added to the queue then, but it is still
  // flushed and the answer is true.
  if (window->active_item) report_tab_activation(state, *focused, *window->active_item);
  flush_tab_activations(state);
  return true;
}

void project_recently_closed_menu(ShellState& state, std::uint64_t window) {
  const auto& tables = state.tables;
  const auto record = tables.windows.records.find(window);
  if (record == tables.windows.records.end()) return;
  const core::ProfileRecord* profile = core::profiles_get(tables.profiles, record->second.profile);
  std::vector<core::BoundedClosedTab> menu;
  // An Incognito or unknown profile gets an empty menu instead of an early return, so that a list
  // sent before is cleared.
  if (profile != nullptr && profile->kind != core::ProfileKind::Incognito) {
    // Walks from the back, so entries added last come first, and stops at the menu's limit.
    // Entries of other profiles are passed over without using up a place.
    for (auto closed = tables.recently_closed.rbegin();
         closed != tables.recently_closed.rend() && menu.size() < kClosedTabsMenuEntries; ++closed) {
      if (closed->profile == profile->id) menu.push_back(*closed);
    }
  }
  auto& sent = state.recent_tabs.closed_menu;
  if (sent == menu) return;
  sent = menu;
  if (state.ports.events) state.ports.events->recently_closed(window, menu);
}

ShellMessage tab_switcher_open_message(std::uint64_t session_id, bool reverse, bool keyboard) {
  ShellMessage message(kTabSwitcherOpenKind);
  message.set_word(kSwitcherSessionAt, session_id)
      .set_byte(kSwitcherReverseAt, reverse ? 1 : 0)
      .set_byte(kSwitcherKeyboardAt, keyboard ? 1 : 0);
  return message;
}

ShellMessage tab_switcher_action_message(std::uint64_t session_id, ipc::TabSwitcherAction action) {
  ShellMessage message(kTabSwitcherActionKind);
  message.set_word(kSwitcherSessionAt, session_id).attach(kSwitcherActionAt, std::move(action));
  return message;
}

ShellMessage tab_switcher_shown_message(std::uint64_t session_id) {
  ShellMessage message(kTabSwitcherShownKind);
  message.set_word(kSwitcherSessionAt, session_id);
  return message;
}

void take_tab_switcher_message(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ShellMessage& message) {
  switch (message.kind()) {
    case kTabSwitcherOpenKind:
      open_tab_switcher(state, model, hooks, message.word(kSwitcherSessionAt), message.byte(kSwitcherReverseAt) != 0,
                        message.byte(kSwitcherKeyboardAt) != 0);
      return;
    case kTabSwitcherActionKind:
      // The action is taken out of the message, not copied; a message that carries none is
      // ignored.
      if (auto action = message.detach<ipc::TabSwitcherAction>(kSwitcherActionAt)) {
        apply_tab_switcher_action(state, model, hooks, message.word(kSwitcherSessionAt), *action);
      }
      return;
    case kTabSwitcherShownKind:
      on_tab_switcher_shown(state, hooks, message.word(kSwitcherSessionAt));
      return;
    default:
      return;
  }
}

}  // namespace nomvel::app
