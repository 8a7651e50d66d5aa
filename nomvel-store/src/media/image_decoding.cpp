// The image decoders behind record media, each driven with its own error reporting: libpng and libjpeg report
// through longjmp, so their functions keep no C++ object alive across the jump and release everything through the
// library's own pools.
#include "media/image_decoding.hpp"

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

namespace nomvel::store::media {

namespace image_decoding {

// Recognises image data by its leading bytes and measures PNG, JPEG, GIF and WebP images by
// decoding them to the end. The pixels are thrown away: the result is the width and height, given
// only if the decoding succeeds. sniff_image searches the signature table, while decode_image
// trusts the format its caller names and picks the decoder. Each decoder checks the sides and the
// memory needed before it decodes pixels. For PNG and JPEG an inner function holds the jump
// target, and the outer one owns the library's object and destroys it after success and failure
// alike.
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

// Takes 64 bits so that a negative int from a library, once cast, becomes huge and is refused: -1
// turns into 18446744073709551615.
bool side_fits(std::uint64_t side) { return side >= 1 && side <= kImageMaxSide; }

// ---- PNG ----

struct PngInput {
  const unsigned char* data;
  std::size_t size;
  // Never passes size, so size - pos is the number of unread bytes and cannot wrap around.
  std::size_t pos;
};

// Every block libpng asks for, counted against the decoder's memory; a refused block ends the decoding through
// libpng's own out-of-memory error.
struct PngBudget {
  // The sum of the blocks now held, as libpng asked for them, without the headers added here. It
  // never exceeds kImageDecoderMemoryMax, which the subtraction in png_budget_malloc relies on.
  std::size_t used = 0;
  std::size_t peak = 0;
};

// Room in front of each block for its size. Using the strictest alignment as the length keeps the
// pointer handed to libpng aligned as malloc's own would be.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp png_budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<PngBudget*>(png_get_mem_ptr(png));
  // Compares with what is left instead of adding, so a huge size cannot overflow. With a limit of
  // 100 and 70 in use, 30 is granted and 31 refused.
  if (size > kImageDecoderMemoryMax - budget->used) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  // libpng does not pass the size when it frees a block, so it is stored in the header for
  // png_budget_free.
  std::memcpy(block, &size, sizeof size);
  budget->used += size;
  if (budget->used > budget->peak) budget->peak = budget->used;
  return block + kBlockHeader;
}

void png_budget_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  // Steps back to the address malloc returned; freeing the pointer libpng holds would be invalid.
  // The size has to be read before the block is released.
  auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<PngBudget*>(png_get_mem_ptr(png))->used -= size;
  std::free(block);
}

void png_read_input(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  // libpng expects the full length or an error, with no short read. png_error does not return, so
  // the copy below never runs past the input.
  if (length > input->size - input->pos) png_error(png, "truncated");
  std::memcpy(out, input->data + input->pos, length);
  input->pos += length;
}

// libpng requires an error handler that does not return. This one drops the message and jumps to
// the setjmp in decode_png_rows.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

bool decode_png_rows(png_structp png, png_infop info, ImageSize& size) {
  // Volatile because it changes after setjmp: an ordinary local would have an indeterminate value
  // after the jump. It starts as null, so an error before the allocation frees nothing.
  png_bytep volatile row = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, row);
    return false;
  }
  // Set before png_read_info, so that libpng already applies the limits while it reads the header
  // and the chunks before the pixels.
  png_set_user_limits(png, kImageMaxSide, kImageMaxSide);
  png_set_chunk_malloc_max(png, kImageDecoderMemoryMax);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!side_fits(width) || !side_fits(height)) return false;
  // Gives 7 passes for an interlaced image and 1 otherwise. It must be called before
  // png_read_update_info, which settles the row size used below.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::uint64_t row_bytes = png_get_rowbytes(png, info);
  // The image as a whole must fit in the decoder's memory even though it is decoded a row at a time.
  if (row_bytes == 0 || row_bytes * height > kImageDecoderMemoryMax) return false;
  // Allocated through the budget functions; if the block is refused, png_malloc raises an error
  // and control goes to the setjmp branch.
  row = static_cast<png_bytep>(png_malloc(png, row_bytes));
  for (int pass = 0; pass < passes; ++pass) {
    // Each pass goes over all rows and reuses the one buffer, since only a successful decoding
    // matters and not the pixels.
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  }
  // Reads on to the end chunk, so a file cut off after its last row still fails.
  png_read_end(png, nullptr);
  png_free(png, row);
  size = {width, height};
  return true;
}

