// The site-icon raster cache when full: 512 rasters of one profile. Inserting a new key evicts the oldest; refreshing
// the newest key walks the whole recency order to find it; one flush sends 64 referenced rasters to the chrome.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/app/shell/raster_cache.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/ipc/tab.hpp"

namespace raster_cache_bench {

using namespace nomvel;

const core::ids::ProfileId kProfile(core::Ulid{1, 1});

struct BenchHost : app::RasterCacheHost {
  std::optional<core::ids::ProfileId> focused_profile() override { return kProfile; }
  bool profile_is_private(core::ids::ProfileId) override { return false; }
  app::AppStorePort* favicon_store() override { return nullptr; }
  void send_favicons(const ipc::FaviconsView& view) override { entries += view.entries.size(); }
  std::optional<app::FaviconSiteContext> current_target(core::ids::ItemId) override { return std::nullopt; }
  std::size_t entries = 0;
};

std::string site(std::size_t n) { return "https://s" + std::to_string(n) + ".test"; }

// 512 rasters of one profile, s0 the oldest.
struct FullCache {
  FullCache() {
    for (std::size_t n = 0; n < app::kRasterCacheCapacity; ++n) cache.insert_raster(kProfile, site(n), pixels);
  }
  BenchHost host;
  app::RasterCache cache{host};
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(core::kIconPixelBytes, 7);
};

void BM_InsertEvictingTheOldest(benchmark::State& bench) {
  FullCache full;
  std::size_t next = app::kRasterCacheCapacity;
  for (auto _ : bench) benchmark::DoNotOptimize(full.cache.insert_raster(kProfile, site(next++), full.pixels));
}
BENCHMARK(BM_InsertEvictingTheOldest)->Unit(benchmark::kMicrosecond);

// The two newest keys in turn: each refresh scans the recency order nearly to its end and moves the key there.
void BM_RefreshTheNewestKey(benchmark::State& bench) {
  FullCache full;
  std::size_t turn = 0;
  for (auto _ : bench) {
    const std::size_t n = app::kRasterCacheCapacity - 1 - (turn++ % 2);
    benchmark::DoNotOptimize(full.cache.insert_raster(kProfile, site(n), full.pixels));
  }
}
BENCHMARK(BM_RefreshTheNewestKey)->Unit(benchmark::kMicrosecond);

void BM_FlushSixtyFourRasters(benchmark::State& bench) {
  FullCache full;
  for (auto _ : bench) {
    full.cache.forget_surface_sent(app::IconSurface::Chrome);
    for (std::size_t n = 0; n < 64; ++n) {
      benchmark::DoNotOptimize(full.cache.reference_icon(app::IconSurface::Chrome, kProfile, site(n * 8)));
    }
    full.cache.flush_favicon_announcements();
  }
  benchmark::DoNotOptimize(full.host.entries);
}
BENCHMARK(BM_FlushSixtyFourRasters)->Unit(benchmark::kMicrosecond);

}  // namespace raster_cache_bench
