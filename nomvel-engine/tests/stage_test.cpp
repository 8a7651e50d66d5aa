/*
 * Checks the stage from its arithmetic up to its timers and windows. Time stands still unless a
 * test advances the manual loop or clock, so a timer fires exactly when the test wants it to. A
 * layout test places and presents views, applies a layout, then runs the pass by calling
 * lay_out_stage or by letting the layout timer tick. It then reads the steps given to the applier,
 * the window calls recorded and the stage's own state. The indicator tests follow a request
 * through its dwell to a window and an offset, and the last group compares pixels without any
 * stage.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/fullscreen_transition.hpp"
#include "nomvel/engine/placement.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "stage_rig.hpp"

namespace stage_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using stage_rig::item_of;
using stage_rig::leaf;
using stage_rig::side_by_side;
using stage_rig::StageThread;
namespace w32 = nomvel::platform::win32;

// The two keys differ only in their low half.
constexpr ViewKey kA{1, 1};
constexpr ViewKey kB{1, 2};
constexpr IndicatorRequest kRequest{StageFrame{10, 10, 100, 50}, kA, StageOffset{40, 0}};

// Declared in order of dependence: the loop refers to the clock and the stage thread to the loop,
// so destruction runs the other way and the stage goes while both still work.
struct Rig {
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  StageThread ui{loop};

  // The borrow ends as the function returns, so the reference is unguarded: use it between engine
  // calls, and never while something holds the stage mutably. Casting away const lets a test set
  // fields that no public call sets directly.
  Stage& peek() { return const_cast<Stage&>(*ui.stage->try_borrow()); }
  // The animation request has to be in the stage before the layout is applied, because that is
  // when a slide is recorded. This only applies the layout; views move when a pass runs.
  void lay_out(std::optional<nomvel::core::SplitTree> tree, StageFrame frame, bool animate = false) {
    if (animate) peek().animation_request = AnimationRequest::Animate;
    WindowContentLayout content{std::move(tree), frame};
    ASSERT_TRUE(apply_window_content_layout(ui.stage, content));
  }
  void present(ViewKey view) { ASSERT_TRUE(present_view_on_stage(ui.stage, view)); }
};

// ---- easing and scale ----------------------------------------------------------------------------------------------

// y at x = p on the curve by plain bisection to full precision: the reference the eased value must meet.
double reference_ease(double p) {
  // One coordinate of a cubic Bézier from 0 to 1 with inner control values p1 and p2. The term for
  // the start point is zero and therefore left out.
  const auto b = [](double t, double p1, double p2) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  double lo = 0, hi = 1;
  // The curve's x rises steadily with t, so bisection finds the one t for p. After 200 halvings
  // the interval has long shrunk to the limit of a double, so the reference adds no error that
  // matters at the 1e-6 tolerance.
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (b(mid, 0.16, 0.3) < p ? lo : hi) = mid;
  }
  // Both inner y values are 1, so this equals 1 - (1 - t)³. At p = 0.25, t is about 0.441 and the
  // result about 0.826.
  return b((lo + hi) / 2, 1.0, 1.0);
}

TEST(StageEasing, EndsAreExactAndTheMiddleFollowsTheBezier) {
  struct EndCase {
    double p;
    double expected;
  };
  // Finite values are clamped to the two ends, but anything not finite gives 0. So 1.5 yields 1
  // while positive infinity yields 0, which a plain clamp would get wrong.
  static constexpr EndCase kEnds[] = {
      {-1.0, 0.0}, {0.0, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0},
      {-std::numeric_limits<double>::infinity(), 0.0}, {1.0, 1.0}, {1.5, 1.0},
      {std::numeric_limits<double>::infinity(), 0.0},
  };
  for (const EndCase& c : kEnds) EXPECT_EQ(ease_out_curve(c.p), c.expected) << c.p;
  static constexpr double kInside[] = {1e-9, 0.001, 0.01, 0.05, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 0.99, 0.999999};
  for (const double p : kInside) EXPECT_NEAR(ease_out_curve(p), reference_ease(p), 1e-6) << p;
}

TEST(StageEasing, RoundingScaleAndCornerEllipse) {
  struct RoundCase {
    double value;
    std::int32_t expected;
  };
  // Halves round away from zero (2.5 to 3, -2.5 to -3), values outside the range stop at its
  // limits and NaN becomes 0. Converting such doubles straight to an integer would be undefined
  // behaviour.
  static constexpr RoundCase kRounds[] = {
      {2.5, 3},  {-2.5, -3}, {2.4999, 2}, {0.5, 1}, {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e20, std::numeric_limits<std::int32_t>::max()}, {-1e20, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
  };
  for (const RoundCase& c : kRounds) EXPECT_EQ(round_to_i32(c.value), c.expected) << c.value;

  struct DpiCase {
    w32::UINT dpi;
    double scale;
    std::int32_t ellipse;
  };
  // The scale is DPI / 96 but at least 0.5, and the ellipse is 16 times the scale. 144 gives 1.5
  // and 24; 24 would give 0.25 and is raised to 0.5, hence 8.
  static constexpr DpiCase kDpis[] = {{96, 1.0, 16}, {144, 1.5, 24}, {48, 0.5, 8}, {0, 0.5, 8}, {24, 0.5, 8}};
  for (const DpiCase& c : kDpis) {
    EXPECT_EQ(stage_scale(c.dpi), c.scale) << c.dpi;
    EXPECT_EQ(stage_corner_ellipse(stage_scale(c.dpi)), c.ellipse) << c.dpi;
  }
}

TEST(StageEasing, TheLayoutPassUsesTheWindowsDpiForItsEllipse) {
  static constexpr struct {
    w32::UINT dpi;
    std::int32_t ellipse;
    std::int32_t width;
  } kCases[] = {{96, 16, 1000}, {144, 24, 1500}, {48, 8, 500}, {0, 8, 500}};
  for (const auto& c : kCases) {
    Rig rig;
    // Set before the view is placed, so nothing in the case is worked out at the window system's
    // own DPI.
    rig.ui.calls.dpi = c.dpi;
    rig.ui.place(kA);
    rig.present(kA);
    rig.lay_out(leaf(kA), StageFrame{0, 0, 1000, 600});
    // Runs the pass directly and does not wait for the layout timer.
    lay_out_stage(rig.ui.stage);
    const PlacementStep* step = rig.ui.applier.last_for(kA);
    ASSERT_NE(step, nullptr) << c.dpi;
    EXPECT_EQ(step->ellipse, c.ellipse) << c.dpi;
    // The layout frame is in unscaled units and the step in pixels: 1000 × 1.5 = 1500 at 144 DPI,
    // and 500 at the lowest scale.
    EXPECT_EQ(step->target.width, c.width) << c.dpi;
    EXPECT_TRUE(step->visible);
  }
}

// ---- caption inset -----------------------------------------------------------------------------------------------

TEST(StageCaption, InsetsOutsideTheRangeAreIgnoredAndRepeatsChangeNothing) {
  // The accepted range is 0 to 64 with both ends included. A value outside it must change nothing:
  // not the inset, the flag or the generation.
  static constexpr struct {
    double inset;
    bool accepted;
  } kCases[] = {{64.0, true}, {0.0, true}, {32.5, true}, {64.5, false}, {-1.0, false},
                {std::numeric_limits<double>::quiet_NaN(), false}, {std::numeric_limits<double>::infinity(), false}};
  for (const auto& c : kCases) {
    Rig rig;
    // A starting value of 10 with the flag off makes a refused call visible, as both must still
    // read the same afterwards.
    set_stage_caption_inset(rig.ui.stage_window, 10.0, false);
    const std::uint64_t before = rig.peek().generation;
    set_stage_caption_inset(rig.ui.stage_window, c.inset, true);
    EXPECT_EQ(rig.peek().caption_inset, c.accepted ? c.inset : 10.0) << c.inset;
    EXPECT_EQ(rig.peek().caption_flag, c.accepted) << c.inset;
    EXPECT_EQ(rig.peek().generation, before + (c.accepted ? 1 : 0)) << c.inset;
    // The inset kept for the window must agree with the one in its stage.
    EXPECT_EQ(caption_inset_of_window(rig.ui.stage_window).inset, c.accepted ? c.inset : 10.0);
  }
  Rig rig;
  set_stage_caption_inset(rig.ui.stage_window, 40.0, true);
  const std::uint64_t generation = rig.peek().generation;
  // The same inset and flag again must not raise the generation, since a new generation makes
  // steps already handed out stale.
  set_stage_caption_inset(rig.ui.stage_window, 40.0, true);
  EXPECT_EQ(rig.peek().generation, generation);
}

TEST(StageCaption, TheInsetMovesViewsDownUnlessAViewIsFullscreen) {
  Rig rig;
  set_stage_caption_inset(rig.ui.stage_window, 40.0, false);
  rig.ui.place(kA);
  rig.ui.place(kB);
  rig.present(kA);
  rig.present(kB);
  // An 8 pixel gap separates the two halves: (1008 - 8) / 2 = 500 each. The first starts at x = 10
  // and the second at 10 + 500 + 8 = 518; the inset moves both from y = 20 to 60 and leaves the
  // height at 600.
  rig.lay_out(side_by_side(0.5, kA, kB), StageFrame{10, 20, 1008, 600});
  lay_out_stage(rig.ui.stage);
  ASSERT_NE(rig.ui.applier.last_for(kA), nullptr);
  EXPECT_EQ(rig.ui.applier.last_for(kA)->target, (PixelRect{10, 60, 500, 600}));
  EXPECT_EQ(rig.ui.applier.last_for(kB)->target, (PixelRect{518, 60, 500, 600}));
  EXPECT_EQ(rig.ui.applier.last_for(kA)->ellipse, 16);

  rig.peek().fullscreen_view = kB;
  // Setting fullscreen_view by hand marks nothing as changed, so both views are made dirty for the
  // pass to look at them again.
  rig.peek().dirty = {kA, kB};
  lay_out_stage(rig.ui.stage);
  EXPECT_EQ(rig.ui.applier.last_for(kA)->target.y, 20);
  EXPECT_EQ(rig.ui.applier.last_for(kB)->target.y, 20);
  // The fullscreen view gets square corners while the other keeps its rounding, although the inset
  // is dropped for both.
  EXPECT_EQ(rig.ui.applier.last_for(kB)->ellipse, 0);
  EXPECT_TRUE(rig.ui.applier.last_for(kB)->fullscreen);
  EXPECT_EQ(rig.ui.applier.last_for(kA)->ellipse, 16);
}

TEST(StageCaption, TheWindowsEndForgetsItsInsetAndStages) {
  Rig rig;
  set_stage_caption_inset(rig.ui.stage_window, 30.0, true);
  // This procedure is what sees the window's end, so the test installs it itself before destroying
  // the window.
  ASSERT_TRUE(rig.ui.windows.SetWindowSubclass(rig.ui.stage_window, stage_window_subclass_proc, 1, 0));
  ASSERT_EQ(stages_of_window(rig.ui.stage_window).size(), 1u);
  rig.ui.windows.DestroyWindow(rig.ui.stage_window);
  EXPECT_EQ(caption_inset_of_window(rig.ui.stage_window), CaptionInset{});
  EXPECT_TRUE(stages_of_window(rig.ui.stage_window).empty());
}

// ---- the layout pass -----------------------------------------------------------------------------------------------

TEST(StageLayout, AnEmptyDirtySetArmsNothingAndChangesNothing) {
  Rig rig;
  const std::uint64_t generation = rig.peek().generation;
  // With nothing dirty, neither the request nor the pass may have an effect: no timer, no step and
  // no new generation.
  request_stage_layout(rig.ui.stage);
  lay_out_stage(rig.ui.stage);
  EXPECT_TRUE(rig.ui.calls.timer_elapses.empty());
  EXPECT_EQ(rig.loop.pending_timers(), 0u);
  EXPECT_TRUE(rig.ui.applier.steps.empty());
  EXPECT_EQ(rig.peek().generation, generation);
}

TEST(StageLayout, RequestsCoalesceIntoOneTimerAndAFailedTimerLaysOutAtOnce) {
  Rig rig;
  rig.ui.place(kA);
  rig.ui.place(kB);
  rig.present(kA);
  rig.present(kB);
  rig.lay_out(side_by_side(0.5, kA, kB), StageFrame{0, 0, 1008, 600});
  // Placing, presenting and laying out two views all ask for a pass, yet one timer is expected,
  // since a request that finds the timer pending must not arm another.
  EXPECT_EQ(rig.ui.calls.timer_elapses, (std::vector<w32::UINT>{kStageLayoutElapseMs}));
  EXPECT_TRUE(rig.ui.applier.steps.empty());
  rig.loop.advance(10ms);
  EXPECT_EQ(rig.ui.applier.steps.size(), 2u);
  EXPECT_FALSE(rig.peek().layout_timer_pending);
  EXPECT_EQ(rig.loop.pending_timers(), 0u);

  rig.ui.calls.fail_set_timer = true;
  // The view's placement has not changed since the last pass, so a forced refresh is what gives
  // this pass a step to produce.
  rig.peek().force_refresh.insert(kA);
  rig.peek().dirty.insert(kA);
  request_stage_layout(rig.ui.stage);
  // The two earlier steps and one more, made inside the request itself. Without that fallback a
  // failed timer would leave the layout undone.
  EXPECT_EQ(rig.ui.applier.steps.size(), 3u);
}

TEST(StageLayout, AZeroWidthLeafGetsNoRectangleAndItsViewIsHidden) {
  Rig rig;
  rig.ui.place(kA);
  rig.ui.place(kB);
  rig.present(kA);
  rig.present(kB);
  // The view is shown first, so that hiding it later is a real change of both the window and the
  // controller.
  rig.lay_out(side_by_side(0.5, kA, kB), StageFrame{0, 0, 1008, 600});
  lay_out_stage(rig.ui.stage);
  ASSERT_TRUE(rig.ui.applier.last_for(kA)->visible);
  // At ratio 0 the first leaf has no width and so no rectangle, and the second gets everything but
  // the gap: 1008 - 8 = 1000.
  rig.lay_out(side_by_side(0.0, kA, kB), StageFrame{0, 0, 1008, 600});
  lay_out_stage(rig.ui.stage);
  const PlacementStep* hidden = rig.ui.applier.last_for(kA);
  EXPECT_FALSE(hidden->visible);
  EXPECT_FALSE(hidden->target_known);
  EXPECT_TRUE(hidden->change_window_shown);
  EXPECT_TRUE(hidden->change_controller_visible);
  EXPECT_TRUE(rig.ui.applier.last_for(kB)->visible);
  EXPECT_EQ(rig.ui.applier.last_for(kB)->target.width, 1000);
}

TEST(StageLayout, PlacingAViewAgainGivesANewPlacementAndTheOldStepIsStale) {
  Rig rig;
  rig.ui.place(kA);
  rig.present(kA);
  rig.lay_out(leaf(kA), StageFrame{0, 0, 800, 600});
  // With the applier only recording, the stage does not take the step over, and it remains a step
  // still waiting to be carried out.
  rig.ui.applier.apply = false;
  lay_out_stage(rig.ui.stage);
  const PlacementStep old_step = *rig.ui.applier.last_for(kA);
  ASSERT_TRUE(placement_step_current(rig.ui.stage, old_step));
  rig.ui.place(kA);
  EXPECT_NE(rig.peek().placements.at(kA).placement_id, old_step.placement_id);
  // Placing a view again also takes back its presentation, so it must be presented anew before it
  // can be shown.
  EXPECT_FALSE(rig.peek().presented.contains(kA));
  EXPECT_FALSE(placement_step_current(rig.ui.stage, old_step));
}

TEST(StageLayout, AControllerThatCannotHideIsRecordedAsUnknown) {
  Rig rig;
  const w32::HWND view_window =
      rig.ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD, 0, 0, 10, 10, rig.ui.stage_window);
  auto controller = std::make_shared<stage_rig::TestController>(view_window);
  // Placing a view hides its controller. When that call fails the state can be neither shown nor
  // hidden, which is recorded as 2 along with one failure.
  controller->fail_visibility = true;
  ASSERT_TRUE(place_view_on_stage(rig.ui.stage, kA, controller, nullptr, std::make_shared<ViewSharedState>()));
  EXPECT_EQ(rig.peek().placements.at(kA).applied.controller_visible, 2);
  EXPECT_EQ(rig.peek().placements.at(kA).failure_count, 1);
  // The placement needs the controller's parent window. This controller cannot name one, so
  // placing it must be refused.
  auto orphan = std::make_shared<stage_rig::TestController>(w32::kNoWindow);
  EXPECT_FALSE(place_view_on_stage(rig.ui.stage, kB, orphan, nullptr, std::make_shared<ViewSharedState>()));
}

TEST(StageLayout, AStageBorrowedAtTheTickKeepsItsDirtySetForTheNextTick) {
  Rig rig;
  rig.ui.place(kA);
  rig.present(kA);
  rig.lay_out(leaf(kA), StageFrame{0, 0, 800, 600});
  {
    // Holds the stage while the timer ticks. The pass cannot run then, so the dirty set and the
    // pending flag must both survive. The block ends the borrow before the next tick, which does
    // the work.
    auto held = rig.ui.stage->try_borrow_mut();
    rig.loop.advance(10ms);
    EXPECT_TRUE(held->dirty.contains(kA));
    EXPECT_TRUE(held->layout_timer_pending);
  }
  EXPECT_TRUE(rig.ui.applier.steps.empty());
  rig.loop.advance(10ms);
  ASSERT_EQ(rig.ui.applier.steps.size(), 1u);
  EXPECT_TRUE(rig.peek().dirty.empty());
}

TEST(StageLayout, ViewsAreNotShownWhileTheFrameIsUnknown) {
  Rig rig;
  auto view = rig.ui.place(kA);
  rig.present(kA);
  ASSERT_TRUE(apply_window_content_layout(rig.ui.stage, WindowContentLayout{leaf(kA), std::nullopt}));
  lay_out_stage(rig.ui.stage);
  // The view is placed, presented and part of the layout, but without a frame there is nowhere to
  // show it.
  EXPECT_FALSE(is_view_shown_on_stage(rig.ui.stage, kA));
  rig.lay_out(leaf(kA), StageFrame{0, 0, 800, 600});
  lay_out_stage(rig.ui.stage);
  EXPECT_TRUE(rig.ui.applier.last_for(kA)->visible);
  EXPECT_TRUE(is_view_shown_on_stage(rig.ui.stage, kA));
  EXPECT_TRUE(revoke_view_presentation(rig.ui.stage, kA));
  EXPECT_FALSE(is_view_shown_on_stage(rig.ui.stage, kA));
  // Revoking hides the view at once through the applier and does not wait for a pass.
  EXPECT_EQ(rig.ui.applier.hidden.back(), std::vector<ViewKey>{kA});
  {
    // While the stage is borrowed, these calls must report false and neither wait nor fail hard.
    auto held = rig.ui.stage->try_borrow_mut();
    EXPECT_FALSE(present_view_on_stage(rig.ui.stage, kA));
    EXPECT_FALSE(revoke_view_presentation(rig.ui.stage, kA));
    EXPECT_FALSE(is_view_shown_on_stage(rig.ui.stage, kA));
  }
}

// Which layouts record a slide and what it holds: only a frame moved sideways (same top and height) on a stage that
// had a frame and holds views, when the layout asked for the animation and no fullscreen cover is up. Widening
// slides the new frame in from the old place; narrowing keeps the old frame and slides it out to the new x. The
// layout itself is applied in every case.
TEST(StageLayout, ASlideIsRecordedOnlyForASidewaysMoveOfAKnownFrameWithViews) {
  struct Slide {
    StageFrame frame;
    double from;
    double to;
  };
  // What the stage had before the layout under test: a frame and views, views without a frame, or
  // a frame without views.
  enum class Before : std::uint8_t { Laid, NoFrame, NoViews };
  // Idle is a transition without a cover window and Up is one that has it. Ticking means the
  // transition cell is borrowed during the layout, so the stage cannot look inside and has to
  // assume a cover.
  enum class Cover : std::uint8_t { None, Idle, Up, Ticking };
  struct Case {
    const char* name;
    StageFrame last;
    StageFrame next;
    std::optional<Slide> slide;
    bool animate = true;
    Before before = Before::Laid;
    Cover cover = Cover::None;
  };
  // Both frames end at x = 1000, so going from one to the other moves only the left edge.
  const StageFrame wide{0, 0, 1000, 600};
  const StageFrame narrow{200, 0, 800, 600};
  // The offsets are added to the recorded frame's x. Widening starts the new frame at 0 + 200 and
  // ends at 0; narrowing moves the old frame from 0 to 200. A move at equal width uses the new
  // frame too: 100 - 100 = 0 is the old place.
  const std::vector<Case> cases{
      {"widening", narrow, wide, Slide{wide, 200, 0}},
      {"narrowing", wide, narrow, Slide{wide, 0, 200}},
      {"moved right at the same width", StageFrame{0, 0, 800, 600}, StageFrame{100, 0, 800, 600},
       Slide{StageFrame{100, 0, 800, 600}, -100, 0}},
      {"without the animation", narrow, wide, std::nullopt, false},
      {"another top", narrow, StageFrame{0, 40, 1000, 600}, std::nullopt},
      {"another height", narrow, StageFrame{0, 0, 1000, 560}, std::nullopt},
      {"the same x", StageFrame{0, 0, 800, 600}, wide, std::nullopt},
      {"the stage's first frame", narrow, wide, std::nullopt, true, Before::NoFrame},
      {"a stage without views", narrow, wide, std::nullopt, true, Before::NoViews},
      {"an idle fullscreen transition", narrow, wide, Slide{wide, 200, 0}, true, Before::Laid, Cover::Idle},
      {"a fullscreen cover up", narrow, wide, std::nullopt, true, Before::Laid, Cover::Up},
      {"a fullscreen transition in its tick", narrow, wide, std::nullopt, true, Before::Laid, Cover::Ticking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ui.place(kA);
    rig.present(kA);
    if (c.before == Before::NoFrame) {
      // A layout without a frame brings the view into the layout but leaves the stage's frame
      // unknown, so there is no old place to slide from.
      ASSERT_TRUE(apply_window_content_layout(rig.ui.stage, WindowContentLayout{leaf(kA), std::nullopt}));
    } else {
      rig.lay_out(c.before == Before::NoViews ? std::nullopt : std::optional(leaf(kA)), c.last);
    }
    if (c.cover != Cover::None) {
      rig.peek().fullscreen_transition = std::make_shared<FullscreenTransitionCell>();
      if (c.cover == Cover::Up) {
        rig.peek().fullscreen_transition->try_borrow_mut()->cover = rig.ui.windows.CreateWindowExW(
            0, u"TestWindow", u"", w32::WS_CHILD, 0, 0, 10, 10, rig.ui.stage_window);
      }
    }
    if (c.cover == Cover::Ticking) {
      // The borrow has to last through the layout call, which is why this case has a block of its
      // own.
      const auto ticking = rig.peek().fullscreen_transition->try_borrow_mut();
      rig.lay_out(leaf(kA), c.next, c.animate);
    } else {
      rig.lay_out(leaf(kA), c.next, c.animate);
    }
    EXPECT_EQ(rig.peek().content_frame, c.next);
    // Checked before the slide, and in every case, because refusing a slide must not stop the
    // layout itself.
    EXPECT_EQ(rig.peek().in_layout.size(), 1u);
    ASSERT_EQ(rig.peek().slide.has_value(), c.slide.has_value());
    if (!c.slide) continue;
    EXPECT_EQ(rig.peek().slide->frame, c.slide->frame);
    EXPECT_EQ(rig.peek().slide->from, c.slide->from);
    EXPECT_EQ(rig.peek().slide->to, c.slide->to);
    // Nothing has advanced the clock, so the slide must start at exactly the present time.
    EXPECT_EQ(rig.peek().slide->start, rig.clock.now());
  }
}

TEST(StageLayout, ANarrowingSlideKeepsTheOldFrameClipsAndEndsUnclipped) {
  Rig rig;
  rig.ui.place(kA);
  rig.present(kA);
  rig.lay_out(leaf(kA), StageFrame{0, 0, 1000, 600});
  lay_out_stage(rig.ui.stage);
  rig.peek().sidebar_card_state = 1;
  rig.lay_out(leaf(kA), StageFrame{200, 0, 800, 600}, true);
  ASSERT_TRUE(rig.peek().slide.has_value());
  EXPECT_EQ(rig.peek().content_frame.x, 200);
  // Clears what earlier calls left, so the regions below come from the slide alone.
  rig.ui.calls.regions.clear();

  rig.clock.advance(100ms);
  lay_out_stage(rig.ui.stage);
  const PlacementStep* step = rig.ui.applier.last_for(kA);
  // After 100 ms the slide is at 0.25, a quarter of 400 ms. The eased value is about 0.826, so the
  // view has moved about 165 of its 200 pixels.
  const double offset = 200 * ease_out_curve(0.25);
  // While narrowing, the view keeps its old width of 1000 and only moves; the new width comes with
  // the last pass.
  EXPECT_EQ(step->target.width, 1000);
  EXPECT_EQ(step->target.x, round_to_i32(offset));
  EXPECT_FALSE(step->notify);
  ASSERT_FALSE(rig.ui.calls.regions.empty());
  const w32::Region clip = rig.ui.calls.regions.back().region;
  // The part left of the new frame is cut away; the visible part reaches the old frame's right edge.
  EXPECT_FALSE(clip.contains(w32::POINT{200 - round_to_i32(offset) - 1, 300}));
  // The region is in the view window's own coordinates. The new frame begins at 200 in the stage
  // and the window at 165, so the clip starts at 200 - 165 = 35: column 34 is cut and 36 stays.
  EXPECT_TRUE(clip.contains(w32::POINT{200 - round_to_i32(offset) + 1, 300}));
  // The old right edge lies at 1000 - 165 = 835 in the window. The point is 20 pixels inside it,
  // which keeps it clear of a rounded corner.
  EXPECT_TRUE(clip.contains(w32::POINT{1000 - round_to_i32(offset) - 20, 300}));
  // The pass keeps itself going while the slide runs.
  EXPECT_TRUE(rig.peek().layout_timer_pending);

  // The pass that ends the slide clips nothing.
  std::size_t clips_before_end = 0;
  // Moves 1 ms at a time and notes the count before each one, so after the loop it holds the
  // number of regions before the pass that ended the slide. The limit of 400 keeps a slide that
  // never ends from hanging the test.
  for (int i = 0; i < 400 && rig.peek().slide.has_value(); ++i) {
    clips_before_end = rig.ui.calls.regions.size();
    rig.loop.advance(1ms);
  }
  EXPECT_FALSE(rig.peek().slide.has_value());
  EXPECT_GT(clips_before_end, 0u);
  EXPECT_EQ(rig.ui.calls.regions.size(), clips_before_end);
  step = rig.ui.applier.last_for(kA);
  EXPECT_EQ(step->target, (PixelRect{200, 0, 800, 600}));
  // The width falls from 1000 to 800 in this pass, so the region has to be set again for the new
  // size.
  EXPECT_TRUE(step->set_region);
  const std::size_t steps = rig.ui.applier.steps.size();
  // Once the slide is over, further time must bring neither another step nor a pending timer.
  rig.loop.advance(100ms);
  EXPECT_EQ(rig.ui.applier.steps.size(), steps);
  EXPECT_FALSE(rig.peek().layout_timer_pending);
}

TEST(StageLayout, AWideningSlideStartsFromTheOldPlace) {
  Rig rig;
  rig.ui.place(kA);
  rig.present(kA);
  rig.lay_out(leaf(kA), StageFrame{200, 0, 800, 600});
  lay_out_stage(rig.ui.stage);
  rig.lay_out(leaf(kA), StageFrame{0, 0, 1000, 600}, true);
  ASSERT_TRUE(rig.peek().slide.has_value());
  EXPECT_EQ(rig.peek().slide->from, 200);
  EXPECT_EQ(rig.peek().slide->to, 0);
  lay_out_stage(rig.ui.stage);
  // No time has passed, so the new 1000 wide frame stands at its full starting offset, 0 + 200.
  EXPECT_EQ(rig.ui.applier.last_for(kA)->target, (PixelRect{200, 0, 1000, 600}));
  // Without "animate" a new frame clears the slide.
  rig.lay_out(leaf(kA), StageFrame{100, 0, 900, 600});
  // The second layout does not ask for the animation, so a request is expected to serve one layout
  // only.
  EXPECT_FALSE(rig.peek().slide.has_value());
}

TEST(StageLayout, RemovingAViewDestroysItsCoverAndForgetsIt) {
  Rig rig;
  rig.ui.place(kA);
  const w32::HWND cover =
      rig.ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD, 0, 0, 10, 10, rig.ui.stage_window);
  // Entered by hand, as no paint cover is raised in this test. Removing the view must destroy the
  // window as well as drop the entry.
  rig.peek().covers[kA] = PaintCoverEntry{cover, 7};
  remove_view_from_stage(rig.ui.stage, kA);
  EXPECT_FALSE(is_view_on_stage(rig.ui.stage, kA));
  EXPECT_FALSE(rig.ui.windows.IsWindow(cover));
  EXPECT_TRUE(rig.peek().covers.empty());
}

TEST(StageLayout, NoBorrowIsHeldAcrossAWindowCallAndViewsThatLeaveAreHiddenAtOnce) {
  Rig rig;
  // Placed before the hook is set, so that the hook has a view it can present.
  rig.ui.place(kB);
  // Engine code run inside the view window's hide finds the stage free.
  bool inside = false;
  // Runs engine code that needs to borrow the stage from inside ShowWindow. If the caller still
  // held its borrow, presenting would return false. The inside flag lets this happen once, as the
  // hook's own calls may hide a window again.
  rig.ui.calls.on_show = [&](w32::HWND, int command) {
    if (command != w32::SW_HIDE || inside) return;
    inside = true;
    EXPECT_TRUE(present_view_on_stage(rig.ui.stage, kB));
    EXPECT_TRUE(is_view_on_stage(rig.ui.stage, kB));
  };
  // Placing a view hides its window, and that sets off the hook.
  rig.ui.place(kA);
  EXPECT_TRUE(inside);
  rig.ui.calls.on_show = nullptr;
  rig.present(kA);
  rig.lay_out(side_by_side(0.5, kA, kB), StageFrame{0, 0, 1008, 600});
  rig.lay_out(leaf(kA), StageFrame{0, 0, 1008, 600});
  // The view left the layout and must be hidden right away, though no pass has run.
  EXPECT_EQ(rig.ui.applier.hidden.back(), std::vector<ViewKey>{kB});
  EXPECT_FALSE(rig.peek().in_layout.contains(kB));
}

// A layout timer left behind by a stage that no longer recorded it is killed at its tick, its stage being gone.
TEST(StageLayout, ATimerWhoseStageIsGoneIsKilledAtItsTick) {
  Rig rig;
  rig.ui.place(kA);
  EXPECT_EQ(rig.loop.pending_timers(), 1u);
  rig.peek().layout_timer_pending = false;  // the stage's guard does not know of it
  // The map and the rig's own reference both keep the stage alive, so both have to go.
  rig.ui.stages.clear();
  rig.ui.stage.reset();
  EXPECT_EQ(rig.loop.pending_timers(), 1u);
  rig.loop.advance(10ms);
  EXPECT_EQ(rig.loop.pending_timers(), 0u);
}

// Dropping a stage kills its layout timer and its indicator's dwell timer and destroys its indicator window once;
// neither timer finds anything at its tick.
TEST(StageLayout, ADroppedStageReleasesItsTimersAndItsIndicatorWindowOnce) {
  Rig rig;
  rig.ui.place(kA);
  // Drawn directly so that the window exists at once; the request after it then starts a dwell.
  // The stage thus owns a window and two timers when it is dropped.
  draw_stage_indicator(rig.ui.stage, StageFrame{0, 0, 40, 20}, true);
  ASSERT_TRUE(rig.peek().indicator_window.has_value());
  const w32::HWND indicator = *rig.peek().indicator_window;
  set_stage_indicator(rig.ui.stage, kRequest);
  ASSERT_TRUE(rig.peek().indicator_dwell.has_value());
  ASSERT_TRUE(rig.peek().layout_timer_pending);
  // The layout timer from placing the view and the dwell timer.
  EXPECT_EQ(rig.loop.pending_timers(), 2u);

  rig.ui.calls.destroyed.clear();
  rig.ui.stages.clear();
  rig.ui.stage.reset();
  EXPECT_EQ(rig.loop.pending_timers(), 0u);
  EXPECT_EQ(rig.ui.calls.destroyed, std::vector<w32::HWND>{indicator});
  // Well past both timers' times: a second destroy or a reported failure would show that one of
  // them still ran.
  rig.loop.advance(1s);
  EXPECT_EQ(rig.ui.calls.destroyed, std::vector<w32::HWND>{indicator});
  EXPECT_TRUE(rig.ui.failures.empty());
}

// ---- the indicator ---------------------------------------------------------------------------------------------

TEST(StageIndicator, TwoIdenticalRequestsArmOneDwell) {
  Rig rig;
  rig.ui.place(kA);
  rig.present(kA);
  rig.lay_out(leaf(kA), StageFrame{0, 0, 800, 600});
  set_stage_indicator(rig.ui.stage, kRequest);
  set_stage_indicator(rig.ui.stage, kRequest);
  // Other timers are recorded in the same list, so only those with the dwell's elapse are counted.
  EXPECT_EQ(std::count(rig.ui.calls.timer_elapses.begin(), rig.ui.calls.timer_elapses.end(), kIndicatorDwellMs), 1);
  // The dwell takes 450 ms: nothing at 449, the window at the next millisecond.
  rig.loop.advance(449ms);
  EXPECT_FALSE(rig.peek().indicator_window.has_value());
  rig.loop.advance(1ms);
  ASSERT_TRUE(rig.peek().indicator_window.has_value());
  ASSERT_TRUE(rig.peek().offset_animation.has_value());
  EXPECT_EQ(rig.peek().offset_animation->to, (StageOffset{40, 0}));
  // The same request once shown is dropped too.
  set_stage_indicator(rig.ui.stage, kRequest);
  EXPECT_EQ(std::count(rig.ui.calls.timer_elapses.begin(), rig.ui.calls.timer_elapses.end(), kIndicatorDwellMs), 1);
  // Hiding destroys the window at once and eases the offset back.
  set_stage_indicator(rig.ui.stage, std::nullopt);
  EXPECT_FALSE(rig.peek().indicator_window.has_value());
  EXPECT_TRUE(rig.peek().offset_animation->hiding);
  // Long enough for the offset to ease back, after which the animation must be removed and not
  // left at zero.
  rig.loop.advance(450ms);
  EXPECT_FALSE(rig.peek().offset_animation.has_value());
}

TEST(StageIndicator, HidingDuringTheDwellShowsNothing) {
  Rig rig;
  set_stage_indicator(rig.ui.stage, kRequest);
  // Withdrawing the request during the dwell must also withdraw its effect: no window is ever
  // created, and no offset needs easing back.
  set_stage_indicator(rig.ui.stage, std::nullopt);
  rig.loop.advance(1000ms);
  EXPECT_TRUE(rig.ui.calls.created.empty());
  EXPECT_FALSE(rig.peek().indicator_request.has_value());
  EXPECT_FALSE(rig.peek().offset_animation.has_value());
}

TEST(StageIndicator, ABorrowedStageRefusesRequestsAndDrawing) {
  Rig rig;
  {
    auto held = rig.ui.stage->try_borrow_mut();
    // Both calls need the stage and must give up without a trace when it is borrowed. A request
    // remembered or a timer armed here would show in the checks below.
    set_stage_indicator(rig.ui.stage, kRequest);
    draw_stage_indicator(rig.ui.stage, StageFrame{0, 0, 10, 10}, true);
  }
  EXPECT_TRUE(rig.ui.calls.timer_elapses.empty());
  EXPECT_TRUE(rig.ui.calls.created.empty());
  EXPECT_FALSE(rig.peek().indicator_request.has_value());
}

TEST(StageIndicator, AFailedDwellTimerShowsAtOnce) {
  Rig rig;
  rig.ui.calls.fail_set_timer = true;
  set_stage_indicator(rig.ui.stage, kRequest);
  // Without a timer the dwell cannot be waited out, so the indicator appears at once and no dwell
  // stays on record.
  EXPECT_TRUE(rig.peek().indicator_window.has_value());
  EXPECT_FALSE(rig.peek().indicator_dwell.has_value());
}

TEST(StageIndicator, SizesPositionsAndColours) {
  static constexpr struct {
    w32::UINT dpi;
    StageFrame rect;
    bool solid;
    std::optional<bool> dark;
    w32::POINT position;
    w32::POINT size;
    // In the bitmap's byte order: blue, green, red, alpha, with the colours already multiplied by
    // alpha.
    std::uint8_t centre[4];
  } kCases[] = {
      {96, {0, 0, 1.4, 1.4}, true, std::nullopt, {0, 0}, {1, 1}, {149, 145, 145, 230}},
      {96, {10, 20, 100, 50}, false, std::nullopt, {15, 27}, {100, 50}, {10, 10, 10, 15}},
      {144, {10, 20, 100, 50}, true, false, {15, 30}, {150, 75}, {132, 128, 128, 230}},
      {144, {10, 20, 100, 50}, true, true, {15, 30}, {150, 75}, {149, 145, 145, 230}},
  };
  for (const auto& c : kCases) {
    Rig rig;
    rig.ui.calls.dpi = c.dpi;
    rig.ui.calls.dark = c.dark;
    // Only the rows that are not solid count from this frame: 10 + 5 and 20 + 7 give (15, 27).
    // Solid ones are placed in the stage window, so at 144 DPI (10, 20) becomes (15, 30). Sizes
    // are scaled and rounded: 1.4 becomes 1, and 50 × 1.5 = 75. A dark mode that cannot be read
    // gives the same solid colour as dark.
    rig.peek().content_frame = StageFrame{5, 7, 500, 500};
    draw_stage_indicator(rig.ui.stage, c.rect, c.solid);
    ASSERT_EQ(rig.ui.calls.layered.size(), 1u);
    const auto& drawn = rig.ui.calls.layered.front();
    EXPECT_EQ(drawn.position, c.position) << c.dpi;
    EXPECT_EQ(drawn.size, c.size) << c.dpi;
    // Byte offset of the centre pixel: whole rows above it plus the columns before it, at four
    // bytes a pixel. For 100 by 50 that is (25 × 100 + 50) × 4 = 10,200.
    const std::size_t at = static_cast<std::size_t>((c.size.y / 2) * c.size.x + c.size.x / 2) * 4;
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(drawn.pixels[at + k], c.centre[k]) << c.dpi << " channel " << k;
    // The very rows reach the display's popup.
    ASSERT_TRUE(rig.peek().indicator_window.has_value());
    EXPECT_EQ(rig.ui.display.node(*rig.peek().indicator_window)->pixels, drawn.pixels) << c.dpi;
    // Drawing the same size and style again moves the window without a new bitmap.
    draw_stage_indicator(rig.ui.stage, c.rect, c.solid);
    EXPECT_EQ(rig.ui.calls.layered.size(), 1u);
    EXPECT_EQ(rig.ui.calls.created.size(), 1u);
  }
}

TEST(StageIndicator, AFailedCreationWritesItsLine) {
  Rig rig;
  rig.ui.calls.fail_create = true;
  testing::internal::CaptureStderr();
  draw_stage_indicator(rig.ui.stage, StageFrame{0, 0, 10, 10}, true);
  const std::string written = testing::internal::GetCapturedStderr();
  // A position of 0 means the text starts with this prefix. The error detail after it is left
  // open.
  EXPECT_EQ(written.rfind("stage: indicator creation failed: ", 0), 0u) << written;
  EXPECT_FALSE(rig.peek().indicator_window.has_value());
}

// The first column of the straight top edge is the corner radius.
std::int32_t straight_edge_start(const std::vector<std::uint8_t>& pixels, std::int32_t width) {
  // The alpha byte in the middle of the top row serves as the reference for a straight edge. The
  // width must therefore leave some straight edge at the middle, or the walk to the left starts on
  // a corner.
  const std::uint8_t middle = pixels[(width / 2) * 4 + 3];
  std::int32_t i = width / 2;
  while (i > 0 && pixels[(i - 1) * 4 + 3] == middle) --i;
  return i;
}

TEST(StageIndicatorCoverage, TheCornerRadiusFollowsTheScaleUnlessASideIsShort) {
  // The radius is 10 times the scale but at most half the shorter side: 200 by 30 at 1.5 just
  // allows 15, 200 by 28 only 14, and 60 by 20 only 10.
  static constexpr struct {
    std::int32_t width;
    std::int32_t height;
    double scale;
    std::int32_t radius;
  } kCases[] = {{60, 40, 1.5, 15}, {200, 30, 1.5, 15}, {200, 28, 1.5, 14}, {60, 20, 1.5, 10}, {60, 60, 1.0, 10}};
  for (const auto& c : kCases) {
    const auto pixels = indicator_coverage(c.width, c.height, c.scale, true, false);
    EXPECT_EQ(straight_edge_start(pixels, c.width), c.radius) << c.width << "x" << c.height;
  }
}

// Small golden bitmaps: premultiplied blue, green, red, alpha, row by row.
constexpr std::uint8_t kNormalLight6x4[] = {
    9,  9,  9,  15, 22, 21, 21, 37, 24, 23, 23, 41, 24, 23, 23, 41, 22, 21, 21, 37, 9,  9,  9,  15,
    22, 21, 21, 37, 12, 11, 11, 21, 9,  9,  9,  15, 9,  9,  9,  15, 12, 11, 11, 21, 22, 21, 21, 37,
    22, 21, 21, 37, 12, 11, 11, 21, 9,  9,  9,  15, 9,  9,  9,  15, 12, 11, 11, 21, 22, 21, 21, 37,
    9,  9,  9,  15, 22, 21, 21, 37, 24, 23, 23, 41, 24, 23, 23, 41, 22, 21, 21, 37, 9,  9,  9,  15,
};
constexpr std::uint8_t kSolidDark3x3[] = {
    88,  85,  85,  134, 149, 145, 145, 230, 88,  85,  85,  134, 149, 145, 145, 230, 149, 145,
    145, 230, 149, 145, 145, 230, 88,  85,  85,  134, 149, 145, 145, 230, 88,  85,  85,  134,
};
constexpr std::uint8_t kNormalDark8x6At150[] = {
    0,  0,  0,  0,  16, 15, 15, 24, 25, 24, 24, 39, 27, 26, 26, 41, 27, 26, 26, 41, 25, 24, 24, 39, 16, 15, 15, 24,
    0,  0,  0,  0,  16, 15, 15, 24, 27, 26, 26, 41, 20, 19, 19, 30, 18, 18, 18, 28, 18, 18, 18, 28, 20, 19, 19, 30,
    27, 26, 26, 41, 16, 15, 15, 24, 25, 24, 24, 39, 20, 19, 19, 30, 10, 10, 10, 15, 10, 10, 10, 15, 10, 10, 10, 15,
    10, 10, 10, 15, 20, 19, 19, 30, 25, 24, 24, 39, 25, 24, 24, 39, 20, 19, 19, 30, 10, 10, 10, 15, 10, 10, 10, 15,
    10, 10, 10, 15, 10, 10, 10, 15, 20, 19, 19, 30, 25, 24, 24, 39, 16, 15, 15, 24, 27, 26, 26, 41, 20, 19, 19, 30,
    18, 18, 18, 28, 18, 18, 18, 28, 20, 19, 19, 30, 27, 26, 26, 41, 16, 15, 15, 24, 0,  0,  0,  0,  16, 15, 15, 24,
    25, 24, 24, 39, 27, 26, 26, 41, 27, 26, 26, 41, 25, 24, 24, 39, 16, 15, 15, 24, 0,  0,  0,  0,
};

TEST(StageIndicatorCoverage, MatchesTheGoldenBitmaps) {
  static const struct {
    std::int32_t width;
    std::int32_t height;
    double scale;
    bool solid;
    bool dark;
    std::span<const std::uint8_t> golden;
  } kCases[] = {
      {6, 4, 1.0, false, false, kNormalLight6x4},
      {3, 3, 1.0, true, true, kSolidDark3x3},
      {8, 6, 1.5, false, true, kNormalDark8x6At150},
  };
  for (const auto& c : kCases) {
    const auto pixels = indicator_coverage(c.width, c.height, c.scale, c.solid, c.dark);
    // The form with four iterators compares the lengths as well, so a bitmap of the wrong size
    // fails and is not read past its end.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), c.golden.begin(), c.golden.end()))
        << c.width << "x" << c.height;
  }
  // A side of zero leaves no pixels, so the result is an empty vector.
  EXPECT_TRUE(indicator_coverage(0, 5, 1.0, true, true).empty());
}

}  // namespace stage_test
