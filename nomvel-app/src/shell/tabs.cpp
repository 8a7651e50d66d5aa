/*
 * Carries out the tab commands of the focused window: opening, activating, closing, navigating,
 * reloading, reopening, duplicating and putting to sleep. A typical command checks that the tab
 * fits the current scope, changes the item tree and then commits through the shell model, whose
 * native flags become the answer. Commands that need the browser visible are parked while a tool
 * view covers it, and run again in a replay. A sleeping tab is not loaded directly: the wish is
 * written into its sleep record and a wake is requested.
 */
#include "nomvel/app/shell/tabs.hpp"

#include <algorithm>
#include <iterator>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

namespace {

const core::Tab* tab_of(const ShellState& state, ItemId item) { return core::items_tab(state.tables.items, item); }

bool is_web_tab(const core::Tab* tab) { return tab != nullptr && tab->content.is_web(); }

// Null means that the tab has no sleep record, which callers take as awake. The pointer leads into
// the map, so it must not be used once that record is erased.
AsleepRecord* asleep(ShellState& state, ItemId item) {
  const auto found = state.tabs.sleep_records.find(item);
  return found == state.tabs.sleep_records.end() ? nullptr : &found->second;
}

// Takes the engine call as a member pointer, so that reloads and history steps share the check for
// a missing engine.
OperationAnswer engine_answer(ShellState& state, std::uint8_t (EnginePort::*call)(ItemId), ItemId item) {
  if (!state.ports.engine) return answers::kUnsupported;
  return answer_from_engine_byte((state.ports.engine.get()->*call)(item));
}

// Commits with the tab's load: its view's start or its navigation.
std::uint8_t commit_load(ShellState& state, ShellModel& model, const core::TabLoadRequest& load) {
  // A load is one of two requests: start a view, or navigate the one that is there. A third kind
  // added to the variant would make the std::get below throw.
  if (const auto* create = std::get_if<core::CreateViewRequest>(&load)) return model.commit_view_start(state, *create);
  return model.commit_navigation(state, std::get<core::NavigateRequest>(load));
}

// Turns typed text into an address by the user's shortcuts and search engine. An empty result
// means that nothing can be made of the text.
std::optional<url::Url> url_for_input(const ShellState& state, std::string_view input) {
  const auto& search = state.settings.search;
  return core::search::search_url_for_input(search.shortcuts, input, search.engine, search.custom_url);
}

// A navigation ends the suggestion session that the tab's new-tab page opened.
void end_newtab_search_of(ShellState& state, ShellModel& model, ItemId item) {
  const auto key = model.search_session_key(state);
  // The closing colon belongs to the prefix, so that an id which merely begins with this one does
  // not match. A session opened by another tab goes on.
  if (key && key->starts_with("newtab:" + item.to_string() + ":")) model.end_newtab_search(state);
}

bool is_internal_page(const core::Tab& tab) { return tab.content.internal_page().has_value(); }

ParkedTabCommand parked(std::uint8_t kind, std::optional<ItemId> item = std::nullopt, std::string text = {},
                        bool flag = false) {
  ParkedTabCommand command;
  command.kind = kind;
  command.item = item;
  command.text = std::move(text);
  command.flag = flag;
  return command;
}

ParkedTabCommand parked_list(const std::vector<std::string>& list) {
  ParkedTabCommand command = parked(parked_kind::kUrlList);
  command.list = list;
  return command;
}

// A command that needs the browser visible: parked while a tool view covers it and no replay runs.
std::optional<OperationAnswer> defer_for_tool_view(ShellState& state, ShellModel& model, ParkedTabCommand command) {
  // An empty result tells the caller to carry on now. During a replay the command runs even if the
  // view still counts as shown, because parking it again would only put it back where it came
  // from.
  const ToolViewFacts facts = model.tool_view(state);
  if (!facts.shown || facts.replaying) return std::nullopt;
  return model.park_and_return_to_browsing(state, std::move(command));
}

}  // namespace

