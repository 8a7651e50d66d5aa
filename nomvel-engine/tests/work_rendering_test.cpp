#include "nomvel/engine/work_rendering.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nomvel/engine/registration_guards.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_parent.hpp"

namespace nomvel::engine {
namespace {

namespace w32 = platform::win32;
using namespace std::chrono_literals;

w32::LRESULT quiet_window_proc(w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) { return 0; }

struct RenderRig {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};
  StagePresentationCounter stages;
  w32::HWND parent = w32::kNoWindow;
  w32::HWND view = w32::kNoWindow;
  RenderRig() {
    windows.RegisterClassW(w32::WNDCLASSW{quiet_window_proc, u"RenderTest"});
    parent = windows.CreateWindowExW(0, u"RenderTest", u"", w32::WS_VISIBLE, 0, 0, 400, 300, w32::kNoWindow);
    view = windows.CreateWindowExW(0, u"RenderTest", u"", w32::WS_CHILD, 0, 0, 100, 100, parent);
  }
  platform::Clock::time_point in(std::chrono::milliseconds ms) { return clock.now() + ms; }
  std::shared_ptr<WorkRendering> created(std::chrono::milliseconds life = 1000ms) {
    auto made = create_work_rendering(windows, clock, stages, view, nullptr, in(life));
    EXPECT_EQ(made.refusal, 0);
    return made.rendering;
  }
  // The view's region as a rectangle width (0 for an empty one), or -1 when it has none.
  int region_width() {
    const auto out = windows.CreateRectRgn(0, 0, 0, 0);
    const int kind = windows.GetWindowRgn(view, out);
    const auto region = windows.region_of(out);
    windows.DeleteObject(out);
    if (kind == w32::ERROR_REGION || !region) return -1;
    if (*region == w32::Region::rect({0, 0, 0, 0}) || *region == w32::Region{}) return 0;
    for (int width : {50, 100}) {
      if (*region == w32::Region::rect({0, 0, width, width})) return width;
    }
    return -2;
  }
};

TEST(WorkRendering, CreationRefusesAMissingParentWith5AndAPassedDeadlineWith6) {
  {
    RenderRig rig;
    const auto orphan = rig.windows.CreateWindowExW(0, u"RenderTest", u"", 0, 0, 0, 10, 10, w32::kNoWindow);
    const struct {
      const char* name;
      w32::HWND window;
      std::chrono::milliseconds life;
      std::uint8_t refusal;
    } cases[] = {
        {"no parent", orphan, 1000ms, kRenderingWindowGone},
        {"deadline now", rig.view, 0ms, kRenderingDeadlinePassed},
        {"deadline ahead", rig.view, 1ms, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto made = create_work_rendering(rig.windows, rig.clock, rig.stages, c.window, nullptr, rig.in(c.life));
      EXPECT_EQ(made.refusal, c.refusal);
      EXPECT_EQ(made.rendering != nullptr, c.refusal == 0);
      if (made.rendering) EXPECT_EQ(made.rendering->state, kRenderingCreated);
    }
  }
}

TEST(WorkRendering, APreparedRenderingIsClippedDisabledShownAndReleaseGivesTheWindowBack) {
  for (const bool had_region : {false, true}) {
    SCOPED_TRACE(had_region ? "with a region before" : "without a region before");
    {
      RenderRig rig;
      if (had_region) rig.windows.SetWindowRgn(rig.view, rig.windows.CreateRectRgn(0, 0, 50, 50), w32::TRUE);
      auto rendering = rig.created();
      ASSERT_EQ(prepare_work_rendering(*rendering), kRenderingReady);
      EXPECT_EQ(rig.region_width(), 0);
      EXPECT_FALSE(rig.windows.IsWindowEnabled(rig.view));
      EXPECT_TRUE(rig.windows.IsWindowVisible(rig.view));
      EXPECT_EQ(*rendering->presented, 1);
      EXPECT_EQ(rendering->active, 1);
      EXPECT_NE(rig.windows.GetPropW(rig.view, kObservationClipProperty), 0u);
      EXPECT_TRUE(work_rendering_ready(*rendering));
      EXPECT_EQ(work_rendering_status(*rendering), kRenderingReady);
      // Preparing again only reads the status.
      EXPECT_EQ(prepare_work_rendering(*rendering), kRenderingReady);

      EXPECT_EQ(release_work_rendering(*rendering), kRenderingReleased);
      EXPECT_EQ(rig.region_width(), had_region ? 50 : -1);
      EXPECT_EQ(rig.windows.GetPropW(rig.view, kObservationClipProperty), 0u);
      EXPECT_FALSE(rig.windows.IsWindowVisible(rig.view));
      EXPECT_EQ(rendering->active, 0);
      EXPECT_EQ(release_work_rendering(*rendering), kRenderingReleased);
    }
  }
}

// A hidden view waits in a parking window that is never shown: its rendering is prepared there all the same, the
// view's window mapped under its empty shape though nothing of it is viewable.
TEST(WorkRendering, AViewParkedInANeverShownWindowIsPreparedThere) {
  RenderRig rig;
  const auto parking = rig.windows.CreateWindowExW(0, u"RenderTest", u"", 0, 0, 0, 400, 300, w32::kNoWindow);
  const auto view = rig.windows.CreateWindowExW(0, u"RenderTest", u"", w32::WS_CHILD, 0, 0, 100, 100, parking);
  auto rendering = create_work_rendering(rig.windows, rig.clock, rig.stages, view, nullptr, rig.in(1000ms)).rendering;
  ASSERT_TRUE(rendering);
  ASSERT_EQ(prepare_work_rendering(*rendering), kRenderingReady);
  const auto geometry = rig.display.geometry(view);
  ASSERT_TRUE(geometry);
  EXPECT_TRUE(geometry->mapped);
  EXPECT_FALSE(rig.windows.IsWindowVisible(view));
  EXPECT_EQ(rig.stages.count(parking), 1u);
  EXPECT_EQ(release_work_rendering(*rendering), kRenderingReleased);
  EXPECT_FALSE(rig.display.geometry(view)->mapped);
}

TEST(WorkRendering, AWindowAlreadyMarkedFailsWith7AndKeepsTheOtherMark) {
  {
    RenderRig rig;
    rig.windows.SetPropW(rig.view, kObservationClipProperty, 4242);
    auto rendering = rig.created();
    EXPECT_EQ(prepare_work_rendering(*rendering), kRenderingFailed);
    EXPECT_EQ(rig.windows.GetPropW(rig.view, kObservationClipProperty), 4242u);
    EXPECT_EQ(rig.region_width(), -1);
    EXPECT_EQ(rig.stages.count(rig.parent), 0u);
  }
}

TEST(WorkRendering, StatusReadsTurnAMovedWindowInto7AndAPassedDeadlineInto6) {
  enum class Then : std::uint8_t { reparent, deadline, extend_then_wait };
  const struct {
    const char* name;
    Then then;
    std::uint8_t status;
  } cases[] = {
      {"re-parented", Then::reparent, kRenderingFailed},
      {"deadline passed", Then::deadline, kRenderingDeadlinePassed},
      {"extended before the deadline", Then::extend_then_wait, kRenderingReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RenderRig rig;
      auto rendering = rig.created(1000ms);
      ASSERT_EQ(prepare_work_rendering(*rendering), kRenderingReady);
      switch (c.then) {
        case Then::reparent: {
          const auto other =
              rig.windows.CreateWindowExW(0, u"RenderTest", u"", w32::WS_VISIBLE, 0, 0, 10, 10, w32::kNoWindow);
          rig.windows.SetParent(rig.view, other);
          break;
        }
        case Then::deadline:
          rig.clock.advance(1000ms);
          EXPECT_FALSE(extend_work_rendering(*rendering, rig.in(-1ms)));
          break;
        case Then::extend_then_wait:
          EXPECT_FALSE(extend_work_rendering(*rendering, rig.in(-1ms)));
          EXPECT_FALSE(extend_work_rendering(*rendering, rig.in(0ms)));
          EXPECT_TRUE(extend_work_rendering(*rendering, rig.in(2000ms)));
          rig.clock.advance(1500ms);
          break;
      }
      EXPECT_EQ(work_rendering_status(*rendering), c.status);
    }
  }
}

TEST(WorkRendering, APinnedOrSharedRenderingAnswers3UntilALaterReleaseSucceeds) {
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "shared clip");
    {
      RenderRig rig;
      auto rendering = rig.created();
      ASSERT_EQ(prepare_work_rendering(*rendering), kRenderingReady);
      auto pin = std::make_shared<RenderingPin>(RenderingPin{pinned});
      std::shared_ptr<ClipOwner> shared = pin_work_rendering(*rendering, pin);
      ASSERT_TRUE(shared);
      if (pinned) shared.reset();
      EXPECT_EQ(release_work_rendering(*rendering), kRenderingReleasing);
      EXPECT_EQ(*rendering->presented, 0);
      EXPECT_NE(rig.windows.GetPropW(rig.view, kObservationClipProperty), 0u);
      pin->pinned = false;
      shared.reset();
      EXPECT_EQ(release_work_rendering(*rendering), kRenderingReleased);
      EXPECT_EQ(rig.windows.GetPropW(rig.view, kObservationClipProperty), 0u);
    }
  }
}

