#pragma once
// The browser maps every window it opens for us (a bootstrap page's, a view's) as an ordinary top-level window, and
// the window manager gives each newly mapped window the keyboard focus, before the layer withdraws or adopts it: what
// the person types in that moment would go to a blank page nobody sees, and once the window is gone the focus lands
// wherever the window manager falls back to. While the layer awaits such a window, each new top-level window of the
// browser is told, the moment it is created and before the browser maps it, that it takes no input (WM_HINTS
// input=False, with no WM_TAKE_FOCUS): the window manager then leaves the focus where it is. A window mapped before
// it heard that (the browser maps a few milliseconds after it creates) had the focus given to it; once it is withdrawn
// or adopted, the focus goes back to the window that held it as the new window appeared.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>

#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::webview2::chromium {

class NewWindowFocus {
 public:
  struct State;
  class RootWatcher;
  // One wait for a window of the browser; the windows created while any wait is held take no focus.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // The awaited window was withdrawn or adopted: when the focus is on a window of the browser still outside ours, or
    // on nothing, it goes back to the window that held it as the last new window appeared, else when the wait began
    // (if that one is still on the screen).
    void give_focus_back();

   private:
    friend class NewWindowFocus;
    Hold(std::weak_ptr<State> state, unsigned long focused_before) : state_(std::move(state)), before_(focused_before) {}
    std::weak_ptr<State> state_;
    unsigned long before_;
  };

  NewWindowFocus(win32::X11Display* display, pid_t browser_pid);
  ~NewWindowFocus();
  NewWindowFocus(const NewWindowFocus&) = delete;
  NewWindowFocus& operator=(const NewWindowFocus&) = delete;

  std::unique_ptr<Hold> hold();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nomvel::platform::webview2::chromium
