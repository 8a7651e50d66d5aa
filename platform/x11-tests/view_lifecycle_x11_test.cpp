#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/chromium/accelerator_keys.hpp"
#include "real_view.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "top_level_windows.hpp"

namespace view_lifecycle_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;
using real_view::RealView;
namespace fs = std::filesystem;

::Display* xlib(w32::X11Display& display) { return static_cast<::Display*>(display.native()); }

// The UTF-8 title of an X window.
std::string title_of(::Display* dpy, unsigned long window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// Every window below `under`, at most `depth` levels down.
void collect(::Display* dpy, unsigned long under, int depth, std::vector<unsigned long>& out) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, under, &root, &parent, &children, &count) == 0) return;
  for (unsigned i = 0; i < count; ++i) {
    out.push_back(children[i]);
    if (depth > 0) collect(dpy, children[i], depth - 1, out);
  }
  if (children != nullptr) XFree(children);
}

// The windows the window manager manages (_NET_CLIENT_LIST).
std::vector<unsigned long> client_list(::Display* dpy) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> clients;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, 4096, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    clients.assign(windows, windows + count);
  }
  if (data != nullptr) XFree(data);
  return clients;
}

// The browser titles a window with its page's title, followed by its own name; a view's window carries the title the
// layer gave it in its first address until the browser shows the page's title.
bool titled(const std::string& window_title, const std::string& page_title) {
  std::string_view title = window_title;
  if (title.starts_with("about:blank#")) title.remove_prefix(std::string_view("about:blank#").size());
  return title == page_title || title.starts_with(page_title + " - ");
}

struct Hosted {
  w32::HWND container;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::string title;  // the token the layer gave the view's first document
};

TEST_F(RealView, TwelveViewsInARowEachMatchTheirOwnTargetHideAndCloseWithoutOrphans) {
  constexpr int kViews = 12;
  const w32::HWND top = host(0, 0, 1500, 900);
  ASSERT_NE(top, w32::kNoWindow);
  std::vector<Hosted> hosted;
  for (int i = 0; i < kViews; ++i) {
    // Each its own size, so a page that landed in another's container shows.
    const int width = 300 + 4 * i;
    const int height = 250 + 2 * i;
    Hosted h{container(top, (i % 4) * 370, (i / 4) * 290, width, height), nullptr, nullptr, {}};
    ASSERT_NE(h.container, w32::kNoWindow) << "view " << i;
    h.controller = create_view(h.container);
    ASSERT_TRUE(h.controller) << "view " << i;
    h.view = *h.controller->get_CoreWebView2();
    hosted.push_back(std::move(h));
  }
  ::Display* dpy = xlib(*display);
  const auto managed = client_list(dpy);
  for (int i = 0; i < kViews; ++i) {
    SCOPED_TRACE("view " + std::to_string(i));
    Hosted& h = hosted[static_cast<std::size_t>(i)];
    const auto children = system->query_tree(h.container);
    ASSERT_EQ(children.size(), 1u);
    const unsigned long adopted = static_cast<unsigned long>(children.front());
    // The window in this container shows this view's document, at this container's size.
    h.title = nlohmann::json::parse(evaluate(*h.view, "document.title")).get<std::string>();
    EXPECT_TRUE(h.title.starts_with("nomvel-view-"));
    EXPECT_TRUE(titled(title_of(dpy, adopted), h.title)) << title_of(dpy, adopted);
    EXPECT_TRUE(reads(*h.view, "innerWidth + 'x' + innerHeight",
                      "\"" + std::to_string(300 + 4 * i) + "x" + std::to_string(250 + 2 * i) + "\""));
    // The window manager manages none of the adopted windows.
    EXPECT_EQ(std::ranges::count(managed, adopted), 0);
  }
  EXPECT_EQ(std::ranges::count(managed, static_cast<unsigned long>(top)), 1);

  // A hidden view's page is hidden, and visible again once shown.
  Controller& first = *hosted.front().controller;
  ASSERT_EQ(first.put_IsVisible(false), S_OK);
  EXPECT_TRUE(reads(*hosted.front().view, "document.visibilityState", "\"hidden\""));
  EXPECT_FALSE(*first.get_IsVisible());
  EXPECT_TRUE(reads(*hosted[1].view, "document.visibilityState", "\"visible\""));
  ASSERT_EQ(first.put_IsVisible(true), S_OK);
  EXPECT_TRUE(reads(*hosted.front().view, "document.visibilityState", "\"visible\""));

  // A view that refuses external drops does not say it takes them, even when the browser says so again.
  {
    Controller4& drops = **hosted[1].controller->as_Controller4();
    const unsigned long window = static_cast<unsigned long>(system->query_tree(hosted[1].container).front());
    const Atom aware = XInternAtom(dpy, "XdndAware", False);
    const auto version = [&]() -> long {
      display->sync();
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      long found = 0;
      if (XGetWindowProperty(dpy, window, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) ==
              Success &&
          data != nullptr && count == 1) {
        found = reinterpret_cast<const long*>(data)[0];
      }
      if (data != nullptr) XFree(data);
      return found;
    };
    const long browsers = version();
    EXPECT_GT(browsers, 0);
    EXPECT_TRUE(*drops.get_AllowExternalDrop());
    ASSERT_EQ(drops.put_AllowExternalDrop(false), S_OK);
    EXPECT_FALSE(*drops.get_AllowExternalDrop());
    EXPECT_EQ(version(), 0);
    const long again = 5;
    XChangeProperty(dpy, window, aware, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&again),
                    1);
    long seen = again;
    for (int attempt = 0; attempt < 100 && (seen = version()) != 0; ++attempt) pause(20ms);
    EXPECT_EQ(seen, 0);
    ASSERT_EQ(drops.put_AllowExternalDrop(true), S_OK);
    EXPECT_EQ(version(), again);
  }

  // Every view but the last closes; its container may go at once, and its target and window follow. The browser's
  // window is its own to destroy once the target is closed: destroying the container never takes it along.
  // Each window is looked at as soon as its view closed, before its container goes: looked at only after all eleven
  // closed, a browser quick to destroy them had taken every one, and nothing was left to show where they were.
  std::size_t outlived = 0;
  for (int i = 0; i + 1 < kViews; ++i) {
    Hosted& h = hosted[static_cast<std::size_t>(i)];
    const auto window = static_cast<unsigned long>(system->query_tree(h.container).front());
    EXPECT_EQ(h.controller->Close(), S_OK);
    EXPECT_TRUE(system->query_tree(h.container).empty());
    EXPECT_TRUE(system->DestroyWindow(h.container));
    display->sync();
    XWindowAttributes attributes{};
    // A window the browser already destroyed after its target closed answers nothing; one still there is at the root.
    if (XGetWindowAttributes(dpy, window, &attributes) != 0) {
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      // The browser may destroy it between the two questions: then it did not outlive its container either.
      if (XQueryTree(dpy, window, &root, &parent, &children, &count) == 0) continue;
      ++outlived;
      if (children != nullptr) XFree(children);
      EXPECT_EQ(parent, root);
    }
  }
  EXPECT_GT(outlived, 0u) << "every closed view's window went with its container";
  Hosted& last = hosted.back();
  const auto closed_title_left = [&] {
    const auto targets = nlohmann::json::parse(call(*last.view, "Target.getTargets", "{}"), nullptr, false);
    if (targets.is_discarded()) return true;
    for (const auto& info : targets.value("targetInfos", nlohmann::json::array())) {
      const std::string title = info.value("title", "");
      for (int i = 0; i + 1 < kViews; ++i) {
        if (title == hosted[static_cast<std::size_t>(i)].title) return true;
      }
    }
    return false;
  };
  bool targets_gone = false;
  for (int attempt = 0; attempt < 100 && !(targets_gone = !closed_title_left()); ++attempt) pause(50ms);
  EXPECT_TRUE(targets_gone);
  // The browser destroys each closed view's window a moment after its target.
  const auto closed_window_left = [&] {
    display->sync();
    std::vector<unsigned long> everywhere;
    collect(dpy, DefaultRootWindow(dpy), 3, everywhere);
    for (const unsigned long window : everywhere) {
      const std::string title = title_of(dpy, window);
      for (int i = 0; i + 1 < kViews; ++i) {
        if (titled(title, hosted[static_cast<std::size_t>(i)].title)) return true;
      }
    }
    return false;
  };
  bool windows_gone = false;
  for (int attempt = 0; attempt < 100 && !(windows_gone = !closed_window_left()); ++attempt) pause(50ms);
  EXPECT_TRUE(windows_gone) << "an orphaned window";
  EXPECT_EQ(last.controller->Close(), S_OK);
}

