/*
 * Tracks outstanding screenshot requests in a ledger and turns a finished capture into an admitted
 * PNG without the listed metadata chunks. A request is entered by admit_screenshot_request and
 * leaves through withdrawal or completion, both of which find it by key and then compare page and
 * binding. Completion checks the capture against its request, hashes the bytes as delivered, and
 * only then hands them to admit_screenshot_png. That function walks the chunks once, checks each
 * one and closes the gaps in the same buffer, without decompressing the pixels.
 */
#include "nomvel/agentic/observation/semantic_screenshot.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "agent_protocol/sha256.hpp"

namespace nomvel::agentic::observation {

namespace {

constexpr std::array<std::uint8_t, 8> kScreenshotPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kScreenshotChunkFrame = 12;  // length, type and CRC around a chunk's data
// These chunks are left out of the result but still have to pass the length, type and CRC checks.
// A type that is neither here nor handled in admit_screenshot_png makes the whole image fail.
constexpr std::array<std::string_view, 7> kScreenshotDroppedChunks{"eXIf", "iTXt", "zTXt", "pHYs",
                                                                   "sPLT", "tEXt", "tIME"};

// Big-endian, as PNG stores its numbers: the bytes 00 00 01 2C give 300. The caller must make sure
// that four bytes are there.
std::uint32_t screenshot_read_u32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

bool screenshot_chunk_type_valid(std::string_view type) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // PNG reserves the third letter's case and requires upper case. The index needs a type of at
  // least three characters; the caller passes four.
  return std::ranges::all_of(type, letter) && type[2] >= 'A' && type[2] <= 'Z';
}

// Everything the request handed out must come back unchanged, including times and policy, so a
// capture made for another request is not accepted under this one.
bool screenshot_capture_echoes(const ScreenshotCapture& capture, const ScreenshotRequest& request) {
  return capture.binding == request.binding && capture.key == request.key && capture.mode == request.mode &&
         capture.context == request.context && capture.echoed == request.echoed &&
         capture.requested_at == request.requested_at && capture.deadline == request.deadline &&
         capture.policy == request.policy;
}

// Where the walk stands between chunks.
struct PngWalk {
  bool header = false;
  bool chrm = false;
  bool srgb = false;
  bool gama = false;
  // 0 before the first IDAT, 1 inside the run, 2 once another chunk followed it.
  std::uint8_t idat_run = 0;
  // Summed over all IDAT chunks, so an image whose IDAT chunks are all empty can be told apart at
  // the end.
  std::uint64_t idat_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool alpha = false;
};

std::optional<ScreenshotFailure> screenshot_header_chunk(PngWalk& walk, std::span<const std::uint8_t> data,
                                                         std::uint32_t stated_width, std::uint32_t stated_height,
                                                         const ScreenshotPolicy& policy) {
  if (data.size() != 13) return ScreenshotFailure::Unsupported;
  const std::uint8_t depth = data[8];
  const std::uint8_t colour = data[9];
  // Only 8-bit truecolour passes, without alpha (2) or with it (6). The last three bytes are
  // compression, filter and interlace; requiring 0 for the last refuses interlaced images.
  if (depth != 8 || (colour != 2 && colour != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0) {
    return ScreenshotFailure::Unsupported;
  }
  walk.width = screenshot_read_u32(data.data());
  walk.height = screenshot_read_u32(data.data() + 4);
  const std::uint8_t size = screenshot_size_admitted(walk.width, walk.height, stated_width, stated_height, policy);
  // The size check answers with a code that is cast straight to a failure, so its codes and the
  // values of ScreenshotFailure must stay in step.
  if (size != kScreenshotSizeAdmitted) return static_cast<ScreenshotFailure>(size);
  walk.alpha = colour == 6;
  walk.header = true;
  return std::nullopt;
}

// cHRM, sRGB and gAMA: once each, between the header and the image data.
std::optional<ScreenshotFailure> screenshot_colour_chunk(PngWalk& walk, std::string_view type,
                                                         std::span<const std::uint8_t> data) {
  // The caller passes only these three types, so whatever is not cHRM or sRGB is gAMA. A fourth
  // type would need its own branch in both conditionals.
  bool* seen = type == "cHRM" ? &walk.chrm : type == "sRGB" ? &walk.srgb : &walk.gama;
  if (*seen || walk.idat_run != 0) return ScreenshotFailure::Unsupported;
  const bool valid = type == "cHRM"   ? data.size() == 32
                     : type == "sRGB" ? data.size() == 1 && data[0] <= 3
                                      : data.size() == 4 && screenshot_read_u32(data.data()) != 0;
  if (!valid) return ScreenshotFailure::Unsupported;
  *seen = true;
  return std::nullopt;
}

}  // namespace

// The ledger changes only after all checks pass. Their order decides which failure is reported: a
// repeated key on the same page gives SameKey, not SamePage.
std::expected<ScreenshotRequest, ScreenshotFailure> admit_screenshot_request(ScreenshotLedger& ledger,
                                                                             const ScreenshotRequest& request) {
  if (ledger.closed) return std::unexpected(ScreenshotFailure::Closed);
  const auto& outstanding = ledger.outstanding;
  if (std::ranges::any_of(outstanding, [&](const auto& o) { return o.key == request.key; })) {
    return std::unexpected(ScreenshotFailure::SameKey);
  }
  if (std::ranges::any_of(outstanding, [&](const auto& o) { return o.context == request.context; })) {
    return std::unexpected(ScreenshotFailure::SamePage);
  }
  if (outstanding.size() >= kMaxOutstandingScreenshots) return std::unexpected(ScreenshotFailure::TwoOutstanding);
  ledger.outstanding.push_back(OutstandingScreenshot{request.context, request.binding, request.key});
  return request;
}

namespace {

// The outstanding entry of the request: `NoRequest` without one of its key, `OtherRequest` when that one belongs
// to another page or binding.
std::expected<std::vector<OutstandingScreenshot>::iterator, ScreenshotFailure> screenshot_outstanding(
    ScreenshotLedger& ledger, const ScreenshotRequest& request) {
  // Admission refuses a key that is already outstanding, so the first match is the only one.
  const auto found =
      std::ranges::find_if(ledger.outstanding, [&](const auto& o) { return o.key == request.key; });
  if (found == ledger.outstanding.end()) return std::unexpected(ScreenshotFailure::NoRequest);
  if (found->context != request.context || found->binding != request.binding) {
    return std::unexpected(ScreenshotFailure::OtherRequest);
  }
  return found;
}

}  // namespace

// Withdrawn is the result of success here; any other value means that no entry was removed.
ScreenshotFailure withdraw_screenshot_request(ScreenshotLedger& ledger, const ScreenshotRequest& request) {
  const auto found = screenshot_outstanding(ledger, request);
  if (!found) return found.error();
  ledger.outstanding.erase(*found);
  return ScreenshotFailure::Withdrawn;
}

std::expected<AdmittedScreenshot, ScreenshotFailure> complete_screenshot_request(ScreenshotLedger& ledger,
                                                                                 const ScreenshotRequest& request,
                                                                                 const PageContextKey& current_page,
                                                                                 ScreenshotCapture capture) {
  const auto found = screenshot_outstanding(ledger, request);
  if (!found) return std::unexpected(found.error());
  // The entry goes before the capture is judged, so a refused capture also frees its page and key,
  // and the same request can't be completed twice. The iterator is not valid after this line.
  ledger.outstanding.erase(*found);
  if (!screenshot_capture_echoes(capture, request)) return std::unexpected(ScreenshotFailure::NotEchoed);
  // The page may have changed while the capture ran; an image of the earlier page is then dropped
  // even if everything else agrees.
  if (current_page != request.context) return std::unexpected(ScreenshotFailure::PageChanged);
  // The times must run from request to start to end to deadline. Equal times pass, so a capture
  // that ends exactly at the deadline is accepted.
  if (request.requested_at > capture.capture_start || capture.capture_start > capture.capture_end ||
      capture.capture_end > request.deadline) {
    return std::unexpected(ScreenshotFailure::OutOfOrder);
  }
  // The digest must be taken before the bytes are moved away below. It covers the PNG as
  // delivered, dropped chunks included, so hashing the stripped image can give another value.
  const auto digest = screenshot_png_digest(capture.png, request.policy.max_png_bytes);
  if (!digest) return std::unexpected(ScreenshotFailure::TooLarge);
  auto image = admit_screenshot_png(std::move(capture.png), capture.width, capture.height, request.policy);
  if (!image) return std::unexpected(image.error());
  return AdmittedScreenshot{*digest,
                            std::move(*image),
                            request.context,
                            request.carried,
                            request.binding,
                            request.key,
                            request.carried_short,
                            capture.capture_end,
                            request.mode};
}

std::optional<ScreenshotDigest> screenshot_png_digest(std::span<const std::uint8_t> png, std::size_t max_bytes) {
  // The size is tested first, so an oversized image is refused without being hashed.
  if (png.size() > max_bytes) return std::nullopt;
  agent_protocol::Sha256 sha;
  sha.bytes(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  return sha.finish();
}

// Takes the buffer by value and compacts it in place. With an 8-byte signature and a 25-byte
// header chunk, both offsets stand at 33; a tEXt chunk with 20 bytes of data moves `read` to 65
// and leaves `write` at 33, so later chunks shift down by 32 bytes.
std::expected<AdmittedPng, ScreenshotFailure> admit_screenshot_png(std::vector<std::uint8_t> png,
                                                                   std::uint32_t stated_width,
                                                                   std::uint32_t stated_height,
                                                                   const ScreenshotPolicy& policy) {
  // The fixed limit holds even when the policy allows more.
  if (png.size() > kMaxScreenshotPngBytes || png.size() > policy.max_png_bytes) {
    return std::unexpected(ScreenshotFailure::TooLarge);
  }
  // std::equal reads the full signature from the buffer, so kMinScreenshotPngBytes must not fall
  // below 8.
  if (png.size() < kMinScreenshotPngBytes || !std::equal(kScreenshotPngSignature.begin(),
                                                         kScreenshotPngSignature.end(), png.begin())) {
    return std::unexpected(ScreenshotFailure::Malformed);
  }
  AdmittedPng admitted;
  admitted.delivered_bytes = static_cast<std::uint32_t>(png.size());
  PngWalk walk;
  std::size_t read = kScreenshotPngSignature.size();
  std::size_t write = read;
  bool ended = false;
  while (!ended) {
    const std::size_t left = png.size() - read;
    // The next two reads need eight bytes, four for the length and four for the type.
    if (left < 8) return std::unexpected(ScreenshotFailure::Malformed);
    const std::uint32_t length = screenshot_read_u32(png.data() + read);
    const std::string_view type(reinterpret_cast<const char*>(png.data() + read + 4), 4);
    // The order matters: `left` must be known to cover the 12 bytes around the data before they
    // are subtracted, or the unsigned result would wrap and let a huge length through.
    if (!screenshot_chunk_type_valid(type) || left < kScreenshotChunkFrame || length > left - kScreenshotChunkFrame) {
      return std::unexpected(ScreenshotFailure::Malformed);
    }
    const std::size_t whole = kScreenshotChunkFrame + length;
    const std::uint8_t* at = png.data() + read;
    // The CRC covers the type and the data but not the length field, hence the start at 4 and the
    // size of 4 + length.
    const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), at + 4, 4 + length));
    if (crc != screenshot_read_u32(at + 8 + length)) return std::unexpected(ScreenshotFailure::ChunkCrc);
    if (++admitted.chunks > kMaxScreenshotChunks) return std::unexpected(ScreenshotFailure::TooManyChunks);
    const std::span<const std::uint8_t> data(at + 8, length);

