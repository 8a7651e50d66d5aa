// A 1 MB viewport screenshot attached to a pending mapping whose body is 2 MB: the body parsed, the note and the
// data address appended, the body written again in byte order and the delivery digest taken. Each iteration also
// copies the pending mapping it consumes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/agentic/agent_protocol/mapping_requests.hpp"

namespace mapping_requests_bench {

namespace ap = nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;
using ap::MappingScreenshot;
using ap::ModelRoute;
using ap::PendingMapping;

ModelRoute bench_route() {
  auto offer = ap::pricing_schedule_identity(
      ap::WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"}, ap::ServiceTier::Default, 0, "owner",
      {.revision = 1, .minimum_input_tokens = 10, .maximum_input_tokens = 272'000},
      {.input = 2, .cached_input = 1, .cache_write = 3, .output = 5});
  ModelRoute route = *ap::open_model_route(*offer, 1'000, ap::kTurnStreamLimits);
  route.route_mode = ap::kImageDataAddressRoute;
  return route;
}

void BM_AttachMappingScreenshot(benchmark::State& state) {
  PendingMapping pending;
  pending.route = bench_route();
  pending.body = *ap::build_mapper_request_responses(pending.route, "Find the prices.", std::string(2'000'000, 'e'),
                                                     std::nullopt, ap::generic_answer_schema());
  auto evidence = std::make_shared<obs::BoundedRead>();
  evidence->fragments.push_back(obs::ReadFragment{.content = obs::WholeText{std::string(obs::kScreenshotFragmentText)},
                                                  .complete = true,
                                                  .ref = 1,
                                                  .kind = obs::FragmentKind::Screenshot});
  pending.evidence = evidence;
  pending.recorded.page.document_generation = 4;
  const MappingScreenshot screenshot{.document_generation = 4, .capture_key = 2, .png = std::string(1'000'000, 'p')};
  for (auto _ : state) {
    PendingMapping taken{.body = pending.body, .route = pending.route, .evidence = pending.evidence};
    taken.recorded = pending.recorded;
    auto attached = ap::attach_mapping_screenshot(std::move(taken), pending.recorded.page.observation, screenshot);
    benchmark::DoNotOptimize(attached);
  }
}
BENCHMARK(BM_AttachMappingScreenshot)->Unit(benchmark::kMillisecond);

}  // namespace mapping_requests_bench
