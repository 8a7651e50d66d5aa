/*
 * Maps textual command ids to tab, navigation, space, window and page operations, and admits
 * operation commands by their message kind. Search results come in through
 * run_command_search_result: theme ids become a setting change, front-end ids are passed on as a
 * UI command, and the rest go to parse_shell_command_id. That function works out the target item
 * and the tool surface in front once, then compares the id with one name after another, so an
 * exact id has to be tested before a prefix that also matches it. An id that matches nothing is
 * answered as unsupported.
 */
#include "nomvel/app/shell/command_ids.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/private_windows.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/support_routines.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

namespace {

constexpr std::string_view kTabSelect = "tab.select.";
constexpr std::string_view kSpaceSelect = "space.select.";
constexpr std::string_view kReopenById = "tab.reopen=";
// The prefix "tab.reopen=" has 11 characters and a ULID in text form has 26, which makes 37.
constexpr std::size_t kReopenByIdLength = 37;
constexpr std::uint64_t kMaxTabPosition = 8;
constexpr std::uint64_t kMaxSpacePosition = 9;
// Launcher commands that only the front-end carries out.
constexpr std::array<std::string_view, 4> kFrontEndCommands = {"sidebar.toggleCompact", "view.pageOnly",
                                                               "page.copyLink", "split.choose"};

// What an id acts on: the Work pane's tab while Work covers the window, nothing under another tool view, else the
// focused window's active item.
std::optional<ItemId> command_target(const ShellState& state, ShellModel& model) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return std::nullopt;
  const ToolView surface = focused_tool_surface(state);
  if (surface == ToolView::Work) return model.tool_view(state).work_pane_item;
  if (surface != ToolView::None) return std::nullopt;
  return window->active_item;
}

// The number after a numbered id's prefix: an optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> position_after(std::string_view id, std::string_view prefix) {
  // Both "tab.select.3" and "tab.select.+3" give 3. The prefix is cut off by length alone, so
  // callers check it first.
  std::string_view digits = id.substr(prefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  return core::read_decimal_digits(digits);
}

OperationAnswer step_space(ShellState& state, CommandIdHooks& commands, int step) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoTarget;
  const auto spaces = core::space_list_of_profile(state.tables.spaces, window->profile);
  const auto at = std::find(spaces.begin(), spaces.end(), window->active_space);
  // A lone space, or an active space missing from the profile's list, leaves nothing to step to.
  if (at == spaces.end() || spaces.size() < 2) return answers::kUnchanged;
  const auto count = static_cast<std::ptrdiff_t>(spaces.size());
  // The remainder of a negative number is negative in C++, so count is added back: with 3 spaces,
  // a step of -1 from index 0 gives -1, then 2.
  const auto index = ((at - spaces.begin() + step) % count + count) % count;
  return commands.switch_space(state, spaces[static_cast<std::size_t>(index)]);
}

// Without a home setting this is a plain new tab. With a target the setting goes to that tab as it
// stands; it is parsed here only when a new tab has to be opened for it.
OperationAnswer run_home(ShellState& state, CommandContext& context, std::optional<ItemId> target) {
  const auto& home = state.settings.tabs.home;
  if (!home) return open_new_tab(state, context.model);
  if (target) return navigate_tab(state, context.model, *target, *home);
  const auto parsed = url::parse(*home);
  if (!parsed) return answers::kInvalidInput;
  return open_url_tab(state, context.model, *parsed, state.settings.tabs.new_position == NewTabPosition::AfterCurrent);
}

}  // namespace

// Cuts by length alone, so the caller checks the prefix first. The result is a view into the
// characters of id and must not outlive them; an id no longer than the prefix gives an empty view.
std::string_view theme_value_of_command(std::string_view id) {
  return id.size() <= kThemePrefix.size() ? std::string_view() : id.substr(kThemePrefix.size());
}

// Moves through the active space's tabs in their listed order and wraps at both ends. It needs an
// active item as its starting place, and an active item that is not among those tabs is answered
// as an invalid scope rather than as no change.
OperationAnswer step_tab(ShellState& state, ShellModel& model, int step) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !window->active_item) return answers::kNoTarget;
  const auto tabs = tabs_of_space(state, window->active_space);
  const auto at = std::find(tabs.begin(), tabs.end(), *window->active_item);
  if (at == tabs.end()) return answers::kInvalidScope;
  if (tabs.size() == 1) return answers::kUnchanged;
  const auto count = static_cast<std::ptrdiff_t>(tabs.size());
  const auto index = ((at - tabs.begin() + step) % count + count) % count;
  return activate_tab(state, model, tabs[static_cast<std::size_t>(index)]);
}

