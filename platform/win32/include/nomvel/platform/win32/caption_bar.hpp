#pragma once
// The caption bar of a browser window without a system title bar: its window controls (minimize, maximize or
// restore, close) in a group at the top right, its top and right resize edges, dragging, the window menu and
// keyboard access to the controls. The controls stay hidden and slide in when the pointer rests at the top edge, or
// stay shown with a 32-CSS-px band reserved for them while pinned; fullscreen suppresses them.
//
// Four windows serve it besides the browser window: a click-through surface that only shows the rendered group, a
// nearly transparent input window over the trigger strip, the band and the group that takes the pointer, and the
// three buttons (children of the input window) that take the keyboard focus and carry the accessible names. Window
// procedures installed on all of them with one subclass id drive the record on the UI thread; one thread,
// "caption-motion", paces the slide with at most one step message in flight.
//
// What lies outside the window system (the web view's scripts, the shell, the stage, the window manager's commands
// and the window menu) is the host's.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/win32/caption_paint.hpp"
#include "nomvel/platform/win32/pointer_watch.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {

class WindowSystem;

inline constexpr UINT_PTR kCaptionSubclass = 0x5A434150;
inline constexpr UINT_PTR kCaptionHideCheckTimer = 0x5A434151;
inline constexpr UINT_PTR kCaptionMotionFallbackTimer = 0x5A434152;
inline constexpr UINT_PTR kCaptionCloseRetryTimer = 0x5A434153;
inline constexpr UINT_PTR kCaptionRevealTimer = 0x5A434154;
inline constexpr UINT kCaptionMotionStep = WM_APP + 0x43;
inline constexpr std::chrono::milliseconds kCaptionMotionDuration{220};
inline constexpr UINT kCaptionHideCheckMs = 450;
inline constexpr UINT kCaptionMotionFallbackMs = 10;
inline constexpr UINT kCaptionCloseRetryMs = 100;
inline constexpr UINT kCaptionHoverRevealMs = 220;
inline constexpr UINT kCaptionPointerRevealMs = 500;
inline constexpr std::string_view kCaptionMotionThreadName = "caption-motion";
// The band the front-end reserves while the controls are pinned, in CSS px.
inline constexpr double kCaptionBandHeight = 32.0;

inline constexpr std::string_view kCaptionSystemMenuLine = "chrome: using system menu rendering";
inline constexpr std::string_view kCaptionBridgeLine = "caption: keyboard bridge could not be scheduled";
inline constexpr std::string_view kCaptionBandRefusedLine = "caption: band report was not admitted";

// The accessible name of a window-menu item: the text before the first tab with its mnemonics removed ("&&" is one
// ampersand, a "(&N)" group goes whole, any other ampersand goes) and trimmed; the default for a missing, empty or
// over-long (more than 128 characters) text.
std::u16string caption_button_name(std::optional<std::u16string_view> menu_text, std::u16string_view fallback);

// The window's state the hit test reads.
struct CaptionHitInput {
  RECT client;  // the browser window's client rectangle (origin 0, 0)
  UINT dpi = 96;
  bool resizable = true;  // WS_THICKFRAME
  bool maximized = false;
  bool suppressed = false;
  bool controls_drawn = false;  // opacity above 0
};
// The resize edge of a point in client coordinates: HTTOP, HTTOPLEFT, HTTOPRIGHT, HTRIGHT, or HTNOWHERE when the
// point is not claimed (each window then answers its own default).
LRESULT caption_hit_test(const CaptionHitInput& input, POINT client_point);

// What the window manager is asked for and what it tells of the window, and what runs outside the window system.
class CaptionBarHost {
 public:
  virtual ~CaptionBarHost() = default;
  // The window's web view evaluates the script; a failure is dropped.
  virtual void evaluate_script(std::string script) = 0;
  // The band report to the shell (kind 86); false when the shell does not admit it.
  virtual bool report_band(double band) = 0;
  // The caption inset of the window's stage.
  virtual void set_stage_inset(double inset, bool animating) = 0;
  // The stage forgets the window (its caption goes).
  virtual void forget_stage() {}
  virtual void log(std::string_view line) = 0;
  // The window's state as the window manager last told it.
  virtual bool maximized() = 0;
  virtual bool minimizable() { return true; }
  virtual bool maximizable() { return true; }
  virtual bool resizable() { return true; }
  // The window command WM_SYSCOMMAND carries (SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_CLOSE, SC_MOVE, SC_SIZE +
  // edge, 0xF012 for a move by the caption); `at` is the screen point it started at.
  virtual void window_command(WPARAM command, POINT at) = 0;
  // The text of a window-menu item (SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_CLOSE), none when the menu has none.
  virtual std::optional<std::u16string> menu_text(WPARAM /*command*/) { return std::nullopt; }
  // Shows the window menu at a screen point and answers the chosen command, none when nothing was chosen.
  struct MenuItem {
    WPARAM command = 0;
    bool enabled = false;
  };
  virtual std::optional<WPARAM> track_menu(const std::vector<MenuItem>& items, WPARAM default_item, POINT at) = 0;
  // The native menu hooks and the keyboard bridge of the web view; false when they cannot be had.
  virtual bool install_menu_hooks() { return true; }
  virtual bool schedule_keyboard_bridge() { return true; }
  // The window's system decorations, given back when no caption bar could be built.
  virtual void set_decorations(bool /*decorated*/) {}
};