// The order is part of the contract: essentials if asked for, then pinned, then today's tabs.
// Closing the tabs below one relies on it.
std::vector<ItemId> tabs_of_space(const ShellState& state, core::ids::SpaceId space, bool with_essentials) {
  std::vector<ItemId> out;
  const auto take = [&](const core::ItemPlacement& placement) {
    const auto tabs = tabs_under_parent(state, placement);
    out.insert(out.end(), tabs.begin(), tabs.end());
  };
  if (with_essentials) take(core::ItemPlacement::favorites(space));
  for (const auto section : {core::ItemSection::Pinned, core::ItemSection::Today}) {
    take(core::ItemPlacement::in_space(space, section));
  }
  return out;
}

// The worst flag wins. Callers combine the flags of several commits, so a mix of queued and
// refused gives refused, and no flag at all means applied.
OperationAnswer outcome_from_native_flags(std::uint8_t flags) {
  if (flags & kNativeRefused) return answers::kNativeRefused;
  if (flags & kNativeUnsupported) return answers::kUnsupported;
  if (flags & kNativeQueued) return answers::kNativePending;
  return answers::kApplied;
}

OperationAnswer open_new_tab(ShellState& state, ShellModel& model) {
  // Parking comes before the other checks, since those are made again when the command is
  // replayed.
  if (auto deferred = defer_for_tool_view(state, model, parked(parked_kind::kNewTab))) return *deferred;
  if (focused_window_record(state) == nullptr) return answers::kNoFocusedWindow;
  const bool after_active = state.settings.tabs.new_position == NewTabPosition::AfterCurrent;
  if (!model.open_new_tab_item(state, after_active)) return answers::kItemLimit;
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

OperationAnswer rename_current_profile(ShellState& state, FaviconCache& cache, std::string_view name) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (!core::profiles_rename(state.tables.profiles, window->profile, name)) return answers::kInvalidInput;
  // There is no commit here, so the projection, the session revision and the dirty mark each have
  // to be set by hand for the new name to be shown and saved.
  project_shell_views(state, cache);
  advance_session_revision(state.session_save);
  mark_session_dirty(state);
  return answers::kApplied;
}

// Brings a tab to the front, or just marks it as used if it is already there with an open view and
// awake.
OperationAnswer activate_tab(ShellState& state, ShellModel& model, ItemId item) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  ShellWindowRecord* window = focused_window_record(state);
  const core::Tab* tab = tab_of(state, item);
  if (window == nullptr || tab == nullptr) return answers::kInvalidScope;
  const bool already_active = window->active_item == item;
  // An internal page already in front has no view to open or wake, so it is settled before the
  // tool view is looked at.
  if (already_active && !tab->content.is_web()) {
    model.touch_tab(state, item);
    return answers::kUnchanged;
  }
  // A web tab waits until the tool view has given way, while an internal page clears the tool view
  // and goes on at once.
  if (!is_internal_page(*tab)) {
    if (auto deferred = defer_for_tool_view(state, model, parked(parked_kind::kActivate, item))) return *deferred;
  } else {
    model.clear_tool_view(state);
  }
  // Fetched before the activation and afterwards only compared with null, so it does not matter if
  // the activation drops the record.
  const AsleepRecord* sleeping = asleep(state, item);
  // The tab in front still goes through a full activation if its view is not open or it sleeps,
  // since choosing it is how the user gets the page back.
  if (!already_active || !tab->view_open || sleeping != nullptr) {
    model.activate_item(state, item);
    const auto flags = model.commit_shell_changes(state);
    return sleeping != nullptr ? answers::kWakePending : outcome_from_native_flags(flags);
  }
  model.touch_tab(state, item);
  return answers::kUnchanged;
}

// Guards the cleanup: a close that was refused or is still queued can leave the item in the tree,
// and such a tab must keep its records.
void forget_closed_tab(ShellState& state, ItemId item) {
  if (core::items_get(state.tables.items, item) == nullptr) forget_tab_records(state, item);
}

// Clears what is kept for a tab outside the item tree, without asking whether the item still
// exists. State added elsewhere under a tab's id needs a line here, or it outlives the tab.
void forget_tab_records(ShellState& state, ItemId item) {
  state.tabs.captures.erase(item);
  clear_presentation_state(state, item);
  state.chrome_presentation.deferred_activations.erase(item);
  forget_tab_previews(state, item);
  state.intake.view_generations.erase(item);
  state.intake.loading_views.erase(item);
  // A page that goes in fullscreen gives its window's place back.
  end_page_fullscreen(state, item);
  drop_sleep_record(state, item);
  state.tabs.sleep_requested.erase(item);
  state.tables.pages.erase(item);
  for (auto& instants : state.tables.item_instants) instants.erase(item);
  state.tables.priority_items.erase(item);
  state.tabs.openers.erase(item);
  state.tabs.page_openers.erase(item);
}

