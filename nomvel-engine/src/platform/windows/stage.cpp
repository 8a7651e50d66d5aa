// The stage model, its thread's registries, the layout pass and its scheduling, the content-layout entry and the
// indicator. The stage is borrowed only between Win32 and WebView2 calls: every call that may pump messages runs with
// the borrow released, and what it finds afterwards is read again.

#include "nomvel/engine/stage.hpp"

#include "nomvel/engine/fullscreen_transition.hpp"
#include "nomvel/engine/sidebar_card.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace w32 = platform::win32;
using Instant = platform::Clock::time_point;

namespace {

// Set by the two binding classes further down and not owned. Both start out null on a new thread.
// A null StageWindows makes stage_windows() abort, while a null applier just means that no step is
// applied and no view is hidden through it.
thread_local StageWindows* t_stage_windows = nullptr;
thread_local PlacementApplier* t_placement_applier = nullptr;

// The reference is weak, so the list does not keep a stage alive. Expired entries stay until the
// next lookup sweeps them out, and one window may have several entries.
struct StageListEntry {
  w32::HWND window;
  StageWeak stage;
};
// A stage dropped while the thread ends may outlive its registries: the flag says they have gone.
thread_local bool t_stage_registries_gone = false;
// Timer procedures receive just a timer id, so these maps lead from the id back to the stage.
// Caption insets are keyed by window so that they can be stored before the window has a stage;
// stage_for_window picks them up later.
struct StageRegistries {
  std::vector<StageListEntry> stages;
  std::unordered_map<w32::HWND, CaptionInset> caption_insets;
  std::unordered_map<w32::UINT_PTR, StageWeak> layout_timers;
  std::unordered_map<w32::UINT_PTR, StageWeak> indicator_timers;
  ~StageRegistries() { t_stage_registries_gone = true; }
};
// Built on a thread's first use and destroyed when the thread ends. Code that can run during
// thread teardown has to check t_stage_registries_gone before calling this.
StageRegistries& registries() {
  thread_local StageRegistries r;
  return r;
}

ViewKey view_key_of_item(core::ids::ItemId item) { return ViewKey{item.value().hi, item.value().lo}; }

// Elapsed time on the monotonic clock; a clock that ran backwards counts as none.
std::chrono::nanoseconds elapsed_since(Instant start, Instant now) {
  return now > start ? std::chrono::nanoseconds(now - start) : std::chrono::nanoseconds(0);
}
// The fraction is not limited to 1: twice the animation time gives 2.0. Callers pass it through
// ease_out_curve, which does the limiting, or compare it with 1.0 themselves.
double animation_progress(Instant start, Instant now) {
  return std::chrono::duration<double>(elapsed_since(start, now)).count() /
         std::chrono::duration<double>(kStageAnimation).count();
}
bool animation_over(Instant start, Instant now) { return elapsed_since(start, now) >= kStageAnimation; }

// Forgetting the applied region makes the next step for this view set a full region again. That is
// how a clip put on by lay_out_stage is taken off, since the clip is not recorded in the applied
// state here.
void clear_region_of(Stage& stage, ViewKey view) {
  if (auto it = stage.placements.find(view); it != stage.placements.end()) it->second.applied.has_region = 0;
}
// Views without a placement may be marked as well; the layout pass skips them when it builds its
// steps.
void mark_in_layout_dirty(Stage& stage, bool clear_regions) {
  for (const ViewKey& view : stage.in_layout) {
    stage.dirty.insert(view);
    if (clear_regions) clear_region_of(stage, view);
  }
}

// Call this straight after the failing call, because a later Win32 call may overwrite the thread's
// error code.
std::string last_error_text() { return "Win32 error " + std::to_string(w32::GetLastError()); }


// x(t) and y(t) of the Bézier with control points (0.16, 1) and (0.3, 1), and x'(t).
constexpr double kEaseX1 = 0.16, kEaseY1 = 1.0, kEaseX2 = 0.3, kEaseY2 = 1.0;
// The end points are fixed at 0 and 1, so the term for the first one vanishes and the last one
// leaves plain t cubed. The same function serves x and y, depending on which pair of control
// values is passed.
double bezier(double t, double p1, double p2) {
  const double u = 1.0 - t;
  return 3.0 * u * u * t * p1 + 3.0 * u * t * t * p2 + t * t * t;
}
double bezier_slope(double t, double p1, double p2) {
  const double u = 1.0 - t;
  return 3.0 * u * u * p1 + 6.0 * u * t * (p2 - p1) + 3.0 * t * t * (1.0 - p2);
}

}  // namespace

// ---- pure geometry -----------------------------------------------------------------------------------------------

