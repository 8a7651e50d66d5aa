// One change re-projected over a full items table: 1,024 tabs in 8 spaces shown by 8 windows, 64 of them live. A
// pass is the changed tab's projection and the focused window's layout, whose unchanged tabs keep their revisions.

#include <benchmark/benchmark.h>

#include <string>

#include "../tests/shell/recording_favicon_cache.hpp"
#include "bench_tables.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/url/url.hpp"

namespace {

using namespace nomvel;
using app::ShellState;
using core::Ulid;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

using bench_tables::kLiveEvery;

void build_state(ShellState& state, app::test_support::RecordingFaviconCache& cache) {
  bench_tables::fill(state);
  const ProfileId profile = bench_tables::kProfile;
  cache.focused_profile = profile;
  cache.cache(profile, "https://site.test");
}

void BM_ProjectAfterOneChange(benchmark::State& bench) {
  ShellState state;
  app::test_support::RecordingFaviconCache cache;
  build_state(state, cache);
  // One projection of everything runs before the timing starts, so the loop measures the cost of a
  // change and not the first pass over a full table.
  app::project_shell_views(state, cache);
  const ItemId changed(Ulid{7, 5});
  // The cast lets the loop write the title in place, past any function of the items table, which
  // is why the loop calls project_tab_view itself. The pointer is fetched once, so it relies on
  // the tables holding this tab and on no pass moving or erasing its record.
  auto* item = const_cast<core::Item*>(core::items_get(state.tables.items, changed));
  std::uint64_t round = 0;
  for (auto _ : bench) {
    // The growing counter gives a new title each pass ("Title 1", "Title 2"), so the projection
    // never meets the text it saw last.
    std::get<core::Tab>(item->kind).title = "Title " + std::to_string(++round);
    app::project_tab_view(state, cache, changed);
    app::project_shell_views(state, cache);
    // The cache records its lookups; emptying the record each pass keeps it from growing with the
    // number of iterations.
    cache.lookups.clear();
  }
}

BENCHMARK(BM_ProjectAfterOneChange)->Unit(benchmark::kMicrosecond);

struct AcceptingDesktop : app::DesktopHostPort {
  bool place_window_chrome(std::uint64_t, const core::SplitRect&, bool, bool) override { return true; }
};
struct QueuingEngine : app::EnginePort {
  std::uint8_t apply_content_layout(std::uint64_t, const std::vector<core::SplitPane>&,
                                    const std::optional<core::SplitRect>&,
                                    const std::optional<core::SplitTree>&) override {
    return app::kEngineQueued;
  }
};

// Commits as the shell does: the layout pass, the activated tab's projection and the window's projections.
struct CommittingModel : bench_tables::IdleModel {
  explicit CommittingModel(app::FaviconCache& cache) : cache(cache) {}
  bool item_fits_scope(const ShellState&, ItemId) override { return true; }
  std::uint8_t commit_shell_changes(ShellState& state) override {
    static_cast<void>(app::project_window_layout(state));
    // The item stays set after a commit, so a later commit without a new activation would project
    // the same tab again.
    if (activated) app::project_tab_view(state, cache, *activated);
    app::project_shell_views(state, cache);
    return app::kNativeQueued;
  }
  // Needs a focused window that is in the table: at() throws for a missing record. The item is
  // also remembered, because the commit reads it to choose the one tab to project.
  void activate_item(ShellState& state, ItemId item) override {
    state.tables.windows.records.at(*state.tables.focused_window).active_item = item;
    activated = item;
  }

  // Held by reference, so the cache must outlive the model; the benchmark declares it first for
  // that.
  app::FaviconCache& cache;
  std::optional<ItemId> activated;
};

void BM_ActivateTabCommit(benchmark::State& bench) {
  ShellState state;
  app::test_support::RecordingFaviconCache cache;
  build_state(state, cache);
  for (auto& [number, window] : state.tables.windows.records) {
    window.width = 1280;
    window.height = 800;
  }
  state.ports.desktop_host = std::make_shared<AcceptingDesktop>();
  state.ports.engine = std::make_shared<QueuingEngine>();
  CommittingModel model(cache);
  // Two tabs take turns so that each pass changes the active item. The counter is raised before
  // the remainder is taken, so round 1 activates the second tab and round 2 the first.
  const ItemId tabs[] = {ItemId(Ulid{7, 0}), ItemId(Ulid{7, kLiveEvery})};
  std::size_t round = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(app::activate_tab(state, model, tabs[++round % 2]));
    cache.lookups.clear();
  }
}

BENCHMARK(BM_ActivateTabCommit)->Unit(benchmark::kMicrosecond);

}  // namespace
