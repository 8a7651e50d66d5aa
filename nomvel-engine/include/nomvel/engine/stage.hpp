#pragma once
// The stage: the engine's native presentation of browser views inside one browser window. Each view's controller
// sits in a small view window of its own; the stage moves, sizes, rounds, shows and hides those windows so that they
// follow the window's split layout, the content frame the shell leaves for pages, the caption inset and a few eased
// animations, and it draws the drop indicator over the content. UI thread only: every record here is thread-local
// or reached from the engine host, and no record is held borrowed across a Windows or WebView2 call, which may pump
// messages and re-enter the engine.
//
// The Win32 calls go through `StageWindows` (bound per thread): the window system, with one seam of its own for the
// root window's dark-mode attribute. Applying a computed placement to a view window and its controller is the
// `PlacementApplier` bound for the thread; the layout pass only derives the steps and hands them over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/win32/types.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::platform::webview2 {
class Controller;
}

namespace nomvel::engine {

// ---- constants ---------------------------------------------------------------------------------------------------

// Every stage and card animation runs this long on `ease_out_curve`.
inline constexpr std::chrono::milliseconds kStageAnimation{400};
// Layout requests coalesce into one thread timer of this elapse; animations advance at the same pace.
inline constexpr platform::win32::UINT kStageLayoutElapseMs = 10;
// A new indicator target is shown only after this dwell.
inline constexpr platform::win32::UINT kIndicatorDwellMs = 450;
inline constexpr double kDefaultSplitGap = 8.0;
// The caption inset a stage accepts, in DIPs.
inline constexpr double kMaxCaptionInset = 64.0;

inline constexpr std::u16string_view kIndicatorClassName = u"NomvelIndicator";
inline constexpr std::u16string_view kPaintCoverClassName = u"NomvelPaintCover";

// ---- pure geometry and drawing ---------------------------------------------------------------------------------

// The cubic Bézier timing curve with control points (0.16, 1) and (0.3, 1): 0 for p not positive or not finite,
// 1 for p >= 1; otherwise y(t) where x(t) = p, by up to 8 Newton steps from t = p, then up to 32 bisection steps.
double ease_out_curve(double p);

// Rounds halves away from zero to 32 bits, saturating; NaN gives 0.
std::int32_t round_to_i32(double value);
// a + b, saturating at the 32-bit limits.
std::int32_t saturating_add(std::int32_t a, std::int32_t b);
// max(dpi / 96, 0.5): a window whose DPI cannot be read (0) or that is below 48 uses half scale.
double stage_scale(platform::win32::UINT dpi);
// round(8 × scale × 2), at least 1.
std::int32_t stage_corner_ellipse(double scale);

// The indicator's pixels, w × h, top-down, premultiplied blue, green, red, alpha. Normal style: a 0.06 fill with a
// 0.16 rim one DIP wide; solid: 0.9 over the whole shape. The corner radius is min(10 × scale, min(w, h) / 2).
std::vector<std::uint8_t> indicator_coverage(std::int32_t width, std::int32_t height, double scale, bool solid,
                                             bool dark);

// ---- records -----------------------------------------------------------------------------------------------------

struct StageFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const StageFrame&, const StageFrame&) = default;
};

struct StageOffset {
  double x = 0;
  double y = 0;
  friend bool operator==(const StageOffset&, const StageOffset&) = default;
};

// What a view shares with its presentation gate: `presentable` decides whether the view may be shown.
struct ViewSharedFlags {
  bool presentable = false;
};
using ViewSharedState = base::PoisonableLock<ViewSharedFlags>;
// The view's live event target, opaque to the stage: it travels to the failure sink.
using ViewEventTargetRef = std::shared_ptr<void>;

// A view's shared flag; false when a failed holder poisoned the lock.
bool read_view_shared_flag(ViewSharedState& state);

struct IndicatorRequest {
  StageFrame target;  // DIPs, relative to the content frame
  ViewKey view;
  StageOffset offset;
  friend bool operator==(const IndicatorRequest&, const IndicatorRequest&) = default;
};

// What has really been done to a view window and its controller; each group has its own validity flag.
struct AppliedPlacement {
  std::int32_t has_position = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::int32_t has_bounds = 0;
  std::int32_t bounds_width = 0, bounds_height = 0;
  std::int32_t has_region = 0;
  std::int32_t region_width = 0, region_height = 0, region_ellipse = 0;
  std::int32_t has_notified = 0;
  std::int32_t notified_x = 0, notified_y = 0;
  std::uint8_t window_shown = 0;
  std::uint8_t controller_visible = 0;  // 2: not known
  std::uint8_t fullscreen = 2;          // 2: not known
  std::uint8_t spare = 0;
  friend bool operator==(const AppliedPlacement&, const AppliedPlacement&) = default;
};