double ease_out_curve(double p) {
  // Any value that is not finite counts as not started, so even positive infinity gives 0 and not
  // 1.
  if (!std::isfinite(p) || p <= 0.0) return 0.0;
  if (p >= 1.0) return 1.0;
  constexpr double kTolerance = 1e-6;
  double t = p;
  // The curve is given by t, but the caller has x, so Newton's method first solves x(t) = p. For p
  // = 0.5 the first guess t = 0.5 gives x = 0.2975 and slope 0.855, which moves t to about 0.737.
  // The loop ends as soon as x is within the tolerance.
  for (int i = 0; i < 8; ++i) {
    const double error = bezier(t, kEaseX1, kEaseX2) - p;
    if (std::fabs(error) < kTolerance) return bezier(t, kEaseY1, kEaseY2);
    const double slope = bezier_slope(t, kEaseX1, kEaseX2);
    // Dividing by a slope near zero would throw t far outside 0 to 1, so the search falls through
    // to bisection instead.
    if (std::fabs(slope) < kTolerance) break;
    t -= error / slope;
  }
  // Bisection works because x(t) rises steadily from 0 to 1 with these control points. It begins
  // again at p, and 32 halvings narrow the interval far below the tolerance, so the loop count
  // does not limit the accuracy.
  double low = 0.0, high = 1.0;
  t = p;
  for (int i = 0; i < 32; ++i) {
    const double x = bezier(t, kEaseX1, kEaseX2);
    if (std::fabs(x - p) < kTolerance) break;
    if (x < p) {
      low = t;
    } else {
      high = t;
    }
    t = (low + high) / 2.0;
  }
  return bezier(t, kEaseY1, kEaseY2);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  // The sum is formed in 64 bits because signed 32-bit overflow is undefined. The largest 32-bit
  // value plus 1 therefore stays at the largest value and does not turn negative.
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. The limits are tested before the
// cast because converting a double outside the integer's range is undefined; NaN becomes 0.
std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// 96 DPI is a scale of 1.0 and 144 DPI is 1.5. The floor of 0.5 also covers a DPI of 0, which
// Windows reports for an invalid window, so later sizes are not multiplied by zero.
double stage_scale(w32::UINT dpi) { return std::max(static_cast<double>(dpi) / 96.0, 0.5); }

// GDI wants the full width of the corner ellipse, which is twice the radius. The radius is 8
// units, so scale 1.0 gives 16 and scale 1.5 gives 24.
std::int32_t stage_corner_ellipse(double scale) { return std::max(round_to_i32(8.0 * scale * 2.0), 1); }

std::vector<std::uint8_t> indicator_coverage(std::int32_t width, std::int32_t height, double scale, bool solid,
                                             bool dark) {
  // The picture is drawn from the signed distance between each pixel centre and the edge of a
  // rounded rectangle. The result holds width * height * 4 bytes in blue, green, red, alpha order,
  // row by row from the top, and is empty when either side is not positive.
  if (width <= 0 || height <= 0) return {};
  const double w = width, h = height;
  const double half_min = std::min(w, h) / 2.0;
  const double wanted = 10.0 * scale;
  // The corner radius may not exceed half the shorter side, or the corners would overlap: 10 by 40
  // pixels at scale 1 gives 5, not 10. A NaN scale also ends up at the half side.
  const double r = std::isnan(wanted) ? half_min : std::min(wanted, half_min);
  const double red = dark ? 161 : 142, green = dark ? 161 : 142, blue = dark ? 166 : 147;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::size_t at = 0;
  for (std::int32_t j = 0; j < height; ++j) {
    // This is how far the pixel centre lies beyond the straight part of the side. With a height of
    // 40 and a radius of 10, the top row gives |0.5 - 20| - 20 + 10 = 9.5, and rows in the middle
    // come out negative.
    const double dy = std::fabs(j + 0.5 - h / 2.0) - h / 2.0 + r;
    for (std::int32_t i = 0; i < width; ++i) {
      const double dx = std::fabs(i + 0.5 - w / 2.0) - w / 2.0 + r;
      // The distance is negative inside, zero on the edge and positive outside. The hypot part
      // matters in the corners, where both dx and dy are positive. A top-row pixel away from the
      // corners has dy = 9.5 and a negative dx, so d = 9.5 - 10 = -0.5.
      const double d =
          std::min(std::max(dx, dy), 0.0) + std::hypot(std::max(dx, 0.0), std::max(dy, 0.0)) - r;
      const double cover = std::clamp(0.5 - d, 0.0, 1.0);
      // This is the same shape drawn in by one scaled unit, so cover minus inner leaves a thin
      // border. The pixel with d = -0.5 at scale 1 has cover 1 and inner 0, which gives the border
      // opacity 0.16; deeper pixels get the fill of 0.06.
      const double inner = std::clamp(0.5 - (d + scale), 0.0, 1.0);
      const double a = solid ? 0.9 * cover : 0.06 * inner + 0.16 * (cover - inner);
      // Colours are multiplied by the opacity beforehand, as a layered window with per-pixel alpha
      // expects. At opacity 0.16 the dark blue value 166 becomes 27, and passing 255 yields the
      // alpha byte itself, 41.
      const auto channel = [a](double c) {
        return static_cast<std::uint8_t>(std::clamp(round_to_i32(a * c), 0, 255));
      };
      pixels[at++] = channel(blue);
      pixels[at++] = channel(green);
      pixels[at++] = channel(red);
      pixels[at++] = channel(255);
    }
  }
  return pixels;
}

StageOffset offset_animation_value(const OffsetAnimation& animation, Instant now) {
  const double e = ease_out_curve(animation_progress(animation.start, now));
  return StageOffset{animation.from.x + (animation.to.x - animation.from.x) * e,
                     animation.from.y + (animation.to.y - animation.from.y) * e};
}

// The finished flag comes from the raw progress, because the eased value gets very close to its
// end well before the time is up.
EasedScalar eased_scalar_value(Instant start, double from, double to, Instant now) {
  const double p = animation_progress(start, now);
  const double e = ease_out_curve(p);
  return EasedScalar{from + (to - from) * e, p >= 1.0};
}

// When the shared state yields no value, the view counts as not presentable, so doubt leads to
// hiding.
bool read_view_shared_flag(ViewSharedState& state) {
  return state.with([](ViewSharedFlags& flags) { return flags.presentable; }).value_or(false);
}

// Zero is skipped both at the start and after the counter wraps, so no placement receives the id
// 0.
std::uint64_t Stage::take_placement_id() {
  if (next_placement_id == 0) next_placement_id = 1;
  return next_placement_id++;
}

// ---- the thread's calls ------------------------------------------------------------------------------------------

StageWindows::StageWindows(w32::WindowSystem& windows, DarkModeReader dark_mode)
    : windows_(windows), dark_mode_(std::move(dark_mode)) {}

// The time comes from the window system's own loop, so animation starts and later progress must
// both be read here to be comparable.
Instant StageWindows::now() { return windows_.loop().clock().now(); }
w32::UINT_PTR StageWindows::SetTimer(w32::HWND window, w32::UINT_PTR id, w32::UINT elapse_ms, w32::TIMERPROC proc) {
  return windows_.SetTimer(window, id, elapse_ms, proc);
}
w32::BOOL StageWindows::KillTimer(w32::HWND window, w32::UINT_PTR id) { return windows_.KillTimer(window, id); }
w32::BOOL StageWindows::ShowWindow(w32::HWND window, int command) { return windows_.ShowWindow(window, command); }
w32::BOOL StageWindows::SetWindowPos(w32::HWND window, w32::HWND insert_after, std::int32_t x, std::int32_t y,
                                     std::int32_t cx, std::int32_t cy, w32::UINT flags) {
  return windows_.SetWindowPos(window, insert_after, x, y, cx, cy, flags);
}
w32::BOOL StageWindows::ClientToScreen(w32::HWND window, w32::POINT* point) {
  return windows_.ClientToScreen(window, point);
}
w32::BOOL StageWindows::IsWindowVisible(w32::HWND window) { return windows_.IsWindowVisible(window); }
w32::BOOL StageWindows::IsIconic(w32::HWND window) { return windows_.IsIconic(window); }
w32::UINT StageWindows::GetDpiForWindow(w32::HWND window) { return windows_.GetDpiForWindow(window); }
w32::HWND StageWindows::GetAncestor(w32::HWND window, w32::UINT flags) { return windows_.GetAncestor(window, flags); }
w32::HRGN StageWindows::CreateRoundRectRgn(std::int32_t left, std::int32_t top, std::int32_t right,
                                           std::int32_t bottom, std::int32_t ellipse_width,
                                           std::int32_t ellipse_height) {
  return windows_.CreateRoundRectRgn(left, top, right, bottom, ellipse_width, ellipse_height);
}
int StageWindows::CombineRgn(w32::HRGN destination, w32::HRGN first, w32::HRGN second, int mode) {
  return windows_.CombineRgn(destination, first, second, mode);
}
int StageWindows::SetWindowRgn(w32::HWND window, w32::HRGN region, w32::BOOL redraw) {
  return windows_.SetWindowRgn(window, region, redraw);
}
w32::BOOL StageWindows::DeleteObject(w32::HRGN region) { return windows_.DeleteObject(region); }
w32::ATOM StageWindows::RegisterClassW(const w32::WNDCLASSW& window_class) {
  return windows_.RegisterClassW(window_class);
}
w32::HWND StageWindows::CreateWindowExW(w32::DWORD ex_style, std::u16string_view class_name, w32::DWORD style,
                                        std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                        w32::HWND parent) {
  return windows_.CreateWindowExW(ex_style, class_name, u"", style, x, y, width, height, parent);
}
w32::BOOL StageWindows::DestroyWindow(w32::HWND window) { return windows_.DestroyWindow(window); }
w32::LONG_PTR StageWindows::SetWindowLongPtrW(w32::HWND window, int index, w32::LONG_PTR value) {
  return windows_.SetWindowLongPtrW(window, index, value);
}
// The constant opacity is 255, which leaves the transparency entirely to the alpha byte of each
// pixel.
w32::BOOL StageWindows::UpdateLayeredWindow(w32::HWND window, w32::POINT position, w32::POINT size,
                                            std::span<const std::uint8_t> bgra) {
  return windows_.UpdateLayeredWindow(window, &position, &size, 255, bgra);
}
// Without a reader the answer is unknown and not false; window_prefers_dark turns unknown into
// dark.
std::optional<bool> StageWindows::window_dark_mode(w32::HWND root) {
  if (!dark_mode_) return std::nullopt;
  return dark_mode_(root);
}

w32::BOOL StageWindows::GetClientRect(w32::HWND window, w32::RECT* rect) { return windows_.GetClientRect(window, rect); }
w32::BOOL StageWindows::GetWindowRect(w32::HWND window, w32::RECT* rect) { return windows_.GetWindowRect(window, rect); }
w32::BOOL StageWindows::SetLayeredWindowAttributes(w32::HWND window, w32::DWORD color_key, std::uint8_t alpha,
                                                   w32::DWORD flags) {
  return windows_.SetLayeredWindowAttributes(window, color_key, alpha, flags);
}
w32::BOOL StageWindows::SetWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id,
                                          w32::DWORD_PTR ref_data) {
  return windows_.SetWindowSubclass(window, proc, id, ref_data);
}
// The reference data is read into a local and dropped; callers learn just whether the subclass is
// installed.
w32::BOOL StageWindows::GetWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id) {
  w32::DWORD_PTR ref_data = 0;
  return windows_.GetWindowSubclass(window, proc, id, &ref_data);
}
w32::BOOL StageWindows::RemoveWindowSubclass(w32::HWND window, w32::SUBCLASSPROC proc, w32::UINT_PTR id) {
  return windows_.RemoveWindowSubclass(window, proc, id);
}
w32::LRESULT StageWindows::DefSubclassProc(w32::HWND window, w32::UINT message, w32::WPARAM wparam,
                                           w32::LPARAM lparam) {
  return windows_.DefSubclassProc(window, message, wparam, lparam);
}
w32::HMONITOR StageWindows::MonitorFromWindow(w32::HWND window, w32::DWORD flags) {
  return windows_.MonitorFromWindow(window, flags);
}
w32::BOOL StageWindows::GetMonitorInfoW(w32::HMONITOR monitor, w32::MONITORINFO* info) {
  return windows_.GetMonitorInfoW(monitor, info);
}
w32::HWND StageWindows::SetFocus(w32::HWND window) { return windows_.SetFocus(window); }
w32::HWND StageWindows::GetFocus() { return windows_.GetFocus(); }
w32::HWND StageWindows::GetForegroundWindow() { return windows_.GetForegroundWindow(); }
w32::BOOL StageWindows::IsChild(w32::HWND parent, w32::HWND window) { return windows_.IsChild(parent, window); }
std::optional<bool> StageWindows::client_area_animation() { return true; }

