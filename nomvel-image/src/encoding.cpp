// Both libraries report failures through longjmp, so the functions that may jump keep no C++ object alive across
// the jump.
#include "nomvel/image/encoding.hpp"

#include <csetjmp>
#include <cstdlib>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <png.h>
// clang-format on

namespace nomvel::image {

namespace encoding_detail {

// The writer runs and returns before the jump, so no C++ object of its own is alive across it.
void png_pass_on(png_structp png, png_bytep data, png_size_t length) {
  // The io pointer is the address encode_png_rgba registered, so the caller's writer has to
  // outlive the write struct.
  const auto& write = *static_cast<const PngWriter*>(png_get_io_ptr(png));
  // A writer returning false lands in the setjmp of write_png_rows and ends the encode as false;
  // pieces it already accepted stay with the caller.
  if (!write(std::string_view(reinterpret_cast<const char*>(data), length))) png_longjmp(png, 1);
}
void png_no_flush(png_structp) {}
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

// Runs every libpng call that emits output under one jump target. It neither creates nor frees the
// structs, so the caller can destroy them whichever way this returns.
bool write_png_rows(png_structp png, png_infop info, std::span<const std::uint8_t> rgba, std::uint32_t width,
                    std::uint32_t height, PngCompression compression) {
  // Reached a second time with a nonzero value when png_fail or png_pass_on jumps here; nothing
  // changed after the first pass is read on that path.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (compression == PngCompression::Fast) {
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  } else {
    png_set_compression_level(png, 9);
  }
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are tightly packed at four bytes per pixel: with width 2, row 1 starts at byte 8.
    // Widening y first keeps the product out of 32-bit arithmetic.
    png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4));
  }
  png_write_end(png, nullptr);
  return true;
}

struct JpegFailure {
  // Must stay the first member: jpeg_fail casts the library's pointer to the manager back to the
  // whole struct to find the jump buffer.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr common) { std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

bool write_jpeg_rows(jpeg_compress_struct& encoder, JpegFailure& failure, std::span<const std::uint8_t> rgb,
                     std::uint32_t width, std::uint32_t height, int quality, unsigned char** buffer,
                     unsigned long* size) {
  if (setjmp(failure.jump)) return false;
  jpeg_mem_dest(&encoder, buffer, size);
  encoder.image_width = width;
  encoder.image_height = height;
  encoder.input_components = 3;
  encoder.in_color_space = JCS_RGB;
  // The defaults are derived from in_color_space, so that is set before; they also reset the
  // quality, so jpeg_set_quality comes after.
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, quality, TRUE);
  jpeg_start_compress(&encoder, TRUE);
  // jpeg_write_scanlines advances next_scanline itself, which both ends the loop and selects the
  // next row.
  while (encoder.next_scanline < encoder.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t{encoder.next_scanline} * width * 3);
    jpeg_write_scanlines(&encoder, &row, 1);
  }
  jpeg_finish_compress(&encoder);
  return true;
}

}  // namespace encoding_detail

bool encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     const PngWriter& write, PngCompression compression) {
  // The size must match exactly: a 2 by 3 image needs 24 bytes. An empty std::function is refused
  // here too, before anything is allocated.
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4 || !write) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, encoding_detail::png_fail,
                                            encoding_detail::png_ignore_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  bool written = false;
  if (info != nullptr) {
    png_set_write_fn(png, const_cast<PngWriter*>(&write), encoding_detail::png_pass_on, encoding_detail::png_no_flush);
    written = encoding_detail::write_png_rows(png, info, rgba, width, height, compression);
  }
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  return written;
}

std::optional<std::string> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, PngCompression compression) {
  std::string out;
  const PngWriter append = [&out](std::string_view piece) {
    out.append(piece);
    return true;
  };
  // The lambda accepts every piece, so a false here comes from the arguments or libpng; the
  // partial string is then dropped.
  if (!encode_png_rgba(rgba, width, height, append, compression)) return std::nullopt;
  return out;
}

std::optional<std::string> encode_jpeg_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                           int quality) {
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * 3) return std::nullopt;
  jpeg_compress_struct encoder;
  encoding_detail::JpegFailure failure;
  // The error manager has to be in place before jpeg_create_compress, which already reports
  // through it.
  encoder.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = encoding_detail::jpeg_fail;
  failure.manager.emit_message = encoding_detail::jpeg_quiet;
  jpeg_create_compress(&encoder);
  // Starting from null and zero makes jpeg_mem_dest allocate the output itself with malloc, hence
  // std::free rather than delete below.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool written = encoding_detail::write_jpeg_rows(encoder, failure, rgb, width, height, quality, &buffer, &size);
  jpeg_destroy_compress(&encoder);
  std::optional<std::string> out;
  if (written) out.emplace(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace nomvel::image
