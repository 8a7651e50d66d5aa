/*
 * Tests the cover window that hides the stage while a view enters or leaves fullscreen, on fake
 * windows and a fake web view whose loop also supplies the time. The rig places views on a stage,
 * switches the fullscreen view, applies a layout and advances the clock; the tests then read the
 * transition's record and the alphas and windows the fakes noted. A switch starts the transition,
 * and probes of the page wait for a layout applied after it. A confirming answer lets the cover go
 * early, and without one it stays for about a second.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/fullscreen_transition.hpp"
#include "nomvel/engine/placement.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "stage_rig.hpp"

namespace fullscreen_transition_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using stage_rig::leaf;
using stage_rig::side_by_side;
namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

constexpr ViewKey kA{3, 1};
constexpr ViewKey kB{3, 2};
// The fake display's one monitor.
constexpr w32::RECT kMonitor{0, 0, 1600, 1000};
constexpr StageFrame kWholeWindow{0, 0, 1600, 1000};
// What a page answers when it fills the monitor: its width, its height and whether it is in
// fullscreen.
const std::string kConfirming = "[1600,1000,true]";

// The stage's thread on the web-view fake's loop, with the real placement application, so that the views'
// controllers really get their bounds; the stage window fills the monitor, as a fullscreen browser window does.
struct Rig {
  // The order of the members matters: the stage's thread is built on the world's loop, the binding
  // refers to `placement`, and the controllers are released before the world they came from.
  fake::FakeWorld world;
  stage_rig::StageThread ui{world.loop()};
  StagePlacement placement;
  PlacementApplierBinding bind_placement{placement};
  std::shared_ptr<wv2::Environment> environment;
  std::vector<std::shared_ptr<wv2::Controller>> controllers;

  Rig() {
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        {}, "/profiles/default", {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = made; });
    // The environment arrives through a callback on the loop, so the loop is drained before
    // anything uses it.
    world.run_until_idle();
    EXPECT_TRUE(environment);
    fill_monitor(true);
  }
  void fill_monitor(bool fill) {
    const w32::RECT r = fill ? kMonitor : w32::RECT{100, 100, 1300, 900};
    // SetWindowPos takes a size and not the far corner, so the smaller rectangle goes in as 1200
    // by 800 at 100,100.
    ui.windows.SetWindowPos(ui.stage_window, w32::kNoWindow, r.left, r.top, r.width(), r.height(),
                            w32::SWP_NOZORDER | w32::SWP_NOACTIVATE);
  }
  // A view with a fake controller in a view window of its own, placed, presented and presentable.
  void add_view(ViewKey key) {
    const w32::HWND view_window =
        ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD, 0, 0, 10, 10, ui.stage_window);
    std::shared_ptr<wv2::Controller> controller;
    (void)environment->CreateCoreWebView2Controller(
        view_window, [&](wv2::Hr, std::shared_ptr<wv2::Controller> made) { controller = std::move(made); });
    // The callback writes to a local variable by reference, so it has to have run before this
    // function goes on.
    world.run_until_idle();
    // A fatal failure leaves only this helper; the calling test continues after it.
    ASSERT_TRUE(controller);
    auto shared = std::make_shared<ViewSharedState>();
    (void)shared->with([](ViewSharedFlags& f) { f.presentable = true; });
    // The view is marked presentable first, then placed, then presented, since presenting names it
    // by a key the stage must already hold.
    ASSERT_TRUE(place_view_on_stage(ui.stage, key, controller, nullptr, shared));
    ASSERT_TRUE(present_view_on_stage(ui.stage, key));
    controllers.push_back(std::move(controller));
  }
  void lay_out(nomvel::core::SplitTree tree, StageFrame frame = kWholeWindow) {
    ASSERT_TRUE(apply_window_content_layout(ui.stage, WindowContentLayout{std::move(tree), frame}));
  }
  // An empty value means that no view is fullscreen any more, which starts the leaving transition.
  void go_fullscreen(std::optional<ViewKey> view) { sync_stage_fullscreen(ui.stages, view); }
  // One view shown alone on the stage.
  void show_one(ViewKey key) {
    add_view(key);
    lay_out(leaf(key));
    world.advance(10ms);
  }

  // The borrow ends before the caller uses the reference, so stage code can borrow again. Use the
  // result at once and do not keep it across a step of the loop.
  Stage& peek() { return const_cast<Stage&>(*ui.stage->try_borrow()); }
  FullscreenTransitionRef transition() { return peek().fullscreen_transition; }
  // Needs a transition on the stage; cover() checks for one before it comes here.
  FullscreenTransition& record() { return const_cast<FullscreenTransition&>(*transition()->try_borrow()); }
  // Empty both when the stage has no transition and when the transition has ended and given up its
  // window.
  std::optional<w32::HWND> cover() { return transition() ? record().cover : std::nullopt; }
  // Steps the loop one tick at a time until `done` holds or `limit` has passed; the time it took.
  std::chrono::milliseconds run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The condition is tested before each step, so 0 ms means it held already, and a result equal
    // to `limit` means that time ran out.
    std::chrono::milliseconds spent{0};
    while (!done() && spent < limit) {
      world.advance(1ms);
      spent += 1ms;
    }
    return spent;
  }
};

TEST(FullscreenTransition, WithoutAnimationTheCoverStaysOpaqueUntilThePageConfirmsAndThenVanishes) {
  struct Case {
    const char* name;
    std::string answer;
    std::chrono::milliseconds lower, upper;  // when the cover goes
  };
  // A confirmed page frees the cover early, but not before 16 ms. Without confirmation it has to
  // stay the full second, and the 17 ms above that leave room for the tick that notices.
  const Case kCases[] = {
      {"the page confirms", kConfirming, 16ms, 100ms},
      {"the page never confirms", "[1600,1000,false]", 1000ms, 1017ms},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Set before the switch, because the record takes its `animate` value when the transition
    // starts.
    rig.ui.calls.animation = false;
    rig.world.page().answer(std::string(kFullscreenProbeScript), c.answer);
    rig.show_one(kA);
    rig.go_fullscreen(kA);
    const std::optional<w32::HWND> cover = rig.cover();
    ASSERT_TRUE(cover.has_value());
    EXPECT_TRUE(rig.ui.windows.IsWindowVisible(*cover));
    EXPECT_TRUE(rig.record().entering);
    EXPECT_FALSE(rig.record().animate);
    // Without a layout after the switch no probe is sent, and even the confirming page would wait
    // for the full second.
    rig.lay_out(leaf(kA));  // the shell's layout for the fullscreen window
    // Watches the handle copied earlier, since the record's own cover is emptied when the window
    // goes.
    const auto gone = rig.run_until([&] { return !rig.ui.windows.IsWindow(*cover); }, 1500ms);
    EXPECT_GE(gone, c.lower);
    EXPECT_LE(gone, c.upper);
    // Never faded: every alpha the cover got was opaque.
    for (const std::uint8_t alpha : rig.ui.calls.alphas) EXPECT_EQ(alpha, 255);
    EXPECT_FALSE(rig.cover().has_value());
  }
}

TEST(FullscreenTransition, WithoutAControllerNoProbeRunsAndTheFadeStartsAtOneSecond) {
  Rig rig;
  rig.show_one(kA);
  rig.go_fullscreen(kA);
  rig.world.advance(100ms);
  // Leaving after the view has gone: the concerned view has no controller on the stage.
  remove_view_from_stage(rig.ui.stage, kA);
  rig.fill_monitor(false);
  rig.go_fullscreen(std::nullopt);
  ASSERT_TRUE(rig.cover().has_value());
  EXPECT_FALSE(rig.record().entering);
  EXPECT_EQ(rig.record().controller, nullptr);
  const auto start = rig.record().started_at;
  // The layout removes the other reason for not probing, so a missing probe can only come from the
  // missing controller.
  rig.lay_out(leaf(kB));
  rig.world.advance(990ms);
  // The probe time begins equal to the start time, so finding them still equal means that no probe
  // was sent.
  EXPECT_EQ(rig.record().last_probe_at, start);
  EXPECT_FALSE(rig.record().fade_started_at.has_value());
  // Together with the 990 ms above this makes 1010 ms, so the one-second mark lies between the two
  // checks.
  rig.world.advance(20ms);
  ASSERT_TRUE(rig.record().fade_started_at.has_value());
  EXPECT_GE(*rig.record().fade_started_at - start, 1000ms);
  // Longer than the 90 ms fade, so the cover has to be gone afterwards.
  rig.world.advance(100ms);
  EXPECT_FALSE(rig.cover().has_value());
  // The fade went down from opaque to clear.
  ASSERT_GE(rig.ui.calls.alphas.size(), 3u);
  EXPECT_LT(rig.ui.calls.alphas.back(), 255);
  // Read from the back the values rise or stay equal, so in time order the cover never became more
  // opaque.
  EXPECT_TRUE(std::is_sorted(rig.ui.calls.alphas.rbegin(), rig.ui.calls.alphas.rend()));
}

TEST(FullscreenTransition, SizeChangesAfterTheFirstSecondMakeItOpaqueAgainUntilTheDeadline) {
  Rig rig;
  rig.show_one(kA);
  rig.go_fullscreen(kA);
  const std::optional<w32::HWND> cover = rig.cover();
  // No layout is applied after the switch, so the page cannot confirm; the fade starts on reaching
  // one second and is under way at 1040 ms.
  rig.world.advance(1040ms);
  ASSERT_TRUE(rig.record().fade_started_at.has_value());
  EXPECT_LT(rig.ui.calls.alphas.back(), 255);
  // The window keeps changing size: each change returns the cover to opaque and restarts the fade.
  std::int32_t width = 1600;
  while (rig.ui.windows.IsWindow(*cover)) {
    rig.ui.windows.SetWindowPos(rig.ui.stage_window, w32::kNoWindow, 0, 0, --width, 1000,
                                w32::SWP_NOZORDER | w32::SWP_NOACTIVATE);
    const std::size_t before = rig.ui.calls.alphas.size();
    rig.world.advance(16ms);
    // Only a step that set an alpha is judged, because the last one can destroy the cover without
    // setting any.
    if (rig.ui.calls.alphas.size() > before) EXPECT_EQ(rig.ui.calls.alphas.back(), 255);
    // Stops the loop if the deadline should fail to end the cover, which would otherwise be kept
    // opaque for as long as the size changes.
    ASSERT_LT(rig.world.clock().now() - rig.record().started_at, 1300ms);
  }
  const auto lived = rig.world.clock().now() - rig.record().started_at;
  // Constant size changes restart the fade but do not move the deadline: the cover goes at 1190 ms
  // or at the tick just after it.
  EXPECT_GE(lived, 1190ms);
  EXPECT_LT(lived, 1190ms + 17ms);
}

TEST(FullscreenTransition, TheFadeIsANinetyMillisecondSmoothstep) {
  struct Case {
    std::chrono::nanoseconds t;
    std::uint8_t alpha;
  };
  // With x = t / 90 ms the alpha is 255 * (1 - (3x² - 2x³)), cut down to a whole number. At 22.5
  // ms x is 0.25 and the curve 0.15625, so 255 * 0.84375 = 215.2 gives 215. Times before 0 or past
  // 90 ms are held at the ends, 255 and 0.
  static constexpr Case kCases[] = {
      {0ns, 255}, {-5ms, 255}, {9ms, 247}, {22500us, 215}, {45ms, 127}, {67500us, 39}, {81ms, 7}, {90ms, 0},
      {200ms, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(fullscreen_fade_alpha(c.t), c.alpha) << c.t.count();
}

TEST(FullscreenTransition, OnlyAnExactAnswerOfTheCurrentGenerationConfirmsThePage) {
  Rig rig;
  rig.show_one(kA);
  rig.go_fullscreen(kA);
  const FullscreenTransitionRef transition = rig.transition();
  ASSERT_TRUE(transition);
  struct Case {
    const char* name;
    std::string answer;
    bool fit;
    bool succeeded;
    bool confirms;
    // The area the page should fill; cases that do not name one use the whole monitor.
    w32::RECT expected{0, 0, 1600, 1000};
  };
  // Each side may be off by two pixels: 1602 by 998 still confirms 1600 by 1000, while 1003 high
  // does not. The sizes must be written as integers, so 1600.0 is refused although its value is
  // right.
  const Case kCases[] = {
      {"exact", kConfirming, true, true, true},
      {"a pixel short each way of 1280 by 720", "[1279,719,true]", true, true, true, w32::RECT{0, 0, 1280, 720}},
      {"three pixels short of 1280 wide", "[1277,720,true]", true, true, false, w32::RECT{0, 0, 1280, 720}},
      {"within two pixels", "[1602,998,true]", true, true, true},
      {"three pixels off", "[1600,1003,true]", true, true, false},
      {"a fractional width", "[1600.5,1000,true]", true, true, false},
      {"a width written as a real", "[1600.0,1000,true]", true, true, false},
      {"two elements", "[1600,1000]", true, true, false},
      {"four elements", "[1600,1000,true,1]", true, true, false},
      {"the wrong fullscreen flag", "[1600,1000,false]", true, true, false},
      {"a text over 4,096 bytes", kConfirming + std::string(4096, ' '), true, true, false},
      {"not JSON", "[1600,1000,tru", true, true, false},
      {"bounds that do not fit the window", kConfirming, false, true, false},
      {"a failed script", kConfirming, true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Preset to the opposite of the expected result, so the check shows that the completion really
    // writes the mark, including clearing it after an answer that does not confirm.
    rig.record().page_confirmed = !c.confirms;
    rig.record().probe_in_flight = true;
    const FullscreenProbe probe{c.expected, rig.record().generation, transition, c.fit, true};
    fullscreen_probe_completed(probe, c.succeeded ? wv2::S_OK : wv2::E_FAIL, c.answer);
    EXPECT_EQ(rig.record().page_confirmed, c.confirms);
    // The in-flight mark is cleared after bad answers and failed scripts too, so that they do not
    // block later probes.
    EXPECT_FALSE(rig.record().probe_in_flight);
  }
  // An answer of an older generation only clears the in-flight mark.
  rig.record().page_confirmed = false;
  rig.record().probe_in_flight = true;
  // Everything but the generation is right here, so that alone must keep the answer from
  // confirming.
  const FullscreenProbe old{w32::RECT{0, 0, 1600, 1000}, rig.record().generation - 1, transition, true, true};
  fullscreen_probe_completed(old, wv2::S_OK, kConfirming);
  EXPECT_FALSE(rig.record().page_confirmed);
  EXPECT_FALSE(rig.record().probe_in_flight);
}

TEST(FullscreenTransition, ProbesWaitForALayoutAndComeAtMostEverySixteenMilliseconds) {
  Rig rig;
  rig.show_one(kA);
  rig.go_fullscreen(kA);
  const auto start = rig.record().started_at;
  rig.world.advance(100ms);
  EXPECT_EQ(rig.record().last_probe_at, start) << "no probe before a layout was applied";
  rig.lay_out(leaf(kA));
  std::vector<std::chrono::nanoseconds> probes;
  auto last = rig.record().last_probe_at;
  // The cover is asked for again after the step, since that very step can end the transition. The
  // 200 steps bound the loop if it does not.
  for (int i = 0; i < 200 && rig.cover(); ++i) {
    rig.world.advance(1ms);
    if (rig.cover() && rig.record().last_probe_at != last) {
      last = rig.record().last_probe_at;
      probes.push_back(last - start);
    }
  }
  // Fewer probes would leave the comparison of their distances with little or nothing to check.
  ASSERT_GE(probes.size(), 3u);
  for (std::size_t i = 1; i < probes.size(); ++i) EXPECT_GE(probes[i] - probes[i - 1], 16ms);
}

TEST(FullscreenTransition, PassingToAnotherViewReplacesTheCoverAndKeepsTheSavedRectangle) {
  Rig rig;
  // The window starts smaller than the monitor, so the saved rectangle can be told from the
  // fullscreen one.
  rig.fill_monitor(false);
  rig.add_view(kA);
  rig.add_view(kB);
  rig.lay_out(side_by_side(0.5, kA, kB));
  rig.world.advance(10ms);
  rig.go_fullscreen(kA);
  const std::optional<w32::HWND> first = rig.cover();
  ASSERT_TRUE(first.has_value());
  const std::optional<w32::RECT> saved = rig.peek().pre_fullscreen_client_rect;
  EXPECT_EQ(saved, (w32::RECT{100, 100, 1300, 900}));
  rig.fill_monitor(true);
  // Goes straight from one view to the other, without leaving in between.
  rig.go_fullscreen(kB);
  EXPECT_FALSE(rig.ui.windows.IsWindow(*first));
  ASSERT_TRUE(rig.cover().has_value());
  EXPECT_NE(*rig.cover(), *first);
  EXPECT_TRUE(rig.record().entering);
  EXPECT_EQ(rig.peek().fullscreen_view, kB);
  // Saving again at this point would have stored the monitor's 1600 by 1000, and the original
  // window area would be lost for the way back.
  EXPECT_EQ(rig.peek().pre_fullscreen_client_rect, saved);
  // Both views need laying out again: the first gives up its fullscreen placement and the second
  // takes it on.
  EXPECT_TRUE(rig.peek().dirty.contains(kA));
  EXPECT_TRUE(rig.peek().dirty.contains(kB));
  // Leaving hands the saved rectangle to the transition.
  rig.fill_monitor(false);
  rig.go_fullscreen(std::nullopt);
  EXPECT_FALSE(rig.record().entering);
  EXPECT_EQ(rig.record().saved_client_rect, saved);
  // The rectangle now belongs to the leaving transition; clearing it on the stage lets the next
  // entry save a new one.
  EXPECT_FALSE(rig.peek().pre_fullscreen_client_rect.has_value());
  EXPECT_FALSE(rig.peek().fullscreen_view.has_value());
  // The same state again changes nothing.
  const std::optional<w32::HWND> leaving = rig.cover();
  rig.go_fullscreen(std::nullopt);
  // A second cover would show as a new handle, so an equal one means the running transition was
  // not restarted.
  EXPECT_EQ(rig.cover(), leaving);
}

// The cover never takes activation from a click, and every other message gets the default handling: a close
// request closes it.
TEST(FullscreenTransition, TheCoversProcedureRefusesActivationAndPassesEverythingElseOn) {
  Rig rig;
  ASSERT_NE(rig.ui.windows.RegisterClassW(w32::WNDCLASSW{fullscreen_cover_wnd_proc, u"NomvelNoActivateTest"}), 0);
  const w32::HWND window =
      rig.ui.windows.CreateWindowExW(0, u"NomvelNoActivateTest", u"", w32::WS_VISIBLE, 0, 0, 50, 50, w32::kNoWindow);
  ASSERT_NE(window, w32::kNoWindow);
  constexpr w32::UINT kMouseActivate = 0x0021;
  // The reply to the mouse activation message is how a window declines to be activated, so a click
  // on the cover does not take activation from the browser window.
  EXPECT_EQ(rig.ui.windows.SendMessageW(window, kMouseActivate, 0, 0), 3);
  EXPECT_EQ(rig.ui.windows.SendMessageW(window, w32::WM_NULL, 0, 0), 0);
  EXPECT_NE(rig.ui.windows.IsWindow(window), 0);
  EXPECT_EQ(rig.ui.windows.SendMessageW(window, w32::WM_CLOSE, 0, 0), 0);
  // SendMessageW returns only after the procedure has handled the message, so the window is
  // already gone here.
  EXPECT_EQ(rig.ui.windows.IsWindow(window), 0);
}

TEST(FullscreenTransition, TheMonitorCheckAndTheBoundsFit) {
  Rig rig;
  const w32::HWND window = rig.ui.stage_window;
  struct Case {
    const char* name;
    w32::RECT client;
    bool entering;
    std::optional<w32::RECT> saved;
    bool settled;
  };
  // Entering is settled once the client area covers the monitor; one row short, 999 of 1000, is
  // not enough. Leaving is settled once the area no longer is the monitor's, unless the saved area
  // was the monitor itself, where waiting for a change would never end.
  const Case kCases[] = {
      {"entering, covering the monitor", kMonitor, true, std::nullopt, true},
      {"entering, larger than the monitor", w32::RECT{-8, -8, 1608, 1008}, true, std::nullopt, true},
      {"entering, short of the monitor", w32::RECT{0, 0, 1600, 999}, true, std::nullopt, false},
      {"leaving, back to a smaller area", w32::RECT{100, 100, 1300, 900}, false, std::nullopt, true},
      {"leaving, still the monitor", kMonitor, false, std::nullopt, false},
      {"leaving, the monitor was the area before", kMonitor, false, kMonitor, true},
      {"leaving, another area was saved", kMonitor, false, w32::RECT{0, 0, 800, 600}, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(monitor_geometry_settled(window, WindowGeometry{c.client, c.client}, c.entering, c.saved), c.settled)
        << c.name;
  }
  rig.ui.display.set_monitors({});
  // The area would pass on its own; with no monitor to compare it with, the answer is no.
  EXPECT_FALSE(monitor_geometry_settled(window, WindowGeometry{kMonitor, kMonitor}, true, std::nullopt));

  struct Fit {
    w32::RECT bounds;
    bool entering;
    bool fits;
  };
  // Entering asks for the full size of 1600 by 1000 but not for a position, so bounds moved by 10
  // pixels fit and 1599 wide do not. Leaving asks for a non-empty area inside the client area: a
  // left edge of -1, a right edge of 1601 or a width of 0 fails.
  static constexpr Fit kFits[] = {
      {{0, 0, 1600, 1000}, true, true},  {{10, 10, 1610, 1010}, true, true}, {{0, 0, 1599, 1000}, true, false},
      {{0, 0, 1200, 800}, false, true},  {{-1, 0, 1200, 800}, false, false}, {{0, 0, 1601, 800}, false, false},
      {{5, 5, 5, 800}, false, false},
  };
  for (const Fit& f : kFits) {
    EXPECT_EQ(controller_bounds_fit(f.bounds, w32::RECT{0, 0, 1600, 1000}, f.entering), f.fits)
        << f.bounds.left << "," << f.bounds.right << " " << f.entering;
  }
}

TEST(FullscreenTransition, TheStageWindowsEndEndsItAndALateTickOnlyKillsItsTimer) {
  Rig rig;
  rig.show_one(kA);
  rig.go_fullscreen(kA);
  // The test's own reference keeps the record readable after the stage window is destroyed.
  const FullscreenTransitionRef transition = rig.transition();
  const std::optional<w32::HWND> cover = rig.cover();
  // Copied now because ending the transition resets the id to 0, and the late tick below needs the
  // old one.
  const w32::UINT_PTR timer = transition->try_borrow()->timer_id;
  ASSERT_NE(timer, 0u);
  EXPECT_EQ(find_transition_by_timer(timer), transition);
  EXPECT_EQ(find_transition_by_cover(rig.ui.stage_window, *cover), transition);
  rig.ui.windows.DestroyWindow(rig.ui.stage_window);
  EXPECT_FALSE(transition->try_borrow()->cover.has_value());
  EXPECT_EQ(transition->try_borrow()->timer_id, 0u);
  EXPECT_FALSE(rig.ui.windows.IsWindow(*cover));
  // The ended transition can no longer be found by its timer, so a tick still on its way has
  // nothing to act on.
  EXPECT_EQ(find_transition_by_timer(timer), nullptr);
  // Ending again, or a tick of the old timer, does nothing more.
  const std::size_t destroyed = rig.ui.calls.destroyed.size();
  end_fullscreen_transition(transition);
  fullscreen_transition_tick(w32::kNoWindow, w32::WM_TIMER, timer, 0);
  // The same number of destroyed windows shows that neither the second end nor the late tick
  // destroyed another.
  EXPECT_EQ(rig.ui.calls.destroyed.size(), destroyed);
}

TEST(FullscreenTransition, AStageWindowThatCanNoLongerBeMeasuredEndsItAtTheNextTick) {
  Rig rig;
  rig.show_one(kA);
  rig.go_fullscreen(kA);
  const std::optional<w32::HWND> cover = rig.cover();
  ASSERT_TRUE(cover.has_value());
  rig.world.advance(20ms);
  // The cover outlives the ticks before the fault, so its end below comes from the failed
  // measurement.
  ASSERT_TRUE(rig.ui.windows.IsWindow(*cover));
  rig.ui.calls.fail_window_rect = true;
  rig.world.advance(16ms);
  EXPECT_FALSE(rig.ui.windows.IsWindow(*cover));
  EXPECT_FALSE(rig.cover().has_value());
  // The record stays on the stage after the end, with its timer cleared and no cover.
  EXPECT_EQ(rig.record().timer_id, 0u);
  // The view stays the stage's fullscreen view.
  EXPECT_EQ(rig.peek().fullscreen_view, kA);
}

TEST(FullscreenTransition, AFailedStepLeavesTheStageWithoutATransitionButSwitched) {
  enum class Fault { Measure, Create, Alpha, Timer, Subclass };
  static constexpr Fault kFaults[] = {Fault::Measure, Fault::Create, Fault::Alpha, Fault::Timer, Fault::Subclass};
  for (const Fault fault : kFaults) {
    SCOPED_TRACE(static_cast<int>(fault));
    Rig rig;
    rig.show_one(kA);
    // Exactly one step fails in each round, and the fault is set after show_one so that the setup
    // itself is not affected.
    rig.ui.calls.fail_window_rect = fault == Fault::Measure;
    rig.ui.calls.fail_create = fault == Fault::Create;
    rig.ui.calls.fail_layered_attributes = fault == Fault::Alpha;
    rig.ui.calls.fail_set_timer = fault == Fault::Timer;
    rig.ui.calls.fail_subclass = fault == Fault::Subclass;
    // Windows made before the switch belong to the rig and stay alive; only those made from this
    // index on are checked.
    const std::size_t created = rig.ui.calls.created.size();
    testing::internal::CaptureStderr();
    rig.go_fullscreen(kA);
    EXPECT_EQ(rig.transition(), nullptr);
    EXPECT_EQ(rig.peek().fullscreen_view, kA);
    // These two faults are lifted so that the layout work in the next 20 ms is judged on a window
    // that can be measured and timed.
    rig.ui.calls.fail_set_timer = false;
    rig.ui.calls.fail_window_rect = false;
    rig.world.advance(20ms);
    // Absorbed without a word.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The view was still laid out as the fullscreen one: on top, without rounded corners.
    EXPECT_EQ(rig.peek().placements.at(kA).applied.fullscreen, 1);
    // The view gets its fullscreen placement on its own account, even though the cover that should
    // hide the change failed.
    EXPECT_EQ(rig.peek().placements.at(kA).applied.region_ellipse, 0);
    // No cover was left behind.
    for (std::size_t i = created; i < rig.ui.calls.created.size(); ++i) {
      // A fault after the window was made must also destroy that window, or an opaque cover would
      // stay over the stage.
      EXPECT_FALSE(rig.ui.windows.IsWindow(rig.ui.calls.created[i]));
    }
  }
}

}  // namespace fullscreen_transition_test
