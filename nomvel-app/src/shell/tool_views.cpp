/*
 * Moves the focused window between tool views and browsing. One window and value pair in
 * state.tool_views names the tool view for the whole shell; opening a view stores the pair, lays
 * out and signals, and puts the old pair back if the layout is refused. Returning takes two steps:
 * begin_return_to_browsing records a snapshot and hands a layout to the desktop host, and
 * complete_return_to_browsing drops the tool view only if that layout was applied and the snapshot
 * still fits the live state. A tab command can be parked meanwhile and is replayed once browsing
 * is back. Extensions is the exception, as it opens as an internal page in a tab.
 */
#include "nomvel/app/shell/tool_views.hpp"

#include <limits>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/selection.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

ToolViewState::ToolViewState() = default;
ToolViewState::~ToolViewState() = default;

namespace {

// The feature switch that guards each tool view, where one does.
std::optional<std::string_view> feature_of(ToolView view) {
  switch (view) {
    case ToolView::Work:
      return "work";
    case ToolView::Tasks:
      return "tasks";
    case ToolView::Notes:
      return "notes";
    case ToolView::Time:
      return "time";
    // Views without a switch of their own come out empty, and open_tool_tab then skips the feature
    // check.
    default:
      return std::nullopt;
  }
}

// Once both are gone, a completion that arrives late finds no pending return, and
// complete_return_to_browsing ignores it.
void clear_return(ShellState& state) {
  state.tool_views.pending_return.reset();
  state.tool_views.parked_command.reset();
}

// Whatever is not a folder is read as a tab; std::get would throw on a third kind of item, so a
// new kind needs a branch here.
std::optional<std::string> snapshot_title(const core::Item& item) {
  if (const auto* folder = std::get_if<core::Folder>(&item.kind)) return folder->name;
  return std::get<core::Tab>(item.kind).title;
}

// Takes profile and space from the layout where it names them and from the window record
// otherwise. Ids are kept as text, the form in which snapshot_is_exact compares them.
PendingReturn snapshot_of(const ShellState& state, const ItemsState& layout, const ShellWindowRecord& window,
                          std::uint64_t revision) {
  PendingReturn snapshot;
  snapshot.profile = layout.profile ? layout.profile->id : window.profile.to_string();
  snapshot.space = layout.active_space_id.value_or(window.active_space.to_string());
  snapshot.active_item = layout.active;
  for (const auto& node : layout.nodes) {
    ReturnSnapshotItem entry{node.id, std::holds_alternative<ipc::sidebar_node_kind_view::Folder>(node.kind), {}};
    // An id that does not parse still gets an entry, without a title, and makes snapshot_is_exact
    // answer false later.
    const auto id = core::parse_lenient_ulid(node.id);
    if (const core::Item* item = id ? core::items_get(state.tables.items, ItemId(*id)) : nullptr) {
      entry.title = snapshot_title(*item);
    }
    snapshot.items.push_back(std::move(entry));
  }
  // The snapshot holds its own copy of the tree, so a later change to the window's split shows up
  // as a difference.
  if (window.split) snapshot.split = core::split_tree_clone(*window.split);
  snapshot.revision = revision;
  snapshot.window = window.number;
  return snapshot;
}

// Compares the focused window, its profile, space, active item and split, and then the kind and
// title of each item in the snapshot. The walk follows the snapshot's entries, so a removed or
// renamed item is noticed, while an item added since does not count as a difference.
bool snapshot_is_exact(const ShellState& state, const PendingReturn& snapshot) {
  const ShellWindowRecord* window = focused_window_record(state);
  // Moving the focus to another window counts as a change too, even if the first window stayed as
  // it was.
  if (window == nullptr || window->number != snapshot.window) return false;
  const std::optional<std::string> active =
      window->active_item ? std::optional(window->active_item->to_string()) : std::nullopt;
  if (active != snapshot.active_item || window->profile.to_string() != snapshot.profile ||
      window->active_space.to_string() != snapshot.space) {
    return false;
  }
  for (const auto& entry : snapshot.items) {
    const auto id = core::parse_lenient_ulid(entry.id);
    if (!id) return false;
    const core::Item* item = core::items_get(state.tables.items, ItemId(*id));
    if (item == nullptr || std::holds_alternative<core::Folder>(item->kind) != entry.folder ||
        snapshot_title(*item) != entry.title) {
      return false;
    }
  }
  // Comparing presence first means that a split in the window implies one in the snapshot, so both
  // can be dereferenced below.
  if (window->split.has_value() != snapshot.split.has_value()) return false;
  return !window->split || core::split_tree_equal(*window->split, *snapshot.split);
}

std::string_view flag_text(bool flag) { return flag ? "true" : "false"; }

// The first live tab of the window's profile, most recently used first.
std::optional<ItemId> choose_return_tab(const ShellState& state, const ShellWindowRecord& window) {
  std::vector<ItemId> live;
  for (const ItemId item : core::items_web_tabs_with_views(state.tables.items)) {
    if (item_profile(state.tables, item) == window.profile) live.push_back(item);
  }
  order_items_most_recent_first(state.tables, live);
  // Calling front on an empty vector is undefined, so a profile without live tabs leaves here.
  if (live.empty()) return std::nullopt;
  return live.front();
}

// True when the window shows an internal page in its active tab and no tool view lies over it. A
// tool view stored for this same window comes first, since leaving that needs no change of tab.
bool covered_by_internal_page(const ShellState& state, const ShellWindowRecord& window) {
  const auto& tool = state.tool_views;
  if (tool.window == window.number && tool.value != ToolView::None) return false;
  if (!window.active_item) return false;
  const core::Tab* tab = core::items_tab(state.tables.items, *window.active_item);
  return tab != nullptr && tab->content.internal_page().has_value();
}

// Reuses an Extensions tab from the Pinned or Today section of the window's space, or inserts one
// into Today, and then activates it. If the commit reports kNativeRefused, the insertion, the
// active item and the tool view are rolled back.
OperationAnswer open_extensions(ShellState& state, ShellViewHooks& hooks, ToolViewHooks& tools) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (tools.profile_being_deleted(state, window->profile)) {
    return answers::kInvalidScope;
  }
  static constexpr std::array kToolSections{core::ItemSection::Pinned, core::ItemSection::Today};
  std::optional<ItemId> page =
      find_tool_item_in_space(state, window->active_space, kToolSections, core::InternalPage::Extensions);
  // Remembered so that a rollback removes the tab only if this call created it.
  const bool inserted = !page;
  if (inserted) {
    const ItemId id(core::new_ulid());
    core::Item item{id, std::nullopt, core::ItemPlacement::in_space(window->active_space, core::ItemSection::Today),
                    core::new_item_of_kind(core::InternalPage::Extensions)};
    if (!core::items_insert(state.tables.items, std::move(item))) {
      return answers::kItemLimit;
    }
    page = id;
  }
  // Read before store_tool_view and activate_item overwrite them, as the rollback needs all three
  // values.
  const std::optional<ItemId> active_before = window->active_item;
  const std::optional<std::uint64_t> tool_window_before = state.tool_views.window;
  const ToolView tool_before = state.tool_views.value;
  store_tool_view(state, tool_window_before, ToolView::None);
  clear_return(state);
  hooks.activate_item(state, *page);
  const std::uint8_t flags = hooks.commit_shell_changes(state, {});
  // The kNativeUnsupported bit is masked out, so it does not influence the answer.
  if ((flags & kNativeRefused) == 0) return outcome_from_native_flags(flags & ~kNativeUnsupported);
  if (inserted) static_cast<void>(core::items_remove_many(state.tables.items, std::vector{*page}));
  // The record is looked up again because the hooks have had the mutable state since the first
  // lookup.
  if (ShellWindowRecord* still = focused_window_record(state)) still->active_item = active_before;
  store_tool_view(state, tool_window_before, tool_before);
  // The rollback changed the state after the commit, so the session is marked again and the views
  // are projected from the restored values.
  advance_session_revision(state.session_save);
  mark_session_dirty(state);
  project_shell_views(state, hooks.favicon_cache());
  signal_tool_view(state, tools);
  return answers::kNativeRefused;
}

}  // namespace

