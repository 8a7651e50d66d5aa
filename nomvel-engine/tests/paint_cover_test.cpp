#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/paint_cover.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/region.hpp"
#include "fake_view_rig.hpp"

namespace paint_cover_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

constexpr ViewKey kView{7, 7};

struct CoverRig : fake_view_rig::FakeViewRig {
  PaintCoverRef cover(std::uint64_t token = *paint_cover_counter().take()) {
    return show_view_cover({ui.stage}, kView, view_window, webview, token);
  }
  std::optional<PaintCoverEntry> entry() { return cover_entry(kView); }
};

TEST(PaintCover, APageThatPaintsIsUncoveredTwoTicksAfterItsFirstTrue) {
  CoverRig rig;
  rig.world.page().answer(std::string(kFirstPaintProbeScript), "true");
  const PaintCoverRef cover = rig.cover();
  ASSERT_TRUE(cover);
  const w32::HWND window = rig.entry()->window;
  EXPECT_TRUE(rig.ui.windows.IsWindow(window));
  EXPECT_EQ(rig.ui.windows.GetParent(window), rig.view_window);
  rig.world.run_until_idle();
  EXPECT_TRUE(cover->paint_seen);
  rig.world.advance(60ms);
  EXPECT_TRUE(rig.ui.windows.IsWindow(window));
  rig.world.advance(10ms);
  EXPECT_FALSE(rig.ui.windows.IsWindow(window));
  EXPECT_FALSE(rig.entry().has_value());
  EXPECT_TRUE(cover->finished);
  // Nothing of the cover stays armed.
  rig.world.advance(2000ms);
  EXPECT_EQ(std::count(rig.ui.calls.destroyed.begin(), rig.ui.calls.destroyed.end(), window), 1);
}

TEST(PaintCover, APageThatNeverPaintsIsUncoveredAtTheDeadline) {
  static constexpr const char* kAnswers[] = {"false", "null", "\"true\""};
  for (const char* answer : kAnswers) {
    CoverRig rig;
    rig.world.page().answer(std::string(kFirstPaintProbeScript), answer);
    const PaintCoverRef cover = rig.cover();
    const w32::HWND window = rig.entry()->window;
    rig.world.advance(1190ms);
    EXPECT_TRUE(rig.ui.windows.IsWindow(window)) << answer;
    EXPECT_FALSE(cover->paint_seen) << answer;
    rig.world.advance(10ms);
    EXPECT_FALSE(rig.ui.windows.IsWindow(window)) << answer;
  }
}

// A tab hidden and suspended within its cover's time: the next tick takes the cover away without a probe, which would
// have woken the page behind the suspension's back.
TEST(PaintCover, ACoverOverAViewSuspendedMeanwhileGoesWithoutWakingIt) {
  CoverRig rig;
  rig.world.page().answer(std::string(kFirstPaintProbeScript), "false");
  const PaintCoverRef cover = rig.cover();
  const w32::HWND window = rig.entry()->window;
  rig.world.advance(100ms);
  ASSERT_FALSE(cover->finished);
  ASSERT_EQ(rig.controller->put_IsVisible(false), wv2::S_OK);
  wv2::WebView_3& third = **rig.webview->as_WebView_3();
  std::optional<bool> suspended;
  ASSERT_EQ(third.TrySuspend([&](wv2::Hr, bool done) { suspended = done; }), wv2::S_OK);
  rig.world.run_until_idle();
  ASSERT_EQ(suspended, true);
  rig.world.advance(40ms);
  EXPECT_EQ(third.get_IsSuspended(), true);
  EXPECT_TRUE(cover->finished);
  EXPECT_FALSE(rig.entry().has_value());
  EXPECT_FALSE(rig.ui.windows.IsWindow(window));
}

