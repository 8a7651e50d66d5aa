/*
 * Shrinks a captured JPEG to a small tab preview on a thread of its own and hands it to the
 * waiting callback. start_tab_preview_encoder moves the job into the thread, encode_tab_preview
 * runs make_tab_preview there, and an empty preview tells the callback of any refusal. The
 * callback's slot is shared with other holders of job.result, so it is emptied under the mutex.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "nomvel/engine/tab_preview.hpp"
#include "nomvel/engine/work_frame.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

namespace nomvel::engine {

std::optional<std::string> encode_preview_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                               std::uint32_t height, int quality) {
  return image::encode_jpeg_rgb(rgb, width, height, quality);
}

// The longer side always becomes kTabPreviewSide, so small images are enlarged. Were that side
// 320, an image of 1000 by 333 would give a height of (2 * 333 * 320 + 1000) / 2000 = 107. A very
// thin image keeps at least 1 pixel.
PreviewSize tab_preview_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  // The other side is the longer one's ratio applied to it, rounded half up.
  const auto other = [](std::uint64_t side, std::uint64_t longer) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (2 * side * kTabPreviewSide + longer) / (2 * longer)));
  };
  if (width >= height) return {kTabPreviewSide, other(height, width)};
  return {other(width, height), kTabPreviewSide};
}

std::optional<TabPreview> make_tab_preview(const PreviewImageJob& job) {
  if (job.bytes.size() > kTabPreviewCaptureMaxBytes) return std::nullopt;
  if (job.width == 0 || job.width > kTabPreviewMaxSide || job.height == 0 || job.height > kTabPreviewMaxSide) {
    return std::nullopt;
  }
  if (std::uint64_t{job.width} * job.height > kTabPreviewMaxPixels) return std::nullopt;
  const auto decoded = image::decode_image_rgba(image::ImageFormat::Jpeg, job.bytes,
                                                {kTabPreviewMaxSide, kTabPreviewMaxSide, kTabPreviewDecoderMemoryMax});
  // The sizes must agree because resample_area below takes job.width as the row length of the
  // decoded pixels.
  if (!decoded || decoded->width != job.width || decoded->height != job.height) return std::nullopt;
  const PreviewSize size = tab_preview_size(job.width, job.height);
  const WorkFrameLayout whole{0, 0, job.width, job.height, size.width, size.height};
  const std::vector<std::uint8_t> rgba = resample_area(decoded->pixels, job.width, whole);
  std::vector<std::uint8_t> rgb(std::size_t{size.width} * size.height * 3);
  // Drops the alpha byte: each 4-byte pixel becomes 3 bytes.
  for (std::size_t p = 0, q = 0; p < rgba.size(); p += 4, q += 3) {
    rgb[q] = rgba[p];
    rgb[q + 1] = rgba[p + 1];
    rgb[q + 2] = rgba[p + 2];
  }
  if (!job.encoder) return std::nullopt;
  std::optional<std::string> jpeg = job.encoder(rgb, size.width, size.height, kTabPreviewJpegQuality);
  if (!jpeg || jpeg->size() > kTabPreviewMaxBytes) return std::nullopt;
  return TabPreview{std::move(*jpeg), size.width, size.height};
}

// Must run on a thread of its own, as the lowered priority stays with the calling thread.
void encode_tab_preview(PreviewImageJob job) {
  // Previews are never urgent: the thread yields to the interface. A refusal leaves the default priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  std::optional<TabPreview> preview = make_tab_preview(job);
  std::optional<TabPreviewAnswer> waiting;
  if (job.result) {
    std::lock_guard lock(job.result->mutex);
    // Taking the callback out under the lock lets only one holder answer it. It is called after
    // the lock is released, so it may take the mutex itself; if the slot was already empty, the
    // preview is dropped.
    waiting = std::exchange(job.result->waiting, std::nullopt);
  }
  if (waiting && *waiting) (*waiting)(std::move(preview));
}

std::expected<base::Thread, base::ThreadStartError> start_tab_preview_encoder(PreviewImageJob job) {
  return base::Thread::start(std::string(kTabPreviewThreadName),
                             [job = std::move(job)]() mutable { encode_tab_preview(std::move(job)); });
}

}  // namespace nomvel::engine