struct ViewPlacement {
  std::shared_ptr<platform::webview2::Controller> controller;
  ViewEventTargetRef event_target;
  std::shared_ptr<ViewSharedState> shared_state;
  platform::win32::HWND view_window = platform::win32::kNoWindow;
  std::uint64_t placement_id = 0;
  AppliedPlacement applied;
  std::uint8_t failure_count = 0;
  bool failure_reported = false;
};

struct PixelRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The sidebar card's record in its stage (sidebar_card.hpp): its slide animation as a hidden fraction (0 shown, 1
// hidden), the geometry of the latest request in DIPs (left inset, vertical inset, width, and a fourth value other
// users of the request read), the window found to carry the card, the region last set on it with the view
// rectangles it was cut around, and the pending animation frame.
struct CardRegionKey {
  std::int32_t x = 0, y = 0, width = 0, height = 0, corner = 0;
  std::vector<PixelRect> views;
  friend bool operator==(const CardRegionKey&, const CardRegionKey&) = default;
};
struct SidebarCardFields {
  double animation_from = 0;
  double animation_to = 0;
  std::optional<platform::Clock::time_point> animation_start;
  double left_inset = 0;
  double vertical_inset = 0;
  double width = 0;
  double fourth = 0;
  std::optional<platform::win32::HWND> window;
  std::optional<CardRegionKey> applied_region;
  std::optional<NativeTimerHandle> animation_timer;
};

// One view's work of a layout pass, applied by the placement applier.
struct PlacementStep {
  AppliedPlacement previous;
  ViewKey view;
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<ViewSharedState> shared_state;
  std::uint64_t placement_id = 0;
  std::uint64_t generation = 0;
  platform::win32::HWND view_window = platform::win32::kNoWindow;
  bool target_known = false;
  PixelRect target;
  bool origin_known = false;
  platform::win32::POINT origin;
  std::int32_t ellipse = 0;
  bool visible = false;
  bool fullscreen = false;
  bool change_window_shown = false;
  bool change_controller_visible = false;
  bool move = false;
  bool set_bounds = false;
  bool set_region = false;
  bool notify = false;
  bool restack = false;
};

enum class AnimationRequest : std::uint8_t { None, Animate, DontAnimate };

struct OffsetAnimation {
  platform::Clock::time_point start;
  ViewKey view;
  StageOffset from;
  StageOffset to;
  bool hiding = false;
};

struct StageSlide {
  platform::Clock::time_point start;
  StageFrame frame;
  double from = 0;
  double to = 0;
  std::uint64_t sidebar_card_state = 0;
};

struct PaintCoverEntry {
  platform::win32::HWND window = platform::win32::kNoWindow;
  std::uint64_t token = 0;
};

using StageFailureSink = std::function<void(ViewKey, ViewEventTargetRef)>;

// A stage's fullscreen cover while a view enters or leaves fullscreen (fullscreen_transition.hpp). The stage holds
// the only strong reference; the thread's timer registry weak ones.
struct FullscreenTransition;
using FullscreenTransitionCell = BorrowCell<FullscreenTransition>;
using FullscreenTransitionRef = std::shared_ptr<FullscreenTransitionCell>;

struct Stage {
  Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // The stage's release guard: dropping it kills its layout timer and forgets it, destroys its indicator window and
  // kills and forgets the indicator's dwell timer, so that nothing native outlives it.
  ~Stage();

  std::optional<IndicatorRequest> indicator_request;
  std::optional<ViewKey> fullscreen_view;
  // The stage window's client rectangle (screen coordinates) from before a view went fullscreen.
  std::optional<platform::win32::RECT> pre_fullscreen_client_rect;
  bool layout_timer_pending = false;
  std::uint64_t layout_timer_id = 0;
  std::optional<platform::win32::HWND> indicator_window;
  std::optional<platform::win32::UINT_PTR> indicator_dwell;
  std::optional<OffsetAnimation> offset_animation;
  std::optional<core::SplitTree> layout;
  std::unordered_map<ViewKey, ViewPlacement, ViewKeyHash> placements;
  std::unordered_set<ViewKey, ViewKeyHash> presented;
  std::unordered_set<ViewKey, ViewKeyHash> in_layout;
  std::unordered_set<ViewKey, ViewKeyHash> dirty;
  std::unordered_set<ViewKey, ViewKeyHash> force_refresh;
  StageFailureSink failure_sink;
  std::unordered_map<ViewKey, PaintCoverEntry, ViewKeyHash> covers;
  StageFrame content_frame;
  std::uint64_t sidebar_card_state = 0;
  SidebarCardFields sidebar_card;
  std::optional<StageSlide> slide;
  FullscreenTransitionRef fullscreen_transition;
  platform::win32::HWND window = platform::win32::kNoWindow;
  double split_gap = kDefaultSplitGap;
  std::uint64_t generation = 0;
  std::uint64_t next_placement_id = 1;
  double caption_inset = 0;
  std::int32_t indicator_width = 0;
  std::int32_t indicator_height = 0;
  bool frame_unknown = true;
  bool indicator_solid = false;
  bool caption_flag = false;
  AnimationRequest animation_request = AnimationRequest::None;