// Closes one tab of the focused window and cleans up behind it.
OperationAnswer close_tab(ShellState& state, ShellModel& model, ItemId item) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  ShellWindowRecord* window = focused_window_record(state);
  const core::Tab* tab = tab_of(state, item);
  if (window == nullptr || tab == nullptr) return answers::kInvalidScope;
  // A space's lone blank tab stays, so the command reports no change instead of replacing one
  // blank tab with another.
  if (is_lone_blank_tab(state, item)) return answers::kUnchanged;
  // An internal page in front is closed by way of a return to browsing: the close is parked and
  // comes back as a replay. The check for a running replay lets it through the second time.
  if (window->active_item == item && !tab->content.is_web() && !model.tool_view(state).replaying) {
    return model.park_and_return_to_browsing(state, parked(parked_kind::kClose, item));
  }
  // Read before the close, because the cleanup after it drops the sleep record.
  const bool was_asleep = state.tabs.sleep_records.contains(item);
  const auto flags = model.close_shell_tab(state, item);
  forget_closed_tab(state, item);
  state.tabs.sleep_records.erase(item);
  if (was_asleep && !(flags & kNativeRefused)) return answers::kWakePending;
  return outcome_from_native_flags(flags);
}

// Both kinds of load end in the same full commit. The request is not looked at, as the item tree
// already holds the new address by then.
std::uint8_t ShellModel::commit_view_start(ShellState& state, const core::CreateViewRequest&) {
  return commit_shell_changes(state);
}
std::uint8_t ShellModel::commit_navigation(ShellState& state, const core::NavigateRequest&) {
  return commit_shell_changes(state);
}

// Sends a tab to the address made from the input. Depending on its state, the command is parked,
// turned into a new tab, stored for the wake or loaded at once.
OperationAnswer navigate_tab(ShellState& state, ShellModel& model, ItemId item, std::string_view input) {
  const ToolViewFacts facts = model.tool_view(state);
  // The work pane is the exception: if it shows this very tab, the navigation happens in place and
  // the tool view stays.
  if (facts.shown && !facts.replaying && !(facts.work && facts.work_pane_item == item)) {
    const core::Tab* shown = tab_of(state, item);
    // A web tab is parked by its id and the text as typed. Any other tab cannot take an address,
    // so the text is parked as a new tab to open.
    if (shown != nullptr && shown->content.is_web()) {
      return model.park_and_return_to_browsing(
          state, parked(parked_kind::kNavigate, item, std::string(input)));
    }
    return model.park_and_return_to_browsing(
        state, parked(parked_kind::kOpenUrl, std::nullopt, std::string(input), true));
  }
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const core::Tab* tab = tab_of(state, item);
  if (tab == nullptr) return answers::kInvalidScope;
  // An internal page is not replaced by the address; it keeps its tab and the address gets a new
  // one.
  if (!tab->content.is_web()) return open_url_in_browser(state, model, input, true);
  const auto url = url_for_input(state, input);
  if (!url) return answers::kInvalidInput;
  // Comes after the address check, so input that leads nowhere leaves the suggestions open.
  end_newtab_search_of(state, model, item);
  // The sleeping page is not loaded first: the new address replaces the one to restore. Navigating
  // clears the wish to reload and reloading clears the stored address, so the later of the two
  // commands counts.
  if (AsleepRecord* record = asleep(state, item)) {
    record->restore_url = std::string(url->href());
    record->reload_after_wake = false;
    static_cast<void>(request_wake(state, item));
    return answers::kWakePending;
  }
  model.touch_tab(state, item);
  const auto load = core::items_navigate_tab(state.tables.items, item, url->href());
  if (!load) return answers::kInvalidInput;
  // A prompt asked by the page being left must not stay over the next one.
  model.dismiss_permission_prompt(state, item);
  return outcome_from_native_flags(commit_load(state, model, *load));
}

