/*
 * Keeps a private session inside a shell window by giving the window two sides: the shown one in
 * its own fields and the other in set_aside. Opening creates an Incognito profile with a policy
 * and a space, exchanges it with the regular side and opens a blank tab; later requests only swap
 * the sides or add a tab. Closing puts the regular side back before the private profile is purged.
 * The exchange itself commits nothing, so the operations built on it finish with
 * commit_shell_changes.
 */
#include "nomvel/app/shell/private_windows.hpp"

#include <optional>
#include <utility>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

using core::ids::ProfileId;

namespace {
namespace private_window_steps {

// A profile missing from the table counts as not private.
bool is_private(const ShellState& state, ProfileId profile) {
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  return record != nullptr && record->kind == core::ProfileKind::Incognito;
}

// The window's own session: its set-aside side, when one of the two sides is private.
bool has_session(const ShellState& state, const ShellWindowRecord* window) {
  // Both sides are checked so the answer survives a swap: with profile 7 private and 1 regular,
  // shown 1 with aside 7 and shown 7 with aside 1 are both a session.
  return window != nullptr && window->set_aside &&
         (is_private(state, window->profile) || is_private(state, window->set_aside->profile));
}

bool private_shown(const ShellState& state, const ShellWindowRecord* window) {
  return has_session(state, window) && is_private(state, window->profile);
}

// Only the side's four values move; the window keeps its number, size and chrome.
void exchange_sides(ShellWindowRecord& shown, WindowSide& aside) {
  // The four values have to move together, or the window would show one side's profile with the
  // other side's tab.
  std::swap(shown.profile, aside.profile);
  std::swap(shown.active_space, aside.active_space);
  std::swap(shown.active_item, aside.active_item);
  std::swap(shown.split, aside.split);
}

// Without a number this means the focused window. An unknown number gives null, which has_session
// turns into false.
ShellWindowRecord* window_numbered(ShellState& state, std::optional<std::uint64_t> number) {
  if (!number) return focused_window_record(state);
  const auto found = state.tables.windows.records.find(*number);
  return found == state.tables.windows.records.end() ? nullptr : &found->second;
}

// Reads the active item from the focused window, so any exchange of sides has to happen first. A
// side with no active item is left alone.
void activate_shown_item(ShellState& state, PrivateWindowContext& context) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !window->active_item) return;
  TabLifecycle life{context.model, context.tabs};
  static_cast<void>(activate_shell_tab(state, life, *window->active_item));
}

// Undoes a session that could not open its first tab: no profile, no policy entry.
void drop_private_profile(ShellState& state, ProfileId profile) {
  retire_and_remove_profile_policy(state, profile);
  static_cast<void>(core::profiles_remove(state.tables.profiles, profile));
}

}  // namespace private_window_steps
}  // namespace

// An answer means the command was parked by its id and the caller must return it at once; nullopt
// means carry on. Work tool views do not hold a command back, and while replaying nothing is
// parked, so a replayed command is not parked again.
std::optional<OperationAnswer> defer_behind_tool_view(ShellState& state, ShellModel& model, std::string_view id) {
  const ToolViewFacts tool = model.tool_view(state);
  if (!tool.shown || tool.work || tool.replaying) return std::nullopt;
  return model.park_and_return_to_browsing(state, ParkedTabCommand{parked_kind::kCommandId, std::nullopt,
                                                                   std::string(id), false, {}});
}

// Swaps whatever is set aside without asking which side is private, and leaves the commit to the
// caller.
void swap_private_side(ShellState& state, PrivateWindowContext& context) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !window->set_aside) return;
  private_window_steps::exchange_sides(*window, *window->set_aside);
  private_window_steps::activate_shown_item(state, context);
}