// The root position of a window's centre.
std::pair<int, int> centre_of(::Display* dpy, unsigned long window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(dpy, window, &attributes);
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), attributes.width / 2, attributes.height / 2, &x, &y,
                        &child);
  return {x, y};
}

// A press and release of the left button at a root position.
void click_at(::Display* dpy, std::pair<int, int> at) {
  XTestFakeMotionEvent(dpy, -1, at.first, at.second, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

// Plain letters typed as keys, to whichever window holds the focus.
void type_keys(::Display* dpy, std::string_view text) {
  for (const char letter : text) {
    const char name[2] = {letter, '\0'};
    const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(name));
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  }
  XFlush(dpy);
}

constexpr const char* kFieldPage =
    "data:text/html,<input id=f style='position:fixed;left:0;top:0;width:100%;height:100%'>";

// Each view shows the page of one field, ready for keys.
bool show_field_pages(RealView& t, std::initializer_list<WebView*> views) {
  for (WebView* view : views) {
    if (view->Navigate(kFieldPage) != S_OK ||
        !t.reads(*view, "document.getElementById('f') ? 'ready' : 'loading'", "\"ready\"")) {
      return false;
    }
  }
  return true;
}

TEST_F(RealView, AClickedViewTakesTheKeysWhereverThePointerGoesNext) {
  const w32::HWND top = host(50, 50, 900, 450);
  const w32::HWND left = container(top, 0, 0, 420, 400);
  const w32::HWND right = container(top, 460, 0, 420, 400);
  auto a = create_view(left);
  auto b = create_view(right);
  ASSERT_TRUE(a && b);
  auto view_a = *a->get_CoreWebView2();
  auto view_b = *b->get_CoreWebView2();
  ASSERT_TRUE(show_field_pages(*this, {view_a.get(), view_b.get()}));
  ::Display* dpy = xlib(*display);
  const auto click = [&](std::pair<int, int> at) {
    click_at(dpy, at);
    pause(300ms);
  };
  const auto type = [&](const char* text) {
    type_keys(dpy, text);
    pause(300ms);
  };
  const auto a_centre = centre_of(dpy, static_cast<unsigned long>(system->query_tree(left).front()));
  const auto b_centre = centre_of(dpy, static_cast<unsigned long>(system->query_tree(right).front()));
  click(a_centre);
  type("abc");
  click(b_centre);
  // The pointer goes back over A: the keys still go to B, which was clicked last.
  XTestFakeMotionEvent(dpy, -1, a_centre.first, a_centre.second, CurrentTime);
  XFlush(dpy);
  pause(100ms);
  type("xyz");
  EXPECT_TRUE(reads(*view_a, "document.getElementById('f').value", "\"abc\""));
  EXPECT_TRUE(reads(*view_b, "document.getElementById('f').value", "\"xyz\""));
  // A programmatic move of the focus sends the keys to A again.
  ASSERT_EQ(a->MoveFocus(MoveFocusReason::PROGRAMMATIC), S_OK);
  pause(100ms);
  type("d");
  EXPECT_TRUE(reads(*view_a, "document.getElementById('f').value", "\"abcd\""));
}

// Another client's window takes the focus from a window of ours and goes (as a window the browser maps for a view to
// come does): the window manager offers the focus back to the host's top-level window, and it is the window that had
// it that gets it back, a view typed into or one of the host's own, never the view under the pointer.
TEST_F(RealView, TheFocusOfferedBackGoesToTheWindowThatHadItNotTheViewUnderThePointer) {
  const w32::HWND top = host(50, 50, 900, 450);
  const w32::HWND left = container(top, 0, 0, 420, 380);
  const w32::HWND right = container(top, 460, 0, 420, 380);
  const w32::HWND field = container(top, 0, 400, 420, 30);  // the host's own, as its address field is
  auto a = create_view(left);
  auto b = create_view(right);
  ASSERT_TRUE(a && b);
  auto view_a = *a->get_CoreWebView2();
  auto view_b = *b->get_CoreWebView2();
  ASSERT_TRUE(show_field_pages(*this, {view_a.get(), view_b.get()}));
  ::Display* dpy = xlib(*display);
  const auto window_a = static_cast<unsigned long>(system->query_tree(left).front());
  const auto over_b = centre_of(dpy, static_cast<unsigned long>(system->query_tree(right).front()));
  struct Holder {
    const char* what;
    bool view_a;  // else the host's field
    const char* typed_into_a;
  };
  constexpr Holder kHolders[] = {{"a view clicked", true, "abcd"}, {"the host's own window focused", false, ""}};
  for (const auto& h : kHolders) {
    SCOPED_TRACE(h.what);
    // B's page has its field focused too: keys that wrongly reach B show in it.
    for (WebView* view : {view_a.get(), view_b.get()}) {
      ASSERT_TRUE(reads(*view, "document.getElementById('f').focus(); document.getElementById('f').value = ''",
                        "\"\""));
    }
    if (h.view_a) {
      click_at(dpy, centre_of(dpy, window_a));
    } else {
      system->SetFocus(field);
    }
    pause(300ms);
    const unsigned long holder = h.view_a ? window_a : static_cast<unsigned long>(field);
    XTestFakeMotionEvent(dpy, -1, over_b.first, over_b.second, CurrentTime);
    type_keys(dpy, "ab");
    pause(300ms);

    ::Display* other = XOpenDisplay(DisplayString(dpy));
    ASSERT_NE(other, nullptr);
    const ::Window stray = XCreateSimpleWindow(other, DefaultRootWindow(other), 600, 300, 200, 100, 0, 0, 0);
    XMapWindow(other, stray);
    XFlush(other);
    const auto focused_on = [&](::Display* on, unsigned long window) {
      ::Window focused = 0;
      int revert = 0;
      XGetInputFocus(on, &focused, &revert);
      return focused == window;
    };
    const bool stray_focused = wait([&] { return focused_on(other, stray); }, 10s);
    XDestroyWindow(other, stray);
    XCloseDisplay(other);
    ASSERT_TRUE(stray_focused);
    EXPECT_TRUE(wait([&] { return focused_on(dpy, holder); }, 5s));
    type_keys(dpy, "cd");
    EXPECT_TRUE(reads(*view_a, "document.getElementById('f').value", nlohmann::json(h.typed_into_a).dump()));
    EXPECT_TRUE(reads(*view_b, "document.getElementById('f').value", "\"\""));
  }
}

// The server's time now, as a property change on a window of another connection reports it.
Time server_time(::Display* dpy) {
  ::Display* other = XOpenDisplay(DisplayString(dpy));
  if (other == nullptr) return CurrentTime;
  const ::Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(other, window, PropertyChangeMask);
  const unsigned char byte = 0;
  XChangeProperty(other, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, &byte, 0);
  XEvent event{};
  XWindowEvent(other, window, PropertyChangeMask, &event);
  XCloseDisplay(other);
  return event.xproperty.time;
}

// The window manager offers the focus to a host's window it activates with the time of the activation; a view that
// holds the focus and is asked for it again meanwhile (its host asks on every focus event of its windows) must not
// void that offer by making a later focus change of nothing, or the keys stay with it.
TEST_F(RealView, AViewAskedAgainForTheFocusItHoldsLeavesTheWindowManagersOfferToAnotherWindowGood) {
  const w32::HWND first = host(50, 50, 500, 300);
  const w32::HWND second = host(600, 50, 500, 300);
  const w32::HWND inside_first = container(first, 0, 0, 500, 300);
  auto a = create_view(inside_first);
  auto b = create_view(container(second, 0, 0, 500, 300));
  ASSERT_TRUE(a && b);
  auto view_a = *a->get_CoreWebView2();
  auto view_b = *b->get_CoreWebView2();
  ASSERT_TRUE(show_field_pages(*this, {view_a.get(), view_b.get()}));
  ::Display* dpy = xlib(*display);
  const auto window_a = static_cast<unsigned long>(system->query_tree(inside_first).front());
  click_at(dpy, centre_of(dpy, window_a));
  ASSERT_TRUE(wait([&] { return x11_session::focus_is_inside(dpy, static_cast<unsigned long>(first)); }, 10s));
  pause(300ms);

  const Time offered = server_time(dpy);
  pause(50ms);
  ASSERT_EQ(a->MoveFocus(MoveFocusReason::PROGRAMMATIC), S_OK);
  pause(100ms);
  XEvent offer{};
  offer.xclient.type = ClientMessage;
  offer.xclient.window = static_cast<unsigned long>(second);
  offer.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  offer.xclient.format = 32;
  offer.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_TAKE_FOCUS", False));
  offer.xclient.data.l[1] = static_cast<long>(offered);
  XSendEvent(dpy, static_cast<unsigned long>(second), False, NoEventMask, &offer);
  XFlush(dpy);
  EXPECT_TRUE(wait([&] { return x11_session::focus_is_inside(dpy, static_cast<unsigned long>(second)); }, 5s));
}

// Whether a press has reached the connection's queue, which is left as it is: the window manager let the click go on,
// and the layer has yet to serve it.
bool press_queued(::Display* dpy) {
  bool seen = false;
  XEvent event;
  XEventsQueued(dpy, QueuedAfterReading);
  (void)XCheckIfEvent(
      dpy, &event,
      [](::Display*, XEvent* queued, XPointer found) {
        if (queued->type == ButtonPress) *reinterpret_cast<bool*>(found) = true;
        return False;
      },
      reinterpret_cast<XPointer>(&seen));
  return seen;
}

// A click into a view waits for the layer's thread (it gives the focus first), and a person types on at once: the keys
// typed while that thread is busy elsewhere must reach the field the click put them in, in order, none going to the
// page before the click does. (Keys typed before the window manager lets the click go, within a millisecond or so,
// reach the focus before the press whatever the layer does: no person types that fast.)
TEST_F(RealView, KeysTypedRightAfterAClickWaitForItWhileTheLayerIsBusy) {
  const w32::HWND top = host(50, 50, 500, 450);
  const w32::HWND inside = container(top, 0, 0, 420, 400);
  auto controller = create_view(inside);
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate("data:text/html,<body style='margin:0;height:100%'>"
                           "<input id=f style='position:fixed;left:0;top:0;width:100%;height:50%'></body>"),
            S_OK);
  ASSERT_TRUE(reads(*view, "document.getElementById('f') ? 'ready' : 'loading'", "\"ready\""));
  ::Display* dpy = xlib(*display);
  XWindowAttributes shown{};
  XGetWindowAttributes(dpy, static_cast<unsigned long>(inside), &shown);
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy, static_cast<unsigned long>(inside), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  // The view has the keyboard already, its page's own focus beside the field, as after a page loaded.
  click_at(dpy, {x + shown.width / 2, y + shown.height * 3 / 4});
  pause(300ms);
  ASSERT_TRUE(reads(*view, "document.activeElement === document.body", "true"));
  // The click into the field has reached the layer, which does not serve it yet, and the letters come after it.
  click_at(dpy, {x + shown.width / 2, y + shown.height / 4});
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!press_queued(dpy) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(press_queued(dpy));
  type_keys(dpy, "abcdef");
  XSync(dpy, False);
  EXPECT_TRUE(reads(*view, "document.getElementById('f').value", "\"abcdef\""));
  // Nothing stays frozen once the click went on.
  type_keys(dpy, "g");
  EXPECT_TRUE(reads(*view, "document.getElementById('f').value", "\"abcdefg\""));
}

