#pragma once
// The X session the X11 cases run in: a virtual X server (Xvfb, 1600×1000×24, no TCP) with openbox managing it,
// started before the first case and stopped after the last. Under CI a missing server or window manager fails the
// run; elsewhere the cases skip.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct _XDisplay;

namespace nomvel::platform::x11_session {

// The actions the window manager lets the person take on a top-level window (its _NET_WM_ALLOWED_ACTIONS), by atom
// name, sorted.
std::vector<std::string> allowed_actions(_XDisplay* display, unsigned long window);

// Whether the keyboard focus is on `top` or a window inside it.
bool focus_is_inside(_XDisplay* display, unsigned long top);

// True once the server and the window manager are up; DISPLAY names the server then.
bool ready();

// This test binary started again as a helper process (a host or owner the case then kills): `variable` set to
// `value` in its environment, which a helper's static initialiser reads before any case runs; no case runs in it.
// `output` reads what it prints; the pid is -1 when it could not be started.
struct Helper {
  pid_t pid = -1;
  int output = -1;
};
Helper start_helper(const char* variable, const std::string& value);

// The largest window of the browser's that the screen showed as one of its own while it watched: each top-level
// window, or the client its window manager's frame holds, whose class names the browser, looked at every 2 ms from a
// connection of its own with the server held for each look. A browser's first page, whose window is shown at the
// browser's own size until it is withdrawn, is not counted: it is found by its title, which names it.
class ShownBrowserWindows {
 public:
  ShownBrowserWindows();
  ~ShownBrowserWindows();
  ShownBrowserWindows(const ShownBrowserWindows&) = delete;
  ShownBrowserWindows& operator=(const ShownBrowserWindows&) = delete;
  bool watching() const { return display_ != nullptr; }
  // Stops watching: the width and height of the largest seen, 0 by 0 when none was.
  std::pair<int, int> stop();

 private:
  void watch();
  void look(unsigned long window);

  _XDisplay* display_;
  std::atomic<bool> done_{false};
  int widest_ = 0;
  int tallest_ = 0;
  std::thread watcher_;
};

class Session final : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  pid_t server_ = -1;
  pid_t window_manager_ = -1;
};

}  // namespace nomvel::platform::x11_session
