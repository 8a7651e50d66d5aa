/*
 * Times the parsing of one match pattern, the check of a large set of user scripts and styles, and
 * the parsing of a userscript's metadata, with the larger inputs built before the loop.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/core/injected_content.hpp"
#include "nomvel/core/injection.hpp"
#include "nomvel/core/userscripts/metadata.hpp"

namespace {

using namespace nomvel::core;

void BM_ParseMatchPattern(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_match_pattern("*://*.Example.com:8080/app/./*/items?page=*"));
}
BENCHMARK(BM_ParseMatchPattern);

// The check is meant to be linear in the number of entries; a full set of 256 scripts and 256 styles.
void BM_CheckFullUserContentSet(benchmark::State& state) {
  UserContentSet set;
  const auto source = std::make_shared<const std::string>(4096, 'x');
  // Eight owners take turns, so each has 32 scripts and 32 styles. Script ids run from 0 to 255
  // and style ids from 1000 to 1255, so none repeats, and all entries share one source text.
  for (std::uint64_t i = 0; i < 256; ++i) {
    const auto owner = UserScriptOwner::userscript(ids::UserscriptId(Ulid{1, i % 8}));
    set.scripts.push_back({owner, owner, source, ids::ScriptId(Ulid{0, i}), all_urls_injection_grant()});
    set.styles.push_back({owner, source, ids::ScriptId(Ulid{0, 1000 + i}), all_urls_injection_grant()});
  }
  for (auto _ : state) benchmark::DoNotOptimize(check_user_content_set(set));
}
BENCHMARK(BM_CheckFullUserContentSet);

void BM_ParseUserscriptMetadata(benchmark::State& state) {
  std::string source =
      "// ==UserScript==\n// @name Demo\n// @namespace https://example.com\n// @version 1.0\n"
      "// @match https://example.com/*\n// @match https://*.example.org/path/*\n"
      "// @exclude-match https://example.com/private/*\n// @grant GM_getValue\n// @run-at document-idle\n"
      "// ==/UserScript==\n";
  // A long body after the closing line, so that a parser reading on past the metadata block would
  // show in the time.
  source += std::string(64 * 1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(userscripts::parse_userscript_metadata(source));
}
BENCHMARK(BM_ParseUserscriptMetadata);

}  // namespace
