/*
 * Builds a complete stage on a fake window system, so that a test can drive it step by step and
 * see what it did. StageThread owns the pieces and binds them: window calls the engine makes go
 * through RecordingWindows, which notes them, fails where told to and otherwise forwards them.
 * Layout passes end in RecordingApplier, which keeps the steps and writes them back into the
 * stage, so the next pass sees them as applied. StageThread::place puts a TestController into a
 * child window of the stage window and places it, and the small tree helpers at the end build
 * layouts from the same keys.
 */
#pragma once
// The stage's UI thread in the tests: the window system on a manual loop and clock with the fake display, the
// stage's calls recorded with faults to inject and a hook that runs engine code inside a call, a recording placement
// applier, and a controller whose view window is a real child window of the stage window.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace stage_rig {

namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;
using namespace nomvel::engine;

// The stage's calls on the real window system, recorded, with faults to inject.
class RecordingWindows final : public StageWindows {
 public:
  using StageWindows::StageWindows;

  // No value leaves the window system's own answer in force. Zero is a real override and differs
  // from none, which lets a test try a DPI of 0.
  std::optional<w32::UINT> dpi;
  std::optional<bool> dark;  // none: the attribute cannot be read
  bool fail_set_timer = false;
  bool fail_create = false;
  // Holds the attempts that were made to fail as well, because SetTimer records before it looks at
  // fail_set_timer.
  std::vector<w32::UINT> timer_elapses;
  std::vector<w32::HWND> destroyed;
  std::vector<w32::HWND> created;
  // The pixels are copied because the span passed to UpdateLayeredWindow is only good for the
  // duration of that call.
  struct Layered {
    w32::POINT position;
    w32::POINT size;
    std::vector<std::uint8_t> pixels;
  };
  std::vector<Layered> layered;
  // Holds the region's shape and not its handle, since Windows takes ownership of the handle once
  // SetWindowRgn succeeds.
  struct RegionSet {
    w32::HWND window;
    w32::Region region;
  };
  std::vector<RegionSet> regions;
  std::function<void(w32::HWND, int)> on_show;  // runs inside ShowWindow
  // Placement and fullscreen covers.
  std::vector<std::string>* log = nullptr;           // the calls in order, when set
  std::function<void(w32::HWND)> on_set_window_pos;  // runs inside SetWindowPos
  std::function<void(w32::HWND)> on_set_window_rgn;  // runs inside SetWindowRgn
  // A countdown: set to 2, the next two SetWindowPos calls return FALSE and the third goes
  // through.
  int set_window_pos_failures = 0;                   // the next calls fail
  bool fail_set_window_rgn = false;
  bool fail_layered_attributes = false;
  bool fail_subclass = false;
  bool fail_window_rect = false;
  std::optional<bool> animation = true;  // none: the setting cannot be read
  std::vector<std::uint8_t> alphas;
  std::vector<w32::HWND> focus_set;