// Keeps the projected set of windows in step with the stored pair: the old window goes out first,
// and the new one goes in only with a real view. Going from Work in window 3 to Notes in window 5
// erases 3 and inserts 5; storing None for window 3 just erases 3.
void store_tool_view(ShellState& state, std::optional<std::uint64_t> window, ToolView value) {
  auto& tool = state.tool_views;
  if (tool.window) state.projections.tool_view_windows.erase(*tool.window);
  tool.window = window;
  tool.value = value;
  if (window && value != ToolView::None) state.projections.tool_view_windows.insert(*window);
}

// Reads the set that store_tool_view maintains, so writing the window or value directly would make
// this answer stale.
bool window_shows_tool_view(const ShellState& state, const ShellWindowRecord& window) {
  return state.projections.tool_view_windows.contains(window.number);
}

// A tool view stored for the focused window wins over an internal page in its active tab. Source
// can only come from such a page, because open_tool_tab turns it down.
ToolView focused_tool_surface(const ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return ToolView::None;
  const auto& tool = state.tool_views;
  if (tool.window == window->number && tool.value != ToolView::None) return tool.value;
  if (!window->active_item) return ToolView::None;
  const core::Tab* tab = core::items_tab(state.tables.items, *window->active_item);
  const auto page = tab ? tab->content.internal_page() : std::nullopt;
  if (!page) return ToolView::None;
  switch (*page) {
    case core::InternalPage::Settings:
      return ToolView::Settings;
    case core::InternalPage::Extensions:
      return ToolView::Extensions;
    case core::InternalPage::Source:
      return ToolView::Source;
  }
  return ToolView::None;
}

