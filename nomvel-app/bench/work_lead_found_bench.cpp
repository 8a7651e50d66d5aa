/*
 * Times the two ends of turning page reads into results: found_records_from_rows, which makes
 * records out of table rows, and build_found_facet, which makes a facet out of 500 records. The
 * two benchmarks share no data, so the facet does not depend on what the row reader returns. Both
 * build their input and ids before the timed loop and hand the same input to each iteration, so
 * set-up stays out of the measurement.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/found.hpp"
#include "nomvel/app/work_lead/run.hpp"

namespace {

using namespace nomvel::app::work_lead;
namespace ids = cw::ids;

// A part that read a long listing: 500 records, a fifth of them repeats of an earlier one, prices in two currencies
// and some without, so that the pairwise dedupe and the price sort both do their full work.
std::vector<FoundRecord> found_bench_records() {
  std::vector<FoundRecord> records;
  const auto read = ids::WorkArtifactId::generate();
  for (std::size_t i = 0; i < 500; ++i) {
    FoundRecord record;
    // Every fifth record takes the number of the one four before it: record 4 gets the name and
    // address of record 0, record 9 those of record 5. Price, rating, image and floor still follow
    // i, so a repeat is not an identical copy.
    const std::size_t n = i % 5 == 4 ? i - 4 : i;
    record.name = "Room   with a view number " + std::to_string(n) + " near the old town square and the river";
    record.address = "https://stays.example/room/" + std::to_string(n);
    // Multiples of 7 get no price. The amounts run from 40 to 439: record 4 reads "€188,50", while
    // record 0, which it repeats, has none.
    if (i % 7 != 0) record.price = (i % 3 == 0 ? "$" : "\u20ac") + std::to_string(40 + (i * 37) % 400) + ",50";
    record.rating = i % 2 == 0 ? "8.6/10" : "Very good";
    record.image_candidates = {"https://img.example/" + std::to_string(i)};
    record.facts = {{"bed_type", "double"}, {"floor", std::to_string(i % 9)}};
    record.source = FoundRecordSource{read, static_cast<std::uint16_t>(i + 1), record.address};
    records.push_back(std::move(record));
  }
  return records;
}

void BM_FoundFacetOf500Records(benchmark::State& state) {
  const std::vector<FoundRecord> records = found_bench_records();
  auto run = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                 ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr,
                                 {});
  for (auto _ : state) {
    auto facet = build_found_facet(records, FoundFacetKind::Stay, std::nullopt, true, *run);
    benchmark::DoNotOptimize(facet);
  }
}
BENCHMARK(BM_FoundFacetOf500Records)->Unit(benchmark::kMicrosecond);

// A part's page read of 32 rows of 16 cells: prices, a rating, links, pictures and facts.
void BM_FoundRecordsFrom32RowsOf16Cells(benchmark::State& state) {
  namespace pr = part_results;
  const auto part = ids::WorkPartId::generate();
  const auto read = ids::WorkArtifactId::generate();
  pr::NativeRows rows;
  rows.columns = {"price_per_night", "total_eur", "rating",   "link", "photo",   "beds", "area", "floor", "view",
                  "board",           "checkin",   "checkout", "wifi", "parking", "pets", "note"};
  for (int r = 0; r < 32; ++r) {
    rows.heads.push_back(
        pr::RowHead{"Room " + std::to_string(r), "https://stays.example/" + std::to_string(r), "Old town", {}});
    std::vector<pr::CellValue> cells = {pr::Money{"120", "EUR"}, pr::Money{"840", "EUR"}, std::string("8.6"),
                                        std::string("https://stays.example/book"),
                                        std::string("https://img.example/" + std::to_string(r))};
    // Columns 5 to 15 fill the row up to the 16 named columns. Those divisible by 3 (area, board,
    // wifi, note) hold a true flag, the rest text with a space at both ends.
    for (int c = 5; c < 16; ++c)
      cells.push_back(c % 3 == 0 ? pr::CellValue{true} : pr::CellValue{std::string(" some value ")});
    rows.cells.push_back(std::move(cells));
  }
  PartRunResults results;
  results.reads = {pr::Read{read, {FoundRecordSource{read, 1, std::nullopt}}, std::move(rows)}};
  // The step ties the rows to the part: it carries the part id asked for below and lists the id of
  // the read that holds them.
  results.steps = {pr::Step{part, 1, "https://stays.example/", {read}}};
  for (auto _ : state) {
    auto found = found_records_from_rows(results, part);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FoundRecordsFrom32RowsOf16Cells)->Unit(benchmark::kMicrosecond);

}  // namespace
