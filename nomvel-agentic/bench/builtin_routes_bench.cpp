// The built-in routes once their cells are filled (every call a read and an opening), the search route the lead
// builds afresh for each search, and the one-shot Responses body with a 32 KiB input: time, and heap allocations per
// run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/builtin_routes.hpp"
#include "nomvel/agentic/provider_transport/completion_body.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace builtin_routes_bench {

using namespace nomvel::agentic::provider_transport;
using nomvel::platform::allocations_on_this_thread;

void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocations"] =
      static_cast<double>(allocations_on_this_thread() - before) / static_cast<double>(state.iterations());
}

// The lead's search set-up asks this one: gpt-6-luna at low effort, 4,096 output tokens.
void BM_WarmRouteGetter(benchmark::State& state) {
  if (!builtin_route_gpt6_luna_effort(4'096, ReasoningEffort::Low)) state.SkipWithError("the cell did not build");
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) {
    auto route = builtin_route_gpt6_luna_effort(4'096, ReasoningEffort::Low);
    benchmark::DoNotOptimize(route);
  }
  count_allocations(state, before);
}
BENCHMARK(BM_WarmRouteGetter);

void BM_LeadSearchRouteBuiltPerCall(benchmark::State& state) {
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) {
    auto route = lead_model_route("gpt-4.1-mini", 4'096);
    if (!route) state.SkipWithError("the search route did not build");
    benchmark::DoNotOptimize(route);
  }
  count_allocations(state, before);
}
BENCHMARK(BM_LeadSearchRouteBuiltPerCall);

// 32 KiB of input: the person's text and, for the items form, the same bytes spread over 32 message items of 1 KiB.
void BM_ProviderCompletion32KiB(benchmark::State& state) {
  const bool as_items = state.range(0) == 1;
  state.SetLabel(as_items ? "32 items" : "one text");
  const auto route = builtin_route_gpt6_luna_effort(4'096, ReasoningEffort::Low);
  if (!route) state.SkipWithError("no route");
  const std::string text(32 * 1024, 'q');
  std::vector<ResponsesInputItem> items;
  if (as_items) {
    for (int i = 0; i < 32; ++i) {
      items.push_back({.kind = ResponsesInputKind::Message,
                       .role = ResponsesInputRole::User,
                       .content = {{"content", std::string(1024, static_cast<char>('a' + i % 26))}}});
    }
  }
  const std::string instructions(464, 'i');
  std::size_t body_bytes = 0;
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) {
    auto body = run_provider_completion(*route, instructions, as_items ? std::string_view() : text, items);
    if (!body) state.SkipWithError("the body was not built");
    std::string written = body ? body->dump() : std::string();
    body_bytes = written.size();
    benchmark::DoNotOptimize(written);
  }
  count_allocations(state, before);
  state.counters["body_kib"] = static_cast<double>(body_bytes) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body_bytes));
}
BENCHMARK(BM_ProviderCompletion32KiB)->Arg(0)->Arg(1);

}  // namespace builtin_routes_bench
