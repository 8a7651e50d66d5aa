#pragma once
// The caption controls group (minimize, maximize or restore, close) drawn by one software renderer into a 32-bit
// premultiplied bitmap: anti-aliased hover plates, 1-CSS-px glyph strokes and focus rings, computed per pixel from
// signed distances so that every DPI gets crisp edges without a graphics library.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {

// The group's geometry at a DPI, in device pixels; halves round away from zero.
struct CaptionMetrics {
  double scale = 1;  // max(DPI, 96) / 96
  std::int32_t button_width = 0;
  std::int32_t gap = 0;
  std::int32_t group_width = 0;
  std::int32_t group_height = 0;
  std::int32_t button_height = 0;  // group height less a gap above and below
  friend bool operator==(const CaptionMetrics&, const CaptionMetrics&) = default;
};
CaptionMetrics caption_metrics(UINT dpi);

enum class CaptionButton : std::uint8_t { Minimize = 0, Maximize = 1, Close = 2 };

// An RGB colour; the system colours of the high-contrast scheme.
struct CaptionRgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const CaptionRgb&, const CaptionRgb&) = default;
};
struct HighContrastColors {
  CaptionRgb window;          // the background, drawn opaque
  CaptionRgb window_text;     // an available button's glyph
  CaptionRgb highlight;       // the hover plate
  CaptionRgb highlight_text;  // the hovered button's glyph
  CaptionRgb gray_text;       // an unavailable button's glyph
  friend bool operator==(const HighContrastColors&, const HighContrastColors&) = default;
};

// Everything a rendering depends on: an equal input draws the same pixels, so a bitmap made from it is reused.
struct CaptionRenderInput {
  UINT dpi = 96;
  bool dark = false;
  bool active = true;  // the browser window or its caption input window is in front
  bool maximized = false;
  std::optional<CaptionButton> hovered;
  std::optional<CaptionButton> pressed;
  std::optional<CaptionButton> focused;
  std::array<bool, 3> available{true, true, true};  // by CaptionButton
  std::optional<HighContrastColors> high_contrast;
  friend bool operator==(const CaptionRenderInput&, const CaptionRenderInput&) = default;
};

// Pixels are alpha << 24 | red << 16 | green << 8 | blue, premultiplied, row after row from the top.
constexpr std::uint8_t pixel_alpha(std::uint32_t pixel) { return static_cast<std::uint8_t>(pixel >> 24); }
constexpr std::uint8_t pixel_red(std::uint32_t pixel) { return static_cast<std::uint8_t>(pixel >> 16); }
constexpr std::uint8_t pixel_green(std::uint32_t pixel) { return static_cast<std::uint8_t>(pixel >> 8); }
constexpr std::uint8_t pixel_blue(std::uint32_t pixel) { return static_cast<std::uint8_t>(pixel); }

// Draws every pixel of the group at the input's DPI into `pixels`, which holds group width × group height words;
// false (and nothing drawn) when it holds fewer.
bool render_caption_controls(const CaptionRenderInput& input, std::span<std::uint32_t> pixels);

}  // namespace nomvel::platform::win32
