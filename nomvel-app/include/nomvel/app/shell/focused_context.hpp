#pragma once
// What the person is looking at, as the shell works it out before and after every message: the profile of the
// focused window and, while it browses, the page of its active tab. Work's lookups on other threads are handed
// leases on them (message 3) and the shell revokes a lease the moment what it names loses the focus. A private
// profile is never leased.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/shell/focus_leases.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
class TabLifecycleHooks;

// Message 3: byte 1 asks for the page lease, the reply sender at 8, the opaque value at 16-23, byte 24 names an
// expected page, the profile's words at 32-47 and the expected page's at 48-63.
inline constexpr std::uint8_t kFocusedContextLeaseKind = 3;
inline constexpr std::size_t kLeasePageFlagAt = 1;
inline constexpr std::size_t kLeaseExpectedFlagAt = 24;
inline constexpr std::size_t kLeaseOpaqueAt = 16;
inline constexpr std::size_t kLeaseProfileAt = 32;
inline constexpr std::size_t kLeaseExpectedItemAt = 48;

// Why a lease is refused.
inline constexpr std::uint8_t kLeaseNoFocusedProfile = 0;
inline constexpr std::uint8_t kLeaseProfileNotLeasable = 1;  // unknown or private
inline constexpr std::uint8_t kLeasePageMismatch = 2;

struct FocusedContextGrant {
  bool page = false;
  std::uint64_t opaque = 0;
  std::optional<core::ids::ItemId> page_item;
  core::ids::ProfileId profile;
  LeaseRef lease;
};
struct FocusedContextRefusal {
  std::uint8_t reason = kLeaseNoFocusedProfile;
  friend bool operator==(const FocusedContextRefusal&, const FocusedContextRefusal&) = default;
};
using FocusedContextAnswer = std::variant<FocusedContextGrant, FocusedContextRefusal>;

// The keys of the focused profile and page now: the profile while the shell runs and the focused window's profile
// is not being deleted; the page while that window browses and its active tab of the active space, not the Work
// pane's, is a tab with a live view and an address.
FollowedProfileKey focused_profile_key(const ShellState& state, TabLifecycleHooks& hooks);
FollowedPageKey focused_page_key(const ShellState& state, TabLifecycleHooks& hooks);
// Stores the two keys and revokes what no longer matches (`follow_focus`).
void sync_focused_context(ShellState& state, TabLifecycleHooks& hooks);
FocusedContextAnswer acquire_focused_context_lease(ShellState& state, TabLifecycleHooks& hooks,
                                                   core::ids::ProfileId profile, bool page, std::uint64_t opaque,
                                                   std::optional<core::ids::ItemId> expected);

// The answer as kind 3's reply: variant 0 a grant (its fields in the value, the lease alongside), 1 a refusal (the
// reason byte); and back. The error variant and a malformed value read as none.
ShellOutcomeReply focused_context_reply(const FocusedContextAnswer& answer);
std::optional<FocusedContextAnswer> focused_context_answer_of(const ShellOutcomeReply& reply);

ShellMessage focused_context_lease_message(core::ids::ProfileId profile, bool page, std::uint64_t opaque,
                                           std::optional<core::ids::ItemId> expected);
// Sends message 3; a refused message's receiver holds the error answer.
base::ReplyReceiver<ShellOutcomeReply> request_focused_context_lease(const ShellActorHandle& handle,
                                                                     core::ids::ProfileId profile, bool page,
                                                                     std::uint64_t opaque,
                                                                     std::optional<core::ids::ItemId> expected);
// The shell's side of message 3.
void take_focused_context_request(ShellState& state, TabLifecycleHooks& hooks, ShellMessage& message);

}  // namespace nomvel::app
