#pragma once
// The browser surfaces of the profiles whose extensions run: each profile's windows and tabs as its extensions may
// see them, stamped with a generation and handed to the engine whenever they changed. A surface that cannot be built
// or is not accepted keeps the previous one in force; its profile waits in the retry set for the maintenance tick.
// A profile whose extensions stopped gets an empty surface once, and is then forgotten.

#include <cstdint>
#include <string_view>

#include "nomvel/core/extensions/profiles.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
struct TabLifecycle;
class ExtensionRuntimeHooks;
struct ExtensionRuntimeState;

inline constexpr std::string_view kSurfaceUnavailableLog = "extensions: logical browser surface is unavailable: ";
inline constexpr std::string_view kWindowSpaceCrossedMessage = "window space crossed profile ownership";
inline constexpr std::string_view kSurfaceProfileAbsentMessage = "active extension profile is absent from the session";
inline constexpr std::string_view kSurfaceTabIndexOverflowMessage = "extension browser tab index overflowed";
inline constexpr std::string_view kEmptySurfaceFaultMessage = "empty extension browser surface is bounded and valid";
inline constexpr std::string_view kToolbarRefreshAwaitsRetryLog =
    "extensions: toolbar action refresh awaits maintenance retry";

// What one pass over a set of profiles did; the profiles that still wait are listed in `pending`.
struct SurfacePassResult {
  bool published = false;
  bool retry = false;
  bool failed = false;
  core::extensions::ActiveExtensionProfiles pending;
};
// ORs the flags and adds the pending profiles; a profile that no longer fits makes the result a retry.
void merge_surface_pass(SurfacePassResult& into, const SurfacePassResult& from);

// Retires first, then publishes the changed surfaces of the running profiles.
SurfacePassResult sync_extension_surfaces(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life);
// The same over the retry set.
SurfacePassResult retry_extension_surfaces(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life);
// An empty surface for every profile of the retirement set.
SurfacePassResult retire_extension_surfaces(ShellState& state, ExtensionRuntimeHooks& hooks);

// The maintenance tick's two extension steps, in this order: the surfaces waiting for a retry, then the stale
// toolbar actions; each is false when something must wait for the next tick (the tick writes the line).
bool retry_waiting_extension_surfaces(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life);
bool refresh_waiting_toolbar_actions(ShellState& state, ExtensionRuntimeHooks& hooks);

}  // namespace nomvel::app
