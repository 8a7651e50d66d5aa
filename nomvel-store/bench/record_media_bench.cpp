// The analysis of offered media at its two heavy sizes: a JPEG of close to 8 MiB (the imported image limit), decoded
// whole row by row, and a 32 MiB file that is not an image, where the SHA-256 pass is the cost.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "jpeg_sample.hpp"
#include "nomvel/store/media/record_media.hpp"

namespace record_media_bench {

// Noise compresses badly, so a few million pixels make a JPEG of several megabytes.
std::string noisy_jpeg(int width, int height) {
  std::mt19937 noise(7);
  return nomvel::store::test_support::encode_jpeg(width, height, 3, 92, [&](std::vector<unsigned char>& row) {
    for (unsigned char& c : row) c = static_cast<unsigned char>(noise());
  });
}

// The largest of a few noisy JPEGs that stays within the imported image limit.
const std::string& eight_mebibyte_jpeg() {
  static const std::string jpeg = [] {
    for (int height = 2400;; height -= 100) {
      std::string candidate = noisy_jpeg(2400, height);
      if (candidate.size() <= nomvel::core::resources::kImportedImageMaxBytes) return candidate;
    }
  }();
  return jpeg;
}

void BM_AnalyseJpegNearEightMebibytes(benchmark::State& state) {
  const std::string& jpeg = eight_mebibyte_jpeg();
  for (auto _ : state) {
    auto asset = nomvel::store::analyse_record_media(jpeg, "photo.jpg", std::nullopt);
    if (!asset) state.SkipWithError("the JPEG was refused");
    benchmark::DoNotOptimize(asset);
  }
  state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_AnalyseJpegNearEightMebibytes)->Unit(benchmark::kMillisecond);

void BM_AnalyseThirtyTwoMebibyteFile(benchmark::State& state) {
  const std::string file(nomvel::store::kRecordMediaMaxBytes, 'x');
  for (auto _ : state) {
    auto asset = nomvel::store::analyse_record_media(file, "archive.bin", std::nullopt);
    if (!asset) state.SkipWithError("the file was refused");
    benchmark::DoNotOptimize(asset);
  }
}
BENCHMARK(BM_AnalyseThirtyTwoMebibyteFile)->Unit(benchmark::kMillisecond);

}  // namespace record_media_bench
