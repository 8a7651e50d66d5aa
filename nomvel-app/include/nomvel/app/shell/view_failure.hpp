#pragma once
// What the shell does when a tab's native view ends without being asked to: a renderer that died, all views of a
// profile ending together, a view that could not be created or that the presentation barrier retired. Shown tabs
// get a new view at once unless their view already ended less than 30 seconds before; the others wait until shown.

#include <chrono>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
class ShellViewHooks;

inline constexpr auto kCrashLoopGuard = std::chrono::seconds(30);
inline constexpr std::string_view kViewFailureLine = "view-create: native failure or presentation retirement";

// The common tear-down: the sleep record, the view's bookkeeping and blocker record go, the view is reset.
void mark_view_ended(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item, bool shown_as_crashed);
void take_renderer_gone(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item);
void take_profile_views_end(ShellState& state, ShellViewHooks& hooks, core::ids::ProfileId profile,
                            const std::vector<core::ids::ItemId>& items);
// The view could not be created, or the presentation barrier retired it.
void handle_view_failure(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item);

}  // namespace nomvel::app
