// The cold load of the browser page (the page and every asset it names, each decompressed afresh, as the asset
// protocol serves them) and the page policy header, over the table embedded in this build.
#include <benchmark/benchmark.h>

#include "nomvel/desktop/security.hpp"

namespace assets_bench {

using namespace nomvel::desktop;

// The paths the page names in src="…" and href="…".
std::vector<std::string> referenced_paths(std::string_view html) {
  std::vector<std::string> out;
  for (std::string_view attribute : {"src=\"", "href=\""}) {
    for (std::size_t at = html.find(attribute); at != std::string_view::npos; at = html.find(attribute, at + 1)) {
      const std::size_t begin = at + attribute.size();
      out.emplace_back(html.substr(begin, html.find('"', begin) - begin));
    }
  }
  return out;
}

void BM_ColdBrowserPageLoad(benchmark::State& state) {
  const HostContext context = generated_host_context(embedded_asset_table());
  std::int64_t lookups = 0, bytes = 0;
  for (auto _ : state) {
    auto page = lookup_asset(context, "/browser.html");
    if (!page) state.SkipWithError("no browser page");
    ++lookups;
    bytes += static_cast<std::int64_t>(page->bytes.size());
    for (const std::string& path : referenced_paths(page->bytes)) {
      auto asset = lookup_asset(context, path);
      if (!asset) state.SkipWithError("a named asset is missing");
      ++lookups;
      bytes += static_cast<std::int64_t>(asset->bytes.size());
      benchmark::DoNotOptimize(asset->bytes.data());
    }
  }
  state.counters["lookups_per_second"] = benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate);
  state.counters["bytes_per_load"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  // What the front-end adds to the program: every embedded file as it is stored, compressed.
  std::size_t compressed = 0;
  for (const EmbeddedAsset& file : embedded_asset_table().files) compressed += file.brotli.size();
  state.counters["all_assets_compressed_bytes"] = static_cast<double>(compressed);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ColdBrowserPageLoad);

void BM_PagePolicyHeader(benchmark::State& state) {
  const HostContext context = generated_host_context(embedded_asset_table());
  for (auto _ : state) {
    std::string header = page_policy_header(context, "/browser.html");
    benchmark::DoNotOptimize(header.data());
  }
  state.counters["script_digests"] = static_cast<double>(context.assets.script_digests.size());
}
BENCHMARK(BM_PagePolicyHeader);

// The product front-end's size: 411 script digests of 53 characters each.
void BM_PagePolicyHeader411Scripts(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 411; ++i) {
    std::string digest = "'sha256-" + std::string(43, static_cast<char>('A' + i % 26)) + "='";
    texts.push_back(std::move(digest));
  }
  const std::vector<std::string_view> digests(texts.begin(), texts.end());
  const HostContext context = generated_host_context({{}, digests, {}});
  std::size_t size = 0;
  for (auto _ : state) {
    std::string header = page_policy_header(context, "/browser.html");
    size = header.size();
    benchmark::DoNotOptimize(header.data());
  }
  state.counters["header_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PagePolicyHeader411Scripts);

}  // namespace assets_bench
