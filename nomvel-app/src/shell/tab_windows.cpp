/*
 * Moves a tab out of the focused window into a newly created one, and also opens windows with a
 * blank tab, opens compact video windows and closes windows again. Opening takes two steps: the
 * window is first booked in the shell tables and in a pending entry and the host is asked for it,
 * then the host's answer comes back as an actor message that either hands the tab over or undoes
 * the booking. Until then the tab belongs to its source window. The shared state is the map from
 * item to window, where an item without an entry counts as the focused window's, so entries must
 * be written before the focus can move.
 */
#include "nomvel/app/shell/tab_windows.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/support_routines.hpp"
#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tab_window_hooks.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/video_windows.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

TabWindowsState::TabWindowsState() = default;
TabWindowsState::~TabWindowsState() = default;

namespace {

// Byte offsets within the created message. The item's 16-byte key fills 8 to 23, the window number
// 24 to 31 and the flag sits at 32, so a wider field would push back those behind it. Writer and
// reader below both use these names and must stay in step.
constexpr std::size_t kCreatedItemAt = 8;
constexpr std::size_t kCreatedWindowAt = 24;
constexpr std::size_t kCreatedFlagAt = 32;
// Holds for both kinds of close message. It may equal the item's offset above, as the two belong
// to different messages.
constexpr std::size_t kClosedWindowAt = 8;

// Raises the last number to the highest one in the tables, then counts one up: with a last number
// of 3 and windows 1 and 5 open, the result is 6. The last number never goes down here, so after
// window 6 closes the next one is 7, and a late answer for 6 cannot match a newer window.
std::uint64_t next_window_number(ShellState& state) {
  auto& windows = state.tab_windows;
  for (const auto& [number, record] : state.tables.windows.records) {
    windows.last_window_number = std::max(windows.last_window_number, number);
  }
  return ++windows.last_window_number;
}

// The flag is shared with the copy of the request that the host was given, so clearing it here is
// visible there too. A request whose flag is cleared or absent counts as unwanted when its answer
// arrives.
void give_up(PendingTabWindow& record) {
  if (record.request.still_wanted) record.request.still_wanted->store(false);
}

// The view lifecycle still has work of its own for the tab: a sleep being prepared or a restore waiting.
bool view_lifecycle_holds(const ShellState& state, ItemId item) {
  const auto& lifecycle = state.view_lifecycle;
  return lifecycle.pending_sleeps.contains(item) || lifecycle.parked_restores.contains(item) ||
         std::any_of(lifecycle.restore_queue.begin(), lifecycle.restore_queue.end(),
                     [&](const QueuedRestore& restore) { return restore.tab == item; });
}

// Stays silent without a token or without an event sink. Only operations that were first answered
// as pending end here; an immediate answer goes back to the caller directly.
void report_operation(ShellState& state, const std::optional<std::string>& token, const OperationAnswer& answer) {
  if (token && state.ports.events) {
    state.ports.events->operation_processed(shell_event_window(state),
                                            ipc::OperationDisposition{*token, answer.outcome, answer.reason});
  }
}

// Runs `change` in the context of `window`, then goes back to the focused one. The new window mostly has the focus by
// the time its creation is reported: the source's next tab, committed there, was laid out in neither, and the source
// kept an empty page area that choosing that tab (already its tab in front) did not fill.
template <class Change>
void in_window(ShellState& state, std::uint64_t window, Change change) {
  // The focus is remembered before the switch, as it is the way back. If the window already has
  // the focus, or the switch fails, the change still runs in the current context and there is
  // nothing to switch back.
  const std::optional<std::uint64_t> focused = state.tables.focused_window;
  const bool switched = focused != window && switch_window_context(state, window);
  change();
  if (switched && focused) static_cast<void>(switch_window_context(state, *focused));
}

}  // namespace