// Depending on the tab's state, this asks for a wake with a reload, reloads the open view, or
// loads the stored address. A hard reload differs only for an open view.
OperationAnswer reload_tab(ShellState& state, ShellModel& model, ItemId item, bool hard) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const core::Tab* tab = tab_of(state, item);
  if (tab == nullptr) return answers::kInvalidScope;
  if (AsleepRecord* record = asleep(state, item)) {
    static_cast<void>(request_wake(state, item));
    record->reload_after_wake = true;
    record->restore_url.reset();
    return answers::kWakePending;
  }
  model.touch_tab(state, item);
  model.dismiss_permission_prompt(state, item);
  if (tab->view_open) return engine_answer(state, hard ? &EnginePort::hard_reload_view : &EnginePort::reload_view, item);
  // Without a view there is nothing to reload, so the tab's own address is loaded as if navigated
  // to. A tab without an address is left unchanged.
  const auto load = tab->url ? core::items_navigate_tab(state.tables.items, item, tab->url->href()) : std::nullopt;
  if (!load) return answers::kUnchanged;
  return outcome_from_native_flags(commit_load(state, model, *load));
}

// Direction 0 goes back and any other value goes forward.
OperationAnswer navigate_tab_history(ShellState& state, ShellModel& model, ItemId item, std::uint8_t direction) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const core::Tab* tab = tab_of(state, item);
  if (tab == nullptr) return answers::kInvalidScope;
  const bool possible = direction == 0 ? tab->can_go_back : tab->can_go_forward;
  if (!possible || !tab->view_open) return answers::kNoHistory;
  // If a wake was needed, the step is rejected and not remembered; it has to be asked for again
  // once the tab is awake.
  if (request_wake(state, item)) return {OperationOutcome::Rejected, OperationReason::HistoryUnavailable};
  model.touch_tab(state, item);
  model.dismiss_permission_prompt(state, item);
  return engine_answer(state, direction == 0 ? &EnginePort::go_back : &EnginePort::go_forward, item);
}

namespace {

// Pairs the answer with the tab, because opening the startup pages needs to know which tab to
// bring to the front. The item is empty if no tab came to show the address.
struct OpenedTab {
  OperationAnswer answer;
  std::optional<ItemId> item;  // the tab that shows the address
};

OpenedTab open_url_tab_item(ShellState& state, ShellModel& model, const url::Url& url, bool after_active) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return {answers::kNoFocusedWindow, std::nullopt};
  // With this setting on, a tab of the active space that already has the same address is activated
  // instead of opening a second one. Tabs in other spaces are not searched.
  if (state.settings.tabs.switch_to_open) {
    for (const ItemId id : tabs_of_space(state, window->active_space)) {
      const core::Tab* tab = tab_of(state, id);
      if (tab->url && *tab->url == url) return {activate_tab(state, model, id), id};
    }
  }
  const auto opened = model.open_new_tab_item(state, after_active);
  if (!opened) return {answers::kItemLimit, std::nullopt};
  const auto load = core::items_navigate_tab(state.tables.items, *opened, url.href());
  if (!load) return {answers::kInvalidInput, std::nullopt};
  return {outcome_from_native_flags(commit_load(state, model, *load)), opened};
}

}  // namespace

OperationAnswer open_url_tab(ShellState& state, ShellModel& model, const url::Url& url, bool after_active) {
  return open_url_tab_item(state, model, url, after_active).answer;
}

