// The UI thread's image work moved to threads of its own: the Work-frame conversion of the largest accepted capture
// (4,096 × 2,250 PNG to a frame 640 wide) and the tab preview pipeline of a 3,840 × 2,400 JPEG capture to its
// 480 × 300 preview. Milliseconds per frame and per preview.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/engine/tab_preview.hpp"
#include "nomvel/engine/work_frame.hpp"
#include "nomvel/image/encoding.hpp"

namespace image_bench {

using namespace nomvel::engine;

// Something like a page: bands of colour with text-like speckles, so that the codecs work as on a real capture.
std::vector<std::uint8_t> page_pixels(std::uint32_t width, std::uint32_t height, int channels) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * channels);
  std::uint32_t state = 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1'103'515'245u + 12'345u;
      const bool ink = (state >> 16) % 23 == 0;
      std::uint8_t* p = out.data() + (std::size_t{y} * width + x) * channels;
      p[0] = ink ? 20 : static_cast<std::uint8_t>(230 - (y / 64) % 4 * 20);
      p[1] = ink ? 20 : static_cast<std::uint8_t>(235 - (x / 128) % 3 * 15);
      p[2] = ink ? 30 : 245;
      if (channels == 4) p[3] = 255;
    }
  }
  return out;
}

void BM_WorkFrameConversion(benchmark::State& state) {
  const std::string png = *nomvel::image::encode_png_rgba(page_pixels(4'096, 2'250, 4), 4'096, 2'250);
  for (auto _ : state) {
    auto frame = encode_work_frame(png, 4'096, 2'250, {true});
    if (!frame || frame->width != 640) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_WorkFrameConversion)->Unit(benchmark::kMillisecond);

void BM_TabPreviewPipeline(benchmark::State& state) {
  const std::string jpeg = *nomvel::image::encode_jpeg_rgb(page_pixels(3'840, 2'400, 3), 3'840, 2'400, 90);
  const PreviewImageJob job{jpeg, 3'840, 2'400, nullptr, encode_preview_jpeg};
  for (auto _ : state) {
    auto preview = make_tab_preview(job);
    if (!preview) state.SkipWithError("no preview");
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_TabPreviewPipeline)->Unit(benchmark::kMillisecond);

}  // namespace image_bench
