// Fitting a 4,000 × 3,000 photograph to the media limit: the time of one fit, and the peak memory of a process that
// does one fit (measured in a child process, whose peak resident size starts at the parent's size at the fork).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/desktop/media_images.hpp"
#include "nomvel/image/encoding.hpp"

namespace media_images_bench {

std::string photograph(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  std::uint32_t seed = 7;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      seed = seed * 1664525 + 1013904223;
      const int grain = static_cast<int>(seed >> 27) - 16;
      std::uint8_t* p = &rgb[(std::size_t{y} * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / width) + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / height) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(128 + grain * 3, 0, 255));
    }
  }
  return nomvel::image::encode_jpeg_rgb(rgb, width, height, 95).value_or("");
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The peak resident size of a child that fits the photograph once; -1 when the child failed.
long child_peak_kib(const std::string& photo) {
  const pid_t child = fork();
  if (child == 0) _exit(nomvel::desktop::fit_image_to_media_limit(photo) ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

void BM_FitPhotographToMediaLimit(benchmark::State& state) {
  const std::string photo = photograph(4000, 3000);
  if (photo.empty()) state.SkipWithError("the photograph did not encode");
  std::size_t out = 0;
  for (auto _ : state) {
    auto fitted = nomvel::desktop::fit_image_to_media_limit(photo);
    if (!fitted) state.SkipWithError("the photograph was not fitted");
    out = fitted ? fitted->size() : 0;
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["input_bytes"] = static_cast<double>(photo.size());
  state.counters["output_bytes"] = static_cast<double>(out);
  state.counters["parent_rss_mib"] = static_cast<double>(max_rss_kib()) / 1024.0;
  state.counters["fit_peak_rss_mib"] = static_cast<double>(child_peak_kib(photo)) / 1024.0;
}
BENCHMARK(BM_FitPhotographToMediaLimit)->Unit(benchmark::kMillisecond);

}  // namespace media_images_bench
