// A 1 MB viewport screenshot attached to a pending mapping whose body is 2 MB: the body parsed, the note and the
// data address appended, the body written again in byte order and the delivery digest taken. Each iteration also
// copies the pending mapping it consumes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/agentic/agent_protocol/mapping_requests.hpp"

namespace mapping_requests_bench {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;

ModelRoute bench_route() {
  auto offer =
      pricing_schedule_identity(WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"}, ServiceTier::Default, 0, "owner",
                                {.revision = 1, .minimum_input_tokens = 10, .maximum_input_tokens = 272'000},
                                {.input = 2, .cached_input = 1, .cache_write = 3, .output = 5});
  ModelRoute route = *open_model_route(*offer, 1'000, kTurnStreamLimits);
  route.route_mode = kImageDataAddressRoute;
  return route;
}

void BM_AttachMappingScreenshot(benchmark::State& state) {
  PendingMapping pending;
  pending.route = bench_route();
  pending.body = *build_mapper_request_responses(pending.route, "Find the prices.", std::string(2'000'000, 'e'),
                                                 std::nullopt, generic_answer_schema());
  auto evidence = std::make_shared<obs::BoundedRead>();
  evidence->fragments.push_back(obs::ReadFragment{.content = obs::WholeText{std::string(obs::kScreenshotFragmentText)},
                                                  .complete = true,
                                                  .ref = 1,
                                                  .kind = obs::FragmentKind::Screenshot});
  pending.evidence = evidence;
  pending.recorded.page.document_generation = 4;
  const MappingScreenshot screenshot{.document_generation = 4, .capture_key = 2, .png = std::string(1'000'000, 'p')};
  for (auto _ : state) {
    auto attached = attach_mapping_screenshot(pending, pending.recorded.page.observation, screenshot);
    benchmark::DoNotOptimize(attached);
  }
}
BENCHMARK(BM_AttachMappingScreenshot)->Unit(benchmark::kMillisecond);

}  // namespace mapping_requests_bench