// Bindings nest: each one remembers the pointer it replaced and its destructor puts that back.
// They must therefore end in reverse order on the thread that made them, and the bound object must
// outlive its binding.
StageWindowsBinding::StageWindowsBinding(StageWindows& windows) : previous_(t_stage_windows) {
  t_stage_windows = &windows;
}
StageWindowsBinding::~StageWindowsBinding() { t_stage_windows = previous_; }

StageWindows* bound_stage_windows() { return t_stage_windows; }

// For code that cannot work without a window system. Code that may run after the binding has
// ended, such as the Stage destructor, uses bound_stage_windows() and tests for null.
StageWindows& stage_windows() {
  if (t_stage_windows == nullptr) std::abort();
  return *t_stage_windows;
}

PlacementApplierBinding::PlacementApplierBinding(PlacementApplier& applier) : previous_(t_placement_applier) {
  t_placement_applier = &applier;
}
PlacementApplierBinding::~PlacementApplierBinding() { t_placement_applier = previous_; }

namespace {
// Call this with the stage's borrow released, since the applier is handed the stage itself. An
// empty list or a missing applier makes it do nothing.
void hide_views_through_applier(const StageRef& stage, std::vector<ViewKey> views) {
  if (t_placement_applier != nullptr && !views.empty()) t_placement_applier->hide_views_now(stage, std::move(views));
}
}  // namespace

// ---- registries --------------------------------------------------------------------------------------------------

void register_stage(w32::HWND window, const StageRef& stage) { registries().stages.push_back({window, stage}); }

// The result holds strong references in a list of its own, so callers can lay out or change stages
// while walking it, even if the registry changes meanwhile.
std::vector<StageRef> stages_of_window(w32::HWND window) {
  auto& list = registries().stages;
  std::erase_if(list, [](const StageListEntry& e) { return e.stage.expired(); });
  std::vector<StageRef> found;
  for (const auto& entry : list) {
    if (entry.window != window) continue;
    if (auto stage = entry.stage.lock()) found.push_back(std::move(stage));
  }
  return found;
}

std::vector<StageRef> registered_stages() {
  auto& list = registries().stages;
  std::erase_if(list, [](const StageListEntry& e) { return e.stage.expired(); });
  std::vector<StageRef> found;
  for (const auto& entry : list) {
    if (auto stage = entry.stage.lock()) found.push_back(std::move(stage));
  }
  return found;
}

// This drops the list entries and nothing else; stages still held elsewhere live on but are no
// longer found by window.
void forget_window_stages(w32::HWND window) {
  std::erase_if(registries().stages, [window](const StageListEntry& e) { return e.window == window; });
}

// An inset of 0 with the flag off equals what a failed lookup returns, so it is stored by erasing
// the entry. An inset of 0 with the flag on still needs one.
void store_caption_inset(w32::HWND window, CaptionInset inset) {
  auto& table = registries().caption_insets;
  if (inset.inset != 0.0 || inset.flag) {
    table[window] = inset;
  } else {
    table.erase(window);
  }
}

CaptionInset caption_inset_of_window(w32::HWND window) {
  const auto& table = registries().caption_insets;
  const auto it = table.find(window);
  return it == table.end() ? CaptionInset{} : it->second;
}

void forget_caption_inset(w32::HWND window) { registries().caption_insets.erase(window); }

// WM_NCDESTROY is the last message a window receives, and Windows may later reuse the handle.
// Without this cleanup a new window with the same handle would inherit the old inset and stages.
// Every message is still passed down the chain.
w32::LRESULT stage_window_subclass_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam,
                                        w32::UINT_PTR, w32::DWORD_PTR) {
  if (message == w32::WM_NCDESTROY) {
    forget_caption_inset(window);
    forget_window_stages(window);
  }
  return stage_windows().system().DefSubclassProc(window, message, wparam, lparam);
}

namespace {
void register_layout_timer(w32::UINT_PTR id, const StageRef& stage) { registries().layout_timers[id] = stage; }
// The answer is null both for an unknown id and for a stage that has since been destroyed; the
// timer procedure treats the two alike.
StageRef find_stage_by_layout_timer(w32::UINT_PTR id) {
  const auto& timers = registries().layout_timers;
  const auto it = timers.find(id);
  return it == timers.end() ? nullptr : it->second.lock();
}
void forget_layout_timer(w32::UINT_PTR id) { registries().layout_timers.erase(id); }
}  // namespace

