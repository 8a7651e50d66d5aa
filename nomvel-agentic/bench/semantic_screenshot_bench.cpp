// Admission of the largest screenshot PNG taken: 9 MB in 1,024 chunks (a 2,048 x 1,024 RGBA header, three text
// chunks before the image data that are cut out, 1,019 IDAT chunks, IEND). One CRC pass over every chunk and one
// compaction in place; the digest of the delivered bytes is timed on its own.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_screenshot.hpp"

namespace semantic_screenshot_bench {

using namespace nomvel::agentic::observation;
using Bytes = std::vector<std::uint8_t>;

void put_bench_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_bench_chunk(Bytes& out, std::string_view type, std::size_t length, std::uint8_t fill) {
  const std::size_t start = out.size();
  put_bench_u32(out, static_cast<std::uint32_t>(length));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), length, fill);
  put_bench_u32(out, static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), out.data() + start + 4, 4 + length)));
}

Bytes large_png() {
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const std::size_t header = out.size();
  put_bench_u32(out, 13);
  for (const char c : std::string_view("IHDR")) out.push_back(static_cast<std::uint8_t>(c));
  put_bench_u32(out, 2048);
  put_bench_u32(out, 1024);
  out.insert(out.end(), {8, 6, 0, 0, 0});
  put_bench_u32(out, static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), out.data() + header + 4, 17)));
  for (int n = 0; n < 3; ++n) put_bench_chunk(out, "tEXt", 64, 'a');
  for (int n = 0; n < 1019; ++n) put_bench_chunk(out, "IDAT", 9'200, 0x78);
  put_bench_chunk(out, "IEND", 0, 0);
  return out;
}

const nomvel::agentic::ScreenshotPolicy kBenchPolicy{
    .max_pixels = 2'097'152, .max_png_bytes = 9'437'184, .max_width = 2048, .max_height = 2048};

void BM_AdmitScreenshotPng(benchmark::State& state) {
  const Bytes delivered = large_png();
  for (auto _ : state) {
    state.PauseTiming();
    Bytes copy = delivered;
    state.ResumeTiming();
    auto admitted = admit_screenshot_png(std::move(copy), 2048, 1024, kBenchPolicy);
    if (!admitted || admitted->chunks != 1'024) state.SkipWithError("the PNG was not admitted");
    benchmark::DoNotOptimize(admitted);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(delivered.size()));
}
BENCHMARK(BM_AdmitScreenshotPng)->Unit(benchmark::kMillisecond);

void BM_ScreenshotPngDigest(benchmark::State& state) {
  const Bytes delivered = large_png();
  for (auto _ : state) benchmark::DoNotOptimize(screenshot_png_digest(delivered, kMaxScreenshotPngBytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(delivered.size()));
}
BENCHMARK(BM_ScreenshotPngDigest)->Unit(benchmark::kMillisecond);

}  // namespace semantic_screenshot_bench
