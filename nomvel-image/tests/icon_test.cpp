// Icon files built here byte by byte: each bitmap depth with its palette and mask, the choice of the best image,
// embedded PNGs, and files whose headers do not fit their bytes.

#include <gtest/gtest.h>

#include "nomvel/image/encoding.hpp"
#include "nomvel/image/icon.hpp"

namespace nomvel::image {
namespace icon_test {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A bitmap image as an icon stores it. `values` are the pixels top to bottom: palette indices for depths up to 8,
// 0xAARRGGBB otherwise; `mask` the transparent pixels top to bottom. The rows are written bottom-up and padded.
struct Bitmap {
  std::uint32_t width = 0, height = 0, depth = 0;
  std::vector<std::uint32_t> palette;  // 0x00RRGGBB
  std::uint32_t colours_used = 0;
  std::vector<std::uint32_t> values;
  std::vector<bool> mask;
  std::int32_t stored_height = 0;  // when set, what the header claims in place of twice the height
  std::uint32_t compression = 0;
};

std::string bitmap_bytes(const Bitmap& b) {
  std::string out;
  put32(out, 40);
  put32(out, b.width);
  put32(out, static_cast<std::uint32_t>(b.stored_height != 0 ? b.stored_height : static_cast<std::int32_t>(b.height * 2)));
  put16(out, 1);
  put16(out, b.depth);
  put32(out, b.compression);
  for (int i = 0; i < 3; ++i) put32(out, 0);
  put32(out, b.colours_used);
  put32(out, 0);
  for (const std::uint32_t colour : b.palette) put32(out, colour);
  for (std::uint32_t row = b.height; row-- > 0;) {
    std::string line((b.width * b.depth + 31) / 32 * 4, '\0');
    for (std::uint32_t x = 0; x < b.width; ++x) {
      const std::uint32_t v = b.values[row * b.width + x];
      if (b.depth >= 16) {
        for (std::uint32_t k = 0; k < b.depth / 8; ++k) line[x * (b.depth / 8) + k] = static_cast<char>(v >> (8 * k));
      } else {
        const std::uint32_t bit = x * b.depth;
        line[bit / 8] = static_cast<char>(static_cast<std::uint8_t>(line[bit / 8]) | (v << (8 - b.depth - bit % 8)));
      }
    }
    out += line;
  }
  for (std::uint32_t row = b.height; row-- > 0 && !b.mask.empty();) {
    std::string line((b.width + 31) / 32 * 4, '\0');
    for (std::uint32_t x = 0; x < b.width; ++x) {
      if (b.mask[row * b.width + x]) line[x / 8] = static_cast<char>(line[x / 8] | (0x80 >> (x % 8)));
    }
    out += line;
  }
  return out;
}

// An icon file of the given images; the directory's own sides and depth say 32 × 32 × 32 whatever the images hold,
// as the reader goes by the images' headers.
std::string icon_file(const std::vector<std::string>& images) {
  std::string out("\0\0\1\0", 4);
  put16(out, static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const std::string& image : images) {
    out += std::string("\x20\x20\0\0\1\0\x20\0", 8);
    put32(out, static_cast<std::uint32_t>(image.size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(image.size());
  }
  for (const std::string& image : images) out += image;
  return out;
}

std::vector<std::uint8_t> solid(std::uint32_t width, std::uint32_t height, std::uint8_t red) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4, 0);
  for (std::size_t i = 0; i < out.size(); i += 4) out[i] = red, out[i + 3] = 255;
  return out;
}

std::string png_of(std::uint32_t width, std::uint32_t height, std::uint8_t red) {
  return *encode_png_rgba(solid(width, height, red), width, height);
}

// 3 × 2, so that rows need padding and the bottom-up order shows: red, blue, (transparent red) over blue, red, blue.
constexpr std::uint32_t kRed = 0xFF0000, kBlue = 0x0080FF;
const std::vector<std::uint32_t> kIndices{0, 1, 0, 1, 0, 1};
const std::vector<bool> kMask{false, false, true, false, false, false};
const std::vector<std::uint8_t> kExpected{255, 0, 0, 255, 0, 128, 255, 255, 255, 0, 0, 0,
                                          0, 128, 255, 255, 255, 0, 0, 255, 0, 128, 255, 255};

std::vector<std::uint32_t> colours(std::uint32_t alpha_of_masked, std::uint32_t alpha) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < kIndices.size(); ++i) {
    out.push_back((kIndices[i] == 0 ? kRed : kBlue) | ((kMask[i] ? alpha_of_masked : alpha) << 24));
  }
  return out;
}