// Opens the configured pages in order and ends on the first. With pages A, B and C and a blank tab
// in front, A loads into the blank tab, B and C get tabs of their own and A is activated at the
// end.
void open_startup_pages(ShellState& state, ShellModel& model) {
  ShellWindowRecord* window = focused_window_record(state);
  std::vector<url::Url> pages;
  for (const auto& text : state.settings.tabs.startup_pages) {
    // Entries that are no public web address are left out without a message, so the first page
    // means the first usable one.
    if (auto url = core::parse_public_web_url_text(text)) pages.push_back(std::move(*url));
  }
  if (window == nullptr || pages.empty()) return;
  std::optional<ItemId> first;
  const core::Tab* active = window->active_item ? tab_of(state, *window->active_item) : nullptr;
  std::optional<core::TabLoadRequest> load;
  // Only a web tab without an address is reused; a page already loaded there is kept.
  if (active != nullptr && active->content.is_web() && !active->url) {
    load = core::items_navigate_tab(state.tables.items, *window->active_item, pages.front().href());
  }
  if (load) {
    first = window->active_item;
    static_cast<void>(commit_load(state, model, *load));
  } else {
    // Taken if there was no blank tab to fill or it did not accept the address.
    first = open_url_tab_item(state, model, pages.front(), false).item;
  }
  for (std::size_t i = 1; i < pages.size(); ++i) static_cast<void>(open_url_tab_item(state, model, pages[i], false));
  // Comes last because opening the other pages may have put one of them in front.
  if (first) static_cast<void>(activate_tab(state, model, *first));
}

namespace {

// An essential tab goes back to its former index among the space's essentials: before the item now at that index.
void restore_essential_place(ShellState& state, ItemId item, core::ids::SpaceId space, std::size_t position) {
  const auto essentials = core::ItemPlacement::favorites(space);
  // Read before the move, while the reopened tab is still among today's tabs. With the row A, B, C
  // and position 1 the anchor is B, which gives A, the tab, B, C. A position at or beyond the end
  // leaves no anchor.
  const auto row = core::items_root_children(state.tables.items, essentials);
  std::optional<ItemId> anchor;
  if (position < row.size()) anchor = row[position];
  static_cast<void>(core::items_move_to_root(state.tables.items, item, essentials, anchor));
}

// Brings back one closed tab of the window's profile, the one with the given id if there is one.
// The closed record is dropped only after the new tab has its address, so a failed attempt can be
// repeated.
OperationAnswer reopen_record(ShellState& state, ShellModel& model, std::optional<core::ids::ClosedSessionId> by_id) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  auto& closed = state.tables.recently_closed;
  const core::BoundedClosedTab* record = find_closed_tab(closed, window->profile, by_id);
  if (record == nullptr) return answers::kUnchanged;
  const core::Space* space = core::space_list_get(state.tables.spaces, record->space);
  // The tab returns to its old space only if that still exists and belongs to this profile.
  // Otherwise it goes to the active space.
  const core::ids::SpaceId target = space != nullptr && space->profile == window->profile ? record->space
                                                                                            : window->active_space;
  const auto url = url::parse(record->url);
  std::optional<ItemId> item;
  // An insertion can fail for one id, so a few fresh ids are tried before giving up.
  for (std::size_t attempt = 0; attempt < kReopenIdAttempts && !item; ++attempt) {
    const ItemId candidate = ItemId::generate();
    if (core::items_insert_tab(state.tables.items, candidate,
                               core::ItemPlacement::in_space(target, core::ItemSection::Today))) {
      item = candidate;
    }
  }
  if (!item) return answers::kUnchanged;
  // The tab was already inserted, so it has to be taken out again if its address cannot be used.
  if (!url || !core::items_set_url(state.tables.items, *item, *url)) {
    static_cast<void>(core::items_remove_many(state.tables.items, std::vector{*item}));
    return answers::kUnchanged;
  }
  static_cast<void>(core::items_set_title(state.tables.items, *item, record->title));
  std::optional<ClosedTabPlace> place;
  // The remembered place is used up by the reopening: it is copied out and its entry erased.
  if (record->session_id) {
    if (const auto found = state.tabs.closed_places.find(*record->session_id); found != state.tabs.closed_places.end()) {
      place = found->second;
      state.tabs.closed_places.erase(found);
    }
  }
  // The record points into this vector, so the pointer difference is its index. The erase
  // invalidates the pointer, which is why title, address and session id are read before it.
  closed.erase(closed.begin() + (record - closed.data()));
  model.post_tab_restored(state, *item);
  if (place && place->essential) restore_essential_place(state, *item, target, place->position);

