#pragma once
// Encoding small pictures in memory: RGBA as PNG and RGB as JPEG. The library headers stay in the source file.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::image {

// Takes each piece of encoded output as the encoder produces it; answering false stops the encoding there, so a
// bounded destination refuses an oversize image without the whole of it ever being held.
using PngWriter = std::function<bool(std::string_view piece)>;

// The smallest output, or the quickest: the fastest deflate level with the encoder's adaptive choice of row filters,
// for pictures made and thrown away on the way to a model.
enum class PngCompression : std::uint8_t { Smallest, Fast };

// `rgba` holds `width` × `height` pixels of 4 bytes, rows top to bottom; false when the encoder fails or the writer
// refuses a piece.
bool encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     const PngWriter& write, PngCompression compression = PngCompression::Smallest);
// The same into one string; none when the encoder fails.
std::optional<std::string> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, PngCompression compression = PngCompression::Smallest);
// `rgb` holds pixels of 3 bytes; `quality` is 1 to 100.
std::optional<std::string> encode_jpeg_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height, int quality);

}  // namespace nomvel::image
