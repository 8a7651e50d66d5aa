// Identifying a call's variant text in its name table: a hit must cost a few length and byte comparisons and no
// allocation; only a refusal builds a text. Measured over the download manager's calls, the widest front-end table
// of the browser records.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "nomvel/core/downloads_call.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/names.hpp"

namespace names_bench {

std::span<const std::string_view> download_variants() {
  const auto& decl = json_type(nomvel::json::Tag<nomvel::core::downloads::DownloadCall>{});
  return static_cast<const nomvel::json::UnionDecl&>(decl).variant_texts();
}

// Every declared text in turn.
void BM_DownloadVariantHit(benchmark::State& state) {
  const auto table = download_variants();
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = nomvel::json::identify_variant(table, table[i]);
    benchmark::DoNotOptimize(found);
    i = i + 1 == table.size() ? 0 : i + 1;
  }
  state.counters["variants"] = static_cast<double>(table.size());
}
BENCHMARK(BM_DownloadVariantHit);

// Texts of the declared lengths that match nothing, so every comparison of a length runs its bytes; refused
// without building the refusal.
void BM_DownloadVariantMiss(benchmark::State& state) {
  const auto table = download_variants();
  constexpr std::array<std::string_view, 5> misses = {"Clear", "opem", "keep_", "set_ask_destinatioN", "PREFERENCES"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = nomvel::json::find_name(table, misses[i]);
    benchmark::DoNotOptimize(found);
    i = i + 1 == misses.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_DownloadVariantMiss);

// A miss with its refusal text: the list of the fifteen texts.
void BM_DownloadVariantRefusal(benchmark::State& state) {
  const auto table = download_variants();
  for (auto _ : state) {
    auto refused = nomvel::json::identify_variant(table, std::string_view("Clear"));
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_DownloadVariantRefusal);

}  // namespace names_bench