// An explicit entry wins. Without one the answer follows the focus, so the same item can seem to
// change windows when the focus moves; code that depends on the owner must make sure of an entry
// first.
std::optional<std::uint64_t> window_of_item(const ShellState& state, ItemId item) {
  if (const auto entry = state.tab_windows.item_windows.find(item); entry != state.tab_windows.item_windows.end()) {
    return entry->second;
  }
  return state.tables.focused_window;
}

// With no focused window, an item that some window owns counts as elsewhere and only one without
// an entry counts as here.
bool item_in_focused_window(const ShellState& state, ItemId item) {
  if (state.tables.focused_window) return window_of_item(state, item) == state.tables.focused_window;
  return !state.tab_windows.item_windows.contains(item);
}

// Looks only among the siblings of the leaving tab, first to its right and then to its left, and
// takes the nearest that the window owns. In the row A, B, C, D with C leaving and D owned by
// another window, the result is B. No sibling of that window means no result, even if the window
// has tabs under another parent.
std::optional<ItemId> next_tab_of_window(const ShellState& state, std::uint64_t window, ItemId leaving) {
  const auto& items = state.tables.items;
  const core::Item* found = core::items_get(items, leaving);
  if (found == nullptr) return std::nullopt;
  const auto order =
      found->parent ? core::items_children(items, *found->parent) : core::items_root_children(items, found->placement);
  const auto at = std::ranges::find(order, leaving);
  if (at == order.end()) return std::nullopt;
  // Siblings that are not tabs are passed over, and so are tabs that another window shows from the
  // same space.
  const auto own = [&](ItemId id) {
    return id != leaving && core::items_tab(items, id) != nullptr && window_of_item(state, id) == window;
  };
  if (const auto after = std::find_if(std::next(at), order.end(), own); after != order.end()) return *after;
  // A reverse iterator made from a position points at the element before it, so this search starts
  // with the left neighbour and moves outwards.
  const auto before = std::find_if(std::make_reverse_iterator(at), order.rend(), own);
  if (before != order.rend()) return *before;
  return std::nullopt;
}

// The tabs the focused window lists stay its own once another window shows the same space: each tab of that space
// without a window is given the focused one (a tab only pinned while it had a view was listed in both windows).
void pin_items_to_focused_window(ShellState& state) {
  auto& entries = state.tab_windows.item_windows;
  // Entries of items that no longer exist go first, so the map does not grow with closed tabs.
  std::erase_if(entries, [&](const auto& entry) { return core::items_get(state.tables.items, entry.first) == nullptr; });
  const ShellWindowRecord* window = focused_window_record(state);
  // A video window shows one tab of its parent's space and takes none of the others.
  if (window == nullptr || state.tab_windows.compact_parents.contains(window->number)) return;
  // An existing entry is left as it is, so a tab that already belongs to another window is not
  // pulled over to the focused one.
  for (const ItemId id : tabs_of_space(state, window->active_space, true)) entries.try_emplace(id, window->number);
}

// An empty result means that the tab may go. Nothing is changed here, so a refusal leaves no
// trace, and both ways of detaching ask this before they book a window.
std::optional<OperationAnswer> check_tab_detachable(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                                    ItemId item) {
  if (!model.item_fits_scope(state, item) || focused_tool_surface(state) != ToolView::None) return answers::kInvalidScope;
  // One pending window for each tab: the pending map is keyed by item, and a second request would
  // overwrite the first.
  if (state.tab_windows.pending.contains(item)) return answers::kInvalidInput;
  const ShellWindowRecord* window = focused_window_record(state);
  // The tab must not be in use by anything tied to its present window: a split, the work pane, a
  // presentation barrier, or view work that is still under way. The permission prompt is not
  // compared with the item, so an open prompt holds back every detach.
  const bool held = (window != nullptr && window->split && core::split_tree_contains(*window->split, item)) ||
                    model.tool_view(state).work_pane_item == item ||
                    state.chrome_presentation.presentation_barriers.contains(item) ||
                    view_lifecycle_holds(state, item) || hooks.view_record_pending(state, item) ||
                    state.permission_prompt.prompt.has_value() || !hooks.item_is_settled_web_page(state, item);
  if (held) return answers::kInvalidInput;
  return std::nullopt;
}

