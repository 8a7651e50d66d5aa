#pragma once
// A real window system on the fake display, for the cases that ask which windows there are, where they lie, which
// is in the foreground and where the cursor is. Its one window class does what any window does.

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace fake_desktop {

namespace w32 = nomvel::platform::win32;

class FakeDesktop {
 public:
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};

  FakeDesktop() {
    system_ = &windows;
    windows.RegisterClassW(w32::WNDCLASSW{[](w32::HWND window, w32::UINT message, w32::WPARAM wparam,
                                             w32::LPARAM lparam) -> w32::LRESULT {
                                            return system_->DefWindowProcW(window, message, wparam, lparam);
                                          },
                                          u"FakeDesktopWindow"});
  }
  ~FakeDesktop() { system_ = nullptr; }
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // A visible top-level window, or a visible child of `parent`.
  w32::HWND window(w32::HWND parent = w32::kNoWindow) {
    const w32::DWORD style = parent == w32::kNoWindow ? w32::WS_VISIBLE : w32::WS_CHILD | w32::WS_VISIBLE;
    return windows.CreateWindowExW(0, u"FakeDesktopWindow", u"", style, 0, 0, 100, 100, parent);
  }

 private:
  static inline w32::WindowSystem* system_ = nullptr;
};

}  // namespace fake_desktop
