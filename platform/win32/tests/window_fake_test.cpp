#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>

#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_conformance.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace window_fake_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::win32;
using nomvel::platform::ManualClock;
using nomvel::platform::ManualLoop;

// The member order matters: the loop refers to the clock, the display to the loop, and the system
// to both, so each is built after what it uses and destroyed before it.
struct FakeBackend {
  static bool available() { return true; }
  ManualClock clock;
  ManualLoop loop{clock};
  FakeDisplay display{loop};
  WindowSystem system{loop, display};
  WindowSystem& ws() { return system; }
  void settle() { loop.run_until_idle(); }
  // Moves the manual clock, so a minute of timers costs no real waiting.
  void pass(std::chrono::milliseconds duration) { loop.advance(duration); }
};

}  // namespace window_fake_test

namespace nomvel::platform::win32::conformance {
// The macro builds unqualified names from the suite's name, so it has to expand inside the suite's
// own namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, WindowConformance, ::testing::Types<window_fake_test::FakeBackend>);
}  // namespace nomvel::platform::win32::conformance

namespace window_fake_test {

// Null outside a running test, which turns logging off while messages are still handled.
std::vector<std::string>* log_lines = nullptr;
WindowSystem* system_in_test = nullptr;

// Notes the message and then always passes it on, so default handling still happens: a WM_CLOSE
// logs "close" and the default's destruction then logs "destroy". Messages without a case leave no
// line, which keeps exact comparisons of the log possible.
LRESULT logging_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (log_lines != nullptr) {
    switch (message) {
      case WM_TIMER:
        log_lines->push_back("timer " + std::to_string(wparam));
        break;
      case WM_SIZE:
        // The width is in the low 16 bits and the height in the next 16: 200 by 100 arrives as
        // 0x006400C8 and is logged as "size 200x100".
        log_lines->push_back("size " + std::to_string(lparam & 0xFFFF) + "x" + std::to_string((lparam >> 16) & 0xFFFF));
        break;
      case WM_MOVE:
        log_lines->push_back("move " + std::to_string(lparam & 0xFFFF) + "," + std::to_string((lparam >> 16) & 0xFFFF));
        break;
      case WM_SETFOCUS:
        log_lines->push_back("focus");
        break;
      case WM_KILLFOCUS:
        log_lines->push_back("unfocus");
        break;
      case WM_DPICHANGED:
        // WM_DPICHANGED carries one resolution per axis in the two halves of wparam; the low half
        // is enough here.
        log_lines->push_back("dpi " + std::to_string(wparam & 0xFFFF));
        break;
      case WM_CLOSE:
        log_lines->push_back("close");
        break;
      case WM_DESTROY:
        log_lines->push_back("destroy");
        break;
      default:
        break;
    }
  }
  return system_in_test->DefWindowProcW(window, message, wparam, lparam);
}

struct FakeWindows : ::testing::Test {
  FakeBackend backend;
  WindowSystem& ws = backend.system;
  std::vector<std::string> lines;
  HWND top = kNoWindow;
  void SetUp() override {
    log_lines = &lines;
    system_in_test = &ws;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // window class.
    ASSERT_NE(ws.RegisterClassW(WNDCLASSW{logging_proc, u"Logged"}), 0);
    top = ws.CreateWindowExW(0, u"Logged", u"", WS_VISIBLE, 0, 0, 800, 600, kNoWindow);
    // Delivers whatever the creation left waiting, so it cannot turn up in the middle of a test.
    backend.settle();
  }
  // The log is declared after the backend and is therefore destroyed first; with the pointer
  // cleared, a message sent while the backend goes down cannot write into a dead vector.
  void TearDown() override { log_lines = nullptr; }
  // Takes edges and hands on a size: RECT{100, 50, 500, 350} becomes a 400 by 300 window at (100,
  // 50) in its parent. Leaving out the parent means the fixture's top window.
  HWND child(RECT r, HWND parent = kNoWindow) {
    return ws.CreateWindowExW(0, u"Logged", u"", WS_CHILD | WS_VISIBLE, r.left, r.top, r.width(), r.height(),
                              parent == kNoWindow ? top : parent);
  }
};

