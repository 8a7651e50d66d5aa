#pragma once
// The tests' window system: a tree of windows in memory with geometry, map state, stacking, shapes, opacity and
// focus. What a real server reports later is posted to the UI loop, so it arrives when the test steps the loop, in
// the order the changes were made. Window ids are the lowest free ones, so a destroyed window's id comes back soon, as
// a reused handle does. Tests can act as another client (`external_*`) and inspect everything.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/win32/display.hpp"

namespace nomvel::platform::win32 {

class FakeDisplay final : public Display {
 public:
  struct Node {
    HWND parent = kNoWindow;
    std::vector<HWND> children;  // bottom to top
    RECT rect;
    bool mapped = false;
    bool overlay = false;
    bool pointer_input = false;
    bool iconic = false;
    std::optional<Region> shape;
    bool input_passes_through = false;
    std::optional<std::uint8_t> opacity;
    // The fill colour (red, green, blue), once one was set.
    std::optional<std::array<std::uint8_t, 3>> background;
    // A layered popup's picture and its size.
    std::vector<std::uint8_t> pixels;
    POINT pixels_size{};
    std::optional<std::uint32_t> pid;  // set for a window of another process
    // Synthetic placement reports this window received (a foreign window carried by a reparent).
    std::vector<POINT> synthetic_positions;
    // What the window manager was told of a top-level window.
    std::string title;
    bool decorated = true;
    bool resizable = true;
    bool dark_frame = false;
    bool maximizable = true;
    bool fullscreen = false;
    bool above = false;  // kept above the others, as last asked
    std::uint32_t attention_requests = 0;
    bool maximized = false;  // both ways, as the window manager last made it
    std::optional<RECT> frame_extents;  // what the window manager says of its frame, when a test sets it
    std::optional<POINT> min_size;
    std::uint32_t icon_width = 0;
    std::uint32_t icon_height = 0;
  };

  explicit FakeDisplay(UiLoop& loop, RECT screen = RECT{0, 0, 1600, 1000});

  void set_listener(DisplayListener* listener) override { listener_ = listener; }
  HWND root() const override { return kRoot; }
  std::expected<HWND, DWORD> create_window(const NativeWindowOptions& options) override;
  DWORD destroy_window(HWND window) override;
  std::expected<std::uint64_t, DWORD> configure(HWND window, std::optional<POINT> position,
                                                std::optional<POINT> size, std::optional<StackMode> stack) override;
  DWORD map(HWND window, bool raise) override;
  DWORD unmap(HWND window) override;
  std::expected<std::uint64_t, DWORD> reparent(HWND window, HWND parent, POINT position,
                                               const std::vector<HWND>& foreign) override;
  bool exists(HWND window) override { return nodes_.contains(window); }
  std::optional<NativeGeometry> geometry(HWND window) override;
  std::optional<std::vector<HWND>> children(HWND window) override;
  std::optional<POINT> root_position(HWND window) override;
  bool iconic(HWND window) override;
  std::optional<std::uint32_t> process_id(HWND window) override;
  DWORD set_focus(HWND window) override;
  HWND focus() override { return focus_; }
  HWND active_window() override { return active_; }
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
  DWORD set_dark_frame(HWND window, bool dark) override;
  DWORD set_maximizable(HWND window, bool maximizable) override;
  std::optional<RECT> frame_extents(HWND window) override;
  DWORD set_icon(HWND window, std::uint32_t width, std::uint32_t height,
                 const std::vector<std::uint32_t>& argb) override;
  DWORD iconify(HWND window) override;
  DWORD begin_move_resize(HWND window, MoveResize how, POINT at, unsigned button) override;
  // The move or size loops handed to the window manager, oldest first.
  struct MoveResizeRequest {
    HWND window;
    MoveResize how;
    POINT at;
  };
  const std::vector<MoveResizeRequest>& move_resizes() const { return move_resizes_; }
  DWORD toggle_maximized(HWND window) override;
  std::optional<bool> maximized(HWND window) override;
  // The fake's window manager grants every request at once.
  DWORD set_fullscreen(HWND window, bool fullscreen) override;
  std::optional<bool> fullscreen(HWND window) override;
  DWORD set_above(HWND window, bool above) override;
  DWORD request_attention(HWND window) override;
  POINT cursor() override { return cursor_; }
  DWORD select_raw_motion(bool selected) override;
  UINT dpi() override { return dpi_; }
  std::vector<NativeMonitor> monitors() override { return monitors_; }

  // What another client does: a window of another process, its moves and its end.
  HWND external_create(HWND parent, RECT rect, std::uint32_t pid);
  void external_configure(HWND window, RECT rect);
  void external_destroy(HWND window);
  // The window manager's close request for a top-level window (the person closed it).
  void request_close(HWND window);
  void set_iconic(HWND window, bool iconic);
  // The window manager's frame around a top-level window, as it would announce it.
  void set_frame_extents(HWND window, RECT widths);
  void set_cursor(POINT point) { cursor_ = point; }
  // The pointer moved to `point`: told as raw motion while that is selected, and as a motion (and the leaving of the
  // window it was over) to the window under it that takes the pointer's input.
  void move_pointer(POINT point);
  // A button of the pointer pressed or released where it is, told to the window under it that takes the pointer.
  void press_pointer(unsigned button, bool pressed);
  // The next `count` windows are made, the ones after them refused (ERROR_NOT_ENOUGH_MEMORY); none: all are made.
  void refuse_windows_after(std::optional<std::size_t> count) { windows_left_ = count; }
  bool raw_motion_selected() const { return raw_motion_; }
  // A server without raw motion refuses its selection.
  void set_raw_motion_supported(bool supported) { raw_motion_supported_ = supported; }
  void set_dpi(UINT dpi);
  void set_monitors(std::vector<NativeMonitor> monitors) { monitors_ = std::move(monitors); }
  void lose_connection();
  // The time the last activation was asked with.
  std::uint32_t activation_time() const { return activation_time_; }

  const Node* node(HWND window) const;
  // The topmost viewable window under a screen point that takes input there, as a click would find it.
  HWND window_at(POINT screen);

  static constexpr HWND kRoot{0x100};

 private:
  // Applies what the window manager is told of a top-level window to its node; refuses the root and unknown windows.
  template <class Change>
  DWORD tell_manager(HWND window, Change change);
  HWND allocate();
  void remove_subtree(HWND window, std::vector<HWND>& removed);
  bool viewable(HWND window) const;
  void report(std::move_only_function<void(DisplayListener&)> event);

  UiLoop& loop_;
  DisplayListener* listener_ = nullptr;
  std::map<HWND, Node> nodes_;
  std::uint64_t serial_ = 0;
  HWND focus_ = kNoWindow;
  HWND active_ = kNoWindow;
  std::uint32_t activation_time_ = 0;
  std::optional<std::size_t> windows_left_;
  std::vector<MoveResizeRequest> move_resizes_;
  HWND pointer_over_ = kNoWindow;
  // The window under a screen point that takes the pointer's input, and the point in its coordinates.
  std::optional<std::pair<HWND, POINT>> pointer_target(POINT screen);
  POINT cursor_;
  bool raw_motion_ = false;
  bool raw_motion_supported_ = true;
  UINT dpi_ = 96;
  std::vector<NativeMonitor> monitors_;
};

}  // namespace nomvel::platform::win32