// A window of two containers side by side: the left one's view shows a field, which the person has clicked into;
// the right one is where new views are built. None when the field never came.
struct TypingBeside {
  w32::HWND right = w32::kNoWindow;
  std::shared_ptr<Controller> typed_into;
  std::shared_ptr<WebView> view;
};
std::optional<TypingBeside> click_into_a_field_beside_a_free_container(RealView& t) {
  const w32::HWND top = t.host(50, 50, 900, 450);
  const w32::HWND left = t.container(top, 0, 0, 420, 400);
  TypingBeside typing{t.container(top, 460, 0, 420, 400), t.create_view(left), nullptr};
  if (!typing.typed_into) return std::nullopt;
  typing.view = *typing.typed_into->get_CoreWebView2();
  if (!show_field_pages(t, {typing.view.get()})) return std::nullopt;
  ::Display* dpy = xlib(*t.display);
  click_at(dpy, centre_of(dpy, static_cast<unsigned long>(t.system->query_tree(left).front())));
  t.pause(300ms);
  return typing;
}

// The browser maps each new view's window as a top-level window before the layer adopts it, and the window manager
// focuses every window it maps: the keys typed into a view while others are built must all reach it, the focus never
// leaving it for the new windows nor for wherever the window manager falls back to once they are adopted.
TEST_F(RealView, KeysTypedIntoAViewWhileNewViewsAreBuiltAllReachIt) {
  const auto typing = click_into_a_field_beside_a_free_container(*this);
  ASSERT_TRUE(typing);
  const w32::HWND right = typing->right;
  auto& view = typing->view;
  ::Display* dpy = xlib(*display);
  // The pointer rests over the place of the views to come, as it does over a page while an address is typed.
  const auto beside = centre_of(dpy, static_cast<unsigned long>(right));
  XTestFakeMotionEvent(dpy, -1, beside.first, beside.second, CurrentTime);
  std::string typed;
  std::vector<std::shared_ptr<Controller>> built;
  for (const char* letters : {"abcdefgh", "ijklmnop"}) {
    std::optional<Hr> hr;
    ASSERT_EQ(environment->CreateCoreWebView2Controller(right,
                                                        [&](Hr result, std::shared_ptr<Controller> created) {
                                                          hr = result;
                                                          built.push_back(std::move(created));
                                                        }),
              S_OK);
    // A letter every few milliseconds while the view is built, as a person types on.
    for (const char* letter = letters; !hr.has_value() && *letter != '\0'; ++letter) {
      type_keys(dpy, std::string_view(letter, 1));
      typed += *letter;
      pause(40ms);
    }
    ASSERT_TRUE(wait([&] { return hr.has_value(); }, 30s));
    ASSERT_EQ(*hr, S_OK);
    pause(300ms);
    type_keys(dpy, "z");
    typed += 'z';
  }
  EXPECT_TRUE(reads(*view, "document.getElementById('f').value", nlohmann::json(typed).dump()));
  for (auto& controller : built) EXPECT_EQ(controller->Close(), S_OK);
}

