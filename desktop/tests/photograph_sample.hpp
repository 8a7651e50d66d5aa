#pragma once
// A photograph-like opaque picture as JPEG: smooth light with fine grain, which JPEG keeps large at a high quality.
// Shared by the media image tests and their benchmark.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/image/encoding.hpp"

namespace photograph_sample {

inline std::string photograph(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      seed = seed * 1664525 + 1013904223;
      const int grain = static_cast<int>(seed >> 27) - 16;
      std::uint8_t* p = &rgb[(std::size_t{y} * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / width) + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / height) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(128 + grain * 3, 0, 255));
    }
  }
  return nomvel::image::encode_jpeg_rgb(rgb, width, height, 95).value_or("");
}

}  // namespace photograph_sample
