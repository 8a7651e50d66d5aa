/*
 * Times one full manifest load from disk through read_manifest. The input is generated once into a
 * scratch folder before the timed loop, so writing it costs the measurement nothing. Each pass
 * reads the same unchanged files, and the folder object outlives the loop that depends on it.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/webext/manifest.hpp"

namespace {

namespace manifest_bench = nomvel::webext;

void manifest_bench_put(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A manifest of about 200 KB with comments and trailing commas, and four locale files of about 1 MB each.
void manifest_bench_folder(const std::string& root) {
  std::string manifest =
      "\xEF\xBB\xBF{\n  // written by hand\n  \"name\": \"__MSG_name__\", \"default_locale\": \"de\",\n";
  manifest += "  \"content_scripts\": [\n";
  // Size ends the loop, not a count, so the text passes the bound by less than one entry.
  for (int i = 0; manifest.size() < 200'000; ++i) {
    manifest += "    /* script " + std::to_string(i) +
                " */ {\"matches\": [\"https://*.example.com/*\",], \"js\": [\"s" + std::to_string(i) + ".js\",],},\n";
  }
  manifest += "  ],\n}\n";
  manifest_bench_put(root + "/manifest.json", manifest);
  for (const char* locale : {"en", "en_US", "en_GB", "de"}) {
    std::string messages = "{\n";
    for (int i = 0; messages.size() < 1'000'000; ++i) {
      messages += "  \"message_" + std::to_string(i) +
                  "\": {\"message\": \"Text number $count$ // with slashes\", \"placeholders\": {\"count\": "
                  "{\"content\": \"$1\"},},}, // note\n";
    }
    // This entry gives the manifest's "__MSG_name__" something to resolve to, and without a
    // trailing comma it closes the object.
    messages += "  \"name\": {\"message\": \"Name\"}\n}\n";
    manifest_bench_put(root + "/_locales/" + locale + "/messages.json", messages);
  }
}

void BM_ReadManifestLarge(benchmark::State& state) {
  const nomvel::platform::ScratchDirectory scratch;
  manifest_bench_folder(scratch.path());
  for (auto _ : state) {
    auto loaded = manifest_bench::read_manifest(scratch.path());
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_ReadManifestLarge)->Unit(benchmark::kMillisecond);

}  // namespace
