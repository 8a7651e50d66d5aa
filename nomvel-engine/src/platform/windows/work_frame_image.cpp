#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "nomvel/engine/work_frame.hpp"

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

namespace nomvel::engine {

namespace work_frame_image {

std::uint32_t read_u32_be(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The signature and a header chunk that states the claimed size, 8 bits, RGB or RGBA, deflate and no interlace.
bool header_matches(std::string_view png, std::uint32_t width, std::uint32_t height) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  constexpr std::string_view kHeaderChunk("\0\0\0\x0dIHDR", 8);
  if (!png.starts_with(kSignature) || png.substr(8, 8) != kHeaderChunk) return false;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(png[at]); };
  return read_u32_be(png, 16) == width && read_u32_be(png, 20) == height && byte(24) == 8 &&
         (byte(25) == 2 || byte(25) == 6) && byte(26) == 0 && byte(28) == 0;
}

// (2n + d) / 2d: n / d rounded half up, for the non-negative sums of the averaging.
std::uint64_t divide_half_up(std::uint64_t numerator, std::uint64_t denominator) {
  return (2 * numerator + denominator) / (2 * denominator);
}

}  // namespace work_frame_image

std::vector<std::vector<AreaSpan>> area_spans(std::uint32_t source_size, std::uint32_t output_size,
                                              std::uint32_t first, std::uint32_t end) {
  std::vector<std::vector<AreaSpan>> spans;
  if (output_size == 0 || first >= end) return spans;
  const std::uint64_t s = source_size;
  const std::uint64_t d = output_size;
  spans.reserve(end - first);
  for (std::uint64_t c = first; c < end; ++c) {
    const std::uint64_t lo = c * s;
    const std::uint64_t hi = (c + 1) * s;
    const std::uint64_t begin = lo / d;
    const std::uint64_t stop = (hi + d - 1) / d;
    std::vector<AreaSpan>& list = spans.emplace_back();
    list.reserve(stop - begin);
    for (std::uint64_t i = begin; i < stop; ++i) {
      const std::uint64_t from = std::max(i * d, lo);
      const std::uint64_t to = std::min((i + 1) * d, hi);
      // The ranges overlap by construction; a reversed one would be a fault in the arithmetic above.
      if (to <= from) std::abort();
      list.push_back({static_cast<std::uint32_t>(i), to - from});
    }
  }
  return spans;
}

std::expected<std::size_t, WorkFrameError> WorkFrameSink::write(std::string_view bytes) {
  if (bytes.size() > kWorkFrameSinkCeiling - bytes_.size()) {
    return std::unexpected(WorkFrameError{WorkFrameErrorKind::Other, std::string(kWorkFrameCeilingText)});
  }
  try {
    bytes_.reserve(bytes_.size() + bytes.size());
  } catch (const std::bad_alloc& failure) {
    return std::unexpected(WorkFrameError{WorkFrameErrorKind::Other, failure.what()});
  }
  bytes_.append(bytes);
  return bytes.size();
}

