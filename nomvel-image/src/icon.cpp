// Icon files are read by hand: the format is a small directory and uncompressed rows, and every offset and length
// it states is checked against the bytes before a row is read.
#include "nomvel/image/icon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "nomvel/image/encoding.hpp"
#include "nomvel/image/resampling.hpp"

namespace nomvel::image {

namespace icon_detail {

using namespace std::string_view_literals;

constexpr std::string_view kIconHeader = "\0\0\1\0"sv;
constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1a\n"sv;
constexpr std::size_t kDirectoryHeader = 6;
constexpr std::size_t kDirectoryEntry = 16;
constexpr std::size_t kBitmapHeaderMin = 40;

std::uint32_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 8);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return le16(bytes, at) | (le16(bytes, at + 2) << 16);
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// An image of the directory whose own header was read and found to fit its bytes.
struct Candidate {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 0;
  std::string_view data;
  bool png = false;
  // For a bitmap: where its palette, colour rows and mask rows start, the palette's length and whether the mask is
  // there (a 32-bit image may leave it out).
  std::size_t palette_at = 0;
  std::uint32_t palette_size = 0;
  std::size_t rows_at = 0;
  std::size_t mask_at = 0;
  bool has_mask = false;
  // Icon images are always stored bottom-up; a bitmap file may say otherwise.
  bool top_down = false;
};

bool side_fits(std::uint32_t width, std::uint32_t height, const DecodeLimits& limits) {
  return width >= 1 && height >= 1 && width <= kIconMaxSide && height <= kIconMaxSide && width <= limits.max_width &&
         height <= limits.max_height && std::uint64_t{width} * height * 4 <= limits.memory_max;
}

std::optional<Candidate> png_candidate(std::string_view data, const DecodeLimits& limits) {
  // The signature, then the IHDR chunk: length 13, the name, width, height, bit depth and colour type.
  if (data.size() < 8 + 8 + 13 || data.substr(12, 4) != "IHDR") return std::nullopt;
  Candidate c{.width = be32(data, 16), .height = be32(data, 20), .data = data, .png = true};
  if (!side_fits(c.width, c.height, limits)) return std::nullopt;
  // It is handed on as it is, so it must be whole: every chunk there and every row decoding.
  if (!decode_image(ImageFormat::Png, data, limits)) return std::nullopt;
  const auto bit_depth = static_cast<std::uint8_t>(data[24]);
  std::uint32_t channels = 0;
  switch (static_cast<std::uint8_t>(data[25])) {
    case 0: channels = 1; break;  // grey
    case 2: channels = 3; break;  // RGB
    case 3: channels = 1; break;  // palette
    case 4: channels = 2; break;  // grey and alpha
    case 6: channels = 4; break;  // RGBA
    default: return std::nullopt;
  }
  c.depth = bit_depth * channels;
  return c;
}

std::size_t row_bytes(std::uint32_t width, std::uint32_t depth) {
  return (std::size_t{width} * depth + 31) / 32 * 4;
}

// The fields of a bitmap's information header (40 bytes, or a later and longer form) that an icon's images and
// bitmap files are both read by, with the checks they share.
struct BitmapInfo {
  std::size_t header = 0;
  std::uint32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t depth = 0;
  std::uint32_t compression = 0;
  std::uint32_t palette_size = 0;
};

std::optional<BitmapInfo> read_bitmap_info(std::string_view info) {
  if (info.size() < kBitmapHeaderMin) return std::nullopt;
  BitmapInfo b{.header = le32(info, 0)};
  if (b.header < kBitmapHeaderMin || b.header > info.size()) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(info, 4));
  b.height = static_cast<std::int32_t>(le32(info, 8));
  b.depth = le16(info, 14);
  b.compression = le32(info, 16);
  const std::uint32_t colours_used = le32(info, 32);
  if (width <= 0) return std::nullopt;
  b.width = static_cast<std::uint32_t>(width);
  if (b.depth != 1 && b.depth != 4 && b.depth != 8 && b.depth != 24 && b.depth != 32) return std::nullopt;
  if (b.depth <= 8) {
    const std::uint32_t full = 1u << b.depth;
    if (colours_used > full) return std::nullopt;
    b.palette_size = colours_used == 0 ? full : colours_used;
  }
  return b;
}