Stage::~Stage() {
  // A failing KillTimer or DestroyWindow is ignored: the stage is gone either way. Without its registries (the
  // thread's teardown) there is no entry left to forget.
  StageWindows* windows = bound_stage_windows();
  // The timer id means something only while the pending flag is set. The timer is stopped here
  // because it belongs to no window and would go on firing after the stage is gone.
  if (layout_timer_pending) {
    if (windows != nullptr) windows->KillTimer(w32::kNoWindow, layout_timer_id);
    if (!t_stage_registries_gone) forget_layout_timer(layout_timer_id);
  }
  if (indicator_window && windows != nullptr) windows->DestroyWindow(*indicator_window);
  if (indicator_dwell) {
    if (windows != nullptr) windows->KillTimer(w32::kNoWindow, *indicator_dwell);
    if (!t_stage_registries_gone) registries().indicator_timers.erase(*indicator_dwell);
  }
}

// ---- stage map and content layout -----------------------------------------------------------------------------------

StageRef stage_for_window(StageMap& stages, w32::HWND window, bool is_browser_window, StageFailureSink failure_sink) {
  // An existing stage is returned as it is, and the failure sink passed with this call is then
  // unused.
  if (const auto it = stages.find(window); it != stages.end()) return it->second;
  if (!is_browser_window) return nullptr;
  auto stage = std::make_shared<StageCell>();
  {
    // The borrow needs no check, because the cell was just made and nobody else can hold it yet.
    auto s = stage->try_borrow_mut();
    const CaptionInset caption = caption_inset_of_window(window);
    s->window = window;
    s->caption_inset = caption.inset;
    s->caption_flag = caption.flag;
    s->failure_sink = std::move(failure_sink);
  }
  // The registry keeps a weak reference and the map a strong one, so the map's entry is what keeps
  // the stage alive once the caller lets go.
  register_stage(window, stage);
  stages.emplace(window, stage);
  return stage;
}

bool apply_window_content_layout(const StageRef& stage, const WindowContentLayout& content) {
  const Instant now = stage_windows().now();
  // Views that drop out of the layout are collected under the borrow and hidden after it ends,
  // because the applier needs to reach the stage itself.
  std::vector<ViewKey> left;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return false;
    std::unordered_set<ViewKey, ViewKeyHash> leaves;
    if (content.layout) {
      for (const auto& item : core::split_tree_leaves(*content.layout)) leaves.insert(view_key_of_item(item));
    }
    // The request is used up by this call even when no slide follows, so it cannot animate some
    // later, unrelated change.
    const bool animate = std::exchange(s->animation_request, AnimationRequest::None) == AnimationRequest::Animate;
    const StageFrame old_frame = s->content_frame;
    // A borrowed transition is in the middle of its tick and may well have a cover.
    const bool covered = s->fullscreen_transition && (s->fullscreen_transition->is_borrowed() ||
                                                      s->fullscreen_transition->try_borrow()->cover.has_value());
    // A slide is made only for a sideways change with the same top and height, a known earlier
    // frame and at least one view already laid out. In all other cases the content jumps to its
    // new frame and a running slide is dropped.
    if (animate && !covered && content.frame && !s->frame_unknown && !s->in_layout.empty() &&
        content.frame->y == old_frame.y &&
        content.frame->height == old_frame.height && content.frame->x != old_frame.x) {
      const StageFrame& next = *content.frame;
      // The wider of the two frames is used for the whole slide, so views keep their size and only
      // move. Growing from x 300, width 700 to x 0, width 1000 lays out the new frame and slides
      // the offset from 300 to 0. The reverse change keeps the old frame and slides from 0 to 300.
      StageSlide slide{now, next, old_frame.x - next.x, 0.0, s->sidebar_card_state};
      if (next.width < old_frame.width) slide = StageSlide{now, old_frame, 0.0, next.x - old_frame.x, s->sidebar_card_state};
      s->slide = slide;
    } else {
      s->slide.reset();
    }
    // Old and new leaves are both marked: the old ones so that departed views get a hiding step,
    // the new ones so that they are placed.
    for (const ViewKey& view : s->in_layout) {
      s->dirty.insert(view);
      if (!leaves.contains(view)) left.push_back(view);
    }
    for (const ViewKey& view : leaves) s->dirty.insert(view);
    s->layout = content.layout ? std::optional(core::split_tree_clone(*content.layout)) : std::nullopt;
    if (content.frame) s->content_frame = *content.frame;
    // Without a frame the previous one stays stored but is flagged as unknown, and every step
    // built then comes out hidden.
    s->frame_unknown = !content.frame.has_value();
    s->in_layout = std::move(leaves);
    // A layout pass that is applying its steps right now compares this number afterwards and stops
    // before clipping with outdated rectangles.
    ++s->generation;
  }
  note_fullscreen_layout_applied(stage);
  hide_views_through_applier(stage, std::move(left));
  request_stage_layout(stage);
  return true;
}

// ---- views -------------------------------------------------------------------------------------------------------

bool place_view_on_stage(const StageRef& stage, ViewKey view,
                         const std::shared_ptr<platform::webview2::Controller>& controller,
                         ViewEventTargetRef event_target, std::shared_ptr<ViewSharedState> shared_state) {
  if (!controller) return false;
  const auto parent = controller->get_ParentWindow();
  if (!parent) return false;
  // The view is hidden before the stage learns of it, so it does not show at an old position until
  // a layout pass has placed it.
  auto& windows = stage_windows();
  windows.ShowWindow(*parent, w32::SW_HIDE);
  const bool hidden = controller->put_IsVisible(false).succeeded();
  ViewPlacement placement;
  placement.controller = controller;
  placement.event_target = std::move(event_target);
  placement.shared_state = std::move(shared_state);
  placement.view_window = *parent;
  if (!hidden) {
    // The value 2 means that the controller's state is unknown. It equals neither 0 nor 1, so the
    // next step asks for a visibility change whichever way the view should go.
    placement.applied.controller_visible = 2;
    placement.failure_count = 1;
  }
  std::optional<ViewPlacement> replaced;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return false;
    // A replaced view loses its presented mark along with its old placement, so the new controller
    // stays hidden until present_view_on_stage is called for it.
    s->presented.erase(view);
    s->force_refresh.erase(view);
    // The fresh id is copied into each step, which makes a step built for the replaced placement
    // distinguishable from one for the new placement under the same view key.
    placement.placement_id = s->take_placement_id();
    if (auto it = s->placements.find(view); it != s->placements.end()) replaced = std::move(it->second);
    s->placements.insert_or_assign(view, std::move(placement));
    s->dirty.insert(view);
  }
  replaced.reset();  // the old controller reference goes with the borrow released
  shape_sidebar_card(stage);
  request_stage_layout(stage);
  return true;
}

bool present_view_on_stage(const StageRef& stage, ViewKey view) {
  {
    auto s = stage->try_borrow_mut();
    if (!s || !s->placements.contains(view)) return false;
    // Presenting twice does not raise the generation again, so it does not cut short a running
    // pass, but the view is still marked and laid out once more.
    if (s->presented.insert(view).second) ++s->generation;
    s->dirty.insert(view);
  }
  request_stage_layout(stage);
  return true;
}

bool revoke_view_presentation(const StageRef& stage, ViewKey view) {
  bool placed = false;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return false;
    if (auto it = s->placements.find(view); it != s->placements.end()) {
      placed = true;
      // The shared flag is cleared first, since both build_placement_step and
      // is_view_shown_on_stage read it. The immediate hide follows once the borrow ends, and the
      // layout request then brings the recorded state into line.
      if (it->second.shared_state) {
        (void)it->second.shared_state->with([](ViewSharedFlags& flags) { flags.presentable = false; });
      }
      if (s->presented.erase(view) != 0) ++s->generation;
      s->dirty.insert(view);
    }
  }
  if (placed) {
    hide_views_through_applier(stage, {view});
    request_stage_layout(stage);
  }
  // A view that was not placed also counts as success; false means that the stage was borrowed
  // elsewhere and nothing was changed.
  return true;
}

