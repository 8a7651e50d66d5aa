#include "nomvel/webview_host/host_windows.hpp"

#include <array>
#include <deque>
#include <utility>
#include <vector>

namespace nomvel::webview_host {

namespace {

thread_local w32::WindowSystem* bound_windows = nullptr;
// The scopes alive on this thread in the order they began, each with its window system.
thread_local std::vector<std::pair<const HostWindowsScope*, w32::WindowSystem*>> bindings;
// Injected failures per call kind, each the last error its call leaves.
thread_local std::array<std::deque<w32::DWORD>, 5> injected_failures;

// True (with the last error set) when the call must fail now.
bool injected(Win32Call call) {
  auto& queued = injected_failures[static_cast<std::size_t>(call)];
  if (queued.empty()) return false;
  w32::SetLastError(queued.front());
  queued.pop_front();
  return true;
}

bool unbound() {
  if (bound_windows != nullptr) return false;
  w32::SetLastError(w32::ERROR_INVALID_WINDOW_HANDLE);
  return true;
}

}  // namespace

HostWindowsScope::HostWindowsScope(w32::WindowSystem& windows) {
  bindings.emplace_back(this, &windows);
  bound_windows = &windows;
}
HostWindowsScope::~HostWindowsScope() {
  std::erase_if(bindings, [this](const auto& binding) { return binding.first == this; });
  bound_windows = bindings.empty() ? nullptr : bindings.back().second;
}

w32::WindowSystem* host_windows() { return bound_windows; }

void fail_next_win32_call(Win32Call call, w32::DWORD last_error) {
  injected_failures[static_cast<std::size_t>(call)].push_back(last_error);
}

std::size_t clear_win32_failures() {
  std::size_t left = 0;
  for (auto& queued : injected_failures) {
    left += queued.size();
    queued.clear();
  }
  return left;
}

namespace host_win32 {

w32::BOOL SetPropW(w32::HWND window, std::u16string_view name, std::uintptr_t value) {
  if (injected(Win32Call::SetPropW) || unbound()) return w32::FALSE;
  return bound_windows->SetPropW(window, name, value);
}
std::uintptr_t GetPropW(w32::HWND window, std::u16string_view name) {
  return bound_windows == nullptr ? 0 : bound_windows->GetPropW(window, name);
}
w32::BOOL IsWindow(w32::HWND window) { return bound_windows == nullptr ? w32::FALSE : bound_windows->IsWindow(window); }
w32::BOOL DestroyWindow(w32::HWND window) {
  if (injected(Win32Call::DestroyWindow) || unbound()) return w32::FALSE;
  return bound_windows->DestroyWindow(window);
}
w32::BOOL SetWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id, w32::DWORD_PTR ref_data) {
  if (injected(Win32Call::SetWindowSubclass) || unbound()) return w32::FALSE;
  return bound_windows->SetWindowSubclass(window, proc, id, ref_data);
}
w32::BOOL GetWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id, w32::DWORD_PTR* ref_data) {
  if (unbound()) return w32::FALSE;
  return bound_windows->GetWindowSubclass(window, proc, id, ref_data);
}
w32::BOOL RemoveWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id) {
  if (injected(Win32Call::RemoveWindowSubclass) || unbound()) return w32::FALSE;
  return bound_windows->RemoveWindowSubclass(window, proc, id);
}
w32::LRESULT DefSubclassProc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return bound_windows == nullptr ? 0 : bound_windows->DefSubclassProc(window, message, wparam, lparam);
}
w32::UINT_PTR SetTimer(w32::HWND window, w32::UINT_PTR id, w32::UINT elapse_ms, w32::TIMERPROC proc) {
  if (injected(Win32Call::SetTimer) || unbound()) return 0;
  return bound_windows->SetTimer(window, id, elapse_ms, proc);
}
w32::BOOL KillTimer(w32::HWND window, w32::UINT_PTR id) {
  if (unbound()) return w32::FALSE;
  return bound_windows->KillTimer(window, id);
}
w32::BOOL GetClientRect(w32::HWND window, w32::RECT* rect) {
  if (unbound()) return w32::FALSE;
  return bound_windows->GetClientRect(window, rect);
}
w32::BOOL SetWindowPos(w32::HWND window, w32::HWND insert_after, std::int32_t x, std::int32_t y, std::int32_t cx,
                       std::int32_t cy, w32::UINT flags) {
  if (unbound()) return w32::FALSE;
  return bound_windows->SetWindowPos(window, insert_after, x, y, cx, cy, flags);
}
w32::BOOL RedrawWindow(w32::HWND window, w32::UINT flags) {
  if (unbound()) return w32::FALSE;
  return bound_windows->RedrawWindow(window, flags);
}

w32::BOOL PostMessageW(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  if (unbound()) return w32::FALSE;
  return bound_windows->PostMessageW(window, message, wparam, lparam);
}

w32::HWND SetParent(w32::HWND window, w32::HWND new_parent) {
  if (unbound()) return w32::kNoWindow;
  return bound_windows->SetParent(window, new_parent);
}
int MapWindowPoints(w32::HWND from, w32::HWND to, std::span<w32::POINT> points) {
  if (unbound()) return 0;
  return bound_windows->MapWindowPoints(from, to, points);
}
w32::BOOL ShowWindow(w32::HWND window, int command) {
  return bound_windows == nullptr ? w32::FALSE : bound_windows->ShowWindow(window, command);
}
w32::ATOM RegisterClassW(const w32::WNDCLASSW& window_class) {
  if (unbound()) return 0;
  return bound_windows->RegisterClassW(window_class);
}
w32::HWND CreateWindowExW(w32::DWORD ex_style, std::u16string_view class_name, w32::DWORD style, std::int32_t x,
                          std::int32_t y, std::int32_t width, std::int32_t height, w32::HWND parent) {
  if (unbound()) return w32::kNoWindow;
  return bound_windows->CreateWindowExW(ex_style, class_name, u"", style, x, y, width, height, parent);
}
w32::LRESULT DefWindowProcW(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return bound_windows == nullptr ? 0 : bound_windows->DefWindowProcW(window, message, wparam, lparam);
}
w32::HWND GetWindow(w32::HWND window, w32::UINT command) {
  return bound_windows == nullptr ? w32::kNoWindow : bound_windows->GetWindow(window, command);
}
w32::HWND SetFocus(w32::HWND window) {
  return bound_windows == nullptr ? w32::kNoWindow : bound_windows->SetFocus(window);
}
w32::UINT GetDpiForWindow(w32::HWND window) {
  return bound_windows == nullptr ? 0 : bound_windows->GetDpiForWindow(window);
}

}  // namespace host_win32

}  // namespace nomvel::webview_host
