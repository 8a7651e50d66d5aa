// Building the native menus as their popups do, on the recording menu host: the whole application menu (the
// command rows collected once, nine submenus) and the sidebar menu with 24 extension rows, each with its icon.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "nomvel/core/site_icons.hpp"
#include "nomvel/desktop/application_menu.hpp"
#include "nomvel/desktop/menu_commands.hpp"

namespace native_menus_bench {

using namespace nomvel;
using namespace nomvel::desktop;

void BM_BuildApplicationMenu(benchmark::State& state) {
  ProgramMenuHost host;
  WindowSpacesSnapshot spaces;
  for (int i = 0; i < 5; ++i) spaces.spaces.push_back({"S" + std::to_string(i), "Space " + std::to_string(i)});
  spaces.active_space_id = "S0";
  const ApplicationMenuWindow window{spaces, WindowMode::Regular, 1, nullptr};
  for (auto _ : state) {
    auto menu = build_application_menu(host, {{"tab.new", "CmdOrCtrl+Shift+Y"}}, window);
    if (!menu) state.SkipWithError("the menu did not build");
    benchmark::DoNotOptimize(menu);
  }
}
BENCHMARK(BM_BuildApplicationMenu);

void BM_BuildSidebarMenuWith24Icons(benchmark::State& state) {
  ProgramMenuHost host;
  std::uint8_t pixels[core::kIconPixelBytes];
  for (std::size_t i = 0; i < sizeof pixels; ++i) pixels[i] = static_cast<std::uint8_t>(i * 13);
  const auto icon = core::encode_icon_pixels_base64(pixels);
  core::work::commands::SidebarMenuPopupArguments menu;
  menu.site_protected = true;
  menu.can_clear_data = true;
  menu.manage_extensions = true;
  for (int i = 0; i < 24; ++i) {
    menu.extensions.push_back({"extension-" + std::to_string(i), "Extension & " + std::to_string(i), icon, true});
  }
  for (auto _ : state) {
    auto built = build_sidebar_menu(host, {}, menu);
    if (!built || built->at(8).icon.empty()) state.SkipWithError("the menu did not build with its icons");
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_BuildSidebarMenuWith24Icons);

}  // namespace native_menus_bench
