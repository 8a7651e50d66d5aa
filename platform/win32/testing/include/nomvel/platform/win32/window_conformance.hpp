/*
 * Builds a typed GoogleTest suite that runs the same window scenarios against whichever backend
 * type a test binary instantiates it with. For each test the fixture creates a backend and one
 * visible top-level window, and the scenarios then hang child windows under it. Window procedures
 * here are plain functions without captures, so they reach the running test through
 * namespace-level pointers that SetUp fills and TearDown clears. Tests in one process must
 * therefore run one after another. A scenario checks what a call does synchronously first, then
 * lets the backend catch up and checks that late reports change nothing.
 */
#pragma once
// The window scenarios every native display must pass: the in-memory fake in every build, the X server in the X
// session binary. A backend provides the loop, the display and the window system, and two ways to let time pass:
// `settle()` serves what the display has to report now, `pass(ms)` lets that much time go by (virtual or real).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::platform::win32::conformance {

// The scenario's window system and trace, for the plain function pointers a window procedure is.
inline WindowSystem* current = nullptr;
// Null means nothing is recorded. Between SetUp and TearDown it points at the fixture's `events`.
inline std::vector<std::string>* trace = nullptr;
// Set by the WM_NCDESTROY of any window of the test class, not one particular window, so a
// scenario that destroys two windows has to reset it in between.
inline std::atomic<bool> destroyed_seen{false};
inline std::atomic<int> posts_after_destroy{0};

inline std::string message_name(UINT message) {
  switch (message) {
    case WM_DESTROY:
      return "WM_DESTROY";
    case WM_NCDESTROY:
      return "WM_NCDESTROY";
    case WM_USER:
      return "WM_USER";
    case WM_SIZE:
      return "WM_SIZE";
    default:
      return std::to_string(message);
  }
}

// End of each subclass chain, so its trace entry comes after those of the subclasses. It
// dereferences `current`, which must stay set for as long as a window can still receive messages.
inline LRESULT class_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_USER + 1 && destroyed_seen) ++posts_after_destroy;
  if (message == WM_NCDESTROY) destroyed_seen = true;
  // Only these three messages are traced. Sizing, focus and other traffic differs between displays
  // and would upset the exact comparisons of the trace.
  if (trace != nullptr && (message == WM_USER || message == WM_DESTROY || message == WM_NCDESTROY)) {
    trace->push_back("class:" + message_name(message));
  }
  return current->DefWindowProcW(window, message, wparam, lparam);
}

// Records before passing the message on, so the trace lists the chain from the outside in. The id
// goes into the entry: id 1124 and WM_USER give "1124:WM_USER".
inline LRESULT subclass_1124(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR) {
  if (trace != nullptr && (message == WM_USER || message == WM_DESTROY || message == WM_NCDESTROY)) {
    trace->push_back(std::to_string(id) + ":" + message_name(message));
  }
  return current->DefSubclassProc(window, message, wparam, lparam);
}

inline LRESULT subclass_1126(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR) {
  if (trace != nullptr && (message == WM_USER || message == WM_DESTROY || message == WM_NCDESTROY)) {
    trace->push_back(std::to_string(id) + ":" + message_name(message));
  }
  return current->DefSubclassProc(window, message, wparam, lparam);
}