  // The next placement id (never 0).
  std::uint64_t take_placement_id();
};

// The shared single-thread stage: the host's stage map holds the strong reference, the thread's registries weak ones.
using StageCell = BorrowCell<Stage>;
using StageRef = std::shared_ptr<StageCell>;
using StageWeak = std::weak_ptr<StageCell>;

// ---- the thread's Win32 calls -------------------------------------------------------------------------------------

// The calls the stage, the indicator and the paint covers make, forwarded to the thread's window system. Virtual so
// that a test can record them, make one fail or run engine code inside one. `window_dark_mode` stands for
// DwmGetWindowAttribute(DWMWA_USE_IMMERSIVE_DARK_MODE) of a root window: the host theme answers it; none is a read
// that failed.
class StageWindows {
 public:
  using DarkModeReader = std::function<std::optional<bool>(platform::win32::HWND root)>;
  explicit StageWindows(platform::win32::WindowSystem& windows, DarkModeReader dark_mode = {});
  virtual ~StageWindows() = default;
  StageWindows(const StageWindows&) = delete;
  StageWindows& operator=(const StageWindows&) = delete;

  platform::win32::WindowSystem& system() { return windows_; }
  virtual platform::Clock::time_point now();

  virtual platform::win32::UINT_PTR SetTimer(platform::win32::HWND window, platform::win32::UINT_PTR id,
                                             platform::win32::UINT elapse_ms, platform::win32::TIMERPROC proc);
  virtual platform::win32::BOOL KillTimer(platform::win32::HWND window, platform::win32::UINT_PTR id);
  virtual platform::win32::BOOL ShowWindow(platform::win32::HWND window, int command);
  virtual platform::win32::BOOL SetWindowPos(platform::win32::HWND window, platform::win32::HWND insert_after,
                                             std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                                             platform::win32::UINT flags);
  virtual platform::win32::BOOL ClientToScreen(platform::win32::HWND window, platform::win32::POINT* point);
  virtual platform::win32::BOOL IsWindowVisible(platform::win32::HWND window);
  virtual platform::win32::BOOL IsIconic(platform::win32::HWND window);
  virtual platform::win32::UINT GetDpiForWindow(platform::win32::HWND window);
  virtual platform::win32::HWND GetAncestor(platform::win32::HWND window, platform::win32::UINT flags);
  virtual platform::win32::HRGN CreateRoundRectRgn(std::int32_t left, std::int32_t top, std::int32_t right,
                                                   std::int32_t bottom, std::int32_t ellipse_width,
                                                   std::int32_t ellipse_height);
  virtual int CombineRgn(platform::win32::HRGN destination, platform::win32::HRGN first,
                         platform::win32::HRGN second, int mode);
  virtual int SetWindowRgn(platform::win32::HWND window, platform::win32::HRGN region, platform::win32::BOOL redraw);
  virtual platform::win32::BOOL DeleteObject(platform::win32::HRGN region);
  virtual platform::win32::ATOM RegisterClassW(const platform::win32::WNDCLASSW& window_class);
  virtual platform::win32::HWND CreateWindowExW(platform::win32::DWORD ex_style, std::u16string_view class_name,
                                                platform::win32::DWORD style, std::int32_t x, std::int32_t y,
                                                std::int32_t width, std::int32_t height,
                                                platform::win32::HWND parent);
  virtual platform::win32::BOOL DestroyWindow(platform::win32::HWND window);
  virtual platform::win32::LONG_PTR SetWindowLongPtrW(platform::win32::HWND window, int index,
                                                      platform::win32::LONG_PTR value);
  // The layered window's new place, size and premultiplied BGRA rows (top-down, w × h × 4 bytes).
  virtual platform::win32::BOOL UpdateLayeredWindow(platform::win32::HWND window, platform::win32::POINT position,
                                                    platform::win32::POINT size, std::span<const std::uint8_t> bgra);
  virtual std::optional<bool> window_dark_mode(platform::win32::HWND root);

