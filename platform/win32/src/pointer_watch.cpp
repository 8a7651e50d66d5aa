#include "nomvel/platform/win32/pointer_watch.hpp"

#include <algorithm>
#include <map>

#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::platform::win32 {

namespace {

constexpr std::u16string_view kMessageWindowClass = u"NomvelPointerWatch";

LRESULT quiet_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// The hooks' procedures carry no context of their own: each hook finds its watch here.
thread_local std::map<HWINEVENTHOOK, PointerWatch*> hook_watches;

}  // namespace

PointerWatch::PointerWatch(WindowSystem& windows) : windows_(windows), loop_(windows.loop()) {}

PointerWatch::~PointerWatch() {
  if (retry_) static_cast<void>(loop_.cancel_timer(*retry_));
  registry_.clear();
  update_registration();
  destroy_message_window();
}

void PointerWatch::watch_pointer(HWND window, PointerClient& client) {
  const bool present =
      std::ranges::any_of(registry_, [&](const Pair& pair) { return pair.window == window && pair.client == &client; });
  if (!present) registry_.push_back(Pair{window, &client});
  if (!ensure_message_window()) {
    schedule_retry();
    return;
  }
  update_registration();
}

void PointerWatch::unwatch_pointer(HWND window, PointerClient& client) {
  std::erase_if(registry_, [&](const Pair& pair) { return pair.window == window && pair.client == &client; });
  update_registration();
}

bool PointerWatch::ensure_message_window() {
  if (message_window_ != kNoWindow) return true;
  // Registered once per window system; a second watch finds the class there.
  static_cast<void>(windows_.RegisterClassW(WNDCLASSW{quiet_proc, kMessageWindowClass}));
  const HWND window = windows_.CreateWindowExW(0, kMessageWindowClass, u"", WS_POPUP, 0, 0, 1, 1, kNoWindow);
  if (window == kNoWindow) return false;
  const HWINEVENTHOOK foreground = windows_.SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                                                            win_event_proc, 0, 0, WINEVENT_OUTOFCONTEXT);
  const HWINEVENTHOOK minimize = windows_.SetWinEventHook(EVENT_SYSTEM_MINIMIZESTART, EVENT_SYSTEM_MINIMIZEEND, nullptr,
                                                          win_event_proc, 0, 0, WINEVENT_OUTOFCONTEXT);
  const bool subclassed = windows_.SetWindowSubclass(window, message_proc, kPointerWatchSubclass,
                                                     reinterpret_cast<DWORD_PTR>(this)) != FALSE;
  if (!subclassed || foreground == kNoWinEventHook || minimize == kNoWinEventHook) {
    if (foreground != kNoWinEventHook) static_cast<void>(windows_.UnhookWinEvent(foreground));
    if (minimize != kNoWinEventHook) static_cast<void>(windows_.UnhookWinEvent(minimize));
    static_cast<void>(windows_.DestroyWindow(window));
    return false;
  }
  message_window_ = window;
  foreground_hook_ = foreground;
  minimize_hook_ = minimize;
  hook_watches[foreground] = this;
  hook_watches[minimize] = this;
  return true;
}

void PointerWatch::destroy_message_window() {
  for (const HWINEVENTHOOK hook : {foreground_hook_, minimize_hook_}) {
    if (hook == kNoWinEventHook) continue;
    static_cast<void>(windows_.UnhookWinEvent(hook));
    hook_watches.erase(hook);
  }
  foreground_hook_ = minimize_hook_ = kNoWinEventHook;
  if (message_window_ == kNoWindow) return;
  const HWND window = std::exchange(message_window_, kNoWindow);
  static_cast<void>(windows_.RemoveWindowSubclass(window, message_proc, kPointerWatchSubclass));
  static_cast<void>(windows_.DestroyWindow(window));
}

bool PointerWatch::watched_in_front() {
  const HWND foreground = windows_.GetForegroundWindow();
  if (foreground == kNoWindow) return false;
  const HWND owner = windows_.GetAncestor(foreground, GA_ROOTOWNER);
  if (owner == kNoWindow || windows_.IsIconic(owner) != FALSE) return false;
  return std::ranges::any_of(registry_, [&](const Pair& pair) { return pair.window == owner; });
}

void PointerWatch::update_registration() {
  const bool wanted = message_window_ != kNoWindow && !throttled_ && watched_in_front();
  if (wanted == raw_registered_) return;
  RAWINPUTDEVICE device{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_MOUSE, wanted ? RIDEV_INPUTSINK : RIDEV_REMOVE,
                        wanted ? message_window_ : kNoWindow};
  if (windows_.RegisterRawInputDevices(&device, 1, sizeof(device)) != FALSE) {
    raw_registered_ = wanted;
    retry_count_ = 0;
  } else if (wanted) {
    schedule_retry();
  }
}

void PointerWatch::schedule_retry() {
  if (retry_) return;
  std::chrono::milliseconds delay = kPointerRetryLong;
  if (retry_count_ <= kPointerShortRetries) {
    delay = kPointerRetryShort;
    ++retry_count_;
  }
  retry_ = loop_.start_timer(delay, [this] {
    retry_.reset();
    on_retry();
  });
}

void PointerWatch::on_retry() {
  if (registry_.empty()) return;
  if (!ensure_message_window()) {
    schedule_retry();
    return;
  }
  update_registration();
}

void PointerWatch::on_raw_input() {
  if (!throttled_ && windows_.SetTimer(message_window_, kPointerThrottleTimer,
                                       static_cast<UINT>(kPointerThrottle.count()), nullptr) != 0) {
    throttled_ = true;
    update_registration();
  }
  call_clients();
}

void PointerWatch::on_throttle_end() {
  static_cast<void>(windows_.KillTimer(message_window_, kPointerThrottleTimer));
  throttled_ = false;
  update_registration();
  call_clients();
}

void PointerWatch::call_clients() {
  // A client may watch or unwatch while it is called: the calls go to the pairs registered when they began.
  const std::vector<Pair> snapshot = registry_;
  for (const Pair& pair : snapshot) pair.client->on_pointer(pair.window);
}

LRESULT PointerWatch::message_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                   DWORD_PTR ref_data) {
  auto* watch = reinterpret_cast<PointerWatch*>(ref_data);
  if (message == WM_INPUT) {
    watch->on_raw_input();
    return 0;
  }
  if (message == WM_TIMER && wparam == kPointerThrottleTimer) {
    watch->on_throttle_end();
    return 0;
  }
  return watch->windows_.DefSubclassProc(window, message, wparam, lparam);
}

void PointerWatch::win_event_proc(HWINEVENTHOOK hook, DWORD, HWND, std::int32_t, std::int32_t, DWORD, DWORD) {
  const auto found = hook_watches.find(hook);
  if (found == hook_watches.end()) return;
  PointerWatch* watch = found->second;
  watch->update_registration();
  watch->call_clients();
}

}  // namespace nomvel::platform::win32
