#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/sheet.hpp"

namespace {

using namespace nomvel::app::work_lead;
namespace res = nomvel::core::resources;
namespace cw = nomvel::core::work;

res::ResourceRecord full_table() {
  cw::WorkSheetData sheet;
  for (const char* label : {"Name", "Price", "Shop", "Note"}) {
    sheet.columns.push_back({label, cw::WorkSheetColumnKindV1::Text, std::nullopt, std::nullopt, std::nullopt});
  }
  for (int i = 0; i < 200; ++i) {
    cw::WorkSheetRowV1 row;
    row.cells = {"Row " + std::to_string(i), std::to_string(i * 3), "shop " + std::to_string(i % 7), ""};
    sheet.rows.push_back(std::move(row));
  }
  res::ResourceRecord record;
  record.id = "01JBLOCK0000000000000000AA";
  record.revision = "4";
  record.draft.title = "Prices";
  record.draft.content = res::content::Object{res::WorkObjectV1{1, std::move(sheet), {}, std::nullopt}};
  return record;
}

cw::WorkSheetData& sheet_of(res::ResourceRecord& record) {
  return std::get<cw::WorkSheetData>(std::get<res::content::Object>(record.draft.content).object.data);
}

// A conflicting write's one merge: a full table where the person and this edit each changed 32 cells of different
// rows since the read.
void BM_MergeConcurrentBlockEdit(benchmark::State& state) {
  const res::ResourceRecord base = full_table();
  res::ResourceRecord proposed = base;
  res::ResourceRecord current = base;
  current.revision = "5";
  for (int i = 0; i < 32; ++i) {
    sheet_of(proposed).rows[static_cast<std::size_t>(i * 6)].cells[1] = "lead " + std::to_string(i);
    sheet_of(current).rows[static_cast<std::size_t>(i * 6 + 3)].cells[3] = "person " + std::to_string(i);
  }
  bool merged = false;
  for (auto _ : state) {
    auto result = merge_concurrent_block_edit(base, proposed, current);
    merged = result.has_value();
    benchmark::DoNotOptimize(result);
  }
  state.counters["merged"] = merged ? 1 : 0;
}
BENCHMARK(BM_MergeConcurrentBlockEdit)->Unit(benchmark::kMicrosecond);

}  // namespace
