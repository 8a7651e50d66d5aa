/*
 * Sizes a floating video window and puts it near the bottom-right corner of its monitor's work
 * area. Lengths start as logical units and are turned into physical pixels with the window's
 * scale. place_video_window orders the steps against the VideoWindowPlacement interface, and
 * HostVideoWindowPlacement carries them out on a real window, dropping the setters' results so
 * that one refused step does not stop the next.
 */
#include "nomvel/desktop/video_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::desktop {

namespace {

constexpr std::int64_t kVideoWindowMaxSide = std::numeric_limits<std::int32_t>::max();

std::int32_t clamp_to_int32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// A scale the window cannot read, or one that is no scale, leaves the logical units as they are.
double usable_video_scale(std::optional<double> scale) {
  return scale && std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
}

}  // namespace

// Rounds halves away from zero: 101 units at scale 1.5 are 151.5 and give 152. The limits are
// tested while the value is still a double, because casting NaN or an out-of-range double to an
// integer is undefined.
std::int32_t physical_length(double logical, double scale) {
  const double value = std::round(logical * scale);
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

PhysicalPoint video_window_position(const MonitorWorkArea& area) {
  // A negative width or height counts as 0. The sums below run in 64 bits, since origin plus size
  // can pass the int32 range before the window and margin are taken off.
  const std::int64_t width = std::clamp<std::int64_t>(area.width, 0, kVideoWindowMaxSide);
  const std::int64_t height = std::clamp<std::int64_t>(area.height, 0, kVideoWindowMaxSide);
  const std::int64_t margin = physical_length(kVideoWindowMargin, area.scale);
  const std::int64_t left = std::int64_t{area.x} + width - physical_length(kVideoWindowWidth, area.scale) - margin;
  const std::int64_t top = std::int64_t{area.y} + height - physical_length(kVideoWindowHeight, area.scale) - margin;
  // The top-left corner wins when the area is too small: with x 100, width 300, a scaled window
  // width of 400 and a margin of 10, left is -10 and is raised to 100.
  return PhysicalPoint{clamp_to_int32(std::max<std::int64_t>(left, area.x)),
                       clamp_to_int32(std::max<std::int64_t>(top, area.y))};
}

void place_video_window(VideoWindowPlacement& window) {
  const double scale = usable_video_scale(window.scale_factor());
  window.set_min_inner_size(physical_length(kVideoWindowMinWidth, scale), physical_length(kVideoWindowMinHeight, scale));
  window.set_inner_size(physical_length(kVideoWindowWidth, scale), physical_length(kVideoWindowHeight, scale));
  window.forbid_maximizing();
  window.keep_on_top();
  // The position is worked out for the size set above. With no monitor the window stays where it
  // is.
  if (const auto monitor = window.current_monitor()) window.move_outer(video_window_position(*monitor));
}

std::optional<double> HostVideoWindowPlacement::scale_factor() {
  const platform::win32::UINT dpi = windows_.GetDpiForWindow(window_);
  // A DPI of 0 means the window could not be read; otherwise 96 is scale 1, so 144 gives 1.5.
  if (dpi == 0) return std::nullopt;
  return static_cast<double>(dpi) / 96.0;
}

void HostVideoWindowPlacement::set_min_inner_size(std::int32_t width, std::int32_t height) {
  (void)windows_.display().set_min_size(window_, platform::win32::POINT{width, height});
}

void HostVideoWindowPlacement::set_inner_size(std::int32_t width, std::int32_t height) {
  (void)windows_.SetWindowPos(window_, platform::win32::kNoWindow, 0, 0, width, height,
                              platform::win32::SWP_NOMOVE | platform::win32::SWP_NOZORDER);
}

void HostVideoWindowPlacement::forbid_maximizing() { (void)windows_.display().set_maximizable(window_, false); }

void HostVideoWindowPlacement::keep_on_top() { (void)windows_.display().set_above(window_, true); }

std::optional<MonitorWorkArea> HostVideoWindowPlacement::current_monitor() {
  namespace w32 = platform::win32;
  const w32::HMONITOR monitor = windows_.MonitorFromWindow(window_, w32::MONITOR_DEFAULTTONULL);
  w32::MONITORINFO info;
  if (monitor == w32::HMONITOR{0} || windows_.GetMonitorInfoW(monitor, &info) == w32::FALSE) return std::nullopt;
  return MonitorWorkArea{info.rcWork.left, info.rcWork.top, info.rcWork.width(), info.rcWork.height(),
                         scale_factor().value_or(1.0)};
}

void HostVideoWindowPlacement::move_outer(PhysicalPoint position) {
  (void)windows_.SetWindowPos(window_, platform::win32::kNoWindow, position.x, position.y, 0, 0,
                              platform::win32::SWP_NOSIZE | platform::win32::SWP_NOZORDER);
}

void make_video_window_config(platform::host::WindowConfig& config) {
  config.always_on_top = true;
  config.maximizable = false;
}

}  // namespace nomvel::desktop
