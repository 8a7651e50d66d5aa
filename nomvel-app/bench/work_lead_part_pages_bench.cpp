#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/app/work_lead/parts.hpp"

namespace {

namespace part_pages_bench_lead = nomvel::app::work_lead;

// A full brief of 1,200 characters naming 20 addresses, most on other sites or bare homes, so that every word is cut,
// parsed and compared.
part_pages_bench_lead::PartRequest part_pages_bench_request() {
  part_pages_bench_lead::PartRequest request;
  request.title = "Stays";
  request.goal = "read the listings the person named";
  request.site = "shop.example";
  for (int i = 0; i < 20; ++i) {
    request.brief += (i % 3 == 0 ? "https://shop.example/room/" : "https://other" + std::to_string(i) + ".example/a/") +
                     std::to_string(i) + ", then ";
  }
  while (request.brief.size() < 1'200) request.brief += "words ";
  request.brief.resize(1'200);
  return request;
}

void BM_PagesNamedForPart(benchmark::State& state) {
  const part_pages_bench_lead::PartRequest request = part_pages_bench_request();
  for (auto _ : state) {
    auto pages = part_pages_bench_lead::pages_named_for_part("", request, true);
    benchmark::DoNotOptimize(pages);
  }
}
BENCHMARK(BM_PagesNamedForPart)->Unit(benchmark::kMicrosecond);

}  // namespace