// The system's settings the caption reads.
struct CaptionSettings {
  bool client_area_animation = true;
  bool high_contrast = false;
  POINT drag{4, 4};  // the drag distance, in px
};

struct CaptionBarOptions {
  bool pinned = false;
  CaptionSettings settings;
  // Starts the motion thread with its body; false when it cannot be started (the 10 ms timer then drives the
  // steps). None: a std::thread named "caption-motion".
  std::function<bool(std::function<void()> body, std::thread& thread)> start_thread;
};

class CaptionBar;

// The process's caption bars, on the UI thread: the pinned preference applied to each of them.
class CaptionBars {
 public:
  // The value applied last, read by the bars made after it; none until one was applied.
  std::optional<bool> applied_pinned() const { return applied_pinned_; }
  void apply_window_controls_pinned(bool pinned);
  CaptionBar* of_window(HWND window) const;
  std::size_t size() const { return bars_.size(); }

 private:
  friend class CaptionBar;
  std::vector<CaptionBar*> bars_;
  std::optional<bool> applied_pinned_;
};

class CaptionBar final : private PointerClient {
 public:
  // Builds the caption bar of `window` (steps 2 to 7 of its making): null when its windows, paint surface or
  // subclasses could not be made, everything made is then destroyed and the window gets its decorations back. The
  // bar is owned by the browser window's subclass and freed at its WM_NCDESTROY; `windows`, `watch`, `bars` and
  // `host` outlive it.
  static CaptionBar* create(WindowSystem& windows, PointerWatch* watch, CaptionBars& bars, HWND window,
                            std::unique_ptr<CaptionBarHost> host, CaptionBarOptions options);
  // The bar of a browser window, found through its subclass.
  static CaptionBar* of(WindowSystem& windows, HWND window);

  // The band's left edge in CSS px (origin + extent, the extent already reduced for a hidden sidebar), none for no
  // band; lays out when it changed.
  void set_caption_band(std::optional<double> band_left);
  // Bit 1: the page is fullscreen, bit 2: the window is.
  void set_caption_suppression(std::uint8_t bit, bool on);
  void set_pinned(bool pinned);
  // Sends the band report (when reserved) and the caption event again, duration 0.
  void caption_replay();
  // Its two halves: the band report (32 when reserved, else 0), and the caption event with the shown state last
  // sent, duration 0.
  void report_caption_band();
  void replay_projection();
  void set_dark(bool dark);
  void show_caption(bool show, bool animate);
  // A window command is about to run: the controls go without animation until it is done.
  void suspend_caption_for_command();
  void show_caption_system_menu(POINT at);

  // What the record holds, for the desktop and the tests.
  HWND window() const { return hwnd_; }
  HWND surface() const { return surface_; }
  HWND input() const { return input_; }
  HWND button(std::size_t index) const { return buttons_[index]; }
  const std::u16string& button_name(std::size_t index) const { return names_[index]; }
  std::uint8_t opacity() const { return opacity_; }
  bool shown() const { return shown_; }
  bool pinned() const { return pinned_; }
  bool reserved() const { return reserved_; }
  bool suppressed() const { return suppression_ != 0; }
  bool suspended() const { return suspended_; }
  bool reveal_pending() const { return reveal_pending_; }
  bool reveal_blocked() const { return reveal_blocked_; }
  bool motion_running() const { return motion_running_ != nullptr || fallback_timer_; }
  bool motion_thread_running() const { return motion_thread_.joinable(); }
  bool has_band() const { return band_.has_value(); }
  bool menu_open() const { return menu_open_; }
  std::optional<CaptionButton> hovered() const { return hovered_; }
  std::optional<CaptionButton> pressed() const { return pressed_; }
  const CaptionPaintSurface& paint_surface() const { return *paint_; }
  CaptionSettings& settings() { return settings_; }
  bool available(CaptionButton button);