TEST(IconBitmaps, EachDepthGivesTheSamePixels) {
  std::vector<std::uint32_t> full_palette(256, 0);
  full_palette[0] = kRed;
  full_palette[1] = kBlue;
  const struct {
    const char* name;
    Bitmap bitmap;
  } cases[] = {
      {"32-bit with alpha", {3, 2, 32, {}, 0, colours(0, 255), std::vector<bool>(6, false)}},
      {"32-bit with alpha, no mask", {3, 2, 32, {}, 0, colours(0, 255), {}}},
      {"32-bit, zero alpha and a mask", {3, 2, 32, {}, 0, colours(0, 0), kMask}},
      {"24-bit", {3, 2, 24, {}, 0, colours(0, 0), kMask}},
      {"8-bit, full palette", {3, 2, 8, full_palette, 0, kIndices, kMask}},
      {"4-bit, two colours used", {3, 2, 4, {kRed, kBlue}, 2, kIndices, kMask}},
      {"1-bit", {3, 2, 1, {kRed, kBlue}, 0, kIndices, kMask}},
  };
  for (const auto& c : cases) {
    const auto icon = decode_icon(icon_file({bitmap_bytes(c.bitmap)}));
    ASSERT_TRUE(icon) << c.name;
    EXPECT_TRUE(icon->png.empty()) << c.name;
    EXPECT_EQ(std::make_pair(icon->width, icon->height), std::make_pair(3u, 2u)) << c.name;
    EXPECT_EQ(icon->bitmap.pixels, kExpected) << c.name;
  }
}

TEST(IconBitmaps, TheLargestImageWinsAndOfEqualSidesTheDeepest) {
  const auto plain = [](std::uint32_t side, std::uint32_t depth, std::uint32_t colour) {
    Bitmap b{side, side, depth, {}, 0, {}, std::vector<bool>(std::size_t{side} * side, false)};
    if (depth <= 8) {
      b.palette = {colour};
      b.colours_used = 1;
      b.values.assign(std::size_t{side} * side, 0);
    } else {
      b.values.assign(std::size_t{side} * side, colour | 0xFF000000u);
    }
    return bitmap_bytes(b);
  };
  const auto first_red = [](const std::string& file) {
    const auto icon = decode_icon(file);
    return icon ? std::optional<int>(icon->bitmap.pixels.at(0)) : std::nullopt;
  };
  // Told apart by their red.
  EXPECT_EQ(first_red(icon_file({plain(16, 32, 0x100000), plain(32, 8, 0x200000), plain(32, 24, 0x300000)})), 0x30);
  EXPECT_EQ(first_red(icon_file({plain(32, 32, 0x400000), plain(16, 32, 0x100000)})), 0x40);
  EXPECT_EQ(first_red(icon_file({plain(32, 4, 0x500000), plain(32, 1, 0x600000)})), 0x50);

  // An embedded PNG takes part by its own header's sides and is given as its bytes.
  const std::string png48 = png_of(48, 48, 7);
  const std::string with_png = icon_file({plain(32, 32, 0x100000), png48, plain(16, 32, 0x100000)});
  auto icon = decode_icon(with_png);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->png, png48);
  EXPECT_EQ(icon->width, 48u);
  icon = decode_icon(icon_file({png_of(16, 16, 7), plain(32, 24, 0x100000)}));
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->png.empty());
  EXPECT_EQ(icon->width, 32u);
}

