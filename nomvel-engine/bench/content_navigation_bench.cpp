#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/content_navigation.hpp"

namespace {

using namespace nomvel::engine;

// A view in mode 1 whose handler asks a Work block list of `domains` entries (every tenth with an exception that has
// ended) about an admitted URL that is not on it: the parse and re-serialisation, the read lock and the list walk of
// every navigation the view makes.
void BM_ContentNavigationBlockListLookup(benchmark::State& state) {
  ContentNavigationContext context;
  context.view_key = ViewKey{1, 1};
  context.page_state = std::make_shared<ContentPageState>();
  context.target = std::make_shared<ViewEventTarget>();
  context.target->flag = std::make_shared<std::atomic<bool>>(true);
  context.target->events = [](EngineEvent, std::optional<ViewLiveFlag>) {};
  context.block_list = std::make_shared<SharedWorkBlockList>();
  const auto domains = static_cast<int>(state.range(0));
  for (int i = 0; i < domains; ++i) {
    context.block_list->list.domains.push_back("blocked-" + std::to_string(i) + ".test");
    if (i % 10 == 0) context.block_list->list.exceptions.push_back({"blocked-" + std::to_string(i) + ".test", 1});
  }
  context.activity = nomvel::core::blocker::new_activity_cell();
  const std::string url = "HTTPS://www.Allowed-Site.test:443/a/b/../c?query=1#part";
  for (auto _ : state) benchmark::DoNotOptimize(handle_content_navigation(context, url));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContentNavigationBlockListLookup)->Arg(0)->Arg(10)->Arg(1000);

}  // namespace
