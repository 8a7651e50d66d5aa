/*
 * Fires a completion callback after taking it out of its slot, so that a repeat finds nothing to
 * fire, queues a presentation change only for a view not yet in the host's set, and passes a
 * finished construction on together with its reservation.
 */
#include "nomvel/engine/host_utilities.hpp"

#include <utility>

namespace nomvel::engine {

void take_and_fire_callback(CompletionSlot& slot, std::uint32_t status) {
  // `recover` reaches the record also after a holder failed: the completion is owed either way.
  auto callback = slot.recover([](std::optional<CompletionCallback>& held, bool) { return std::exchange(held, {}); });
  if (callback && *callback) (*callback)(status);
}

void queue_presentation_change(EngineHost& host, ViewKey view, std::vector<PresentationChange>& changes) {
  if (host.queued_presentation_changes().insert(view).second) changes.push_back({kPresentationChanged, view});
}

void hand_over_completed_construction(PendingConstruction& pending, ReservationLedger& ledger) {
  auto result = pending.take_finished_construction();
  if (!result) return;
  CompletedConstruction entry{pending.view(), std::move(*result), pending.take_reservation(), false};
  if (entry.reservation && !entry.reservation->released) {
    entry.reservation_moved =
        ledger.move_reservation_class(*entry.reservation, kConstructedReservationClass) == kReservationMoved;
    // A refused move does not hold the construction back: it is still handed off, with its
    // reservation marked failed.
    if (!entry.reservation_moved) entry.reservation->failed = true;
  }
  hand_off_completed_construction(std::move(entry));
}

}  // namespace nomvel::engine
