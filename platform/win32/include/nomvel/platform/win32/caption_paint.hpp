#pragma once
// The caption controls group (minimize, maximize or restore, close) drawn by one software renderer into a 32-bit
// premultiplied bitmap: anti-aliased hover plates, 1-CSS-px glyph strokes and focus rings, computed per pixel from
// signed distances so that every DPI gets crisp edges without a graphics library.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

class WindowSystem;

inline constexpr std::int32_t kCaptionSurfaceMaxWidth = 4096;
inline constexpr std::int32_t kCaptionSurfaceMaxHeight = 1024;
inline constexpr std::string_view kCaptionPresentationFailedLine = "caption: alpha surface presentation failed";

// The bitmap of one caption bar's controls and its presentation on the layered, click-through surface window. The
// same bitmap serves the slide-in: only its lowest rows are shown while the band is partly visible. A rendering is
// kept until an input changes, and a presentation that would change nothing is skipped.
class CaptionPaintSurface {
 public:
  using Log = std::function<void(std::string_view line)>;
  // `windows` and the surface window outlive the surface.
  CaptionPaintSurface(WindowSystem& windows, HWND surface_window, Log log);

  // Shows the group with its top-left corner at `destination` (screen px): the lower round(opacity × group height ÷
  // 255) rows at constant alpha `opacity`. Nothing is drawn at opacity 0 (true). False when the group has no
  // surface (larger than 4,096 × 1,024) or the presentation failed; the first such failure is logged.
  bool paint(const CaptionRenderInput& input, POINT destination, std::uint8_t opacity);

  bool has_surface() const { return !pixels_.empty(); }
  // How many renderings and presentations were made, so that a caller may see what was reused.
  std::uint64_t renderings() const { return renderings_; }
  std::uint64_t presentations() const { return presentations_; }

 private:
  struct Presented {
    POINT destination;
    std::int32_t visible_height;
    std::uint8_t opacity;
    friend bool operator==(const Presented&, const Presented&) = default;
  };
  bool fail();

  WindowSystem& windows_;
  HWND surface_window_;
  Log log_;
  std::vector<std::uint32_t> pixels_;
  POINT size_{};
  std::optional<CaptionRenderInput> rendered_;
  std::optional<Presented> presented_;
  bool failure_logged_ = false;
  std::uint64_t renderings_ = 0;
  std::uint64_t presentations_ = 0;
};

}  // namespace nomvel::platform::win32
