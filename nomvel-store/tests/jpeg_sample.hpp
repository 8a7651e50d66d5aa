#pragma once
// A JPEG made in memory by the library's own encoder, for the media tests and benchmarks.

#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace nomvel::store::test_support {

// `components` is 1 (gray), 3 (RGB) or 4 (CMYK, stored inverted as the Adobe marker says); `fill` writes each row's samples before the row is encoded.
inline std::string encode_jpeg(int width, int height, int components, int quality,
                               const std::function<void(std::vector<unsigned char>&)>& fill) {
  jpeg_compress_struct encoder;
  jpeg_error_mgr errors;
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&encoder, &buffer, &size);
  encoder.image_width = static_cast<JDIMENSION>(width);
  encoder.image_height = static_cast<JDIMENSION>(height);
  encoder.input_components = components;
  encoder.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, quality, TRUE);
  jpeg_start_compress(&encoder, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(components));
  JSAMPROW rows[] = {row.data()};
  while (encoder.next_scanline < encoder.image_height) {
    fill(row);
    jpeg_write_scanlines(&encoder, rows, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace nomvel::store::test_support