  ~CaptionBar();
  CaptionBar(const CaptionBar&) = delete;
  CaptionBar& operator=(const CaptionBar&) = delete;

 private:
  CaptionBar(WindowSystem& windows, PointerWatch* watch, CaptionBars& bars, HWND window,
             std::unique_ptr<CaptionBarHost> host, CaptionBarOptions options);
  static LRESULT window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR data);
  static LRESULT surface_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR data);
  static LRESULT input_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR data);
  static LRESULT button_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR data);
  LRESULT on_window(UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_surface(UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_input(UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_button(std::size_t index, UINT message, WPARAM wparam, LPARAM lparam);
  void on_pointer(HWND window) override;

  CaptionMetrics metrics();
  void layout();
  void hide_state();
  void refresh_names(bool maximized);
  bool paint();
  void project(bool shown, int duration);
  void update_reserved();
  void start_motion();
  void stop_motion();
  void motion_step();
  void open_pause();
  void close_pause();
  void arm_hide_check();
  void hide_check();
  void set_reveal_timer(UINT ms);
  void cancel_reveal_timer();
  void reveal_timer();
  void reveal();
  void send_command(std::size_t index);
  void block_reveal();
  bool unblock_if_moved(POINT cursor);
  bool animates() const;
  void focus_button(std::size_t index);
  std::optional<std::size_t> next_available(std::size_t from, int step);
  std::optional<std::size_t> focused_button();
  std::optional<CaptionButton> button_at(POINT screen);
  std::optional<RECT> button_rect(std::size_t index);
  bool over_caption(POINT screen);
  bool in_strip(POINT screen);
  POINT cursor();
  LRESULT hit_test_screen(POINT screen);
  bool pointer_move(POINT screen);
  void on_press(POINT screen);
  void on_release(POINT screen);
  void on_leave();
  void on_cancel();
  void destroy_windows();
  std::chrono::steady_clock::time_point now();

  WindowSystem& ws_;
  PointerWatch* watch_;
  CaptionBars& bars_;
  std::unique_ptr<CaptionBarHost> host_;
  CaptionBarOptions options_;
  CaptionSettings settings_;
  HWND hwnd_;
  HWND surface_ = kNoWindow;
  HWND input_ = kNoWindow;
  std::array<HWND, 3> buttons_{kNoWindow, kNoWindow, kNoWindow};
  std::array<std::u16string, 3> names_{u"Minimize", u"Maximize or restore", u"Close"};
  std::unique_ptr<CaptionPaintSurface> paint_;
  std::optional<double> band_;
  bool pinned_ = false;
  std::uint8_t suppression_ = 0;
  bool reserved_ = false;
  bool shown_ = false;
  std::uint8_t opacity_ = 0;
  std::uint8_t opacity_at_start_ = 0;
  std::chrono::steady_clock::time_point motion_start_{};
  std::optional<std::chrono::steady_clock::time_point> pause_start_;
  std::optional<CaptionButton> hovered_;
  std::optional<CaptionButton> last_hovered_;
  std::optional<CaptionButton> pressed_;
  std::optional<std::size_t> key_pressed_;
  HWND focus_return_ = kNoWindow;
  HWND saved_focus_ = kNoWindow;
  bool shift_down_ = false;
  bool reveal_pending_ = false;
  bool menu_open_ = false;
  bool in_size_move_ = false;
  bool suspended_ = false;
  bool reveal_blocked_ = false;
  POINT blocked_at_{};
  bool drag_pending_ = false;
  POINT press_point_{};
  struct Geometry {
    POINT origin;
    std::int32_t right = 0;
    std::int32_t band_left = 0;
    std::int32_t visible = 0;
    UINT dpi = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };
  std::optional<Geometry> geometry_;
  bool projected_shown_ = false;
  bool projected_reserved_ = false;
  std::optional<bool> last_zoomed_;
  bool was_in_strip_ = false;
  bool was_over_caption_ = false;
  bool dark_ = true;
  bool in_layout_ = false;
  bool surface_shown_ = false;
  bool laid_out_iconic_ = false;
  // The motion thread's two shared flags: running, and a step message in flight.
  std::shared_ptr<std::atomic<bool>> motion_running_;
  std::shared_ptr<std::atomic<bool>> post_pending_ = std::make_shared<std::atomic<bool>>(false);
  std::thread motion_thread_;
  bool fallback_timer_ = false;
};

}  // namespace nomvel::platform::win32