TEST(IconBitmaps, HeadersThatDoNotFitTheirBytesAreRefused) {
  const Bitmap good{3, 2, 24, {}, 0, colours(0, 0), kMask};
  const std::string whole = bitmap_bytes(good);
  const auto with = [&](auto change) {
    Bitmap b = good;
    change(b);
    return icon_file({bitmap_bytes(b)});
  };
  std::string count_lies = icon_file({whole}).substr(0, 6 + 16);
  count_lies[4] = 2;  // two images listed, one entry's room
  std::string past_end = icon_file({whole});
  past_end[6 + 12] = static_cast<char>(0xF0);  // the image's offset past the file
  std::string too_many("\0\0\1\0", 4);
  put16(too_many, kIconMaxEntries + 1);
  too_many += std::string(16 * (kIconMaxEntries + 1), '\0');
  std::string png_too_large = png_of(1, 1, 0);
  png_too_large[16 + 2] = 1;  // IHDR width 257
  std::string short_header = whole;
  short_header[0] = 60;  // the header claims more than the image holds after it
  std::string huge_header = whole;
  huge_header[3] = 0x7F;
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"a cursor", std::string("\0\0\2\0\1\0", 6)},
      {"no images", std::string("\0\0\1\0\0\0", 6)},
      {"count past the directory", count_lies},
      {"too many images", too_many},
      {"offset past the end", past_end},
      {"rows cut short", icon_file({whole.substr(0, whole.size() - 10)})},
      {"mask cut short", icon_file({whole.substr(0, whole.size() - 1)})},
      {"header past the image", icon_file({huge_header})},
      {"header larger than stated", icon_file({short_header.substr(0, 40 + 8)})},
      {"odd stored height", with([](Bitmap& b) { b.stored_height = 3; })},
      {"top-down height", with([](Bitmap& b) { b.stored_height = -4; })},
      {"compressed", with([](Bitmap& b) { b.compression = 1; })},
      {"16-bit", with([](Bitmap& b) { b.depth = 16; })},
      {"side past 256", with([](Bitmap& b) {
         b.width = 257;
         b.values.assign(257 * 2, 0);
         b.mask.assign(257 * 2, false);
       })},
      {"palette longer than the depth", with([](Bitmap& b) {
         b.depth = 1;
         b.palette = {kRed, kBlue, kRed};
         b.colours_used = 3;
         b.values = kIndices;
       })},
      {"PNG side past 256", icon_file({png_too_large})},
      {"PNG cut short", icon_file({png_of(16, 16, 7).substr(0, 50)})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_icon(c.file)) << c.name;

  // A lying image is passed over for a whole one, and the limits apply to icons too.
  const auto icon = decode_icon(icon_file({whole, whole.substr(0, 50)}));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->bitmap.pixels, kExpected);
  EXPECT_FALSE(decode_icon(icon_file({whole}), {2, 2, 1 << 20}));
  EXPECT_FALSE(decode_icon(icon_file({whole}), {256, 256, 23}));
}

TEST(PictureAsPng, SvgIsDrawnWithItsTransparency) {
  const auto drawn = rasterise_svg("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='2'>"
                                   "<rect width='2' height='2' fill='#ff8000' fill-opacity='0.5'/></svg>",
                                   {});
  ASSERT_TRUE(drawn);
  ASSERT_EQ(drawn->pixels.size(), 32u);
  EXPECT_EQ(drawn->pixels[3], 128);  // half opaque, its colour unpremultiplied
  EXPECT_EQ(std::vector<std::uint8_t>(drawn->pixels.begin(), drawn->pixels.begin() + 3),
            (std::vector<std::uint8_t>{255, 128, 0}));
  EXPECT_EQ(drawn->pixels[4 * 3 + 3], 0);  // right of the square
  EXPECT_FALSE(rasterise_svg("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='2'/>", {4, 4, 63}));
}

