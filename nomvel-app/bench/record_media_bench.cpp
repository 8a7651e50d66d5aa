// The pass over the Work's stored matrices that gives each pick of a new object the picture of its record: 12 picks
// against 20 stored comparison matrices of 32 subjects, every subject citing a record of its own.

#include <benchmark/benchmark.h>

#include <vector>

#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/work/evidence_objects.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace record_media_bench {

namespace cw = nomvel::core::work;
namespace ids = cw::ids;
using nomvel::app::work_lead::ParsedLeadObject;
using nomvel::app::work_lead::SourceRef;

void BM_AttachRecordMedia(benchmark::State& bench) {
  const auto profile = nomvel::core::ids::ProfileId::generate();
  const auto work = ids::WorkId::generate();
  // 32 reads, each cited by one subject of every matrix, four requests of five matrices each.
  std::vector<ids::WorkArtifactId> reads(32);
  for (auto& read : reads) read = ids::WorkArtifactId::generate();
  std::vector<cw::runtime::WorkExecutionFact> requests(4);
  for (auto& request : requests) {
    request.id = ids::WorkExecutionId::generate();
    for (int m = 0; m < 5; ++m) {
      cw::artifact::WorkArtifactV1 matrix;
      matrix.id = ids::WorkArtifactId::generate();
      matrix.attempt = ids::WorkAttemptId::generate();
      cw::WorkComparisonMatrixData data;
      for (std::uint16_t s = 0; s < 32; ++s) {
        cw::WorkSubject subject;
        subject.name = "Subject";
        cw::WorkRecordMediaRefV1 ref;
        ref.profile = profile;
        ref.work = work;
        ref.extraction = reads[s];
        ref.source = std::string(64, 'a');
        ref.digest = std::string(64, 'b');
        ref.width = 120;
        ref.height = 90;
        subject.record_media = ref;
        data.subjects.push_back(std::move(subject));
        std::vector<cw::WorkCell> row(4);
        row.back().evidence = {s};
        data.cells.push_back(std::move(row));
        matrix.evidence.push_back({reads[s], 1});
      }
      matrix.data = std::move(data);
      request.artifacts.push_back(std::move(matrix));
    }
  }
  ParsedLeadObject object;
  cw::WorkPicksData picks;
  for (std::uint16_t p = 0; p < 12; ++p) {
    cw::WorkPickV1 pick;
    pick.name = "Pick";
    pick.source = p;
    picks.items.push_back(std::move(pick));
    object.sources.push_back(SourceRef{reads[p * 2], 1});
  }
  object.data = std::move(picks);
  for (auto _ : bench) {
    nomvel::app::work_lead::attach_record_media(object, requests, profile, work);
    benchmark::DoNotOptimize(object);
  }
  bench.SetItemsProcessed(bench.iterations() * 12);
}
BENCHMARK(BM_AttachRecordMedia)->Unit(benchmark::kMicrosecond);

}  // namespace record_media_bench
