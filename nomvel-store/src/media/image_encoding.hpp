#pragma once
// Encoding small pictures in memory: RGBA as PNG and RGB as JPEG. The library headers stay in the source file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nomvel::store::media {

// `rgba` holds `width` × `height` pixels of 4 bytes, rows top to bottom; none when the encoder fails.
std::optional<std::string> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height);
// `rgb` holds pixels of 3 bytes; `quality` is 1 to 100.
std::optional<std::string> encode_jpeg_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height, int quality);

}  // namespace nomvel::store::media