// The same while the layer's thread is busy elsewhere, as under load: it hears of the new window only long after the
// browser mapped it, and the window must not have taken the focus, with the keys, meanwhile. The thread runs nothing
// of the layer's from the request until the letters are typed.
TEST_F(RealView, KeysTypedIntoAViewWhileTheLayerIsBusyAsANewViewIsBuiltAllReachIt) {
  using top_level_windows::shows_a_top_level_of;
  const auto typing = click_into_a_field_beside_a_free_container(*this);
  ASSERT_TRUE(typing);
  const w32::HWND right = typing->right;
  auto& view = typing->view;
  ::Display* dpy = xlib(*display);
  const auto infos = (*environment->as_Environment8())->GetProcessInfos();
  ASSERT_TRUE(infos && !infos->empty());
  const auto browser = static_cast<pid_t>(infos->front().process_id);
  ASSERT_FALSE(shows_a_top_level_of(dpy, browser));

  std::optional<Hr> hr;
  std::shared_ptr<Controller> built;
  ASSERT_EQ(environment->CreateCoreWebView2Controller(right,
                                                      [&](Hr result, std::shared_ptr<Controller> created) {
                                                        hr = result;
                                                        built = std::move(created);
                                                      }),
            S_OK);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!shows_a_top_level_of(dpy, browser) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(shows_a_top_level_of(dpy, browser)) << "the new view's window never came";
  // A letter every few milliseconds, as a person types on: the window manager's focus for the window it mapped
  // comes some moment after the map, with nothing to wait on for it.
  const std::string typed = "abcdefgh";
  for (const char letter : typed) {
    type_keys(dpy, std::string_view(&letter, 1));
    XSync(dpy, False);
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(wait([&] { return hr.has_value(); }, 30s));
  ASSERT_EQ(*hr, S_OK);
  EXPECT_TRUE(reads(*view, "document.getElementById('f').value", nlohmann::json(typed).dump()));
  EXPECT_EQ(built->Close(), S_OK);
}

TEST_F(RealView, APagesNewWindowIsRefusedOrShownInTheViewTheHostGives) {
  const w32::HWND top = host(0, 0, 900, 450);
  const w32::HWND left = container(top, 0, 0, 420, 400);
  const w32::HWND right = container(top, 460, 0, 420, 400);
  ASSERT_NE(left, w32::kNoWindow);
  ASSERT_NE(right, w32::kNoWindow);
  auto opener = create_view(left);
  ASSERT_TRUE(opener);
  auto given = create_view(right);
  ASSERT_TRUE(given);
  auto opener_view = *opener->get_CoreWebView2();
  auto given_view = *given->get_CoreWebView2();
  // Pages of a folder of their own: a page may open another page of its origin in a new window.
  fs::create_directories(root / "pages");
  std::ofstream(root / "pages" / "opener.html") << "<title>opener</title>";
  std::ofstream(root / "pages" / "popped.html") << "<title>popped</title>";
  ASSERT_EQ(opener_view->Navigate("file://" + (root / "pages" / "opener.html").string()), S_OK);
  ASSERT_TRUE(reads(*opener_view, "document.title", "\"opener\""));

  // A window the page opens without the person's gesture is asked about too, marked so: the host decides, not the
  // browser's own blocker, which would drop it before anyone could tell the person.
  struct Decision {
    const char* what;
    bool give_view;  // else: handled with no window
    bool gesture;
  };
  constexpr Decision kDecisions[] = {{"handled with no window", false, true},
                                     {"opened without a gesture, handled with no window", false, false},
                                     {"shown in the given view", true, true}};
  for (const auto& d : kDecisions) {
    SCOPED_TRACE(d.what);
    std::vector<std::string> asked;
    std::vector<bool> initiated;
    const auto token = opener_view->add_NewWindowRequested([&](WebView&, NewWindowRequestedEventArgs& args) {
      asked.push_back(args.get_Uri().value_or(""));
      initiated.push_back(args.get_IsUserInitiated().value_or(true));
      return d.give_view ? args.put_NewWindow(given_view) : args.put_Handled(true);
    });
    ASSERT_TRUE(token);
    // The opener's call returns (a popup closed while paused would leave it hanging).
    const std::string opened = call(*opener_view, "Runtime.evaluate",
                                    std::string(R"js({"expression":"typeof window.open('popped.html')","userGesture":)js") +
                                        (d.gesture ? "true" : "false") + R"js(,"returnByValue":true})js");
    EXPECT_NE(opened.find("object"), std::string::npos) << opened;
    ASSERT_TRUE(wait([&] { return !asked.empty(); }, 10s));
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked.front().ends_with("/pages/popped.html")) << asked.front();
    EXPECT_EQ(initiated.front(), d.gesture);
    if (d.give_view) EXPECT_TRUE(reads(*given_view, "document.title", "\"popped\""));
    // The popup itself is gone: the page is left only where the host put it.
    const auto pages_shown = [&] {
      const auto targets = nlohmann::json::parse(call(*opener_view, "Target.getTargets", "{}"), nullptr, false);
      return std::ranges::count_if(targets.value("targetInfos", nlohmann::json::array()), [](const auto& info) {
        return info.value("url", "").ends_with("/pages/popped.html");
      });
    };
    const long expected = d.give_view ? 1 : 0;
    bool popup_left = true;
    for (int attempt = 0; attempt < 100 && (popup_left = pages_shown() != expected); ++attempt) pause(50ms);
    EXPECT_FALSE(popup_left);
    EXPECT_EQ(opener_view->remove_NewWindowRequested(*token), S_OK);
  }
}