TEST(StagePresentation, TheFirstClipOwnerRaisesTheHookAndTheLastDroppedLowersIt) {
  for (const bool hook_admits : {true, false}) {
    SCOPED_TRACE(hook_admits ? "hook admits" : "hook refuses");
    {
      RenderRig rig;
      std::vector<bool> calls;
      rig.stages.set_hook(rig.parent, [&](bool presented) {
        calls.push_back(presented);
        return hook_admits;
      });
      auto first = rig.created();
      ASSERT_EQ(prepare_work_rendering(*first), hook_admits ? kRenderingReady : kRenderingFailed);
      EXPECT_EQ(calls, std::vector<bool>{true});
      if (!hook_admits) {
        // The refused presentation is undone entirely.
        EXPECT_EQ(rig.stages.count(rig.parent), 0u);
        EXPECT_EQ(rig.windows.GetPropW(rig.view, kObservationClipProperty), 0u);
        EXPECT_EQ(rig.region_width(), -1);
        continue;
      }
      // A second view over the same stage counts without calling the hook.
      const auto second_window =
          rig.windows.CreateWindowExW(0, u"RenderTest", u"", w32::WS_CHILD, 0, 0, 100, 100, rig.parent);
      auto second =
          create_work_rendering(rig.windows, rig.clock, rig.stages, second_window, nullptr, rig.in(1000ms)).rendering;
      ASSERT_EQ(prepare_work_rendering(*second), kRenderingReady);
      EXPECT_EQ(rig.stages.count(rig.parent), 2u);
      EXPECT_EQ(release_work_rendering(*first), kRenderingReleased);
      EXPECT_EQ(calls, std::vector<bool>{true});
      EXPECT_EQ(release_work_rendering(*second), kRenderingReleased);
      EXPECT_EQ(calls, (std::vector<bool>{true, false}));
      EXPECT_EQ(rig.stages.count(rig.parent), 0u);
    }
  }
}

