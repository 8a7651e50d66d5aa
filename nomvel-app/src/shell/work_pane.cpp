#include "nomvel/app/shell/work_pane.hpp"

#include <limits>
#include <tuple>
#include <utility>

#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/split_view.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/layout.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

namespace work_pane {

using core::ids::ItemId;

bool shows_work_surface(const ShellState& state, const ShellWindowRecord& window) {
  return window_shows_tool_view(state, window) && focused_tool_surface(state) == ToolView::Work;
}

std::uint32_t advance_generation(ShellState& state, std::uint64_t window) {
  auto& counter = state.window_layout.work_pane_generations[window];
  counter = next_work_pane_generation(counter);
  return counter;
}

// Takes the window's pane out, its counter advanced; the tab it opened is closed.
std::optional<TransientTab> remove_pane(ShellState& state, ShellModel& model, std::uint64_t window,
                                        std::uint8_t& flags) {
  auto& panes = state.window_layout.transient_tabs;
  const auto found = panes.find(window);
  if (found == panes.end()) return std::nullopt;
  TransientTab pane = found->second;
  panes.erase(found);
  static_cast<void>(advance_generation(state, window));
  model.recheck_permission_prompt(state);
  if (pane.opened && core::items_tab(state.tables.items, pane.item) != nullptr) {
    flags |= model.close_shell_tab(state, pane.item);
  }
  return pane;
}

// The tab opened for the pane, in the window's active space, with its load committed: the native flags, or the
// refusal.
std::variant<std::pair<ItemId, std::uint8_t>, OperationAnswer> open_pane_tab(ShellState& state, ShellModel& model,
                                                                          const url::Url& address) {
  // The tab is the pane's: the window's browse surface keeps the tab it had.
  ShellWindowRecord* window = focused_window_record(state);
  const std::optional<ItemId> shown = window != nullptr ? window->active_item : std::nullopt;
  const auto opened = model.open_new_tab_item(state, true);
  if (!opened) return answers::kItemLimit;
  if (window != nullptr) window->active_item = shown;
  const auto load = core::items_navigate_tab(state.tables.items, *opened, address.href());
  if (!load) return answers::kInvalidInput;
  const std::uint8_t flags = std::holds_alternative<core::CreateViewRequest>(*load)
                                 ? model.commit_view_start(state, std::get<core::CreateViewRequest>(*load))
                                 : model.commit_navigation(state, std::get<core::NavigateRequest>(*load));
  return std::pair{*opened, flags};
}

}  // namespace work_pane

std::uint32_t next_work_pane_generation(std::uint32_t generation) {
  return generation == std::numeric_limits<std::uint32_t>::max() ? 1 : generation + 1;
}

OperationAnswer show_work_pane(ShellState& state, const WorkPaneParts& parts, const WorkPaneTarget& target,
                               const core::SplitRect& rect) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !work_pane::shows_work_surface(state, *window)) return answers::kInvalidScope;
  const auto frame = core::fit_window_frame(window->width, window->height, rect);
  if (!frame) return answers::kInvalidInput;
  const std::uint64_t number = window->number;
  TransientTab pane{number, {}, *frame, false, 0};
  std::uint8_t flags = 0;
  if (const auto* address = std::get_if<std::string>(&target)) {
    const auto parsed = url::parse(*address);
    if (!parsed) return answers::kInvalidInput;
    if (parts.tools.profile_being_deleted(state, window->profile)) return answers::kInvalidScope;
    auto opened = work_pane::open_pane_tab(state, parts.model, *parsed);
    if (const auto* refused = std::get_if<OperationAnswer>(&opened)) return *refused;
    std::tie(pane.item, flags) = std::get<std::pair<core::ids::ItemId, std::uint8_t>>(opened);
    pane.opened = true;
  } else {
    pane.item = std::get<core::ids::ItemId>(target);
    const auto fit = tab_in_window_space(state, parts.tabs, pane.item, window->profile, window->active_space);
    if (!fit.visible || !fit.in_space) return answers::kInvalidScope;
    flags = parts.views.wake_item_view(state, pane.item);
  }
  pane.generation = work_pane::advance_generation(state, number);
  state.window_layout.transient_tabs.insert_or_assign(number, pane);
  parts.model.recheck_permission_prompt(state);
  parts.model.touch_tab(state, pane.item);
  flags |= parts.model.commit_shell_changes(state);
  return outcome_from_native_flags(flags);
}

void place_work_pane(ShellState& state, ShellModel& model, std::uint32_t generation, const core::SplitRect& rect) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return;
  const auto found = state.window_layout.transient_tabs.find(window->number);
  if (found == state.window_layout.transient_tabs.end() || found->second.generation != generation) return;
  const auto frame = core::fit_window_frame(window->width, window->height, rect);
  if (!frame || *frame == found->second.frame) return;
  found->second.frame = *frame;
  static_cast<void>(model.commit_shell_changes(state));
}

OperationAnswer hide_work_pane(ShellState& state, ShellModel& model) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kUnchanged;
  std::uint8_t flags = 0;
  if (!work_pane::remove_pane(state, model, window->number, flags)) return answers::kUnchanged;
  flags |= model.commit_shell_changes(state);
  return outcome_from_native_flags(flags);
}

bool close_work_pane(ShellState& state, ShellModel& model) {
  const ShellWindowRecord* window = focused_window_record(state);
  std::uint8_t flags = 0;
  return window != nullptr && work_pane::remove_pane(state, model, window->number, flags).has_value();
}

std::optional<core::ids::ItemId> shown_work_pane_tab(const ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !work_pane::shows_work_surface(state, *window)) return std::nullopt;
  const auto found = state.window_layout.transient_tabs.find(window->number);
  if (found == state.window_layout.transient_tabs.end()) return std::nullopt;
  const core::Tab* tab = core::items_tab(state.tables.items, found->second.item);
  if (tab == nullptr || !tab->view_open) return std::nullopt;
  return found->second.item;
}

bool is_work_pane_tab(const ShellState& state, core::ids::ItemId item) {
  for (const auto& [window, pane] : state.window_layout.transient_tabs) {
    if (pane.item == item) return true;
  }
  return false;
}

void forget_work_pane_tab(ShellState& state, core::ids::ItemId item) {
  auto& panes = state.window_layout.transient_tabs;
  for (auto pane = panes.begin(); pane != panes.end();) {
    if (pane->second.item != item) {
      ++pane;
      continue;
    }
    const std::uint64_t window = pane->first;
    pane = panes.erase(pane);
    static_cast<void>(work_pane::advance_generation(state, window));
  }
}

}  // namespace nomvel::app