// A link the person opens aside (the middle button, Ctrl, Shift) is asked about as a new window of its page, as a
// WebView2 view asks; left to the browser it would open in a window of the browser's own that no host placed. A link
// whose click the page took itself opens nothing.
TEST_F(RealView, ALinkOpenedAsideIsAskedAboutAsItsPagesNewWindow) {
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/links",
              "<title>links</title><style>a{display:block;font-size:40px}</style>"
              "<a id=aside href='/aside'>aside</a><a id=kept href='/kept'>kept</a>"
              "<script>document.getElementById('kept').addEventListener('auxclick', (e) => e.preventDefault());"
              "document.getElementById('kept').addEventListener('click', (e) => e.preventDefault());</script>");
  server.page("/aside", "<title>aside</title>");
  server.page("/kept", "<title>kept</title>");
  const w32::HWND top = host(0, 0, 500, 450);
  auto opener = create_view(container(top, 0, 0, 420, 400));
  ASSERT_TRUE(opener);
  auto view = *opener->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(server.url("/links")), S_OK);
  ASSERT_TRUE(reads(*view, "document.title", "\"links\""));
  std::vector<std::string> asked;
  std::vector<bool> initiated;
  const auto token = view->add_NewWindowRequested([&](WebView&, NewWindowRequestedEventArgs& args) {
    asked.push_back(args.get_Uri().value_or(""));
    initiated.push_back(args.get_IsUserInitiated().value_or(false));
    return args.put_Handled(true);
  });
  ASSERT_TRUE(token);
  const auto click = [&](const char* link, const char* button, int modifiers) {
    const std::string at = call(
        *view, "Runtime.evaluate",
        std::string(R"({"expression":"(() => { const r = document.getElementById(')") + link +
            R"js(').getBoundingClientRect(); return [r.left + 10, r.top + r.height / 2]; })()","returnByValue":true})js");
    const auto point = nlohmann::json::parse(at, nullptr, false)
                           .value("result", nlohmann::json::object())
                           .value("value", nlohmann::json::array());
    ASSERT_EQ(point.size(), 2u) << at;
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      (void)call(*view, "Input.dispatchMouseEvent",
                 nlohmann::json{{"type", type},
                                {"x", point[0]},
                                {"y", point[1]},
                                {"button", button},
                                {"clickCount", 1},
                                {"modifiers", modifiers}}
                     .dump());
    }
  };
  const auto page_targets = [&](const std::string& path) {
    const auto targets = nlohmann::json::parse(call(*view, "Target.getTargets", "{}"), nullptr, false);
    return std::ranges::count_if(targets.value("targetInfos", nlohmann::json::array()),
                                 [&](const auto& info) { return info.value("url", "").ends_with(path); });
  };
  struct Aside {
    const char* what;
    const char* button;
    int modifiers;  // CDP's: Alt 1, Ctrl 2, Meta 4, Shift 8
  };
  constexpr Aside kAsides[] = {{"the middle button", "middle", 0}, {"Ctrl", "left", 2}, {"Shift", "left", 8}};
  for (const auto& a : kAsides) {
    SCOPED_TRACE(a.what);
    asked.clear();
    initiated.clear();
    click("aside", a.button, a.modifiers);
    ASSERT_TRUE(wait([&] { return !asked.empty(); }, 10s));
    EXPECT_EQ(asked, std::vector<std::string>{server.url("/aside")});
    EXPECT_EQ(initiated, std::vector<bool>{true});
    // Handled with no window, nothing of it is left: no window of the browser's own holds the page.
    bool left = true;
    for (int attempt = 0; attempt < 100 && (left = page_targets("/aside") != 0); ++attempt) pause(50ms);
    EXPECT_FALSE(left);
    EXPECT_EQ(server.count("/aside"), 0);
  }
  asked.clear();
  click("kept", "middle", 0);
  click("kept", "left", 2);
  pause(1500ms);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(page_targets("/kept"), 0);
  EXPECT_TRUE(reads(*view, "document.title", "\"links\""));
  EXPECT_EQ(view->remove_NewWindowRequested(*token), S_OK);
}

// The host's decision may come long after the popup's first request (the person is asked; a loaded machine): until
// then the popup's requests are held, so that a window the host refuses never reaches its site, and one it leaves to
// the browser loads once it is left.
TEST_F(RealView, APopupAwaitingItsDecisionReachesItsSiteOnlyOnceLeftToTheBrowser) {
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/opener", "<title>opener</title>");
  server.page("/refused", "<title>refused</title>");
  server.page("/left", "<title>left</title>");
  const w32::HWND top = host(0, 0, 500, 450);
  auto opener = create_view(container(top, 0, 0, 420, 400));
  ASSERT_TRUE(opener);
  auto view = *opener->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(server.url("/opener")), S_OK);
  ASSERT_TRUE(reads(*view, "document.title", "\"opener\""));

  std::shared_ptr<Deferral> deferral;
  bool refuse = true;
  const auto token = view->add_NewWindowRequested([&](WebView&, NewWindowRequestedEventArgs& args) {
    deferral = *args.GetDeferral();
    return args.put_Handled(refuse);
  });
  ASSERT_TRUE(token);
  for (const bool refused : {true, false}) {
    const std::string path = refused ? "/refused" : "/left";
    SCOPED_TRACE(path);
    refuse = refused;
    deferral.reset();
    (void)call(*view, "Runtime.evaluate",
               R"({"expression":"window.open(')" + path + R"('), null","userGesture":true,"returnByValue":true})");
    ASSERT_TRUE(wait([&] { return deferral != nullptr; }, 10s));
    // Unheld, the popup would have loaded its page by now.
    pause(1500ms);
    EXPECT_EQ(server.count(path), 0) << "the popup reached its site before it was decided";
    ASSERT_EQ(deferral->Complete(), S_OK);
    if (refused) {
      pause(1000ms);
      EXPECT_EQ(server.count(path), 0) << "a refused popup reached its site";
    } else {
      EXPECT_TRUE(wait([&] { return server.count(path) == 1; }, 10s)) << "the popup left to the browser never loaded";
    }
  }
  EXPECT_EQ(view->remove_NewWindowRequested(*token), S_OK);
}

