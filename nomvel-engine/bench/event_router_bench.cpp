#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "nomvel/engine/event_router.hpp"

namespace {

using namespace nomvel::engine;

constexpr nomvel::core::Ulid kView{1, 1};
constexpr nomvel::core::Ulid kProfile{2, 1};

// One router for every benchmark thread: a registered view whose title events pass the view check and reach a
// desktop sink that only counts them.
struct SharedRouter {
  SharedCallerSink sink = new_caller_sink();
  SharedViewRegistry registry = new_view_registry();
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> emitted{0};
  EngineEventSink route;
  ViewLiveFlag flag;

  SharedRouter() {
    flag = *register_view(registry->state, key_of(kView), key_of(kProfile));
    route = new_engine_event_router([this](EngineEvent) { delivered.fetch_add(1, std::memory_order_relaxed); },
                                    sink, registry);
  }
};

SharedRouter& shared_router() {
  static SharedRouter router;
  return router;
}

// Each thread delivers title events; every 1,000th event of all threads together first takes the exclusive turn,
// which waits for the deliveries in progress and holds back new ones until it is released.
void BM_RouterDelivery(benchmark::State& state) {
  auto& router = shared_router();
  nomvel::engine::ViewReport report;
  report.view = nomvel::core::ids::ItemId(kView);
  for (auto _ : state) {
    if (router.emitted.fetch_add(1, std::memory_order_relaxed) % 1'000 == 999) {
      auto turn = enter_sink_delivery(router.sink);
      benchmark::DoNotOptimize(turn.has_value());
    }
    router.route(EngineEvent::of<EngineEventKind::TitleChanged>(report), router.flag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterDelivery)->Threads(4)->UseRealTime();

}  // namespace
