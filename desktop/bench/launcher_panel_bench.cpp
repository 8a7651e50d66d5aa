// The launcher panel's hot paths: placing the panel on the pointer's monitor with its layout key (the launcher and a
// full switcher over three monitors), reading a preview picture's address, and one read of the Ctrl key on the X
// server, which the switcher's key watch does every 8 ms while a keyboard session is open.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/desktop/panel_owner.hpp"
#include "nomvel/desktop/tab_previews.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace launcher_panel_bench {

using namespace nomvel;
using namespace nomvel::desktop;
namespace win32 = nomvel::platform::win32;

void BM_PlacePanelWithLayoutKey(benchmark::State& state) {
  const std::vector<win32::NativeMonitor> monitors = {
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true},
      {{1920, 0, 3840, 1440}, {1920, 0, 3840, 1400}, false},
      {{-1280, 0, 0, 720}, {-1280, 0, 0, 720}, false},
  };
  const std::optional<std::size_t> switcher = state.range(0) ? std::optional<std::size_t>(12) : std::nullopt;
  for (auto _ : state) {
    const auto monitor = choose_panel_monitor(monitors, win32::POINT{2000, 500}, std::size_t{0});
    const auto placed = monitor ? compute_panel_placement(monitors[*monitor].bounds, 1.5, 250, switcher) : std::nullopt;
    if (!placed) state.SkipWithError("nothing was placed");
    const PanelLayoutKey key = panel_layout_key(switcher, placed ? placed->columns : 0);
    benchmark::DoNotOptimize(placed);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PlacePanelWithLayoutKey)->Arg(0)->Arg(1)->ArgName("switcher");

void BM_ReadTabPreviewAddress(benchmark::State& state) {
  const std::string tab = core::ids::ItemId(core::Ulid{0x0123, 0x4567}).to_string();
  const platform::host::SchemeRequest request{
      "panel", "http://nomvel-preview.localhost/18446744073709551615/" + tab + "?v=18446744073709551615", "GET"};
  for (auto _ : state) {
    const auto read = read_tab_preview_request(request);
    if (!read) state.SkipWithError("the address was refused");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadTabPreviewAddress);

// Needs an X server (DISPLAY); skipped without one.
void BM_ReadControlKeyOnTheXServer(benchmark::State& state) {
  auto loop = platform::PollLoop::create();
  auto display = loop ? win32::X11Display::open(**loop) : std::unexpected(std::string("no loop"));
  if (!display) {
    state.SkipWithError(("no X server: " + display.error()).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*display)->control_held());
}
BENCHMARK(BM_ReadControlKeyOnTheXServer);

}  // namespace launcher_panel_bench
