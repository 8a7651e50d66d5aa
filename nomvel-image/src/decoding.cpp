// The bounded image decoders, each driven with its own error reporting: libpng and libjpeg report through longjmp,
// so their functions keep no C++ object alive across the jump and release everything through the library's own
// pools.
#include "nomvel/image/decoding.hpp"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE
#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
// clang-format on

namespace nomvel::image {

namespace decoding_detail {

struct Signature {
  std::size_t offset;
  std::string_view bytes;
  Sniffed sniffed;
};

using namespace std::string_view_literals;

// Leading bytes of image formats, after the usual signatures; the four decodable ones first.
constexpr Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1a\n"sv, Sniffed::Png},
    {0, "\xff\xd8\xff"sv, Sniffed::Jpeg},
    {0, "GIF87a"sv, Sniffed::Gif},
    {0, "GIF89a"sv, Sniffed::Gif},
    {0, "BM"sv, Sniffed::OtherImage},                     // BMP
    {0, "II*\0"sv, Sniffed::OtherImage},                  // TIFF, little-endian
    {0, "MM\0*"sv, Sniffed::OtherImage},                  // TIFF, big-endian
    {0, "\0\0\1\0"sv, Sniffed::OtherImage},               // Windows icon
    {0, "\0\0\2\0"sv, Sniffed::OtherImage},               // Windows cursor
    {0, "8BPS"sv, Sniffed::OtherImage},                   // layered image
    {0, "qoif"sv, Sniffed::OtherImage},                   // QOI
    {0, "\xff\x0a"sv, Sniffed::OtherImage},               // JPEG XL code stream
    {0, "\0\0\0\x0cJXL \r\n\x87\n"sv, Sniffed::OtherImage},  // JPEG XL container
    {0, "\0\0\0\x0cjP  \r\n\x87\n"sv, Sniffed::OtherImage},  // JPEG 2000
    {4, "ftypavif"sv, Sniffed::OtherImage},
    {4, "ftypavis"sv, Sniffed::OtherImage},
    {4, "ftypheic"sv, Sniffed::OtherImage},
    {4, "ftypheix"sv, Sniffed::OtherImage},
    {4, "ftypmif1"sv, Sniffed::OtherImage},
    {4, "ftypmsf1"sv, Sniffed::OtherImage},
};

bool sides_fit(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits) {
  return width >= 1 && width <= limits.max_width && height >= 1 && height <= limits.max_height;
}

// The whole picture as RGBA must fit the decoder's memory, whether or not it is kept.
bool pixels_fit(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits) {
  return width * height * 4 <= limits.memory_max;
}

// The output buffer of a decoding that keeps its pixels; none when only checking.
bool start_output(RgbaImage* out, std::uint32_t width, std::uint32_t height) {
  if (out == nullptr) return true;
  out->width = width;
  out->height = height;
  out->pixels.assign(std::size_t{width} * height * 4, 0);
  return true;
}

// ---- PNG ----

struct PngInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
};

// Every block libpng asks for, counted against the decoder's memory; a refused block ends the decoding through
// libpng's own out-of-memory error.
struct PngBudget {
  std::size_t limit = 0;
  std::size_t used = 0;
  std::size_t peak = 0;
};

constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp png_budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<PngBudget*>(png_get_mem_ptr(png));
  if (size > budget->limit - budget->used) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  budget->used += size;
  if (budget->used > budget->peak) budget->peak = budget->used;
  return block + kBlockHeader;
}

void png_budget_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<PngBudget*>(png_get_mem_ptr(png))->used -= size;
  std::free(block);
}

