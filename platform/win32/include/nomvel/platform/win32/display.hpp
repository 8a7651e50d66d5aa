#pragma once
// What the window stand-ins ask of the native window system: the X server through Xlib, or the tests' in-memory
// fake. Calls answer at once; what the window system reports later (a window configured, destroyed or focused by
// someone else) reaches the listener on the UI loop, as X events do. Calls that fail answer a Win32 error code, which
// the stand-ins set as the thread's last error.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/platform/win32/region.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {

// Events the window system reports. `serial` orders a report against the requests: a report whose serial is below
// that of a later request of ours about the same window is stale.
class DisplayListener {
 public:
  virtual ~DisplayListener() = default;
  // A window's position in its parent and its size changed (or were confirmed). `synthetic` reports carry root
  // coordinates (a window manager's word on a top-level window).
  virtual void on_configured(HWND window, RECT rect, bool synthetic, std::uint64_t serial) = 0;
  virtual void on_mapped(HWND window, bool mapped) = 0;
  virtual void on_destroyed(HWND window) = 0;
  // The window manager asks, on the person's behalf, that a top-level window of ours close.
  virtual void on_close_requested(HWND window) = 0;
  virtual void on_focus_in(HWND window) = 0;
  virtual void on_focus_out(HWND window) = 0;
  virtual void on_dpi_changed() = 0;
  // The connection to the window system is gone; the loop should end.
  virtual void on_connection_lost() = 0;
  // The window in front changed, as the window manager tells it.
  virtual void on_active_window_changed() {}
  // A top-level window was minimised or restored.
  virtual void on_iconic_changed(HWND /*window*/) {}
  // The pointer moved anywhere on the screen, told only while raw motion is selected.
  virtual void on_raw_motion() {}
  // The pointer over a window of ours that asked to be told of it (`pointer_input`), or over a child of it that did
  // not: a button pressed or released (1 the left, 3 the right), a motion, and its leaving the window. `local` is in
  // the window's coordinates.
  virtual void on_pointer_button(HWND /*window*/, unsigned /*button*/, bool /*pressed*/, POINT /*local*/) {}
  virtual void on_pointer_motion(HWND /*window*/, POINT /*local*/) {}
  virtual void on_pointer_left(HWND /*window*/) {}
};

struct NativeWindowOptions {
  HWND parent = kNoWindow;  // kNoWindow: a top-level window of the root
  RECT rect;                // in the parent's coordinates
  bool visible = false;
  // A popup above everything that the window manager does not frame or focus, drawn with an alpha channel where the
  // display offers one.
  bool overlay = false;
  // A popup of the program placed where it asks, without the window manager's frame: the window manager is told
  // that the position is the program's own, so that it does not put the window where its placement rule would.
  bool placed_popup = false;
  // A top-level window kept above the others, and one left out of the taskbar and the pager: asked of the window
  // manager at every showing, since it forgets a hidden window's states.
  bool above = false;
  bool skip_taskbar = false;
  // The window is told of the pointer's buttons, motions and leaving over it.
  bool pointer_input = false;
  // The window and its children only take input and are never drawn: no background, no pixels, no colour.
  bool input_only = false;
};

enum class StackMode : std::uint8_t { top, bottom };

struct NativeGeometry {
  HWND parent = kNoWindow;
  RECT rect;  // in the parent's coordinates
  bool mapped = false;
  bool viewable = false;  // mapped with every ancestor mapped
};

struct NativeMonitor {
  RECT bounds;
  RECT work_area;
  bool primary = false;
};

class Display {
 public:
  virtual ~Display() = default;

  virtual void set_listener(DisplayListener* listener) = 0;
  virtual HWND root() const = 0;

  virtual std::expected<HWND, DWORD> create_window(const NativeWindowOptions& options) = 0;
  virtual DWORD destroy_window(HWND window) = 0;
  // Moves and sizes (each optional) and restacks; answers the request's serial.
  virtual std::expected<std::uint64_t, DWORD> configure(HWND window, std::optional<POINT> position,
                                                        std::optional<POINT> size, std::optional<StackMode> stack) = 0;
  virtual DWORD map(HWND window, bool raise) = 0;
  virtual DWORD unmap(HWND window) = 0;
  // Moves the window under another parent at `position`, and tells each foreign window inside it (and the window
  // itself when it is foreign) where it now is on the screen.
  virtual std::expected<std::uint64_t, DWORD> reparent(HWND window, HWND parent, POINT position,
                                                       const std::vector<HWND>& foreign) = 0;

