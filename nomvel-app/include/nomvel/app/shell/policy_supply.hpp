#pragma once
// The filter supply behind the content policies, and the blocker status the front-end shows. The shell keeps the
// last status of the content-policy service it accepted and takes a new one only when it is consistent in itself and
// does not move backwards; a contradiction closes the whole supply, never mends it. A change of the installed sources
// recompiles the enabled profiles. The status of the focused profile is published when anything in it changed.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/blocker.hpp"

namespace nomvel::app {

struct ShellState;
class ContentPolicyHooks;
class ShellMessage;

// Whether the snapshot is consistent in itself (generation, identities, usable source, flags and source state).
bool supply_snapshot_consistent(const SupplySnapshot& snapshot);
// Reads the service's status and reconciles with the one accepted before.
void sync_policy_supply(ShellState& state, ContentPolicyHooks& hooks);
// Closes the supply with `ipc::BlockerSourceFailure` `code` (Rollback or Internal) for the rest of the process.
void fail_policy_supply(ShellState& state, ContentPolicyHooks& hooks, ipc::BlockerSourceFailure code);

// A failed compile for an unavailable source that the supply now has newer sources for.
bool retained_install_matches(const ProfilePolicy& policy, const SupplySnapshot& snapshot);
// Whether the accepted supply can build an enabled policy now.
bool supply_can_enable(const SupplySnapshot& snapshot);

// The focused tab is a live view in the drift set.
bool focused_view_degraded(const ShellState& state);
// The status of the focused profile, numbered with the next projection revision.
ipc::BlockerStatusView build_blocker_status(ShellState& state);
// Emits the status when it, the focused site view or the drift flag changed since the last one published.
void publish_blocker_status(ShellState& state);
// Message 140: the status built afresh, without deduplication.
ipc::BlockerStatusView answer_blocker_status(ShellState& state);
// Message 140 as it arrives: the supply is synced, then the request's reply carries the status's projection
// revision and the status as JSON text.
inline constexpr std::uint8_t kBlockerStatusRequestKind = 140;
inline constexpr std::size_t kBlockerStatusReplyAt = 8;
void answer_blocker_status_request(ShellState& state, ContentPolicyHooks& hooks, ShellMessage& message);

// A profile's policy facts; none for a profile without an entry.
struct BlockerEntrySnapshot {
  core::ids::ProfileId profile;
  std::optional<RuleCoverage> applied_coverage;
  PolicyStatus status;
  std::uint64_t config_revision = 0;
  std::uint8_t desired_enabled = 0;  // the stored preference while the protection carry is set
  std::uint8_t applied_enabled = kNoEnabled;
};
std::optional<BlockerEntrySnapshot> blocker_entry_snapshot(const ShellState& state, core::ids::ProfileId profile);
// Message 138 asks for a profile's facts: the profile at 16-31 (most significant byte first), the reply at 8. The
// shell's own code builds it; a refused request's receiver already holds code 3.
inline constexpr std::uint8_t kBlockerEntryRequestKind = 138;
inline constexpr std::size_t kBlockerEntryReplyAt = 8;
inline constexpr std::size_t kBlockerEntryProfileAt = 16;
base::ReplyReceiver<ShellKind138Reply> request_blocker_entry_snapshot(const ShellActorHandle& handle,
                                                                      core::ids::ProfileId profile);
void answer_blocker_entry_request(const ShellState& state, ShellMessage& message);

// Messages 44 and 141: where the focused profile's policy stands.
namespace blocker_scope {
inline constexpr std::uint8_t kReady = 0;
inline constexpr std::uint8_t kOnItsWay = 1;
inline constexpr std::uint8_t kNoProfile = 2;
inline constexpr std::uint8_t kNoEntry = 3;
inline constexpr std::uint8_t kUnusable = 4;
}  // namespace blocker_scope
struct BlockerScope {
  std::uint8_t state = blocker_scope::kNoProfile;
  std::optional<core::ids::ProfileId> profile;  // states 0 and 1
  bool private_session = false;
  friend bool operator==(const BlockerScope&, const BlockerScope&) = default;
};
BlockerScope focused_blocker_scope(const ShellState& state);
// Message 141 asks for the scope's state byte.
inline constexpr std::uint8_t kBlockerScopeRequestKind = 141;
inline constexpr std::size_t kBlockerScopeReplyAt = 8;

// The maintenance tick's safety net for wake-ups that did not arrive: compile completions and store replies waiting
// in the completion table are taken.
void maintain_content_policies(ShellState& state, ContentPolicyHooks& hooks);

}  // namespace nomvel::app