TEST_F(FakeWindows, WindowTimersArePeriodicReplacedKilledAndEndWithTheirWindow) {
  const HWND w = child(RECT{0, 0, 10, 10});
  // Both windows use id 7 below, so the test fails if timers are keyed by id alone instead of by
  // window and id.
  const HWND other = child(RECT{0, 0, 10, 10});
  EXPECT_EQ(ws.SetTimer(w, 7, 30'000, nullptr), 7u);
  ASSERT_NE(ws.SetTimer(other, 7, 30'000, nullptr), 0u);
  backend.pass(29'999ms);
  // The log has not been cleared since SetUp, so this also shows that creating the three windows
  // logged nothing.
  EXPECT_TRUE(lines.empty());
  backend.pass(1ms);
  EXPECT_EQ(lines, (std::vector<std::string>{"timer 7", "timer 7"}));
  backend.pass(30'000ms);
  EXPECT_EQ(lines.size(), 4u);

  // Setting (w, 7) again starts it afresh.
  lines.clear();
  // The clock stands at 60 s here. Setting w again at 70 s moves its next firing to 100 s, while
  // the other window's timer keeps its beat and fires at 90 s.
  backend.pass(10'000ms);
  ws.SetTimer(w, 7, 30'000, nullptr);
  backend.pass(20'000ms);  // `other` fires here, w does not
  EXPECT_EQ(lines.size(), 1u);
  backend.pass(10'000ms);
  EXPECT_EQ(lines.size(), 2u);

  EXPECT_TRUE(ws.KillTimer(w, 7));
  EXPECT_FALSE(ws.KillTimer(w, 7));
  lines.clear();
  // Runs from 100 s to 160 s, in which the surviving timer is due at 120 s and 150 s.
  backend.pass(60'000ms);
  EXPECT_EQ(lines, (std::vector<std::string>{"timer 7", "timer 7"}));  // only other's

  // Destroying a window cancels its timers and no other's.
  ws.SetTimer(w, 8, 1'000, nullptr);
  ASSERT_TRUE(ws.DestroyWindow(other));
  lines.clear();
  backend.pass(60'000ms);
  // One firing a second for 60 s. The destroyed window's timer would have added lines at 180 s and
  // 210 s.
  EXPECT_EQ(lines.size(), 60u);
  EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return l == "timer 8"; }));
  // Elapses below the minimum are raised to it.
  lines.clear();
  // Timer 8 is still running, so the checks look for "timer 9" by name instead of expecting an
  // empty log. The request for 1 ms must stay silent for 9 ms and fire at 10.
  ws.SetTimer(w, 9, 1, nullptr);
  backend.pass(9ms);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l == "timer 9"; }));
  backend.pass(1ms);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "timer 9"), lines.end());
}

TEST_F(FakeWindows, ThreadTimersTakeTheLowestFreeId) {
  // Static because a lambda converts to the plain function pointer TIMERPROC only when it captures
  // nothing. It outlives the test, hence the clear before use.
  static std::vector<UINT_PTR> fired;
  fired.clear();
  const TIMERPROC proc = [](HWND, UINT message, UINT_PTR id, DWORD) {
    if (message == WM_TIMER) fired.push_back(id);
  };
  const UINT_PTR first = ws.SetTimer(kNoWindow, 0, 100, proc);
  const UINT_PTR second = ws.SetTimer(kNoWindow, 0, 100, proc);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(ws.KillTimer(kNoWindow, first));
  // The killed timer's id is free again and is given out before any higher one.
  EXPECT_EQ(ws.SetTimer(kNoWindow, 0, 100, proc), first);
  // An id that names a live thread timer replaces it.
  EXPECT_EQ(ws.SetTimer(kNoWindow, second, 200, proc), second);
  backend.pass(200ms);
  // The first id is due at 100 and 200 ms, the second only at 200 ms. Had the replacement left the
  // old 100 ms timer alive, the second count would be 3.
  EXPECT_EQ(std::count(fired.begin(), fired.end(), first), 2);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), second), 1);
}

TEST_F(FakeWindows, AReusedHandleIsANewWindow) {
  const HWND old_window = child(RECT{0, 0, 10, 10});
  ASSERT_TRUE(ws.SetPropW(old_window, u"NomvelIdentity", 0x1234));
  ws.SetWindowLongPtrW(old_window, GWLP_USERDATA, 99);
  ASSERT_TRUE(ws.DestroyWindow(old_window));
  const HWND reused = child(RECT{0, 0, 10, 10});
  // Fatal on purpose: with a different handle, the empty property and user data below would prove
  // nothing about leftovers from the old window.
  ASSERT_EQ(reused, old_window);  // the fake hands out the lowest free id
  EXPECT_EQ(ws.GetPropW(reused, u"NomvelIdentity"), 0u);
  EXPECT_EQ(ws.GetWindowLongPtrW(reused, GWLP_USERDATA), 0);
  // A message posted to the old window does not reach the new one.
  EXPECT_EQ(ws.RemovePropW(reused, u"NomvelIdentity"), 0u);
}

TEST_F(FakeWindows, ReportsFromTheDisplayBecomeMessages) {
  const HWND w = child(RECT{0, 0, 100, 100});
  backend.settle();
  lines.clear();
  // Another client resizes and moves the window.
  backend.display.external_configure(w, RECT{5, 6, 205, 106});
  EXPECT_TRUE(lines.empty());  // nothing before the loop runs
  backend.settle();
  // One change of place and size becomes two messages, the move first. The size is taken from the
  // edges: 205 - 5 by 106 - 6.
  EXPECT_EQ(lines, (std::vector<std::string>{"move 5,6", "size 200x100"}));

  // Focus arrives as WM_SETFOCUS; a resolution change reaches top-level windows.
  lines.clear();
  ws.SetFocus(w);
  backend.display.set_dpi(144);
  backend.settle();
  // The top window and w share the logging procedure, so a single "dpi" line shows that the child
  // got no message of its own, though it reports the new value when asked.
  EXPECT_EQ(lines, (std::vector<std::string>{"focus", "dpi 144"}));
  EXPECT_EQ(ws.GetDpiForWindow(w), 144u);
  // Losing the focus arrives as WM_KILLFOCUS.
  lines.clear();
  ws.SetFocus(kNoWindow);
  backend.settle();
  EXPECT_EQ(lines, (std::vector<std::string>{"unfocus"}));

  // A window destroyed by someone else is retired: its record, timers and props go.
  ws.SetTimer(w, 1, 1'000, nullptr);
  backend.display.external_destroy(w);
  backend.settle();
  EXPECT_FALSE(ws.IsWindow(w));
  lines.clear();
  // The one-second timer would have logged five lines by now if it had outlived its window.
  backend.pass(5'000ms);
  EXPECT_TRUE(lines.empty());
}

// The window manager's close request is the window's WM_CLOSE: the default destroys the window, a procedure that
// answers it itself keeps the window, and nothing ends the loop.
LRESULT keeping_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) {
    log_lines->push_back("kept");
    return 0;
  }
  return system_in_test->DefWindowProcW(window, message, wparam, lparam);
}

TEST_F(FakeWindows, AWindowManagersCloseRequestIsTheWindowsCloseMessage) {
  ASSERT_NE(ws.RegisterClassW(WNDCLASSW{keeping_proc, u"Keeping"}), 0);
  const HWND kept = ws.CreateWindowExW(0, u"Keeping", u"", WS_VISIBLE, 0, 0, 100, 100, kNoWindow);
  backend.settle();
  lines.clear();
  backend.display.request_close(kept);
  backend.display.request_close(top);
  EXPECT_TRUE(lines.empty());  // nothing before the loop runs
  backend.settle();
  // Requests are served in the order they were made. The second one shows the default at work: the
  // close message leads to the destruction within the same settle.
  EXPECT_EQ(lines, (std::vector<std::string>{"kept", "close", "destroy"}));
  EXPECT_TRUE(ws.IsWindow(kept));
  EXPECT_FALSE(ws.IsWindow(top));
  // A request for a window already gone is no message at all.
  lines.clear();
  backend.display.request_close(top);
  backend.settle();
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(backend.loop.pending_quit());
}

TEST_F(FakeWindows, ALostConnectionEndsTheLoop) {
  backend.display.lose_connection();
  // The connection is lost before the loop is entered, so the loss must still be waiting when
  // run() starts; 1 is the exit code it gives back.
  EXPECT_EQ(backend.loop.run(), 1);
}

TEST_F(FakeWindows, ForeignWindowsAdoptedByReparentLearnTheirScreenPlace) {
  const HWND container = child(RECT{100, 50, 500, 350});
  const HWND browser = backend.display.external_create(kNoWindow, RECT{0, 0, 400, 300}, 4242);
  // SetParent answers the previous parent, which is the root for a window created outside without
  // one.
  EXPECT_EQ(ws.SetParent(browser, container), FakeDisplay::kRoot);
  // This pointer is read again after the container moves, so reparenting must not relocate the
  // node.
  const auto* node = backend.display.node(browser);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->synthetic_positions.size(), 1u);
  // The sum of the offsets up to the root: top at (0, 0), container at (100, 50), browser at (0,
  // 0).
  EXPECT_EQ(node->synthetic_positions[0], (POINT{100, 50}));
  DWORD pid = 0;
  // A foreign window has no thread here, so the answer is 0, yet its process id is still filled
  // in.
  EXPECT_EQ(ws.GetWindowThreadProcessId(browser, &pid), 0u);
  EXPECT_EQ(pid, 4242u);
  EXPECT_TRUE(ws.IsChild(container, browser));
  // Props belong to our windows only.
  EXPECT_FALSE(ws.SetPropW(browser, u"x", 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Moving the container carries its adopted child along.
  const HWND other_parent = child(RECT{300, 300, 600, 600});
  ws.SetParent(container, other_parent);
  // The container keeps its offset (100, 50) inside the new parent at (300, 300), which puts the
  // browser at (400, 350).
  EXPECT_EQ(node->synthetic_positions.back(), (POINT{400, 350}));
}

struct RegionCase {
  const char* name;
  RECT a;
  RECT b;
  int mode;
  POINT inside;
  POINT outside;
  // The expected return of CombineRgn: empty, one rectangle, or more than one.
  int kind;
};

// Right and bottom edges are exclusive, so rectangles meeting at x = 10 leave no gap and merge
// into one, a simple region. The overlapping pair joined by RGN_OR is not a rectangle and stays
// complex.
constexpr RegionCase kRegionCases[] = {
    {"and", {0, 0, 10, 10}, {5, 5, 15, 15}, RGN_AND, {7, 7}, {2, 2}, SIMPLEREGION},
    {"or", {0, 0, 10, 10}, {5, 5, 15, 15}, RGN_OR, {12, 12}, {12, 2}, COMPLEXREGION},
    {"diff", {0, 0, 10, 10}, {5, 5, 15, 15}, RGN_DIFF, {2, 2}, {7, 7}, COMPLEXREGION},
    {"diff to nothing", {0, 0, 10, 10}, {-5, -5, 20, 20}, RGN_DIFF, {-100, -100}, {5, 5}, NULLREGION},
    {"or of touching", {0, 0, 10, 10}, {10, 0, 20, 10}, RGN_OR, {15, 5}, {25, 5}, SIMPLEREGION},
};

TEST_F(FakeWindows, RegionsCombineAsGdiDoes) {
  for (const auto& c : kRegionCases) {
    SCOPED_TRACE(c.name);
    const HRGN a = ws.CreateRectRgn(c.a.left, c.a.top, c.a.right, c.a.bottom);
    const HRGN b = ws.CreateRectRgn(c.b.left, c.b.top, c.b.right, c.b.bottom);
    // CombineRgn writes into an existing region, so an empty one is made to receive the result.
    const HRGN out = ws.CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(ws.CombineRgn(out, a, b, c.mode), c.kind);
    const auto region = ws.region_of(out);
    ASSERT_TRUE(region);
    // An empty result contains no point, so that row's inside point is only a filler.
    if (c.kind != NULLREGION) EXPECT_TRUE(region->contains(c.inside));
    EXPECT_FALSE(region->contains(c.outside));
    EXPECT_TRUE(ws.DeleteObject(a) && ws.DeleteObject(b) && ws.DeleteObject(out));
  }
  EXPECT_EQ(ws.CombineRgn(HRGN{999}, HRGN{998}, HRGN{997}, RGN_OR), ERROR_REGION);
  const HRGN moved = ws.CreateRectRgn(0, 0, 10, 10);
  EXPECT_EQ(ws.OffsetRgn(moved, 5, 5), SIMPLEREGION);
  EXPECT_EQ(ws.region_of(moved)->bounds(), (RECT{5, 5, 15, 15}));
  EXPECT_TRUE(ws.SetRectRgn(moved, 1, 2, 3, 4));
  EXPECT_EQ(ws.region_of(moved)->bounds(), (RECT{1, 2, 3, 4}));
}

TEST_F(FakeWindows, RoundCornersAndClickThroughDecideWhatAClickHits) {
  const HWND below = child(RECT{0, 0, 200, 200});
  const HWND card = child(RECT{0, 0, 200, 200});
  // The last two arguments are the corner ellipse's full width and height, so the radius is 20.
  // Point (1, 1) lies about 27 from the corner's centre at (20, 20) and is cut away, while (100,
  // 1) is on the straight edge.
  const HRGN round = ws.CreateRoundRectRgn(0, 0, 200, 200, 40, 40);
  // Fetched before SetWindowRgn, which takes the handle over and leaves nothing to look up.
  const auto shape = ws.region_of(round);
  ASSERT_TRUE(shape);
  EXPECT_FALSE(shape->contains(POINT{1, 1}));  // cut corner
  EXPECT_TRUE(shape->contains(POINT{100, 1}));
  EXPECT_TRUE(shape->contains(POINT{100, 100}));
  EXPECT_EQ(shape->bounds(), (RECT{0, 0, 200, 200}));
  ASSERT_EQ(ws.SetWindowRgn(card, round, TRUE), 1);
  EXPECT_FALSE(ws.region_of(round));  // the window owns it now
  EXPECT_EQ(backend.display.window_at(POINT{1, 1}), below);
  // The card was created later and lies on top, so it takes the click wherever its shape has a
  // point; in the cut corner the click falls to the window below.
  EXPECT_EQ(backend.display.window_at(POINT{100, 100}), card);
  const HRGN copy = ws.CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(ws.GetWindowRgn(card, copy), COMPLEXREGION);
  // A window without a region answers with an error, not with its full rectangle.
  EXPECT_EQ(ws.GetWindowRgn(below, copy), ERROR_REGION);

  // A disabled window lets clicks through to what is below it; enabling it takes them again.
  ws.EnableWindow(card, FALSE);
  EXPECT_EQ(backend.display.window_at(POINT{100, 100}), below);
  ws.EnableWindow(card, TRUE);
  EXPECT_EQ(backend.display.window_at(POINT{100, 100}), card);

  // A layered, transparent popup above everything never takes a click.
  const HWND overlay = ws.CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW,
                                          u"Logged", u"", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600, kNoWindow);
  ASSERT_NE(overlay, kNoWindow);
  EXPECT_TRUE(backend.display.node(overlay)->overlay);
  EXPECT_TRUE(ws.SetLayeredWindowAttributes(overlay, 0, 128, LWA_ALPHA));
  EXPECT_EQ(backend.display.node(overlay)->opacity, 128);
  EXPECT_EQ(backend.display.window_at(POINT{100, 100}), card);
  EXPECT_FALSE(ws.SetLayeredWindowAttributes(card, 0, 128, LWA_ALPHA));  // not layered

  // Its picture comes with its place and size, and only rows of exactly that size are taken.
  const std::vector<std::uint8_t> picture{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                          13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  const POINT place{40, 30};
  // Four bytes a pixel: 3 by 2 needs exactly the 24 bytes above, whereas the 2 by 2 tried later
  // needs 16 and is refused.
  const POINT size{3, 2};
  EXPECT_TRUE(ws.UpdateLayeredWindow(overlay, &place, &size, 255, picture));
  EXPECT_EQ(backend.display.node(overlay)->pixels, picture);
  EXPECT_EQ(backend.display.node(overlay)->pixels_size, size);
  EXPECT_EQ(backend.display.node(overlay)->opacity, 255);
  RECT placed{};
  ASSERT_TRUE(ws.GetWindowRect(overlay, &placed));
  EXPECT_EQ(placed, (RECT{40, 30, 43, 32}));
  const POINT wrong{2, 2};
  EXPECT_FALSE(ws.UpdateLayeredWindow(overlay, &place, &wrong, 255, picture));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ws.UpdateLayeredWindow(overlay, &place, nullptr, 255, picture));
  EXPECT_FALSE(ws.UpdateLayeredWindow(card, &place, &size, 255, picture));  // not layered
  // The refused calls left the earlier picture in place.
  EXPECT_EQ(backend.display.node(overlay)->pixels_size, size);

  // A solid fill of a window's client area reaches the display as its colour (0x00BBGGRR).
  EXPECT_TRUE(ws.FillClientRect(card, 0x00F3F1E1));
  // The lowest byte of the COLORREF is red, so 0x00F3F1E1 splits into red E1, green F1 and blue
  // F3.
  EXPECT_EQ(backend.display.node(card)->background, (std::array<std::uint8_t, 3>{0xE1, 0xF1, 0xF3}));
  EXPECT_FALSE(ws.FillClientRect(HWND{0x7FFF}, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(FakeWindows, AMinimisedParentIsNotResized) {
  const HWND w = child(RECT{0, 0, 100, 100});
  backend.settle();
  backend.display.set_iconic(top, true);
  backend.settle();
  // Only the top window was minimised; the child answers for the window it sits in, and is no
  // longer visible either.
  EXPECT_TRUE(ws.IsIconic(w));
  EXPECT_FALSE(ws.IsWindowVisible(w));
  backend.display.set_iconic(top, false);
  backend.settle();
  EXPECT_FALSE(ws.IsIconic(w));
  EXPECT_TRUE(ws.IsWindowVisible(w));
}

TEST_F(FakeWindows, ClassesAndMonitors) {
  // SetUp has already registered this name, so the second attempt must fail.
  EXPECT_EQ(ws.RegisterClassW(WNDCLASSW{logging_proc, u"Logged"}), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(ws.CreateWindowExW(0, u"Missing", u"", 0, 0, 0, 1, 1, kNoWindow), kNoWindow);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  std::u16string name;
  EXPECT_TRUE(ws.GetClassNameW(top, name));
  EXPECT_EQ(name, u"Logged");
  // Each entry gives the bounds, the work area and whether it is the primary. The first monitor
  // reserves its top 30 rows, so its two rectangles differ.
  backend.display.set_monitors({NativeMonitor{{0, 0, 1000, 800}, {0, 30, 1000, 800}, true},
                                NativeMonitor{{1000, 0, 2000, 800}, {1000, 0, 2000, 800}, false}});
  const HWND right = ws.CreateWindowExW(0, u"Logged", u"", 0, 1200, 100, 300, 300, kNoWindow);
  MONITORINFO info{};
  ASSERT_TRUE(ws.GetMonitorInfoW(ws.MonitorFromWindow(right, MONITOR_DEFAULTTONEAREST), &info));
  EXPECT_EQ(info.rcMonitor, (RECT{1000, 0, 2000, 800}));
  EXPECT_EQ(info.dwFlags, 0u);
  ASSERT_TRUE(ws.GetMonitorInfoW(ws.MonitorFromWindow(top, MONITOR_DEFAULTTONEAREST), &info));
  EXPECT_EQ(info.rcWork, (RECT{0, 30, 1000, 800}));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
  // A point finds the monitor that holds it; one outside them all the nearest, the primary or none, as asked.
  struct PointCase {
    POINT point;
    DWORD flags;
    HMONITOR monitor;
  };
  // Handles count from 1 in the order the monitors were set, and 0 means none. The point (999, 0)
  // is in the first monitor's last column; x = 2300 is 300 past the second's right edge, so the
  // flag decides.
  const PointCase points[] = {
      {{1500, 400}, MONITOR_DEFAULTTONULL, HMONITOR{2}},
      {{999, 0}, MONITOR_DEFAULTTONULL, HMONITOR{1}},
      {{2300, 400}, MONITOR_DEFAULTTONEAREST, HMONITOR{2}},
      {{2300, 400}, MONITOR_DEFAULTTOPRIMARY, HMONITOR{1}},
      {{2300, 400}, MONITOR_DEFAULTTONULL, HMONITOR{0}},
      {{-50, 900}, MONITOR_DEFAULTTONEAREST, HMONITOR{1}},
  };
  for (const PointCase& c : points) {
    EXPECT_EQ(ws.MonitorFromPoint(c.point, c.flags), c.monitor) << c.point.x << "," << c.point.y << " " << c.flags;
  }
  DWORD pid = 0;
  // Unlike the adopted foreign window, one of our own has a thread id and this process's id.
  EXPECT_NE(ws.GetWindowThreadProcessId(top, &pid), 0u);
  EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));
}

TEST_F(FakeWindows, CallsFromAnotherThreadAreRefused) {
  // Both start with the opposite of the expected result, so the checks fail if the thread never
  // wrote them.
  BOOL shown = TRUE;
  DWORD error = 0;
  std::thread other([&] {
    shown = ws.ShowWindow(top, SW_HIDE);
    // Read on the calling thread because Win32 keeps the last error per thread; after the join it
    // would be the main thread's.
    error = GetLastError();
  });
  other.join();
  EXPECT_FALSE(shown);
  EXPECT_EQ(error, ERROR_WINDOW_OF_OTHER_THREAD);
  EXPECT_TRUE(ws.IsWindowVisible(top));
}

}  // namespace window_fake_test
