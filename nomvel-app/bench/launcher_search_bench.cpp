// One keystroke of the launcher's search over a full window: 1,024 open tabs in the focused window's space, each
// scored against the text and ordered by recent use, one web search, the offered commands and the merge rules; then
// a provider's answer of 6 results merged into it and the list assembled again.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/launcher_search.hpp"
#include "nomvel/app/shell/raster_cache.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/url/url.hpp"

namespace launcher_search_bench {

using namespace nomvel;

const core::ids::ProfileId kProfile(core::Ulid{1, 1});
const core::ids::SpaceId kSpace(core::Ulid{2, 1});
constexpr std::uint64_t kTabs = core::kMaxItems;

struct FullWindow {
  FullWindow() {
    static_cast<void>(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfile, "A"}));
    static_cast<void>(core::space_list_insert(state.tables.spaces, core::Space{kSpace, kProfile, "S", {}}));
    for (std::uint64_t n = 0; n < kTabs; ++n) {
      core::Tab tab;
      tab.title = "Page about topic " + std::to_string(n);
      tab.url = *url::parse("https://s" + std::to_string(n) + ".test/page");
      tab.last_active_ms = 1'000 + n * 7 % kTabs;
      static_cast<void>(core::items_insert(
          state.tables.items, core::Item{core::ids::ItemId(core::Ulid{7, n}), std::nullopt,
                                         core::ItemPlacement::in_space(kSpace, core::ItemSection::Today), tab}));
    }
    auto& window = state.tables.windows.records[1];
    window.profile = kProfile;
    window.active_space = kSpace;
    window.number = 1;
    state.tables.windows.order.push_back(1);
    state.tables.focused_window = 1;
    state.ports.store = std::make_shared<app::AppStorePort>();
    context = {"1", "launcher-session", "r1", kProfile.to_string(), kSpace.to_string()};
    for (int n = 0; n < 6; ++n) {
      answer.push_back({"suggestion", "topic " + std::to_string(n), "", std::nullopt,
                        ipc::search_action::OpenUrl{"https://search.test/?q=topic+" + std::to_string(n)}});
    }
  }
  app::ShellState state;
  app::ShellRasterHost host{state};
  app::RasterCache cache{host};
  ipc::SearchContext context;
  std::vector<ipc::SearchResult> answer;
};

void BM_KeystrokeOverAThousandTabs(benchmark::State& bench) {
  FullWindow full;
  const std::string texts[] = {"topic 1", "topic 12", "topic 123", "topic 1023"};
  std::size_t turn = 0;
  for (auto _ : bench) {
    app::start_search(full.state, full.cache, full.context, texts[turn++ % 4]);
    app::merge_search_answer(full.state, full.cache, full.context, "r1", full.answer);
    benchmark::DoNotOptimize(full.state.launcher_search.current->computed.results.size());
  }
}
BENCHMARK(BM_KeystrokeOverAThousandTabs)->Unit(benchmark::kMicrosecond);

}  // namespace launcher_search_bench
