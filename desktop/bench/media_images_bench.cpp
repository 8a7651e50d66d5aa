// Fitting a 4,000 × 3,000 photograph to the media limit: the time of one fit, and the peak memory of a process that
// does one fit (measured in a child process, whose peak resident size starts at the parent's size at the fork).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "../tests/photograph_sample.hpp"
#include "nomvel/desktop/media_images.hpp"

namespace media_images_bench {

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
  const std::string photo = photograph_sample::photograph(4000, 3000);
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
