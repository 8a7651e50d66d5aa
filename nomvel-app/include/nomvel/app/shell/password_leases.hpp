#pragma once
// The shell's admission of vault calls: a profile lease while the profile is the focused window's and not private,
// and a page lease while the tab is that window's active tab. A lease is revoked as soon as what it was granted for
// stops being current, so that work started for one profile or page never finishes on another.
#include <cstdint>
#include <expected>
#include <optional>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/vault/password_lease.hpp"

namespace nomvel::engine {
class EngineEvent;
}

namespace nomvel::app {

struct ShellState;

// The request: the scope in byte 1, the item at 16-31, the profile at 32-47, the reply owned at 8.
inline constexpr std::uint8_t kPasswordLeaseRequest = 170;
inline constexpr std::uint8_t kProfileLeaseScope = 0;
inline constexpr std::uint8_t kPageLeaseScope = 1;

// The shell's refusals.
inline constexpr std::uint8_t kLeaseUnavailable = 0;
inline constexpr std::uint8_t kLeasePrivateProfile = 1;
inline constexpr std::uint8_t kLeaseStalePage = 2;

struct PasswordLeaseGrant {
  std::uint8_t scope = kProfileLeaseScope;
  core::ids::ItemId item;
  core::ids::ProfileId profile;
  vault::PasswordLease lease;
};
using PasswordLeaseAnswer = std::expected<PasswordLeaseGrant, std::uint8_t>;

ShellMessage password_lease_message(std::uint8_t scope, core::ids::ItemId item, core::ids::ProfileId profile,
                                    base::ReplySender<PasswordLeaseAnswer> reply);

// The leases the shell holds: one for a profile, one for a tab's page.
struct HeldPasswordLeases {
  std::optional<core::ids::ProfileId> profile;
  vault::PasswordLease profile_lease;
  std::optional<core::ids::ItemId> page_item;
  vault::PasswordLease page_lease;
};

PasswordLeaseAnswer decide_password_lease(const ShellState& state, HeldPasswordLeases& held, std::uint8_t scope,
                                          core::ids::ItemId item, core::ids::ProfileId profile);

// Answers a lease request once; a request without its reply is dropped.
void answer_password_lease_message(const ShellState& state, HeldPasswordLeases& held, ShellMessage& message);

// Revokes a held lease whose profile is no longer the focused window's, or whose tab is no longer its active tab.
void revoke_stale_password_leases(const ShellState& state, HeldPasswordLeases& held);

// A new document in the leased tab ends its page lease, even while the tab stays in front: a page read (its origin,
// its fill token, its waiting offer) must never be used on the page that followed it.
void revoke_password_lease_of_new_document(HeldPasswordLeases& held, const engine::EngineEvent& event);

}  // namespace nomvel::app
