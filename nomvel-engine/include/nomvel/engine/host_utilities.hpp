#pragma once
// Small services many engine paths share: the one-shot completion slot through which a finished native operation
// reports its status, the queue of views whose presentation changed, and the hand-over of a finished WebView2
// construction to the engine host. (The engine's diagnostic line is `base::write_engine_diagnostic`.)

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/reservation_ledger.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

// Shared between the party waiting for an operation (which filled the slot) and the engine code completing it.
using CompletionCallback = std::move_only_function<void(std::uint32_t status)>;
using CompletionSlot = base::PoisonableLock<std::optional<CompletionCallback>>;

// Takes the callable out under the slot's lock, releases the lock, then calls it once with `status`; an empty slot
// does nothing. A lock poisoned by a failed holder does not stop it. Any thread; the callable may fill the slot again.
void take_and_fire_callback(CompletionSlot& slot, std::uint32_t status);

// An entry of a caller's presentation change list.
inline constexpr std::uint8_t kPresentationChanged = 1;
struct PresentationChange {
  std::uint8_t kind = kPresentationChanged;
  ViewKey view;
  bool value = false;  // the fullscreen state a fullscreen-state change reports
  friend bool operator==(const PresentationChange&, const PresentationChange&) = default;
};

// Lists the view's change once: appends {1, view} when the view was not yet in the host's queued set.
void queue_presentation_change(EngineHost& host, ViewKey view, std::vector<PresentationChange>& changes);

// The web-view layer's record of one view's construction in flight.
class PendingConstruction {
 public:
  virtual ~PendingConstruction() = default;
  virtual ViewKey view() const = 0;
  // Cancels the construction's watchdog and drains its waiters, then takes the finished result out; none when the
  // record holds no result or an unusable one (which is dropped).
  virtual std::optional<FinishedConstruction> take_finished_construction() = 0;
  // The record's native-resource account, leaving the record without one.
  virtual std::optional<NativeReservation> take_reservation() = 0;
};

// Hands a finished construction to the host: takes its result (nothing happens without one) and its account, moves
// the account to the constructed class unless it was released (a refused move marks it failed), and appends the
// entry to the hand-off list, which sets `construction_list_failed` instead when it is borrowed or full.
void hand_over_completed_construction(PendingConstruction& pending, ReservationLedger& ledger);

}  // namespace nomvel::engine
