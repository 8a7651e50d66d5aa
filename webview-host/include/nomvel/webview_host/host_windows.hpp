#pragma once
// The window system this layer's window procedures and timer procedures reach on the UI thread. Win32 hands a
// subclass procedure or a timer procedure nothing but its window and parameters; here the UI thread binds its
// window system once, before any web view exists, and the procedures find it through that binding.
//
// Every Win32 call of this layer goes through `host_win32`, which also carries the failures tests inject: those a
// window system cannot be made to produce on its own (a subclass that will not come off, a window that will not be
// destroyed, a property or a timer refused), each given with the last error the call leaves behind.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::webview_host {

namespace w32 = platform::win32;

// Binds the window system to the calling thread for the scope's life. Scopes may end in any order (the engine's
// views and the application's windows each hold one, over the same window system): the thread is bound to the
// window system of the latest scope still alive, and to none once every scope has ended.
class HostWindowsScope {
 public:
  explicit HostWindowsScope(w32::WindowSystem& windows);
  ~HostWindowsScope();
  HostWindowsScope(const HostWindowsScope&) = delete;
  HostWindowsScope& operator=(const HostWindowsScope&) = delete;
};

// The calling thread's window system, or none outside a binding.
w32::WindowSystem* host_windows();

// The calls a test can make fail on the calling thread.
enum class Win32Call : std::uint8_t { SetPropW, DestroyWindow, SetWindowSubclass, RemoveWindowSubclass, SetTimer };

// The next call of that kind on this thread fails with `last_error` (queued: two calls make the next two fail).
void fail_next_win32_call(Win32Call call, w32::DWORD last_error);
// Forgets the failures still queued on this thread; answers how many there were.
std::size_t clear_win32_failures();

// The calls themselves, on the bound window system. Without a binding each fails with ERROR_INVALID_WINDOW_HANDLE
// (queries answer nothing).
namespace host_win32 {
w32::BOOL SetPropW(w32::HWND window, std::u16string_view name, std::uintptr_t value);
std::uintptr_t GetPropW(w32::HWND window, std::u16string_view name);
w32::BOOL IsWindow(w32::HWND window);
w32::BOOL DestroyWindow(w32::HWND window);
w32::BOOL SetWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id, w32::DWORD_PTR ref_data);
w32::BOOL GetWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id, w32::DWORD_PTR* ref_data);
w32::BOOL RemoveWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id);
w32::LRESULT DefSubclassProc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam);
w32::UINT_PTR SetTimer(w32::HWND window, w32::UINT_PTR id, w32::UINT elapse_ms, w32::TIMERPROC proc);
w32::BOOL KillTimer(w32::HWND window, w32::UINT_PTR id);
w32::BOOL GetClientRect(w32::HWND window, w32::RECT* rect);
w32::BOOL SetWindowPos(w32::HWND window, w32::HWND insert_after, std::int32_t x, std::int32_t y, std::int32_t cx,
                       std::int32_t cy, w32::UINT flags);
w32::BOOL RedrawWindow(w32::HWND window, w32::UINT flags);
w32::BOOL PostMessageW(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam);
w32::HWND SetParent(w32::HWND window, w32::HWND new_parent);
int MapWindowPoints(w32::HWND from, w32::HWND to, std::span<w32::POINT> points);
w32::BOOL ShowWindow(w32::HWND window, int command);
w32::ATOM RegisterClassW(const w32::WNDCLASSW& window_class);
w32::HWND CreateWindowExW(w32::DWORD ex_style, std::u16string_view class_name, w32::DWORD style, std::int32_t x,
                          std::int32_t y, std::int32_t width, std::int32_t height, w32::HWND parent);
w32::LRESULT DefWindowProcW(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam);
w32::HWND GetWindow(w32::HWND window, w32::UINT command);
w32::HWND SetFocus(w32::HWND window);
w32::UINT GetDpiForWindow(w32::HWND window);
}  // namespace host_win32

}  // namespace nomvel::webview_host
