#pragma once
// A view's native side ends in one place: the retirement of its WebView2 controller, which gives back, in order,
// everything the view held natively: its event slot and document cell, its pending timed work, its content-policy
// registration, its controller and its native-resource account. A broken accounting is reported through the
// engine's failure callback, never silently.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_utilities.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_cell.hpp"

namespace nomvel::engine {

inline constexpr std::string_view kFilterRegistrationNotRetired =
    "content-policy registration could not be retired before controller close";
inline constexpr std::string_view kCleanupDebtExceeded = "WebView2 cleanup debt exceeded native resource accounting";

// A timed request of the view, waiting on its native timer.
struct PendingTimedRequest {
  NativeTimerHandle timer;
  std::move_only_function<void()> callback;
};

// Work the view still owes the page: a pending text and a timed request.
struct ViewPendingWork {
  std::string text;
  std::optional<PendingTimedRequest> timed;
};

// The host's services retirement calls.
class ViewRetirementServices {
 public:
  virtual ~ViewRetirementServices() = default;
  // Empties the view's shared event-target slot.
  virtual void clear_shared_slot(ViewKey view) = 0;
  // Retires exactly this registration; `kFiltersRemoved` only when every removal succeeded.
  virtual std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) = 0;
};

// What a view holds natively until its controller is retired.
struct RetiringView {
  ViewKey view;
  SharedViewCell cell;
  BorrowCell<ViewPendingWork> pending_work;
  std::optional<NativeFilterRegistration> filter_registration;
  std::unique_ptr<PendingConstruction> construction;
  std::optional<NativeReservation> reservation;
  bool controller_taken = false;  // one way: the controller is taken at most once
};

// On the UI thread, once per view as it closes. The completed entry goes to the thread's completed-construction
// list (a full or borrowed list sets its failure flag instead).
void retire_view_controller(RetiringView& view, ViewRetirementServices& services, ReservationLedger& ledger,
                            const EngineFailureCallback& failure);

}  // namespace nomvel::engine
