#pragma once
// The Win32 window calls the engine, the stage and the web-view host make, on one UI loop and one native display.
// Everything runs on the loop's thread but `PostMessageW`, which any thread may call. A call that fails answers as
// Win32 does (FALSE, 0 or a null handle) and sets the thread's last error.
//
// Messages reach a window through its subclass chain (the last installed first; `DefSubclassProc` passes a message
// down) and then its class's window procedure. What the display reports later (a window configured or destroyed by
// someone else) becomes the messages Windows would send: WM_WINDOWPOSCHANGED, WM_MOVE and WM_SIZE for a change of
// position or size, WM_SETFOCUS, WM_DESTROY and WM_NCDESTROY. Changes this process asks for send their messages
// before the call returns, as on Windows; the display's later report of the same change sends nothing more.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/win32/display.hpp"
#include "nomvel/platform/win32/region.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {

struct WNDCLASSW {
  WNDPROC lpfnWndProc = nullptr;
  std::u16string_view lpszClassName;
};

// Posted messages waiting for the loop, across all windows: Windows' per-thread quota. The next post fails.
inline constexpr std::size_t kPostedMessageQuota = 10'000;
// SetTimer's limits: shorter elapses are raised to the minimum, longer ones lowered to the maximum.
inline constexpr UINT USER_TIMER_MINIMUM = 10;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

class WindowSystem final : private DisplayListener {
 public:
  // Both outlive the window system; the loop's thread is the UI thread.
  WindowSystem(UiLoop& loop, Display& display);
  ~WindowSystem() override;
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  UiLoop& loop() { return loop_; }
  Display& display() { return display_; }

  // Classes and windows.
  ATOM RegisterClassW(const WNDCLASSW& window_class);
  BOOL GetClassNameW(HWND window, std::u16string& name);
  HWND CreateWindowExW(DWORD ex_style, std::u16string_view class_name, std::u16string_view window_name, DWORD style,
                       std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, HWND parent);
  BOOL DestroyWindow(HWND window);
  LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // Sends a message through the window's chain at once, as SendMessageW from the window's own thread.
  LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Placement and visibility.
  BOOL SetWindowPos(HWND window, HWND insert_after, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                    UINT flags);
  // Answers whether the window was visible before.
  BOOL ShowWindow(HWND window, int command);
  // Answers the previous parent, or a null handle on failure.
  HWND SetParent(HWND window, HWND new_parent);
  HWND GetParent(HWND window);
  BOOL EnableWindow(HWND window, BOOL enable);
  BOOL IsWindowEnabled(HWND window);

