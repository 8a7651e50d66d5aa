// The userscript change budget, and the client's submission that takes from it.

#include "nomvel/store/userscript_changes.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "client_state.hpp"
#include "nomvel/core/userscripts/catalog.hpp"
#include "nomvel/store/hub/userscripts.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {

namespace userscript_budget {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// The new source bytes a change carries: its source's length for an add or a replacement, 0 otherwise.
std::uint64_t new_source_bytes(const core::userscripts::UserscriptMutation& change) {
  using M = core::userscripts::UserscriptMutation;
  const core::userscripts::SharedSource* source = nullptr;
  if (const auto* create = std::get_if<M::Create>(&change.value)) source = &create->source;
  if (const auto* replace = std::get_if<M::ReplaceSource>(&change.value)) source = &replace->source;
  return source != nullptr && *source ? (*source)->size() : 0;
}

}  // namespace userscript_budget

UserscriptChangeReservation& UserscriptChangeReservation::operator=(UserscriptChangeReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    reserved_bytes_ = other.reserved_bytes_;
  }
  return *this;
}

UserscriptChangeReservation::~UserscriptChangeReservation() { release(); }

void UserscriptChangeReservation::release() {
  if (!budget_) return;
  {
    std::lock_guard lock(budget_->mutex);
    auto& b = *budget_;
    if (b.pending_changes == 0 || b.pending_source_bytes < reserved_bytes_) {
      // The counters no longer match the reservations: close the budget for good rather than let them wrap.
      b.pending_changes = userscript_budget::kSaturated;
      b.pending_source_bytes = userscript_budget::kSaturated;
    } else {
      b.pending_changes -= 1;
      b.pending_source_bytes -= reserved_bytes_;
    }
  }
  // Outside the mutex: the last holder frees the budget, mutex included.
  budget_.reset();
}

std::optional<UserscriptChangeReservation> reserve_userscript_change(
    const std::shared_ptr<UserscriptChangeBudget>& budget, std::uint64_t reserved_bytes) {
  std::lock_guard lock(budget->mutex);
  if (budget->pending_changes == userscript_budget::kSaturated ||
      budget->pending_changes + 1 > kUserscriptPendingChangeLimit)
    return std::nullopt;
  if (reserved_bytes > kUserscriptPendingSourceByteLimit ||
      budget->pending_source_bytes > kUserscriptPendingSourceByteLimit - reserved_bytes)
    return std::nullopt;
  budget->pending_changes += 1;
  budget->pending_source_bytes += reserved_bytes;
  return UserscriptChangeReservation(budget, reserved_bytes);
}

void release_userscript_change_reservation(UserscriptChangeReservation reservation) { reservation.release(); }

UserscriptMutationOutcome StoreHub::apply_userscript_change(core::ids::ProfileId, std::uint64_t,
                                                           const core::userscripts::UserscriptMutation&) {
  return {UserscriptMutationCode::failed, 0, std::nullopt};
}

bool StoreClient::submit_userscript_change(core::ids::ProfileId profile, std::uint64_t expected_catalog_revision,
                                           core::userscripts::UserscriptMutation change, UserscriptChangeReply reply) {
  if (!core::userscripts::check_userscript_change_source(change)) return false;
  auto& s = *state_;
  // A stopping or closed client takes no change.
  return while_open(s, [&]() -> bool {
    auto reservation = reserve_userscript_change(s.userscript_budget, userscript_budget::new_source_bytes(change));
    if (!reservation) return false;
    CommandWork work = [profile, expected_catalog_revision, change = std::move(change), reply = std::move(reply),
                        reservation = std::move(*reservation)](StoreHub& hub) mutable {
      reply(hub.apply_userscript_change(profile, expected_catalog_revision, change));
      // Counted while the reply runs: a change submitted from the reply still sees this one outstanding.
      release_userscript_change_reservation(std::move(reservation));
    };
    // A refused send drops the command here, and its work with it: the reply uncalled, the reservation released.
    StoreCommand command{StoreCommandKind::userscript_catalog_mutation, std::move(work), std::nullopt, std::nullopt,
                         {}};
    return s.commands.try_send(std::move(command)).has_value();
  }).value_or(false);
}

}  // namespace nomvel::store