// The enum value is the index into kToolViewSignals, so the table has to follow the order of
// ToolView. What was sent is recorded for resignal_tool_view_if_changed.
void signal_tool_view(ShellState& state, ToolViewHooks& tools) {
  const ToolView value = focused_tool_surface(state);
  tools.emit_ui_command(state, kToolViewSignals[static_cast<std::size_t>(value)]);
  auto& tool = state.tool_views;
  tool.signalled_window = state.tables.focused_window;
  tool.signalled_value = state.tables.focused_window ? static_cast<std::uint8_t>(value) : kNoWindowSignal;
}

// Signals only when the focused window or its value differs from the last signal; an empty
// signalled_value counts as different. The value has to be worked out just as signal_tool_view
// records it, including kNoWindowSignal, or the comparison would not match.
void resignal_tool_view_if_changed(ShellState& state, ToolViewHooks& tools) {
  const auto& tool = state.tool_views;
  const std::uint8_t value =
      state.tables.focused_window ? static_cast<std::uint8_t>(focused_tool_surface(state)) : kNoWindowSignal;
  if (tool.signalled_value && tool.signalled_window == state.tables.focused_window && *tool.signalled_value == value) {
    return;
  }
  signal_tool_view(state, tools);
}

OperationAnswer open_tool_tab(ShellState& state, ShellViewHooks& hooks, ToolViewHooks& tools, ToolView view) {
  if (const auto feature = feature_of(view)) {
    // Without a store there is no switch to ask, and the view opens.
    if (state.ports.store && !feature_switch_enabled(*state.ports.store, *feature)) {
      return {OperationOutcome::Rejected, OperationReason::FeatureDisabled};
    }
  }
  if (view == ToolView::Source) return answers::kUnsupported;
  if (view == ToolView::Extensions) return open_extensions(state, hooks, tools);
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  // None takes this direct path when no tool surface is showing, as there is nothing to return
  // from.
  if (view != ToolView::None || focused_tool_surface(state) == ToolView::None) {
    const std::optional<std::uint64_t> old_window = state.tool_views.window;
    const ToolView old_value = state.tool_views.value;
    // A return still under way must not finish over the view being opened now.
    clear_return(state);
    store_tool_view(state, window->number, view);
    tools.recheck_permission_prompt(state);
    cancel_split_divider_drag(state);
    if (view != ToolView::Work) static_cast<void>(tools.end_work_pane(state));
    if (!tools.apply_layout(state)) {
      // The old pair is laid out again; no signal has gone out yet, so none has to be taken back.
      store_tool_view(state, old_window, old_value);
      static_cast<void>(tools.apply_layout(state));
      return answers::kNativeRefused;
    }
    // The sidebar lists no split under a tool view.
    project_shell_views(state, hooks.favicon_cache());
    signal_tool_view(state, tools);
    return answers::kNativePending;
  }
  // Clearing the tool view would not uncover anything beneath an internal page, so leaving it
  // means going to another tab. The most recent live tab is parked for activation, or a new tab if
  // there is none; a command parked earlier is kept.
  if (covered_by_internal_page(state, *window) && !state.tool_views.parked_command) {
    ParkedTabCommand command;
    if (const auto tab = choose_return_tab(state, *window)) {
      command.kind = parked_kind::kActivate;
      command.item = tab;
    } else {
      command.kind = parked_kind::kNewTab;
    }
    state.tool_views.parked_command = std::move(command);
  }
  return begin_return_to_browsing(state, hooks, tools);
}

// The command replaces any parked one, even while a return is pending, so that return will replay
// the latest command.
OperationAnswer park_and_return(ShellState& state, ShellViewHooks& hooks, ToolViewHooks& tools,
                                ParkedTabCommand command) {
  state.tool_views.parked_command = std::move(command);
  return begin_return_to_browsing(state, hooks, tools);
}

