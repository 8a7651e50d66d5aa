#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "nomvel/core/split_tree.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace {

using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;

// A controller that answers its parent and accepts everything else.
class QuietController final : public wv2::Controller {
 public:
  explicit QuietController(w32::HWND parent) : parent_(parent) {}
  wv2::Result<std::shared_ptr<wv2::WebView>> get_CoreWebView2() override { return std::unexpected(wv2::E_NOTIMPL); }
  wv2::Result<bool> get_IsVisible() override { return false; }
  wv2::Hr put_IsVisible(bool) override { return wv2::S_OK; }
  wv2::Result<w32::RECT> get_Bounds() override { return w32::RECT{}; }
  wv2::Hr put_Bounds(w32::RECT) override { return wv2::S_OK; }
  wv2::Result<w32::HWND> get_ParentWindow() override { return parent_; }
  wv2::Hr put_ParentWindow(w32::HWND) override { return wv2::S_OK; }
  wv2::Hr NotifyParentWindowPositionChanged() override { return wv2::S_OK; }
  wv2::Hr MoveFocus(wv2::MoveFocusReason) override { return wv2::S_OK; }
  wv2::Result<double> get_ZoomFactor() override { return 1.0; }
  wv2::Hr put_ZoomFactor(double) override { return wv2::S_OK; }
  wv2::Result<wv2::EventToken> add_ZoomFactorChanged(wv2::EventHandler<wv2::Controller, wv2::EmptyEventArgs>) override {
    return wv2::EventToken{1};
  }
  wv2::Hr remove_ZoomFactorChanged(wv2::EventToken) override { return wv2::S_OK; }
  wv2::Result<wv2::EventToken> add_AcceleratorKeyPressed(
      wv2::EventHandler<wv2::Controller, wv2::AcceleratorKeyPressedEventArgs>) override {
    return wv2::EventToken{1};
  }
  wv2::Hr remove_AcceleratorKeyPressed(wv2::EventToken) override { return wv2::S_OK; }
  wv2::Hr Close() override { return wv2::S_OK; }
  wv2::Result<wv2::Controller2*> as_Controller2() override { return std::unexpected(wv2::E_NOINTERFACE); }
  wv2::Result<wv2::Controller4*> as_Controller4() override { return std::unexpected(wv2::E_NOINTERFACE); }

 private:
  w32::HWND parent_;
};

// Takes each step and drops it: the pass's own cost, without the window calls of the application.
class DroppingApplier final : public PlacementApplier {
 public:
  void apply_placement_step(const StageRef&, PlacementStep step) override { benchmark::DoNotOptimize(step); }
  void hide_views_now(const StageRef&, std::vector<ViewKey>) override {}
};

w32::LRESULT bench_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return stage_windows().system().DefWindowProcW(window, message, wparam, lparam);
}

nomvel::core::SplitTree balanced(const std::vector<ViewKey>& views, std::size_t first, std::size_t count, bool axis) {
  if (count == 1) {
    return nomvel::core::SplitTree::leaf(nomvel::core::ids::ItemId(nomvel::core::Ulid{views[first].high, views[first].low}));
  }
  const std::size_t half = count / 2;
  return *nomvel::core::SplitTree::branch(axis ? nomvel::core::SplitAxis::Stacked : nomvel::core::SplitAxis::SideBySide,
                                          0.5, balanced(views, first, half, !axis),
                                          balanced(views, first + half, count - half, !axis));
}

// A stage of a 1600x1000 browser window on the fake display, with `count` presentable views placed and presented on
// it; the placement steps go to the dropping applier.
struct BenchStage {
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};
  StageWindows calls{windows};
  StageWindowsBinding bind_calls{calls};
  DroppingApplier applier;
  PlacementApplierBinding bind_applier{applier};
  StageMap stages;
  StageRef stage;
  std::vector<ViewKey> views;

  explicit BenchStage(std::uint64_t count) {
    windows.RegisterClassW(w32::WNDCLASSW{bench_window_proc, u"BenchWindow"});
    const w32::HWND stage_window =
        windows.CreateWindowExW(0, u"BenchWindow", u"", w32::WS_VISIBLE, 0, 0, 1600, 1000, w32::kNoWindow);
    stage = stage_for_window(stages, stage_window, true, {});
    for (std::uint64_t i = 0; i < count; ++i) {
      const ViewKey view{9, i + 1};
      views.push_back(view);
      const w32::HWND view_window =
          windows.CreateWindowExW(0, u"BenchWindow", u"", w32::WS_CHILD, 0, 0, 10, 10, stage_window);
      auto shared = std::make_shared<ViewSharedState>();
      (void)shared->with([](ViewSharedFlags& f) { f.presentable = true; });
      place_view_on_stage(stage, view, std::make_shared<QuietController>(view_window), nullptr, shared);
      present_view_on_stage(stage, view);
    }
  }
};

// One layout pass over 16 dirty views of a 4-level split, each deriving a full step (force refresh).
void BM_LayOutStage16Views(benchmark::State& state) {
  BenchStage bench(16);
  const StageRef& stage = bench.stage;
  const std::vector<ViewKey>& views = bench.views;
  apply_window_content_layout(stage, WindowContentLayout{balanced(views, 0, views.size(), false),
                                                         StageFrame{0, 40, 1600, 960}});
  for (auto _ : state) {
    {
      auto s = stage->try_borrow_mut();
      s->layout_timer_pending = true;  // the pass runs by hand, without the timer
      for (const ViewKey& view : views) {
        s->dirty.insert(view);
        s->force_refresh.insert(view);
      }
    }
    lay_out_stage(stage);
  }
}
BENCHMARK(BM_LayOutStage16Views)->Unit(benchmark::kMicrosecond);

// A window's content layout of two side-by-side leaves on a stage holding 64 views, the pair and the frame changing
// each time (the frame moved sideways with its animation, so that every other layout records a slide), with the
// layout pass that follows: the 62 views left out are hidden, the two leaves placed.
void BM_ApplyContentLayoutTwoLeaves64Views(benchmark::State& state) {
  BenchStage bench(64);
  const std::vector<ViewKey>& views = bench.views;
  const StageFrame frames[] = {StageFrame{0, 40, 1600, 960}, StageFrame{240, 40, 1360, 960}};
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t first = (turn * 2) % views.size();
    bench.stage->try_borrow_mut()->animation_request = AnimationRequest::Animate;
    const bool applied = apply_window_content_layout(
        bench.stage, WindowContentLayout{balanced(views, first, 2, false), frames[turn % 2]});
    benchmark::DoNotOptimize(applied);
    bench.stage->try_borrow_mut()->layout_timer_pending = true;
    lay_out_stage(bench.stage);
    ++turn;
  }
}
BENCHMARK(BM_ApplyContentLayoutTwoLeaves64Views)->Unit(benchmark::kMicrosecond);

void BM_IndicatorCoverage1000x600(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(indicator_coverage(1000, 600, 1.0, false, true));
}
BENCHMARK(BM_IndicatorCoverage1000x600)->Unit(benchmark::kMicrosecond);

}  // namespace
