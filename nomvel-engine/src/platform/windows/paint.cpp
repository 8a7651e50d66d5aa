// First-paint covers: the cover window's class and procedure, the probe cycle and the removal.

#include "nomvel/engine/paint_cover.hpp"

#include <limits>
#include <utility>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace w32 = platform::win32;

namespace {

void cancel_timer_slot(BorrowCell<std::optional<NativeTimerHandle>>& slot) {
  std::optional<NativeTimerHandle> handle;
  if (auto held = slot.try_borrow_mut()) handle = std::exchange(*held, std::nullopt);
  if (handle) cancel_native_timer(*handle);
}

void store_timer_slot(BorrowCell<std::optional<NativeTimerHandle>>& slot, NativeTimerHandle handle) {
  std::optional<NativeTimerHandle> old;
  if (auto held = slot.try_borrow_mut()) {
    old = std::exchange(*held, handle);
  } else {
    // The slot is in use further up the stack: the new timeout cannot be recorded, so it must not run unowned.
    cancel_native_timer(handle);
  }
  if (old) cancel_native_timer(*old);
}

// True while `view_window` is still there and every stage that places the view still places it in that window.
bool view_still_in(const std::vector<StageRef>& stages, ViewKey view, w32::HWND view_window) {
  if (stage_windows().system().IsWindow(view_window) == 0) return false;
  for (const StageRef& stage : stages) {
    auto s = stage->try_borrow();
    if (!s) continue;
    const auto placed = s->placements.find(view);
    if (placed != s->placements.end() && placed->second.view_window != view_window) return false;
  }
  return true;
}

bool view_is_suspended(platform::webview2::WebView* webview) {
  if (webview == nullptr) return false;
  const auto third = webview->as_WebView_3();
  return third && *third != nullptr && (*third)->get_IsSuspended().value_or(false);
}

}  // namespace

w32::LRESULT paint_cover_wnd_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  auto& system = stage_windows().system();
  if (message == kEraseBackgroundMessage) {
    // The colour waits in GWLP_USERDATA.
    w32::RECT client;
    if (system.GetClientRect(window, &client) != 0) {
      const auto colour = static_cast<w32::COLORREF>(system.GetWindowLongPtrW(window, w32::GWLP_USERDATA));
      (void)system.FillClientRect(window, colour);
    }
    return 1;
  }
  if (message == kMouseActivateMessage) return kMouseNoActivate;
  return system.DefWindowProcW(window, message, wparam, lparam);
}

void register_paint_cover_class() {
  // A repeated registration fails harmlessly; the result is not checked (a failed one shows as a failed creation).
  stage_windows().RegisterClassW(w32::WNDCLASSW{paint_cover_wnd_proc, kPaintCoverClassName});
}

