// The model-facing text blocks at their sizes' edges: the read-out table of a read holding the most items it may
// hold in its lines, rendered with a limit just above its own length, and the extraction request of a schema with the
// most top-level fields it may have.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/extraction_request.hpp"
#include "nomvel/agentic/agent_protocol/read_out.hpp"
#include "nomvel/url/url.hpp"

namespace text_blocks_bench {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;
namespace wires = nomvel::agentic::wires;

ReadOutInput read_of(std::size_t count) {
  ReadOutInput read{
      .items = {},
      .frames = {ReadOutFrame{.identity = {.frame_number = 1, .origin = *nomvel::url::parse("https://a.example/")},
                              .document_epoch = 3,
                              .invocation = 11,
                              .snapshot = 12}},
      .observation_generation = 7,
      .captured_at_ms = 1000};
  read.items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    read.items.push_back(ReadOutItem{.number = static_cast<std::uint16_t>(i + 1),
                                     .node_ref = static_cast<std::uint16_t>(i % 512 + 1),
                                     .role = obs::SemanticRole::Paragraph,
                                     .content = wires::ArchivedSourceText{"item text " + std::to_string(i)}});
  }
  read.declared_items = static_cast<std::uint16_t>(count);
  return read;
}

// The header, the column line and the frame line leave 65,532 of the 65,535 lines a block may have to the rows.
void BM_RenderReadOutNearItsLimit(benchmark::State& state) {
  const ReadOutInput read = read_of(65'532);
  const auto whole = render_read_out(read, 0xFFFF'FFFF);
  if (!whole) {
    state.SkipWithError("the read-out was refused");
    return;
  }
  const std::uint32_t limit = whole->length + 16;
  for (auto _ : state) benchmark::DoNotOptimize(render_read_out(read, limit));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * whole->length);
}
BENCHMARK(BM_RenderReadOutNearItsLimit)->Unit(benchmark::kMillisecond);

void BM_WriteEvidenceSectionOf255Fields(benchmark::State& state) {
  obs::ExtractionSchema schema{.fields = {}, .schema_id = 42};
  for (int i = 0; i < 255; ++i) {
    schema.fields.push_back(
        obs::SchemaField{.name = "field_" + std::to_string(i), .kind = obs::TextKind{.max_bytes = 512}});
  }
  ExtractionEvidence evidence{.schema = 42, .read_flags = obs::schema_read_flags(schema), .read = read_of(64)};
  for (auto _ : state) benchmark::DoNotOptimize(write_evidence_section(schema, evidence));
}
BENCHMARK(BM_WriteEvidenceSectionOf255Fields)->Unit(benchmark::kMicrosecond);

}  // namespace text_blocks_bench