  // Placement and fullscreen covers.
  virtual platform::win32::BOOL GetClientRect(platform::win32::HWND window, platform::win32::RECT* rect);
  virtual platform::win32::BOOL GetWindowRect(platform::win32::HWND window, platform::win32::RECT* rect);
  virtual platform::win32::BOOL SetLayeredWindowAttributes(platform::win32::HWND window,
                                                           platform::win32::DWORD color_key, std::uint8_t alpha,
                                                           platform::win32::DWORD flags);
  virtual platform::win32::BOOL SetWindowSubclass(platform::win32::HWND window, platform::win32::SUBCLASSPROC proc,
                                                  platform::win32::UINT_PTR id, platform::win32::DWORD_PTR ref_data);
  virtual platform::win32::BOOL GetWindowSubclass(platform::win32::HWND window, platform::win32::SUBCLASSPROC proc,
                                                  platform::win32::UINT_PTR id);
  virtual platform::win32::BOOL RemoveWindowSubclass(platform::win32::HWND window,
                                                     platform::win32::SUBCLASSPROC proc, platform::win32::UINT_PTR id);
  virtual platform::win32::LRESULT DefSubclassProc(platform::win32::HWND window, platform::win32::UINT message,
                                                   platform::win32::WPARAM wparam, platform::win32::LPARAM lparam);
  virtual platform::win32::HMONITOR MonitorFromWindow(platform::win32::HWND window, platform::win32::DWORD flags);
  virtual platform::win32::BOOL GetMonitorInfoW(platform::win32::HMONITOR monitor,
                                                platform::win32::MONITORINFO* info);
  virtual platform::win32::HWND SetFocus(platform::win32::HWND window);
  virtual platform::win32::HWND GetFocus();
  virtual platform::win32::HWND GetForegroundWindow();
  virtual platform::win32::BOOL IsChild(platform::win32::HWND parent, platform::win32::HWND window);
  // The desktop's client-area animation setting (SPI_GETCLIENTAREAANIMATION); none is a read that failed. This
  // platform has no such setting: animations are on.
  virtual std::optional<bool> client_area_animation();

 private:
  platform::win32::WindowSystem& windows_;
  DarkModeReader dark_mode_;
};

// Binds the calling thread's stage calls for the binding's life (the previous binding returns afterwards).
class StageWindowsBinding {
 public:
  explicit StageWindowsBinding(StageWindows& windows);
  ~StageWindowsBinding();
  StageWindowsBinding(const StageWindowsBinding&) = delete;
  StageWindowsBinding& operator=(const StageWindowsBinding&) = delete;

 private:
  StageWindows* previous_;
};

// The thread's bound calls; stage operations on a thread without a binding stop the program (a wiring fault).
StageWindows& stage_windows();
// The thread's bound calls, or none: for teardown that may run after the binding has gone.
StageWindows* bound_stage_windows();

// Applies the layout pass's steps to view windows and controllers, and hides views at once outside a pass.
class PlacementApplier {
 public:
  virtual ~PlacementApplier() = default;
  virtual void apply_placement_step(const StageRef& stage, PlacementStep step) = 0;
  virtual void hide_views_now(const StageRef& stage, std::vector<ViewKey> views) = 0;
};

class PlacementApplierBinding {
 public:
  explicit PlacementApplierBinding(PlacementApplier& applier);
  ~PlacementApplierBinding();
  PlacementApplierBinding(const PlacementApplierBinding&) = delete;
  PlacementApplierBinding& operator=(const PlacementApplierBinding&) = delete;

 private:
  PlacementApplier* previous_;
};

// ---- registries of the thread -----------------------------------------------------------------------------------

void register_stage(platform::win32::HWND window, const StageRef& stage);
std::vector<StageRef> stages_of_window(platform::win32::HWND window);
// Every stage of the thread, whatever window it presents in.
std::vector<StageRef> registered_stages();
void forget_window_stages(platform::win32::HWND window);

struct CaptionInset {
  double inset = 0;
  bool flag = false;
  friend bool operator==(const CaptionInset&, const CaptionInset&) = default;
};
void store_caption_inset(platform::win32::HWND window, CaptionInset inset);
CaptionInset caption_inset_of_window(platform::win32::HWND window);
void forget_caption_inset(platform::win32::HWND window);

// The browser window's subclass procedure: on WM_NCDESTROY the window's caption inset and stages are forgotten.
platform::win32::LRESULT stage_window_subclass_proc(platform::win32::HWND window, platform::win32::UINT message,
                                                    platform::win32::WPARAM wparam, platform::win32::LPARAM lparam,
                                                    platform::win32::UINT_PTR id, platform::win32::DWORD_PTR ref);

