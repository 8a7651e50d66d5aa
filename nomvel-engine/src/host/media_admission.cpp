/*
 * Writes short text commands that name a media node and queues them, and turns recorded image
 * bytes into bounded PNG items. On the way in, bytes are checked for size and format, decoded
 * once, shrunk into the first box that encodes, and then checked against the limits for an item. A
 * refusal at any of these steps gives an empty result, while an unbuilt command is reported to its
 * sink.
 */
#include "nomvel/engine/media_admission.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "nomvel/engine/work_frame.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

namespace nomvel::engine {

namespace media_admission {

// Needs text that already ends in an opened brace, since back() is read at once: "M1:{" becomes
// M1:{"i":7 and then M1:{"i":7,"g":2. Keys are written unescaped.
void append_number(std::string& out, std::string_view key, std::uint64_t value) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
  out += std::to_string(value);
}

// The box's size for an image, keeping its shape and never enlarging it.
std::pair<std::uint32_t, std::uint32_t> fit_into(std::uint32_t width, std::uint32_t height,
                                                 std::array<std::uint32_t, 2> box) {
  const std::uint64_t bw = std::min(box[0], width);
  const std::uint64_t bh = std::min(box[1], height);
  // Cross-multiplying in 64 bits finds the tighter side without rounding. 4000x3000 in an 800x800
  // box compares 3,200,000 with 2,400,000, so the width binds and the result is 800x600. The width
  // must not be zero, and a very flat image keeps a height of at least 1.
  if (std::uint64_t{width} * bh >= std::uint64_t{height} * bw)
    return {static_cast<std::uint32_t>(bw), static_cast<std::uint32_t>(std::max<std::uint64_t>(1, height * bw / width))};
  return {static_cast<std::uint32_t>(std::max<std::uint64_t>(1, width * bh / height)), static_cast<std::uint32_t>(bh)};
}

}  // namespace media_admission

namespace ma = media_admission;

std::optional<MediaCommand> record_media_command(const MediaNodeRef& node, bool crop, std::uint8_t kind,
                                                 std::uint32_t timeout_ms) {
  // The timeout is checked for every command, even for those that do not write it.
  if (node.invocation == 0 || node.generation == 0 || node.key == 0 || node.name_key == 0 ||
      kind > kMediaCommandAddress || timeout_ms > kMaxMediaTimeoutMs)
    return std::nullopt;
  std::string text = crop ? "V1:{" : kind == kMediaCommandAddress ? "U1:{" : "M1:{";
  ma::append_number(text, "i", node.invocation);
  ma::append_number(text, "g", node.generation);
  ma::append_number(text, "k", node.key);
  ma::append_number(text, "n", node.name_key);
  // Crop and address commands carry the four ids alone. A fetch adds q but leaves out p.
  if (!crop && kind != kMediaCommandAddress) {
    ma::append_number(text, "q", timeout_ms);
    if (kind != kMediaCommandFetch) ma::append_number(text, "p", kind);
  }
  text.push_back('}');
  if (text.size() > kMaxMediaCommandBytes) return std::nullopt;
  return MediaCommand{std::move(text), kind == kMediaCommandRetryable,
                      kind == kMediaCommandPublic || kind == kMediaCommandAddress};
}

void record_media_command(MediaCommandQueue& queue, const MediaNodeRef& node, bool crop, std::uint8_t kind,
                          std::uint32_t timeout_ms, MediaCommandSink sink) {
  auto command = record_media_command(node, crop, kind, timeout_ms);
  // The sink is called before this returns, and the queue is never touched.
  if (!command) return sink(MediaCommandReply{std::unexpected(kMediaCommandUnbuilt)});
  // Both flags go to the queue and into the callback, so the reply states what was expected of it.
  const bool retry = command->expect_retry;
  const bool public_asset = command->expect_public_asset;
  queue.queue_media_command(std::move(command->text), retry, public_asset,
                            [sink = std::move(sink), retry, public_asset](MediaRecorderAnswer answer) mutable {
                              sink(MediaCommandReply{std::move(answer), retry, public_asset});
                            });
}

std::optional<ShrunkMedia> shrink_recorded_media(std::string_view bytes, std::uint8_t kind, std::size_t* decodes,
                                                 const MediaPngEncoder& encode) {
  // The kind indexes the limit table, so its range has to be tested first.
  if (kind >= kRecordedMediaByteLimits.size() || bytes.size() > kRecordedMediaByteLimits[kind]) return std::nullopt;
  const auto format = image::decodable_image_format(bytes);
  if (!format) return std::nullopt;
  // Counted before decoding, so an image that then fails to decode counts too.
  if (decodes) ++*decodes;
  const auto decoded =
      image::decode_image_rgba(*format, bytes, {kMediaDecodeMaxSide, kMediaDecodeMaxSide, kMediaDecodeMemoryMax});
  if (!decoded || decoded->width == 0 || decoded->height == 0) return std::nullopt;
  // Each box is tried from the full decoded pixels, not from the previous attempt, and a later one
  // only when encoding gave nothing.
  for (const auto& box : kMediaBoxes) {
    const auto [width, height] = ma::fit_into(decoded->width, decoded->height, box);
    const WorkFrameLayout layout{0, 0, decoded->width, decoded->height, width, height};
    const std::vector<std::uint8_t> pixels = resample_area(decoded->pixels, decoded->width, layout);
    auto png = encode ? encode(pixels, width, height)
                      : image::encode_png_rgba(pixels, width, height, image::PngCompression::Fast);
    if (png) return ShrunkMedia{std::move(*png), width, height};
  }
  return std::nullopt;
}

std::optional<RecordedMediaItem> build_recorded_media_item(RecordedMediaItem item, bool context_current) {
  if (item.width < 1 || item.width > kMaxRecordedMediaWidth || item.height < 1 ||
      item.height > kMaxRecordedMediaHeight || item.png.empty() || item.png.size() > kMaxRecordedMediaPngBytes ||
      (item.kind == kRecordedMediaCapture && !context_current))
    return std::nullopt;
  return item;
}

std::optional<RecordedMediaItem> admit_recorded_media(const MediaRecordingContext& context, std::string_view bytes,
                                                      std::string extra, std::uint8_t kind) {
  auto shrunk = shrink_recorded_media(bytes, kind);
  // The sides are narrowed to 16 bits below, where 70,000 would turn into 4,464.
  if (!shrunk || shrunk->width > 65'535 || shrunk->height > 65'535) return std::nullopt;
  RecordedMediaItem item{std::move(shrunk->png),
                         static_cast<std::uint16_t>(shrunk->width),
                         static_cast<std::uint16_t>(shrunk->height),
                         kind,
                         context.identity,
                         std::move(extra)};
  // Only a capture of the view depends on the context still being the one that asked.
  const bool current = kind != kRecordedMediaCapture || (context.current && context.current());
  // Currency was asked after the decode, so a capture whose context ended meanwhile is refused.
  return build_recorded_media_item(std::move(item), current);
}

}  // namespace nomvel::engine
