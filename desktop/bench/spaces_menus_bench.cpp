// The spaces menus and the tab menu as their popups build them, on the recording menu host: the application menu's
// Spaces submenu for 64 spaces (each a check item, the first nine with their keys, and a Move Tab to Space entry for
// each other space), and the full tab menu of a page with every entry offered and 64 spaces to move it to.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/desktop/application_menu.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/ipc/window_arguments.hpp"

namespace spaces_menus_bench {

using namespace nomvel;
using namespace nomvel::desktop;

WindowSpacesSnapshot sixty_four_spaces() {
  WindowSpacesSnapshot snapshot;
  for (int i = 0; i < 64; ++i) {
    std::string id = "01ARZ3NDEKTSV4RRFFQ69G5F" + std::string(1, static_cast<char>('A' + i / 26)) +
                     std::string(1, static_cast<char>('A' + i % 26));
    snapshot.spaces.push_back({std::move(id), "Space & work " + std::to_string(i)});
  }
  snapshot.active_space_id = snapshot.spaces[3].id;
  return snapshot;
}

void BM_SpacesSubmenuOf64Spaces(benchmark::State& state) {
  ProgramMenuHost host;
  const WindowSpacesSnapshot snapshot = sixty_four_spaces();
  const core::KeymapOverrides overrides{{"space.select.3", std::nullopt}};
  for (auto _ : state) {
    auto menu = build_spaces_submenu(host, overrides, snapshot);
    if (!menu) state.SkipWithError("the submenu did not build");
    benchmark::DoNotOptimize(menu);
  }
}
BENCHMARK(BM_SpacesSubmenuOf64Spaces);

void BM_FullTabMenu(benchmark::State& state) {
  ProgramMenuHost host;
  const WindowSpacesSnapshot snapshot = sixty_four_spaces();
  ipc::TabMenuContext context;
  context.page = context.can_split = context.others = context.below = context.muted = context.can_sleep = true;
  context.capture = "document-1";
  for (auto _ : state) {
    auto menu = build_tab_menu(host, context, snapshot);
    if (!menu) state.SkipWithError("the menu did not build");
    benchmark::DoNotOptimize(menu);
  }
}
BENCHMARK(BM_FullTabMenu);

}  // namespace spaces_menus_bench