std::optional<Candidate> bitmap_candidate(std::string_view data, const DecodeLimits& limits) {
  const auto info = read_bitmap_info(data);
  // The height counts the colour rows and the mask's together; a negative (top-down) one is not an icon's.
  if (!info || info->height <= 0 || info->height % 2 != 0 || info->compression != 0) return std::nullopt;
  Candidate c{.width = info->width,
              .height = static_cast<std::uint32_t>(info->height / 2),
              .depth = info->depth,
              .data = data,
              .palette_size = info->palette_size};
  if (!side_fits(c.width, c.height, limits)) return std::nullopt;
  c.palette_at = info->header;
  c.rows_at = c.palette_at + std::size_t{c.palette_size} * 4;
  c.mask_at = c.rows_at + row_bytes(c.width, c.depth) * c.height;
  const std::size_t end = c.mask_at + row_bytes(c.width, 1) * c.height;
  c.has_mask = end <= data.size();
  // Every depth but 32 needs its mask for transparency; the sides are at most 256, so none of this overflows.
  if (c.mask_at > data.size() || (!c.has_mask && c.depth != 32)) return std::nullopt;
  return c;
}

constexpr std::size_t kBmpFileHeader = 14;

// A bitmap file: its file header, then the information header, the channel masks where the 40-byte form has them
// after it, the palette, and the rows at the offset the file header states.
std::optional<Candidate> bmp_candidate(std::string_view bytes, const DecodeLimits& limits) {
  if (bytes.size() < kBmpFileHeader || !bytes.starts_with("BM")) return std::nullopt;
  const auto info = read_bitmap_info(bytes.substr(kBmpFileHeader));
  // The height's sign says the row order; the smallest value has no positive counterpart.
  if (!info || info->height == 0 || info->height == std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  std::size_t palette_at = kBmpFileHeader + info->header;
  constexpr std::uint32_t kBitFields = 3;
  if (info->compression == kBitFields) {
    // Only the masks of the plain layout (blue, green, red, alpha from the lowest byte up) read as it does.
    if (info->depth != 32) return std::nullopt;
    const std::size_t masks_at = kBmpFileHeader + kBitmapHeaderMin;
    if (info->header == kBitmapHeaderMin) palette_at += 12;
    if (palette_at > bytes.size() || masks_at + 12 > bytes.size()) return std::nullopt;
    if (le32(bytes, masks_at) != 0x00FF0000 || le32(bytes, masks_at + 4) != 0x0000FF00 ||
        le32(bytes, masks_at + 8) != 0x000000FF) {
      return std::nullopt;
    }
  } else if (info->compression != 0) {
    return std::nullopt;
  }
  Candidate c{.width = info->width,
              .height = static_cast<std::uint32_t>(info->height < 0 ? -info->height : info->height),
              .depth = info->depth,
              .data = bytes,
              .palette_size = info->palette_size,
              .top_down = info->height < 0};
  if (c.width > limits.max_width || c.height > limits.max_height ||
      std::uint64_t{c.width} * c.height * 4 > limits.memory_max) {
    return std::nullopt;
  }
  c.palette_at = palette_at;
  const std::size_t rows_at = le32(bytes, 10);
  if (rows_at < c.palette_at + std::size_t{c.palette_size} * 4 || rows_at > bytes.size()) return std::nullopt;
  c.rows_at = rows_at;
  // The sides are within the limits' range of 32-bit values, so the product fits in 64 bits.
  if (std::uint64_t{row_bytes(c.width, c.depth)} * c.height > bytes.size() - rows_at) return std::nullopt;
  c.mask_at = bytes.size();
  return c;
}

bool better(const Candidate& a, const Candidate& b) {
  const std::uint64_t area_a = std::uint64_t{a.width} * a.height, area_b = std::uint64_t{b.width} * b.height;
  return area_a != area_b ? area_a > area_b : a.depth > b.depth;
}

RgbaImage bitmap_pixels(const Candidate& c) {
  RgbaImage out{.width = c.width, .height = c.height, .pixels = std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 4)};
  const std::string_view d = c.data;
  const std::size_t stride = row_bytes(c.width, c.depth), mask_stride = row_bytes(c.width, 1);
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < c.height; ++y) {
    const std::size_t row = c.rows_at + std::size_t{c.top_down ? y : c.height - 1 - y} * stride;
    std::uint8_t* px = out.pixels.data() + std::size_t{y} * c.width * 4;
    for (std::uint32_t x = 0; x < c.width; ++x, px += 4) {
      if (c.depth >= 24) {
        const std::size_t at = row + std::size_t{x} * (c.depth / 8);
        px[0] = static_cast<std::uint8_t>(d[at + 2]);
        px[1] = static_cast<std::uint8_t>(d[at + 1]);
        px[2] = static_cast<std::uint8_t>(d[at]);
        px[3] = c.depth == 32 ? static_cast<std::uint8_t>(d[at + 3]) : 255;
        any_alpha = any_alpha || (c.depth == 32 && px[3] != 0);
        continue;
      }
      const std::size_t bit = std::size_t{x} * c.depth;
      const auto byte = static_cast<std::uint8_t>(d[row + bit / 8]);
      const std::uint32_t index = (byte >> (8 - c.depth - bit % 8)) & ((1u << c.depth) - 1);
      // An index past a short palette draws black, as it would on screen.
      if (index < c.palette_size) {
        const std::size_t at = c.palette_at + std::size_t{index} * 4;
        px[0] = static_cast<std::uint8_t>(d[at + 2]);
        px[1] = static_cast<std::uint8_t>(d[at + 1]);
        px[2] = static_cast<std::uint8_t>(d[at]);
      }
      px[3] = 255;
    }
  }
  // A 32-bit image with an alpha channel says its own transparency; one whose alpha is all zero relies on the mask.
  if (c.depth == 32 && !any_alpha) {
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  }
  if ((c.depth == 32 && any_alpha) || !c.has_mask) return out;
  for (std::uint32_t y = 0; y < c.height; ++y) {
    const std::size_t row = c.mask_at + std::size_t{c.height - 1 - y} * mask_stride;
    for (std::uint32_t x = 0; x < c.width; ++x) {
      if ((static_cast<std::uint8_t>(d[row + x / 8]) >> (7 - x % 8)) & 1) {
        out.pixels[(std::size_t{y} * c.width + x) * 4 + 3] = 0;
      }
    }
  }
  return out;
}

