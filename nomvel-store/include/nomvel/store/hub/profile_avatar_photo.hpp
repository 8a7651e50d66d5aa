#pragma once
// Whatever picture the user picks as a profile's photo becomes one small square web picture before it is stored:
// the middle square, turned upright, at most 256 pixels a side, PNG when it has transparency and fits, else JPEG
// over white. Runs on a blocking worker thread; a refusal leaves the stored avatar as it was.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nomvel::store {

inline constexpr std::size_t kAvatarPhotoInputMaxBytes = 33'554'432;
inline constexpr std::size_t kAvatarPhotoOutputMaxBytes = 65'536;
inline constexpr std::uint32_t kAvatarPhotoMaxSide = 256;
inline constexpr std::uint32_t kAvatarDecodeMaxSide = 12'000;
inline constexpr std::size_t kAvatarDecoderMemoryMax = 536'870'912;
inline constexpr int kAvatarJpegQualities[] = {88, 80, 70, 60, 50};

enum class AvatarPhotoRefusal : std::uint8_t {
  Empty,
  // Over the input limit, or no encoding within 65,536 bytes.
  TooLarge,
  Unrecognised,
  Undecodable,
};

enum class AvatarPhotoFormat : std::uint8_t { Png, Jpeg };

struct NormalizedAvatarPhoto {
  AvatarPhotoFormat format = AvatarPhotoFormat::Jpeg;
  std::string bytes;
};

std::expected<NormalizedAvatarPhoto, AvatarPhotoRefusal> normalize_profile_avatar_photo(std::string_view bytes);

// The first JPEG of the quality ladder (88, 80, 70, 60, 50) of at most `limit` bytes, with its quality; `rgb` holds
// `side` × `side` pixels of 3 bytes.
std::optional<std::pair<int, std::string>> encode_avatar_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t side,
                                                              std::size_t limit);

}  // namespace nomvel::store