// Positions count from 1, and no position means the last tab. With 5 tabs, position 5 picks
// tabs[4] and position 6 changes nothing.
OperationAnswer select_tab_at(ShellState& state, ShellModel& model, std::optional<std::uint64_t> position) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoTarget;
  const auto tabs = tabs_of_space(state, window->active_space);
  if (tabs.empty() || (position && (*position == 0 || *position > tabs.size()))) return answers::kUnchanged;
  const ItemId chosen = position ? tabs[*position - 1] : tabs.back();
  // Choosing the tab that is already active is answered here, so it is not activated a second
  // time.
  if (window->active_item == chosen) return answers::kUnchanged;
  return activate_tab(state, model, chosen);
}

OperationAnswer select_space_at(ShellState& state, CommandIdHooks& commands, std::uint64_t position) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kUnchanged;
  const auto spaces = core::space_list_of_profile(state.tables.spaces, window->profile);
  // Zero is ruled out before the subtraction below, which would otherwise wrap around to a huge
  // index.
  if (position == 0 || position > spaces.size()) return answers::kUnchanged;
  return commands.switch_space(state, spaces[position - 1]);
}

OperationAnswer parse_shell_command_id(ShellState& state, CommandContext& context, std::string_view id) {
  ShellModel& model = context.model;
  CommandIdHooks& commands = context.commands;
  // Target and surface are read before a command runs, so the branches judge the state as it was
  // when the command arrived.
  const std::optional<ItemId> target = command_target(state, model);
  const ToolView surface = focused_tool_surface(state);

  if (id == "tab.new") return open_new_tab(state, model);
  // What closes depends on the surface in front: Work ends its transient tab, another tool view is
  // left by opening ToolView::None, and only plain browsing closes the target tab.
  if (id == "tab.close") {
    if (surface == ToolView::Work) return commands.end_transient_tab(state);
    if (surface != ToolView::None) return open_tool_tab(state, context.views, context.tools, ToolView::None);
    if (!target) return answers::kNoTarget;
    return close_tab(state, model, *target);
  }
  if (id == "tab.next" || id == "tab.below") return step_tab(state, model, 1);
  if (id == "tab.previous" || id == "tab.above") return step_tab(state, model, -1);
  // This has to come before the prefix test, because "last" is not a number and the branch below
  // would call it unsupported.
  if (id == "tab.select.last") return select_tab_at(state, model, std::nullopt);
  if (id.starts_with(kTabSelect)) {
    const auto n = position_after(id, kTabSelect);
    // A number outside 1 to 8 is unsupported, while one within the range but past the last tab
    // reaches select_tab_at and changes nothing. With 5 tabs, 9 is unsupported and 7 is unchanged.
    if (!n || *n < 1 || *n > kMaxTabPosition) return answers::kUnsupported;
    return select_tab_at(state, model, *n);
  }
  if (id == "tab.reopen") return reopen_closed_tab(state, model);
  if (id.starts_with(kReopenById)) {
    // The exact length is required up front, so an id with extra or missing characters does not
    // reach the lenient parser.
    if (id.size() != kReopenByIdLength) return answers::kInvalidInput;
    const auto record = core::parse_lenient_ulid(id.substr(kReopenById.size()));
    if (!record) return answers::kInvalidInput;
    return reopen_closed_tab_by_id(state, model, core::ids::ClosedSessionId(*record));
  }
  if (id == "tab.recent.next" || id == "tab.recent.previous") {
    return commands.switch_to_recent_tab(state, id == "tab.recent.next");
  }
  if (id == "nav.back" || id == "nav.forward") {
    if (!target) return answers::kNoTarget;
    return navigate_tab_history(state, model, *target, id == "nav.back" ? 0 : 1);
  }
  if (id == "nav.reload" || id == "nav.hardReload") {
    if (!target) return answers::kNoTarget;
    return reload_tab(state, model, *target, id == "nav.hardReload");
  }
  if (id == "nav.home") return run_home(state, context, target);
  if (id == "nav.stop") return state.ports.engine ? stop_loading(*state.ports.engine, target) : answers::kUnsupported;
  if (id == "space.next" || id == "space.previous") return step_space(state, commands, id == "space.next" ? 1 : -1);
  if (id.starts_with(kSpaceSelect)) {
    const auto n = position_after(id, kSpaceSelect);
    if (!n || *n < 1 || *n > kMaxSpacePosition) return answers::kUnsupported;
    return select_space_at(state, commands, *n);
  }
  if (id == "profile.next" || id == "profile.previous") return commands.step_profile(state, id == "profile.next");
  if (id == "bookmark.add") return target ? model.bookmark_page(state, *target) : answers::kNoTarget;
  if (id == "page.print") return state.ports.engine ? print_page(*state.ports.engine, target) : answers::kUnsupported;
  if (id == "page.devtools") return state.ports.engine ? open_devtools(*state.ports.engine, target) : answers::kUnsupported;
  if (id == "page.save") return commands.save_page(state);
  if (id == "page.viewSource") return commands.view_page_source(state);
  if (id == "page.autofillPassword") return commands.autofill_password(state);
  if (id == "zoom.in") return commands.step_zoom(state, 0);
  if (id == "zoom.out") return commands.step_zoom(state, 1);
  if (id == "zoom.reset") return commands.step_zoom(state, 2);
  if (id == "url.focus") {
    commands.emit_ui_command(state, "url.focus");
    return answers::kApplied;
  }
  if (id == "window.new") return commands.open_new_window(state);
  if (id == "window.newPrivate") return model.open_private_window(state);
  if (id == "window.showRegular") return show_regular_side(state, model);
  if (id == "window.showPrivate") return commands.show_private_window(state);
  if (id == "window.closePrivate") {
    // Only the browsing surface closes the session; a tool view in front leaves it as it is.
    if (!model.private_window(state).exists || surface != ToolView::None) return answers::kUnchanged;
    return outcome_from_native_flags(commands.close_private_window(state));
  }
  if (id == "window.togglePrivate") {
    const PrivateWindowFacts facts = model.private_window(state);
    // Only a private window that both exists and is shown sends the toggle back to the regular
    // side; an existing but hidden one is handled like a missing one.
    if (facts.exists && facts.shown) return show_regular_side(state, model);
    return model.open_private_window(state);
  }
  if (id == "work.pane.close") return commands.end_transient_tab(state);
  if (id == "work.pane.openInBrowse") {
    const auto pane = model.tool_view(state).work_pane_item;
    if (surface != ToolView::Work || !pane) return answers::kUnchanged;
    return activate_tab(state, model, *pane);
  }
  return answers::kUnsupported;
}

