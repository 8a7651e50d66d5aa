#include "nomvel/app/shell/tabs.hpp"

#include <algorithm>
#include <iterator>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

namespace {

constexpr OperationAnswer kInvalidScope{OperationOutcome::Rejected, OperationReason::InvalidScope};
constexpr OperationAnswer kNoWindow{OperationOutcome::Rejected, OperationReason::NoFocusedWindow};
constexpr OperationAnswer kUnchanged{OperationOutcome::NoOp, OperationReason::StateUnchanged};
constexpr OperationAnswer kInvalidInput{OperationOutcome::Rejected, OperationReason::InvalidInput};
constexpr OperationAnswer kItemLimit{OperationOutcome::Rejected, OperationReason::ItemLimitReached};
constexpr OperationAnswer kWakePending{OperationOutcome::Deferred, OperationReason::DiscardCompletionPending};
constexpr OperationAnswer kNoHistory{OperationOutcome::NoOp, OperationReason::HistoryUnavailable};
constexpr OperationAnswer kUnsupported{OperationOutcome::Rejected, OperationReason::UnsupportedCommand};

ShellWindowRecord* tab_window(ShellState& state) {
  if (!state.tables.focused_window) return nullptr;
  const auto found = state.tables.windows.records.find(*state.tables.focused_window);
  return found == state.tables.windows.records.end() ? nullptr : &found->second;
}

const core::Tab* tab_of(const ShellState& state, ItemId item) { return core::items_tab(state.tables.items, item); }

bool is_web_tab(const core::Tab* tab) { return tab != nullptr && tab->content.is_web(); }

AsleepRecord* asleep(ShellState& state, ItemId item) {
  const auto found = state.tabs.sleep_records.find(item);
  return found == state.tabs.sleep_records.end() ? nullptr : &found->second;
}

// The asleep tab's wake: its view is asked back under the sleep's generation.
void request_wake(ShellState& state, ItemId item, AsleepRecord& record) {
  record.wake_requested = true;
  if (state.ports.engine) static_cast<void>(state.ports.engine->request_view_restoration(item, record.generation));
}

OperationAnswer engine_answer(ShellState& state, std::uint8_t (EnginePort::*call)(ItemId), ItemId item) {
  if (!state.ports.engine) return kUnsupported;
  return answer_from_engine_byte((state.ports.engine.get()->*call)(item));
}

std::optional<url::Url> url_for_input(const ShellState& state, std::string_view input) {
  const auto& search = state.settings.search;
  return core::search::search_url_for_input(search.shortcuts, input, search.engine, search.custom_url);
}

// The tabs of the window's space in sidebar order.
std::vector<ItemId> tabs_of_space(const ShellState& state, core::ids::SpaceId space) {
  std::vector<ItemId> out;
  for (const auto section : {core::ItemSection::Pinned, core::ItemSection::Today}) {
    for (const ItemId id : core::items_root_children(state.tables.items, core::ItemPlacement::in_space(space, section))) {
      if (tab_of(state, id) != nullptr) out.push_back(id);
    }
  }
  return out;
}

}  // namespace

OperationAnswer outcome_from_native_flags(std::uint8_t flags) {
  if (flags & kNativeRefused) return {OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected};
  if (flags & kNativeUnsupported) return kUnsupported;
  if (flags & kNativeQueued) return {OperationOutcome::Deferred, OperationReason::NativeWorkPending};
  return {OperationOutcome::Applied, OperationReason::MutationApplied};
}

