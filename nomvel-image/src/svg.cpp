// SVG pictures are drawn by librsvg. A picture given as bytes has no base address, so it loads nothing from outside
// itself (no linked images, no external styles).
#include "nomvel/image/icon.hpp"

#include <algorithm>
#include <utility>

// clang-format off
#include <cairo.h>
#include <librsvg/rsvg.h>
// clang-format on

namespace nomvel::image {

namespace svg_detail {

// The side a picture is drawn at: its own size in pixels when it states one, made to fit `most`; else `most`.
std::pair<std::uint32_t, std::uint32_t> drawn_size(RsvgHandle* handle, std::uint32_t most) {
  double width = 0, height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || !(width >= 1) || !(height >= 1)) {
    return {most, most};
  }
  const double scale = std::min({1.0, most / width, most / height});
  return {std::max<std::uint32_t>(1, static_cast<std::uint32_t>(width * scale)),
          std::max<std::uint32_t>(1, static_cast<std::uint32_t>(height * scale))};
}

}  // namespace svg_detail

std::optional<RgbaImage> rasterise_svg(std::string_view bytes, DecodeLimits limits) {
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &error);
  if (handle == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  const std::uint32_t most = std::min({kIconMaxSide, limits.max_width, limits.max_height});
  const auto [width, height] = svg_detail::drawn_size(handle, most);
  std::optional<RgbaImage> out;
  if (std::uint64_t{width} * height * 8 <= limits.memory_max) {  // the drawing surface and the output
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    cairo_t* cr = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
    if (rsvg_handle_render_document(handle, cr, &viewport, &error) && cairo_status(cr) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(surface);
      const unsigned char* data = cairo_image_surface_get_data(surface);
      const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
      out.emplace();
      out->width = width;
      out->height = height;
      out->pixels.resize(std::size_t{width} * height * 4);
      for (std::uint32_t y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (std::uint32_t x = 0; x < width; ++x) {
          // Cairo's pixels are premultiplied ARGB words in the machine's byte order.
          const std::uint32_t p = row[x];
          const std::uint32_t a = p >> 24;
          std::uint8_t* px = out->pixels.data() + (std::size_t{y} * width + x) * 4;
          for (int c = 0; c < 3; ++c) {
            const std::uint32_t v = (p >> (16 - 8 * c)) & 0xFF;
            px[c] = static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + a / 2) / a));
          }
          px[3] = static_cast<std::uint8_t>(a);
        }
      }
    }
    if (error != nullptr) g_error_free(error);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  g_object_unref(handle);
  return out;
}

}  // namespace nomvel::image
