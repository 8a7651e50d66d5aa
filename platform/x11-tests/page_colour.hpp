#pragma once
// The cases whose page is one colour check a picture of it pixel by pixel: a picture that shows the page, not an
// empty or unpainted view, has every pixel of that colour, opaque, within the encoder's rounding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nomvel/image/decoding.hpp"

namespace nomvel::platform::x11_tests {

// How many of the image's pixels are not the opaque colour `rgb` (0xRRGGBB), each channel within 3.
inline std::size_t pixels_off_colour(const image::RgbaImage& picture, std::uint32_t rgb) {
  const auto near = [](std::uint8_t got, std::uint32_t want) { return std::abs(int{got} - int(want & 0xff)) <= 3; };
  std::size_t off = 0;
  for (std::size_t i = 0; i + 3 < picture.pixels.size(); i += 4) {
    if (!near(picture.pixels[i], rgb >> 16) || !near(picture.pixels[i + 1], rgb >> 8) ||
        !near(picture.pixels[i + 2], rgb) || picture.pixels[i + 3] != 255)
      ++off;
  }
  return off;
}

}  // namespace nomvel::platform::x11_tests