TEST(PaintCover, AFailedScriptOrAFailedArmingRemovesTheCover) {
  {
    CoverRig rig;
    rig.world.fail_call("ExecuteScript", 1, wv2::E_FAIL, fake::FailAt::call);
    const PaintCoverRef cover = rig.cover();
    EXPECT_TRUE(cover->finished);
    EXPECT_FALSE(rig.entry().has_value());
  }
  {
    CoverRig rig;
    const PaintCoverRef cover = rig.cover();
    // Every other slot of the general pool taken: the probe's next tick cannot be armed.
    std::vector<NativeTimerHandle> fillers;
    while (auto handle = arm_native_timeout(NativeTimerPool::General, 60s, [] {})) fillers.push_back(*handle);
    EXPECT_FALSE(fillers.empty());
    rig.world.run_until_idle();
    EXPECT_TRUE(cover->finished);
    EXPECT_FALSE(rig.entry().has_value());
    for (const auto& handle : fillers) cancel_native_timer(handle);
  }
  {
    CoverRig rig;
    // The deadline itself cannot be armed: no cover may stay unbounded.
    std::vector<NativeTimerHandle> fillers;
    while (auto handle = arm_native_timeout(NativeTimerPool::General, 60s, [] {})) fillers.push_back(*handle);
    const PaintCoverRef cover = rig.cover();
    EXPECT_TRUE(cover->finished);
    EXPECT_FALSE(rig.entry().has_value());
    for (const auto& handle : fillers) cancel_native_timer(handle);
  }
}

TEST(PaintCover, ANewerCoverSurvivesTheOlderOnesRemovalAndRemovalHappensOnce) {
  CoverRig rig;
  const PaintCoverRef first = rig.cover(1);
  const w32::HWND older = rig.entry()->window;
  const PaintCoverRef second = rig.cover(2);
  const w32::HWND newer = rig.entry()->window;
  // The cover it replaces goes at once, not only at the older one's deadline.
  EXPECT_FALSE(rig.ui.windows.IsWindow(older));
  remove_paint_cover(first);
  ASSERT_TRUE(rig.entry().has_value());
  EXPECT_EQ(rig.entry()->token, 2u);
  EXPECT_TRUE(rig.ui.windows.IsWindow(newer));
  remove_paint_cover(second);
  remove_paint_cover(second);
  EXPECT_FALSE(rig.ui.windows.IsWindow(newer));
  EXPECT_EQ(std::count(rig.ui.calls.destroyed.begin(), rig.ui.calls.destroyed.end(), newer), 1);
  // Late ticks and answers of a removed cover do nothing.
  first_paint_probe_completed(second, wv2::S_OK, "true");
  first_paint_probe(second);
  EXPECT_FALSE(second->paint_seen);
}

TEST(PaintCover, OnlyASucceededProbeAnsweringExactlyTrueCountsAsAPaint) {
  struct Case {
    wv2::Hr result;
    std::string_view answer;
    bool painted;
  };
  const Case cases[] = {{wv2::S_OK, "true", true},     {wv2::S_OK, "True", false}, {wv2::S_OK, "\"true\"", false},
                        {wv2::S_OK, "false", false},   {wv2::S_OK, " true", false}, {wv2::E_FAIL, "true", false}};
  for (const Case& c : cases) {
    CoverRig rig;
    const PaintCoverRef cover = rig.cover();
    const std::uint8_t ticks_before = cover->ticks_left;
    first_paint_probe_completed(cover, c.result, c.answer);
    EXPECT_EQ(cover->paint_seen, c.painted) << c.answer;
    EXPECT_EQ(cover->ticks_left, c.painted ? 1 : ticks_before) << c.answer;
    remove_paint_cover(cover);
  }
}