OperationAnswer run_command_search_result(ShellState& state, CommandContext& context, std::string_view id) {
  if (id.starts_with(kThemePrefix)) {
    const std::string_view value = theme_value_of_command(id);
    // The value is checked before it is stored. An id that is just the prefix arrives here with an
    // empty value and is judged by the same check.
    if (!core::check_profile_setting_value(core::setting_key::kAppearance, value)) return answers::kInvalidInput;
    const OperationAnswer answer = context.commands.apply_shell_setting(state, core::setting_key::kAppearance, value);
    // The UI command goes out only after the setting was applied, so a refused or unchanged
    // setting sends none.
    if (answer.outcome == OperationOutcome::Applied) {
      context.commands.emit_ui_command(state, std::string(kThemePrefix) + std::string(value));
    }
    return answer;
  }
  if (std::find(kFrontEndCommands.begin(), kFrontEndCommands.end(), id) != kFrontEndCommands.end()) {
    context.commands.emit_ui_command(state, id);
    return answers::kApplied;
  }
  return parse_shell_command_id(state, context, id);
}

// Both ends of a range count: 49 to 59 are accepted, 60 and 61 are not, and 62 starts the next
// range. run_operation_command refuses a kind that is missing here, apart from the one it handles
// itself.
bool operation_command_kind_supported(std::uint8_t kind) {
  const auto within = [kind](std::uint8_t low, std::uint8_t high) { return kind >= low && kind <= high; };
  static constexpr std::array<std::uint8_t, 10> kSingles = {27, 35, 90, 91, 93, 96, 99, 100, 101, 128};
  return within(49, 59) || within(62, 75) || within(79, 82) || within(119, 121) || within(124, 126) ||
         std::find(kSingles.begin(), kSingles.end(), kind) != kSingles.end();
}

OperationAnswer run_operation_command(ShellState& state, CommandContext& context, ShellMessage& inner) {
  constexpr std::uint8_t kFocusedProfileKind = 132;
  // This check comes first, so during a blocking window transition even an unsupported kind is
  // answered as pending native work.
  if (context.commands.blocked_during_window_transition(state, inner)) {
    return {OperationOutcome::Rejected, OperationReason::NativeWorkPending};
  }
  // This kind is not in the supported list, so it needs its own branch, which also requires a
  // focused window before the message runs.
  if (inner.kind() == kFocusedProfileKind) {
    if (focused_window_record(state) == nullptr) return answers::kNoFocusedWindow;
    return context.commands.run_message(state, inner);
  }
  if (!operation_command_kind_supported(inner.kind())) return answers::kUnsupported;
  return context.commands.run_message(state, inner);
}

}  // namespace nomvel::app
