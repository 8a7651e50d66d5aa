#pragma once
// Documents drawn with cairo's PDF surface, for the tests that read them through the real document reader.

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <string>
#include <vector>

namespace drawn_pdf_support {

inline cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// One page per entry, each drawn as lines of at most 60 characters; an empty entry is a scanned page, a picture
// with no text at all.
inline std::string drawn_pdf(const std::vector<std::string>& pages) {
  std::string bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_bytes, &bytes, 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 9);
  for (const auto& text : pages) {
    if (text.empty()) {
      cairo_rectangle(cr, 50, 50, 400, 300);
      cairo_set_source_rgb(cr, 0.3, 0.5, 0.7);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    double y = 40;
    for (std::size_t at = 0; at < text.size(); at += 60, y += 12) {
      cairo_move_to(cr, 30, y);
      cairo_show_text(cr, text.substr(at, 60).c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  // The font caches cairo and fontconfig keep for the process would read as leaks at exit.
  cairo_debug_reset_static_data();
  FcFini();
  return bytes;
}

}  // namespace drawn_pdf_support