void remove_view_from_stage(const StageRef& stage, ViewKey view) {
  // The placement and the cover are moved out and released after the borrow ends, because dropping
  // a controller or destroying a window can call back into code that needs the stage.
  std::optional<ViewPlacement> removed;
  std::optional<PaintCoverEntry> cover;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return;
    if (s->offset_animation && s->offset_animation->view == view) s->offset_animation.reset();
    if (auto it = s->placements.find(view); it != s->placements.end()) {
      removed = std::move(it->second);
      s->placements.erase(it);
    }
    s->presented.erase(view);
    s->dirty.erase(view);
    s->force_refresh.erase(view);
    // The stored split tree may still name this view. The pass then finds no placement and skips
    // it, and placing the view again does not by itself put it back into this set.
    s->in_layout.erase(view);
    if (auto it = s->covers.find(view); it != s->covers.end()) {
      cover = it->second;
      s->covers.erase(it);
    }
  }
  // The view window's card shadow goes with the view.
  if (removed) (void)take_card_shadow(removed->view_window);
  removed.reset();
  if (cover && cover->window != w32::kNoWindow) stage_windows().DestroyWindow(cover->window);
}

bool is_view_on_stage(const StageRef& stage, ViewKey view) {
  auto s = stage->try_borrow();
  return s && s->placements.contains(view);
}

bool is_view_presented_on_stage(const StageRef& stage, ViewKey view) {
  auto s = stage->try_borrow();
  return s && s->presented.contains(view);
}

bool is_view_shown_on_stage(const StageRef& stage, ViewKey view) {
  w32::HWND window = w32::kNoWindow;
  std::shared_ptr<ViewSharedState> shared;
  {
    auto s = stage->try_borrow();
    if (!s || s->frame_unknown) return false;
    if (!s->in_layout.contains(view) || !s->presented.contains(view)) return false;
    const auto it = s->placements.find(view);
    if (it == s->placements.end()) return false;
    const AppliedPlacement& applied = it->second.applied;
    // Both must be exactly 1, so a controller in the unknown state 2 does not count as shown.
    if (applied.window_shown != 1 || applied.controller_visible != 1) return false;
    window = s->window;
    shared = it->second.shared_state;
  }
  // The last checks run on copies with the borrow released. Even a view applied as visible is not
  // shown while the stage window is hidden or minimized, or once its shared flag has been
  // withdrawn.
  auto& windows = stage_windows();
  if (!windows.IsWindowVisible(window) || windows.IsIconic(window)) return false;
  return shared && read_view_shared_flag(*shared);
}

void set_stage_caption_inset(w32::HWND window, double inset, bool flag) {
  // A value outside the range is ignored and the previous inset stays in force; NaN is caught by
  // the finiteness test.
  if (!std::isfinite(inset) || inset < 0.0 || inset > kMaxCaptionInset) return;
  // The inset is stored even when the window has no stage yet, so that one created later starts
  // with it.
  store_caption_inset(window, CaptionInset{inset, flag});
  for (const StageRef& stage : stages_of_window(window)) {
    {
      auto s = stage->try_borrow_mut();
      if (!s || (s->caption_inset == inset && s->caption_flag == flag)) continue;
      s->caption_inset = inset;
      s->caption_flag = flag;
      ++s->generation;
      mark_in_layout_dirty(*s, false);
      // With no inset left, clips from earlier passes must go. Forgetting the regions of every
      // placement makes the next steps set full ones.
      if (inset == 0.0) {
        for (auto& [key, placement] : s->placements) placement.applied.has_region = 0;
      }
    }
    // The pass runs at once instead of through the timer, and the block above has already released
    // the borrow it needs.
    lay_out_stage(stage);
  }
}

// ---- scheduling --------------------------------------------------------------------------------------------------

void request_stage_layout(const StageRef& stage) {
  {
    auto s = stage->try_borrow_mut();
    // Requests are merged: while a timer is pending, further changes just add to the dirty set and
    // share the coming pass. With nothing dirty no timer is started.
    if (!s || s->layout_timer_pending || s->dirty.empty()) return;
    // SetTimer does not dispatch messages: the stage may stay borrowed across it.
    const w32::UINT_PTR id = stage_windows().SetTimer(w32::kNoWindow, 0, kStageLayoutElapseMs, stage_layout_timer_proc);
    // Zero means that no timer could be made. The block then ends, which releases the borrow, and
    // the layout runs directly so that the change is not lost.
    if (id != 0) {
      s->layout_timer_pending = true;
      s->layout_timer_id = id;
      register_layout_timer(id, stage);
      return;
    }
  }
  lay_out_stage(stage);
}

void stage_layout_timer_proc(w32::HWND, w32::UINT, w32::UINT_PTR timer_id, w32::DWORD) {
  auto& windows = stage_windows();
  const StageRef stage = find_stage_by_layout_timer(timer_id);
  // The stage has gone or the id is unknown. A Win32 timer repeats until it is killed, so it has
  // to be stopped here.
  if (!stage) {
    windows.KillTimer(w32::kNoWindow, timer_id);
    forget_layout_timer(timer_id);
    return;
  }
  bool run = false;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return;  // the timer fires again
    windows.KillTimer(w32::kNoWindow, timer_id);
    forget_layout_timer(timer_id);
    // Only the timer the stage currently waits for may start a pass. The flag is cleared before
    // the pass because an animation requests the next frame at its end, and that request would be
    // dropped while one still looked pending.
    if (s->layout_timer_pending && s->layout_timer_id == timer_id) {
      s->layout_timer_pending = false;
      run = true;
    }
  }
  if (run) lay_out_stage(stage);
}

// ---- the step builder ----------------------------------------------------------------------------------------------