OperationAnswer detach_tab(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ItemId item,
                           std::optional<std::string> token) {
  if (auto refused = check_tab_detachable(state, model, hooks, item)) return *refused;
  return open_tab_window(state, item, false, false, std::move(token));
}

// Has two conditions beyond those of a plain detach: the source may not itself be a compact
// window, and the tab needs an open view and an address.
OperationAnswer detach_tab_to_video_window(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ItemId item,
                                           std::optional<std::string> token) {
  // Keeps compact windows one level deep, so the parent stored for one is not another compact
  // window.
  if (state.tables.focused_window && state.tab_windows.compact_parents.contains(*state.tables.focused_window)) {
    return answers::kInvalidScope;
  }
  if (auto refused = check_tab_detachable(state, model, hooks, item)) return *refused;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->view_open || !tab->url) return answers::kInvalidInput;
  return open_tab_window(state, item, false, true, std::move(token));
}

// The blank tab is inserted first, because the opening routine works on an item that already
// exists. It is marked as created for the window, so a later failure removes it as well.
OperationAnswer open_new_window(ShellState& state, std::optional<std::string> token) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  const ItemId item = ItemId::generate();
  if (!core::items_insert_tab(state.tables.items, item,
                              core::ItemPlacement::in_space(window->active_space, core::ItemSection::Today))) {
    return answers::kItemLimit;
  }
  const OperationAnswer answer = open_tab_window(state, item, true, false, std::move(token));
  // An answer other than pending means that no created message will settle the matter, so the new
  // tab and its window entry are taken back here. While the answer is pending they must stay.
  if (answer != answers::kNativePending) {
    static_cast<void>(core::items_remove_many(state.tables.items, std::vector{item}));
    state.tab_windows.item_windows.erase(item);
  }
  return answer;
}

// Books the window completely before asking the host, and undoes the booking if the host refuses.
// The refusals at the top come before any change to the tables. A pending answer promises a later
// report under the token, while other answers are final.
OperationAnswer open_tab_window(ShellState& state, ItemId item, bool created_for_window, bool compact,
                                std::optional<std::string> token) {
  const ShellWindowRecord* source = focused_window_record(state);
  if (source == nullptr) return answers::kNoFocusedWindow;
  const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, source->profile);
  // The limit counts every window record, including those still waiting for the host, so several
  // quick requests cannot pass it together.
  if ((profile != nullptr && profile->kind == core::ProfileKind::Incognito) ||
      state.tables.windows.records.size() >= kMaxBrowserWindows) {
    return answers::kInvalidInput;
  }
  auto& windows = state.tab_windows;
  // The actor is as necessary as the host, since the host's answer can only come back as a message
  // to it.
  if (!windows.host || !state.actor_core) return answers::kUnsupported;
  // Must run while the source still has the focus. Its tabs without an entry would otherwise count
  // as the new window's as soon as that takes the focus.
  pin_items_to_focused_window(state);
  // The tab stays the source window's until the answer comes, also when it has no view yet (a new window's tab)
  // and the new window takes the focus before its creation is reported.
  windows.item_windows.try_emplace(item, source->number);

  // Copied here because the source pointer leads into the window records, and a new record is
  // inserted there further down. Nothing after that insertion reads through the pointer.
  const std::uint64_t source_number = source->number;
  const core::ids::ProfileId source_profile = source->profile;
  const std::uint64_t number = next_window_number(state);
  ShellWindowRecord record;
  record.profile = source->profile;
  record.active_space = source->active_space;
  record.number = number;
  record.active_item = item;
  record.width = source->width;
  record.height = source->height;
  record.chrome = source->chrome;
  // A compact window takes its own fixed size instead of the source's and remembers its parent,
  // which is first in line for the focus when it closes.
  if (compact) {
    record.width = kCompactWindowWidth;
    record.height = kCompactWindowHeight;
    windows.compact_parents[number] = source_number;
  }
  state.tables.windows.records[number] = std::move(record);
  state.tables.windows.order.push_back(number);
  windows.secondary_windows.insert(number);

  const core::Tab* tab = core::items_tab(state.tables.items, item);
  // Whether the tab has a live view is noted now, and the handover later goes by this note. The
  // shared flag starts as wanted.
  TabWindowRequest request{item,
                           source_profile,
                           number,
                           source_number,
                           std::make_shared<std::atomic<bool>>(true),
                           tab != nullptr && tab->view_open,
                           compact};
  // Entered before the host is called and still without the token. The token is added only once
  // the host has accepted, so a refused request is answered once, by the return value.
  windows.pending[item] = PendingTabWindow{request, std::nullopt, created_for_window};
  // The weak handle keeps a late answer from holding the actor alive. The item and window number
  // travel with it so that the receiver can tell which request it answers.
  TabWindowCompletion completion = [weak = WeakShellActorHandle(state.actor_core), item, number](bool created) {
    static_cast<void>(send_to_shell_actor_weak(weak, tab_window_created_message(item, number, created)));
  };
  // The host may answer from inside the call; the shell's own state is complete by then.
  if (windows.host->create_window(request, std::move(completion))) {
    // Looked up afresh after the host call instead of keeping a reference across it, and an entry
    // that has gone is tolerated.
    if (const auto pending = windows.pending.find(item); pending != windows.pending.end()) {
      pending->second.operation_token = std::move(token);
    }
    return answers::kNativePending;
  }
  // The host refused, so the booking is undone: flag cleared, pending entry dropped, window
  // removed and the focus passed on if the new window had it. The tab's entry stays, as it names
  // the source window, where the tab still is.
  if (const auto pending = windows.pending.find(item); pending != windows.pending.end()) {
    give_up(pending->second);
    windows.pending.erase(pending);
  }
  remove_secondary_window(state, number);
  return answers::kNativeRefused;
}