TEST_F(RealView, ProfilesByNameAndPrivateModeAreBrowserContextsOfTheirOwn) {
  const w32::HWND top = host(0, 0, 1300, 300);
  struct ProfileCase {
    const char* what;
    const char* name;
    bool in_private;
  };
  constexpr ProfileCase kProfiles[] = {
      {"the default profile", "", false},
      {"a named profile", "agent-01HZX3K8Q4V7N2M5P9R6T0W1YA", false},
      {"the same named profile again", "agent-01HZX3K8Q4V7N2M5P9R6T0W1YA", false},
      {"the named profile in private mode", "agent-01HZX3K8Q4V7N2M5P9R6T0W1YA", true},
      {"the default profile in private mode", "", true},
  };
  std::vector<std::string> contexts;
  std::vector<std::shared_ptr<Controller>> controllers;
  for (std::size_t i = 0; i < std::size(kProfiles); ++i) {
    const auto& c = kProfiles[i];
    SCOPED_TRACE(c.what);
    ControllerOptions options;
    options.profile_name = c.name;
    options.is_in_private_mode_enabled = c.in_private;
    auto controller = create_view(container(top, static_cast<int>(i) * 260, 0, 250, 250), options);
    ASSERT_TRUE(controller);
    auto view = *controller->get_CoreWebView2();
    auto profile = *(*view->as_WebView_13())->get_Profile();
    EXPECT_EQ(*profile->get_ProfileName(), c.name);
    EXPECT_EQ(*profile->get_IsInPrivateModeEnabled(), c.in_private);
    const auto info = nlohmann::json::parse(call(*view, "Target.getTargetInfo", "{}"), nullptr, false);
    contexts.push_back(info.value("targetInfo", nlohmann::json::object()).value("browserContextId", ""));
    EXPECT_FALSE(contexts.back().empty());
    controllers.push_back(std::move(controller));
  }
  // One browser context per profile, shared by the views of the profile.
  EXPECT_EQ(contexts[1], contexts[2]);
  EXPECT_NE(contexts[0], contexts[1]);
  EXPECT_NE(contexts[1], contexts[3]);
  EXPECT_NE(contexts[0], contexts[4]);
  EXPECT_NE(contexts[3], contexts[4]);
  // The named profile has its own folder in the user-data folder.
  EXPECT_TRUE(fs::is_directory(root / "profile" / "Profile agent-01HZX3K8Q4V7N2M5P9R6T0W1YA"));
  for (auto& controller : controllers) EXPECT_EQ(controller->Close(), S_OK);
}

// The browser's mapped override-redirect window other than `except` (an open select list), or 0.
unsigned long open_popup(::Display* dpy, unsigned long browser_pid, const std::vector<unsigned long>& before) {
  std::vector<unsigned long> windows;
  collect(dpy, DefaultRootWindow(dpy), 0, windows);
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  for (const unsigned long window : windows) {
    if (std::ranges::count(before, window) != 0) continue;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy, window, &attributes) == 0 || !attributes.override_redirect ||
        attributes.map_state != IsViewable) {
      continue;
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long pid = 0;
    if (XGetWindowProperty(dpy, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && count == 1) {
      pid = reinterpret_cast<const unsigned long*>(data)[0];
    }
    if (data != nullptr) XFree(data);
    if (pid == browser_pid) return window;
  }
  return 0;
}

// The page reads its container's root position as screenX and screenY, and a click on its select (at 40,50, 150×24
// in the container) opens the list right at the element.
void expect_in_place(RealView& t, WebView& view, w32::HWND box, unsigned long browser_pid, const char* when) {
  SCOPED_TRACE(when);
  ::Display* dpy = xlib(*t.display);
  t.display->sync();
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy, static_cast<unsigned long>(box), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  EXPECT_TRUE(t.reads(view, "screenX + ',' + screenY", "\"" + std::to_string(x) + "," + std::to_string(y) + "\""));
  std::vector<unsigned long> before;
  collect(dpy, DefaultRootWindow(dpy), 0, before);
  XTestFakeMotionEvent(dpy, -1, x + 40 + 75, y + 50 + 12, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  unsigned long list = 0;
  for (int attempt = 0; attempt < 100 && (list = open_popup(dpy, browser_pid, before)) == 0; ++attempt) t.pause(30ms);
  ASSERT_NE(list, 0u) << "no list opened";
  int list_x = 0, list_y = 0;
  XTranslateCoordinates(dpy, list, DefaultRootWindow(dpy), 0, 0, &list_x, &list_y, &child);
  // The list opens at the element's left edge, right below it (or above it, should the screen end there).
  EXPECT_NEAR(list_x, x + 40, 1);
  EXPECT_TRUE(std::abs(list_y - (y + 50 + 24)) <= 1 || list_y < y + 50) << list_y << " for " << y + 50;
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XStringToKeysym("Escape")), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XStringToKeysym("Escape")), False, CurrentTime);
  // The pointer leaves every window, so no crossing tells the browser where its window went.
  XTestFakeMotionEvent(dpy, -1, 1590, 990, CurrentTime);
  XFlush(dpy);
  t.pause(200ms);
}

constexpr const char* kSelectPage =
    "data:text/html,<body style='margin:0'><select id=s style='position:fixed;left:40px;top:50px;width:150px;"
    "height:24px'><option>one<option>two<option>three</select>";

