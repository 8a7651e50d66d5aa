#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "nomvel/engine/work_seed_store.hpp"

namespace work_seed_store_bench {

using namespace nomvel::engine;

// A store near its bound: 4,096 entries (the pin, 255 hosts of origin stamps and address stamps for the rest), so
// every new stamp lists and parses the whole folder twice before its atomic write. The stamp is removed again
// outside the timing to keep the store at its size.
void BM_StampOrigin(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "seed-bench-XXXXXX").string();
  const std::string root = std::filesystem::canonical(::mkdtemp(pattern.data())).string();
  {
    auto store = open_work_seed_store(root);
    if (!store) {
      state.SkipWithError("no store");
      return;
    }
    for (int i = 0; i < 255; ++i) (void)stamp_origin(*store, "h" + std::to_string(i) + ".example", true, 443);
    for (int i = 0; std::distance(std::filesystem::directory_iterator(store->path()), {}) < 4095; ++i) {
      (void)write_seed_stamp(*store, *address_stamp_name("bench", "https://a.example/" + std::to_string(i)));
    }
    const std::string name = origin_stamp_name("new.example", true, 443);
    for (auto _ : state) {
      benchmark::DoNotOptimize(stamp_origin(*store, "new.example", true, 443));
      state.PauseTiming();
      ::unlinkat(store->folder_fd(), name.c_str(), 0);
      state.ResumeTiming();
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_StampOrigin)->Unit(benchmark::kMicrosecond);

}  // namespace work_seed_store_bench