WorkFrameLayout work_frame_layout(std::uint32_t width, std::uint32_t height, WorkFrameOptions options) {
  WorkFrameLayout layout{0, 0, width, height, width, height};
  if (width == 0 || height == 0) return layout;
  const auto scaled = [](std::uint64_t side, std::uint64_t to, std::uint64_t from) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, side * to / from));
  };
  if (options.fit) {
    if (width >= height && width > kWorkFrameFitSide) {
      layout.width = kWorkFrameFitSide;
      layout.height = scaled(height, kWorkFrameFitSide, width);
    } else if (height > width && height > kWorkFrameFitSide) {
      layout.height = kWorkFrameFitSide;
      layout.width = scaled(width, kWorkFrameFitSide, height);
    }
    return layout;
  }
  // The top of the page at the frame's 4:3 shape: a wide capture keeps its middle columns, a tall one its first rows.
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  if (w * kWorkFrameCropHeight > h * kWorkFrameCropWidth) {
    layout.crop_width = scaled(h, kWorkFrameCropWidth, kWorkFrameCropHeight);
    layout.crop_x = (width - layout.crop_width) / 2;
  } else {
    layout.crop_height = scaled(w, kWorkFrameCropHeight, kWorkFrameCropWidth);
  }
  layout.width = layout.crop_width;
  layout.height = layout.crop_height;
  if (layout.crop_width > kWorkFrameCropWidth || layout.crop_height > kWorkFrameCropHeight) {
    const std::uint64_t cw = layout.crop_width;
    const std::uint64_t ch = layout.crop_height;
    if (cw * kWorkFrameCropHeight >= ch * kWorkFrameCropWidth) {
      layout.width = kWorkFrameCropWidth;
      layout.height = scaled(ch, kWorkFrameCropWidth, cw);
    } else {
      layout.height = kWorkFrameCropHeight;
      layout.width = scaled(cw, kWorkFrameCropHeight, ch);
    }
  }
  return layout;
}

std::optional<CropPlan> compute_crop(std::uint32_t width, std::uint32_t height, const ScreenshotCrop& request) {
  if (width < 1 || width > kWorkFrameMaxSide || height < 1 || height > kWorkFrameMaxSide ||
      std::uint64_t{width} * height > kWorkFrameMaxPixels || (request.mode & 1) == 0)
    return std::nullopt;
  const ScreenshotCrop& r = request;
  for (const double value : {r.x, r.y, r.width, r.height, r.viewport_width, r.viewport_height})
    if (!std::isfinite(value)) return std::nullopt;
  if (r.viewport_width <= 0 || r.viewport_height <= 0 || r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 ||
      r.x + r.width > r.viewport_width || r.y + r.height > r.viewport_height)
    return std::nullopt;
  const double sx = width / r.viewport_width;
  const double sy = height / r.viewport_height;
  if (std::abs(sx - sy) > kMaxCropScaleDifference) return std::nullopt;
  const auto edge = [](double scaled) {
    if (!(scaled > 0)) return std::uint32_t{0};
    if (scaled >= 4'294'967'295.0) return std::uint32_t{4'294'967'295};
    return static_cast<std::uint32_t>(scaled);
  };
  const std::uint32_t left = edge(std::ceil(r.x * sx));
  const std::uint32_t top = edge(std::ceil(r.y * sy));
  const std::uint32_t right = edge(std::floor((r.x + r.width) * sx));
  const std::uint32_t bottom = edge(std::floor((r.y + r.height) * sy));
  if (right < left || bottom < top || right > width || bottom > height || left == right || top == bottom)
    return std::nullopt;
  return CropPlan{request, left, top, right - left, bottom - top, width, height};
}

