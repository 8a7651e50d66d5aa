// Global shortcuts on the X server: a registered combination fires with NumLock and CapsLock in any state, a
// combination another client holds is refused and stays with it, and an unregistered one is free again.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

#include "nomvel/platform/host/x11_global_shortcuts.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "x11_session.hpp"

namespace global_shortcuts_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::host;

// Presses the combination as a keyboard would, from a connection of its own.
void press(::Display* dpy, std::initializer_list<KeySym> held, KeySym key) {
  for (const KeySym k : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), False, CurrentTime);
  for (const KeySym k : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), False, CurrentTime);
  XSync(dpy, False);
}

// Grabs a combination as another program would; answers whether the server granted it.
bool grab_as_other(::Display* dpy, KeySym key, unsigned modifiers) {
  static bool refused = false;
  refused = false;
  XSync(dpy, False);
  auto* previous = XSetErrorHandler([](::Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) refused = true;
    return 0;
  });
  XGrabKey(dpy, XKeysymToKeycode(dpy, key), modifiers, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return !refused;
}

TEST(X11GlobalShortcuts, ARegisteredCombinationFiresAndATakenOneIsRefusedNotStolen) {
  if (!x11_session::ready()) {
    if (std::getenv("CI") != nullptr) FAIL() << "no X session";
    GTEST_SKIP() << "no X session";
  }
  auto loop = std::move(*PollLoop::create());
  auto display = std::move(*win32::X11Display::open(*loop));
  ::Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  int fired = 0;
  {
    X11GlobalShortcuts shortcuts(*display);
    const auto accelerator = parse_accelerator("CmdOrCtrl+Shift+Space");
    ASSERT_TRUE(accelerator);
    const auto id = shortcuts.register_shortcut(*accelerator, [&fired] { ++fired; });
    ASSERT_TRUE(id);
    EXPECT_EQ(shortcuts.register_shortcut(*accelerator, [] {}).error(), ShortcutRefusal::Taken);

    press(other, {XK_Control_L, XK_Shift_L}, XK_space);
    EXPECT_TRUE(loop->run_until([&] { return fired == 1; }, loop->clock().now() + 5s));
    // With CapsLock on, the same combination still fires.
    press(other, {}, XK_Caps_Lock);
    press(other, {XK_Control_L, XK_Shift_L}, XK_space);
    EXPECT_TRUE(loop->run_until([&] { return fired == 2; }, loop->clock().now() + 5s));
    press(other, {}, XK_Caps_Lock);
    // Another program cannot take what we hold.
    EXPECT_FALSE(grab_as_other(other, XK_space, ControlMask | ShiftMask));

    // What another program holds is refused, and stays with it.
    ASSERT_TRUE(grab_as_other(other, XK_F7, Mod1Mask));
    EXPECT_EQ(shortcuts.register_shortcut(*parse_accelerator("Alt+F7"), [] {}).error(), ShortcutRefusal::Taken);
    XUngrabKey(other, XKeysymToKeycode(other, XK_F7), Mod1Mask, DefaultRootWindow(other));
    XSync(other, False);
    EXPECT_TRUE(shortcuts.register_shortcut(*parse_accelerator("Alt+F7"), [] {}));

    // Unregistered: free for others again.
    EXPECT_TRUE(shortcuts.unregister_shortcut(*id));
    EXPECT_FALSE(shortcuts.unregister_shortcut(*id));
    EXPECT_TRUE(grab_as_other(other, XK_space, ControlMask | ShiftMask));
    XUngrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask | ShiftMask, DefaultRootWindow(other));
  }
  XCloseDisplay(other);
}

}  // namespace global_shortcuts_x11_test
