#pragma once
// The toolbar actions of a profile's running extensions, kept in step with its published browser surface: the
// engine computes them for the surface's runtime and generation, the shell keeps the registration it last accepted,
// the action invocations still waiting for the engine, and the profiles whose actions must be asked for again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/ipc/extensions.hpp"

namespace nomvel::app {

struct ShellState;
class ExtensionRuntimeHooks;
enum class ToolbarRefresh : std::uint8_t;
struct ActionSettlementVerdict;


// The answers of a toolbar settlement (engine event 8).
namespace toolbar_settlement {
inline constexpr std::uint8_t kChanged = 0;
inline constexpr std::uint8_t kUnchanged = 1;
inline constexpr std::uint8_t kRefreshFailed = 2;
inline constexpr std::uint8_t kUnknownRuntime = 3;
inline constexpr std::uint8_t kContradictory = 4;
inline constexpr std::uint8_t kOverCapacity = 5;
}  // namespace toolbar_settlement

// The answers of an action invocation's settlement (engine event 9).
namespace invocation_settlement {
inline constexpr std::uint8_t kSettled = 0;
inline constexpr std::uint8_t kRefused = 3;
inline constexpr std::uint8_t kUnknown = 4;
inline constexpr std::uint8_t kCrossedProfile = 5;
}  // namespace invocation_settlement

struct InvocationSettlement {
  std::uint8_t code = invocation_settlement::kSettled;
  ipc::ExtensionActionFailure reason = ipc::ExtensionActionFailure::InvalidRequest;  // kRefused
};

// Flags (`kToolbarRefresh...`): with a live runtime on the profile's surface the engine is asked for its actions;
// without one the registration goes.
std::uint32_t refresh_toolbar_actions(ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile);
std::uint32_t refresh_stale_toolbar_actions(ShellState& state, ExtensionRuntimeHooks& hooks);
// Queued for an accepted refresh, NotAdmitted for one to retry, Unsupported otherwise.
ToolbarRefresh toolbar_refresh_of(std::uint32_t flags);

std::uint8_t settle_toolbar_actions(ShellState& state, core::ids::ProfileId profile, core::Ulid runtime,
                                    std::uint64_t handle, const std::optional<ExtensionActionState>& actions);
// An invocation sent to the engine: kept until the engine settles it.
void note_action_invocation(ShellState& state, core::ids::ProfileId profile, std::uint64_t invocation);
// `refusal` is the engine's reason when it refused.
InvocationSettlement settle_action_invocation(ShellState& state, core::ids::ProfileId profile,
                                              std::uint64_t invocation,
                                              std::optional<ipc::ExtensionActionFailure> refusal);
// The value of the extension's action registered for the tab, when the profile's live runtime is the one named;
// the profile's runtime holds the actions of all its extensions, so the extension picks its own among them.
std::expected<std::uint64_t, ipc::ExtensionActionFailure> resolve_action_shortcut(const ShellState& state,
                                                                                  core::ids::ProfileId profile,
                                                                                  core::Ulid runtime,
                                                                                  std::uint64_t handle,
                                                                                  core::ids::ItemId tab,
                                                                                  core::Ulid extension);

// The settlements as the engine intake judges them.
ActionSettlementVerdict toolbar_settlement_verdict(std::uint8_t code);
ActionSettlementVerdict invocation_settlement_verdict(const InvocationSettlement& settlement);
ActionSettlementVerdict shortcut_verdict(const std::expected<std::uint64_t, ipc::ExtensionActionFailure>& resolved,
                                         core::ids::ItemId tab);

// True when a registration was removed. Forgetting also drops the profile's waiting invocations.
bool unregister_extension_host(ShellState& state, core::ids::ProfileId profile);
void forget_extension_host(ShellState& state, core::ids::ProfileId profile);

}  // namespace nomvel::app