void png_read_input(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (length > input->size - input->pos) png_error(png, "truncated");
  std::memcpy(out, input->data + input->pos, length);
  input->pos += length;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

bool decode_png_rows(png_structp png, png_infop info, const DecodeLimits& limits, RgbaImage* out,
                     ImageSize& size) {
  png_bytep volatile row = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, row);
    return false;
  }
  png_set_user_limits(png, limits.max_width, limits.max_height);
  png_set_chunk_malloc_max(png, limits.memory_max);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!sides_fit(width, height, limits)) return false;
  if (out != nullptr) {
    // Every colour type and depth as 8-bit RGBA; a transparent colour becomes alpha.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::uint64_t row_bytes = png_get_rowbytes(png, info);
  // The image as a whole must fit in the decoder's memory even though it is decoded a row at a time.
  if (row_bytes == 0 || row_bytes * height > limits.memory_max || !pixels_fit(width, height, limits)) return false;
  if (out != nullptr) {
    if (row_bytes != std::uint64_t{width} * 4) return false;
    start_output(out, width, height);
    // Each pass adds its own pixels to the rows of the whole picture.
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, out->pixels.data() + std::size_t{y} * row_bytes, nullptr);
      }
    }
  } else {
    row = static_cast<png_bytep>(png_malloc(png, row_bytes));
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    }
  }
  png_read_end(png, nullptr);
  png_free(png, row);
  row = nullptr;
  size = {width, height};
  return true;
}

std::optional<ImageSize> decode_png(std::string_view bytes, const DecodeLimits& limits, RgbaImage* out,
                                    std::size_t* peak_memory) {
  PngBudget budget;
  budget.limit = limits.memory_max;
  PngInput input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning, &budget,
                                             png_budget_malloc, png_budget_free);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::optional<ImageSize> decoded;
  if (info != nullptr) {
    png_set_read_fn(png, &input, png_read_input);
    ImageSize size;
    if (decode_png_rows(png, info, limits, out, size)) decoded = size;
  }
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (peak_memory != nullptr) *peak_memory = budget.peak;
  return decoded;
}

// ---- JPEG ----

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool truncated = false;
};

[[noreturn]] void jpeg_fail(j_common_ptr common) {
  std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
}

// Warnings are not printed; only a stream that ends early counts, as the image was not decoded whole.
void jpeg_note(j_common_ptr common, int level) {
  auto* failure = reinterpret_cast<JpegFailure*>(common->err);
  if (level < 0 && failure->manager.msg_code == JWRN_JPEG_EOF) failure->truncated = true;
}

// The orientation of the first APP1 segment that carries an EXIF block.
std::uint8_t saved_orientation(const jpeg_decompress_struct& decoder) {
  for (jpeg_saved_marker_ptr marker = decoder.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    const std::string_view data(reinterpret_cast<const char*>(marker->data), marker->data_length);
    if (data.starts_with(std::string_view("Exif\0\0", 6))) return exif_orientation(data);
  }
  return 1;
}

// One row of CMYK turned into opaque RGBA in place. Files written with the Adobe marker store every ink inverted
// (0 is full ink), which is how nearly all of them are written.
void inks_to_rgba(std::uint8_t* row, std::size_t width, bool inverted) {
  for (std::size_t x = 0; x < width; ++x) {
    std::uint8_t* p = row + x * 4;
    const unsigned k = inverted ? p[3] : 255 - p[3];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((inverted ? p[c] : 255 - p[c]) * k / 255);
    p[3] = 0xFF;
  }
}

