#pragma once
// A window's private session: a fresh private profile with a space of its own (its own content policy and engine
// partition), shown in the window in place of the regular profile. The side not shown is kept in the window's own
// record (its profile, space, active item and split tree), so every window has a session of its own; closing the
// session erases everything of the private profile.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
class ShellModel;
class TabLifecycleHooks;
class ShellViewHooks;
class ToolViewHooks;
class ProfileHooks;

inline constexpr std::string_view kPrivatePolicyNotAdmittedLine = "private: content policy compilation was not admitted";

struct PrivateWindowContext {
  ShellModel& model;
  TabLifecycleHooks& tabs;
  ShellViewHooks& views;
  ToolViewHooks& tools;
  ProfileHooks& profiles;
};

// `window.newPrivate` (and `window.togglePrivate` while the regular side shows): deferred behind a tool view; a new
// private tab while the private side shows; a swap to it while the regular side shows; else a new session with one
// blank tab. Every refusal undoes what it made.
OperationAnswer open_private_window(ShellState& state, PrivateWindowContext& context);
// `window.showPrivate`: no_op/state_unchanged without a session or while the private side shows.
OperationAnswer show_private_side(ShellState& state, PrivateWindowContext& context);
// `window.showRegular` (and `window.togglePrivate` while the private side shows): no_op/state_unchanged without a
// session or while the regular side shows; deferred behind a tool view; else the model's swap, committed.
OperationAnswer show_regular_side(ShellState& state, ShellModel& model);
// Behind a tool view other than the Work pane, the command id is kept (replacing an earlier one) and the shell
// returns to browsing, where the command runs again: the return's answer. None when nothing is in front.
std::optional<OperationAnswer> defer_behind_tool_view(ShellState& state, ShellModel& model, std::string_view id);
// Exchanges the focused window's shown side with the set-aside one and activates the active item of the side now
// shown; the caller commits.
void swap_private_side(ShellState& state, PrivateWindowContext& context);
// The Work waiting for a private profile whose session ends: its queued page requests and the Work store requests
// out at the observation port are refused.
void drop_profile_work(ShellState& state, core::ids::ProfileId profile);
// Ends the session of the window numbered (the focused one without a number): the regular side back in place (with
// its active tab and split layout; activated only in the focused window) and the private profile purged from the
// shell and erased in the engine. The native flags of the commit; 0 without a session.
std::uint8_t close_private_session(ShellState& state, PrivateWindowContext& context,
                                   std::optional<std::uint64_t> window = std::nullopt);

}  // namespace nomvel::app
