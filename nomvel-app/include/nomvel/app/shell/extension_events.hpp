#pragma once
// The engine's extension reports that the extension runtimes and browser requests settle, read from their records:
// an extension's browser request (kind 4), the address for a tab an extension opened (kind 5), the refreshed toolbar
// actions (kind 8), an action invocation's settlement (kind 9), a start's outcome (kind 11) and an action's
// shortcut (kind 16).

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app {

struct ShellState;
struct TabLifecycle;
class ExtensionRuntimeHooks;
class BrowserRequestHooks;
struct ActionSettlementVerdict;

// Takes kinds 4, 5 and 11; false for any other kind (left alone). A record that does not read is dropped.
bool take_extension_engine_event(ShellState& state, ExtensionRuntimeHooks& hooks, BrowserRequestHooks& requests,
                                 TabLifecycle& life, const EngineEvent& event);

// Kind 5: the tab an extension opened is navigated to the text, only while it still waits for it: the shell is
// bootstrapped, the profile is not being deleted, the tab is offered to the profile's extensions, its navigation
// serial is the event's, and it is a web page with no address yet.
void navigate_extension_opened_tab(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life,
                                   core::ids::ProfileId profile, core::ids::ItemId tab, std::string_view text,
                                   std::uint64_t serial);

// The verdict of an action settlement event: kind 8 settles the refresh of the profile's toolbar actions (and, when
// they changed, the actions the chrome is shown), kind 9 the pending invocation its correlation names, kind 16 the
// person's shortcut for an extension's action on the tab it was typed in.
ActionSettlementVerdict settle_action_event(ShellState& state, const EngineEvent& event);

// An extension the profile no longer runs (removed, or switched off) leaves the toolbar at once: no later refresh of
// the profile's actions names it, so the states it last refreshed would stay shown, their button refused.
void drop_extension_actions(ShellState& state, core::ids::ProfileId profile, core::Ulid extension);

// Kind 16 accepted: the chrome is asked to press the extension's button it shows for the tab, as it shows it. Nothing
// when the focused window shows no such button.
std::optional<std::pair<ActionShortcutRequest, core::ids::ItemId>> action_shortcut_request(const ShellState& state,
                                                                                         const EngineEvent& event);

}  // namespace nomvel::app