// ---- observation window -------------------------------------------------------------------------------------------

namespace wv = platform::webview2;

class ObservationWindowTest : public wv::fake::FakeWorldTest {
 protected:
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem windows{world.loop(), display};
  webview_host::HostWindowsScope scope{windows};
  w32::HWND owner = w32::kNoWindow;
  webview_host::HostedWebView view;

  void SetUp() override {
    world.set_window_places([this](w32::HWND window) { return display.root_position(window); });
    ASSERT_NE(windows.RegisterClassW(w32::WNDCLASSW{quiet_window_proc, u"ObserveTest"}), 0);
    owner = windows.CreateWindowExW(0, u"ObserveTest", u"", w32::WS_VISIBLE, 0, 0, 1200, 900, w32::kNoWindow);
    view.container = windows.CreateWindowExW(0, u"ObserveTest", u"", w32::WS_CHILD, 0, 0, 100, 100, owner);
    *view.parent.try_borrow_mut() = owner;
    view.controller = open_view("/profiles/observe", view.container).controller;
    ASSERT_TRUE(view.controller);
    display.set_dpi(144);
  }
  void TearDown() override {
    view.controller.reset();
    windows.DestroyWindow(view.container);
    world.run_until_idle();
    FakeWorldTest::TearDown();
  }
  std::shared_ptr<ObservationPlacement> prepare(double x, double y, double width, double height,
                                                std::chrono::milliseconds life = 5000ms) {
    return prepare_observation_window(windows, world.clock(), view, x, y, width, height, world.clock().now() + life);
  }
  void show(ObservationPlacement& placement) { ASSERT_TRUE(show_observation_window(placement)); }
};