OperationAnswer open_new_tab(ShellState& state, ShellModel& model) {
  if (tab_window(state) == nullptr) return kNoWindow;
  const bool after_active = state.settings.tabs.new_position == NewTabPosition::AfterCurrent;
  if (!model.open_new_tab_item(state, after_active)) return kItemLimit;
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

OperationAnswer rename_current_profile(ShellState& state, FaviconCache& cache, std::string_view name) {
  const ShellWindowRecord* window = tab_window(state);
  if (window == nullptr) return kNoWindow;
  if (!core::profiles_rename(state.tables.profiles, window->profile, name)) return kInvalidInput;
  project_shell_views(state, cache);
  advance_session_revision(state.session_save);
  mark_session_dirty(state);
  return {OperationOutcome::Applied, OperationReason::MutationApplied};
}

OperationAnswer activate_tab(ShellState& state, ShellModel& model, ItemId item) {
  if (!model.item_fits_scope(state, item)) return kInvalidScope;
  ShellWindowRecord* window = tab_window(state);
  const core::Tab* tab = tab_of(state, item);
  if (window == nullptr || tab == nullptr) return kInvalidScope;
  const bool already_active = window->active_item == item;
  if (already_active && !tab->content.is_web()) {
    model.touch_tab(state, item);
    return kUnchanged;
  }
  const AsleepRecord* sleeping = asleep(state, item);
  if (!already_active || !tab->view_open || sleeping != nullptr) {
    model.activate_item(state, item);
    const auto flags = model.commit_shell_changes(state);
    return sleeping != nullptr ? kWakePending : outcome_from_native_flags(flags);
  }
  model.touch_tab(state, item);
  return kUnchanged;
}

OperationAnswer close_tab(ShellState& state, ShellModel& model, ItemId item) {
  if (!model.item_fits_scope(state, item)) return kInvalidScope;
  ShellWindowRecord* window = tab_window(state);
  const core::Tab* tab = tab_of(state, item);
  if (window == nullptr || tab == nullptr) return kInvalidScope;
  const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, window->profile);
  const bool incognito = profile != nullptr && profile->kind == core::ProfileKind::Incognito;
  const bool blank = is_web_tab(tab) && !tab->url && !tab->page_request && !tab->view_open;
  if (!incognito && window->active_item == item && blank && tabs_of_space(state, window->active_space).size() == 1) {
    return kUnchanged;
  }
  const bool was_asleep = state.tabs.sleep_records.contains(item);
  const auto flags = model.close_shell_tab(state, item);
  state.tabs.sleep_records.erase(item);
  if (was_asleep && !(flags & kNativeRefused)) return kWakePending;
  return outcome_from_native_flags(flags);
}