std::optional<PlacementStep> build_placement_step(ViewKey view, const ViewPlacement& placement,
                                                  const StepInputs& in) {
  // The step is the difference between what was last applied and what the view should be now.
  // Nothing is changed here; the applier carries the step out later.
  const AppliedPlacement& applied = placement.applied;
  const bool presentable = placement.shared_state && read_view_shared_flag(*placement.shared_state);
  PlacementStep step;
  // All conditions must hold together, so a view that lacks a rectangle, for example because its
  // pane is smaller than one pixel, is hidden.
  step.visible = !in.frame_unknown && in.presented && in.in_layout && in.rect.has_value() && presentable;
  step.fullscreen = in.is_fullscreen_view;
  step.ellipse = in.is_fullscreen_view ? 0 : in.ellipse;
  if (in.rect) {
    step.target_known = true;
    step.target = *in.rect;
  }
  if (in.origin) {
    step.origin_known = true;
    step.origin = *in.origin;
  }
  // Geometry is compared just for views to be shown. A hidden view keeps its old applied values
  // and catches up when it becomes visible again.
  if (step.visible) {
    const PixelRect& t = step.target;
    // A has_ field of 0 means that the values beside it were never applied or no longer hold, so
    // the action is due even if the numbers happen to match.
    step.move = applied.has_position == 0 || applied.x != t.x || applied.y != t.y || applied.width != t.width ||
                applied.height != t.height;
    step.set_bounds =
        applied.has_bounds == 0 || applied.bounds_width != t.width || applied.bounds_height != t.height;
    step.set_region = applied.has_region == 0 || applied.region_width != t.width ||
                      applied.region_height != t.height || applied.region_ellipse != step.ellipse;
    // Notification depends on the screen position, not on the position in the stage. With the
    // origin at (100, 50) and a target at (8, 40) the view was told (108, 90). If the window moves
    // to (300, 50) the target is unchanged, yet 308 differs from 108, so a notification alone is
    // due.
    if (in.origin && !in.suppress_notify) {
      const std::int32_t sx = saturating_add(in.origin->x, t.x);
      const std::int32_t sy = saturating_add(in.origin->y, t.y);
      step.notify = applied.has_notified == 0 || applied.notified_x != sx || applied.notified_y != sy;
    }
    step.restack = applied.fullscreen != (step.fullscreen ? 1 : 0);
  }
  step.change_window_shown = (applied.window_shown != 0) != step.visible || in.force_refresh;
  // The controller's state has three values, unlike the window's, which is read as zero or not
  // zero. A forced refresh sets both changes, so such a step is built even if nothing differs.
  step.change_controller_visible = applied.controller_visible != (step.visible ? 1 : 0) || in.force_refresh;
  if (!step.move && !step.set_bounds && !step.set_region && !step.notify && !step.restack &&
      !step.change_window_shown && !step.change_controller_visible) {
    return std::nullopt;
  }
  // The step carries the earlier applied state, the placement id and the generation, so whoever
  // applies it can work without reading this placement again.
  step.previous = applied;
  step.view = view;
  step.controller = placement.controller;
  step.shared_state = placement.shared_state;
  step.placement_id = placement.placement_id;
  step.generation = in.generation;
  step.view_window = placement.view_window;
  return step;
}

// ---- the layout pass -----------------------------------------------------------------------------------------------

void lay_out_stage(const StageRef& stage) {
  // The pass has three stages: work out steps under a borrow, apply them with the borrow released,
  // then borrow again to clip and to schedule the next frame. Everything needed across those gaps
  // is copied into locals.
  auto& windows = stage_windows();
  const Instant now = windows.now();
  std::vector<PlacementStep> steps;
  std::unordered_map<ViewKey, PixelRect, ViewKeyHash> rects;
  std::vector<ViewKey> taken;
  std::optional<ViewKey> animated_view;
  bool animation_running = false, animation_holding = false, slide_running = false, clipping = false;
  double scale = 1.0, visible_x = 0.0, visible_width = 0.0, caption_offset = 0.0;
  StageFrame frame;
  std::int32_t ellipse = 0;
  std::uint64_t generation = 0;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return;
    // The offset animation of the indicator.
    std::optional<StageOffset> view_offset;
    if (s->offset_animation) {
      const OffsetAnimation& animation = *s->offset_animation;
      const bool over = animation_over(animation.start, now);
      // When a hiding animation ends, its view is laid out once more without an offset and its
      // clip is removed. A finished showing animation stays in place instead and keeps holding the
      // view at its target offset.
      if (animation.hiding && over) {
        s->dirty.insert(animation.view);
        clear_region_of(*s, animation.view);
        s->offset_animation.reset();
      } else {
        // A held animation does not mark its view, so it costs no further frames, but its offset
        // still applies whenever the view is laid out for another reason.
        if (!over) s->dirty.insert(animation.view);
        view_offset = offset_animation_value(animation, now);
        animated_view = animation.view;
        animation_running = !over;
        animation_holding = over;
      }
    }
    // The content-frame slide.
    frame = s->content_frame;
    double slide_x = 0.0;
    // The finished slide is removed before the frame is chosen, so this pass already uses the real
    // content frame. All views are marked with their regions cleared, which replaces the clips of
    // the last sliding frame.
    if (s->slide && animation_over(s->slide->start, now)) {
      s->slide.reset();
      mark_in_layout_dirty(*s, true);
    }
    if (s->slide) {
      const StageSlide& slide = *s->slide;
      const double e = ease_out_curve(animation_progress(slide.start, now));
      slide_x = slide.from + (slide.to - slide.from) * e;
      frame = slide.frame;
      slide_running = true;
      // When the content moves right beside the sidebar card, views keep the old, wider frame and
      // would stick out past their final area. With frame x 0, width 1000 and an end offset of
      // 300, the visible part is 300 to 1000 from the first frame on.
      if ((slide.sidebar_card_state & 1) != 0 && slide.from < slide.to) {
        clipping = true;
        visible_x = frame.x + slide.to;
        visible_width = frame.width - slide.to;
      }
    }
    if (!clipping) {
      visible_x = frame.x;
      visible_width = frame.width;
    }
    // The set is taken out whole, so marks made while the steps are applied belong to the next
    // pass. This comes after the animation blocks because they add views of their own.
    auto dirty = std::exchange(s->dirty, {});
    if (dirty.empty()) return;

    scale = stage_scale(windows.GetDpiForWindow(s->window));
    ellipse = stage_corner_ellipse(scale);
    // A fullscreen view covers the caption area, so the inset does not push content down then.
    caption_offset = s->fullscreen_view ? 0.0 : s->caption_inset;
    if (s->layout) {
      const core::SplitRect root{0, 0, std::max(frame.width, 0.0), std::max(frame.height, 0.0)};
      for (const core::SplitPane& pane : core::split_tree_layout(*s->layout, root, s->split_gap)) {
        const core::SplitRect& leaf = pane.rect;
        if (!std::isfinite(leaf.width) || !std::isfinite(leaf.height) || leaf.width <= 0 || leaf.height <= 0) continue;
        const ViewKey view = view_key_of_item(pane.item);
        const StageOffset offset = (animated_view == view && view_offset) ? *view_offset : StageOffset{};
        // Sizes and positions are in unscaled units until here. A leaf at x 10 in a frame at x 300
        // lands at 465 pixels for scale 1.5. Leaves under one pixel or beyond the 32-bit range get
        // no rectangle and are hidden.
        const double sw = leaf.width * scale, sh = leaf.height * scale;
        const double ux = (leaf.x + frame.x + slide_x + offset.x) * scale;
        const double uy = (leaf.y + frame.y + caption_offset + offset.y) * scale;
        constexpr double kMax = 2147483647.0;
        if (!std::isfinite(sw) || !std::isfinite(sh) || sw < 1 || sh < 1 || sw > kMax || sh > kMax) continue;
        if (!std::isfinite(ux) || !std::isfinite(uy)) continue;
        rects.insert_or_assign(view, PixelRect{round_to_i32(ux), round_to_i32(uy), round_to_i32(sw), round_to_i32(sh)});
      }
    }
    std::optional<w32::POINT> origin;
    // The stage's client origin on the screen is needed for notifications. If the call fails, the
    // origin stays empty and no view is notified in this pass.
    if (w32::POINT point{0, 0}; windows.ClientToScreen(s->window, &point)) origin = point;
    generation = s->generation;
    StepInputs inputs;
    inputs.frame_unknown = s->frame_unknown;
    inputs.ellipse = ellipse;
    inputs.origin = origin;
    inputs.generation = generation;
    // Notifications are held back while content is moving, as the position would be outdated a
    // frame later. Outside fullscreen the caption flag holds them back as well.
    inputs.suppress_notify = slide_x != 0.0 || animation_running || (!s->fullscreen_view && s->caption_flag);
    for (const ViewKey& view : dirty) {
      // Views without a placement are recorded here too; the clipping part looks each one up
      // again, since applying steps may have removed placements.
      taken.push_back(view);
      const auto placement = s->placements.find(view);
      if (placement == s->placements.end()) continue;
      const auto rect = rects.find(view);
      inputs.rect = rect == rects.end() ? std::nullopt : std::optional(rect->second);
      inputs.presented = s->presented.contains(view);
      inputs.in_layout = s->in_layout.contains(view);
      inputs.force_refresh = s->force_refresh.contains(view);
      inputs.is_fullscreen_view = s->fullscreen_view == view;
      if (auto step = build_placement_step(view, placement->second, inputs)) steps.push_back(std::move(*step));
    }
  }

  // Hiding first, then showing, each in the order derived.
  if (t_placement_applier != nullptr) {
    for (auto& step : steps) {
      if (!step.visible) t_placement_applier->apply_placement_step(stage, std::move(step));
    }
    for (auto& step : steps) {
      if (step.visible) t_placement_applier->apply_placement_step(stage, std::move(step));
    }
  }
  steps.clear();

  // The four edges are relative to the view's own window, not to the stage, because window regions
  // use the window's coordinates.
  struct Clip {
    w32::HWND window;
    PixelRect rect;
    std::int32_t l, t, r, b;
  };
  std::vector<Clip> clips;
  {
    auto s = stage->try_borrow();
    // Another generation means that the layout or presentation changed while steps were applied,
    // so the rectangles worked out above no longer describe the stage.
    if (!s || s->generation != generation) return;
    if (caption_offset > 0.0 || clipping || animation_running || animation_holding) {
      const std::int32_t left = round_to_i32(visible_x * scale);
      const std::int32_t top = round_to_i32(frame.y * scale);
      const std::int32_t right = saturating_add(left, round_to_i32(visible_width * scale));
      const std::int32_t bottom = saturating_add(top, round_to_i32(frame.height * scale));
      for (const ViewKey& view : taken) {
        // In a clipped slide every view of this pass is cut to the visible area; otherwise just
        // the view moved by the indicator animation is.
        if (!clipping && animated_view != view) continue;
        const auto rect = rects.find(view);
        const auto placement = s->placements.find(view);
        if (rect == rects.end() || placement == s->placements.end()) continue;
        const PixelRect& p = rect->second;
        // The visible area is shifted into the view's coordinates and cut to its size. A view at x
        // 450 with width 900 and a visible span of 600 to 1500 gets l = 150 and r = min(900, 1050)
        // = 900.
        const std::int32_t l = std::max(saturating_add(left, -p.x), 0);
        const std::int32_t t = std::max(saturating_add(top, -p.y), 0);
        const std::int32_t r = std::min(p.width, saturating_add(right, -p.x));
        const std::int32_t b = std::min(p.height, saturating_add(bottom, -p.y));
        if (l < r && t < b) clips.push_back({placement->second.view_window, p, l, t, r, b});
      }
    }
  }
  for (const Clip& clip : clips) {
    // GDI leaves out the right and bottom edges of a round rectangle, hence the added 1.
    // Intersecting with the whole shape keeps the view's own rounded corners where the clip does
    // not reach.
    const w32::HRGN whole = windows.CreateRoundRectRgn(0, 0, clip.rect.width + 1, clip.rect.height + 1, ellipse, ellipse);
    const w32::HRGN visible = windows.CreateRoundRectRgn(clip.l, clip.t, clip.r + 1, clip.b + 1, ellipse, ellipse);
    if (whole != w32::kNoRegion && visible != w32::kNoRegion) {
      if (windows.CombineRgn(whole, whole, visible, w32::RGN_AND) != w32::ERROR_REGION &&
          windows.SetWindowRgn(clip.window, whole, w32::TRUE) != 0) {
        // The window owns the region now.
      } else {
        // Reached when combining or setting failed. The region then still belongs to this code and
        // would leak if it were not deleted.
        windows.DeleteObject(whole);
      }
      // The second region merely served as an operand, so it is deleted in either case.
      windows.DeleteObject(visible);
    } else {
      if (whole != w32::kNoRegion) windows.DeleteObject(whole);
      if (visible != w32::kNoRegion) windows.DeleteObject(visible);
    }
  }
  shape_sidebar_card(stage);
  std::optional<w32::HWND> fullscreen_cover;
  w32::HWND stage_window = w32::kNoWindow;
  // The cover handle is copied out and both borrows end before the cover is placed. If the
  // transition is borrowed, which happens during its own tick, the cover is left alone.
  if (auto s = stage->try_borrow(); s && s->fullscreen_transition) {
    if (auto t = s->fullscreen_transition->try_borrow()) fullscreen_cover = t->cover;
    stage_window = s->window;
  }
  if (fullscreen_cover) place_fullscreen_cover(stage_window, *fullscreen_cover);
  // This drives the animation: each pass marks the views and requests the next one. Without the
  // marks the request would return at once, as this pass has emptied the dirty set. A held offset
  // does not count as running.
  if (slide_running || animation_running) {
    if (auto s = stage->try_borrow_mut()) mark_in_layout_dirty(*s, false);
    request_stage_layout(stage);
  }
}