// Markup whose start names an SVG root: the picture's own text, not a page that merely holds one.
bool looks_like_svg(std::string_view bytes) {
  constexpr std::size_t kLookAhead = 4'096;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::size_t start = bytes.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || bytes[start] != '<') return false;
  const std::string_view head = bytes.substr(start, kLookAhead);
  return head.find("<svg") != std::string_view::npos && head.find("<html") == std::string_view::npos;
}

}  // namespace icon_detail

std::optional<IconImage> decode_icon(std::string_view bytes, DecodeLimits limits) {
  using namespace icon_detail;
  if (bytes.size() < kDirectoryHeader || !bytes.starts_with(kIconHeader)) return std::nullopt;
  const std::size_t count = le16(bytes, 4);
  if (count == 0 || count > kIconMaxEntries || bytes.size() < kDirectoryHeader + count * kDirectoryEntry) {
    return std::nullopt;
  }
  std::optional<Candidate> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kDirectoryHeader + i * kDirectoryEntry;
    const std::size_t size = le32(bytes, entry + 8), offset = le32(bytes, entry + 12);
    if (offset > bytes.size() || size > bytes.size() - offset) continue;
    const std::string_view data = bytes.substr(offset, size);
    const auto candidate = data.starts_with(kPngMagic) ? png_candidate(data, limits) : bitmap_candidate(data, limits);
    if (candidate && (!best || better(*candidate, *best))) best = candidate;
  }
  if (!best) return std::nullopt;
  IconImage out;
  out.width = best->width;
  out.height = best->height;
  if (best->png) {
    out.png = best->data;
  } else {
    out.bitmap = bitmap_pixels(*best);
  }
  return out;
}