OperationAnswer begin_return_to_browsing(ShellState& state, ShellViewHooks& hooks, ToolViewHooks& tools) {
  auto& tool = state.tool_views;
  // A second request joins the return already waiting instead of starting another layout.
  if (tool.pending_return) return answers::kNativePending;
  auto layout = build_layout_state(state, hooks.favicon_cache());
  if (!layout) return answers::kNoFocusedWindow;
  forget_layout_projection(state);
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  // Wrapping round would reuse revisions, and an old completion could then match a new return.
  if (tool.return_counter == std::numeric_limits<std::uint64_t>::max()) {
    return answers::kInvalidScope;
  }
  const std::uint64_t revision = ++tool.return_counter;
  if (tools.end_work_pane(state)) static_cast<void>(tools.apply_layout(state));
  // Ending the work pane and laying out both work on the mutable state, so the earlier pointer is
  // not relied on.
  window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  // Set before the host is called, because complete_return_to_browsing ignores a revision that has
  // no pending return.
  tool.pending_return = snapshot_of(state, *layout, *window, revision);
  const std::uint64_t window_id = window->number;
  ReturnLayoutCompletion completion = [](bool) {};
  if (state.actor_core) {
    // The callback holds a weak handle and the revision, not the state, and reports back by
    // message: byte 1 says whether the layout was applied, word 8 carries the revision.
    // take_return_completion reads the same places.
    completion = [weak = WeakShellActorHandle(state.actor_core), revision](bool applied) {
      ShellMessage message(kReturnCompletedKind);
      message.set_byte(1, applied ? 1 : 0);
      message.set_word(8, revision);
      static_cast<void>(send_to_shell_actor_weak(weak, std::move(message)));
    };
  }
  const std::uint8_t answer = state.ports.desktop_host
                                  ? state.ports.desktop_host->present_return_layout(window_id, revision, *layout,
                                                                               std::move(completion))
                                  : kPresentationNotApplied;
  // Only kPresentationFollows waits for the callback's message. Any other answer completes the
  // return here, and a missing host counts as not applied.
  if (answer == kPresentedNow) {
    complete_return_to_browsing(state, tools, revision, true);
  } else if (answer != kPresentationFollows) {
    complete_return_to_browsing(state, tools, revision, false);
  }
  return answers::kNativePending;
}

void complete_return_to_browsing(ShellState& state, ToolViewHooks& tools, std::uint64_t revision, bool applied) {
  auto& tool = state.tool_views;
  // Drops completions for a return that was cancelled or already finished. If revision 4 was
  // cleared and 5 is pending, a late 4 stops here.
  if (!tool.pending_return || tool.pending_return->revision != revision) return;
  const bool exact = snapshot_is_exact(state, *tool.pending_return);
  tool.pending_return.reset();
  // The tool view is still stored at this point, so refusing only has to drop the parked command
  // and signal the unchanged surface again.
  if (!applied || !exact) {
    std::string line = "browser: return to Browse refused (chrome applied=";
    line += flag_text(applied);
    line += ", snapshot exact=";
    line += flag_text(exact);
    line += ")";
    base::write_log_line(line);
    tool.parked_command.reset();
    signal_tool_view(state, tools);
    tools.emit_ui_command(state, kReturnFailedSignal);
    return;
  }
  const std::optional<std::uint64_t> old_window = tool.window;
  const ToolView old_value = tool.value;
  store_tool_view(state, old_window, ToolView::None);
  if (state.ports.engine && state.tables.focused_window) {
    state.ports.engine->set_window_state_byte(*state.tables.focused_window, 1);
  }
  // Taken out before the hooks run, so the command is replayed once at most. The flag tells the
  // layout that a command follows, and it holds for that single apply_layout call.
  std::optional<ParkedTabCommand> parked = std::exchange(tool.parked_command, std::nullopt);
  auto& flags = state.window_layout.presentation_flags;
  flags.return_with_parked_command = parked.has_value();
  const bool laid_out = tools.apply_layout(state);
  flags.return_with_parked_command = false;
  if (!laid_out) {
    store_tool_view(state, old_window, old_value);
    static_cast<void>(tools.apply_layout(state));
    signal_tool_view(state, tools);
    tools.emit_ui_command(state, kReturnFailedSignal);
    return;
  }
  if (!parked) {
    signal_tool_view(state, tools);
    tools.browser_shown(state);
    return;
  }
  tool.replaying = true;
  tools.replay_parked_command(state, *parked);
  state.tool_views.replaying = false;
  // The replay may have signalled the surface already, so a signal goes out only if it still
  // differs.
  resignal_tool_view_if_changed(state, tools);
  tools.browser_shown(state);
}

void take_return_completion(ShellState& state, ToolViewHooks& tools, const ShellMessage& message) {
  if (message.kind() != kReturnCompletedKind) return;
  complete_return_to_browsing(state, tools, message.word(8), message.byte(1) != 0);
}

}  // namespace nomvel::app
