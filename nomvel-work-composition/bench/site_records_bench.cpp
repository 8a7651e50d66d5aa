#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_records.hpp"

namespace site_records_bench {

using namespace nomvel::work_composition::open_objective;
namespace obs = nomvel::agentic::observation;
namespace seams = nomvel::work_composition::seams;

// A full collection: 32 records of 17 fields (a title, 13 texts, three picture fields), each record citing its own
// two fragments and showing three pictures. Repeats are found by each record's one serialized form.
void BM_CollectThirtyTwoRecordsOfSeventeenFields(benchmark::State& state) {
  std::vector<obs::SchemaField> fields{obs::text_field("title", true, 200).value()};
  for (int i = 1; i <= 13; ++i) fields.push_back(obs::text_field("f" + std::to_string(i), false, 200).value());
  for (int i = 1; i <= 3; ++i) fields.push_back(obs::image_url_field("p" + std::to_string(i), false, 2048).value());
  auto spec = new_site_collection("Shoes", fields, 32).value();
  for (int i = 1; i <= 3; ++i) spec = add_image_field_name(std::move(spec), "p" + std::to_string(i)).value();

  seams::ExtractionResult result;
  seams::ExtractedOutput output = seams::extracted_output(seams::ExtractedOutputKind::Records, {});
  for (std::uint16_t r = 0; r < 32; ++r) {
    const std::string n = std::to_string(r);
    result.sources.push_back({"https://shop.example/list", "Shoe " + n});
    result.sources.push_back({"https://shop.example/list", "details " + n});
    const auto title_cite = static_cast<std::uint16_t>(2 * r);
    const auto cite = static_cast<std::uint16_t>(2 * r + 1);
    seams::ExtractedRecord record{
        {seams::extracted_value("title", seams::ExtractedValueKind::Text, "Shoe " + n, {title_cite})}};
    for (int i = 1; i <= 13; ++i) {
      record.values.push_back(
          seams::extracted_value("f" + std::to_string(i), seams::ExtractedValueKind::Text, "value " + n, {cite}));
    }
    for (int i = 1; i <= 3; ++i) {
      record.values.push_back(seams::extracted_value("p" + std::to_string(i), seams::ExtractedValueKind::ImageUrl,
                                                     "https://img.example.net/" + n + "-" + std::to_string(i) + ".jpg",
                                                     {cite}));
    }
    output.records.push_back(std::move(record));
  }
  result.outputs.push_back(std::move(output));
  for (auto _ : state) {
    auto collected = collect_site_records(spec, result.profile, "entry", result, {}, {});
    if (!collected || collected->sheet.subjects.size() != 32) {
      state.SkipWithError("the collection was refused");
      break;
    }
    benchmark::DoNotOptimize(collected);
  }
}
BENCHMARK(BM_CollectThirtyTwoRecordsOfSeventeenFields)->Unit(benchmark::kMicrosecond);

}  // namespace site_records_bench