  // Subclasses.
  BOOL SetWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR ref_data);
  BOOL GetWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR* ref_data);
  BOOL RemoveWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id);
  // Inside a subclass procedure: passes the message to the next procedure down the chain.
  LRESULT DefSubclassProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Posted messages. PostMessageW may be called from any thread.
  UINT RegisterWindowMessageA(std::string_view name);
  BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  BOOL RedrawWindow(HWND window, UINT flags);
  void PostQuitMessage(int exit_code) { loop_.post_quit(exit_code); }
  // The pumped wait callers make with MsgWaitForMultipleObjectsEx, PeekMessageW and DispatchMessageW.
  bool run_until(WaitCondition ready, Clock::time_point deadline) { return loop_.run_until(ready, deadline); }

  // Timers: periodic until killed. A thread timer (no window, id 0) gets the lowest id no live thread timer holds.
  UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
  BOOL KillTimer(HWND window, UINT_PTR id);

  // Window properties and the user-data long.
  BOOL SetPropW(HWND window, std::u16string_view name, std::uintptr_t value);
  std::uintptr_t GetPropW(HWND window, std::u16string_view name);
  std::uintptr_t RemovePropW(HWND window, std::u16string_view name);
  LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
  LONG_PTR GetWindowLongPtrW(HWND window, int index);

  // Queries. Windows of other processes (an adopted browser window) answer through the display.
  BOOL IsWindow(HWND window);
  BOOL IsWindowVisible(HWND window);
  BOOL IsIconic(HWND window);
  BOOL IsChild(HWND parent, HWND window);
  // GW_CHILD: the topmost child; GW_HWNDNEXT: the sibling below.
  HWND GetWindow(HWND window, UINT command);
  HWND GetAncestor(HWND window, UINT flags);
  BOOL GetClientRect(HWND window, RECT* rect);
  BOOL GetWindowRect(HWND window, RECT* rect);
  int MapWindowPoints(HWND from, HWND to, std::span<POINT> points);
  BOOL ClientToScreen(HWND window, POINT* point);
  BOOL GetCursorPos(POINT* point);
  UINT GetDpiForWindow(HWND window);
  HMONITOR MonitorFromWindow(HWND window, DWORD flags);
  // The monitor that holds the point; else none, the primary or the nearest one, as `flags` asks.
  HMONITOR MonitorFromPoint(POINT point, DWORD flags);
  BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);
  // Answers the owning thread's id (0 for a window of another process, whose threads are unknown).
  DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);

  // Raw input, the mouse only: registering it (RIDEV_INPUTSINK) sends WM_INPUT to the target window at each motion of
  // the pointer, wherever the pointer is; RIDEV_REMOVE without a target stops it. The target's end stops it too.
  BOOL RegisterRawInputDevices(const RAWINPUTDEVICE* devices, UINT count, UINT size);
  // Desktop window events of the range (the foreground change, a minimise's start and end), called out of context
  // on this thread with the window concerned. The module, process and thread filters are not offered (null, 0, 0).
  HWINEVENTHOOK SetWinEventHook(DWORD event_min, DWORD event_max, const void* module, WINEVENTPROC proc, DWORD process,
                                DWORD thread, DWORD flags);
  BOOL UnhookWinEvent(HWINEVENTHOOK hook);

  // Focus and the foreground window.
  HWND SetFocus(HWND window);
  HWND GetFocus();
  HWND GetForegroundWindow();
  BOOL SetForegroundWindow(HWND window);

  // Regions. SetWindowRgn takes the region: the caller must not use or delete it afterwards.
  HRGN CreateRectRgn(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);
  HRGN CreateRoundRectRgn(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                          std::int32_t ellipse_width, std::int32_t ellipse_height);
  BOOL SetRectRgn(HRGN region, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);
  int OffsetRgn(HRGN region, std::int32_t dx, std::int32_t dy);
  int CombineRgn(HRGN destination, HRGN first, HRGN second, int mode);
  int SetWindowRgn(HWND window, HRGN region, BOOL redraw);
  int GetWindowRgn(HWND window, HRGN destination);
  BOOL DeleteObject(HRGN region);
  // The pixels of a region object, for tests and the stage's own checks.
  std::optional<Region> region_of(HRGN region) const;

  // Stands for what a WM_ERASEBKGND handler does with a solid brush (CreateSolidBrush, FillRect over the client
  // rectangle, DeleteObject): there is no device context, so the display fills the window with the colour, now and
  // at every later exposure.
  BOOL FillClientRect(HWND window, COLORREF colour);

  // Layered popups.
  BOOL SetLayeredWindowAttributes(HWND window, DWORD color_key, std::uint8_t alpha, DWORD flags);
  // Moves, sizes and sets the constant alpha of a layered window, and with `bgra` its picture: premultiplied blue,
  // green, red and alpha rows, top-down, of exactly `size` (there is no device context to copy pixels from).
  BOOL UpdateLayeredWindow(HWND window, const POINT* position, const POINT* size, std::uint8_t alpha,
                           std::span<const std::uint8_t> bgra = {});

  // The children of a window from the bottom of the stacking order up, as the window system keeps them.
  std::vector<HWND> query_tree(HWND window);
  // Posted messages waiting now.
  std::size_t posted_messages() const { return posted_->load(); }

 private:
  struct Subclass {
    SUBCLASSPROC proc;
    UINT_PTR id;
    DWORD_PTR ref_data;
  };
  struct Timer {
    UINT elapse;
    TIMERPROC proc;
    LoopTimerId loop_timer;
    std::uint64_t generation;  // a replaced timer's pending run finds another generation and does nothing
  };
  struct Record {
    std::uint64_t cookie = 0;
    ATOM window_class = 0;
    DWORD style = 0;
    DWORD ex_style = 0;
    HWND parent = kNoWindow;
    RECT rect;  // in the parent's coordinates (root coordinates for a top-level window)
    std::uint64_t last_request = 0;  // serial of our last placement request
    bool enabled = true;
    std::vector<Subclass> chain;
    std::map<std::u16string, std::uintptr_t, std::less<>> props;
    LONG_PTR user_data = 0;
    std::optional<Region> region;
    bool destroying = false;
  };
  struct ClassEntry {
    std::u16string name;
    WNDPROC proc;
  };

  // DisplayListener.
  void on_configured(HWND window, RECT rect, bool synthetic, std::uint64_t serial) override;
  void on_mapped(HWND window, bool mapped) override;
  void on_destroyed(HWND window) override;
  void on_close_requested(HWND window) override;
  void on_focus_in(HWND window) override;
  void on_focus_out(HWND window) override;
  void on_dpi_changed() override;
  void on_connection_lost() override;
  void on_active_window_changed() override;
  void on_iconic_changed(HWND window) override;
  void on_raw_motion() override;
  void on_pointer_button(HWND window, unsigned button, bool pressed, POINT local) override;
  void on_pointer_motion(HWND window, POINT local) override;
  void on_pointer_left(HWND window) override;
  void notify_win_event(DWORD event, HWND window);

  Record* record(HWND window);
  bool on_loop_thread_or_fail();
  LRESULT dispatch(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT call_class_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void send_placement_messages(HWND window, const RECT& before, const RECT& after);
  // Sends WM_DESTROY and WM_NCDESTROY to the window and its children of ours, and forgets them.
  void retire(HWND window);
  void arm_timer(HWND window, UINT_PTR id);
  void cancel_timers_of(HWND window);
  DWORD apply_shape(HWND window, Record& rec);
  std::optional<RECT> screen_rect(HWND window);

  UiLoop& loop_;
  Display& display_;
  std::vector<ClassEntry> classes_;
  std::map<std::string, UINT, std::less<>> registered_messages_;
  // The registry of our windows. Written on the loop thread under the mutex; PostMessageW reads it from any thread.
  mutable std::mutex registry_mutex_;
  std::map<HWND, Record> windows_;
  std::uint64_t next_cookie_ = 1;
  // Shared with the posted closures, which may outlive the window system in the loop's queue.
  std::shared_ptr<std::atomic<std::size_t>> posted_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<bool> alive_;
  std::map<std::pair<HWND, UINT_PTR>, Timer> timers_;
  std::uint64_t next_timer_generation_ = 1;
  struct WinEventHook {
    HWINEVENTHOOK id;
    DWORD event_min;
    DWORD event_max;
    WINEVENTPROC proc;
  };
  std::vector<WinEventHook> win_event_hooks_;
  std::uint64_t next_win_event_hook_ = 1;
  HWND raw_input_target_ = kNoWindow;
  std::map<std::uint64_t, Region> regions_;
  std::uint64_t next_region_ = 1;
  // The dispatch in progress on this thread, innermost last: the chain being walked and where DefSubclassProc goes.
  struct Frame {
    HWND window;
    std::vector<Subclass> chain;
    std::ptrdiff_t position;  // the subclass running now; below 0 once the class procedure has the message
  };
  std::vector<Frame> frames_;
  std::thread::id owner_;
  DWORD owner_tid_ = 0;
};

}  // namespace nomvel::platform::win32
