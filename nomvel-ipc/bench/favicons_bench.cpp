// Delivering icon rasters to a surface: a FaviconsView of 64 entries, each 32 x 32 RGBA pixels (4,096 bytes) carried
// as canonical base64, written as the "nomvel:favicons" detail. Once with the rasters already encoded, as the shell
// keeps them, and once encoding the 64 rasters first. Bytes processed are the JSON text written.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/ipc/tab.hpp"

namespace favicons_bench {

constexpr std::size_t kEntries = 64;
constexpr std::size_t kRasterBytes = 4096;

std::string encode(const std::array<unsigned char, kRasterBytes>& raster) {
  std::string out(4 * ((kRasterBytes + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raster.data(), static_cast<int>(raster.size()));
  return out;
}

std::vector<std::array<unsigned char, kRasterBytes>> rasters() {
  std::vector<std::array<unsigned char, kRasterBytes>> all(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    for (std::size_t b = 0; b < kRasterBytes; ++b) all[i][b] = static_cast<unsigned char>((i * 31 + b * 7) & 0xff);
  }
  return all;
}

nomvel::ipc::FaviconsView view_of(const std::vector<std::array<unsigned char, kRasterBytes>>& all) {
  nomvel::ipc::FaviconsView view{nomvel::ipc::IconSurface::Chrome, "01BX5ZZKBKACTAV9WEVGEMMVRZ", {}};
  view.entries.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto entry = nomvel::ipc::favicon_entry("https://site" + std::to_string(i) + ".example", "000000000000002a",
                                            encode(all[i]));
    if (entry) view.entries.push_back(std::move(*entry));
  }
  return view;
}

void BM_WriteFavicons(benchmark::State& state) {
  const auto view = view_of(rasters());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = nomvel::json::write(view);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["entries"] = static_cast<double>(view.entries.size());
}
BENCHMARK(BM_WriteFavicons)->Unit(benchmark::kMicrosecond);

void BM_EncodeAndWriteFavicons(benchmark::State& state) {
  const auto all = rasters();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = nomvel::json::write(view_of(all));
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeAndWriteFavicons)->Unit(benchmark::kMicrosecond);

}  // namespace favicons_bench