// ---- the stage map and content layout ----------------------------------------------------------------------------

// The host's stages by browser window.
using StageMap = std::unordered_map<platform::win32::HWND, StageRef>;

// The stage of a browser window, made on first use (only for a registered browser window): the window's caption
// inset and flag, the failure sink, gap 8.0, placement ids from 1, no frame yet. Registered with `register_stage`.
StageRef stage_for_window(StageMap& stages, platform::win32::HWND window, bool is_browser_window,
                          StageFailureSink failure_sink);

// A browser window's content layout as the shell sends it.
struct WindowContentLayout {
  std::optional<core::SplitTree> layout;
  std::optional<StageFrame> frame;
};

// Applies a content layout: layout, frame and `in_layout`, the slide start, dirty marks, the generation, hiding the
// views that left and a layout request. False when the stage is borrowed (nothing changes).
bool apply_window_content_layout(const StageRef& stage, const WindowContentLayout& content);

// ---- views on the stage ------------------------------------------------------------------------------------------

bool place_view_on_stage(const StageRef& stage, ViewKey view,
                         const std::shared_ptr<platform::webview2::Controller>& controller,
                         ViewEventTargetRef event_target, std::shared_ptr<ViewSharedState> shared_state);
bool present_view_on_stage(const StageRef& stage, ViewKey view);
bool revoke_view_presentation(const StageRef& stage, ViewKey view);
void remove_view_from_stage(const StageRef& stage, ViewKey view);
bool is_view_on_stage(const StageRef& stage, ViewKey view);
// Whether the stage presents the view: its first content was shown there and not withdrawn since.
bool is_view_presented_on_stage(const StageRef& stage, ViewKey view);
bool is_view_shown_on_stage(const StageRef& stage, ViewKey view);

void set_stage_caption_inset(platform::win32::HWND window, double inset, bool flag);

void request_stage_layout(const StageRef& stage);
void lay_out_stage(const StageRef& stage);
void stage_layout_timer_proc(platform::win32::HWND window, platform::win32::UINT message,
                             platform::win32::UINT_PTR timer_id, platform::win32::DWORD time);

// The step of one dirty view, or none when nothing would change. `rect` is the view's pixel rectangle.
struct StepInputs {
  std::optional<PixelRect> rect;
  bool frame_unknown = true;
  bool presented = false;
  bool in_layout = false;
  bool force_refresh = false;
  bool is_fullscreen_view = false;
  std::int32_t ellipse = 0;
  std::optional<platform::win32::POINT> origin;
  std::uint64_t generation = 0;
  bool suppress_notify = false;
};
std::optional<PlacementStep> build_placement_step(ViewKey view, const ViewPlacement& placement,
                                                  const StepInputs& inputs);

// A point between two offsets at `now` on the eased curve (the end once the animation is over).
StageOffset offset_animation_value(const OffsetAnimation& animation, platform::Clock::time_point now);
struct EasedScalar {
  double value = 0;
  bool done = false;
};
EasedScalar eased_scalar_value(platform::Clock::time_point start, double from, double to,
                               platform::Clock::time_point now);

// ---- indicator ---------------------------------------------------------------------------------------------------

void set_stage_indicator(const StageRef& stage, std::optional<IndicatorRequest> request);
void show_stage_indicator(const StageRef& stage, std::optional<IndicatorRequest> request);
void draw_stage_indicator(const StageRef& stage, std::optional<StageFrame> rect, bool solid);
void indicator_dwell_timer_proc(platform::win32::HWND window, platform::win32::UINT message,
                                platform::win32::UINT_PTR timer_id, platform::win32::DWORD time);
// An engine task's indicator request: the eased indicator with its dwell, or the solid one drawn at once at a
// rectangle in stage-window client coordinates.
struct SolidIndicator {
  std::optional<StageFrame> rect;
};
void request_stage_indicator(const StageRef& stage, std::optional<IndicatorRequest> request);
void request_stage_indicator(const StageRef& stage, SolidIndicator solid);

// The root window's dark mode; a window whose attribute cannot be read counts as dark.
bool window_prefers_dark(platform::win32::HWND window);

void register_indicator_class();
void register_paint_cover_class();
platform::win32::LRESULT indicator_wnd_proc(platform::win32::HWND window, platform::win32::UINT message,
                                            platform::win32::WPARAM wparam, platform::win32::LPARAM lparam);

}  // namespace nomvel::engine
