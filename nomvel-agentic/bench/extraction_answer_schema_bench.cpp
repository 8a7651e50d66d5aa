// The schema of one mapping answer for a run of 64 fields over 500 delivered fragments: the generic schema copied,
// every field's variant copied and adjusted, and the delivered fragments scanned once per narrowed field.
#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/extraction_answer_schema.hpp"

namespace extraction_answer_schema_bench {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;

// Times the building of an answer schema from field specs and the fragments delivered to the
// model. bench_specs cycles through four kinds, 16 fields of each, and bench_fragments supplies
// the texts and links that go with them. Both are built once before timing and passed on
// unchanged, the fragments as a span over a vector that lives for the whole run.
std::vector<MappingFieldSpec> bench_specs() {
  std::vector<MappingFieldSpec> specs;
  for (int i = 0; i < 64; ++i) {
    MappingFieldSpec spec{.name = "field_" + std::to_string(i), .required = i % 4 == 0};
    switch (i % 4) {
      case 0:
        spec.kind = MappingFieldKind::Text;
        spec.source_bound = true;
        spec.max_length = 40;
        break;
      case 1:
        spec.kind = MappingFieldKind::Url;
        break;
      case 2:
        spec.kind = MappingFieldKind::Money;
        spec.currencies = {"EUR", "USD"};
        break;
      default:
        spec.kind = MappingFieldKind::TextList;
        spec.item_limit = 8;
        spec.max_item_length = 200;
        break;
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::vector<obs::ReadFragment> bench_fragments() {
  std::vector<obs::ReadFragment> fragments;
  for (std::uint16_t ref = 1; ref <= 500; ++ref) {
    // Decides both the content and the kind, so an address is never labelled as text.
    const bool link = ref % 5 == 0;
    fragments.push_back(
        obs::ReadFragment{.content = obs::WholeText{link ? "https://shop.example/item/" + std::to_string(ref)
                                                         : "Item text number " + std::to_string(ref)},
                          .complete = true,
                          .ref = ref,
                          .kind = link ? obs::FragmentKind::LinkDestination : obs::FragmentKind::Text});
  }
  return fragments;
}

void BM_ExtractionAnswerSchema(benchmark::State& state) {
  const std::vector<MappingFieldSpec> specs = bench_specs();
  const std::vector<obs::ReadFragment> fragments = bench_fragments();
  // The span owns nothing; the vector must outlive the loop and keep its size.
  const std::span<const obs::ReadFragment> delivered(fragments);
  for (auto _ : state) benchmark::DoNotOptimize(extraction_answer_schema(3, specs, delivered));
}
BENCHMARK(BM_ExtractionAnswerSchema)->Unit(benchmark::kMillisecond);

}  // namespace extraction_answer_schema_bench