TEST(PictureAsPng, EachFormatBecomesAPngOfItsSides) {
  const std::string png = png_of(5, 4, 9);
  std::vector<std::uint8_t> rgb(6 * 3 * 3, 200);
  const struct {
    const char* name;
    std::string bytes;
    std::optional<ImageSize> size;
  } cases[] = {
      {"PNG", png, ImageSize{5, 4}},
      {"JPEG", *encode_jpeg_rgb(rgb, 6, 3, 90), ImageSize{6, 3}},
      {"icon bitmap", icon_file({bitmap_bytes({3, 2, 24, {}, 0, colours(0, 0), kMask})}), ImageSize{3, 2}},
      {"icon PNG", icon_file({png}), ImageSize{5, 4}},
      {"SVG", "\xEF\xBB\xBF <svg xmlns='http://www.w3.org/2000/svg' width='20' height='10'/>", ImageSize{20, 10}},
      {"SVG of no size", "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 4 2'/>", ImageSize{256, 256}},
      {"large SVG", "<svg xmlns='http://www.w3.org/2000/svg' width='1000' height='500'/>", ImageSize{256, 128}},
      {"broken SVG", "<svg xmlns='http://www.w3.org/2000/svg'", std::nullopt},
      {"a page", "<html><body><svg xmlns='http://www.w3.org/2000/svg'/></body></html>", std::nullopt},
      {"BMP", "BM\0\0\0\0", std::nullopt},
      {"broken JPEG", "\xff\xd8\xff\xe0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto out = picture_as_png(c.bytes, {});
    ASSERT_EQ(out.has_value(), c.size.has_value()) << c.name;
    if (!out) continue;
    ASSERT_EQ(sniff_image(*out), Sniffed::Png) << c.name;
    EXPECT_EQ(decode_image(ImageFormat::Png, *out), c.size) << c.name;
  }
  EXPECT_EQ(picture_as_png(png, {}), png);  // as it is
  const auto bitmap = picture_as_png(cases[2].bytes, {});
  EXPECT_EQ(decode_image_rgba(ImageFormat::Png, *bitmap, {})->pixels, kExpected);
  EXPECT_FALSE(picture_as_png(cases[1].bytes, {5, 5, 1 << 20}));  // the limits hold for re-encoded pictures
}


// A bitmap file around a bitmap image of `bitmap_bytes` (its mask left out): the file header with the rows' offset,
// and `height` as stored (negative for rows top-down, which are then reordered here).
std::string bmp_file(Bitmap b, bool top_down = false) {
  b.mask.clear();
  b.stored_height = static_cast<std::int32_t>(b.height);
  std::string info = bitmap_bytes(b);
  if (top_down) {
    const std::size_t stride = (b.width * b.depth + 31) / 32 * 4, rows_at = 40 + b.palette.size() * 4;
    std::string rows;
    for (std::size_t row = b.height; row-- > 0;) rows += info.substr(rows_at + row * stride, stride);
    info = info.substr(0, rows_at) + rows;
    const auto stored = static_cast<std::uint32_t>(-static_cast<std::int32_t>(b.height));
    for (int k = 0; k < 4; ++k) info[8 + k] = static_cast<char>(stored >> (8 * k));
  }
  std::string out = "BM";
  put32(out, static_cast<std::uint32_t>(14 + info.size()));
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(14 + 40 + b.palette.size() * 4));
  return out + info;
}

// The rows of a bitmap file without a mask: the masked pixel of `kExpected` is opaque red.
std::vector<std::uint8_t> unmasked_expected(bool opaque) {
  std::vector<std::uint8_t> out = kExpected;
  out[8] = 255;
  out[11] = opaque ? 255 : 0;
  return out;
}

TEST(BitmapFiles, EachDepthAndRowOrderGivesTheSamePixels) {
  const struct {
    const char* name;
    Bitmap bitmap;
    bool top_down;
    bool opaque;
  } cases[] = {
      {"24-bit", {3, 2, 24, {}, 0, colours(0, 0), {}}, false, true},
      {"24-bit top-down", {3, 2, 24, {}, 0, colours(0, 0), {}}, true, true},
      {"32-bit without alpha", {3, 2, 32, {}, 0, colours(0, 0), {}}, false, true},
      {"32-bit with alpha", {3, 2, 32, {}, 0, colours(0, 255), {}}, true, false},
      {"8-bit, two colours used", {3, 2, 8, {kRed, kBlue}, 2, kIndices, {}}, false, true},
      {"1-bit", {3, 2, 1, {kRed, kBlue}, 0, kIndices, {}}, true, true},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_bmp(bmp_file(c.bitmap, c.top_down), {});
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(std::make_pair(decoded->width, decoded->height), std::make_pair(3u, 2u)) << c.name;
    EXPECT_EQ(decoded->pixels, unmasked_expected(c.opaque)) << c.name;
  }

  const std::string whole = bmp_file({3, 2, 24, {}, 0, colours(0, 0), {}});
  std::string rows_past_end = whole;
  rows_past_end[10] = 60;  // the rows' offset leaves too few bytes for them
  std::string run_length = whole;
  run_length[14 + 16] = 1;
  std::string sixteen_bit = whole;
  sixteen_bit[14 + 14] = 16;
  const struct {
    const char* name;
    std::string bytes;
    DecodeLimits limits;
  } refused[] = {
      {"rows cut short", whole.substr(0, whole.size() - 1), {}},
      {"rows' offset past the rows", rows_past_end, {}},
      {"run-length encoded", run_length, {}},
      {"16-bit", sixteen_bit, {}},
      {"header only", whole.substr(0, 14 + 40), {}},
      {"wider than the limit", whole, {2, 8, 1 << 20}},
      {"more memory than the limit", whole, {8, 8, 23}},
  };
  for (const auto& c : refused) EXPECT_FALSE(decode_bmp(c.bytes, c.limits)) << c.name;
}

