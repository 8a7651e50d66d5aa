#pragma once
// The native window system on an X server, through Xlib: our windows are X windows, a browser window adopted into
// one of ours is an X window of another client, and the server's events reach the window stand-ins through the poll
// loop that watches the connection. Errors on stale windows come back as values: the error handler never ends the
// process, and a lost connection ends the loop instead of the program.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/display.hpp"

namespace nomvel::platform::win32 {

class X11Display final : public Display {
 public:
  // Opens the display named by `name` (DISPLAY when null) and watches it on the loop. The error handlers are in place
  // before any window is made.
  static std::expected<std::unique_ptr<X11Display>, std::string> open(PollLoop& loop, const char* name = nullptr);
  ~X11Display() override;
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  void set_listener(DisplayListener* listener) override { listener_ = listener; }
  HWND root() const override;
  std::expected<HWND, DWORD> create_window(const NativeWindowOptions& options) override;
  DWORD destroy_window(HWND window) override;
  std::expected<std::uint64_t, DWORD> configure(HWND window, std::optional<POINT> position,
                                                std::optional<POINT> size, std::optional<StackMode> stack) override;
  DWORD map(HWND window, bool raise) override;
  DWORD unmap(HWND window) override;
  std::expected<std::uint64_t, DWORD> reparent(HWND window, HWND parent, POINT position,
                                               const std::vector<HWND>& foreign) override;
  bool exists(HWND window) override;
  std::optional<NativeGeometry> geometry(HWND window) override;
  std::optional<std::vector<HWND>> children(HWND window) override;
  std::optional<POINT> root_position(HWND window) override;
  bool iconic(HWND window) override;
  std::optional<std::uint32_t> process_id(HWND window) override;
  DWORD set_focus(HWND window) override;
  HWND focus() override;
  HWND active_window() override;
  DWORD activate(HWND window, std::uint32_t timestamp = 0) override;
  DWORD complete_startup(std::string_view startup_id) override;
  DWORD set_shape(HWND window, const Region* bounding, bool input_passes_through) override;
  DWORD set_opacity(HWND window, std::uint8_t alpha) override;
  DWORD set_background(HWND window, std::uint8_t red, std::uint8_t green, std::uint8_t blue) override;
  DWORD set_pixels(HWND window, POINT size, std::span<const std::uint8_t> bgra) override;
  DWORD set_title(HWND window, std::string_view title) override;
  DWORD set_decorated(HWND window, bool decorated) override;
  DWORD set_min_size(HWND window, POINT size) override;
  DWORD set_resizable(HWND window, bool resizable) override;
  DWORD set_maximizable(HWND window, bool maximizable) override;
  DWORD set_dark_frame(HWND window, bool dark) override;
  std::optional<RECT> frame_extents(HWND window) override;
  DWORD set_icon(HWND window, std::uint32_t width, std::uint32_t height,
                 const std::vector<std::uint32_t>& argb) override;
  DWORD iconify(HWND window) override;
  DWORD begin_move_resize(HWND window, MoveResize how, POINT at, unsigned button) override;
  DWORD toggle_maximized(HWND window) override;
  std::optional<bool> maximized(HWND window) override;
  DWORD set_fullscreen(HWND window, bool fullscreen) override;
  std::optional<bool> fullscreen(HWND window) override;
  DWORD set_above(HWND window, bool above) override;
  DWORD request_attention(HWND window) override;
  POINT cursor() override;
  DWORD select_raw_motion(bool selected) override;
  // Whether a Control key is held now, as the server reports the keyboard's modifiers with the pointer.
  bool control_held();
  UINT dpi() override;
  std::vector<NativeMonitor> monitors() override;

  // Waits until the server has handled every request sent so far and its events are queued.
  void sync();
  // Xlib's Display, for code of this layer that speaks X itself (tests, the browser-window adoption).
  void* native();
  // Code that speaks X itself sees each event (an XEvent*) before the window stand-ins do, and answers whether it
  // consumed it. Loop thread; a filter may remove itself; ids are never reused.
  using EventFilter = std::function<bool(void* event)>;
  std::uint64_t add_event_filter(EventFilter filter);
  void remove_event_filter(std::uint64_t id);
  bool connection_lost() const;
  // Windows are blended by their alpha here: a compositing manager owns the screen's "_NET_WM_CM_S<n>" selection
  // and the server has a 32-bit true-colour visual for overlays.
  bool composites();
  // Runs requests of code that speaks X itself with the error trap set, waits for the server's verdict and answers
  // the first error as a Win32 code (a grab someone else holds: ERROR_ACCESS_DENIED). Loop thread.
  DWORD trapped(const std::function<void()>& requests);
  // Sends requests of code that speaks X itself without waiting for the server: an error they meet (a window the
  // browser closed meanwhile) is dropped quietly when it arrives. For the event paths of the loop, where a round trip
  // would stall every window behind the server's answer. Loop thread.
  void unchecked(const std::function<void()>& requests);

 private:
  struct State;
  explicit X11Display(std::unique_ptr<State> state);
  void serve_events();
  // Allows or forbids one of the person's window functions (a bit of the window manager's hint).
  DWORD set_window_function(HWND window, long function, bool allowed);
  // Asks the window manager to change up to two states of the window (action 0 removes, 1 adds, 2 toggles), and
  // whether its word on the window holds both (`second` may be null); none when it cannot be read.
  DWORD ask_wm_state(HWND window, long action, const char* first, const char* second);
  std::optional<bool> holds_wm_state(HWND window, const char* first, const char* second);

  std::unique_ptr<State> state_;
  DisplayListener* listener_ = nullptr;
};

}  // namespace nomvel::platform::win32