  w32::UINT_PTR SetTimer(w32::HWND window, w32::UINT_PTR id, w32::UINT elapse, w32::TIMERPROC proc) override {
    timer_elapses.push_back(elapse);
    // Zero is how SetTimer reports failure. No timer is created on the loop in that case.
    if (fail_set_timer) return 0;
    return StageWindows::SetTimer(window, id, elapse, proc);
  }
  w32::UINT GetDpiForWindow(w32::HWND window) override {
    return dpi ? *dpi : StageWindows::GetDpiForWindow(window);
  }
  w32::BOOL ShowWindow(w32::HWND window, int command) override {
    // Any command other than SW_HIDE is logged as SW_SHOWNA, so the text tells hiding from showing
    // and not one show command from another.
    if (log) log->push_back(command == w32::SW_HIDE ? "ShowWindow(SW_HIDE)" : "ShowWindow(SW_SHOWNA)");
    // The hook runs before the call is forwarded, so code inside it still sees the window's
    // previous visibility.
    if (on_show) on_show(window, command);
    return StageWindows::ShowWindow(window, command);
  }
  w32::BOOL SetWindowPos(w32::HWND window, w32::HWND insert_after, std::int32_t x, std::int32_t y, std::int32_t cx,
                         std::int32_t cy, w32::UINT flags) override {
    // Only SWP_NOZORDER decides the text. Without that flag the call is logged as HWND_TOP
    // whatever insert_after holds.
    if (log) log->push_back((flags & w32::SWP_NOZORDER) != 0 ? "SetWindowPos(move)" : "SetWindowPos(HWND_TOP)");
    // Runs even for a call that is about to fail, so a test can combine re-entry with a failure.
    if (on_set_window_pos) on_set_window_pos(window);
    if (set_window_pos_failures > 0) {
      --set_window_pos_failures;
      return w32::FALSE;
    }
    return StageWindows::SetWindowPos(window, insert_after, x, y, cx, cy, flags);
  }
  w32::BOOL GetWindowRect(w32::HWND window, w32::RECT* rect) override {
    if (fail_window_rect) return w32::FALSE;
    return StageWindows::GetWindowRect(window, rect);
  }
  w32::BOOL SetLayeredWindowAttributes(w32::HWND window, w32::DWORD key, std::uint8_t alpha,
                                       w32::DWORD flags) override {
    // The alpha asked for is recorded before the injected failure, so alphas lists attempts and
    // not only values that took effect.
    alphas.push_back(alpha);
    if (fail_layered_attributes) return w32::FALSE;
    return StageWindows::SetLayeredWindowAttributes(window, key, alpha, flags);
  }
  w32::BOOL SetWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id,
                              w32::DWORD_PTR ref_data) override {
    if (fail_subclass) return w32::FALSE;
    return StageWindows::SetWindowSubclass(window, proc, id, ref_data);
  }
  w32::HWND SetFocus(w32::HWND window) override {
    focus_set.push_back(window);
    return StageWindows::SetFocus(window);
  }
  std::optional<bool> client_area_animation() override { return animation; }
  w32::HWND CreateWindowExW(w32::DWORD ex_style, std::u16string_view class_name, w32::DWORD style, std::int32_t x,
                            std::int32_t y, std::int32_t width, std::int32_t height, w32::HWND parent) override {
    if (fail_create) {
      // Sets the thread's last error as a failed Win32 creation does, so code that reads it after
      // the null window finds a definite reason.
      w32::SetLastError(w32::ERROR_NOT_ENOUGH_MEMORY);
      return w32::kNoWindow;
    }
    const w32::HWND made = StageWindows::CreateWindowExW(ex_style, class_name, style, x, y, width, height, parent);
    // Only windows created through this object are listed. The rig makes its stage window and view
    // windows directly on the window system, so created stays empty until the engine makes a
    // window itself.
    created.push_back(made);
    return made;
  }
  w32::BOOL DestroyWindow(w32::HWND window) override {
    destroyed.push_back(window);
    return StageWindows::DestroyWindow(window);
  }
  int SetWindowRgn(w32::HWND window, w32::HRGN region, w32::BOOL redraw) override {
    if (log) log->push_back(region == w32::kNoRegion ? "SetWindowRgn(none)" : "SetWindowRgn");
    if (on_set_window_rgn) on_set_window_rgn(window);
    if (fail_set_window_rgn) return 0;
    // The shape is looked up before the call is forwarded, while the handle still belongs to the
    // caller. A call failed by fail_set_window_rgn is not entered in regions.
    if (auto r = system().region_of(region)) regions.push_back({window, *r});
    return StageWindows::SetWindowRgn(window, region, redraw);
  }
  w32::BOOL UpdateLayeredWindow(w32::HWND window, w32::POINT position, w32::POINT size,
                                std::span<const std::uint8_t> bgra) override {
    layered.push_back({position, size, {bgra.begin(), bgra.end()}});
    return StageWindows::UpdateLayeredWindow(window, position, size, bgra);
  }
  std::optional<bool> window_dark_mode(w32::HWND) override { return dark; }
};

// Records every step and hide; applies a step's visibility and geometry to the recorded state (what the placement
// application would do when every call succeeds), so later passes derive from it.
class RecordingApplier final : public PlacementApplier {
 public:
  std::vector<PlacementStep> steps;
  std::vector<std::vector<ViewKey>> hidden;
  // When false, steps are only recorded and the stage goes on as if nothing had been applied,
  // which leaves a step pending for a test to examine.
  bool apply = true;