OperationAnswer navigate_tab(ShellState& state, ShellModel& model, ItemId item, std::string_view input) {
  if (!model.item_fits_scope(state, item)) return kInvalidScope;
  const core::Tab* tab = tab_of(state, item);
  if (tab == nullptr) return kInvalidScope;
  const auto url = url_for_input(state, input);
  if (!url) return kInvalidInput;
  if (!tab->content.is_web()) return open_url_tab(state, model, *url, false);
  if (AsleepRecord* record = asleep(state, item)) {
    record->restore_url = std::string(url->href());
    record->reload_after_wake = false;
    request_wake(state, item, *record);
    return kWakePending;
  }
  model.touch_tab(state, item);
  if (!core::items_navigate_tab(state.tables.items, item, url->href())) return kInvalidInput;
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

OperationAnswer reload_tab(ShellState& state, ShellModel& model, ItemId item, bool hard) {
  if (!model.item_fits_scope(state, item)) return kInvalidScope;
  const core::Tab* tab = tab_of(state, item);
  if (tab == nullptr) return kInvalidScope;
  if (AsleepRecord* record = asleep(state, item)) {
    request_wake(state, item, *record);
    record->reload_after_wake = true;
    record->restore_url.reset();
    return kWakePending;
  }
  model.touch_tab(state, item);
  if (tab->view_open) return engine_answer(state, hard ? &EnginePort::hard_reload_view : &EnginePort::reload_view, item);
  if (!tab->url || !core::items_navigate_tab(state.tables.items, item, tab->url->href())) return kUnchanged;
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

OperationAnswer navigate_tab_history(ShellState& state, ShellModel& model, ItemId item, std::uint8_t direction) {
  if (!model.item_fits_scope(state, item)) return kInvalidScope;
  const core::Tab* tab = tab_of(state, item);
  if (tab == nullptr) return kInvalidScope;
  const bool possible = direction == 0 ? tab->can_go_back : tab->can_go_forward;
  if (!possible || !tab->view_open) return kNoHistory;
  if (AsleepRecord* record = asleep(state, item)) {
    request_wake(state, item, *record);
    return {OperationOutcome::Rejected, OperationReason::HistoryUnavailable};
  }
  model.touch_tab(state, item);
  return engine_answer(state, direction == 0 ? &EnginePort::go_back : &EnginePort::go_forward, item);
}

namespace {

struct OpenedTab {
  OperationAnswer answer;
  std::optional<ItemId> item;  // the tab that shows the address
};

OpenedTab open_url_tab_item(ShellState& state, ShellModel& model, const url::Url& url, bool after_active) {
  ShellWindowRecord* window = tab_window(state);
  if (window == nullptr) return {kNoWindow, std::nullopt};
  if (state.settings.tabs.switch_to_open) {
    for (const ItemId id : tabs_of_space(state, window->active_space)) {
      const core::Tab* tab = tab_of(state, id);
      if (tab->url && *tab->url == url) return {activate_tab(state, model, id), id};
    }
  }
  const auto opened = model.open_new_tab_item(state, after_active);
  if (!opened) return {kItemLimit, std::nullopt};
  if (!core::items_navigate_tab(state.tables.items, *opened, url.href())) return {kInvalidInput, std::nullopt};
  return {outcome_from_native_flags(model.commit_shell_changes(state)), opened};
}

}  // namespace

OperationAnswer open_url_tab(ShellState& state, ShellModel& model, const url::Url& url, bool after_active) {
  return open_url_tab_item(state, model, url, after_active).answer;
}

void open_startup_pages(ShellState& state, ShellModel& model) {
  ShellWindowRecord* window = tab_window(state);
  std::vector<url::Url> pages;
  for (const auto& text : state.settings.tabs.startup_pages) {
    if (auto url = core::parse_public_web_url_text(text)) pages.push_back(std::move(*url));
  }
  if (window == nullptr || pages.empty()) return;
  std::optional<ItemId> first;
  const core::Tab* active = window->active_item ? tab_of(state, *window->active_item) : nullptr;
  if (active != nullptr && active->content.is_web() && !active->url &&
      core::items_navigate_tab(state.tables.items, *window->active_item, pages.front().href())) {
    first = window->active_item;
    static_cast<void>(model.commit_shell_changes(state));
  } else {
    first = open_url_tab_item(state, model, pages.front(), false).item;
  }
  for (std::size_t i = 1; i < pages.size(); ++i) static_cast<void>(open_url_tab_item(state, model, pages[i], false));
  if (first) static_cast<void>(activate_tab(state, model, *first));
}

OperationAnswer reopen_closed_tab(ShellState& state, ShellModel& model) {
  ShellWindowRecord* window = tab_window(state);
  if (window == nullptr) return kNoWindow;
  auto& closed = state.tables.recently_closed;
  const auto record = std::find_if(closed.rbegin(), closed.rend(),
                                   [&](const core::BoundedClosedTab& r) { return r.profile == window->profile; });
  if (record == closed.rend()) return kUnchanged;
  const core::Space* space = core::space_list_get(state.tables.spaces, record->space);
  const core::ids::SpaceId target = space != nullptr && space->profile == window->profile ? record->space
                                                                                            : window->active_space;
  const auto url = url::parse(record->url);
  std::optional<ItemId> item;
  for (std::size_t attempt = 0; attempt < kReopenIdAttempts && !item; ++attempt) {
    const ItemId candidate = ItemId::generate();
    if (core::items_insert_tab(state.tables.items, candidate,
                               core::ItemPlacement::in_space(target, core::ItemSection::Today))) {
      item = candidate;
    }
  }
  if (!item) return kUnchanged;
  if (!url || !core::items_set_url(state.tables.items, *item, *url)) {
    static_cast<void>(core::items_remove_many(state.tables.items, std::vector{*item}));
    return kUnchanged;
  }
  static_cast<void>(core::items_set_title(state.tables.items, *item, record->title));
  closed.erase(std::next(record).base());
  window->active_space = target;
  model.activate_item(state, *item);
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

OperationAnswer sleep_tab(ShellState& state, ShellModel& model, ItemId item) {
  if (!model.item_fits_scope(state, item)) return kInvalidScope;
  const core::Tab* tab = tab_of(state, item);
  if (tab == nullptr || !tab->url) return kInvalidInput;
  if (!tab->view_open) return kUnchanged;
  for (const auto& [number, window] : state.tables.windows.records) {
    const bool in_split = window.split && core::split_tree_contains(*window.split, item);
    if (window.active_item == item || in_split) return kInvalidScope;
  }
  state.tabs.sleep_requested.insert(item);
  return kWakePending;
}

OperationAnswer open_link_from_tab(ShellState& state, ShellModel& model, ItemId source, std::string_view url_text) {
  ShellWindowRecord* window = tab_window(state);
  if (window == nullptr) return kNoWindow;
  if (state.projections.tool_view_windows.contains(window->number) || !model.item_fits_scope(state, source)) {
    return kInvalidScope;
  }
  const auto url = url::parse(url_text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return kInvalidInput;
  if (window->active_item != source) return kInvalidScope;
  const auto opened = model.open_item_beside(state, source, *url);
  if (!opened) return kItemLimit;
  model.split_with(state, source, *opened);
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

void open_url_list(ShellState& state, ShellModel& model, const std::vector<std::string>& entries) {
  if (!state.session_save.tracking) {
    auto& pending = state.tabs.pending_url_lists;
    for (const auto& entry : entries) {
      if (pending.size() >= kMaxPendingUrlEntries) break;
      pending.push_back(entry);
    }
    return;
  }
  const auto& tabs = state.settings.tabs;
  const bool after_active = tabs.external_position == ExternalTabPosition::AfterCurrent ||
                            (tabs.external_position == ExternalTabPosition::NewTab &&
                             tabs.new_position == NewTabPosition::AfterCurrent);
  const std::size_t count = std::min(entries.size(), kMaxUrlListEntries);
  for (std::size_t i = 0; i < count; ++i) {
    if (const auto url = core::parse_public_web_url_text(entries[i])) {
      static_cast<void>(open_url_tab(state, model, *url, after_active));
    }
  }
}

OperationAnswer close_neighbour_tabs(ShellState& state, ShellModel& model, ItemId item, bool below) {
  ShellWindowRecord* window = tab_window(state);
  if (window == nullptr) return kNoWindow;
  if (!model.item_fits_scope(state, item)) return kInvalidScope;
  const auto tabs = tabs_of_space(state, window->active_space);
  const auto at = std::ranges::find(tabs, item);
  if (below && at == tabs.end()) return {OperationOutcome::NoOp, OperationReason::InvalidScope};
  std::vector<ItemId> targets;
  if (below) {
    targets.assign(std::next(at), tabs.end());
  } else {
    std::ranges::copy_if(tabs, std::back_inserter(targets), [&](ItemId id) { return id != item; });
  }
  if (targets.empty()) return kUnchanged;
  std::uint8_t flags = 0;
  if (window->active_item && std::ranges::find(targets, *window->active_item) != targets.end()) {
    model.activate_item(state, item);
    flags |= model.commit_shell_changes(state);
  }
  for (const ItemId target : targets) flags |= model.close_shell_tab(state, target);
  return outcome_from_native_flags(flags);
}

}  // namespace nomvel::app
