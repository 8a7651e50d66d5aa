// The favicon prober's own work between its fetches: fitting the largest picture it decodes (1,024 × 1,024) into the
// 32 × 32 icon, and scanning a page's head of the most bytes a probe reads for its icon links.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/desktop/favicon_probe.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/image/icon.hpp"
#include "nomvel/url/url.hpp"

namespace favicon_probe_bench {

using namespace nomvel;

void BM_NormalizeLargestFavicon(benchmark::State& state) {
  std::vector<std::uint8_t> rgba(std::size_t{1'024} * 1'024 * 4);
  for (std::size_t p = 0; p < rgba.size(); ++p) rgba[p] = static_cast<std::uint8_t>(p * 7 % 251);
  const std::string png = image::encode_png_rgba(rgba, 1'024, 1'024).value();
  for (auto _ : state) benchmark::DoNotOptimize(image::normalize_favicon(png));
}
BENCHMARK(BM_NormalizeLargestFavicon)->Unit(benchmark::kMillisecond);

// A head full of tags, 64 of them icon links with sizes and entities to read, filling the 65,536 bytes a page gives.
void BM_IconLinksOfAFullHead(benchmark::State& state) {
  std::string page = "<!doctype html><html><head>";
  for (int n = 0; page.size() < desktop::kFaviconPageBytesMax - 200; ++n) {
    if (n % 4 == 0) {
      page += "<link rel='icon' sizes='16x16 32x32 " + std::to_string(n % 256) + "x" + std::to_string(n % 256) +
              "' href=\"/icons/" + std::to_string(n) + ".png?a=1&amp;b=2\" type=image/png>";
    } else {
      page += "<meta name=\"m" + std::to_string(n) + "\" content=\"some words about the page\">";
    }
  }
  page += "</head><body></body></html>";
  const auto base = url::parse("https://site.example/dir/page").value();
  for (auto _ : state) benchmark::DoNotOptimize(desktop::find_icon_links(page, base));
}
BENCHMARK(BM_IconLinksOfAFullHead)->Unit(benchmark::kMicrosecond);

}  // namespace favicon_probe_bench