// The pixel at (x, y) of a 32 × 32 icon.
std::vector<std::uint8_t> icon_pixel(const std::vector<std::uint8_t>& icon, std::size_t x, std::size_t y) {
  const auto at = icon.begin() + static_cast<std::ptrdiff_t>((y * kFaviconSide + x) * 4);
  return {at, at + 4};
}

// The rows and columns of a 32 × 32 icon that hold any visible pixel.
std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>> covered(
    const std::vector<std::uint8_t>& icon) {
  std::size_t x0 = kFaviconSide, x1 = 0, y0 = kFaviconSide, y1 = 0;
  for (std::size_t y = 0; y < kFaviconSide; ++y) {
    for (std::size_t x = 0; x < kFaviconSide; ++x) {
      if (icon_pixel(icon, x, y)[3] == 0) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  return {{x0, x1}, {y0, y1}};
}

TEST(NormalizeFavicon, EveryFormatIsFittedIntoTheSquareAndCentred) {
  std::vector<std::uint8_t> rgb(16 * 16 * 3, 200);
  const struct {
    const char* name;
    std::string bytes;
    std::pair<std::size_t, std::size_t> columns, rows;
  } cases[] = {
      {"square PNG, enlarged", png_of(16, 16, 90), {0, 31}, {0, 31}},
      {"wide PNG: 32 × 16 at rows 8 to 23", png_of(16, 8, 90), {0, 31}, {8, 23}},
      {"one column of 1,000: at x = 15", png_of(1, 1'000, 90), {15, 15}, {0, 31}},
      {"large PNG, shrunk", png_of(1'024, 512, 90), {0, 31}, {8, 23}},
      {"JPEG", *encode_jpeg_rgb(rgb, 16, 16, 90), {0, 31}, {0, 31}},
      {"icon of 16 × 16", icon_file({png_of(16, 16, 90)}), {0, 31}, {0, 31}},
      {"icon bitmap of 3 × 2", icon_file({bitmap_bytes({3, 2, 24, {}, 0, colours(0, 0), kMask})}), {0, 31}, {5, 25}},
      {"bitmap file of 3 × 2", bmp_file({3, 2, 24, {}, 0, colours(0, 0), {}}), {0, 31}, {5, 25}},
  };
  for (const auto& c : cases) {
    const auto icon = normalize_favicon(c.bytes);
    ASSERT_TRUE(icon) << c.name;
    ASSERT_EQ(icon->size(), kFaviconPixelBytes) << c.name;
    EXPECT_EQ(covered(*icon), std::make_pair(c.columns, c.rows)) << c.name;
  }
  // The colour survives the filter, and a corner outside the picture stays fully transparent.
  const auto wide = normalize_favicon(png_of(16, 8, 90));
  EXPECT_EQ(icon_pixel(*wide, 16, 16), (std::vector<std::uint8_t>{90, 0, 0, 255}));
  EXPECT_EQ(icon_pixel(*wide, 0, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // Past the sides a site's icon may have, not a picture at all, or a format sites' icons do not come in.
  const char* tiff = "II*\0\x08\0\0\0";
  for (const std::string& refused :
       {png_of(2'000, 2'000, 90), png_of(1'025, 1, 90), std::string("<html><head></head></html>"), std::string(),
        std::string(tiff, 8), std::string("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='2'/>")}) {
    EXPECT_FALSE(normalize_favicon(refused)) << refused.substr(0, 16);
  }
}

}  // namespace icon_test
}  // namespace nomvel::image
