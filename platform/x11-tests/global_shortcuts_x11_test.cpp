// Global shortcuts on the X server: a registered combination fires with NumLock and CapsLock in any state, a
// combination another client holds is refused and stays with it, an unregistered one is free again, and a held one
// fires once however often the server repeats it.

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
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

TEST(X11GlobalShortcuts, HoldingTheCombinationFiresOnceAndTheNextPressAfterTheReleaseFiresAgain) {
  if (!x11_session::ready()) {
    if (std::getenv("CI") != nullptr) FAIL() << "no X session";
    GTEST_SKIP() << "no X session";
  }
  auto loop = std::move(*PollLoop::create());
  auto display = std::move(*win32::X11Display::open(*loop));
  ::Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // A short repeat, so that a hold repeats soon; the server's own is put back after.
  unsigned delay = 0, interval = 0;
  ASSERT_TRUE(XkbGetAutoRepeatRate(other, XkbUseCoreKbd, &delay, &interval));
  XAutoRepeatOn(other);
  ASSERT_TRUE(XkbSetAutoRepeatRate(other, XkbUseCoreKbd, 60, 15));
  const KeyCode k = XKeysymToKeycode(other, XK_k);
  // Ahead of the shortcuts' filter: counts every press of K the server delivers, repeats included.
  int delivered = 0;
  const auto observer = display->add_event_filter([&delivered, k](void* event) {
    const auto* x = static_cast<XEvent*>(event);
    if (x->type == KeyPress && x->xkey.keycode == k) ++delivered;
    return false;
  });
  int fired = 0;
  {
    X11GlobalShortcuts shortcuts(*display);
    ASSERT_TRUE(shortcuts.register_shortcut(*parse_accelerator("Ctrl+Alt+K"), [&fired] { ++fired; }));
    const KeyCode held[] = {XKeysymToKeycode(other, XK_Control_L), XKeysymToKeycode(other, XK_Alt_L), k};
    for (const KeyCode key : held) XTestFakeKeyEvent(other, key, True, CurrentTime);
    XSync(other, False);
    EXPECT_TRUE(loop->run_until([&] { return delivered >= 4; }, loop->clock().now() + 5s)) << delivered;
    EXPECT_EQ(fired, 1);
    for (const KeyCode key : held) XTestFakeKeyEvent(other, key, False, CurrentTime);
    XSync(other, False);
    // A later press is a new one (a release and a press at one server time would be the repeat's pair).
    XTestFakeKeyEvent(other, held[0], True, 20);
    for (const KeyCode key : {held[1], held[2]}) XTestFakeKeyEvent(other, key, True, CurrentTime);
    for (const KeyCode key : held) XTestFakeKeyEvent(other, key, False, CurrentTime);
    XSync(other, False);
    EXPECT_TRUE(loop->run_until([&] { return fired == 2; }, loop->clock().now() + 5s)) << fired;
  }
  display->remove_event_filter(observer);
  XkbSetAutoRepeatRate(other, XkbUseCoreKbd, delay, interval);
  XCloseDisplay(other);
}

}  // namespace global_shortcuts_x11_test
