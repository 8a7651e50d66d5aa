#pragma once
// One-shot native timeouts on the UI thread. Every delayed action of the engine is a Win32 thread timer (no window)
// whose first tick at or after its deadline runs one boxed callback from the thread's message loop. The table owns
// the callbacks, turns the periodic timer into a one-shot timeout on the monotonic clock, and lets an owner cancel
// what it armed without ever killing a timer that Windows has since handed to another arming (ids are reused once a
// timer is killed, so a handle names an arming by id and sequence).
//
// The table is per thread and is made on the thread's first arming, cancel or tick; the thread's end destroys it,
// dropping the pending callbacks unrun. The thread's window system (whose loop clock is the monotonic clock the
// deadlines are measured on) is bound with `NativeTimerBinding`; without one every arming is refused.
//
// The download manager's single tick lives in a smaller cell beside the table, the `DownloadTickSlot`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {
class WindowSystem;
}

namespace nomvel::engine {

// The slots of the table: 0 to 15 serve Work runs and the page reader, 16 to 143 everything else. A pool never
// borrows slots of the other.
inline constexpr std::size_t kNativeTimerSlots = 144;
inline constexpr std::size_t kReservedTimerSlots = 16;
// Windows' shortest elapse: shorter delays ask for it.
inline constexpr std::uint32_t kMinimumTimerElapseMs = 10;
// A tick this close to the deadline fires: a periodic timer's tick rarely lands on the deadline itself.
inline constexpr std::chrono::milliseconds kTimerEarlyFireWindow{32};

enum class NativeTimerPool : std::uint8_t { Reserved, General };

// Names one arming: the timer id alone does not, since Windows reuses ids.
struct NativeTimerHandle {
  platform::win32::UINT_PTR timer_id = 0;
  std::uint64_t sequence = 0;
  friend bool operator==(const NativeTimerHandle&, const NativeTimerHandle&) = default;
};

using NativeTimerCallback = std::move_only_function<void()>;

// Binds the calling thread's timers to its window system for the binding's life (the previous binding returns
// afterwards). The window system outlives the binding and belongs to this thread.
class NativeTimerBinding {
 public:
  explicit NativeTimerBinding(platform::win32::WindowSystem& windows);
  ~NativeTimerBinding();
  NativeTimerBinding(const NativeTimerBinding&) = delete;
  NativeTimerBinding& operator=(const NativeTimerBinding&) = delete;

 private:
  platform::win32::WindowSystem* previous_;
};

// The callable-independent arming; `arm_native_timeout` boxes the caller's callable and calls it.
std::optional<NativeTimerHandle> arm_boxed_native_timeout(NativeTimerPool pool, std::chrono::nanoseconds delay,
                                                          NativeTimerCallback callback);

// Arms a one-shot timeout of `delay` in `pool`. None when refused (zero delay, an elapse over 32 bits, a busy or
// destroyed table, a full pool, an exhausted sequence, a deadline past the clock's range, SetTimer failing or the
// slot not stored); the callback is then dropped unrun.
template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
std::optional<NativeTimerHandle> arm_native_timeout(NativeTimerPool pool, std::chrono::nanoseconds delay,
                                                    F&& callback) {
  return arm_boxed_native_timeout(pool, delay, NativeTimerCallback(std::forward<F>(callback)));
}

enum class TimerSlotInsert : std::uint8_t { Stored, NotStored, Busy, Destroyed };

// Stores a new slot in the first empty slot of [first_slot, end_slot), lowest index first. NotStored when a live
// slot anywhere in the table has this id or the range is full; Busy when the table is borrowed or no callback is
// given. The callback is moved out only when stored. A range ending past 144 or before its start stops the program.
TimerSlotInsert insert_timer_slot(platform::win32::UINT_PTR timer_id, std::uint64_t sequence,
                                  platform::Clock::time_point deadline, NativeTimerCallback&& callback,
                                  std::size_t first_slot, std::size_t end_slot);

// The timer procedure of every table timer: fires the slot of `timer_id` once its deadline is within 32 ms, kills
// orphans, and returns at once while the table is borrowed (the timer ticks again).
void fire_native_timer(platform::win32::HWND window, platform::win32::UINT message, platform::win32::UINT_PTR timer_id,
                       platform::win32::DWORD time);

// Cancels the timeout `handle` names when it is still pending: its timer is killed and its callback dropped unrun.
// A handle that already fired or was cancelled changes nothing (its id may belong to another arming by now).
void cancel_native_timer(NativeTimerHandle handle);

// Kills the download manager's timer `timer_id`, and forgets the stored tick when the slot holds that id.
void cancel_download_tick(platform::win32::UINT_PTR timer_id);

// The timer procedure of the download tick: runs the stored tick once for its own id, after emptying the slot and
// killing the timer. Another id, a borrowed or empty slot, or a slot gone with its thread: nothing happens.
void fire_download_tick(platform::win32::HWND window, platform::win32::UINT message,
                        platform::win32::UINT_PTR timer_id, platform::win32::DWORD time);

}  // namespace nomvel::engine
