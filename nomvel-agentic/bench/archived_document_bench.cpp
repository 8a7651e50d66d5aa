// Checking and opening an archive of extracted values as large as its limits let it be: 128 sources, 256 values in
// rows of 64 fields, each value citing four sources.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/agent_work_artifact/archived_document.hpp"
#include "nomvel/core/work/check.hpp"

namespace archived_document_bench {

using namespace nomvel::agentic::agent_work_artifact;
namespace wires = nomvel::agentic::wires;

ArchivedDocument largest_document() {
  ArchivedDocument d;
  d.version = 3;
  d.id = {1};
  d.profile = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  d.schema = d.observation = d.generation = 1;
  for (std::uint16_t id = 1; id <= kMaxArchivedSources; ++id) {
    ArchivedSource s;
    s.observation = s.observation_generation = s.captured_millis = 1;
    s.id = id;
    s.origin = "https://a.example/";
    s.role = "paragraph";
    s.field = 2;
    s.context_generation = s.navigation_epoch = s.frame_generation = s.invocation = s.snapshot = 1;
    s.reference = id;
    s.content = wires::ArchivedSourceText{std::string(kMaxSourceTextTotal / kMaxArchivedSources, 's')};
    d.sources.push_back(std::move(s));
  }
  std::uint16_t next = 0;
  for (int r = 0; r < 4; ++r) {
    std::vector<ArchivedField> row;
    for (int f = 0; f < 64; ++f) {
      std::vector<std::uint16_t> cited;
      for (int k = 0; k < 4; ++k) cited.push_back(static_cast<std::uint16_t>(next++ % kMaxArchivedSources + 1));
      row.push_back({"field_" + std::to_string(f),
                     wires::ArchivedTextValue{std::string(kMaxArchivedValueBytes / kMaxArchivedValues, 'v'), cited}});
    }
    d.fields.push_back({"rows_" + std::to_string(r), wires::ArchivedRows{{std::move(row)}}});
  }
  return d;
}

void BM_CheckLargestArchive(benchmark::State& state) {
  const auto d = largest_document();
  if (check_archived_document(d)) state.SkipWithError("the document is refused");
  for (auto _ : state) benchmark::DoNotOptimize(check_archived_document(d));
  state.counters["json_bytes"] = static_cast<double>(write_archived_document(d)->size());
}
BENCHMARK(BM_CheckLargestArchive)->Unit(benchmark::kMicrosecond);

void BM_OpenLargestArchive(benchmark::State& state) {
  const auto d = largest_document();
  const auto json = *write_archived_document(d);
  const StoredArchiveRow row{d.key, d.id, d.profile, nomvel::core::work::sha256_digest(json), json.size()};
  if (!open_stored_archive(row, json).archive) state.SkipWithError("the archive does not open");
  for (auto _ : state) benchmark::DoNotOptimize(open_stored_archive(row, json));
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_OpenLargestArchive)->Unit(benchmark::kMicrosecond);

}  // namespace archived_document_bench