  // A space that held only its blank tab loses it once the reopened tab is there.
  std::optional<ItemId> blank;
  const auto tabs = tabs_of_space(state, target, true);
  // Two tabs are the reopened one and a single other, and only that other can be the lone blank
  // tab. Essentials are counted, since the reopened tab may be one.
  if (tabs.size() == 2) {
    const ItemId other = tabs[0] == *item ? tabs[1] : tabs[0];
    if (is_blank_new_tab(state, other)) blank = other;
  }
  if (target != window->active_space) {
    model.switch_window_space(state, target, *item);
  } else {
    model.activate_item(state, *item);
  }
  std::uint8_t flags = model.commit_shell_changes(state);
  // The blank tab is closed after the commit that brings the reopened tab to the front, so the
  // space does not run empty in between. Its flags join the answer, so a refusal here shows.
  if (blank) flags |= model.close_blank_tab(state, *blank);
  return outcome_from_native_flags(flags);
}

}  // namespace

OperationAnswer reopen_closed_tab(ShellState& state, ShellModel& model) {
  if (auto deferred = defer_for_tool_view(state, model, parked(parked_kind::kCommandId, std::nullopt, "tab.reopen"))) {
    return *deferred;
  }
  return reopen_record(state, model, std::nullopt);
}

OperationAnswer reopen_closed_tab_by_id(ShellState& state, ShellModel& model, core::ids::ClosedSessionId id) {
  // The id is part of the parked text, so the replay brings back this very tab and not the one the
  // plain command would pick.
  if (auto deferred = defer_for_tool_view(
          state, model, parked(parked_kind::kCommandId, std::nullopt, "tab.reopen=" + id.to_string()))) {
    return *deferred;
  }
  return reopen_record(state, model, id);
}

// Puts a background tab to sleep at the user's wish. It only notes the wish and lets the
// reconciliation of views act on it, so the answer is a pending one.
OperationAnswer sleep_tab(ShellState& state, ShellModel& model, ItemId item) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const core::Tab* tab = tab_of(state, item);
  // Without an address there would be nothing to restore on waking.
  if (tab == nullptr || !tab->url) return answers::kInvalidInput;
  if (!tab->view_open) return answers::kUnchanged;
  if (model.view_busy(state, item) || model.tool_view(state).work_pane_item == item) return answers::kInvalidScope;
  // Every window is checked, not just the focused one: a tab in front or in a split of another
  // window is visible there.
  for (const auto& [number, window] : state.tables.windows.records) {
    const bool in_split = window.split && core::split_tree_contains(*window.split, item);
    if (window.active_item == item || in_split) return answers::kInvalidScope;
  }
  state.tabs.sleep_requested.insert(item);
  model.reconcile_views(state);
  return answers::kWakePending;
}

// Opens typed text in the browser, in a new tab or in the one in front.
OperationAnswer open_url_in_browser(ShellState& state, ShellModel& model, std::string_view text, bool new_tab) {
  const auto url = url_for_input(state, text);
  if (!url) return answers::kInvalidInput;
  const std::string href(url->href());
  const ToolViewFacts facts = model.tool_view(state);
  // The work view always makes the command wait, other tool views only if a new tab is wanted.
  // With such a view shown and no new tab wanted it goes on, and navigating the tab in front then
  // parks the command itself. A replay always runs.
  const bool runs_now = facts.replaying || (!facts.work && (!new_tab || !facts.shown));
  if (!runs_now) {
    // The finished address is parked, not the typed text, so a later change of search engine does
    // not alter where it leads.
    return model.park_and_return_to_browsing(state, parked(parked_kind::kOpenUrl, std::nullopt, href, new_tab));
  }
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  // A window with nothing in front gets a new tab even if none was asked for.
  if (new_tab || !window->active_item) {
    return open_url_tab(state, model, *url, state.settings.tabs.new_position == NewTabPosition::AfterCurrent);
  }
  return navigate_tab(state, model, *window->active_item, href);
}

