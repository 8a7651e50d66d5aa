/*
 * Keeps the record of the extension actions a profile offers in its toolbar, and judges the
 * answers that come back about them. A refresh marks the profile stale and asks the engine; the
 * settlement that follows clears the mark and stores the new state in host_registrations.
 * Shortcuts are resolved against that stored state, without asking the engine. Invocations run on
 * a separate track, noted by number with their profile and settled once. Profile, runtime identity
 * and handle tie an action state to the live surface, so one meant for a replaced runtime changes
 * nothing.
 */
#include "nomvel/app/shell/extension_toolbar.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/extension_surface.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/shell_thread.hpp"

namespace nomvel::app {

namespace extension_toolbar {

using core::ids::ProfileId;
namespace ext = core::extensions;

// The profile's surface runtime when it is live and, when given, the same identity and handle.
const ExtensionSurfaceRuntime* live_runtime(const ShellState& state, ProfileId profile) {
  const auto& surfaces = state.extension_runtimes.surfaces;
  const auto found = surfaces.find(profile);
  if (found == surfaces.end() || found->second.runtime == nullptr || !found->second.runtime->live) return nullptr;
  // The pointer is borrowed from the surface entry, so it must not be kept past a change to that
  // entry.
  return found->second.runtime.get();
}

// A null runtime gives false, so the result of live_runtime can be passed in unchecked. An equal
// identity with another handle counts as a different runtime.
bool same_runtime(const ExtensionSurfaceRuntime* runtime, core::Ulid identity, std::uint64_t handle) {
  return runtime != nullptr && runtime->identity == identity && runtime->handle == handle;
}

// Callers that leave the reason out pass a judgement other than Rejected, so the default merely
// fills the field.
ActionSettlementVerdict judged(ActionSettlementJudgement judgement,
                               ActionRejection reason = ActionRejection::InvalidRequest) {
  return ActionSettlementVerdict{judgement, reason, std::nullopt};
}

}  // namespace extension_toolbar

namespace xt = extension_toolbar;

// Returns one flag, or 0 when the profile has no live runtime. Hooks are called only if a
// registration was really removed, so repeating the call for a dead runtime announces nothing
// more.
std::uint32_t refresh_toolbar_actions(ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile) {
  auto& runtimes = state.extension_runtimes;
  const ExtensionSurfaceRuntime* runtime = xt::live_runtime(state, profile);
  if (runtime == nullptr) {
    if (unregister_extension_host(state, profile)) hooks.announce_extension_actions(state, profile);
    return 0;
  }
  // The mark is set before the engine is asked. It outlives both an accepted and a retry answer,
  // so refresh_stale_toolbar_actions picks the profile up again until settle_toolbar_actions
  // clears it.
  if (!core::extensions::add_active_extension_profile(runtimes.stale_actions, profile)) return kToolbarRefreshRetry;
  const auto& engine = state.ports.engine;
  const std::uint64_t generation = runtimes.surfaces.at(profile).generation;
  const std::uint8_t answer = engine == nullptr ? kEngineUnsupported
                                                : engine->refresh_extension_actions(profile, runtime->identity, generation);
  if (answer == 0) return kToolbarRefreshAccepted;
  if (answer == 1) return kToolbarRefreshRetry;
  // An answer other than 0 or 1, including the one used when there is no engine, gives up: the
  // stale mark goes together with the registration, so the profile is not retried.
  if (unregister_extension_host(state, profile)) hooks.announce_extension_actions(state, profile);
  return kToolbarRefreshDropped;
}

std::uint32_t refresh_stale_toolbar_actions(ShellState& state, ExtensionRuntimeHooks& hooks) {
  // This is a copy because refresh_toolbar_actions adds to and removes from stale_actions while
  // the loop runs.
  const auto stale = state.extension_runtimes.stale_actions;
  std::uint32_t flags = 0;
  for (const auto profile : stale.profiles()) flags |= refresh_toolbar_actions(state, hooks, profile);
  return flags;
}

// Flags of several profiles may be combined, and the best outcome wins: accepted together with
// retry gives Queued. No flags at all, as when nothing was stale, gives Unsupported.
ToolbarRefresh toolbar_refresh_of(std::uint32_t flags) {
  if ((flags & kToolbarRefreshAccepted) != 0) return ToolbarRefresh::Queued;
  if ((flags & kToolbarRefreshRetry) != 0) return ToolbarRefresh::NotAdmitted;
  return ToolbarRefresh::Unsupported;
}

// Missing actions mean that the refresh failed. The profile is then marked stale for another try,
// and kOverCapacity tells that the mark found no room.
std::uint8_t settle_toolbar_actions(ShellState& state, core::ids::ProfileId profile, core::Ulid runtime,
                                    std::uint64_t handle, const std::optional<ExtensionActionState>& actions) {
  namespace code = toolbar_settlement;
  if (!xt::same_runtime(xt::live_runtime(state, profile), runtime, handle)) return code::kUnknownRuntime;
  auto& runtimes = state.extension_runtimes;
  if (!actions) {
    return core::extensions::add_active_extension_profile(runtimes.stale_actions, profile) ? code::kRefreshFailed
                                                                                           : code::kOverCapacity;
  }
  // The state names its own origin, which must agree with the arguments. On a mismatch the old
  // registration stays and the profile is marked stale, so that a later refresh can replace it.
  if (actions->profile != profile || actions->runtime != runtime || actions->handle != handle) {
    static_cast<void>(core::extensions::add_active_extension_profile(runtimes.stale_actions, profile));
    return code::kContradictory;
  }
  // The mark is cleared before the comparison, because an unchanged state settles the refresh just
  // as a changed one does.
  core::extensions::remove_active_extension_profile(runtimes.stale_actions, profile);
  const auto registered = runtimes.host_registrations.find(profile);
  if (registered != runtimes.host_registrations.end() && registered->second == *actions) return code::kUnchanged;
  runtimes.host_registrations.insert_or_assign(profile, *actions);
  return code::kChanged;
}

// A number that is noted twice belongs to the profile that noted it last.
void note_action_invocation(ShellState& state, core::ids::ProfileId profile, std::uint64_t invocation) {
  state.extension_runtimes.pending_invocations.insert_or_assign(invocation, profile);
}

InvocationSettlement settle_action_invocation(ShellState& state, core::ids::ProfileId profile,
                                              std::uint64_t invocation,
                                              std::optional<ipc::ExtensionActionFailure> refusal) {
  namespace code = invocation_settlement;
  auto& pending = state.extension_runtimes.pending_invocations;
  const auto found = pending.find(invocation);
  if (found == pending.end()) return {code::kUnknown};
  // Another profile's invocation stays for its own settlement.
  if (found->second != profile) return {code::kCrossedProfile};
  // Erasing before the outcome is looked at makes a refusal final too: a second settlement of the
  // same number finds nothing and gets kUnknown.
  pending.erase(found);
  if (!refusal) return {code::kSettled};
  return {code::kRefused, *refusal};
}

// The checks run from the surface to the single action, and the first that fails names the reason:
// runtime, registration, entry, enabled, then whether it may run on this tab. On success the
// caller gets the value stored in the entry.
std::expected<std::uint64_t, ipc::ExtensionActionFailure> resolve_action_shortcut(const ShellState& state,
                                                                                  core::ids::ProfileId profile,
                                                                                  core::Ulid runtime,
                                                                                  std::uint64_t handle,
                                                                                  core::ids::ItemId tab,
                                                                                  core::Ulid extension) {
  using Failure = ipc::ExtensionActionFailure;
  const ExtensionSurfaceRuntime* live = xt::live_runtime(state, profile);
  const auto& record = state.extension_runtimes.surfaces;
  const auto surface = record.find(profile);
  // A surface that has published nothing yet passes; one that has published must name this
  // profile.
  const bool names_profile = surface != record.end() && (surface->second.published == nullptr ||
                                                         surface->second.published->surface.fields.profile == profile);
  if (!names_profile || !xt::same_runtime(live, runtime, handle)) return std::unexpected(Failure::TabUnavailable);
  const auto flag = live->runs_on_refusing_tabs.find(runtime);
  const bool runs_anywhere = flag != live->runs_on_refusing_tabs.end() && flag->second;
  const auto& registrations = state.extension_runtimes.host_registrations;
  const auto registration = registrations.find(profile);
  // A registration can outlast the runtime it was made for, so its identity and handle are
  // compared again.
  if (registration == registrations.end() || registration->second.runtime != runtime ||
      registration->second.handle != handle) {
    return std::unexpected(Failure::ActionUnavailable);
  }
  const auto& actions = registration->second.actions;
  const auto entry =
      std::ranges::find_if(actions, [&](const ExtensionActionEntry& e) {
    return e.profile == profile && e.tab == tab && e.extension == extension;
  });
  if (entry == actions.end()) return std::unexpected(Failure::ActionUnavailable);
  if (!entry->enabled) return std::unexpected(Failure::ActionDisabled);
  if (runs_anywhere || entry->kind == 1) return entry->value;
  return std::unexpected(Failure::TabDiscarded);
}

// kUnchanged and kUnknownRuntime both fall to the default and are judged Stale, so only a real
// change is Accepted.
ActionSettlementVerdict toolbar_settlement_verdict(std::uint8_t code) {
  using J = ActionSettlementJudgement;
  switch (code) {
    case toolbar_settlement::kChanged:
      return xt::judged(J::Accepted);
    case toolbar_settlement::kRefreshFailed:
      return xt::judged(J::RefreshFailed);
    case toolbar_settlement::kContradictory:
    case toolbar_settlement::kOverCapacity:
      return xt::judged(J::ContradictoryOrOverCapacity);
    default:
      return xt::judged(J::Stale);
  }
}

ActionSettlementVerdict invocation_settlement_verdict(const InvocationSettlement& settlement) {
  using J = ActionSettlementJudgement;
  switch (settlement.code) {
    case invocation_settlement::kSettled:
      return xt::judged(J::Accepted);
    case invocation_settlement::kRefused:
      return xt::judged(J::Rejected, settlement.reason);
    case invocation_settlement::kCrossedProfile:
      return xt::judged(J::CrossedAuthority);
    default:
      return xt::judged(J::Stale);
  }
}

// The tab is carried in both outcomes. On success the reason is a filler.
ActionSettlementVerdict shortcut_verdict(const std::expected<std::uint64_t, ipc::ExtensionActionFailure>& resolved,
                                         core::ids::ItemId tab) {
  if (resolved) return {ActionSettlementJudgement::Accepted, ActionRejection::InvalidRequest, tab};
  return {ActionSettlementJudgement::Rejected, resolved.error(), tab};
}

// Answers true only if a registration existed, which is how callers decide whether to announce.
// Pending invocations stay, so they can still be settled; forget_extension_host drops those as
// well.
bool unregister_extension_host(ShellState& state, core::ids::ProfileId profile) {
  auto& runtimes = state.extension_runtimes;
  core::extensions::remove_active_extension_profile(runtimes.stale_actions, profile);
  runtimes.refreshed_actions.erase(profile);
  return runtimes.host_registrations.erase(profile) != 0;
}

void forget_extension_host(ShellState& state, core::ids::ProfileId profile) {
  static_cast<void>(unregister_extension_host(state, profile));
  std::erase_if(state.extension_runtimes.pending_invocations,
                [&](const auto& entry) { return entry.second == profile; });
}

}  // namespace nomvel::app