bool decode_jpeg_rows(jpeg_decompress_struct& decoder, JpegFailure& failure, std::string_view bytes,
                      const DecodeLimits& limits, RgbaImage* out, ImageSize& size) {
  if (setjmp(failure.jump)) return false;
  decoder.mem->max_memory_to_use = static_cast<long>(limits.memory_max);
  jpeg_mem_src(&decoder, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (out != nullptr) jpeg_save_markers(&decoder, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK) return false;
  if (!sides_fit(decoder.image_width, decoder.image_height, limits)) return false;
  // Four-ink pictures (from print work) come out as CMYK, four bytes a pixel like RGBA, and are turned into RGBA row
  // by row; every other picture the library turns into RGBA itself.
  const bool inks = decoder.jpeg_color_space == JCS_CMYK || decoder.jpeg_color_space == JCS_YCCK;
  if (out != nullptr) decoder.out_color_space = inks ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_calc_output_dimensions(&decoder);
  const std::uint64_t row_bytes = std::uint64_t{decoder.output_width} * decoder.output_components;
  if (row_bytes == 0 || row_bytes * decoder.output_height > limits.memory_max ||
      !pixels_fit(decoder.output_width, decoder.output_height, limits)) {
    return false;
  }
  if (out != nullptr) {
    out->orientation = saved_orientation(decoder);
    start_output(out, decoder.output_width, decoder.output_height);
  }
  jpeg_start_decompress(&decoder);
  // From the image pool, which the library releases itself on every path.
  JSAMPARRAY row = (*decoder.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decoder), JPOOL_IMAGE,
                                                static_cast<JDIMENSION>(row_bytes), 1);
  while (decoder.output_scanline < decoder.output_height) {
    if (out != nullptr) row[0] = out->pixels.data() + std::size_t{decoder.output_scanline} * row_bytes;
    if (jpeg_read_scanlines(&decoder, row, 1) != 1) return false;
    if (out != nullptr && inks) inks_to_rgba(row[0], decoder.output_width, decoder.saw_Adobe_marker != 0);
  }
  jpeg_finish_decompress(&decoder);
  size = {decoder.image_width, decoder.image_height};
  return !failure.truncated;
}

std::optional<ImageSize> decode_jpeg(std::string_view bytes, const DecodeLimits& limits, RgbaImage* out) {
  jpeg_decompress_struct decoder;
  JpegFailure failure;
  decoder.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.emit_message = jpeg_note;
  jpeg_create_decompress(&decoder);
  ImageSize size;
  const bool decoded = decode_jpeg_rows(decoder, failure, bytes, limits, out, size);
  jpeg_destroy_decompress(&decoder);
  if (!decoded) return std::nullopt;
  return size;
}

// ---- GIF ----

struct GifInput {
  std::string_view bytes;
  std::size_t pos = 0;
};

int gif_read_input(GifFileType* gif, GifByteType* out, int length) {
  auto* input = static_cast<GifInput*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), input->bytes.size() - input->pos);
  std::memcpy(out, input->bytes.data() + input->pos, n);
  input->pos += n;
  return static_cast<int>(n);
}

// The transparent colour a graphics control block names for the next frame; -1 for none.
int transparent_index(GifByteType* block) {
  GraphicsControlBlock control;
  if (block == nullptr || DGifExtensionToGCB(block[0], block + 1, &control) == GIF_ERROR) return NO_TRANSPARENT_COLOR;
  return control.TransparentColor;
}

// The frame's line `y` of its own rectangle painted onto the canvas, clipped to it.
void paint_gif_line(GifFileType* gif, const std::vector<GifPixelType>& line, std::uint64_t y, int transparent,
                    RgbaImage& out) {
  const ColorMapObject* colours = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
  const std::uint64_t top = static_cast<std::uint64_t>(gif->Image.Top) + y;
  if (colours == nullptr || top >= out.height) return;
  for (std::size_t x = 0; x < line.size(); ++x) {
    const std::uint64_t left = static_cast<std::uint64_t>(gif->Image.Left) + x;
    if (left >= out.width || line[x] == transparent || line[x] >= colours->ColorCount) continue;
    const GifColorType& c = colours->Colors[line[x]];
    std::uint8_t* p = out.pixels.data() + (top * out.width + left) * 4;
    p[0] = c.Red;
    p[1] = c.Green;
    p[2] = c.Blue;
    p[3] = 0xFF;
  }
}

