// One pass of the tab sleep controller over a full items table: 1,024 tabs in 8 spaces shown by 8 windows, 64 of
// them live with instants and memory reports, memory pressure low so that every rule of the pass runs. The engine
// takes nothing, so each pass looks at the same tabs again.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "../tests/shell/recording_favicon_cache.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/url/url.hpp"

namespace tab_sleep_bench {

using namespace nomvel;
using app::ShellState;
using core::Ulid;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

constexpr std::uint64_t kSpaces = 8;
constexpr std::uint64_t kTabsPerSpace = 128;
constexpr std::uint64_t kLiveEvery = 16;  // 64 live tabs in all

struct PassHooks : app::ShellViewHooks {
  app::FaviconCache& favicon_cache() override { return cache; }
  bool keep_awake(const ShellState&, ItemId) override { return false; }
  std::optional<ItemId> shown_work_pane_item(const ShellState&) override { return std::nullopt; }
  void sync_work_pane(ShellState&) override {}
  void create_shell_view(ShellState&, const core::CreateViewRequest&) override {}
  void drop_blocker_bookkeeping(ShellState&, ItemId) override {}
  void activate_item(ShellState&, ItemId) override {}
  std::uint8_t commit_shell_changes(ShellState&, const std::vector<core::CreateViewRequest>&) override { return 0; }
  std::optional<std::string> take_https_fallback(ShellState&, ItemId) override { return std::nullopt; }
  app::test_support::RecordingFaviconCache cache;
};

void build_state(ShellState& state) {
  const ProfileId profile(Ulid{1, 1});
  static_cast<void>(core::profiles_insert(state.tables.profiles, core::ProfileRecord{profile, "A"}));
  const auto page = *url::parse("https://site.test/page");
  const auto now = std::chrono::steady_clock::now();
  for (std::uint64_t s = 0; s < kSpaces; ++s) {
    const SpaceId space(Ulid{2, s});
    static_cast<void>(core::space_list_insert(state.tables.spaces, core::Space{space, profile, "S", {}}));
    for (std::uint64_t t = 0; t < kTabsPerSpace; ++t) {
      const ItemId id(Ulid{7, s * kTabsPerSpace + t});
      core::Tab tab;
      tab.view_open = t % kLiveEvery == 0;
      tab.url = page;
      static_cast<void>(core::items_insert(
          state.tables.items,
          core::Item{id, std::nullopt, core::ItemPlacement::in_space(space, core::ItemSection::Today), tab}));
      if (tab.view_open) {
        state.view_lifecycle.last_activated[id] = now - std::chrono::seconds(t);
        state.view_lifecycle.memory_use[id] = t << 20;
      }
    }
    auto& window = state.tables.windows.records[s + 1];
    window.profile = profile;
    window.active_space = space;
    window.active_item = ItemId(Ulid{7, s * kTabsPerSpace});
    window.number = s + 1;
    state.tables.windows.order.push_back(s + 1);
  }
  state.tables.focused_window = 1;
  app::recompute_effective_budgets(state.settings.view_lifecycle, app::kMemoryPressureLow);
}

void BM_ReconcileViews(benchmark::State& bench) {
  ShellState state;
  build_state(state);
  state.ports.engine = std::make_shared<app::EnginePort>();
  PassHooks hooks;
  for (auto _ : bench) {
    app::reconcile_views(state, hooks);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReconcileViews)->Unit(benchmark::kMicrosecond);

}  // namespace tab_sleep_bench
