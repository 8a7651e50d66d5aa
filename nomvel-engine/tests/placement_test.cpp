/*
 * Drives the real stage placement code against fake windows and controllers, and checks which
 * calls it makes, in what order, and what it records afterwards. A test places and presents views
 * through the shared rig, applies a split layout, then advances a manual clock so that the queued
 * pass runs on the test's own thread. Window and controller calls end up in one string log, which
 * lets their relative order be compared. Stage state is read, and sometimes changed, directly
 * between passes. The last test leaves the rig aside and checks how a final failure reaches the
 * host, or closes it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/placement.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "stage_rig.hpp"
#include "ui_thread.hpp"

namespace placement_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using stage_rig::leaf;
using stage_rig::side_by_side;
using stage_rig::StageThread;
namespace w32 = nomvel::platform::win32;

constexpr ViewKey kA{2, 1};
constexpr ViewKey kB{2, 2};
constexpr StageFrame kFrame{0, 0, 800, 600};

// The stage's thread with the real placement application bound in place of the recording one.
struct Rig {
  // Declaration order matters: the loop is built on the clock, the stage thread on the loop, and
  // the binding refers to the placement declared just above it. Members are destroyed in reverse,
  // so the binding ends before the object it binds.
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  StageThread ui{loop};
  StagePlacement placement;
  PlacementApplierBinding bind_placement{placement};
  std::vector<std::string> log;

  // The borrow gives const access; the cast lets tests set state such as the generation or a
  // failure count by hand. The result is dereferenced unchecked, so call this only where a borrow
  // can succeed.
  Stage& peek() { return const_cast<Stage&>(*ui.stage->try_borrow()); }
  // The controller gets its log before the view is presented. Window calls are not logged yet:
  // they join the same log only once a test sets ui.calls.log, which keeps setup calls out of the
  // order checks.
  StageThread::PlacedView show(ViewKey key) {
    auto view = ui.place(key);
    view.controller->log = &log;
    EXPECT_TRUE(present_view_on_stage(ui.stage, key));
    return view;
  }
  void lay_out(nomvel::core::SplitTree tree) {
    // A failed ASSERT returns from this helper only, so the calling test would still go on after a
    // refused layout.
    ASSERT_TRUE(apply_window_content_layout(ui.stage, WindowContentLayout{std::move(tree), kFrame}));
  }
  // Looks the placement up afresh on each call, so after a replacement it gives the new one. The
  // view must have been placed first.
  const ViewPlacement& placed(ViewKey key) { return peek().placements.at(key); }
  bool window_visible(ViewKey key) { return ui.windows.IsWindowVisible(placed(key).view_window) != 0; }
  // Marks the view for the next pass, as any later change of its stage would.
  void touch(ViewKey key) {
    // Both steps are needed: the set names the view to work on, and the request gets a pass to
    // run.
    peek().dirty.insert(key);
    request_stage_layout(ui.stage);
  }
};

// Each 10 ms advance runs one pass, so the count goes 1, 2, 3. The first two failures leave the
// view to be tried again; the third reports it and takes it out of the dirty set, which ends the
// retries.
TEST(Placement, AFailingPlacementIsRetriedTwiceReportedOnceAndThenLeftAlone) {
  Rig rig;
  auto view = rig.show(kA);
  // Far more failures than the test makes attempts, so put_Bounds keeps failing until this is set
  // to 0 below.
  view.controller->bounds_failures = 1000;
  rig.lay_out(leaf(kA));
  rig.loop.advance(10ms);
  EXPECT_EQ(rig.placed(kA).failure_count, 1);
  EXPECT_TRUE(rig.ui.failures.empty());
  rig.loop.advance(10ms);
  EXPECT_EQ(rig.placed(kA).failure_count, 2);
  EXPECT_TRUE(rig.ui.failures.empty());
  rig.loop.advance(10ms);
  EXPECT_EQ(rig.placed(kA).failure_count, 3);
  EXPECT_EQ(rig.ui.failures, std::vector<ViewKey>{kA});
  EXPECT_TRUE(rig.placed(kA).failure_reported);
  EXPECT_FALSE(rig.peek().dirty.contains(kA));
  // The window is shown only after the bounds are set, so a view whose bounds fail stays hidden,
  // and the applied record must agree.
  EXPECT_FALSE(rig.window_visible(kA));
  EXPECT_EQ(rig.placed(kA).applied.window_shown, 0);
  // Nothing retries it on its own.
  const std::size_t attempts = std::count(rig.log.begin(), rig.log.end(), "put_Bounds");
  EXPECT_EQ(attempts, 3u);
  // Fifty times the step that was enough for a retry before; the count of three attempts must not
  // move.
  rig.loop.advance(500ms);
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "put_Bounds"), 3);

  // A later failure, once reported, only marks the view; the count saturates at 255.
  rig.peek().placements.at(kA).failure_count = 254;
  // From 254 this failure gives 255, and the next touch must leave it there. A count that wrapped
  // to 0 would look the same as the one success leaves.
  rig.touch(kA);
  rig.loop.advance(10ms);
  EXPECT_EQ(rig.placed(kA).failure_count, 255);
  EXPECT_TRUE(rig.peek().dirty.contains(kA));
  rig.loop.advance(10ms);
  rig.touch(kA);
  rig.loop.advance(10ms);
  EXPECT_EQ(rig.placed(kA).failure_count, 255);
  // Still the single report from the third failure, although the view has failed again since.
  EXPECT_EQ(rig.ui.failures.size(), 1u);

  // Success returns the count to 0 and shows the view; the report flag stays.
  view.controller->bounds_failures = 0;
  rig.touch(kA);
  rig.loop.advance(10ms);
  EXPECT_EQ(rig.placed(kA).failure_count, 0);
  EXPECT_TRUE(rig.placed(kA).failure_reported);
  EXPECT_TRUE(rig.window_visible(kA));
  EXPECT_EQ(rig.placed(kA).applied.controller_visible, 1);
}

// Window and controller calls can re-enter the stage and change it under a running step. Each case
// does so inside a different call, then expects the step to give up and the following pass to
// finish the job.
TEST(Placement, AStepThatGoesStaleInsideACallHidesTheViewAndTheNextPassShowsIt) {
  enum class Where { SetWindowPos, SetWindowRgn, PutBounds, Notify, ShowController };
  struct Case {
    const char* name;
    Where where;
    bool replace_placement;  // else the stage's generation moves
  };
  static constexpr Case kCases[] = {
      {"placement replaced in SetWindowPos", Where::SetWindowPos, true},
      {"generation moved in SetWindowPos", Where::SetWindowPos, false},
      {"generation moved in SetWindowRgn", Where::SetWindowRgn, false},
      {"generation moved in put_Bounds", Where::PutBounds, false},
      {"generation moved in NotifyParentWindowPositionChanged", Where::Notify, false},
      {"generation moved in put_IsVisible(TRUE)", Where::ShowController, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto view = rig.show(kA);
    rig.lay_out(leaf(kA));
    bool fired = false;
    const auto reenter = [&] {
      // Acts on the first call only. The next pass makes the same calls again, and without this
      // guard it would go stale as well and never show the view.
      if (std::exchange(fired, true)) return;
      if (c.replace_placement) {
        // Placing the same key again gives it a new placement, so the running step now refers to
        // one that is no longer current. The new controller needs its own log pointer.
        auto again = rig.ui.place(kA);
        view = again;
        view.controller->log = &rig.log;
        EXPECT_TRUE(present_view_on_stage(rig.ui.stage, kA));
      } else {
        ++rig.peek().generation;
      }
    };
    switch (c.where) {
      case Where::SetWindowPos: rig.ui.calls.on_set_window_pos = [&](w32::HWND) { reenter(); }; break;
      case Where::SetWindowRgn: rig.ui.calls.on_set_window_rgn = [&](w32::HWND) { reenter(); }; break;
      case Where::PutBounds: view.controller->inside_bounds = reenter; break;
      case Where::Notify: view.controller->inside_notify = reenter; break;
      case Where::ShowController: view.controller->inside_show = reenter; break;
    }
    // Taken before the pass, because in the replacement case the key leads to a different window
    // afterwards, while the old one is the window that must be hidden.
    const w32::HWND first_window = rig.placed(kA).view_window;
    rig.ui.calls.log = &rig.log;
    rig.loop.advance(10ms);
    // Abandoned at the check after the call: hidden at once, nothing further applied.
    ASSERT_TRUE(fired);
    EXPECT_FALSE(rig.ui.windows.IsWindowVisible(first_window));
    EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "ShowWindow(SW_SHOWNA)"), 0);
    EXPECT_TRUE(rig.peek().dirty.contains(kA));
    // When only the generation moved, the placement itself survives, so it must be marked for a
    // full refresh; the next pass clears the mark.
    if (!c.replace_placement) EXPECT_TRUE(rig.peek().force_refresh.contains(kA));
    rig.loop.advance(10ms);
    EXPECT_TRUE(rig.window_visible(kA));
    EXPECT_EQ(rig.placed(kA).applied.window_shown, 1);
    EXPECT_EQ(rig.placed(kA).applied.controller_visible, 1);
    EXPECT_FALSE(rig.peek().force_refresh.contains(kA));
  }
}

TEST(Placement, AVisibleStepWithoutAPixelRectangleTouchesNothing) {
  Rig rig;
  auto view = rig.show(kA);
  rig.lay_out(leaf(kA));
  rig.ui.calls.log = &rig.log;
  const ViewPlacement& placement = rig.placed(kA);
  // The identity fields and generation match the live placement, so the step is current, and the
  // change flags ask for work. The pixel rectangle is the one thing left unset.
  PlacementStep step;
  step.previous = placement.applied;
  step.view = kA;
  step.controller = placement.controller;
  step.shared_state = placement.shared_state;
  step.placement_id = placement.placement_id;
  step.generation = rig.peek().generation;
  step.view_window = placement.view_window;
  step.visible = true;
  step.change_window_shown = step.change_controller_visible = step.move = step.set_bounds = true;
  // A copy is needed, since placement is a reference and would change together with what it is
  // compared to.
  const AppliedPlacement before = placement.applied;
  apply_placement_step(rig.ui.stage, step);
  EXPECT_TRUE(rig.log.empty());
  EXPECT_EQ(rig.placed(kA).applied, before);
}

// The bounds are set and the controller made visible before the window appears. The cover is
// raised after that, and the fullscreen view goes to the top before its bounds are set.
TEST(Placement, CallsComeInOrderAndTheWindowIsShownLastWithItsCoverRaised) {
  Rig rig;
  auto a = rig.show(kA);
  auto b = rig.show(kB);
  // A paint cover over A, to be raised once A is shown.
  const w32::HWND cover =
      rig.ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD, 0, 0, 10, 10, rig.placed(kA).view_window);
  rig.peek().covers[kA] = PaintCoverEntry{cover, 1};
  rig.peek().fullscreen_view = kB;
  rig.ui.calls.log = &rig.log;
  rig.lay_out(side_by_side(0.5, kA, kB));
  rig.loop.advance(10ms);
  const std::vector<std::string> shown_view = {"SetWindowPos(move)",
                                               "SetWindowRgn",
                                               "put_Bounds",
                                               "NotifyParentWindowPositionChanged",
                                               "put_IsVisible(TRUE)",
                                               "ShowWindow(SW_SHOWNA)",
                                               "SetWindowPos(HWND_TOP)"};
  const std::vector<std::string> fullscreen_view = {"SetWindowPos(move)",
                                                    "SetWindowRgn(none)",
                                                    "SetWindowPos(HWND_TOP)",
                                                    "put_Bounds",
                                                    "NotifyParentWindowPositionChanged",
                                                    "put_IsVisible(TRUE)",
                                                    "ShowWindow(SW_SHOWNA)"};
  // Each view's calls run as one block; the two views come in the pass's own order.
  std::vector<std::string> a_first = shown_view, b_first = fullscreen_view;
  a_first.insert(a_first.end(), fullscreen_view.begin(), fullscreen_view.end());
  b_first.insert(b_first.end(), shown_view.begin(), shown_view.end());
  // The whole log must match, seven calls for each view, so a stray or repeated call fails as
  // surely as a wrong order.
  EXPECT_TRUE(rig.log == a_first || rig.log == b_first) << testing::PrintToString(rig.log);
  // A's region is the rounded (w + 1, h + 1) rectangle; B has none and sits on top.
  const AppliedPlacement& applied_a = rig.placed(kA).applied;
  ASSERT_FALSE(rig.ui.calls.regions.empty());
  // With an applied size of 300 by 200, for example, the expected rectangle is {0, 0, 301, 201},
  // with 16 by 16 corner ellipses.
  EXPECT_EQ(rig.ui.calls.regions.front().region,
            w32::Region::round_rect(w32::RECT{0, 0, applied_a.width + 1, applied_a.height + 1}, 16, 16));
  EXPECT_EQ(applied_a.region_ellipse, 16);
  EXPECT_EQ(applied_a.fullscreen, 0);
  EXPECT_EQ(rig.placed(kB).applied.fullscreen, 1);
  EXPECT_EQ(rig.placed(kB).applied.region_ellipse, 0);
  EXPECT_TRUE(rig.window_visible(kA));
  EXPECT_TRUE(rig.window_visible(kB));
  EXPECT_EQ(rig.placed(kA).applied.notified_x, applied_a.x);

  // Views that are to be hidden come first in a pass.
  rig.log.clear();
  // A is no longer in the layout, so it has to be hidden, and that must come before any call made
  // for B.
  rig.lay_out(leaf(kB));
  rig.loop.advance(10ms);
  ASSERT_FALSE(rig.log.empty());
  EXPECT_EQ(rig.log.front(), "ShowWindow(SW_HIDE)");
  EXPECT_FALSE(rig.window_visible(kA));
}

TEST(Placement, FocusInAViewThatDisappearsGoesToItsRootOnlyWhenTheRootIsInFront) {
  struct Case {
    const char* name;
    bool minimised;
    bool still_in_layout;
    bool moves;
  };
  static constexpr Case kCases[] = {
      {"foreground root", false, false, true},
      {"minimised root", true, false, false},
      {"view still in the layout", false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto a = rig.show(kA);
    rig.show(kB);
    rig.lay_out(side_by_side(0.5, kA, kB));
    rig.loop.advance(10ms);
    const w32::HWND view_window = rig.placed(kA).view_window;
    ASSERT_TRUE(rig.window_visible(kA));
    rig.ui.windows.SetForegroundWindow(rig.ui.stage_window);
    rig.ui.windows.SetFocus(view_window);
    // Lets work queued by the focus change finish first, so that clearing the record below leaves
    // only what the disappearance itself causes.
    rig.loop.run_until_idle();
    ASSERT_EQ(rig.ui.windows.GetFocus(), view_window);
    rig.ui.calls.focus_set.clear();
    if (c.minimised) rig.ui.display.set_iconic(rig.ui.stage_window, true);
    if (c.still_in_layout) {
      // The window is hidden by hand and the focus helper called directly, so the view is
      // invisible while the layout still holds it.
      rig.ui.windows.ShowWindow(view_window, w32::SW_HIDE);
      hand_focus_to_root(view_window, true);
    } else {
      // The loop is not advanced after this, so the checks below hold only if applying the layout
      // hides the window itself.
      rig.lay_out(leaf(kB));  // A leaves: hidden at once
    }
    EXPECT_FALSE(rig.ui.windows.IsWindowVisible(view_window));
    if (c.moves) {
      EXPECT_EQ(rig.ui.calls.focus_set, std::vector<w32::HWND>{rig.ui.stage_window});
    } else {
      EXPECT_TRUE(rig.ui.calls.focus_set.empty());
    }
  }
}

// An accepted post reaches the retire callback and leaves the host open. A refused one retires
// nothing, gives one error text and leaves the host closed.
TEST(Placement, ATerminalFailureIsPostedToTheHostOrClosesItWhenRefused) {
  ui_thread::on_ui_thread([] {
    // A failed ASSERT here leaves only this lambda; the second block below still runs.
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    std::vector<ViewKey> retired;
    std::vector<std::string> errors;
    const StageFailureSink sink = terminal_stage_failure_sink(
        [&](EngineHost&, ViewKey view, const ViewEventTargetRef&) { retired.push_back(view); },
        [&](std::string_view text) { errors.emplace_back(text); });
    sink(kA, nullptr);
    EXPECT_EQ(retired, std::vector<ViewKey>{kA});
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(host_closed());

    set_host_closed();
    sink(kB, nullptr);
    // Still only kA: the refused report for kB must not reach the retire callback.
    EXPECT_EQ(retired, std::vector<ViewKey>{kA});
    EXPECT_EQ(errors, std::vector<std::string>{std::string(kStageFailureNotAdmittedText)});
    EXPECT_TRUE(host_closed());
  });
  ui_thread::on_ui_thread([] {
    // No host on the thread: the post is refused, and the refusal closes the thread to later posts.
    std::vector<std::string> errors;
    EXPECT_FALSE(report_terminal_stage_failure(kA, nullptr, nullptr,
                                               [&](std::string_view text) { errors.emplace_back(text); }));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(host_closed());
  });
}

}  // namespace placement_test