WorkFrameLayout crop_frame_layout(const CropPlan& plan) {
  const double scale = std::min({1.0, std::min(plan.request.width, double{kWorkFrameCropWidth}) / plan.width,
                                 std::min(plan.request.height, double{kWorkFrameCropHeight}) / plan.height});
  const auto side = [scale](std::uint32_t pixels) {
    const double scaled = std::floor(pixels * scale);
    return scaled < 2 ? std::uint32_t{1} : static_cast<std::uint32_t>(std::min(scaled, 4'294'967'295.0));
  };
  return WorkFrameLayout{plan.left, plan.top, plan.width, plan.height, side(plan.width), side(plan.height)};
}

std::vector<std::uint8_t> resample_area(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        const WorkFrameLayout& layout) {
  using work_frame_image::divide_half_up;
  const auto columns = area_spans(layout.crop_width, layout.width, 0, layout.width);
  const auto rows = area_spans(layout.crop_height, layout.height, 0, layout.height);
  const std::uint64_t area = std::uint64_t{layout.crop_width} * layout.crop_height;
  std::vector<std::uint8_t> out(std::size_t{layout.width} * layout.height * 4);
  // One output row at a time: the sums of its pixels, filled from the source rows it covers.
  std::vector<std::uint64_t> sums(std::size_t{layout.width} * 4);
  for (std::uint32_t cy = 0; cy < layout.height; ++cy) {
    std::fill(sums.begin(), sums.end(), 0);
    for (const AreaSpan& row : rows[cy]) {
      const std::uint8_t* line = rgba.data() + (std::size_t{layout.crop_y} + row.source) * width * 4;
      for (std::uint32_t cx = 0; cx < layout.width; ++cx) {
        std::uint64_t* sum = sums.data() + std::size_t{cx} * 4;
        for (const AreaSpan& column : columns[cx]) {
          const std::uint8_t* p = line + (std::size_t{layout.crop_x} + column.source) * 4;
          const std::uint64_t weight = row.weight * column.weight;
          const std::uint64_t alpha_weight = weight * p[3];
          sum[0] += alpha_weight * p[0];
          sum[1] += alpha_weight * p[1];
          sum[2] += alpha_weight * p[2];
          sum[3] += alpha_weight;
        }
      }
    }
    std::uint8_t* target = out.data() + std::size_t{cy} * layout.width * 4;
    for (std::uint32_t cx = 0; cx < layout.width; ++cx) {
      const std::uint64_t* sum = sums.data() + std::size_t{cx} * 4;
      for (int channel = 0; channel < 3; ++channel) {
        target[cx * 4 + channel] =
            sum[3] == 0 ? 0 : static_cast<std::uint8_t>(divide_half_up(sum[channel], sum[3]));
      }
      target[cx * 4 + 3] = static_cast<std::uint8_t>(divide_half_up(sum[3], area));
    }
  }
  return out;
}

std::optional<WorkFrame> encode_work_frame(std::string_view png, std::uint32_t width, std::uint32_t height,
                                           WorkFrameOptions options) {
  if (png.size() < kWorkFrameInputMinBytes || png.size() > kWorkFrameInputMaxBytes) return std::nullopt;
  if (width < 1 || width > kWorkFrameMaxSide || height < 1 || height > kWorkFrameMaxSide) return std::nullopt;
  if (std::uint64_t{width} * height > kWorkFrameMaxPixels) return std::nullopt;
  if (!work_frame_image::header_matches(png, width, height)) return std::nullopt;
  const auto decoded = image::decode_image_rgba(image::ImageFormat::Png, png,
                                                {kWorkFrameMaxSide, kWorkFrameMaxSide, kWorkFrameDecoderMemoryMax});
  if (!decoded || decoded->width != width || decoded->height != height) return std::nullopt;
  WorkFrameLayout layout = work_frame_layout(width, height, options);
  if (options.crop) {
    const auto plan = compute_crop(width, height, *options.crop);
    if (!plan) return std::nullopt;
    layout = crop_frame_layout(*plan);
  }
  const std::vector<std::uint8_t> pixels = resample_area(decoded->pixels, width, layout);
  WorkFrameSink sink;
  const bool written = image::encode_png_rgba(
      pixels, layout.width, layout.height, [&sink](std::string_view piece) { return sink.write(piece).has_value(); },
      image::PngCompression::Fast);
  if (!written) return std::nullopt;
  return WorkFrame{layout.width, layout.height, sink.take()};
}

WorkFrameAdmission& work_frame_admission() {
  static WorkFrameAdmission admission;
  return admission;
}

void encode_work_frame_image(FrameImageJob job) {
  WorkFrameResult result = encode_work_frame(job.png, job.width, job.height, job.options);
  // A closed channel means nobody waits for the frame any longer.
  (void)job.results.try_send(std::move(result));
  job.admission->captures.fetch_sub(1, std::memory_order_acq_rel);
  job.admission->encoders.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace nomvel::engine