TEST_F(RealView, AfterTheHostMovesThePageAndItsSelectListKnowWhereTheyAre) {
  const w32::HWND top = host(100, 80, 600, 400);
  const w32::HWND box = container(top, 20, 30, 500, 300);
  auto controller = create_view(box);
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(kSelectPage), S_OK);
  ASSERT_TRUE(reads(*view, "document.getElementById('s') ? 'ready' : 'loading'", "\"ready\""));
  ::Display* dpy = xlib(*display);
  const unsigned long browser_pid = *view->get_BrowserProcessId();
  const unsigned long adopted = static_cast<unsigned long>(system->query_tree(box).front());
  // Synthetic ConfigureNotify events the view's window is sent.
  int told = 0;
  const auto filter = display->add_event_filter([&](void* raw) {
    const auto& event = *static_cast<XEvent*>(raw);
    if (event.type == ConfigureNotify && event.xconfigure.send_event && event.xconfigure.window == adopted) ++told;
    return false;
  });
  XSelectInput(dpy, adopted, StructureNotifyMask);

  expect_in_place(*this, *view, box, browser_pid, "where the view was made");
  // The host moves: its views learn their new place without being told.
  ASSERT_TRUE(system->SetWindowPos(top, w32::kNoWindow, 400, 300, 0, 0, w32::SWP_NOSIZE | w32::SWP_NOZORDER));
  display->sync();
  pause(300ms);
  expect_in_place(*this, *view, box, browser_pid, "after the host moved");
  // Being told again sends exactly one more.
  const int before_notify = told;
  ASSERT_EQ(controller->NotifyParentWindowPositionChanged(), S_OK);
  display->sync();
  pause(100ms);
  EXPECT_EQ(told - before_notify, 1);
  display->remove_event_filter(filter);
}

// A view moved into a container of another top-level window is set up there as one built there: it hears that
// window's moves, takes the keys after a click while the pointer goes elsewhere, and its host keys are the host's; the
// window it left takes the focus when clicked.
TEST_F(RealView, AViewMovedIntoAnotherWindowHearsItsMovesAndTakesTheKeysThere) {
  const w32::HWND first = host(50, 50, 560, 400);
  const w32::HWND left = container(first, 20, 30, 500, 300);
  const w32::HWND second = host(650, 80, 560, 400);
  const w32::HWND right = container(second, 20, 30, 500, 300);
  auto controller = create_view(left);
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(std::string(kSelectPage) +
                           "<input id=f style='position:fixed;left:40px;top:150px;width:300px;height:30px'>"),
            S_OK);
  ASSERT_TRUE(reads(*view, "document.getElementById('f') ? 'ready' : 'loading'", "\"ready\""));
  ::Display* dpy = xlib(*display);
  const unsigned long browser_pid = *view->get_BrowserProcessId();
  const auto adopted = system->query_tree(left);
  ASSERT_EQ(adopted.size(), 1u);

  ASSERT_EQ(controller->put_ParentWindow(right), S_OK);
  display->sync();
  EXPECT_TRUE(system->query_tree(left).empty());
  EXPECT_EQ(system->query_tree(right), adopted);
  ASSERT_TRUE(system->SetWindowPos(second, w32::kNoWindow, 700, 300, 0, 0, w32::SWP_NOSIZE | w32::SWP_NOZORDER));
  display->sync();
  pause(300ms);
  expect_in_place(*this, *view, right, browser_pid, "after its new window moved");

  std::vector<std::uint32_t> pressed;
  ASSERT_EQ(chromium::set_accelerator_keys(*controller, {KeyChord{'T', true}}), S_OK);
  ASSERT_TRUE(controller->add_AcceleratorKeyPressed([&](Controller&, AcceleratorKeyPressedEventArgs& args) {
    pressed.push_back(*args.get_VirtualKey());
    return args.put_Handled(true);
  }));
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy, static_cast<unsigned long>(right), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  click_at(dpy, {x + 100, y + 165});
  pause(300ms);
  // The pointer leaves the view: the keys follow the focus, not the pointer.
  XTestFakeMotionEvent(dpy, -1, 1590, 990, CurrentTime);
  XFlush(dpy);
  pause(100ms);
  type_keys(dpy, "abc");
  EXPECT_TRUE(reads(*view, "document.getElementById('f').value", "\"abc\""));
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_t), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_t), False, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), False, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(wait([&] { return !pressed.empty(); }, 5s));
  EXPECT_EQ(pressed, (std::vector<std::uint32_t>{'T'}));
  // Control let go before the swallowed key: the grab takes its release, and the page that saw it pressed hears it
  // let go all the same.
  ASSERT_TRUE(reads(*view,
                    "(() => { window.ups = []; addEventListener('keyup', (e) => ups.push(e.key + ':' + e.ctrlKey)); "
                    "return 'ready'; })()",
                    "\"ready\""));
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_t), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), False, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_t), False, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(wait([&] { return pressed.size() == 2; }, 5s));
  EXPECT_TRUE(reads(*view, "ups.join(' ')", "\"Control:false\""));

  // The window left behind takes the focus when clicked, and the view no longer has the keys.
  click_at(dpy, centre_of(dpy, static_cast<unsigned long>(left)));
  pause(300ms);
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focused, &revert);
  const auto focused_window = static_cast<w32::HWND>(focused);
  EXPECT_TRUE(focused_window == first || system->IsChild(first, focused_window)) << focused;
  type_keys(dpy, "x");
  pause(300ms);
  EXPECT_EQ(evaluate(*view, "document.getElementById('f').value"), "\"abc\"");
  EXPECT_EQ(controller->Close(), S_OK);
}

struct RealOverlayView : RealView {
  void SetUp() override {
    overlay_views = true;
    RealView::SetUp();
  }
};

TEST_F(RealOverlayView, AnOverlayViewStaysOverItsContainerAndItsSelectListOpensInPlace) {
  const w32::HWND top = host(100, 80, 600, 400);
  const w32::HWND box = container(top, 20, 30, 500, 300);
  auto controller = create_view(box);
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(kSelectPage), S_OK);
  ASSERT_TRUE(reads(*view, "document.getElementById('s') ? 'ready' : 'loading'", "\"ready\""));
  // Nothing is adopted into the container.
  EXPECT_TRUE(system->query_tree(box).empty());
  EXPECT_TRUE(reads(*view, "innerWidth + 'x' + innerHeight", "\"500x300\""));
  const unsigned long browser_pid = *view->get_BrowserProcessId();
  expect_in_place(*this, *view, box, browser_pid, "where the view was made");
  ASSERT_TRUE(system->SetWindowPos(top, w32::kNoWindow, 400, 300, 0, 0, w32::SWP_NOSIZE | w32::SWP_NOZORDER));
  display->sync();
  pause(500ms);
  expect_in_place(*this, *view, box, browser_pid, "after the host moved");
  // Hidden, its page is hidden; shown, visible again.
  ASSERT_EQ(controller->put_IsVisible(false), S_OK);
  EXPECT_TRUE(reads(*view, "document.visibilityState", "\"hidden\""));
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);
  EXPECT_TRUE(reads(*view, "document.visibilityState", "\"visible\""));
  EXPECT_EQ(controller->Close(), S_OK);
}

