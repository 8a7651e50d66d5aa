// The video window's placement: its corner of the work area, and the order and sizes of what it asks of the window.

#include "nomvel/desktop/video_window.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nomvel::desktop {
namespace video_window_test {

// The expected corner is the area's origin plus its size, less the window's 480x322 and a margin
// of 24, each scaled first. At scale 1.5 that gives x = 1920 - 720 - 36 = 1164 and y = 1040 - 483
// - 36 = 521. An area too small for this yields its own top left corner, so 300x200 at (100, 50)
// gives (100, 50) rather than a point outside it.
TEST(VideoWindowPlacement, TheWindowSitsInTheWorkAreasBottomRightCornerWithItsMargin) {
  // Held in 64 bits so that kMax + 1000 in the last case doesn't overflow before it reaches the
  // work area.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  const struct {
    const char* name;
    MonitorWorkArea area;
    PhysicalPoint position;
  } cases[] = {
      {"a full-hd work area at scale 1", {0, 0, 1920, 1040, 1.0}, {1416, 694}},
      {"the same at scale 1.5", {0, 0, 1920, 1040, 1.5}, {1164, 521}},
      {"a monitor right of the first, below a panel", {1920, 32, 1280, 992, 1.0}, {2696, 678}},
      {"a monitor left of the first", {-1280, 0, 1280, 1024, 1.0}, {-504, 678}},
      // Halves round away from zero: 480 x 1.25 = 600, 24 x 1.25 = 30, 322 x 1.25 = 402.5 -> 403.
      {"a scale with halves", {0, 0, 1000, 1000, 1.25}, {370, 567}},
      {"a work area smaller than the window", {100, 50, 300, 200, 1.0}, {100, 50}},
      {"a side wider than the signed range is capped", {0, 0, kMax + 1000, 1040, 1.0}, {kMax - 504, 694}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video_window_position(c.area), c.position);
  }
  EXPECT_EQ(physical_length(322, 1.5), 483);
  // Lengths beyond the 32-bit range must stop at its ends, since converting such a double straight
  // to an integer is undefined in C++.
  EXPECT_EQ(physical_length(1e12, 1.0), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(physical_length(-1e12, 1.0), std::numeric_limits<std::int32_t>::min());
}

// What the placement asked, in order.
class RecordingVideoWindow final : public VideoWindowPlacement {
 public:
  // Empty until a test sets it, which plays a window whose scale can't be read.
  std::optional<double> scale;
  std::optional<MonitorWorkArea> monitor;
  std::vector<std::string> calls;

  std::optional<double> scale_factor() override { return scale; }
  void set_min_inner_size(std::int32_t width, std::int32_t height) override {
    calls.push_back("min " + std::to_string(width) + "x" + std::to_string(height));
  }
  void set_inner_size(std::int32_t width, std::int32_t height) override {
    calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
  }
  void forbid_maximizing() override { calls.emplace_back("not maximizable"); }
  void keep_on_top() override { calls.emplace_back("on top"); }
  std::optional<MonitorWorkArea> current_monitor() override { return monitor; }
  void move_outer(PhysicalPoint position) override {
    calls.push_back("move " + std::to_string(position.x) + "," + std::to_string(position.y));
  }
};

// The window's own scale sizes it, while the monitor's work area carries the scale for the corner;
// the cases with a monitor give both the same value. A scale of 0.0 must not be multiplied in, as
// it would turn 480x322 into 0x0.
TEST(VideoWindowPlacement, SizesInPhysicalPixelsThenOnTopThenTheCornerOfTheCurrentMonitor) {
  const struct {
    const char* name;
    std::optional<double> scale;
    std::optional<MonitorWorkArea> monitor;
    std::vector<std::string> calls;
  } cases[] = {
      {"scale 1", 1.0, MonitorWorkArea{0, 0, 1920, 1040, 1.0},
       {"min 320x232", "size 480x322", "not maximizable", "on top", "move 1416,694"}},
      {"scale 1.5", 1.5, MonitorWorkArea{0, 0, 1920, 1040, 1.5},
       {"min 480x348", "size 720x483", "not maximizable", "on top", "move 1164,521"}},
      {"no current monitor: the position stays", 1.0, std::nullopt,
       {"min 320x232", "size 480x322", "not maximizable", "on top"}},
      {"an unreadable scale counts as 1", std::nullopt, std::nullopt,
       {"min 320x232", "size 480x322", "not maximizable", "on top"}},
      {"a scale that is no scale counts as 1", 0.0, std::nullopt,
       {"min 320x232", "size 480x322", "not maximizable", "on top"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, because calls only grows.
    RecordingVideoWindow window;
    window.scale = c.scale;
    window.monitor = c.monitor;
    place_video_window(window);
    // Comparing whole lists makes a missing, extra or reordered request fail, including a move
    // when there is no monitor.
    EXPECT_EQ(window.calls, c.calls);
  }
}

}  // namespace video_window_test
}  // namespace nomvel::desktop