std::optional<RgbaImage> decode_bmp(std::string_view bytes, DecodeLimits limits) {
  const auto candidate = icon_detail::bmp_candidate(bytes, limits);
  if (!candidate) return std::nullopt;
  return icon_detail::bitmap_pixels(*candidate);
}

std::optional<std::vector<std::uint8_t>> normalize_favicon(std::string_view bytes) {
  std::optional<RgbaImage> pixels;
  if (const auto format = decodable_image_format(bytes)) {
    pixels = decode_image_rgba(*format, bytes, kFaviconLimits);
  } else if (bytes.starts_with("BM")) {
    pixels = decode_bmp(bytes, kFaviconLimits);
  } else if (auto icon = decode_icon(bytes, kFaviconLimits)) {
    pixels = icon->png.empty() ? std::move(icon->bitmap)
                               : decode_image_rgba(ImageFormat::Png, icon->png, kFaviconLimits);
  }
  if (!pixels || pixels->width == 0 || pixels->height == 0) return std::nullopt;
  const double scale = std::min(double{kFaviconSide} / pixels->width, double{kFaviconSide} / pixels->height);
  const auto side = [&](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::clamp<long>(std::lround(length * scale), 1, kFaviconSide));
  };
  const std::uint32_t width = side(pixels->width), height = side(pixels->height);
  const std::size_t stride = std::size_t{pixels->width} * 4;
  const auto scaled = resample_rgba(
      [&](std::uint32_t y, std::span<std::uint8_t> row) {
        std::copy_n(pixels->pixels.begin() + static_cast<std::ptrdiff_t>(y * stride), stride, row.begin());
      },
      pixels->width, pixels->height, width, height, ResampleFilter::Triangle);
  std::vector<std::uint8_t> canvas(kFaviconPixelBytes, 0);
  const std::uint32_t left = (kFaviconSide - width) / 2, top = (kFaviconSide - height) / 2;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::copy_n(scaled.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * width * 4), std::size_t{width} * 4,
                canvas.begin() + static_cast<std::ptrdiff_t>((std::size_t{top + y} * kFaviconSide + left) * 4));
  }
  return canvas;
}

std::optional<std::string> picture_as_png(std::string_view bytes, DecodeLimits limits) {
  std::optional<RgbaImage> pixels;
  switch (sniff_image(bytes)) {
    case Sniffed::Png: return std::string(bytes);
    case Sniffed::Jpeg: pixels = decode_image_rgba(ImageFormat::Jpeg, bytes, limits); break;
    case Sniffed::Gif: pixels = decode_image_rgba(ImageFormat::Gif, bytes, limits); break;
    case Sniffed::WebP: pixels = decode_image_rgba(ImageFormat::WebP, bytes, limits); break;
    case Sniffed::OtherImage: {
      auto icon = decode_icon(bytes, limits);
      if (!icon) return std::nullopt;
      if (!icon->png.empty()) return std::string(icon->png);
      pixels = std::move(icon->bitmap);
      break;
    }
    case Sniffed::NotImage:
      if (!icon_detail::looks_like_svg(bytes)) return std::nullopt;
      pixels = rasterise_svg(bytes, limits);
      break;
  }
  if (!pixels) return std::nullopt;
  return encode_png_rgba(pixels->pixels, pixels->width, pixels->height);
}

}  // namespace nomvel::image