// A window already showing its private side gets a new tab, one with that side set aside is
// swapped, and only a window without a session gets a new profile.
OperationAnswer open_private_window(ShellState& state, PrivateWindowContext& context) {
  using namespace private_window_steps;
  if (auto deferred = defer_behind_tool_view(state, context.model, "window.newPrivate")) return *deferred;
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (has_session(state, window)) {
    if (private_shown(state, window)) return open_new_tab(state, context.model);
    swap_private_side(state, context);
    return outcome_from_native_flags(context.model.commit_shell_changes(state));
  }
  const auto profile = create_private_profile(state, context.tools);
  if (!profile) return answers::kItemLimit;
  // Each failure undoes just what exists so far: here only the profile record, after a failed
  // space the policy as well.
  if (!register_profile_policy(state, *profile)) {
    static_cast<void>(core::profiles_remove(state.tables.profiles, *profile));
    return answers::kInvalidScope;
  }
  const auto space = create_profile_space(state, *profile);
  if (!space) {
    drop_private_profile(state, *profile);
    return answers::kItemLimit;
  }
  if (!context.profiles.apply_profile_content_policy(state, *profile)) {
    base::write_log_line(kPrivatePolicyNotAdmittedLine);
  }
  // Looked up again because the calls since the first lookup could change the state, so the old
  // pointer is not relied on.
  window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  // The regular side is set aside as it is; the window now shows the private side, empty.
  WindowSide regular{*profile, *space, std::nullopt, std::nullopt};
  // Before this call the local holds the private values, afterwards the regular ones. If the
  // window had profile 1 and tab 12 and the new profile is 7, the window now has 7 and no tab, and
  // the local has 1 and tab 12.
  exchange_sides(*window, regular);
  window->set_aside = std::move(regular);
  TabLifecycle life{context.model, context.tabs};
  if (!open_blank_tab(state, life, state.settings.tabs.new_position)) {
    // This can undo the session only because set_aside was filled before the tab was tried;
    // has_session would be false otherwise.
    static_cast<void>(close_private_session(state, context));
    return answers::kItemLimit;
  }
  return outcome_from_native_flags(context.model.commit_shell_changes(state));
}

// The guard leaves only a private side that is set aside, so the call below either defers or swaps
// and does not create a second session.
OperationAnswer show_private_side(ShellState& state, PrivateWindowContext& context) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (!private_window_steps::has_session(state, window) || private_window_steps::private_shown(state, window)) {
    return answers::kUnchanged;
  }
  return open_private_window(state, context);
}

OperationAnswer show_regular_side(ShellState& state, ShellModel& model) {
  // Checked before deferring, so a request with nothing to switch is not parked.
  const PrivateWindowFacts facts = model.private_window(state);
  if (!facts.exists || !facts.shown) return answers::kUnchanged;
  if (auto deferred = defer_behind_tool_view(state, model, "window.showRegular")) return *deferred;
  model.show_regular_window(state);
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

void drop_profile_work(ShellState& state, ProfileId profile) {
  discard_profile_page_lane_requests(state, profile);
  refuse_profile_work_envelopes(state.held_work_envelopes, profile);
}

// Returns 0 when the window is missing or has no session, otherwise the flags from the commit.
std::uint8_t close_private_session(ShellState& state, PrivateWindowContext& context,
                                   std::optional<std::uint64_t> number) {
  using namespace private_window_steps;
  ShellWindowRecord* window = window_numbered(state, number);
  if (!has_session(state, window)) return 0;
  // Emptying set_aside ends the session first, so the window is already one-sided when a tab is
  // activated below.
  WindowSide aside = *std::exchange(window->set_aside, std::nullopt);
  const bool shown = is_private(state, window->profile);
  // The private profile has to be noted before the exchange, which replaces the window's profile
  // with the regular one. If the private side was not shown, the window keeps its fields and the
  // local copy is simply dropped.
  const ProfileId profile = shown ? window->profile : aside.profile;
  if (shown) {
    exchange_sides(*window, aside);
    // Only the focused window has a tab to show now; another is on its way out.
    if (window == focused_window_record(state)) activate_shown_item(state, context);
  }
  // Waiting work is cleared before the purge, so no queued request is left naming a profile that
  // is gone.
  drop_profile_work(state, profile);
  ProfileContext profiles{context.views, context.tools, context.profiles};
  purge_profile_from_shell(state, profiles, profile);
  // The engine's data of the profile goes with it; nobody waits for its answer.
  if (state.ports.engine) state.ports.engine->erase_profile_engine_data(profile, [](std::uint8_t) {});
  return context.model.commit_shell_changes(state);
}

}  // namespace nomvel::app