// Opens a link either in the private window or beside its source tab in a split.
OperationAnswer open_link_from_tab(ShellState& state, ShellModel& model, ItemId source, std::string_view url_text,
                                   bool private_window) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (model.tool_view(state).shown || !model.item_fits_scope(state, source)) {
    return answers::kInvalidScope;
  }
  const auto url = url::parse(url_text);
  // Links are held to http and https, so a file address, for example, is refused as invalid input.
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return answers::kInvalidInput;
  if (private_window) {
    // Noted before the window is opened, as the choice at the end depends on the earlier state: a
    // private window that existed gets a new tab, while a fresh one loads the link into the tab it
    // starts with.
    const PrivateWindowFacts before = model.private_window(state);
    if (!before.exists || !before.shown) {
      const OperationAnswer opened = model.open_private_window(state);
      // Judged by whether the window is now shown and not by the answer, which is passed on only
      // if it is not.
      if (!model.private_window(state).shown) return opened;
    }
    return open_url_in_browser(state, model, url->href(), before.exists);
  }
  // The split is built around the tab in front, so a link from a tab in the background is out of
  // scope.
  if (window->active_item != source) return answers::kInvalidScope;
  const auto opened = model.open_item_beside(state, source, *url);
  if (!opened) return answers::kItemLimit;
  model.split_with(state, source, *opened);
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

// Opens addresses handed over as a list, such as those from outside the application. Nothing is
// returned, and entries that are no public web address are skipped.
void open_url_list(ShellState& state, ShellModel& model, const std::vector<std::string>& entries) {
  // Until the session is being tracked the entries are only collected, and those beyond the limit
  // are dropped.
  if (!state.session_save.tracking) {
    auto& pending = state.tabs.pending_url_lists;
    for (const auto& entry : entries) {
      if (pending.size() >= kMaxPendingUrlEntries) break;
      pending.push_back(entry);
    }
    return;
  }
  // Comes before the parking check, so the list is opened or parked with the regular window in
  // front.
  if (model.private_window(state).shown) model.show_regular_window(state);
  // The list is parked as one command, so the replay opens all of it and not just one entry.
  if (defer_for_tool_view(state, model, parked_list(entries))) return;
  const auto& tabs = state.settings.tabs;
  // The external setting can place tabs after the current one itself or defer to the setting for
  // new tabs.
  const bool after_active = tabs.external_position == ExternalTabPosition::AfterCurrent ||
                            (tabs.external_position == ExternalTabPosition::NewTab &&
                             tabs.new_position == NewTabPosition::AfterCurrent);
  // The limit counts entries, not opened tabs: an unusable entry among the first ones uses up a
  // place, and no later one moves up.
  const std::size_t count = std::min(entries.size(), kMaxUrlListEntries);
  for (std::size_t i = 0; i < count; ++i) {
    if (const auto url = core::parse_public_web_url_text(entries[i])) {
      static_cast<void>(open_url_tab(state, model, *url, after_active));
    }
  }
}

// Closes either the tabs below one or all the others of the active space, in the order in which
// the space lists them. With P1 and P2 pinned and T1 among today's tabs, closing below P2 closes
// T1.
OperationAnswer close_neighbour_tabs(ShellState& state, ShellModel& model, ItemId item, bool below) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const auto tabs = tabs_of_space(state, window->active_space);
  const auto at = std::ranges::find(tabs, item);
  // A tab outside the list has nothing below it, and stepping past the end iterator would be
  // undefined.
  if (below && at == tabs.end()) return {OperationOutcome::NoOp, OperationReason::InvalidScope};
  std::vector<ItemId> targets;
  if (below) {
    targets.assign(std::next(at), tabs.end());
  } else {
    std::ranges::copy_if(tabs, std::back_inserter(targets), [&](ItemId id) { return id != item; });
  }
  if (targets.empty()) return answers::kUnchanged;
  std::uint8_t flags = 0;
  // If the tab in front is about to go, the kept tab takes its place first. Otherwise each close
  // could pick a next tab that is itself closed a moment later, opening its view for nothing.
  if (window->active_item && std::ranges::find(targets, *window->active_item) != targets.end()) {
    model.activate_item(state, item);
    flags |= model.commit_shell_changes(state);
  }
  for (const ItemId target : targets) {
    // The flags add up over all the closes, so a single refusal decides the answer while the other
    // tabs are closed all the same.
    flags |= model.close_shell_tab(state, target);
    forget_closed_tab(state, target);
  }
  return outcome_from_native_flags(flags);
}