  void apply_placement_step(const StageRef& stage, PlacementStep step) override {
    if (apply) {
      // If the stage is already borrowed, the step is still recorded below but changes nothing.
      if (auto s = stage->try_borrow_mut()) {
        auto it = s->placements.find(step.view);
        // A step counts only for the placement and generation it was made for. If the view was
        // placed again or the stage moved on in the meantime, the step is stale and must not
        // overwrite the newer state.
        if (it != s->placements.end() && it->second.placement_id == step.placement_id &&
            s->generation == step.generation) {
          AppliedPlacement& a = it->second.applied;
          // A hiding step or one without a target leaves the recorded geometry as it was, so the
          // last position, bounds and region survive while the view is hidden.
          if (step.visible && step.target_known) {
            a.has_position = 1;
            a.x = step.target.x;
            a.y = step.target.y;
            a.width = step.target.width;
            a.height = step.target.height;
            a.has_bounds = 1;
            a.bounds_width = step.target.width;
            a.bounds_height = step.target.height;
            a.has_region = 1;
            a.region_width = step.target.width;
            a.region_height = step.target.height;
            a.region_ellipse = step.ellipse;
            a.fullscreen = step.fullscreen ? 1 : 0;
          }
          // Window and controller are set together, as 1 or 0, because this applier stands for the
          // case where every call worked.
          a.window_shown = step.visible ? 1 : 0;
          a.controller_visible = step.visible ? 1 : 0;
        }
      }
    }
    steps.push_back(std::move(step));
  }
  void hide_views_now(const StageRef&, std::vector<ViewKey> views) override { hidden.push_back(std::move(views)); }

  // Searches from the back, so the newest step for the view wins; null means the view had none.
  // The pointer leads into steps and must be fetched again after another step is recorded, since
  // the vector may have moved.
  const PlacementStep* last_for(ViewKey view) const {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->view == view) return &*it;
    }
    return nullptr;
  }
};

// A controller whose parent is a view window of the rig; visibility calls are recorded and can fail.
class TestController final : public wv2::Controller {
 public:
  explicit TestController(w32::HWND parent) : parent_(parent) {}
  bool fail_visibility = false;
  // Failed calls are recorded too, so get_IsVisible reports the value last asked for and not the
  // last one accepted. bounds_set differs: put_Bounds adds to it only on success.
  std::vector<bool> visibility;
  // Counts down like the SetWindowPos failures: each failing call uses one up, then calls succeed
  // again.
  int bounds_failures = 0;  // the next put_Bounds calls fail
  std::function<void()> inside_bounds;
  std::function<void()> inside_notify;
  std::function<void()> inside_show;  // runs inside put_IsVisible(TRUE)
  bool fail_notify = false;
  std::vector<w32::RECT> bounds_set;
  // Not owned. Pointing this and the log of RecordingWindows at one vector puts controller calls
  // and window calls into a single order.
  std::vector<std::string>* log = nullptr;

  wv2::Result<std::shared_ptr<wv2::WebView>> get_CoreWebView2() override { return std::unexpected(wv2::E_NOTIMPL); }
  wv2::Result<bool> get_IsVisible() override { return !visibility.empty() && visibility.back(); }
  wv2::Hr put_IsVisible(bool visible) override {
    if (log) log->push_back(visible ? "put_IsVisible(TRUE)" : "put_IsVisible(FALSE)");
    // Runs before the new value is recorded, so get_IsVisible still gives the old state inside the
    // hook.
    if (visible && inside_show) inside_show();
    visibility.push_back(visible);
    return fail_visibility ? wv2::E_FAIL : wv2::S_OK;
  }
  // Before a first successful put_Bounds this is an empty rectangle and not an error.
  wv2::Result<w32::RECT> get_Bounds() override { return bounds_set.empty() ? w32::RECT{} : bounds_set.back(); }
  wv2::Hr put_Bounds(w32::RECT bounds) override {
    if (log) log->push_back("put_Bounds");
    if (inside_bounds) inside_bounds();
    if (bounds_failures > 0) {
      --bounds_failures;
      return wv2::E_FAIL;
    }
    bounds_set.push_back(bounds);
    return wv2::S_OK;
  }
  wv2::Result<w32::HWND> get_ParentWindow() override {
    // A controller built with kNoWindow reports a failure here, which gives tests a controller
    // whose parent window cannot be found.
    if (parent_ == w32::kNoWindow) return std::unexpected(wv2::E_FAIL);
    return parent_;
  }
  wv2::Hr put_ParentWindow(w32::HWND parent) override {
    parent_ = parent;
    return wv2::S_OK;
  }
  wv2::Hr NotifyParentWindowPositionChanged() override {
    if (log) log->push_back("NotifyParentWindowPositionChanged");
    if (inside_notify) inside_notify();
    return fail_notify ? wv2::E_FAIL : wv2::S_OK;
  }
  wv2::Hr MoveFocus(wv2::MoveFocusReason) override { return wv2::S_OK; }
  double zoom_factor = 1.0;  // what the view reports, non-finite included
  wv2::Result<double> get_ZoomFactor() override { return zoom_factor; }
  wv2::Hr put_ZoomFactor(double) override { return wv2::S_OK; }
  wv2::Result<wv2::EventToken> add_ZoomFactorChanged(wv2::EventHandler<wv2::Controller, wv2::EmptyEventArgs>) override {
    // The handler is dropped and a fixed token returned, so this controller never raises the
    // event. The accelerator key event works the same way.
    return wv2::EventToken{1};
  }
  wv2::Hr remove_ZoomFactorChanged(wv2::EventToken) override { return wv2::S_OK; }
  wv2::Result<wv2::EventToken> add_AcceleratorKeyPressed(
      wv2::EventHandler<wv2::Controller, wv2::AcceleratorKeyPressedEventArgs>) override {
    return wv2::EventToken{1};
  }
  wv2::Hr remove_AcceleratorKeyPressed(wv2::EventToken) override { return wv2::S_OK; }
  wv2::Hr Close() override { return wv2::S_OK; }
  // Both newer interfaces are refused, so code under test has to manage with the base controller.
  wv2::Result<wv2::Controller2*> as_Controller2() override { return std::unexpected(wv2::E_NOINTERFACE); }
  wv2::Result<wv2::Controller4*> as_Controller4() override { return std::unexpected(wv2::E_NOINTERFACE); }