// Every frame decoded line by line into one buffer of a frame's width; with an output, the first frame is painted
// onto a transparent canvas and the rest are not read.
bool decode_gif_frames(GifFileType* gif, const DecodeLimits& limits, RgbaImage* out) {
  bool any_frame = false;
  int transparent = NO_TRANSPARENT_COLOR;
  std::vector<GifPixelType> line;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
    if (type == TERMINATE_RECORD_TYPE) return any_frame;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
      if (code == GRAPHICS_EXT_FUNC_CODE) transparent = transparent_index(block);
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) == GIF_ERROR) return false;
    const auto width = static_cast<std::uint64_t>(gif->Image.Width);
    const auto height = static_cast<std::uint64_t>(gif->Image.Height);
    if (!sides_fit(width, height, limits) || width * height > limits.memory_max) return false;
    line.resize(width);
    // An interlaced frame arrives in four passes: every 8th line from 0, every 8th from 4, every 4th from 2, every
    // 2nd from 1.
    static constexpr std::uint64_t kStart[] = {0, 4, 2, 1};
    static constexpr std::uint64_t kStep[] = {8, 8, 4, 2};
    const int passes = gif->Image.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const std::uint64_t start = gif->Image.Interlace ? kStart[pass] : 0;
      const std::uint64_t step = gif->Image.Interlace ? kStep[pass] : 1;
      for (std::uint64_t y = start; y < height; y += step) {
        if (DGifGetLine(gif, line.data(), static_cast<int>(width)) == GIF_ERROR) return false;
        if (out != nullptr) paint_gif_line(gif, line, y, transparent, *out);
      }
    }
    if (out != nullptr) return true;
    any_frame = true;
    transparent = NO_TRANSPARENT_COLOR;
  }
}

std::optional<ImageSize> decode_gif(std::string_view bytes, const DecodeLimits& limits, RgbaImage* out) {
  GifInput input{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, gif_read_input, &error);
  if (gif == nullptr) return std::nullopt;
  std::optional<ImageSize> decoded;
  const auto width = static_cast<std::uint64_t>(gif->SWidth);
  const auto height = static_cast<std::uint64_t>(gif->SHeight);
  if (sides_fit(width, height, limits) && pixels_fit(width, height, limits) &&
      start_output(out, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)) &&
      decode_gif_frames(gif, limits, out)) {
    decoded = ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }
  DGifCloseFile(gif, &error);
  return decoded;
}

// ---- WebP ----

std::optional<ImageSize> decode_webp(std::string_view bytes, const DecodeLimits& limits, RgbaImage* out) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  const auto width = static_cast<std::uint64_t>(features.width);
  const auto height = static_cast<std::uint64_t>(features.height);
  if (!sides_fit(width, height, limits)) return std::nullopt;
  const ImageSize size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  const auto stride = static_cast<int>(width * 4);
  if (!features.has_animation) {
    if (!pixels_fit(width, height, limits)) return std::nullopt;
    RgbaImage scratch;
    RgbaImage& target = out != nullptr ? *out : scratch;
    start_output(&target, size.width, size.height);
    if (WebPDecodeRGBAInto(data, bytes.size(), target.pixels.data(), target.pixels.size(), stride) == nullptr) {
      return std::nullopt;
    }
    return size;
  }
  // An animation keeps the canvas and the previous one.
  if (width * height * 4 * 2 > limits.memory_max) return std::nullopt;
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
  options.color_mode = MODE_RGBA;
  const WebPData whole{data, bytes.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
  if (decoder == nullptr) return std::nullopt;
  bool decoded = true;
  bool first = true;
  while (decoded && WebPAnimDecoderHasMoreFrames(decoder)) {
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    decoded = WebPAnimDecoderGetNext(decoder, &frame, &timestamp) != 0;
    if (decoded && first && out != nullptr) {
      start_output(out, size.width, size.height);
      std::memcpy(out->pixels.data(), frame, out->pixels.size());
      break;
    }
    first = false;
  }
  WebPAnimDecoderDelete(decoder);
  if (!decoded) return std::nullopt;
  return size;
}

