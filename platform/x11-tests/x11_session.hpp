#pragma once
// The X session the X11 cases run in: a virtual X server (Xvfb, 1600×1000×24, no TCP) with openbox managing it,
// started before the first case and stopped after the last. Under CI a missing server or window manager fails the
// run; elsewhere the cases skip.

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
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

class Session final : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  pid_t server_ = -1;
  pid_t window_manager_ = -1;
};

}  // namespace nomvel::platform::x11_session