// ---- indicator -----------------------------------------------------------------------------------------------------

namespace {
// Removing the registry entry along with the timer keeps a reused id from leading back to this
// stage.
void cancel_indicator_dwell(StageWindows& windows, std::optional<w32::UINT_PTR> dwell) {
  if (!dwell) return;
  windows.KillTimer(w32::kNoWindow, *dwell);
  registries().indicator_timers.erase(*dwell);
}
}  // namespace

void set_stage_indicator(const StageRef& stage, std::optional<IndicatorRequest> request) {
  auto& windows = stage_windows();
  if (!request) {
    {
      auto s = stage->try_borrow_mut();
      if (!s) return;
      cancel_indicator_dwell(windows, std::exchange(s->indicator_dwell, std::nullopt));
      s->indicator_request.reset();
    }
    show_stage_indicator(stage, std::nullopt);
    return;
  }
  bool hide_old = false;
  bool show_now = false;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return;
    const auto& animation = s->offset_animation;
    // Repeated requests for the same target are dropped. Otherwise each one would restart the
    // dwell timer, and a steady stream of them, as during a drag, would keep the indicator from
    // appearing.
    const bool unchanged_animation =
        animation && !animation->hiding && animation->view == request->view && animation->to == request->offset;
    const bool unchanged_request = s->indicator_request && s->indicator_request->view == request->view &&
                                   s->indicator_request->target == request->target;
    if (unchanged_animation || unchanged_request) return;
    s->indicator_request = request;
    cancel_indicator_dwell(windows, std::exchange(s->indicator_dwell, std::nullopt));
    const w32::UINT_PTR id = windows.SetTimer(w32::kNoWindow, 0, kIndicatorDwellMs, indicator_dwell_timer_proc);
    // Without a timer there is no dwell, so the indicator is shown directly once the borrow ends.
    if (id == 0) {
      s->indicator_request.reset();
      show_now = true;
    } else {
      s->indicator_dwell = id;
      registries().indicator_timers[id] = stage;
      // An indicator for another target is taken away during the dwell. One that is already hiding
      // is left to finish.
      hide_old = animation && !animation->hiding;
    }
  }
  if (show_now) {
    show_stage_indicator(stage, request);
  } else if (hide_old) {
    show_stage_indicator(stage, std::nullopt);
  }
}

