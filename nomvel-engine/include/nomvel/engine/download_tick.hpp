#pragma once
// The download manager's periodic tick on the UI thread: one Win32 thread timer at a time, its callback kept in the
// thread's download tick slot beside the native timer table (native_timer.hpp holds its cancel and its firing). The
// manager starts a tick only while the slot is idle, and stores it at once after SetTimer.

#include <chrono>
#include <memory>
#include <optional>

#include "nomvel/engine/native_timer.hpp"

namespace nomvel::engine {

// The download manager's state as its tick sees it. The tick holds it weakly: a manager gone meanwhile makes the
// tick do nothing.
class DownloadTickOwner {
 public:
  virtual ~DownloadTickOwner() = default;
  // Empties the manager's own record of its running tick and gives its timer id; none when it holds none.
  virtual std::optional<platform::win32::UINT_PTR> take_tick_timer() = 0;
  // The manager's periodic work.
  virtual void run_periodic_work() = 0;
};

// True while the slot holds no tick. Asked during an exclusive borrow of the slot, a programming error: stops.
bool download_tick_idle();

// Stores the tick `timer_id` just started; a tick stored before is dropped unrun. Stops the program when the slot is
// borrowed.
void store_download_tick(platform::win32::UINT_PTR timer_id, std::weak_ptr<DownloadTickOwner> manager);

// The stored tick's body: with the manager still there, cancels the timer the manager recorded (when it recorded
// one) and runs its periodic work.
void run_download_tick(const std::weak_ptr<DownloadTickOwner>& manager);

// Arms the download manager's one-shot timer for `wait` (at least 10 milliseconds) and stores its tick: the timer's
// id, or none when no window system is bound, the wait does not fit the timer or SetTimer refused.
std::optional<platform::win32::UINT_PTR> schedule_download_tick(std::chrono::nanoseconds wait,
                                                                std::weak_ptr<DownloadTickOwner> manager);

// True while a window system is bound to this thread's timers: a tick that cannot be armed then is a refusal, not
// a thread that runs its ticks itself.
bool download_ticks_bound();

}  // namespace nomvel::engine
