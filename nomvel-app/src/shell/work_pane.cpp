#include "nomvel/app/shell/work_pane.hpp"

#include <limits>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/core/layout.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;

namespace {
namespace work_pane {

WorkPaneState* pane_of_focused_window(ShellState& state) {
  if (!state.tables.focused_window || focused_window_record(state) == nullptr) return nullptr;
  return &state.work_panes[*state.tables.focused_window];
}

// The tab opened for the pane in the window's active space, loading the address: none when the items table is full;
// the load request through `load`.
std::optional<ItemId> open_pane_tab(ShellState& state, const ShellWindowRecord& window, const url::Url& url,
                                    std::optional<core::TabLoadRequest>& load) {
  const ItemId id = ItemId::generate();
  if (!core::items_insert_tab(state.tables.items, id,
                              core::ItemPlacement::in_space(window.active_space, core::ItemSection::Today))) {
    return std::nullopt;
  }
  load = core::items_navigate_tab(state.tables.items, id, url.href());
  return id;
}

std::uint8_t start_load(ShellState& state, TabLifecycle& life, const std::optional<core::TabLoadRequest>& load) {
  if (!load) return life.model.commit_shell_changes(state);
  if (const auto* create = std::get_if<core::CreateViewRequest>(&*load)) {
    return life.model.commit_view_start(state, *create);
  }
  return life.model.commit_navigation(state, std::get<core::NavigateRequest>(*load));
}

}  // namespace work_pane
}  // namespace

std::uint32_t next_work_pane_generation(std::uint32_t generation) {
  return generation == std::numeric_limits<std::uint32_t>::max() ? 1 : generation + 1;
}

const WorkPaneState* focused_work_pane(const ShellState& state) {
  if (!state.tables.focused_window) return nullptr;
  const auto found = state.work_panes.find(*state.tables.focused_window);
  if (found == state.work_panes.end() || found->second.kind == WorkPaneKind::None) return nullptr;
  return &found->second;
}

OperationAnswer work_pane_show(ShellState& state, TabLifecycle& life, const WorkPaneTarget& target,
                               const core::SplitRect& rect) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || focused_tool_surface(state) != ToolView::Work) return answers::kInvalidScope;
  const auto fitted = core::fit_window_frame(window->width, window->height, rect);
  if (!fitted) return answers::kInvalidInput;

  WorkPaneKind kind = WorkPaneKind::ExistingTab;
  ItemId item;
  std::optional<core::TabLoadRequest> load;
  bool discard_pending = false;
  bool woken = false;
  if (const auto* address = std::get_if<std::string>(&target)) {
    const auto url = url::parse(*address);
    if (!url) return answers::kInvalidInput;
    if (life.hooks.profile_being_deleted(state, window->profile)) return answers::kInvalidScope;
    const auto opened = work_pane::open_pane_tab(state, *window, *url, load);
    if (!opened) return answers::kItemLimit;
    if (!load) {
      // An address the items table will not load leaves nothing behind.
      static_cast<void>(core::items_remove_subtree(state.tables.items, *opened));
      return answers::kInvalidInput;
    }
    kind = WorkPaneKind::OpenedTab;
    item = *opened;
  } else {
    item = std::get<ItemId>(target);
    const WindowSpaceFit fit = tab_in_window_space(state, life.hooks, item, window->profile, window->active_space);
    if (!fit.visible || !fit.in_space || core::items_tab(state.tables.items, item) == nullptr) {
      return answers::kInvalidScope;
    }
    // A view being put to sleep settles first; an asleep one is asked back; a tab without one gets its view.
    discard_pending = state.view_lifecycle.pending_sleeps.contains(item);
    woken = !discard_pending && request_wake(state, item);
    if (!discard_pending && !woken) {
      if (auto create = core::items_open_view(state.tables.items, item)) load = std::move(*create);
    }
  }

  WorkPaneState& pane = *work_pane::pane_of_focused_window(state);
  pane.generation = next_work_pane_generation(pane.generation);
  pane.kind = kind;
  pane.item = item;
  pane.rect = *fitted;
  life.model.recheck_permission_prompt(state);
  const auto flags = static_cast<std::uint8_t>(work_pane::start_load(state, life, load) | (woken ? kNativeQueued : 0));
  if (discard_pending && !(flags & kNativeRefused)) return answers::kWakePending;
  return outcome_from_native_flags(flags);
}