TEST(PaintCover, ColoursAndTheWindowProcedure) {
  static constexpr struct {
    std::optional<bool> dark;
    w32::LONG_PTR colour;
    std::array<std::uint8_t, 3> rgb;
  } kCases[] = {
      {true, 0x1D1A1A, {26, 26, 29}}, {std::nullopt, 0x1D1A1A, {26, 26, 29}}, {false, 0xF3F1F1, {241, 241, 243}}};
  for (const auto& c : kCases) {
    CoverRig rig;
    rig.ui.calls.dark = c.dark;
    const PaintCoverRef cover = rig.cover();
    const w32::HWND window = rig.entry()->window;
    EXPECT_EQ(rig.ui.windows.GetWindowLongPtrW(window, w32::GWLP_USERDATA), c.colour);
    // Shown over the view, already in its colour, leaving a single pixel of the page's top edge in sight.
    const auto* node = rig.ui.display.node(window);
    EXPECT_TRUE(node->mapped);
    EXPECT_EQ(node->background, c.rgb);
    ASSERT_TRUE(node->shape.has_value());
    const w32::Region whole = w32::Region::rect(w32::RECT{0, 0, kPaintCoverSize, kPaintCoverSize});
    const w32::Region uncovered = whole.combined(*node->shape, w32::RGN_DIFF);
    ASSERT_EQ(uncovered.rects().size(), 1u);
    const w32::RECT gap = uncovered.rects().front();
    EXPECT_EQ(gap.top, 0);
    EXPECT_EQ(gap.width() * gap.height(), 1);
    EXPECT_GT(gap.left, 16) << "the gap lies in the view's rounded corner";
    EXPECT_EQ(rig.ui.windows.SendMessageW(window, kMouseActivateMessage, 0, 0), kMouseNoActivate);
    EXPECT_EQ(rig.ui.windows.SendMessageW(window, kEraseBackgroundMessage, 0, 0), 1);
    w32::RECT client;
    ASSERT_TRUE(rig.ui.windows.GetClientRect(window, &client));
    EXPECT_EQ(client.width(), kPaintCoverSize);
    EXPECT_EQ(client.height(), kPaintCoverSize);
    remove_paint_cover(cover);
  }
}

TEST(PaintCover, ACoverIsRaisedWithoutActivationAndNotKeptForAViewThatMovedOnMeanwhile) {
  struct Case {
    const char* name;
    // Runs while the cover is raised, as engine code the raise re-entered would.
    std::function<void(CoverRig&, w32::HWND other)> meanwhile;
    bool kept;
  } const cases[] = {
      {"the view stays in its window", {}, true},
      {"the view is placed in another window",
       [](CoverRig& rig, w32::HWND other) { rig.ui.stage->try_borrow_mut()->placements[kView].view_window = other; },
       false},
      {"the view's window is gone", [](CoverRig& rig, w32::HWND) { rig.ui.windows.DestroyWindow(rig.view_window); },
       false},
  };
  for (const Case& c : cases) {
    CoverRig rig;
    const w32::HWND other =
        rig.ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD, 0, 0, 400, 300, rig.ui.stage_window);
    rig.ui.stage->try_borrow_mut()->placements[kView].view_window = rig.view_window;
    std::vector<std::string> log;
    rig.ui.calls.log = &log;
    w32::HWND raised = w32::kNoWindow;
    rig.ui.calls.on_set_window_pos = [&](w32::HWND window) {
      if (raised != w32::kNoWindow) return;
      raised = window;
      if (c.meanwhile) c.meanwhile(rig, other);
    };
    const PaintCoverRef cover = rig.cover();
    EXPECT_EQ(log, (std::vector<std::string>{"SetWindowRgn", "SetWindowPos(HWND_TOP)"})) << c.name;
    EXPECT_TRUE(rig.ui.calls.focus_set.empty()) << c.name;
    EXPECT_EQ(cover != nullptr, c.kept) << c.name;
    EXPECT_EQ(rig.entry().has_value(), c.kept) << c.name;
    EXPECT_EQ(rig.ui.windows.IsWindow(raised) != 0, c.kept) << c.name;
    if (cover) remove_paint_cover(cover);
  }
}

TEST(PaintCover, RemovingAViewFromTheStageTakesItsCoverAway) {
  CoverRig rig;
  const PaintCoverRef cover = rig.cover();
  const w32::HWND window = rig.entry()->window;
  remove_view_from_stage(rig.ui.stage, kView);
  EXPECT_FALSE(rig.ui.windows.IsWindow(window));
  // The cover's own removal later finds no entry and destroys nothing more.
  remove_paint_cover(cover);
  EXPECT_EQ(std::count(rig.ui.calls.destroyed.begin(), rig.ui.calls.destroyed.end(), window), 1);
}

}  // namespace paint_cover_test
