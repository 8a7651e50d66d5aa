// The document of a read with 64 columns (the most a schema holds): 32 copied values and 32 extracted ones that
// replace or join them, each citing three sources with one repeat.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/provider_transport/decision/results.hpp"

namespace decision_results_bench {

namespace transport = nomvel::agentic::provider_transport;
namespace obs = nomvel::agentic::observation;

void BM_WriteReadResultDocumentOf64Fields(benchmark::State& state) {
  transport::ReadResult read;
  read.schema = 42;
  transport::PendingExtraction pending;
  pending.read_id = 9;
  for (int i = 0; i < 64; ++i)
    pending.citation_keys.emplace("@r" + std::to_string(i + 1), "@r" + std::to_string(i + 1));
  transport::ReadExtractionOutput output;
  output.read_id = 9;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "column_" + std::to_string(i);
    read.columns.push_back(name);
    pending.schema.fields.push_back(obs::SchemaField{name, obs::TextKind{400}});
    const std::string a = "@r" + std::to_string(i % 64 + 1);
    const std::string b = "@r" + std::to_string((i + 7) % 64 + 1);
    if (i % 2 == 0) {
      read.captured[name] = {{"k", "text"}, {"sources", {a, b, a}}, {"value", std::string(60, 'v')}};
    } else {
      output.values.push_back({name, std::string(60, 'x'), {a, b, a}});
    }
  }
  read.pending = std::move(pending);
  for (auto _ : state) benchmark::DoNotOptimize(transport::write_read_result_document(read, &output));
}
BENCHMARK(BM_WriteReadResultDocumentOf64Fields);

}  // namespace decision_results_bench
