/*
 * Checks which windows may become presentation targets, when a target may leave again and where a
 * view is shown, using a fake display and window system. The functions under test work on one
 * PresentationTargets value, which the tests also fill by hand to set up staged, companion and
 * view entries. Registration ties an id to a window, unregistration takes the id's related entries
 * with it unless a live view blocks it, and lookup falls back to the default target. The last test
 * needs no window system.
 */
#include "nomvel/engine/presentation_targets.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/webview_parent.hpp"

namespace presentation_targets_test {

using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;

w32::LRESULT quiet_target_proc(w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) { return 0; }

// Member order matters: the loop is built on the clock, the display on the loop, and the window
// system on both loop and display, so reordering them would use a member before its construction.
struct Rig {
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};
  PresentationTargets targets;
  Rig() { windows.RegisterClassW(w32::WNDCLASSW{quiet_target_proc, u"TargetTest"}); }
  w32::HWND window() {
    return windows.CreateWindowExW(0, u"TargetTest", u"", w32::WS_VISIBLE, 0, 0, 100, 100, w32::kNoWindow);
  }
};

TEST(PresentationTargets, OnlyAWindowOfThisThreadIsRegisteredOnceUnderOneIdAndAtMost32) {
  Rig rig;
  const auto foreign = rig.display.external_create(w32::kNoWindow, w32::RECT{0, 0, 10, 10}, 4242);
  // A window of this process that this thread's window system did not make: another thread's.
  const auto other_thread =
      rig.display.external_create(w32::kNoWindow, w32::RECT{0, 0, 10, 10}, static_cast<std::uint32_t>(::getpid()));
  const auto first = rig.window();
  std::vector<w32::HWND> more;
  // Starts at 1 because `first` takes one place: together they make exactly kWindowTargetLimit
  // windows, and thirty_third is the one beyond.
  for (std::size_t i = 1; i < kWindowTargetLimit; ++i) more.push_back(rig.window());
  const auto thirty_third = rig.window();
  const auto destroyed = rig.window();
  ASSERT_TRUE(rig.windows.DestroyWindow(destroyed));

  // Both are windows: only their thread and process refuse them.
  ASSERT_TRUE(rig.windows.IsWindow(foreign));
  ASSERT_TRUE(rig.windows.IsWindow(other_thread));
  // These four refusals share id 1, and registering `first` under that same id then succeeds, so a
  // refused call leaves its id free.
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 1, foreign), kTargetAnswerRefused);
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 1, other_thread), kTargetAnswerRefused);
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 1, destroyed), kTargetAnswerRefused);
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 1, w32::kNoWindow), kTargetAnswerRefused);
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 1, first), kTargetAnswerDone);
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 2, first), kTargetAnswerRefused) << "same window, second id";
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 1, more[0]), kTargetAnswerRefused) << "id taken";
  for (std::size_t i = 0; i < more.size(); ++i) {
    EXPECT_EQ(register_window_target(rig.targets, rig.windows, 10 + i, more[i]), kTargetAnswerDone);
  }
  EXPECT_EQ(rig.targets.windows.size(), kWindowTargetLimit);
  // Id 99 is unused and the window is a valid one of this thread, so only the full table can
  // refuse it.
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 99, thirty_third), kTargetAnswerRefused);
  EXPECT_EQ(rig.targets.windows.size(), kWindowTargetLimit);
  EXPECT_EQ(rig.targets.windows.at(1), (PresentationTarget{kWindowTargetKind, first}));
}

TEST(PresentationTargets, AnIdWithAStageTakesOnlyTheDefaultWindow) {
  Rig rig;
  const auto parking = rig.window();
  const auto other = rig.window();
  rig.targets.default_target = {kWindowTargetKind, parking};
  rig.targets.staged.insert(7);
  // Both windows come from the same window system; the only difference is that one is the default
  // target.
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 7, other), kTargetAnswerRefused);
  EXPECT_EQ(register_window_target(rig.targets, rig.windows, 7, parking), kTargetAnswerDone);
}

TEST(PresentationTargets, ATargetHostingALiveViewStaysAndOtherwiseGoesWithItsViews) {
  Rig rig;
  const auto window = rig.window();
  const auto parking = rig.window();
  rig.targets.default_target = {kWindowTargetKind, parking};
  ASSERT_EQ(register_window_target(rig.targets, rig.windows, 3, window), kTargetAnswerDone);
  const ViewKey live{1, 1};
  const ViewKey gone{1, 2};
  rig.targets.view_targets = {{live, 3}, {gone, 3}};
  rig.targets.staged.insert(3);
  rig.targets.companions.insert(3);
  std::vector<ViewKey> live_views{live};
  // Reads live_views by reference, so clearing the list later makes both views dead without a new
  // predicate.
  const auto is_live = [&](ViewKey view) { return std::ranges::find(live_views, view) != live_views.end(); };

  EXPECT_EQ(view_presentation_target(rig.targets, live), (PresentationTarget{kWindowTargetKind, window}));
  // One live view out of two is enough for Busy, and the refusal changes nothing: even the entry
  // of the view that is gone stays.
  EXPECT_EQ(unregister_window_target(rig.targets, 3, is_live), kTargetAnswerBusy);
  EXPECT_EQ(rig.targets.windows.size(), 1u);
  EXPECT_EQ(rig.targets.view_targets.size(), 2u);
  EXPECT_TRUE(rig.targets.staged.contains(3));
  EXPECT_TRUE(rig.targets.companions.contains(3));

  live_views.clear();
  EXPECT_EQ(unregister_window_target(rig.targets, 3, is_live), kTargetAnswerDone);
  EXPECT_TRUE(rig.targets.windows.empty());
  EXPECT_TRUE(rig.targets.view_targets.empty());
  EXPECT_TRUE(rig.targets.staged.empty());
  EXPECT_TRUE(rig.targets.companions.empty());
  // A view without a target is presented in the parking window.
  EXPECT_EQ(view_presentation_target(rig.targets, live), rig.targets.default_target);
}

TEST(PresentationTargets, AMoveToANonWindowTargetIsRefusedAndAFailedMoveAnswersFailed) {
  nomvel::webview_host::HostedWebView view;
  EXPECT_EQ(move_view_to_target(view, PresentationTarget{2, w32::HWND{5}}), kTargetAnswerRefused);
  // The borrow must last to the end of the test: while it is held the move cannot update the
  // parent, which turns an otherwise acceptable window target into Failed.
  auto updating = view.parent.try_borrow_mut();  // a move already under way
  EXPECT_EQ(move_view_to_target(view, PresentationTarget{kWindowTargetKind, w32::HWND{5}}), kTargetAnswerFailed);
}

}  // namespace presentation_targets_test