std::optional<std::uint64_t> PaintCoverCounter::take() {
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  do {
    if (last == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!last_.compare_exchange_weak(last, last + 1, std::memory_order_relaxed));
  return last + 1;
}

PaintCoverCounter& paint_cover_counter() {
  static PaintCoverCounter counter;
  return counter;
}

namespace {
// Where the cover leaves the page uncovered: one pixel of the view's top edge, clear of its rounded corners.
constexpr w32::POINT kPaintCoverGap{64, 0};

// An X server calls a window that another covers whole fully obscured, and the browser draws nothing for a page
// whose window is obscured, so the covered page would never report its first contentful paint and the cover would
// stay to its deadline. The cover's shape leaves one pixel of the page in sight: the page's window is only partly
// obscured and paints. A cover whose shape cannot be set still covers, and goes at its deadline.
void leave_paint_cover_gap(StageWindows& windows, w32::HWND cover) {
  w32::WindowSystem& system = windows.system();
  const w32::HRGN shape = system.CreateRectRgn(0, 0, kPaintCoverSize, kPaintCoverSize);
  const w32::HRGN gap =
      system.CreateRectRgn(kPaintCoverGap.x, kPaintCoverGap.y, kPaintCoverGap.x + 1, kPaintCoverGap.y + 1);
  const bool combined = shape != w32::kNoRegion && gap != w32::kNoRegion &&
                        windows.CombineRgn(shape, shape, gap, w32::RGN_DIFF) != w32::ERROR_REGION;
  if (gap != w32::kNoRegion) windows.DeleteObject(gap);
  if (!combined) {
    if (shape != w32::kNoRegion) windows.DeleteObject(shape);
    return;
  }
  if (windows.SetWindowRgn(cover, shape, w32::FALSE) == 0) windows.DeleteObject(shape);
}
}  // namespace

PaintCoverRef show_view_cover(const std::vector<StageRef>& stages, ViewKey view, w32::HWND view_window,
                              std::shared_ptr<platform::webview2::WebView> webview, std::uint64_t token) {
  auto& windows = stage_windows();
  register_paint_cover_class();
  const bool dark = window_prefers_dark(view_window);
  // Made hidden, and shown once it has its colour and its shape.
  const w32::HWND window = windows.CreateWindowExW(w32::WS_EX_NOACTIVATE, kPaintCoverClassName,
                                                   w32::WS_CHILD | kClipSiblingsStyle, 0, 0,
                                                   kPaintCoverSize, kPaintCoverSize, view_window);
  if (window == w32::kNoWindow) return nullptr;
  windows.SetWindowLongPtrW(window, w32::GWLP_USERDATA, dark ? kPaintCoverDarkColor : kPaintCoverLightColor);
  // The window stand-in has no paint cycle of its own to send the first erase: the cover asks for it once its colour
  // is known.
  (void)windows.system().SendMessageW(window, kEraseBackgroundMessage, 0, 0);
  leave_paint_cover_gap(windows, window);
  // Shown and raised over its siblings without taking activation. The raise can run engine code that moves the view
  // on: a view no longer in `view_window` keeps no cover there.
  (void)windows.SetWindowPos(window, w32::HWND_TOP, 0, 0, 0, 0,
                             w32::SWP_NOACTIVATE | w32::SWP_NOMOVE | w32::SWP_NOSIZE | w32::SWP_SHOWWINDOW);
  if (!view_still_in(stages, view, view_window)) {
    windows.DestroyWindow(window);
    return nullptr;
  }
  auto cover = std::make_shared<PaintCover>();
  cover->view = view;
  cover->cover_token = token;
  cover->webview = std::move(webview);
  std::vector<w32::HWND> replaced;
  for (const StageRef& stage : stages) {
    auto s = stage->try_borrow_mut();
    if (!s) continue;
    const auto [entry, added] = s->covers.try_emplace(view, PaintCoverEntry{window, token});
    if (!added) {
      // The cover this one replaces would otherwise stay: its own removal only takes the entry that is its own.
      if (entry->second.window != window && entry->second.window != w32::kNoWindow) {
        replaced.push_back(entry->second.window);
      }
      entry->second = PaintCoverEntry{window, token};
    }
    cover->stages.push_back(stage);
  }
  for (const w32::HWND old : replaced) {
    if (windows.system().IsWindow(old) != 0) windows.DestroyWindow(old);
  }
  if (cover->stages.empty()) {
    windows.DestroyWindow(window);
    return nullptr;
  }
  const auto deadline =
      arm_native_timeout(NativeTimerPool::General, kPaintCoverDeadline, [cover] { remove_paint_cover(cover); });
  if (!deadline) {
    // Without its deadline nothing would bound the cover's life.
    remove_paint_cover(cover);
    return cover;
  }
  store_timer_slot(cover->deadline_timer, *deadline);
  first_paint_probe(cover);
  return cover;
}

void first_paint_probe(const PaintCoverRef& cover) {
  if (cover->finished) return;
  if (cover->paint_seen) {
    if (cover->ticks_left == 0) {
      remove_paint_cover(cover);
    } else {
      --cover->ticks_left;
      arm_first_paint_probe(cover);
    }
    return;
  }
  // A suspended view is hidden and paints nothing, and any call on it would wake it: its tab's suspension, which
  // hears nothing of that, would go on counting a page as suspended whose timers run again.
  if (view_is_suspended(cover->webview.get())) return remove_paint_cover(cover);
  const auto hr = cover->webview ? cover->webview->ExecuteScript(
                                       std::string(kFirstPaintProbeScript),
                                       [cover](platform::webview2::Hr result, std::string json) {
                                         first_paint_probe_completed(cover, result, json);
                                       })
                                 : platform::webview2::E_POINTER;
  if (hr.failed()) remove_paint_cover(cover);
}

void first_paint_probe_completed(const PaintCoverRef& cover, platform::webview2::Hr result, std::string_view json) {
  if (cover->finished) return;
  if (result.succeeded() && json == "true") {
    cover->paint_seen = true;
    cover->ticks_left = 1;
  }
  arm_first_paint_probe(cover);
}

void arm_first_paint_probe(const PaintCoverRef& cover) {
  if (cover->finished) return;
  const auto handle =
      arm_native_timeout(NativeTimerPool::General, kPaintProbeInterval, [cover] { first_paint_probe(cover); });
  if (!handle) {
    remove_paint_cover(cover);
    return;
  }
  store_timer_slot(cover->probe_timer, *handle);
}

void remove_paint_cover(const PaintCoverRef& cover) {
  if (cover->finished) return;
  cover->finished = true;
  cancel_timer_slot(cover->deadline_timer);
  cancel_timer_slot(cover->probe_timer);
  std::vector<w32::HWND> windows_to_destroy;
  for (const StageRef& stage : cover->stages) {
    auto s = stage->try_borrow_mut();
    if (!s) continue;  // the deadline or the view's removal takes the window away
    const auto it = s->covers.find(cover->view);
    if (it == s->covers.end() || it->second.token != cover->cover_token) continue;
    windows_to_destroy.push_back(it->second.window);
    s->covers.erase(it);
  }
  cover->stages.clear();
  auto& windows = stage_windows();
  for (const w32::HWND window : windows_to_destroy) windows.DestroyWindow(window);
}

}  // namespace nomvel::engine
