/*
 * Takes a retiring view apart in a fixed order: liveness first, then pending work and filters, and
 * last the finished construction with its reservation, which are handed off together. Failures are
 * reported through the callback and do not stop the later steps.
 */
#include "nomvel/engine/view_retirement.hpp"

#include <utility>

namespace nomvel::engine {

void retire_view_controller(RetiringView& view, ViewRetirementServices& services, ReservationLedger& ledger,
                            const EngineFailureCallback& failure) {
  const auto report = [&failure](std::string_view text) {
    if (failure) failure(text);
  };
  // First, so that no later event or task sees the view as live.
  services.clear_shared_slot(view.view);
  if (view.cell) retire_view_cell(*view.cell);

  // Skipped when the pending work is already borrowed. The callback is cleared before its timer is
  // cancelled.
  if (auto work = view.pending_work.try_borrow_mut()) {
    work->text.clear();
    if (auto timed = std::exchange(work->timed, std::nullopt)) {
      timed->callback = nullptr;
      cancel_native_timer(timed->timer);
    }
  }

  if (auto registration = std::exchange(view.filter_registration, std::nullopt)) {
    if (services.remove_view_filters(*registration) != kFiltersRemoved) report(kFilterRegistrationNotRetired);
  }

  FinishedConstruction finished;
  // Marks the controller as taken even when there is no construction, so a repeated call cannot
  // take it twice.
  if (!std::exchange(view.controller_taken, true) && view.construction) {
    if (auto taken = view.construction->take_finished_construction()) finished = std::move(*taken);
  }

  auto reservation = std::exchange(view.reservation, std::nullopt);
  bool moved = false;
  if (reservation) {
    moved = ledger.move_reservation_class(*reservation, kConstructedReservationClass) == kReservationMoved;
    if (!moved) reservation->failed = true;  // the account is debt from now on
  }
  // Also reached without a reservation, since moved then stays false.
  if (!moved) report(kCleanupDebtExceeded);

  hand_off_completed_construction(CompletedConstruction{view.view, std::move(finished), reservation, moved});
}

}  // namespace nomvel::engine