std::optional<ImageSize> decode_png(std::string_view bytes, std::size_t* peak_memory) {
  PngBudget budget;
  PngInput input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning, &budget,
                                             png_budget_malloc, png_budget_free);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::optional<ImageSize> decoded;
  if (info != nullptr) {
    png_set_read_fn(png, &input, png_read_input);
    ImageSize size;
    if (decode_png_rows(png, info, size)) decoded = size;
  }
  // Runs while budget and input are still alive, because destroying the struct calls
  // png_budget_free, which updates the budget.
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  // Also written when the decoding failed, but not when the read struct could not be created. The
  // peak never falls, so reading it after the release is fine.
  if (peak_memory != nullptr) *peak_memory = budget.peak;
  return decoded;
}

// ---- JPEG ----

struct JpegFailure {
  // Must stay the first member: libjpeg only keeps a pointer to the manager, and the handlers cast
  // it back to the whole JpegFailure.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool truncated = false;
};

// libjpeg requires error_exit not to return, so control goes to the setjmp in decode_jpeg_rows.
[[noreturn]] void jpeg_fail(j_common_ptr common) {
  std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
}

// Warnings are not printed; only a stream that ends early counts, as the image was not decoded whole.
void jpeg_note(j_common_ptr common, int level) {
  auto* failure = reinterpret_cast<JpegFailure*>(common->err);
  // A negative level is a warning, others are trace messages. At an early end libjpeg supplies an
  // end marker and carries on, so without this flag a cut-off image would pass as decoded.
  if (level < 0 && failure->manager.msg_code == JWRN_JPEG_EOF) failure->truncated = true;
}

bool decode_jpeg_rows(jpeg_decompress_struct& decoder, JpegFailure& failure, std::string_view bytes,
                      ImageSize& size) {
  if (setjmp(failure.jump)) return false;
  decoder.mem->max_memory_to_use = kImageDecoderMemoryMax;
  jpeg_mem_src(&decoder, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK) return false;
  if (!side_fits(decoder.image_width) || !side_fits(decoder.image_height)) return false;
  // Makes the output size known before jpeg_start_decompress, so an image that is too large is
  // refused before decoding begins.
  jpeg_calc_output_dimensions(&decoder);
  // Widened before multiplying, so the product is formed in 64 bits. An image 100 wide and 50 high
  // with 3 components needs 300 bytes a row and 15000 in all.
  const std::uint64_t row_bytes = std::uint64_t{decoder.output_width} * decoder.output_components;
  if (row_bytes == 0 || row_bytes * decoder.output_height > kImageDecoderMemoryMax) return false;
  jpeg_start_decompress(&decoder);
  // From the image pool, which the library releases itself on every path.
  JSAMPARRAY row = (*decoder.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decoder), JPOOL_IMAGE,
                                                static_cast<JDIMENSION>(row_bytes), 1);
  while (decoder.output_scanline < decoder.output_height) {
    // Without a delivered row output_scanline would not advance and the loop could go on forever.
    if (jpeg_read_scanlines(&decoder, row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&decoder);
  size = {decoder.image_width, decoder.image_height};
  // Read only after jpeg_finish_decompress, which reads up to the end marker and can itself still
  // meet the early end.
  return !failure.truncated;
}

std::optional<ImageSize> decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct decoder;
  JpegFailure failure;
  // Fills in the default handlers, so the two replacements must be assigned after it.
  decoder.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.emit_message = jpeg_note;
  jpeg_create_decompress(&decoder);
  ImageSize size;
  const bool decoded = decode_jpeg_rows(decoder, failure, bytes, size);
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
  // Near the end of the data this gives fewer bytes than asked: with 10 left and 255 wanted it
  // returns 10, which giflib treats as a read error.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), input->bytes.size() - input->pos);
  std::memcpy(out, input->bytes.data() + input->pos, n);
  input->pos += n;
  return static_cast<int>(n);
}