// Does not check the scope, so the caller has to. Works only for a web tab that has an address.
OperationAnswer duplicate_tab(ShellState& state, ShellModel& model, ItemId item, std::optional<ItemId>* opened_tab) {
  const core::Tab* tab = tab_of(state, item);
  if (!is_web_tab(tab) || !tab->url) return {OperationOutcome::NoOp, OperationReason::InvalidInput};
  if (focused_window_record(state) == nullptr) return answers::kNoFocusedWindow;
  // Address and placement are copied out before a new item is inserted, so nothing is read from
  // the source tab afterwards.
  const std::string address(tab->url->href());
  const core::ItemPlacement placement = core::items_get(state.tables.items, item)->placement;
  const auto opened = model.open_new_tab_item(state, false);
  if (!opened) return answers::kItemLimit;
  // Read again now that the new tab exists. In the row A, B, C, a copy of B is anchored before C
  // and ends up as A, B, copy, C.
  const auto siblings = core::items_root_children(state.tables.items, placement);
  const auto at = std::ranges::find(siblings, item);
  std::optional<ItemId> next;
  // The new tab may itself be the next in the row and cannot be its own anchor. A source that is
  // not at the root leaves no anchor either.
  if (at != siblings.end() && std::next(at) != siblings.end() && *std::next(at) != *opened) next = *std::next(at);
  static_cast<void>(core::items_move_to_root(state.tables.items, *opened, placement, next));
  // Set before the load, so the caller learns of the new tab even if the load comes to nothing.
  if (opened_tab != nullptr) *opened_tab = *opened;
  const auto load = core::items_navigate_tab(state.tables.items, *opened, address);
  // Without a load the new tab still has to be committed, since it is already in the tree.
  return outcome_from_native_flags(load ? commit_load(state, model, *load) : model.commit_shell_changes(state));
}

// The scope is checked here for all actions, which duplicating relies on. Unknown actions are
// invalid input.
OperationAnswer run_tab_menu_action(ShellState& state, ShellModel& model, ItemId item, std::uint8_t action) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  switch (action) {
    case tab_menu_action::kDuplicate:
      return duplicate_tab(state, model, item);
    case tab_menu_action::kNewWindow:
      // The flag chooses between an ordinary window here and a video window in the next case.
      return model.detach_tab(state, item, false);
    case tab_menu_action::kVideoWindow:
      return model.detach_tab(state, item, true);
    case tab_menu_action::kBookmark:
      return model.bookmark_page(state, item);
    case tab_menu_action::kCloseOthers:
      return close_neighbour_tabs(state, model, item, false);
    case tab_menu_action::kCloseBelow:
      return close_neighbour_tabs(state, model, item, true);
    case tab_menu_action::kSleep:
      return sleep_tab(state, model, item);
    default:
      return answers::kInvalidInput;
  }
}

// Moves a tab into the essentials or back out, to the root level in either case, so it leaves any
// parent it had. A tab that stops being essential goes to today's tabs, not to the pinned ones.
// The anchor has to fit the scope just like the tab.
OperationAnswer set_tab_essential(ShellState& state, ShellModel& model, ItemId item, bool essential,
                                  std::optional<ItemId> anchor) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (anchor && !model.item_fits_scope(state, *anchor)) return answers::kInvalidScope;
  const auto placement = essential ? core::ItemPlacement::favorites(window->active_space)
                                   : core::ItemPlacement::in_space(window->active_space, core::ItemSection::Today);
  if (!core::items_move_to_root(state.tables.items, item, placement, anchor)) return answers::kInvalidInput;
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

// Asks the engine to stop a capture and leaves the capture record untouched.
OperationAnswer stop_tab_capture(ShellState& state, ShellModel& model, ItemId item, std::uint64_t token) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const auto found = state.tabs.captures.find(item);
  if (found == state.tabs.captures.end()) return answers::kInvalidScope;
  const TabCapture& capture = found->second;
  // The token ties the request to one capture, so a late request for an earlier capture cannot
  // stop the present one. A capture of kind 0 counts only while it is active.
  if (capture.kind == kNoCapture || capture.token != token || (capture.kind == 0 && !capture.active)) {
    return answers::kInvalidScope;
  }
  if (state.ports.engine && state.ports.engine->stop_capture(item) == kEngineQueued) {
    return answers::kNativePending;
  }
  // A missing engine also ends here and is answered as a refusal.
  return answers::kNativeRefused;
}

}  // namespace nomvel::app
