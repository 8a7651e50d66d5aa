#pragma once
// Where the pointer goes while it moves over a web view, which takes the pointer's own events. While one of the
// watched windows is in front and not minimised, raw pointer motion wakes the watch, and every client hears of it on
// the first motion and then at the end of each 16 ms window; they also hear when the window in front changes and
// when a window is minimised or restored. Raw motion is taken only while a watched window is in front, and not during
// a 16 ms window, so a moving pointer neither floods the loop nor reaches a program in the background.
//
// One watch per UI thread. A set-up that fails (its message window, hooks or raw input) never reaches the person: it
// is tried again after a second, eight times, then every 30 seconds; meanwhile the clients hear only of the window
// changes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {

class WindowSystem;

inline constexpr std::chrono::milliseconds kPointerThrottle{16};
inline constexpr UINT_PTR kPointerWatchSubclass = 0x5A504E54;
inline constexpr UINT_PTR kPointerThrottleTimer = 1;
inline constexpr std::chrono::seconds kPointerRetryShort{1};
inline constexpr std::chrono::seconds kPointerRetryLong{30};
// Retries after a second while the count is at most this; every 30 seconds after.
inline constexpr std::uint8_t kPointerShortRetries = 7;

class PointerClient {
 public:
  // The pointer may have moved, or the window in front changed: `window` is the watched window of the pair.
  virtual void on_pointer(HWND window) = 0;

 protected:
  ~PointerClient() = default;
};

class PointerWatch {
 public:
  // `windows` outlives the watch; the watch lives on its loop's thread.
  explicit PointerWatch(WindowSystem& windows);
  ~PointerWatch();
  PointerWatch(const PointerWatch&) = delete;
  PointerWatch& operator=(const PointerWatch&) = delete;

  // Adds the pair unless it is there, and brings the message window and the raw input up to date.
  void watch_pointer(HWND window, PointerClient& client);
  // Removes every matching pair.
  void unwatch_pointer(HWND window, PointerClient& client);

  std::size_t pairs() const { return registry_.size(); }
  bool raw_registered() const { return raw_registered_; }
  bool throttled() const { return throttled_; }
  bool retry_pending() const { return retry_.has_value(); }
  std::uint8_t retry_count() const { return retry_count_; }

 private:
  struct Pair {
    HWND window;
    PointerClient* client;
  };
  static LRESULT message_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR ref_data);
  static void win_event_proc(HWINEVENTHOOK hook, DWORD event, HWND window, std::int32_t object, std::int32_t child,
                             DWORD thread, DWORD time);

  // The message window and its two hooks, made together; false (and nothing kept) when any of them fails.
  bool ensure_message_window();
  void destroy_message_window();
  // Registers or removes raw input as the window in front asks; a failed registration schedules a retry.
  void update_registration();
  bool watched_in_front();
  void schedule_retry();
  void on_retry();
  void on_raw_input();
  void on_throttle_end();
  void call_clients();

  WindowSystem& windows_;
  UiLoop& loop_;
  std::vector<Pair> registry_;
  HWND message_window_ = kNoWindow;
  HWINEVENTHOOK foreground_hook_ = kNoWinEventHook;
  HWINEVENTHOOK minimize_hook_ = kNoWinEventHook;
  bool raw_registered_ = false;
  bool throttled_ = false;
  std::optional<LoopTimerId> retry_;
  std::uint8_t retry_count_ = 0;
};

}  // namespace nomvel::platform::win32
