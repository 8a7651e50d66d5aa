// The caption controls renderer: each pixel of a button cell is measured against the cell's plate and glyph in CSS
// px, and the layers are composited premultiplied, source over.

#include "nomvel/platform/win32/caption_paint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::platform::win32 {

// Named, not anonymous: the sources build in unity batches beside other pointer and DPI code.
namespace caption_paint {

constexpr double kCssDpi = 96;
constexpr double kButtonWidth = 44;
constexpr double kGap = 3;
constexpr double kGroupHeight = 32;
// The plate's inner rectangle is inset by its corner radius; its half height is 13 CSS px.
constexpr double kPlateInsetX = 2;
constexpr double kPlateCornerRadius = 4;
constexpr double kPlateInnerHalfHeight = 9;
constexpr std::uint8_t kCloseRed = 196;
constexpr std::uint8_t kCloseGreen = 43;
constexpr std::uint8_t kCloseBlue = 28;
constexpr double kPlateStrength = 0.1;
constexpr double kPlatePressedStrength = 0.18;
constexpr double kClosePressedStrength = 0.85;
constexpr double kGlyphStrength = 0.9;
constexpr double kGlyphInactiveStrength = 0.65;
constexpr double kGlyphUnavailableStrength = 0.36;
constexpr double kRingStrength = 0.9;
constexpr std::uint8_t kGlyphGrey = 24;
constexpr double kGlyphReach = 5.5;

std::int32_t rounded_px(double value) {
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

struct Layered {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;

  void over(CaptionRgb colour, double strength) {
    const double a = std::clamp(strength, 0.0, 1.0);
    red = red * (1 - a) + colour.red * a;
    green = green * (1 - a) + colour.green * a;
    blue = blue * (1 - a) + colour.blue * a;
    alpha = alpha * (1 - a) + 255 * a;
  }

  std::uint32_t pixel() const {
    const auto channel = [](double value) {
      return static_cast<std::uint32_t>(std::clamp(std::round(value), 0.0, 255.0));
    };
    return channel(alpha) << 24 | channel(red) << 16 | channel(green) << 8 | channel(blue);
  }
};

double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double vx = bx - ax;
  const double vy = by - ay;
  const double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  const double ex = x - (ax + t * vx);
  const double ey = y - (ay + t * vy);
  return std::sqrt(ex * ex + ey * ey);
}

double square_outline_distance(double x, double y, double cx, double cy, double half) {
  return std::abs(std::max(std::abs(x - cx), std::abs(y - cy)) - half);
}

// CSS-px distance from (x, y), y downwards and relative to the cell's centre, to the button's glyph outline.
double glyph_distance(CaptionButton button, bool maximized, double x, double y) {
  switch (button) {
    case CaptionButton::Minimize:
      return segment_distance(x, y, -4.5, 0.5, 4.5, 0.5);
    case CaptionButton::Maximize:
      if (!maximized) return square_outline_distance(x, y, 0, 0, 4);
      return std::min({square_outline_distance(x, y, -1, 1, 3.5), segment_distance(x, y, -2.5, -4.5, 4.5, -4.5),
                       segment_distance(x, y, 4.5, -4.5, 4.5, 2.5)});
    case CaptionButton::Close:
      return std::min(segment_distance(x, y, -4, -4, 4, 4), segment_distance(x, y, 4, -4, -4, 4));
  }
  return std::numeric_limits<double>::infinity();
}

// What one button cell draws, worked out once per rendering.
struct CellStyle {
  bool plate = false;
  CaptionRgb plate_colour;
  double plate_strength = 0;
  bool ring = false;
  CaptionRgb glyph_colour;
  double glyph_strength = 0;
};

CellStyle cell_style(const CaptionRenderInput& input, CaptionButton button) {
  const bool available = input.available[static_cast<std::size_t>(button)];
  const bool hovered = available && input.hovered == button;
  const bool pressed = input.pressed == button;
  const bool close = button == CaptionButton::Close;
  CellStyle style;
  style.plate = hovered;
  style.ring = input.focused == button;
  if (const auto& colours = input.high_contrast) {
    style.plate_colour = colours->highlight;
    style.plate_strength = 1;
    style.glyph_colour = hovered ? colours->highlight_text : available ? colours->window_text : colours->gray_text;
    style.glyph_strength = 1;
    return style;
  }
  if (close) {
    style.plate_colour = {kCloseRed, kCloseGreen, kCloseBlue};
    style.plate_strength = pressed ? kClosePressedStrength : 1;
  } else {
    const std::uint8_t level = input.dark ? 255 : 0;
    style.plate_colour = {level, level, level};
    style.plate_strength = pressed ? kPlatePressedStrength : kPlateStrength;
  }
  const std::uint8_t grey = input.dark || (hovered && close) ? 255 : kGlyphGrey;
  style.glyph_colour = {grey, grey, grey};
  style.glyph_strength = !available                ? kGlyphUnavailableStrength
                         : hovered || input.active ? kGlyphStrength
                                                   : kGlyphInactiveStrength;
  return style;
}

CaptionMetrics metrics_at(UINT dpi) {
  CaptionMetrics metrics;
  metrics.scale = std::max(static_cast<double>(dpi), kCssDpi) / kCssDpi;
  metrics.button_width = rounded_px(kButtonWidth * metrics.scale);
  metrics.gap = rounded_px(kGap * metrics.scale);
  const std::int32_t buttons =
      saturating_add(saturating_add(metrics.button_width, metrics.button_width), metrics.button_width);
  metrics.group_width = saturating_add(buttons, saturating_add(metrics.gap, metrics.gap));
  metrics.group_height = rounded_px(kGroupHeight * metrics.scale);
  metrics.button_height = std::max(metrics.group_height - 2 * std::min(metrics.gap, metrics.group_height / 2), 0);
  return metrics;
}

bool render(const CaptionRenderInput& input, std::span<std::uint32_t> pixels) {
  const CaptionMetrics m = metrics_at(input.dpi);
  const auto width = static_cast<std::size_t>(m.group_width);
  const auto height = static_cast<std::size_t>(m.group_height);
  if (height != 0 && pixels.size() / height < width) return false;
  const std::array<CellStyle, 3> styles{cell_style(input, CaptionButton::Minimize),
                                        cell_style(input, CaptionButton::Maximize),
                                        cell_style(input, CaptionButton::Close)};
  const double s = m.scale;
  const double plate_inner_half_width = m.button_width / (2 * s) - kPlateInsetX - kPlateCornerRadius;
  for (std::size_t row = 0; row < height; ++row) {
    const double dy = (static_cast<double>(row) + 0.5 - m.group_height / 2.0) / s;
    for (std::size_t column = 0; column < width; ++column) {
      Layered layered;
      if (input.high_contrast) layered.over(input.high_contrast->window, 1);
      const auto cell = static_cast<std::int64_t>(
          std::floor(static_cast<double>(static_cast<std::int64_t>(column) - m.gap) / m.button_width));
      if (cell >= 0 && cell <= 2) {
        const CellStyle& style = styles[static_cast<std::size_t>(cell)];
        double ring = 0;
        const double dx = (static_cast<double>(column) + 0.5 - static_cast<double>(m.gap + cell * m.button_width) -
                           m.button_width / 2.0) /
                          s;
        if (style.plate || style.ring) {
          // The plate's signed distance, in device px.
          const double qx = std::abs(dx) - plate_inner_half_width;
          const double qy = std::abs(dy) - kPlateInnerHalfHeight;
          const double ox = std::max(qx, 0.0);
          const double oy = std::max(qy, 0.0);
          const double d = (std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - kPlateCornerRadius) * s;
          if (style.plate) layered.over(style.plate_colour, std::clamp(0.5 - d, 0.0, 1.0) * style.plate_strength);
          if (style.ring) ring = std::clamp(0.5 * s + 0.5 - std::abs(d + s), 0.0, kRingStrength);
        }
        // Every glyph lies within 4.5 CSS px of the centre and its stroke covers nothing a CSS px further out.
        if (std::max(std::abs(dx), std::abs(dy)) < kGlyphReach) {
          const double g = glyph_distance(static_cast<CaptionButton>(cell), input.maximized, dx, dy);
          layered.over(style.glyph_colour, std::clamp(0.5 * s + 0.5 - g * s, 0.0, 1.0) * style.glyph_strength);
        }
        if (ring > 0) layered.over(style.glyph_colour, ring);
      }
      pixels[row * width + column] = layered.pixel();
    }
  }
  return true;
}

}  // namespace caption_paint

