/*
 * Decides on the shell who may hold a password lease, and takes leases back when the window in
 * focus moves on. A request travels as a ShellMessage with its reply sender attached, is unpacked
 * by answer_password_lease_message and decided by decide_password_lease. HeldPasswordLeases keeps
 * one lease for the page and one for the profile, and later requests for the same page or profile
 * share it. Stale leases are revoked before a decision, so what is still held can be handed out.
 */
#include "nomvel/app/shell/password_leases.hpp"

#include <utility>

#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

namespace {

constexpr std::size_t kLeaseReplyAt = 8;

// Revokes before the reset, because an emptied handle could no longer name the lease that grants
// already carry.
void drop_lease(vault::PasswordLease& lease) {
  vault::revoke_password_lease(lease);
  lease.reset();
}

}  // namespace

ShellMessage password_lease_message(std::uint8_t scope, core::ids::ItemId item, core::ids::ProfileId profile,
                                    base::ReplySender<PasswordLeaseAnswer> reply) {
  ShellMessage message = item_command_message(kPasswordLeaseRequest, item);
  message.set_byte(kCommandFlagAt, scope);
  message.set_word(kRequestProfileAt, profile.value().hi).set_word(kRequestProfileAt + 8, profile.value().lo);
  message.attach(kLeaseReplyAt, std::move(reply));
  return message;
}

PasswordLeaseAnswer decide_password_lease(const ShellState& state, HeldPasswordLeases& held, std::uint8_t scope,
                                          core::ids::ItemId item, core::ids::ProfileId profile) {
  // Must run first: the profile lease is reused below without comparing held.profile, which is
  // right only once a lease of another profile is gone.
  revoke_stale_password_leases(state, held);
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != profile) return std::unexpected(kLeaseUnavailable);
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  if (record == nullptr || record->kind == core::ProfileKind::Incognito) return std::unexpected(kLeasePrivateProfile);
  if (scope == kPageLeaseScope) {
    if (window->active_item != item) return std::unexpected(kLeaseStalePage);
    // A page lease that is held but no longer live is replaced, so presence alone does not count
    // here.
    if (!vault::password_lease_live(held.page_lease)) {
      held.page_lease = vault::make_password_lease();
      held.page_item = item;
    }
    return PasswordLeaseGrant{scope, item, profile, held.page_lease};
  }
  if (!held.profile_lease) {
    held.profile_lease = vault::make_password_lease();
    held.profile = profile;
  }
  return PasswordLeaseGrant{kProfileLeaseScope, item, profile, held.profile_lease};
}

void answer_password_lease_message(const ShellState& state, HeldPasswordLeases& held, ShellMessage& message) {
  auto reply = message.detach<base::ReplySender<PasswordLeaseAnswer>>(kLeaseReplyAt);
  if (!reply) return;
  const auto item = command_item(message);
  const core::ids::ProfileId profile(
      core::Ulid{message.word(kRequestProfileAt), message.word(kRequestProfileAt + 8)});
  const std::uint8_t scope = message.byte(kCommandFlagAt);
  // A profile lease names no tab.
  if (scope > kPageLeaseScope || (scope == kPageLeaseScope && !item)) {
    reply->send(std::unexpected(kLeaseUnavailable));
    return;
  }
  // The empty id is reached only for a profile lease, since a page request without an item was
  // refused above.
  reply->send(decide_password_lease(state, held, scope, item.value_or(core::ids::ItemId()), profile));
}

void revoke_stale_password_leases(const ShellState& state, HeldPasswordLeases& held) {
  const ShellWindowRecord* window = focused_window_record(state);
  const core::ProfileRecord* record = window ? core::profiles_get(state.tables.profiles, window->profile) : nullptr;
  const bool window_admitted = window != nullptr && record != nullptr && record->kind != core::ProfileKind::Incognito;
  const bool profile_current = window_admitted && held.profile == window->profile;
  if (!profile_current && held.profile_lease) {
    drop_lease(held.profile_lease);
    held.profile.reset();
  }
  // Both sides can be empty, and two empty values compare equal, so the active item is tested on
  // its own first.
  const bool page_current = window_admitted && window->active_item && held.page_item == window->active_item;
  if (!page_current && held.page_lease) {
    drop_lease(held.page_lease);
    held.page_item.reset();
  }
}

// Covers what the focus check cannot see: the same item stays active while its view commits
// another document. The profile lease is left alone.
void revoke_password_lease_of_new_document(HeldPasswordLeases& held, const engine::EngineEvent& event) {
  const auto kind = event.kind();
  if (kind != EngineEventKind::DocumentCommitted && kind != EngineEventKind::DocumentCommittedAgain) return;
  const auto* report = event.as<ViewReport>();
  if (report == nullptr || !held.page_lease || held.page_item != report->view) return;
  drop_lease(held.page_lease);
  held.page_item.reset();
}

}  // namespace nomvel::app