// Second half of the opening. The tab is handed over only if the host created the window, the
// request is still wanted and nothing moved meanwhile; otherwise the booked window is removed
// again.
void on_tab_window_created(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ItemId item,
                           std::uint64_t window, bool created) {
  auto& windows = state.tab_windows;
  const auto found = windows.pending.find(item);
  // Drops answers that match no current request. If the tab now waits for window 6, a late answer
  // for window 5 ends here and leaves the pending entry alone.
  if (found == windows.pending.end() || found->second.request.window != window) return;
  PendingTabWindow record = std::move(found->second);
  windows.pending.erase(found);
  const std::uint64_t source = record.request.source_window;
  const bool wanted = record.request.still_wanted && record.request.still_wanted->load();
  // A tab that was closed, or given to another window while the host worked, makes the request
  // fail, and so does a missing window record.
  const bool still_there = core::items_get(state.tables.items, item) != nullptr &&
                           state.tables.windows.records.contains(window) && window_of_item(state, item) == source;
  const bool success = created && wanted && still_there;
  // Copied because the record is moved into the table of open windows on success, while the token
  // is needed at the very end.
  const std::optional<std::string> token = record.operation_token;
  if (success) {
    const bool compact = record.request.compact;
    // The tab's view goes with it, before the new window's first layout names it.
    if (record.request.had_live_view && state.ports.engine) {
      static_cast<void>(state.ports.engine->transfer_view_to_window(item, window));
    }
    windows.records[window] = std::move(record);
    // The owner changes before the source is laid out, so that layout already counts the tab as
    // gone.
    windows.item_windows[item] = window;
    hooks.lay_out_window(state, source);
    const auto source_window = state.tables.windows.records.find(source);
    // Only a source that had this tab in front needs a new front tab. Otherwise refreshing the
    // projected lists is enough.
    if (source_window != state.tables.windows.records.end() && source_window->second.active_item == item) {
      in_window(state, source, [&] {
        hooks.activate_next_item(state, source, item);
        static_cast<void>(model.commit_shell_changes(state));
      });
    } else {
      project_shell_views(state, hooks.favicon_cache());
    }
    hooks.lay_out_window(state, window);
    // The record is sure to be there, since success required it.
    state.tables.windows.records.at(window).active_item = item;
    static_cast<void>(model.commit_shell_changes(state));
    if (compact) {
      if (state.ports.engine) {
        static_cast<void>(state.ports.engine->media_command(item, MediaCommand{media_command_kind::kVideoWindow, 0, true}));
      }
      project_video_window(state, hooks, window);
    }
    if (windows.host) windows.host->bring_to_front(window);
  } else {
    // Failure path. A tab made just for this window goes with it, while a detached tab stays where
    // it was. The host is told of the close in either case.
    give_up(record);
    remove_secondary_window(state, window);
    if (record.created_for_window) {
      static_cast<void>(core::items_remove_many(state.tables.items, std::vector{item}));
      windows.item_windows.erase(item);
    }
    if (windows.host) windows.host->window_closed(window);
  }
  hooks.lay_out_window(state, source);
  // Reported last, after both windows have been settled.
  report_operation(state, token, success ? answers::kApplied : answers::kNativeRefused);
}

