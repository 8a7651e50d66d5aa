// One full rendering of the caption controls group, the work done whenever hover, focus, availability, theme or DPI
// changes (position and opacity alone re-present the bitmap).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "nomvel/platform/win32/caption_paint.hpp"

namespace caption_paint_bench {

using namespace nomvel::platform::win32;

void BM_RenderCaptionControls(benchmark::State& state) {
  CaptionRenderInput input;
  input.dpi = static_cast<UINT>(state.range(0));
  input.hovered = CaptionButton::Close;
  input.focused = CaptionButton::Minimize;
  const CaptionMetrics metrics = caption_metrics(input.dpi);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(metrics.group_width * metrics.group_height));
  for (auto _ : state) {
    benchmark::DoNotOptimize(render_caption_controls(input, pixels));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_RenderCaptionControls)->Arg(96)->Arg(144)->Arg(192);

}  // namespace caption_paint_bench
