// The media scheme's costly steps: downsizing a 4,000 × 3,000 photograph to 800 pixels and a translucent PNG to 360,
// and one pruning walk over a cache of 1,000 copies (sparse files, so that the walk, not the disk, is measured).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/photograph_sample.hpp"
#include "nomvel/desktop/media_scheme.hpp"
#include "nomvel/image/encoding.hpp"

namespace media_scheme_bench {

using namespace nomvel;

void BM_ThumbnailOfPhotograph(benchmark::State& state) {
  const std::string photo = photograph_sample::photograph(4'000, 3'000);
  for (auto _ : state) benchmark::DoNotOptimize(desktop::make_thumbnail(photo, 800));
}
BENCHMARK(BM_ThumbnailOfPhotograph)->Unit(benchmark::kMillisecond);

void BM_ThumbnailOfTranslucentPng(benchmark::State& state) {
  std::vector<std::uint8_t> rgba(std::size_t{1'600} * 1'200 * 4, 180);
  for (std::size_t p = 3; p < rgba.size(); p += 4) rgba[p] = static_cast<std::uint8_t>(p % 251);
  const std::string png = image::encode_png_rgba(rgba, 1'600, 1'200).value();
  for (auto _ : state) benchmark::DoNotOptimize(desktop::make_thumbnail(png, 360));
}
BENCHMARK(BM_ThumbnailOfTranslucentPng)->Unit(benchmark::kMillisecond);

// Nothing is deleted (the copies stay under the limit): the walk lists and sums every copy, as each 32nd write does.
void BM_PruneWalkOverAThousandCopies(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("media-scheme-bench-" + std::to_string(::getpid()));
  for (int folder = 0; folder < 10; ++folder) {
    const auto dir = root / std::to_string(folder);
    std::filesystem::create_directories(dir);
    for (int file = 0; file < 100; ++file) {
      const int fd = ::open((dir / std::to_string(file)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0 && ::ftruncate(fd, 50'000) == 0) ::close(fd);
    }
  }
  const desktop::MediaThumbnailCache cache(root);
  for (auto _ : state) cache.prune();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PruneWalkOverAThousandCopies)->Unit(benchmark::kMicrosecond);

}  // namespace media_scheme_bench