// Backend needs a static `available()`, a default constructor, `ws()`, `settle()` and `pass()`.
template <class Backend>
class WindowConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once with `backend` still null. TearDown runs all the same, which
    // is why it tests the pointer.
    if (!Backend::available()) GTEST_SKIP() << "no display for this backend";
    backend = std::make_unique<Backend>();
    // Must be set before the first window is created, because creation can already send messages
    // to `class_proc`.
    current = &backend->ws();
    trace = &events;
    // The teardown of an earlier test destroys windows and leaves this flag true.
    destroyed_seen = false;
    posts_after_destroy = 0;
    ASSERT_NE(ws().RegisterClassW(WNDCLASSW{class_proc, u"NomvelTestWindow"}), 0);
    top = ws().CreateWindowExW(0, u"NomvelTestWindow", u"", WS_VISIBLE, 0, 0, 400, 300, kNoWindow);
    ASSERT_NE(top, kNoWindow);
    ASSERT_TRUE(wait_until_visible(top));
  }
  void TearDown() override {
    // Cleared first, so the destruction below adds nothing to `events`.
    trace = nullptr;
    if (backend) {
      for (HWND window : owned) {
        // Scenarios destroy some of their windows themselves, and those handles are skipped here.
        if (ws().IsWindow(window)) ws().DestroyWindow(window);
      }
      if (ws().IsWindow(top)) ws().DestroyWindow(top);
      // Runs while `current` is still set, since messages delivered now still end in `class_proc`.
      backend->settle();
    }
    current = nullptr;
  }

  WindowSystem& ws() { return backend->ws(); }
  // `r` holds edges relative to the parent, not a size: RECT{10, 10, 110, 60} gives a window at
  // (10, 10) that is 100 wide and 50 high. The handle is kept for TearDown.
  HWND child(HWND parent, RECT r, DWORD style = WS_CHILD | WS_VISIBLE) {
    const HWND window =
        ws().CreateWindowExW(0, u"NomvelTestWindow", u"", style, r.left, r.top, r.width(), r.height(), parent);
    owned.push_back(window);
    return window;
  }
  // A top-level window is shown once the window manager has framed and mapped it.
  bool wait_until_visible(HWND window) {
    // At most 500 rounds of 10 ms, so about five seconds of the backend's time. Settling comes
    // before the check, so a window that is already shown costs no wait.
    for (int i = 0; i < 500; ++i) {
      backend->settle();
      if (ws().IsWindowVisible(window)) return true;
      backend->pass(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<Backend> backend;
  std::vector<std::string> events;
  std::vector<HWND> owned;
  HWND top = kNoWindow;
};

// In a typed test the fixture is a dependent base class, so the scenarios reach its members
// through `this->`.
TYPED_TEST_SUITE_P(WindowConformance);

TYPED_TEST_P(WindowConformance, TheSubclassChainRunsLastInstalledFirst) {
  auto& ws = this->ws();
  const HWND w = this->child(this->top, RECT{0, 0, 50, 50});
  ASSERT_TRUE(ws.SetWindowSubclass(w, subclass_1124, 1124, 0));
  ASSERT_TRUE(ws.SetWindowSubclass(w, subclass_1126, 1126, 0));
  ws.SendMessageW(w, WM_USER, 0, 0);
  EXPECT_EQ(this->events, (std::vector<std::string>{"1126:WM_USER", "1124:WM_USER", "class:WM_USER"}));

  this->events.clear();
  ASSERT_TRUE(ws.RemoveWindowSubclass(w, subclass_1124, 1124));
  // The same function and id can be removed only once; the second attempt has to report failure.
  EXPECT_FALSE(ws.RemoveWindowSubclass(w, subclass_1124, 1124));
  DWORD_PTR ref = 7;
  EXPECT_FALSE(ws.GetWindowSubclass(w, subclass_1124, 1124, &ref));
  EXPECT_TRUE(ws.GetWindowSubclass(w, subclass_1126, 1126, &ref));
  ws.SendMessageW(w, WM_USER, 0, 0);
  EXPECT_EQ(this->events, (std::vector<std::string>{"1126:WM_USER", "class:WM_USER"}));

  this->events.clear();
  ASSERT_TRUE(ws.DestroyWindow(w));
  // Checked before any settle: both messages must have arrived inside DestroyWindow, each passing
  // through the whole chain before the next starts. The remaining subclass stays installed up to
  // WM_NCDESTROY.
  EXPECT_EQ(this->events, (std::vector<std::string>{"1126:WM_DESTROY", "class:WM_DESTROY", "1126:WM_NCDESTROY",
                                                    "class:WM_NCDESTROY"}));
  EXPECT_FALSE(ws.IsWindow(w));
  // Whatever the display reports about the destruction afterwards must not bring the handle back.
  this->backend->settle();
  EXPECT_FALSE(ws.IsWindow(w));
}

TYPED_TEST_P(WindowConformance, PostsRunInOrderUpToTheQuota) {
  auto& ws = this->ws();
  const HWND w = this->child(this->top, RECT{0, 0, 50, 50});
  std::atomic<DWORD> refused_with{0};
  // Posts from a second thread and is joined before the loop runs, so nothing is taken out of the
  // queue while it fills. An early refusal returns with `refused_with` still 0 and fails the check
  // below.
  std::thread poster([&] {
    for (std::size_t i = 0; i < kPostedMessageQuota; ++i) {
      if (!ws.PostMessageW(w, WM_USER + 2, i, 0)) return;
    }
    // The last error belongs to the calling thread, so it has to be read here and not after the
    // join.
    if (!ws.PostMessageW(w, WM_USER + 2, kPostedMessageQuota, 0)) refused_with = GetLastError();
  });
  poster.join();
  EXPECT_EQ(refused_with.load(), ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_EQ(ws.posted_messages(), kPostedMessageQuota);

  // A lambda used as a plain function pointer cannot capture, but it can use a static local. The
  // static points at this run's vector.
  static std::vector<WPARAM>* seen = nullptr;
  std::vector<WPARAM> order;
  seen = &order;
  ASSERT_TRUE(ws.SetWindowSubclass(
      w,
      [](HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) -> LRESULT {
        if (message == WM_USER + 2) seen->push_back(wparam);
        return current->DefSubclassProc(window, message, wparam, lparam);
      },
      1, 0));
  ASSERT_TRUE(ws.run_until([&] { return order.size() == kPostedMessageQuota; },
                           ws.loop().clock().now() + std::chrono::seconds(30)));
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(ws.posted_messages(), 0u);
  // Room again.
  EXPECT_TRUE(ws.PostMessageW(w, WM_USER + 2, 0, 0));
  // The window goes before `seen` is cleared, because its subclass would otherwise write through a
  // null pointer when the last post runs.
  ASSERT_TRUE(ws.DestroyWindow(w));
  seen = nullptr;
}

TYPED_TEST_P(WindowConformance, ADestroyedWindowNeverSeesItsPosts) {
  auto& ws = this->ws();
  const HWND w = this->child(this->top, RECT{0, 0, 50, 50});
  ASSERT_TRUE(ws.PostMessageW(w, WM_USER + 1, 0, 0));
  ASSERT_TRUE(ws.DestroyWindow(w));
  EXPECT_FALSE(ws.PostMessageW(w, WM_USER + 1, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  this->backend->settle();
  EXPECT_EQ(posts_after_destroy.load(), 0);
  // The post that was pending at destruction has to leave the count as well.
  EXPECT_EQ(ws.posted_messages(), 0u);

  // Eight threads post while the window is destroyed: each message runs once, or not at all, never after the end.
  destroyed_seen = false;
  // The first window's WM_NCDESTROY set the flag, so without the reset above each normal post to
  // `target` would count as late.
  const HWND target = this->child(this->top, RECT{0, 0, 50, 50});
  static std::set<std::pair<WPARAM, LPARAM>>* ran = nullptr;
  static int* duplicates = nullptr;
  std::set<std::pair<WPARAM, LPARAM>> ran_set;
  int duplicate_count = 0;
  ran = &ran_set;
  duplicates = &duplicate_count;
  ASSERT_TRUE(ws.SetWindowSubclass(
      target,
      [](HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) -> LRESULT {
        // Thread number and loop index together identify one post, so a pair that is already in
        // the set has run twice.
        if (message == WM_USER + 1 && !ran->emplace(wparam, lparam).second) ++*duplicates;
        return current->DefSubclassProc(window, message, wparam, lparam);
      },
      2, 0));
  // Holds the threads back until all eight exist, so that their posts overlap.
  std::atomic<bool> go{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 500; ++i) {
        if (ws.PostMessageW(target, WM_USER + 1, static_cast<WPARAM>(t), i)) ++accepted;
      }
    });
  }
  go = true;
  // The result is ignored on purpose: 200 of the 4000 possible posts only make it likely that the
  // threads are still posting when the window is destroyed. The checks hold either way.
  ws.run_until([&] { return ran_set.size() >= 200; }, ws.loop().clock().now() + std::chrono::seconds(10));
  ASSERT_TRUE(ws.DestroyWindow(target));
  // Joined only after the destruction, so posting and destroying can overlap, and before
  // `accepted` is read, so the number is final.
  for (auto& thread : threads) thread.join();
  this->backend->settle();
  EXPECT_EQ(duplicate_count, 0);
  EXPECT_EQ(posts_after_destroy.load(), 0);
  // Not equality: posts accepted but still queued at the destruction are dropped without running.
  EXPECT_LE(ran_set.size(), static_cast<std::size_t>(accepted.load()));
  EXPECT_EQ(ws.posted_messages(), 0u);
  ran = nullptr;
  duplicates = nullptr;
}

TYPED_TEST_P(WindowConformance, PumpedWaitsEndOnTheirConditionDeadlineOrQuit) {
  auto& ws = this->ws();
  auto& loop = ws.loop();
  std::atomic<bool> done{false};
  std::thread other([&] { loop.post([&] { done = true; }); });
  other.join();
  EXPECT_TRUE(ws.run_until([&] { return done.load(); }, loop.clock().now() + std::chrono::seconds(10)));

  const auto start = loop.clock().now();
  EXPECT_FALSE(ws.run_until([] { return false; }, start + std::chrono::milliseconds(50)));
  // Measured on the loop's own clock, so the check also holds where time is virtual.
  EXPECT_GE(loop.clock().now() - start, std::chrono::milliseconds(50));

  // The first task waits inside the loop, and that inner wait runs the second task, which quits.
  // The inner wait must end with false long before its ten seconds, and must leave the quit for
  // the outer `run()`, which returns 3.
  bool nested_ended = false;
  loop.post([&] {
    EXPECT_FALSE(ws.run_until([] { return false; }, loop.clock().now() + std::chrono::seconds(10)));
    nested_ended = true;
  });
  loop.post([&] { ws.PostQuitMessage(3); });
  EXPECT_EQ(loop.run(), 3);
  EXPECT_TRUE(nested_ended);
}

TYPED_TEST_P(WindowConformance, PlacementStackingFocusAndParents) {
  auto& ws = this->ws();
  const HWND a = this->child(this->top, RECT{10, 10, 110, 60});
  const HWND b = this->child(this->top, RECT{20, 20, 120, 70});
  this->backend->settle();
  RECT before{};
  ASSERT_TRUE(ws.GetWindowRect(a, &before));
  // The flags cancel position, size and stacking, so 500, 500, 5, 5 must have no effect.
  ASSERT_TRUE(ws.SetWindowPos(a, HWND_TOP, 500, 500, 5, 5, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER));
  this->backend->settle();
  RECT after{};
  ASSERT_TRUE(ws.GetWindowRect(a, &after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(ws.query_tree(this->top), (std::vector<HWND>{a, b}));

  ASSERT_TRUE(ws.SetWindowPos(b, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  this->backend->settle();
  // `query_tree` lists children from bottom to top, so the lowered window comes first. GetWindow
  // goes the other way: GW_CHILD gives the topmost child and GW_HWNDNEXT the one below it.
  EXPECT_EQ(ws.query_tree(this->top).front(), b);
  EXPECT_EQ(ws.GetWindow(this->top, GW_CHILD), a);
  EXPECT_EQ(ws.GetWindow(a, GW_HWNDNEXT), b);

  // Showing a window without activation leaves the focus where it is.
  const HWND c = this->child(this->top, RECT{30, 30, 80, 80}, WS_CHILD);
  // SetFocus returns the previous focus, which may be none, so success is read from a last error
  // cleared beforehand.
  SetLastError(0);
  ws.SetFocus(a);
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  this->backend->settle();
  ASSERT_EQ(ws.GetFocus(), a);
  // ShowWindow returns whether the window was visible before; `c` was created without WS_VISIBLE,
  // hence false.
  EXPECT_FALSE(ws.ShowWindow(c, SW_SHOWNA));
  this->backend->settle();
  EXPECT_TRUE(ws.IsWindowVisible(c));
  EXPECT_EQ(ws.GetFocus(), a);

  // A window keeps its place in its new parent.
  const HWND p2 = this->child(this->top, RECT{200, 100, 380, 280});
  const HWND moved = this->child(this->top, RECT{10, 20, 40, 40});
  this->backend->settle();
  EXPECT_EQ(ws.SetParent(moved, p2), this->top);
  this->backend->settle();
  EXPECT_EQ(ws.GetParent(moved), p2);
  POINT origin{};
  ASSERT_TRUE(ws.ClientToScreen(moved, &origin));
  POINT p2_origin{};
  ASSERT_TRUE(ws.ClientToScreen(p2, &p2_origin));
  // The offset (10, 20) from the old parent now counts from `p2`. Comparing two screen positions
  // keeps the test independent of where the top-level window was placed.
  EXPECT_EQ(origin, (POINT{p2_origin.x + 10, p2_origin.y + 20}));
  EXPECT_TRUE(ws.IsChild(this->top, moved));
  EXPECT_EQ(ws.GetAncestor(moved, GA_ROOT), ws.GetAncestor(this->top, GA_ROOT));
}

TYPED_TEST_P(WindowConformance, OurOwnPlacementSendsItsMessagesOnce) {
  auto& ws = this->ws();
  const HWND w = this->child(this->top, RECT{0, 0, 50, 50});
  static std::vector<LPARAM>* sizes = nullptr;
  std::vector<LPARAM> seen;
  sizes = &seen;
  ASSERT_TRUE(ws.SetWindowSubclass(
      w,
      [](HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) -> LRESULT {
        // WM_SIZE packs the height into the high 16 bits and the width into the low 16: 80 by 60
        // arrives as (60 << 16) | 80.
        if (message == WM_SIZE) sizes->push_back(lparam);
        return current->DefSubclassProc(window, message, wparam, lparam);
      },
      3, 0));
  ASSERT_TRUE(ws.SetWindowPos(w, HWND_TOP, 0, 0, 80, 60, SWP_NOMOVE | SWP_NOZORDER));
  ASSERT_TRUE(ws.SetWindowPos(w, HWND_TOP, 0, 0, 90, 70, SWP_NOMOVE | SWP_NOZORDER));
  // Before the display reports anything, the caller already saw both sizes, as on Windows.
  EXPECT_EQ(seen, (std::vector<LPARAM>{(60 << 16) | 80, (70 << 16) | 90}));
  this->backend->settle();
  this->backend->pass(std::chrono::milliseconds(20));
  // The display's own reports of the two sizes must not send WM_SIZE again, nor put the older 80
  // by 60 back.
  EXPECT_EQ(seen.size(), 2u);
  RECT client{};
  ASSERT_TRUE(ws.GetClientRect(w, &client));
  EXPECT_EQ(client, (RECT{0, 0, 90, 70}));
  sizes = nullptr;
}

TYPED_TEST_P(WindowConformance, CallsOnAGoneWindowFailWithALastError) {
  auto& ws = this->ws();
  const HWND w = this->child(this->top, RECT{0, 0, 50, 50});
  ASSERT_TRUE(ws.DestroyWindow(w));
  // Cleared so that the error checked next comes from SetWindowPos and not from an earlier call.
  SetLastError(0);
  EXPECT_FALSE(ws.SetWindowPos(w, HWND_TOP, 1, 1, 1, 1, SWP_NOZORDER));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(ws.DestroyWindow(w));
  EXPECT_FALSE(ws.ShowWindow(w, SW_SHOWNA));
  EXPECT_EQ(ws.SetParent(w, this->top), kNoWindow);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  RECT r{};
  EXPECT_FALSE(ws.GetClientRect(w, &r));
  // The process lives on and the window system still works.
  const HWND again = this->child(this->top, RECT{0, 0, 10, 10});
  EXPECT_TRUE(ws.IsWindow(again));
}

// GoogleTest needs each TYPED_TEST_P listed here by name; a new scenario has to be added to this
// list too.
REGISTER_TYPED_TEST_SUITE_P(WindowConformance, TheSubclassChainRunsLastInstalledFirst, PostsRunInOrderUpToTheQuota,
                            ADestroyedWindowNeverSeesItsPosts, PumpedWaitsEndOnTheirConditionDeadlineOrQuit,
                            PlacementStackingFocusAndParents, OurOwnPlacementSendsItsMessagesOnce,
                            CallsOnAGoneWindowFailWithALastError);

}  // namespace nomvel::platform::win32::conformance
