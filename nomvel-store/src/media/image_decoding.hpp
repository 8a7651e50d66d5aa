#pragma once
// Bounded decoding of the four image formats a record may hold. Every decoder is told the largest side and the
// memory it may use before it allocates pixels, and a whole image is decoded one row at a time into a single row
// buffer, so neither a huge header nor a stream that inflates far past its size can make it allocate more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nomvel::store::media {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP };

inline constexpr std::uint32_t kImageMaxSide = 8'192;
inline constexpr std::size_t kImageDecoderMemoryMax = 268'435'456;

// What the leading bytes say: one of the four decodable formats, another image format this program does not
// decode, or no image at all.
enum class Sniffed : std::uint8_t { Png, Jpeg, Gif, WebP, OtherImage, NotImage };
Sniffed sniff_image(std::string_view bytes);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The dimensions of the fully decoded image; none when it does not decode within the limits. `peak_memory`, when
// given, receives the most the PNG decoder held at once (the other decoders do not report it).
std::optional<ImageSize> decode_image(ImageFormat format, std::string_view bytes,
                                      std::size_t* peak_memory = nullptr);

}  // namespace nomvel::store::media
