/*
 * Turns the resolved rectangle list into one premultiplied BGRA buffer, drawing with cairo in
 * memory. For each rectangle `paint_overlay` lays down the shadow first, then the fill, which is
 * built in a temporary group so that mask and opacity apply to it as one picture. Fill and mask
 * brushes go through the same conversion to a cairo pattern, while a shadow is rasterised and
 * blurred here by hand and handed to cairo only as an alpha mask. Nothing is kept between calls.
 */
#include "nomvel/platform/win32/overlay_paint.hpp"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

namespace nomvel::platform::win32 {

// The overlay's pixels are blue first in memory, as cairo's native-endian words are only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

namespace {

struct CairoSurfaceFree {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoFree {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct CairoPatternFree {
  void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
};
using OverlayPattern = std::unique_ptr<cairo_pattern_t, CairoPatternFree>;

double channel(std::uint8_t value) { return value / 255.0; }

// Null means the brush's transform cannot be inverted, as with a zero scale or radius. A solid
// brush ignores its transform, so it never fails that way.
OverlayPattern overlay_pattern(const OverlayBrush& brush) {
  if (brush.kind == OverlayBrushKind::solid) {
    return OverlayPattern(cairo_pattern_create_rgba(channel(brush.color.r), channel(brush.color.g),
                                                    channel(brush.color.b), channel(brush.color.a)));
  }
  OverlayPattern pattern;
  if (brush.kind == OverlayBrushKind::linear) {
    pattern.reset(cairo_pattern_create_linear(brush.start_x, brush.start_y, brush.end_x, brush.end_y));
  } else {
    // A circle of radius 1 in a space stretched to the ellipse.
    pattern.reset(cairo_pattern_create_radial(0, 0, 0, 0, 0, 1));
  }
  for (const OverlayStop& stop : brush.stops) {
    cairo_pattern_add_color_stop_rgba(pattern.get(), std::clamp(stop.offset, 0.0f, 1.0f), channel(stop.color.r),
                                      channel(stop.color.g), channel(stop.color.b), channel(stop.color.a));
  }
  cairo_pattern_set_extend(pattern.get(), brush.extend == OverlayExtend::wrap     ? CAIRO_EXTEND_REPEAT
                                          : brush.extend == OverlayExtend::mirror ? CAIRO_EXTEND_REFLECT
                                                                                  : CAIRO_EXTEND_PAD);
  // Cairo's matrix takes the rectangle's pixels into the pattern's space: the inverse of the brush's transform.
  cairo_matrix_t to_content;
  cairo_matrix_init(&to_content, brush.scale_x, 0, 0, brush.scale_y, brush.offset_x, brush.offset_y);
  // Cairo puts each later step before the earlier ones, so the unit circle is stretched, moved to
  // the centre, then taken through the brush's transform. With centre_x 50, radius_x 20, scale_x 2
  // and offset_x 10, the circle's edge at 1 goes to 20, 70 and then pixel 150; the inverse takes
  // 150 back to 1.
  if (brush.kind == OverlayBrushKind::radial) {
    cairo_matrix_translate(&to_content, brush.centre_x, brush.centre_y);
    cairo_matrix_scale(&to_content, brush.radius_x, brush.radius_y);
  }
  if (cairo_matrix_invert(&to_content) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_pattern_set_matrix(pattern.get(), &to_content);
  return pattern;
}

// Three box blurs of one alpha plane in place, about a Gaussian of half the radius.
void blur_alpha(std::vector<float>& plane, int width, int height, float radius) {
  // Half the window's width: a radius of 10 gives 5, so each pass averages 11 pixels and three
  // passes spread the shape by 15.
  const int box = std::max(1, static_cast<int>(std::lround(radius / 2)));
  std::vector<float> line;
  // Blurs `count` lines of `length` pixels; `at` returns a reference, so one body serves rows and
  // columns. The copy in `line` is needed because results overwrite pixels the window has yet to
  // subtract.
  const auto pass = [&](int count, int length, auto&& at) {
    line.resize(static_cast<std::size_t>(length));
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < length; ++j) line[static_cast<std::size_t>(j)] = at(i, j);
      float sum = 0;
      // Pixels beyond the line count as 0 but still weigh in the divisor, so the alpha fades
      // towards the plane's ends.
      for (int j = -box; j <= box; ++j) sum += j >= 0 && j < length ? line[static_cast<std::size_t>(j)] : 0.0f;
      for (int j = 0; j < length; ++j) {
        at(i, j) = sum / static_cast<float>(2 * box + 1);
        // Slides the window instead of summing it again: with a box of 5, after pixel 7 it drops
        // pixel 2 and takes in pixel 13.
        const int out = j - box, in = j + box + 1;
        if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
        if (in < length) sum += line[static_cast<std::size_t>(in)];
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    pass(height, width, [&](int y, int x) -> float& { return plane[static_cast<std::size_t>(y * width + x)]; });
    pass(width, height, [&](int x, int y) -> float& { return plane[static_cast<std::size_t>(y * width + x)]; });
  }
}

void paint_shadow(cairo_t* cr, const OverlayRect& rect, const OverlayShadow& shadow) {
  // Room for the blur to spread: three passes reach about 1.5 times the radius. A blur of 10 gives
  // a margin of 16.
  const float margin = std::ceil(std::max(0.0f, shadow.blur) * 1.5f) + 1;
  const int width = static_cast<int>(std::ceil(rect.width + 2 * margin));
  const int height = static_cast<int>(std::ceil(rect.height + 2 * margin));
  // The limit counts the margins too. A plane beyond it gets no shadow, but the caller still
  // paints the rectangle.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return;
  std::vector<float> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Coverage is all or nothing, and the margin is a whole number, so a width of 10.4 fills 11
      // columns.
      const bool inside = x >= margin && x < margin + rect.width && y >= margin && y < margin + rect.height;
      plane[static_cast<std::size_t>(y * width + x)] = inside ? 1.0f : 0.0f;
    }
  }
  if (shadow.blur > 0) blur_alpha(plane, width, height, shadow.blur);
  std::unique_ptr<cairo_surface_t, CairoSurfaceFree> alpha(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  if (cairo_surface_status(alpha.get()) != CAIRO_STATUS_SUCCESS) return;
  // Cairo requires a flush before its pixels are written directly and a dirty mark afterwards.
  cairo_surface_flush(alpha.get());
  unsigned char* data = cairo_image_surface_get_data(alpha.get());
  const int stride = cairo_image_surface_get_stride(alpha.get());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      data[y * stride + x] = static_cast<unsigned char>(
          std::lround(std::clamp(plane[static_cast<std::size_t>(y * width + x)], 0.0f, 1.0f) * 255));
    }
  }
  cairo_surface_mark_dirty(alpha.get());
  cairo_save(cr);
  // The shadow is painted outside the fill's group, so the rectangle's opacity has to be
  // multiplied in here.
  cairo_set_source_rgba(cr, channel(shadow.color.r), channel(shadow.color.g), channel(shadow.color.b),
                        channel(shadow.color.a) * std::clamp(shadow.opacity * rect.opacity, 0.0f, 1.0f));
  // Taking off the margin puts the shape, not its padding, at the offset: x 100, offset 4 and
  // margin 16 place the plane at 88 and the shadow's edge at 104.
  cairo_mask_surface(cr, alpha.get(), rect.x + shadow.offset_x - margin, rect.y + shadow.offset_y - margin);
  cairo_restore(cr);
}

}  // namespace

std::vector<std::uint8_t> paint_overlay(const std::vector<OverlayRect>& rects, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  std::unique_ptr<cairo_surface_t, CairoSurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  // Cairo reports failure through an error surface rather than null, so the status must be asked.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return {};
  std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
  for (const OverlayRect& rect : rects) {
    const float opacity = std::clamp(rect.opacity, 0.0f, 1.0f);
    // Written as a negated comparison so that a NaN size is skipped as well.
    if (opacity <= 0 || !(rect.width > 0) || !(rect.height > 0)) continue;
    if (rect.shadow) paint_shadow(cr.get(), rect, *rect.shadow);
    const OverlayPattern fill = overlay_pattern(rect.fill);
    // A shadow drawn just above stays even when the fill is dropped.
    if (!fill) continue;
    cairo_save(cr.get());
    // Must come before the brushes are set, since their coordinates start at the rectangle's
    // corner.
    cairo_translate(cr.get(), rect.x, rect.y);
    cairo_rectangle(cr.get(), 0, 0, rect.width, rect.height);
    cairo_clip(cr.get());
    cairo_push_group(cr.get());
    cairo_set_source(cr.get(), fill.get());
    if (rect.mask) {
      // A mask that cannot be converted leaves the group empty, so the fill does not show at all.
      if (const OverlayPattern mask = overlay_pattern(*rect.mask)) cairo_mask(cr.get(), mask.get());
    } else {
      cairo_paint(cr.get());
    }
    cairo_pop_group_to_source(cr.get());
    cairo_paint_with_alpha(cr.get(), opacity);
    cairo_restore(cr.get());
  }
  cairo_surface_flush(surface.get());
  // Cairo's ARGB32 is a native-endian 32-bit word per pixel: blue first in memory on this little-endian machine.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    // Rows are copied one by one because cairo chooses the stride, while the result has no
    // padding.
    std::copy_n(data + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(width) * 4,
                pixels.begin() + static_cast<std::ptrdiff_t>(y) * width * 4);
  }
  return pixels;
}

}  // namespace nomvel::platform::win32