CaptionMetrics caption_metrics(UINT dpi) { return caption_paint::metrics_at(dpi); }

bool render_caption_controls(const CaptionRenderInput& input, std::span<std::uint32_t> pixels) {
  return caption_paint::render(input, pixels);
}

// The words are handed to the window system as the bytes blue, green, red, alpha.
static_assert(std::endian::native == std::endian::little);

CaptionPaintSurface::CaptionPaintSurface(WindowSystem& windows, HWND surface_window, Log log)
    : windows_(windows), surface_window_(surface_window), log_(std::move(log)) {}

bool CaptionPaintSurface::fail() {
  if (!failure_logged_ && log_) log_(kCaptionPresentationFailedLine);
  failure_logged_ = true;
  presented_.reset();
  return false;
}

bool CaptionPaintSurface::paint(const CaptionRenderInput& input, POINT destination, std::uint8_t opacity) {
  if (opacity == 0) return true;
  const CaptionMetrics metrics = caption_metrics(input.dpi);
  const POINT size{metrics.group_width, metrics.group_height};
  if (size.x != size_.x || size.y != size_.y || pixels_.empty()) {
    pixels_.clear();
    rendered_.reset();
    presented_.reset();
    size_ = size;
    if (size.x <= 0 || size.y <= 0 || size.x > kCaptionSurfaceMaxWidth || size.y > kCaptionSurfaceMaxHeight) {
      return fail();
    }
    pixels_.assign(static_cast<std::size_t>(size.x) * static_cast<std::size_t>(size.y), 0);
  }
  if (rendered_ != input) {
    static_cast<void>(render_caption_controls(input, pixels_));
    rendered_ = input;
    presented_.reset();
    ++renderings_;
  }
  const auto visible = static_cast<std::int32_t>(
      std::clamp<double>(std::round(opacity * static_cast<double>(size.y) / 255), 0, static_cast<double>(size.y)));
  const Presented now{destination, visible, opacity};
  if (presented_ == now) return true;
  // Too little of the band is out to show a row: nothing to present yet.
  if (visible == 0) return true;
  const POINT shown{size.x, visible};
  const std::span<const std::uint32_t> rows =
      std::span<const std::uint32_t>(pixels_).subspan(static_cast<std::size_t>(size.y - visible) * size.x);
  if (windows_.UpdateLayeredWindow(surface_window_, &destination, &shown, opacity,
                                   {reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size_bytes()}) == FALSE) {
    return fail();
  }
  presented_ = now;
  ++presentations_;
  return true;
}

}  // namespace nomvel::platform::win32