void work_pane_set_rect(ShellState& state, std::uint32_t generation, const core::SplitRect& rect) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !state.tables.focused_window) return;
  const auto found = state.work_panes.find(*state.tables.focused_window);
  if (found == state.work_panes.end() || found->second.kind == WorkPaneKind::None ||
      found->second.generation != generation) {
    return;
  }
  const auto fitted = core::fit_window_frame(window->width, window->height, rect);
  if (!fitted || *fitted == found->second.rect) return;
  found->second.rect = *fitted;
  static_cast<void>(project_window_layout(state));
}

OperationAnswer work_pane_hide(ShellState& state, TabLifecycle& life) {
  if (focused_work_pane(state) == nullptr) return answers::kUnchanged;
  WorkPaneState& pane = *work_pane::pane_of_focused_window(state);
  const WorkPaneKind kind = std::exchange(pane.kind, WorkPaneKind::None);
  pane.generation = next_work_pane_generation(pane.generation);
  life.model.recheck_permission_prompt(state);
  std::uint8_t flags = kind == WorkPaneKind::OpenedTab ? close_any_tab(state, life, pane.item) : 0;
  flags |= life.model.commit_shell_changes(state);
  return outcome_from_native_flags(flags);
}

bool close_work_pane(ShellState& state, TabLifecycle& life) {
  if (focused_work_pane(state) == nullptr) return false;
  WorkPaneState& pane = *work_pane::pane_of_focused_window(state);
  const WorkPaneKind kind = std::exchange(pane.kind, WorkPaneKind::None);
  pane.generation = next_work_pane_generation(pane.generation);
  if (kind == WorkPaneKind::OpenedTab) static_cast<void>(close_any_tab(state, life, pane.item));
  return true;
}

void release_work_pane(ShellState& state) {
  if (focused_work_pane(state) == nullptr) return;
  WorkPaneState& pane = *work_pane::pane_of_focused_window(state);
  pane.kind = WorkPaneKind::None;
  pane.generation = next_work_pane_generation(pane.generation);
}

std::optional<ItemId> work_pane_target(const ShellState& state, TabLifecycleHooks& hooks) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return std::nullopt;
  const ToolView surface = focused_tool_surface(state);
  if (surface == ToolView::None) return window->active_item;
  const WorkPaneState* pane = focused_work_pane(state);
  if (surface != ToolView::Work || pane == nullptr) return std::nullopt;
  const WindowSpaceFit fit = tab_in_window_space(state, hooks, pane->item, window->profile, window->active_space);
  const core::Tab* tab = core::items_tab(state.tables.items, pane->item);
  if (!fit.visible || !fit.in_space || tab == nullptr || !tab->view_open) return std::nullopt;
  return pane->item;
}

bool take_work_pane_message(ShellState& state, TabLifecycle& life, ShellMessage& message,
                            std::optional<OperationAnswer>& answer) {
  switch (message.kind()) {
    case chrome_kind::kShowWorkPane: {
      const core::SplitRect rect = work_pane_rect(message);
      if (const std::string* address = work_pane_url(message)) {
        answer = work_pane_show(state, life, WorkPaneTarget(*address), rect);
      } else if (const auto item = command_item(message)) {
        answer = work_pane_show(state, life, WorkPaneTarget(*item), rect);
      } else {
        answer = answers::kInvalidInput;
      }
      return true;
    }
    case chrome_kind::kPlaceWorkPane:
      work_pane_set_rect(state, message.u32(kWorkPaneGenerationAt), work_pane_rect(message));
      return true;
    case chrome_kind::kHideWorkPane:
      answer = work_pane_hide(state, life);
      return true;
    default:
      return false;
  }
}

}  // namespace nomvel::app