void indicator_dwell_timer_proc(w32::HWND, w32::UINT, w32::UINT_PTR timer_id, w32::DWORD) {
  auto& windows = stage_windows();
  // Killing the timer first makes it fire just once, whatever happens to the stage below.
  windows.KillTimer(w32::kNoWindow, timer_id);
  StageWeak weak;
  if (auto node = registries().indicator_timers.extract(timer_id)) weak = std::move(node.mapped());
  const StageRef stage = weak.lock();
  if (!stage) return;
  std::optional<IndicatorRequest> request;
  {
    auto s = stage->try_borrow_mut();
    // If the stage is waiting for another timer by now, this firing belongs to a replaced request
    // and must not use up the newer one.
    if (!s || s->indicator_dwell != timer_id) return;
    s->indicator_dwell.reset();
    request = std::exchange(s->indicator_request, std::nullopt);
  }
  if (request) show_stage_indicator(stage, request);
}

void show_stage_indicator(const StageRef& stage, std::optional<IndicatorRequest> request) {
  // The indicator window is updated before the view's offset animation is touched, and with no
  // borrow held, since drawing borrows the stage itself.
  draw_stage_indicator(stage, request ? std::optional(request->target) : std::nullopt, false);
  const Instant now = stage_windows().now();
  {
    auto s = stage->try_borrow_mut();
    if (!s) return;
    auto& animation = s->offset_animation;
    if (request) {
      const ViewKey view = request->view;
      if (animation && animation->view == view && !animation->hiding && animation->to == request->offset) return;
      StageOffset from;
      // The same view continues from where it is now, even when it was on its way back, so it does
      // not jump. For another view the old one returns at once without animation, and the new one
      // starts from zero offset.
      if (animation && animation->view == view) {
        from = offset_animation_value(*animation, now);
      } else if (animation) {
        s->dirty.insert(animation->view);
        clear_region_of(*s, animation->view);
      }
      s->dirty.insert(view);
      animation = OffsetAnimation{now, view, from, request->offset, false};
    } else {
      if (!animation || animation->hiding) return;
      // The view returns from its present offset to zero. The new value is complete before it is
      // assigned, so reading the old animation in the same expression works.
      animation = OffsetAnimation{now, animation->view, offset_animation_value(*animation, now), StageOffset{}, true};
      s->dirty.insert(animation->view);
    }
  }
  request_stage_layout(stage);
}

void draw_stage_indicator(const StageRef& stage, std::optional<StageFrame> rect, bool solid) {
  auto& windows = stage_windows();
  if (!rect) {
    std::optional<w32::HWND> window;
    {
      auto s = stage->try_borrow_mut();
      if (!s) return;
      // The handle is taken out of the stage first and destroyed after the borrow ends, because
      // DestroyWindow sends messages.
      window = std::exchange(s->indicator_window, std::nullopt);
      s->indicator_width = 0;
      s->indicator_height = 0;
    }
    if (window) windows.DestroyWindow(*window);
    return;
  }
  w32::HWND stage_window = w32::kNoWindow;
  StageFrame content;
  std::optional<w32::HWND> existing;
  std::int32_t drawn_width = 0, drawn_height = 0;
  bool drawn_solid = false;
  {
    auto s = stage->try_borrow();
    if (!s || stage->is_borrowed_mut()) return;
    stage_window = s->window;
    content = s->content_frame;
    existing = s->indicator_window;
    drawn_width = s->indicator_width;
    drawn_height = s->indicator_height;
    drawn_solid = s->indicator_solid;
  }
  const double scale = stage_scale(windows.GetDpiForWindow(stage_window));
  // A solid rectangle is given relative to the stage window, any other relative to the content
  // frame. With the frame at x 300 and scale 1.5, a rectangle at x 10 lands at 465, or at 15 when
  // solid.
  const double add_x = solid ? 0.0 : content.x, add_y = solid ? 0.0 : content.y;
  w32::POINT point{round_to_i32((rect->x + add_x) * scale), round_to_i32((rect->y + add_y) * scale)};
  windows.ClientToScreen(stage_window, &point);
  // Zero and negative sizes become one pixel, so the layered window is not asked to draw an empty
  // picture.
  const auto pixels_of = [](std::int32_t v) { return v < 2 ? 1 : v; };
  const std::int32_t width = pixels_of(round_to_i32(rect->width * scale));
  const std::int32_t height = pixels_of(round_to_i32(rect->height * scale));
  w32::HWND window = existing.value_or(w32::kNoWindow);
  const bool created = !existing;
  if (created) {
    register_indicator_class();
    // The flags keep the popup out of the way: it takes no activation, has no taskbar button and
    // lets mouse input through to what lies beneath. The stage window is its owner, so it stays
    // above it.
    window = windows.CreateWindowExW(w32::WS_EX_NOACTIVATE | w32::WS_EX_LAYERED | w32::WS_EX_TOOLWINDOW |
                                         w32::WS_EX_TRANSPARENT,
                                     kIndicatorClassName, w32::WS_POPUP, 0, 0, 0, 0, stage_window);
    if (window == w32::kNoWindow) {
      base::write_engine_diagnostic("stage: indicator creation failed: " + last_error_text());
      return;
    }
  }
  // A plain move needs no new pixels; SetWindowPos below handles it. The picture is made again for
  // a new window or when the size or the solid flag changes.
  const bool redraw = created || width != drawn_width || height != drawn_height || solid != drawn_solid;
  if (auto s = stage->try_borrow_mut()) {
    s->indicator_window = window;
    s->indicator_width = width;
    s->indicator_height = height;
    s->indicator_solid = solid;
  }
  if (redraw) {
    const bool dark = window_prefers_dark(stage_window);
    const auto pixels = indicator_coverage(width, height, scale, solid, dark);
    if (!windows.UpdateLayeredWindow(window, point, w32::POINT{width, height}, pixels)) {
      base::write_engine_diagnostic("stage: indicator ULW failed: " + last_error_text());
    }
  }
  windows.SetWindowPos(window, w32::HWND_TOP, point.x, point.y, width, height, w32::SWP_NOACTIVATE);
  // SW_SHOWNA shows the window without activating it, so the keyboard focus stays where it was.
  windows.ShowWindow(window, w32::SW_SHOWNA);
}

// This form goes through the dwell timer and the offset animation. The solid overload below draws
// at once and leaves the stored request and the timer untouched.
void request_stage_indicator(const StageRef& stage, std::optional<IndicatorRequest> request) {
  set_stage_indicator(stage, std::move(request));
}
void request_stage_indicator(const StageRef& stage, SolidIndicator solid) {
  draw_stage_indicator(stage, solid.rect, true);
}

bool window_prefers_dark(w32::HWND window) {
  auto& windows = stage_windows();
  const w32::HWND root = windows.GetAncestor(window, w32::GA_ROOT);
  // The theme belongs to the top-level window, so the root is asked, or the window itself if it
  // has none. An unknown theme counts as dark.
  const std::optional<bool> dark = windows.window_dark_mode(root == w32::kNoWindow ? window : root);
  return !dark || *dark;
}

// A StageWindows must be bound whenever a message reaches this window, creation and destruction
// included, because stage_windows() aborts without one.
w32::LRESULT indicator_wnd_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return stage_windows().system().DefWindowProcW(window, message, wparam, lparam);
}

void register_indicator_class() {
  // The window system answers a second registration with ERROR_CLASS_ALREADY_EXISTS; the result is not checked.
  stage_windows().RegisterClassW(w32::WNDCLASSW{indicator_wnd_proc, kIndicatorClassName});
}

}  // namespace nomvel::engine