  virtual bool exists(HWND window) = 0;
  virtual std::optional<NativeGeometry> geometry(HWND window) = 0;
  // Children from the bottom of the stacking order to the top.
  virtual std::optional<std::vector<HWND>> children(HWND window) = 0;
  virtual std::optional<POINT> root_position(HWND window) = 0;
  virtual bool iconic(HWND window) = 0;
  // The process that owns a window, where it says.
  virtual std::optional<std::uint32_t> process_id(HWND window) = 0;

  virtual DWORD set_focus(HWND window) = 0;
  virtual HWND focus() = 0;
  virtual HWND active_window() = 0;
  // Asks the window manager to activate a top-level window; `timestamp` is the X server time of the person's act
  // that asked for it (0 when none is known).
  virtual DWORD activate(HWND window, std::uint32_t timestamp = 0) = 0;
  // Tells the desktop that the launch it announced under this startup-notification ID is done: its launcher stops
  // showing it as starting.
  virtual DWORD complete_startup(std::string_view startup_id) = 0;

  // The bounding shape (none: the whole window) and whether input passes through the window (an empty input shape).
  virtual DWORD set_shape(HWND window, const Region* bounding, bool input_passes_through) = 0;
  virtual DWORD set_opacity(HWND window, std::uint8_t alpha) = 0;
  // The colour the window is filled with, now and at every later exposure.
  virtual DWORD set_background(HWND window, std::uint8_t red, std::uint8_t green, std::uint8_t blue) = 0;
  // The picture of a layered popup: `size.x` × `size.y` pixels, top-down, premultiplied blue, green, red, alpha.
  virtual DWORD set_pixels(HWND window, POINT size, std::span<const std::uint8_t> bgra) = 0;

  // What the window manager shows of a top-level window: its title (UTF-8), its frame, its smallest size and its
  // icon (ARGB pixels, row by row).
  virtual DWORD set_title(HWND window, std::string_view title) = 0;
  virtual DWORD set_decorated(HWND window, bool decorated) = 0;
  virtual DWORD set_min_size(HWND window, POINT size) = 0;
  // Whether the window manager lets the person resize, and maximize, a top-level window.
  virtual DWORD set_resizable(HWND window, bool resizable) = 0;
  virtual DWORD set_maximizable(HWND window, bool maximizable) = 0;
  // Whether the window manager draws a top-level window's frame in its dark variant.
  virtual DWORD set_dark_frame(HWND window, bool dark) = 0;
  // The widths of the window manager's frame around a top-level window (left, top, right and bottom in the
  // rectangle's fields); none while the window manager names none.
  virtual std::optional<RECT> frame_extents(HWND window) = 0;
  virtual DWORD set_icon(HWND window, std::uint32_t width, std::uint32_t height,
                         const std::vector<std::uint32_t>& argb) = 0;
  // Asks the window manager to minimise a top-level window.
  virtual DWORD iconify(HWND window) = 0;
  // Hands a top-level window's move, or its size by one edge, to the window manager, which follows the pointer
  // (whose `button` is held) from the screen point `at` until it is released.
  enum class MoveResize : std::uint8_t {
    size_top_left = 0,
    size_top = 1,
    size_top_right = 2,
    size_right = 3,
    move = 8
  };
  virtual DWORD begin_move_resize(HWND /*window*/, MoveResize /*how*/, POINT /*at*/, unsigned /*button*/) {
    return ERROR_NOT_SUPPORTED;
  }
  // Asks the window manager to maximise a top-level window both ways, or to give a maximised one its size back; the
  // window manager answers later, so `maximized` tells what it last made of the window (none once it is gone).
  virtual DWORD toggle_maximized(HWND window) = 0;
  virtual std::optional<bool> maximized(HWND window) = 0;
  // Asks the window manager to show a top-level window over its whole monitor without its frame, or to give it its
  // place back; the window manager answers later, so `fullscreen` tells what it last made of the window.
  virtual DWORD set_fullscreen(HWND window, bool fullscreen) = 0;
  // None for a window that is gone.
  virtual std::optional<bool> fullscreen(HWND window) = 0;
  // Asks the window manager to keep a top-level window above the others, or to let it go back among them.
  virtual DWORD set_above(HWND window, bool above) = 0;
  // Asks the window manager to draw the person's eye to a top-level window (its task bar entry marked) until the
  // person next looks at it.
  virtual DWORD request_attention(HWND /*window*/) { return ERROR_NOT_SUPPORTED; }

  virtual POINT cursor() = 0;
  // Starts or stops telling the listener of every pointer motion, whichever window is under the pointer (the web
  // view's own window takes the pointer's events). ERROR_NOT_SUPPORTED where the server cannot report it.
  virtual DWORD select_raw_motion(bool selected) = 0;
  virtual UINT dpi() = 0;
  virtual std::vector<NativeMonitor> monitors() = 0;
};

}  // namespace nomvel::platform::win32
