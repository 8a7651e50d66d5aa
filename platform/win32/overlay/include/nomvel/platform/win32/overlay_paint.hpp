#pragma once
// Paints a flat list of rectangles with colour, gradient and mask brushes and blurred shadows into premultiplied
// BGRA pixels, the picture an overlay window shows over a window's client area. The engine's composition tree is
// resolved into this list (positions, sizes, animated values and opacities already applied) before painting.

#include <cstdint>
#include <optional>
#include <vector>

namespace nomvel::platform::win32 {

struct OverlayColor {
  std::uint8_t a = 0, r = 0, g = 0, b = 0;
};

struct OverlayStop {
  float offset = 0;
  OverlayColor color;
};

enum class OverlayBrushKind : std::uint8_t { solid, linear, radial };
enum class OverlayExtend : std::uint8_t { clamp, wrap, mirror };

// In the rectangle's own pixels. A gradient's points are in its content space, which the brush's transform takes to
// pixels: pixel = content × scale + offset.
struct OverlayBrush {
  OverlayBrushKind kind = OverlayBrushKind::solid;
  OverlayColor color;  // solid
  std::vector<OverlayStop> stops;
  OverlayExtend extend = OverlayExtend::clamp;
  float start_x = 0, start_y = 0, end_x = 1, end_y = 0;  // linear
  float centre_x = 0, centre_y = 0, radius_x = 1, radius_y = 1;  // radial
  float scale_x = 1, scale_y = 1, offset_x = 0, offset_y = 0;
};

struct OverlayShadow {
  float blur = 0;  // the blur radius in pixels
  float offset_x = 0, offset_y = 0;
  OverlayColor color;
  float opacity = 1;
};

struct OverlayRect {
  float x = 0, y = 0, width = 0, height = 0;  // in the overlay's pixels
  float opacity = 1;
  OverlayBrush fill;
  std::optional<OverlayBrush> mask;  // the fill shows through the mask's alpha
  std::optional<OverlayShadow> shadow;  // the rectangle's shadow, under it
};

// Bottom to top. The pixels are `width` × `height` × 4 bytes, blue first, premultiplied; empty for an empty size.
std::vector<std::uint8_t> paint_overlay(const std::vector<OverlayRect>& rects, int width, int height);

}  // namespace nomvel::platform::win32
