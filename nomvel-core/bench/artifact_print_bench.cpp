// The printed object form of a sheet artifact of about 500 KB beside the plain declaration-order writer: the printed
// form is the plain text passed through a key-sorting copy, so the ratio of the two is what the sorting costs.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "nomvel/core/work/artifact_json.hpp"

namespace artifact_print_bench {

namespace work = nomvel::core::work;

// Adds rows until their plain JSON adds up to `bytes`, counting one more byte per row for the
// comma. The columns and the note are not counted, so the whole text comes out somewhat larger.
work::WorkArtifactDataV1 sheet_of_about(std::size_t bytes) {
  work::WorkSheetData sheet;
  for (int c = 0; c < 10; ++c) {
    work::WorkSheetColumnV1 column;
    column.label = "Column " + std::to_string(c);
    column.kind = c % 2 == 0 ? work::WorkSheetColumnKindV1::Text : work::WorkSheetColumnKindV1::Number;
    if (c % 2 == 1) column.unit = "ms";
    sheet.columns.push_back(column);
  }
  sheet.note = "Measured on one machine";
  work::WorkArtifactDataV1 data = sheet;
  // The sheet was copied into the variant, so the rows must be added through this reference;
  // adding them to `sheet` would leave `data` without rows.
  auto& rows = std::get<work::WorkSheetData>(data).rows;
  for (std::size_t written = 0, n = 0; written < bytes; ++n) {
    work::WorkSheetRowV1 row;
    // Cells follow the parity of the columns above: text in even ones, a number in odd ones.
    for (int c = 0; c < 10; ++c) row.cells.push_back(c % 2 == 0 ? "text of cell " + std::to_string(n) : "12.5");
    // Keeps the source between 0 and 63 however many rows are needed.
    row.source = static_cast<std::uint16_t>(n % 64);
    written += nomvel::json::write(row).size() + 1;
    rows.push_back(std::move(row));
  }
  return data;
}

const work::WorkArtifactDataV1& sample() {
  // Built on the first call and then shared, so both benchmarks print the same sheet and neither
  // times its making.
  static const work::WorkArtifactDataV1 data = sheet_of_about(500 * 1024);
  return data;
}

void BM_ArtifactPlainText(benchmark::State& state) {
  const auto& data = sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = nomvel::json::write(data);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ArtifactPlainText)->Unit(benchmark::kMicrosecond);

void BM_ArtifactPrintedForm(benchmark::State& state) {
  const auto& data = sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto printed = work::write_work_artifact_data(data);
    if (!printed) state.SkipWithError("the printed form was refused");
    // A refused form has no size to read, so it counts as 0 bytes.
    bytes = printed ? printed->size() : 0;
    benchmark::DoNotOptimize(printed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ArtifactPrintedForm)->Unit(benchmark::kMicrosecond);

}  // namespace artifact_print_bench
