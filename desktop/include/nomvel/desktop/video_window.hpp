#pragma once
// A video window: the small browser window one video tab is opened in, kept above the others in the bottom-right
// corner of the work area of the monitor it is on. The steps run on the UI thread right after the window is built;
// each that fails is passed over, as the window is usable wherever and however large it ends up.

#include <cstdint>
#include <memory>
#include <optional>

#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::host {
struct WindowConfig;
}  // namespace nomvel::platform::host

namespace nomvel::platform::win32 {
class WindowSystem;
}  // namespace nomvel::platform::win32

namespace nomvel::desktop {

// Logical units.
inline constexpr double kVideoWindowMinWidth = 320;
inline constexpr double kVideoWindowMinHeight = 232;
inline constexpr double kVideoWindowWidth = 480;
inline constexpr double kVideoWindowHeight = 322;
inline constexpr double kVideoWindowMargin = 24;

struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};

// The monitor's work area in physical pixels and its scale factor.
struct MonitorWorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1;
};

// A logical length in physical pixels: rounded half away from zero and kept inside the signed 32-bit range.
std::int32_t physical_length(double logical, double scale);
// The outer position that leaves the margin to the work area's right and bottom edges, never left of or above it.
PhysicalPoint video_window_position(const MonitorWorkArea& area);

// What the placement asks of the window; sizes and the position in physical pixels. Failures are the window's own
// business: none is reported back.
class VideoWindowPlacement {
 public:
  virtual ~VideoWindowPlacement() = default;
  // None when the window cannot tell.
  virtual std::optional<double> scale_factor() = 0;
  virtual void set_min_inner_size(std::int32_t width, std::int32_t height) = 0;
  virtual void set_inner_size(std::int32_t width, std::int32_t height) = 0;
  virtual void forbid_maximizing() = 0;
  virtual void keep_on_top() = 0;
  // None without a current monitor.
  virtual std::optional<MonitorWorkArea> current_monitor() = 0;
  virtual void move_outer(PhysicalPoint position) = 0;
};

void place_video_window(VideoWindowPlacement& window);

// The placement over a top-level window of the window system: sizes and position as the window manager is asked
// for them, the scale from the window's DPI.
class HostVideoWindowPlacement final : public VideoWindowPlacement {
 public:
  HostVideoWindowPlacement(platform::win32::WindowSystem& windows, platform::win32::HWND window)
      : windows_(windows), window_(window) {}
  std::optional<double> scale_factor() override;
  void set_min_inner_size(std::int32_t width, std::int32_t height) override;
  void set_inner_size(std::int32_t width, std::int32_t height) override;
  void forbid_maximizing() override;
  void keep_on_top() override;
  std::optional<MonitorWorkArea> current_monitor() override;
  void move_outer(PhysicalPoint position) override;

 private:
  platform::win32::WindowSystem& windows_;
  platform::win32::HWND window_;
};

// What a video window is made with before it is placed: kept on top from its first mapping, so that the window
// manager never shows it among the others, and never maximized.
void make_video_window_config(platform::host::WindowConfig& config);

}  // namespace nomvel::desktop