// Closes a window together with the tabs it owns. A video window is handed to its own routine
// first, and a compact window which that routine declines is left alone. The last remaining window
// is not closed here.
void close_tab_window(ShellState& state, ShellModel& model, TabWindowHooks& hooks, std::uint64_t window) {
  if (close_video_window(state, model, hooks, window, false)) return;
  if (state.tab_windows.compact_parents.contains(window)) return;
  if (state.tables.windows.records.size() < 2 || !state.tables.windows.records.contains(window) ||
      !hooks.window_can_be_laid_out(state, window)) {
    return;
  }
  // The closing window's own private session goes with it, whichever window has the focus.
  static_cast<void>(hooks.close_window_private_session(state, window));
  auto& windows = state.tab_windows;
  // The ids are collected before anything is removed, because the next loop erases from the map
  // that this one walks through.
  std::vector<ItemId> closing;
  for (const auto& [item, number] : windows.item_windows) {
    if (number == window) closing.push_back(item);
  }
  std::vector<core::CloseViewRequest> views;
  for (const ItemId item : closing) {
    forget_tab_in_windows(state, item);
    clear_presentation_state(state, item);
    forget_view_bookkeeping(state, item);
    hooks.drop_item_side_state(state, item);
    auto removed = core::items_remove_many(state.tables.items, std::vector{item});
    // Has to follow the removal from the item tree, as it does nothing while the item still
    // exists.
    forget_closed_tab(state, item);
    views.insert(views.end(), removed.begin(), removed.end());
    windows.item_windows.erase(item);
  }
  if (state.ports.engine) {
    // The views are closed after all items are gone, from the list that the removals returned.
    for (const auto& view : views) static_cast<void>(state.ports.engine->close_view(view.item));
  }
  if (const auto record = windows.records.find(window); record != windows.records.end()) {
    give_up(record->second);
    windows.records.erase(record);
  }
  remove_secondary_window(state, window);
  if (windows.host) windows.host->window_closed(window);
  // Read after the removal, so this lays out the window that has inherited the focus.
  if (state.tables.focused_window) hooks.lay_out_window(state, *state.tables.focused_window);
  static_cast<void>(model.commit_shell_changes(state));
}