// Every frame decoded line by line into one buffer of a frame's width.
bool decode_gif_frames(GifFileType* gif) {
  bool any_frame = false;
  std::vector<GifPixelType> line;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
    // Only the terminator record ends the decoding well, and a file that reaches it without a
    // single frame is still refused.
    if (type == TERMINATE_RECORD_TYPE) return any_frame;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
      // All sub-blocks of an extension must be consumed, or the next record would be read from the
      // middle of it. A null block marks the end.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
      }
      continue;
    }
    // The image descriptor is read only for an image record, as the first test cuts off the
    // second.
    if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) == GIF_ERROR) return false;
    const auto width = static_cast<std::uint64_t>(gif->Image.Width);
    const auto height = static_cast<std::uint64_t>(gif->Image.Height);
    // Checked for every frame, because a frame states its own size apart from the canvas.
    if (!side_fits(width) || !side_fits(height) || width * height > kImageDecoderMemoryMax) return false;
    line.resize(width);
    for (std::uint64_t y = 0; y < height; ++y) {
      // One call per row is enough for interlaced frames too: their rows come in another order,
      // but their number is the same.
      if (DGifGetLine(gif, line.data(), static_cast<int>(width)) == GIF_ERROR) return false;
    }
    any_frame = true;
  }
}

std::optional<ImageSize> decode_gif(std::string_view bytes) {
  GifInput input{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, gif_read_input, &error);
  if (gif == nullptr) return std::nullopt;
  std::optional<ImageSize> decoded;
  const auto width = static_cast<std::uint64_t>(gif->SWidth);
  const auto height = static_cast<std::uint64_t>(gif->SHeight);
  // The canvas is checked before any frame is decoded, and its size is the one reported, not that
  // of a frame.
  if (side_fits(width) && side_fits(height) && decode_gif_frames(gif)) {
    decoded = ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }
  // Reached with and without a result, so the handle is closed on both paths.
  DGifCloseFile(gif, &error);
  return decoded;
}

// ---- WebP ----

std::optional<ImageSize> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  const auto width = static_cast<std::uint64_t>(features.width);
  const auto height = static_cast<std::uint64_t>(features.height);
  if (!side_fits(width) || !side_fits(height)) return std::nullopt;
  const ImageSize size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (!features.has_animation) {
    // Four bytes per pixel, computed in 64 bits: 1000 by 1000 pixels need 4000000 bytes, and
    // 8000000 for the two canvases of an animation below.
    if (width * height * 4 > kImageDecoderMemoryMax) return std::nullopt;
    std::vector<std::uint8_t> pixels(width * height * 4);
    const auto stride = static_cast<int>(width * 4);
    if (WebPDecodeRGBAInto(data, bytes.size(), pixels.data(), pixels.size(), stride) == nullptr) return std::nullopt;
    return size;
  }
  // An animation keeps the canvas and the previous one.
  if (width * height * 4 * 2 > kImageDecoderMemoryMax) return std::nullopt;
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
  options.color_mode = MODE_RGBA;
  const WebPData whole{data, bytes.size()};
  // The decoder reads from the caller's bytes through this view, so they must stay valid until it
  // is deleted.
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
  if (decoder == nullptr) return std::nullopt;
  bool decoded = true;
  while (decoded && WebPAnimDecoderHasMoreFrames(decoder)) {
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    // frame points into memory the decoder owns, so it is not freed here. A failed frame ends the
    // loop and refuses the whole animation.
    decoded = WebPAnimDecoderGetNext(decoder, &frame, &timestamp) != 0;
  }
  // Deleted before the result is looked at, so a failed decoding releases it as well.
  WebPAnimDecoderDelete(decoder);
  if (!decoded) return std::nullopt;
  return size;
}

}  // namespace image_decoding

Sniffed sniff_image(std::string_view bytes) {
  // Bytes 4 to 7 hold a length that differs from file to file, so this format cannot be a single
  // run of bytes in the table.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return Sniffed::WebP;
  for (const auto& s : image_decoding::kSignatures) {
    // The length test must come first, as substr throws when the offset lies beyond the end. An
    // entry of 8 bytes at offset 4 needs at least 12 bytes of input.
    if (bytes.size() >= s.offset + s.bytes.size() && bytes.substr(s.offset, s.bytes.size()) == s.bytes) {
      return s.sniffed;
    }
  }
  return Sniffed::NotImage;
}

// The format is not compared with the bytes here; a wrong one is left to the chosen decoder to
// reject. Only the PNG decoder fills peak_memory, and for the other formats it stays untouched.
std::optional<ImageSize> decode_image(ImageFormat format, std::string_view bytes, std::size_t* peak_memory) {
  switch (format) {
    case ImageFormat::Png: return image_decoding::decode_png(bytes, peak_memory);
    case ImageFormat::Jpeg: return image_decoding::decode_jpeg(bytes);
    case ImageFormat::Gif: return image_decoding::decode_gif(bytes);
    case ImageFormat::WebP: return image_decoding::decode_webp(bytes);
  }
  // Reached only by a value outside the four cases, which then counts as not decodable.
  return std::nullopt;
}

}  // namespace nomvel::store::media