 private:
  w32::HWND parent_;
};

// Reaches the window system through the bound StageWindows, so a binding must be in force whenever
// a window of this class gets a message.
inline w32::LRESULT plain_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return stage_windows().system().DefWindowProcW(window, message, wparam, lparam);
}

// A stage window of 1,200 × 800 at 96 DPI, with its stage made as the host makes it.
struct StageThread {
  // The members below are already built and bound when this body runs, which creating the stage
  // window relies on through plain_window_proc. The stage's callback captures this, so a
  // StageThread must not be moved.
  explicit StageThread(nomvel::platform::ManualLoop& loop_in) : loop(loop_in) {
    windows.RegisterClassW(w32::WNDCLASSW{plain_window_proc, u"TestWindow"});
    stage_window = windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_VISIBLE, 0, 0, 1200, 800, w32::kNoWindow);
    stage = stage_for_window(stages, stage_window, true, [this](ViewKey view, ViewEventTargetRef) {
      failures.push_back(view);
    });
  }

  // Only a reference: the loop must outlive the rig. The order of the members after it matters, as
  // each binding follows the object it binds. On destruction the stage and its map go before the
  // bindings, so timers and windows they release still pass through the recorder.
  nomvel::platform::ManualLoop& loop;
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};
  RecordingWindows calls{windows};
  StageWindowsBinding bind_calls{calls};
  RecordingApplier applier;
  PlacementApplierBinding bind_applier{applier};
  NativeTimerBinding bind_timers{windows};
  w32::HWND stage_window = w32::kNoWindow;
  StageMap stages;
  StageRef stage;
  std::vector<ViewKey> failures;

  struct PlacedView {
    ViewKey key;
    std::shared_ptr<TestController> controller;
    std::shared_ptr<ViewSharedState> shared;
  };
  // A view window under the stage window, a controller in it, the view placed (and presentable).
  PlacedView place(ViewKey key, bool presentable = true) {
    // Made directly on the window system, which keeps it out of the recorder's created list. The
    // 10 by 10 size is only a start; the layout decides the real one.
    const w32::HWND view_window =
        windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD, 0, 0, 10, 10, stage_window);
    PlacedView view{key, std::make_shared<TestController>(view_window), std::make_shared<ViewSharedState>()};
    (void)view.shared->with([presentable](ViewSharedFlags& f) { f.presentable = presentable; });
    // Fails when the engine refuses the placement. The presentable flag was set just before, so
    // the stage finds it from the start.
    EXPECT_TRUE(place_view_on_stage(stage, key, view.controller, nullptr, view.shared));
    return view;
  }
};

// Carries the same 128 bits over as an item id, so a leaf in a layout tree leads back to the view
// placed under this key.
inline nomvel::core::ids::ItemId item_of(ViewKey key) {
  return nomvel::core::ids::ItemId(nomvel::core::Ulid{key.high, key.low});
}
inline nomvel::core::SplitTree leaf(ViewKey key) { return nomvel::core::SplitTree::leaf(item_of(key)); }
inline nomvel::core::SplitTree side_by_side(double ratio, ViewKey a, ViewKey b) {
  return *nomvel::core::SplitTree::branch(nomvel::core::SplitAxis::SideBySide, ratio, leaf(a), leaf(b));
}

}  // namespace stage_rig
