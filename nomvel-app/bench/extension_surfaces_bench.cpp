// A synchronisation of one running profile's browser surface that finds nothing changed: 1,024 tabs over 24 spaces,
// 8 of them shown by windows. A pass walks every space's sections, rebuilds the tabs and windows and compares them
// with the published surface, without publishing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../tests/shell/tab_lifecycle_stand_in.hpp"
#include "bench_tables.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/extension_surface.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/extension_surfaces.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/url/url.hpp"

namespace {

using namespace nomvel;
using core::Ulid;
using core::ids::ProfileId;

// 1,024 tabs over 24 spaces don't divide evenly: the first 16 spaces get 43 tabs and the other 8
// get 42.
constexpr std::uint64_t kSurfaceSpaces = 24;
constexpr std::uint64_t kSurfaceTabs = 1'024;
constexpr std::uint64_t kSurfaceWindows = 8;
const ProfileId kSurfaceProfile(Ulid{1, 1});

// Counts the publications and answers that each was queued, so the benchmark can tell a pass that
// published from one that found nothing new.
struct CountingEngine : app::EnginePort {
  std::uint8_t publish_extension_surface(const app::ExtensionSurfacePublication&) override {
    ++published;
    return app::kEngineQueued;
  }
  int published = 0;
};

// Reports no profile as being deleted.
struct QuietHooks : app::ExtensionRuntimeHooks {
  bool profile_being_deleted(const app::ShellState&, ProfileId) override { return false; }
  bool sync_extension_surfaces(app::ShellState&) override { return false; }
  void announce_extension_actions(app::ShellState&, ProfileId) override {}
};

// Fills empty tables with the profile, its spaces, tabs and windows, then marks the profile as
// running.
void fill_surface_tables(app::ShellState& state) {
  static_cast<void>(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kSurfaceProfile, "A"}));
  for (std::uint64_t s = 0; s < kSurfaceSpaces; ++s) {
    static_cast<void>(core::space_list_insert(state.tables.spaces,
                                              core::Space{core::ids::SpaceId(Ulid{2, s}), kSurfaceProfile, "S", {}}));
  }
  for (std::uint64_t t = 0; t < kSurfaceTabs; ++t) {
    core::Tab tab;
    tab.url = url::parse("https://site" + std::to_string(t) + ".test/page");
    tab.title = "Page " + std::to_string(t);
    // Deals the tabs out in turn, so neighbours in id order lie in different spaces.
    const core::ids::SpaceId space(Ulid{2, t % kSurfaceSpaces});
    // As 24 is a multiple of 8, the pinned tabs all fall in spaces 0, 8 and 16, and those spaces
    // hold nothing else.
    const auto section = t % 8 == 0 ? core::ItemSection::Pinned : core::ItemSection::Today;
    static_cast<void>(core::items_insert(
        state.tables.items,
        core::Item{core::ids::ItemId(Ulid{7, t}), std::nullopt, core::ItemPlacement::in_space(space, section), tab}));
  }
  for (std::uint64_t w = 1; w <= kSurfaceWindows; ++w) {
    auto& window = state.tables.windows.records[w];
    window.profile = kSurfaceProfile;
    // Window w shows space w - 1, and tab w - 1 was dealt to that same space, so the active item
    // belongs to the active space. Spaces 8 to 23 have no window.
    window.active_space = core::ids::SpaceId(Ulid{2, w - 1});
    window.active_item = core::ids::ItemId(Ulid{7, w - 1});
    window.number = w;
    state.tables.windows.order.push_back(w);
  }
  state.tables.focused_window = 1;
  static_cast<void>(core::extensions::add_active_extension_profile(state.extension_runtimes.running, kSurfaceProfile));
}

// Times only passes that follow a first publication with the tables left untouched.
void BM_SyncUnchangedSurface(benchmark::State& bench) {
  app::ShellState state;
  auto engine = std::make_shared<CountingEngine>();
  // The state shares the engine with this function, which keeps its own pointer to read the count.
  state.ports.engine = engine;
  fill_surface_tables(state);
  bench_tables::IdleModel model;
  app::test_support::TabLifecycleStandIn life_hooks;
  app::TabLifecycle life{model, life_hooks};
  QuietHooks hooks;
  // Publishes the surface that later passes compare with; it runs before the loop so its cost
  // isn't timed.
  static_cast<void>(app::sync_extension_surfaces(state, hooks, life));
  if (engine->published != 1) bench.SkipWithError("the first pass did not publish");
  for (auto _ : bench) {
    auto result = app::sync_extension_surfaces(state, hooks, life);
    benchmark::DoNotOptimize(result);
  }
  // The count must still be 1 after all the timed passes, or the figure would include publishing.
  if (engine->published != 1) bench.SkipWithError("an unchanged surface was published again");
}

BENCHMARK(BM_SyncUnchangedSurface)->Unit(benchmark::kMicrosecond);

}  // namespace
