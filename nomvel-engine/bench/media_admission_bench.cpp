/*
 * Times shrink_recorded_media on two synthetic pictures, a smooth JPEG under the fetched kind and
 * a noisy PNG under the capture kind. Both are encoded before the loop, so only the admission is
 * measured.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/engine/media_admission.hpp"
#include "nomvel/image/encoding.hpp"

namespace media_admission_bench {

using namespace nomvel::engine;

std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height, std::size_t channels) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * channels);
  std::uint32_t state = 11;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Unsigned arithmetic wraps, and the fixed seed gives the same picture in each run.
    state = state * 1'664'525u + 1'013'904'223u;
    out[i] = channels == 4 && i % 4 == 3 ? 255 : static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}

// The largest picture the decoder takes, fetched by the engine (kind 0 allows 524,288 bytes).
void BM_AdmitLargestJpeg(benchmark::State& state) {
  std::vector<std::uint8_t> rgb(2'048 * 2'048 * 3);
  // A ramp over the column, shifted by 40 per channel and wrapped at 256: column 2,047 gives 255,
  // 39 and 79.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i / 3 % 2'048) / 8 + i % 3 * 40);
  const std::string jpeg = nomvel::image::encode_jpeg_rgb(rgb, 2'048, 2'048, 60).value();
  // No return is needed: after SkipWithError the loop below runs no iterations.
  if (jpeg.size() > kRecordedMediaByteLimits[kRecordedMediaFetched]) state.SkipWithError("over kind 0's limit");
  for (auto _ : state) benchmark::DoNotOptimize(shrink_recorded_media(jpeg, kRecordedMediaFetched));
}
BENCHMARK(BM_AdmitLargestJpeg)->Unit(benchmark::kMillisecond);

// A detailed 320 × 240 capture: the first box encodes it, whatever its size.
void BM_AdmitNoisePng(benchmark::State& state) {
  const std::string png = nomvel::image::encode_png_rgba(noise(320, 240, 4), 320, 240).value();
  for (auto _ : state) benchmark::DoNotOptimize(shrink_recorded_media(png, kRecordedMediaCapture));
}
BENCHMARK(BM_AdmitNoisePng)->Unit(benchmark::kMillisecond);

}  // namespace media_admission_bench
