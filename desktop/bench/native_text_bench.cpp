// The native texts: one lookup of a loaded catalog (a probe under the read lock and a copy), and the parse of a
// catalog of the largest language's size (about 285 KB of flat JSON in two-space indentation).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/desktop/native_text.hpp"

namespace native_text_bench {

using namespace nomvel::desktop;

// 3,654 keys of front-end and native wording, padded to about 285 KB.
std::string large_catalog() {
  std::string json = "{\n";
  for (int i = 0; i < 3654; ++i) {
    if (i > 0) json += ",\n";
    json += "  \"key_" + std::to_string(i) + "_wording\": \"" + std::string(47, 'x') + " " + std::to_string(i) + "\"";
  }
  json += ",\n  \"native_copy\": \"Kopieren\"\n}";
  return json;
}

void BM_LookupNativeText(benchmark::State& state) {
  const std::string json = large_catalog();
  const NativeCatalogRow rows[] = {{"de", json}};
  NativeTexts texts(rows);
  texts.set_language("de", {});
  for (auto _ : state) benchmark::DoNotOptimize(texts.lookup("native_copy", "Copy"));
}
BENCHMARK(BM_LookupNativeText);

void BM_ParseNativeCatalog(benchmark::State& state) {
  const std::string json = large_catalog();
  const NativeCatalogRow rows[] = {{"de", json}};
  NativeTexts texts(rows);
  for (auto _ : state) {
    texts.set_language("de", {});
    texts.set_language("en", {});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(json.size()));
  state.counters["catalog_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_ParseNativeCatalog)->Unit(benchmark::kMillisecond);

}  // namespace native_text_bench