// A TIFF integer of `n` bytes at `at`, in the block's byte order.
std::optional<std::uint32_t> tiff_uint(std::string_view tiff, std::size_t at, int n, bool little) {
  if (at > tiff.size() || tiff.size() - at < static_cast<std::size_t>(n)) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const auto byte = static_cast<std::uint8_t>(tiff[at + static_cast<std::size_t>(little ? n - 1 - i : i)]);
    v = (v << 8) | byte;
  }
  return v;
}

}  // namespace decoding_detail

Sniffed sniff_image(std::string_view bytes) {
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return Sniffed::WebP;
  for (const auto& s : decoding_detail::kSignatures) {
    if (bytes.size() >= s.offset + s.bytes.size() && bytes.substr(s.offset, s.bytes.size()) == s.bytes) {
      return s.sniffed;
    }
  }
  return Sniffed::NotImage;
}

std::optional<ImageSize> decode_image(ImageFormat format, std::string_view bytes, DecodeLimits limits,
                                      std::size_t* peak_memory) {
  switch (format) {
    case ImageFormat::Png: return decoding_detail::decode_png(bytes, limits, nullptr, peak_memory);
    case ImageFormat::Jpeg: return decoding_detail::decode_jpeg(bytes, limits, nullptr);
    case ImageFormat::Gif: return decoding_detail::decode_gif(bytes, limits, nullptr);
    case ImageFormat::WebP: return decoding_detail::decode_webp(bytes, limits, nullptr);
  }
  return std::nullopt;
}

std::optional<RgbaImage> decode_image_rgba(ImageFormat format, std::string_view bytes, DecodeLimits limits) {
  RgbaImage out;
  std::optional<ImageSize> size;
  switch (format) {
    case ImageFormat::Png: size = decoding_detail::decode_png(bytes, limits, &out, nullptr); break;
    case ImageFormat::Jpeg: size = decoding_detail::decode_jpeg(bytes, limits, &out); break;
    case ImageFormat::Gif: size = decoding_detail::decode_gif(bytes, limits, &out); break;
    case ImageFormat::WebP: size = decoding_detail::decode_webp(bytes, limits, &out); break;
  }
  if (!size) return std::nullopt;
  return out;
}

std::uint8_t exif_orientation(std::string_view app1) {
  using decoding_detail::tiff_uint;
  constexpr std::size_t kHeader = 6;  // "Exif\0\0"
  if (app1.size() < kHeader + 8) return 1;
  const std::string_view tiff = app1.substr(kHeader);
  const bool little = tiff.starts_with("II");
  if (!little && !tiff.starts_with("MM")) return 1;
  if (tiff_uint(tiff, 2, 2, little) != 42u) return 1;
  const auto ifd = tiff_uint(tiff, 4, 4, little);
  if (!ifd) return 1;
  const auto count = tiff_uint(tiff, *ifd, 2, little);
  if (!count) return 1;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::size_t entry = std::size_t{*ifd} + 2 + std::size_t{i} * 12;
    const auto tag = tiff_uint(tiff, entry, 2, little);
    if (!tag) return 1;
    if (*tag != 0x0112) continue;
    // One SHORT, held in the entry itself.
    const auto type = tiff_uint(tiff, entry + 2, 2, little);
    const auto value = tiff_uint(tiff, entry + 8, 2, little);
    if (type != 3u || !value || *value < 1 || *value > 8) return 1;
    return static_cast<std::uint8_t>(*value);
  }
  return 1;
}

std::optional<ImageFormat> decodable_image_format(std::string_view bytes) {
  switch (sniff_image(bytes)) {
    case Sniffed::Png: return ImageFormat::Png;
    case Sniffed::Jpeg: return ImageFormat::Jpeg;
    case Sniffed::Gif: return ImageFormat::Gif;
    case Sniffed::WebP: return ImageFormat::WebP;
    case Sniffed::OtherImage:
    case Sniffed::NotImage: break;
  }
  return std::nullopt;
}

}  // namespace nomvel::image
