#pragma once
// Keyboard focus for adopted browser windows. The browser never asks the window manager to activate a window it no
// longer manages, so the host drives focus: each top-level window holding a view takes focus itself (WM_HINTS
// input=False with WM_TAKE_FOCUS) and each container holds a passive synchronous button grab, which holds the keyboard
// too; on a press, or when the window manager offers focus, the view under the pointer gets the input focus (unless it
// has it), and the press is replayed to it, the keys typed meanwhile after it. When such a top-level window moves,
// each of its views is told its new place on the screen.
// Without this, keys go to whichever view is under the pointer, and a list or menu the page opens closes at once.

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::webview2::chromium {

class ViewFocus {
 public:
  explicit ViewFocus(win32::X11Display* display);
  ~ViewFocus();
  ViewFocus(const ViewFocus&) = delete;
  ViewFocus& operator=(const ViewFocus&) = delete;

  // A view's window, now inside `container`: its top-level window gets the grab and takes focus itself.
  void add(unsigned long window, unsigned long container);
  // The view's window is leaving (its view closed).
  void remove(unsigned long window);
  // The view's window now lies in `container`, perhaps of another top-level window: it leaves the old container's
  // set-up and gets the one a view adopted there would have.
  void move(unsigned long window, unsigned long container);
  // Gives the view's window the input focus.
  void focus(unsigned long window, unsigned long time = 0);
  // Takes the wheel turned with Ctrl held over a view (its window, 1 up, -1 down) instead of the view.
  void set_zoom_wheel(std::function<void(unsigned long window, int direction)> wheel) { zoom_wheel_ = std::move(wheel); }
  // Asked at each plain left press on a view (its window, the point in the window's pixels): true moves the view's
  // top-level window, the window manager dragging it with the pointer, and the page never sees the press.
  void set_drag_press(std::function<bool(unsigned long window, int x, int y)> drags) { drags_ = std::move(drags); }

 private:
  bool on_event(void* event);
  // Our view window under the root position, below `top`; 0 when none.
  unsigned long view_at(unsigned long top, int root_x, int root_y) const;
  // The window manager moves `view`'s top-level window with the pointer, from the press at (root_x, root_y).
  void start_move(unsigned long view, int root_x, int root_y, unsigned long time);

  win32::X11Display* display_;
  std::function<void(unsigned long, int)> zoom_wheel_;
  std::function<bool(unsigned long, int, int)> drags_;
  std::uint64_t filter_ = 0;
  std::set<unsigned long> views_;
  std::map<unsigned long, int> tops_;  // a top-level window and how many of our views it holds
  // Top-level windows given the focus protocol, until destroyed: one whose views all left still waits for us to
  // take the focus when the window manager offers it.
  std::set<unsigned long> taking_focus_;
  std::map<unsigned long, int> containers_;  // a container and how many of our views it holds (its grab)
  std::map<unsigned long, unsigned long> top_of_;  // view window → its top-level window
  std::map<unsigned long, unsigned long> container_of_;  // view window → its container
  // A top-level window → the window in it (a view, or one of the host's) that had the focus last.
  std::map<unsigned long, unsigned long> last_focused_;
};

}  // namespace nomvel::platform::webview2::chromium