// ---------------------------------------------------------------------------------------------------------------
// A host that dies: the views' windows are in its save set, so the X server hands them back to the root instead of
// destroying them with its containers while their pages live on; the browser then reads the end of its pipe and
// ends, and none of its windows is left.

// A helper process that hosts one view in a container of its own windows, prints its browser's pid and the adopted
// window, and waits to be killed.
const bool view_host_helper_started = [] {
  const char* folder = std::getenv("NOMVEL_VIEW_HOST_HELPER");
  if (folder == nullptr) return false;
  auto loop = std::move(*PollLoop::create());
  auto display = w32::X11Display::open(*loop);
  if (!display) ::_exit(2);
  w32::WindowSystem system(*loop, **display);
  real_view::windows = &system;
  system.RegisterClassW(w32::WNDCLASSW{real_view::container_proc, u"NomvelViewHost"});
  const w32::HWND top =
      system.CreateWindowExW(0, u"NomvelViewHost", u"", w32::WS_VISIBLE, 0, 0, 400, 300, w32::kNoWindow);
  const w32::HWND container = system.CreateWindowExW(
      0, u"NomvelViewHost", u"", w32::WS_CHILD | w32::WS_VISIBLE | w32::WS_CLIPCHILDREN, 0, 0, 400, 300, top);
  chromium::LoaderOptions options;
  options.display = display->get();
  auto loader = chromium::make_loader(*loop, options);
  const auto within = [&](WaitCondition ready) { return loop->run_until(ready, loop->clock().now() + 60s); };
  std::shared_ptr<Environment> environment;
  loader->CreateCoreWebView2EnvironmentWithOptions("", std::string(folder) + "/profile", EnvironmentOptions{},
                                                   [&](Hr, std::shared_ptr<Environment> made) {
                                                     environment = std::move(made);
                                                   });
  if (!within([&] { return environment != nullptr; })) ::_exit(3);
  (*display)->sync();
  std::shared_ptr<Controller> controller;
  (void)environment->CreateCoreWebView2Controller(container, [&](Hr, std::shared_ptr<Controller> made) {
    controller = std::move(made);
  });
  if (!within([&] { return controller != nullptr; })) ::_exit(4);
  const auto children = system.query_tree(container);
  const auto infos = (*environment->as_Environment8())->GetProcessInfos();
  if (children.size() != 1 || !infos || infos->empty()) ::_exit(5);
  std::printf("%d %lu\n", static_cast<int>(infos->front().process_id), static_cast<unsigned long>(children.front()));
  std::fflush(stdout);
  ::pause();
  ::_exit(0);
}();

bool process_alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST(ViewHostX11, AKilledHostsViewWindowLeavesItsWindowsAndItsBrowserEndsWithoutOrphans) {
  if (!x11_session::ready()) GTEST_SKIP() << "no X session";
  if (!fs::exists(cdp::kBrowserBinary)) {
    if (std::getenv("CI") != nullptr) FAIL() << "the browser is not installed";
    GTEST_SKIP() << "no browser";
  }
  const fs::path folder = fs::temp_directory_path() / ("nomvel-view-host-" + std::to_string(::getpid()));
  const auto [helper, output] = x11_session::start_helper("NOMVEL_VIEW_HOST_HELPER", folder.string());
  ASSERT_GT(helper, 0);
  std::FILE* from_helper = ::fdopen(output, "r");
  int browser_pid = 0;
  unsigned long adopted = 0;
  const int read = std::fscanf(from_helper, "%d %lu", &browser_pid, &adopted);
  std::fclose(from_helper);
  if (read != 2) {
    ::kill(helper, SIGKILL);
    int status = 0;
    ::waitpid(helper, &status, 0);
    // The helper's exit code says which step it stopped at.
    FAIL() << "the helper hosted no view: "
           << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status)));
  }
  ::Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  // The windows asked about may be gone by then: an error is an answer here, not the end of the process.
  const auto previous = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  const auto parent_of = [&](unsigned long window) -> std::optional<unsigned long> {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, window, &root, &parent, &children, &count) == 0) return std::nullopt;
    if (children != nullptr) XFree(children);
    return parent;
  };
  const unsigned long root = DefaultRootWindow(dpy);
  ASSERT_TRUE(parent_of(adopted).has_value());
  EXPECT_NE(*parent_of(adopted), root);  // in the helper's container
  // The window's own structure events tell the two endings apart: handed out of the host's windows first (then
  // destroyed when its browser ends, which may come at once), or destroyed with the container. Where it lands
  // depends on the window manager: the server hands it to the nearest ancestor the host did not make, openbox's
  // frame, and openbox moves it on to the root unless the browser has already closed it. Polling its parent could
  // not tell the endings apart: a loaded machine may look only after the browser has ended.
  // A killed host moves nothing: a reparenting after the kill is the server's hand-back or comes after it.
  const unsigned long container = *parent_of(adopted);
  XSelectInput(dpy, adopted, StructureNotifyMask);
  XSync(dpy, False);
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  bool handed_out = false;
  bool destroyed = false;
  std::string seen;  // the window's events, for the failure message
  for (int i = 0; i < 2'000 && !handed_out && !destroyed; ++i) {
    while (!handed_out && !destroyed && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == ReparentNotify && event.xreparent.window == adopted) {
        handed_out = event.xreparent.parent != container;
        seen += " reparented to " + std::to_string(event.xreparent.parent);
      }
      if (event.type == DestroyNotify && event.xdestroywindow.window == adopted) {
        destroyed = true;
        seen += " destroyed";
      }
    }
    if (!handed_out && !destroyed) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(handed_out) << (destroyed ? "the view's window went with its host's container"
                                        : "the view's window never left its host's windows")
                          << " (container " << container << ":" << seen << ")";
  for (int i = 0; i < 500 && process_alive(browser_pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(browser_pid));
  // None of the browser's windows is left.
  bool left = true;
  for (int i = 0; i < 250 && left; ++i) {
    XSync(dpy, False);
    std::vector<unsigned long> everywhere;
    collect(dpy, root, 2, everywhere);
    left = std::ranges::count(everywhere, adopted) != 0;
    if (left) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(left) << "an orphaned window";
  XSetErrorHandler(previous);
  XCloseDisplay(dpy);
  fs::remove_all(folder);  // the browser's private home is inside it
}

}  // namespace view_lifecycle_x11_test
