// Identifying a call's variant text in its name table: a hit must cost a few length and byte comparisons and no
// allocation; only a refusal builds a text. Measured over the download manager's calls, the widest front-end table
// of the browser records, and over the widest tables of the Work, vault and permission records; and a list of
// 100,000 elements read as a command argument, in MB/s of argument text.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/names.hpp"

namespace names_bench {

template <class T>
std::span<const std::string_view> variant_texts_of() {
  return nomvel::json::variant_texts(json_type(nomvel::json::Tag<T>{}));
}

// Every declared text of the table in turn; the counter is the table's width.
template <class T>
void BM_VariantLookup(benchmark::State& state) {
  const auto table = variant_texts_of<T>();
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = nomvel::json::identify_variant(table, table[i]);
    benchmark::DoNotOptimize(found);
    i = i + 1 == table.size() ? 0 : i + 1;
  }
  state.counters["variants"] = static_cast<double>(table.size());
}

std::span<const std::string_view> download_variants() {
  return variant_texts_of<nomvel::core::downloads::DownloadCall>();
}
BENCHMARK(BM_VariantLookup<nomvel::core::downloads::DownloadCall>)->Name("BM_DownloadVariantHit");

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

BENCHMARK(BM_VariantLookup<nomvel::core::work::environment::WorkEnvironmentEdit>)
    ->Name("BM_VariantLookup/WorkEnvironmentEdit");
BENCHMARK(BM_VariantLookup<nomvel::ipc::desktop::passwords::PasswordCall>)->Name("BM_VariantLookup/PasswordCall");
BENCHMARK(BM_VariantLookup<nomvel::ipc::SitePermissionKindView>)->Name("BM_VariantLookup/SitePermissionKindView");

// A server draft whose secrets list holds 100,000 elements, read as the argument of the command that saves it: the
// key-ordered copy, the list's capped reservation and every element's reader.
void BM_ArgumentListOf100000(benchmark::State& state) {
  std::string text =
      R"({"server":{"id":"s","name":"n","transport":{"kind":"http","url":"https://example.com/mcp","auth":"bearer"},)"
      R"("enabled":true},"previous":null,"secrets":[)";
  for (int i = 0; i < 100'000; ++i) text += (i ? "," : "") + std::string(R"({"account":"env.TOKEN","value":"v"})");
  text += "]}";
  using Draft = nomvel::ipc::work::connections::WorkServerDraftV1;
  for (auto _ : state) {
    auto read = nomvel::json::read<Draft>(text, nomvel::json::front_end);
    if (!read || read->secrets.size() != 100'000) {
      state.SkipWithError("the draft was refused");
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ArgumentListOf100000)->Unit(benchmark::kMillisecond);

}  // namespace names_bench