// Takes a window out of the tables and settles who has the focus next. It closes no tabs and does
// not tell the host; callers do that. It also serves to undo a booking that failed.
void remove_secondary_window(ShellState& state, std::uint64_t window) {
  auto& tables = state.tables;
  std::optional<std::uint64_t> successor;
  // The successor has to be chosen before the record is erased, since the choice needs the closing
  // window's profile and parent. It is worked out only if that window has the focus.
  if (const auto closing = tables.windows.records.find(window);
      closing != tables.windows.records.end() && tables.focused_window == window) {
    // A compact window hands the focus back to its own window; any window hands it to one of its profile first.
    std::optional<std::uint64_t> parent;
    if (const auto found = state.tab_windows.compact_parents.find(window);
        found != state.tab_windows.compact_parents.end()) {
      parent = found->second;
    }
    std::vector<std::uint64_t> tab_windows;
    for (const auto& [number, record] : state.tab_windows.records) tab_windows.push_back(number);
    const auto ordinary = [&](std::uint64_t number) {
      return !state.tab_windows.secondary_windows.contains(number) &&
             !state.tab_windows.compact_parents.contains(number);
    };
    successor = pick_window_after_close(tables.windows, window, closing->second.profile, parent, ordinary,
                                        tab_windows);
  }
  tables.windows.records.erase(window);
  std::erase(tables.windows.order, window);
  state.tab_windows.secondary_windows.erase(window);
  state.tab_windows.compact_parents.erase(window);
  // Closing a window in the background leaves the focus where it is.
  if (tables.focused_window != window) return;
  if (successor) {
    tables.focused_window = successor;
    return;
  }
  // As when the active window goes: the first remaining one in opening order takes the focus.
  tables.focused_window.reset();
  // If no window is left, the focus stays empty.
  for (const std::uint64_t number : tables.windows.order) {
    if (tables.windows.records.contains(number)) {
      tables.focused_window = number;
      return;
    }
  }
}

// Goes through the recent order of every window, not just the one that owns the tab, so no window
// can go back to an item that is gone.
void forget_tab_in_windows(ShellState& state, ItemId item) {
  for (auto& [window, order] : state.recent_tabs.orders) std::erase(order, item);
  forget_tab_previews(state, item);
  state.projections.view_zoom.erase(item);
}

// Tells whether a command must wait while the focused window is giving a tab away. A pending
// window that came from another source does not block anything here.
bool is_blocked_during_window_transition(const ShellState& state, const WindowTransitionProbe& probe) {
  const auto& pending = state.tab_windows.pending;
  const auto focused = state.tables.focused_window;
  const bool transition = focused && std::any_of(pending.begin(), pending.end(), [&](const auto& entry) {
                            return entry.second.request.source_window == *focused;
                          });
  if (!transition) return false;
  switch (probe.kind) {
    case kCloseTabKind:
    case kReloadTabKind:
    case kNavigateTabKind:
      // Only the tab on its way is locked. With tab A pending, closing A is blocked and closing B
      // goes through.
      return probe.item && pending.contains(*probe.item);
    case kCreateProfileKind:
      // Creating a profile is blocked only if it would also switch to it.
      return probe.switch_to_profile;
    case kSwitchProfileKind:
    case kSpaceCommandKind:
    case kWorkPaneShowKind:
      return true;
    default:
      break;
  }
  // Other commands are judged by their id, and ids not listed here go through.
  return probe.command_id == "window.togglePrivate" || probe.command_id == "window.showPrivate" ||
         probe.command_id == "window.showRegular" || probe.command_id == "window.newPrivate";
}

// The counterpart of the reader below. The item travels as a 16-byte key and is turned back into
// an id there.
ShellMessage tab_window_created_message(ItemId item, std::uint64_t window, bool created) {
  ShellMessage message(kTabWindowCreatedKind);
  message.set_bytes(kCreatedItemAt, timer_key_of(item.value()));
  message.set_word(kCreatedWindowAt, window).set_byte(kCreatedFlagAt, created ? 1 : 0);
  return message;
}

// A window closed by the host and a request to close one take the same path. Message kinds not
// named here are ignored.
void take_tab_window_message(ShellState& state, ShellModel& model, TabWindowHooks& hooks, const ShellMessage& message) {
  switch (message.kind()) {
    case kTabWindowCreatedKind:
      on_tab_window_created(state, model, hooks, ItemId(ulid_of_timer_key(message.bytes16(kCreatedItemAt))),
                            message.word(kCreatedWindowAt), message.byte(kCreatedFlagAt) != 0);
      return;
    case kWindowClosedKind:
    case kCloseWindowKind:
      close_tab_window(state, model, hooks, message.word(kClosedWindowAt));
      return;
    default:
      return;
  }
}

}  // namespace nomvel::app