    const bool first = read == kScreenshotPngSignature.size();
    // Refuses both a first chunk that is not IHDR and an IHDR further on. Standing before the drop
    // test, it also keeps a dropped chunk from coming first.
    if (first != (type == "IHDR")) return std::unexpected(ScreenshotFailure::Malformed);
    if (std::ranges::find(kScreenshotDroppedChunks, type) != kScreenshotDroppedChunks.end()) {
      // A dropped chunk still ends the run of image data: IDAT, tEXt, IDAT is refused, although
      // the two IDAT chunks would be adjacent after stripping.
      if (walk.idat_run == 1) walk.idat_run = 2;
      ++admitted.dropped_chunks;
      admitted.dropped_bytes += static_cast<std::uint32_t>(whole);
      // Only `read` moves on, which opens the gap that the next kept chunk is shifted into.
      read += whole;
      continue;
    }
    std::optional<ScreenshotFailure> refused;
    if (type == "IHDR") {
      refused = screenshot_header_chunk(walk, data, stated_width, stated_height, policy);
    } else if (type == "cHRM" || type == "sRGB" || type == "gAMA") {
      refused = screenshot_colour_chunk(walk, type, data);
    } else if (type == "IDAT") {
      if (walk.idat_run == 2) refused = ScreenshotFailure::Malformed;
      walk.idat_run = 1;
      walk.idat_bytes += length;
    } else if (type == "IEND") {
      // The end chunk must be empty, follow image data and finish exactly at the end of the
      // buffer, so bytes appended after it make the image malformed.
      if (length != 0 || walk.idat_run == 0 || read + whole != png.size()) refused = ScreenshotFailure::Malformed;
      ended = true;
    } else {
      refused = ScreenshotFailure::Unsupported;
    }
    if (refused) return std::unexpected(*refused);
    // This has to stay before the move below, because `type` is a view into the buffer that the
    // move may overwrite.
    if (type != "IDAT" && walk.idat_run == 1) walk.idat_run = 2;
    // Source and target can overlap when the gap is smaller than the chunk, which memmove allows
    // and memcpy does not.
    if (write != read) std::memmove(png.data() + write, png.data() + read, whole);
    write += whole;
    read += whole;
    ++admitted.kept_chunks;
  }
  if (!walk.header || walk.idat_bytes == 0) return std::unexpected(ScreenshotFailure::Malformed);
  // Cuts off the leftover tail behind the last kept chunk.
  png.resize(write);
  admitted.png = std::move(png);
  admitted.pixels = walk.width * walk.height;
  // The size after stripping, not the amount removed: together with dropped_bytes it adds up to
  // delivered_bytes.
  admitted.stripped_bytes = static_cast<std::uint32_t>(write);
  admitted.width = static_cast<std::uint16_t>(walk.width);
  admitted.height = static_cast<std::uint16_t>(walk.height);
  admitted.alpha = walk.alpha;
  return admitted;
}

}  // namespace nomvel::agentic::observation