TEST(ObservationPixels, LogicalValuesScaleByDpiRoundingHalfAwayFromZeroAndClamp) {
  const struct {
    double logical;
    std::uint32_t dpi;
    std::int32_t device;
  } cases[] = {
      {100, 144, 150},
      {400, 144, 600},
      {1, 144, 2},
      {-1, 144, -2},
      {3, 120, 4},
      {0.2, 96, 0},
      {1e12, 96, 2147483647},
      {-1e12, 96, -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(device_pixels(c.logical, c.dpi), c.device) << c.logical << " at " << c.dpi;
}

TEST_F(ObservationWindowTest, APlacedWindowHoldsUntilItsOwnerOrItsRecordChanges) {
  enum class Change : std::uint8_t { none, dpi, client, parked, unshown, deadline };
  const struct {
    const char* name;
    Change change;
    bool placed;
  } cases[] = {
      {"unchanged", Change::none, true},        {"owner DPI changed", Change::dpi, false},
      {"owner resized", Change::client, false}, {"parked", Change::parked, false},
      {"never shown", Change::unshown, false},  {"deadline passed", Change::deadline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    display.set_dpi(144);
    windows.SetWindowPos(owner, w32::kNoWindow, 0, 0, 1200, 900, w32::SWP_NOACTIVATE);
    auto placement = prepare(100, 50, 400, 300);
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->dpi, 144u);
    if (c.change != Change::unshown) show(*placement);
    w32::RECT rect{};
    ASSERT_TRUE(windows.GetWindowRect(view.container, &rect));
    EXPECT_EQ(rect.width(), 600);
    EXPECT_EQ(rect.height(), 450);
    switch (c.change) {
      case Change::dpi:
        display.set_dpi(96);
        break;
      case Change::client:
        windows.SetWindowPos(owner, w32::kNoWindow, 0, 0, 1300, 900, w32::SWP_NOACTIVATE);
        break;
      case Change::parked:
        placement->parked = true;
        break;
      case Change::deadline:
        world.clock().advance(5000ms);
        break;
      default:
        break;
    }
    EXPECT_EQ(observation_window_placed(*placement), c.placed);
    windows.ShowWindow(view.container, w32::SW_HIDE);
  }
}

TEST_F(ObservationWindowTest, PreparationRefusesARectangleOverTheEdgeAClippedWindowAndAnInvisibleOwner) {
  // 1200 device pixels wide at 1.5: 800 logical fit exactly, and a width one device pixel over does not.
  EXPECT_TRUE(prepare(0, 0, 800, 600));
  EXPECT_FALSE(prepare(0, 0, 800 + 1.0 / 1.5, 10));
  EXPECT_FALSE(prepare(0, 0, 10, 600 + 1.0 / 1.5));
  EXPECT_FALSE(prepare(0, 0, 10, 10, 0ms));
  windows.SetPropW(view.container, kObservationClipProperty, 9);
  EXPECT_FALSE(prepare(0, 0, 10, 10));
  windows.RemovePropW(view.container, kObservationClipProperty);
  windows.ShowWindow(owner, w32::SW_HIDE);
  EXPECT_FALSE(prepare(0, 0, 10, 10));
}

TEST_F(ObservationWindowTest, ParkingHidesDisablesAndKeepsTheDeviceBoundsAtTheCurrentDpi) {
  auto placement = prepare(100, 50, 400, 300);
  ASSERT_TRUE(placement);
  show(*placement);
  display.set_dpi(192);
  ASSERT_TRUE(park_observation_window(*placement));
  EXPECT_TRUE(placement->parked);
  EXPECT_FALSE(windows.IsWindowVisible(view.container));
  EXPECT_FALSE(windows.IsWindowEnabled(view.container));
  w32::RECT rect{};
  ASSERT_TRUE(windows.GetWindowRect(view.container, &rect));
  EXPECT_EQ(rect.width(), 800);
  EXPECT_EQ(rect.height(), 600);
  EXPECT_EQ(*view.controller->get_Bounds(), (w32::RECT{0, 0, 800, 600}));
  EXPECT_TRUE(park_observation_window(*placement));
}

TEST_F(ObservationWindowTest, ShowingPlacesTheWindowOnceWithoutActivationAndItsControllerFillingIt) {
  auto placement = prepare(100, 50, 400, 300);
  ASSERT_TRUE(placement);
  windows.EnableWindow(view.container, w32::FALSE);
  ASSERT_TRUE(view.controller->put_IsVisible(false).succeeded());
  ASSERT_TRUE(show_observation_window(*placement));
  EXPECT_TRUE(placement->shown);
  w32::RECT rect{};
  ASSERT_TRUE(windows.GetWindowRect(view.container, &rect));
  EXPECT_EQ(rect, (w32::RECT{150, 75, 750, 525}));
  EXPECT_EQ(*view.controller->get_Bounds(), (w32::RECT{0, 0, 600, 450}));
  EXPECT_TRUE(*view.controller->get_IsVisible());
  EXPECT_TRUE(windows.IsWindowVisible(view.container));
  EXPECT_TRUE(windows.IsWindowEnabled(view.container));
  EXPECT_NE(windows.GetFocus(), view.container);
  EXPECT_FALSE(show_observation_window(*placement)) << "shown once";
  EXPECT_TRUE(observation_window_placed(*placement));
}

TEST_F(ObservationWindowTest, AParkedExpiredOrClippedRecordIsNotShown) {
  enum class Change : std::uint8_t { parked, deadline, clipped };
  const std::pair<const char*, Change> cases[] = {
      {"parked", Change::parked}, {"deadline passed", Change::deadline}, {"clip property set", Change::clipped}};
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    auto placement = prepare(100, 50, 400, 300, 6000ms);
    ASSERT_TRUE(placement);
    if (change == Change::parked) placement->parked = true;
    if (change == Change::deadline) world.clock().advance(6000ms);
    if (change == Change::clipped) windows.SetPropW(view.container, kObservationClipProperty, 9);
    EXPECT_FALSE(show_observation_window(*placement));
    EXPECT_FALSE(placement->shown);
    EXPECT_FALSE(windows.IsWindowVisible(view.container));
    windows.RemovePropW(view.container, kObservationClipProperty);
  }
}

}  // namespace
}  // namespace nomvel::engine
