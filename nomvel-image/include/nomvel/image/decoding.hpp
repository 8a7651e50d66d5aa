#pragma once
// Bounded decoding of the four common image formats. Every decoder is told the largest side and the
// memory it may use before it allocates pixels, and a whole image is decoded one row at a time into a single row
// buffer, so neither a huge header nor a stream that inflates far past its size can make it allocate more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nomvel::image {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP };

inline constexpr std::uint32_t kImageMaxSide = 8'192;
inline constexpr std::size_t kImageDecoderMemoryMax = 268'435'456;

// What the leading bytes say: one of the four decodable formats, another image format this program does not
// decode, or no image at all.
enum class Sniffed : std::uint8_t { Png, Jpeg, Gif, WebP, OtherImage, NotImage };
Sniffed sniff_image(std::string_view bytes);
// The format to decode the bytes with, by their leading bytes; none for another image format or no image.
std::optional<ImageFormat> decodable_image_format(std::string_view bytes);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The largest width and height a decoder accepts and the memory it may hold, its output included.
struct DecodeLimits {
  std::uint32_t max_width = kImageMaxSide;
  std::uint32_t max_height = kImageMaxSide;
  std::size_t memory_max = kImageDecoderMemoryMax;
};

// The dimensions of the fully decoded image; none when it does not decode within the limits. `peak_memory`, when
// given, receives the most the PNG decoder held at once (the other decoders do not report it).
std::optional<ImageSize> decode_image(ImageFormat format, std::string_view bytes, DecodeLimits limits = {},
                                      std::size_t* peak_memory = nullptr);

// A decoded picture as 8-bit RGBA, rows top to bottom, in the orientation the file stores it. `orientation` is the
// EXIF orientation the file records (1 to 8; 1 when it records none or one out of range): how the stored rows must
// be turned to be seen upright. An animation gives its first frame.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t orientation = 1;
  std::vector<std::uint8_t> pixels;
};

// As `decode_image`, keeping the pixels; the pixels count against the memory limit.
std::optional<RgbaImage> decode_image_rgba(ImageFormat format, std::string_view bytes, DecodeLimits limits);

// The orientation tag of an EXIF block as a JPEG's APP1 segment carries it ("Exif\0\0" and a TIFF header); 1 when it
// has none or the block is malformed.
std::uint8_t exif_orientation(std::string_view app1);

}  // namespace nomvel::image
