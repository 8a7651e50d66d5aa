#include "nomvel/platform/win32/fake_display.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::platform::win32 {

FakeDisplay::FakeDisplay(UiLoop& loop, RECT screen) : loop_(loop) {
  Node root;
  root.rect = screen;
  root.mapped = true;
  nodes_.emplace(kRoot, std::move(root));
  monitors_.push_back(NativeMonitor{screen, screen, true});
}

void FakeDisplay::report(std::move_only_function<void(DisplayListener&)> event) {
  loop_.post([this, event = std::move(event)]() mutable {
    if (listener_ != nullptr) event(*listener_);
  });
}

HWND FakeDisplay::allocate() {
  std::uint64_t id = static_cast<std::uint64_t>(kRoot) + 1;
  for (const auto& [window, node] : nodes_) {
    if (static_cast<std::uint64_t>(window) == id) ++id;
  }
  return HWND{id};
}

const FakeDisplay::Node* FakeDisplay::node(HWND window) const {
  const auto found = nodes_.find(window);
  return found == nodes_.end() ? nullptr : &found->second;
}

std::expected<HWND, DWORD> FakeDisplay::create_window(const NativeWindowOptions& options) {
  const HWND parent = options.parent == kNoWindow ? kRoot : options.parent;
  if (!nodes_.contains(parent)) return std::unexpected(ERROR_INVALID_WINDOW_HANDLE);
  if (windows_left_) {
    if (*windows_left_ == 0) return std::unexpected(ERROR_NOT_ENOUGH_MEMORY);
    --*windows_left_;
  }
  const HWND window = allocate();
  Node node;
  node.parent = parent;
  node.rect = options.rect;
  node.overlay = options.overlay;
  node.pointer_input = options.pointer_input;
  node.above = options.above;
  nodes_.emplace(window, std::move(node));
  nodes_[parent].children.push_back(window);
  if (options.visible) map(window, false);
  return window;
}

HWND FakeDisplay::external_create(HWND parent, RECT rect, std::uint32_t pid) {
  const HWND window = allocate();
  Node node;
  node.parent = parent == kNoWindow ? kRoot : parent;
  node.rect = rect;
  node.mapped = true;
  node.pid = pid;
  nodes_.emplace(window, std::move(node));
  nodes_[parent == kNoWindow ? kRoot : parent].children.push_back(window);
  return window;
}

void FakeDisplay::remove_subtree(HWND window, std::vector<HWND>& removed) {
  const auto found = nodes_.find(window);
  if (found == nodes_.end()) return;
  for (HWND child : std::vector<HWND>(found->second.children)) remove_subtree(child, removed);
  std::erase(nodes_[found->second.parent].children, window);
  nodes_.erase(window);
  if (focus_ == window) focus_ = kNoWindow;
  if (active_ == window) active_ = kNoWindow;
  removed.push_back(window);
}

DWORD FakeDisplay::destroy_window(HWND window) {
  if (window == kRoot || !nodes_.contains(window)) return ERROR_INVALID_WINDOW_HANDLE;
  std::vector<HWND> removed;
  remove_subtree(window, removed);
  for (HWND gone : removed) report([gone](DisplayListener& l) { l.on_destroyed(gone); });
  return ERROR_SUCCESS;
}

void FakeDisplay::external_destroy(HWND window) { destroy_window(window); }

void FakeDisplay::request_close(HWND window) {
  report([window](DisplayListener& l) { l.on_close_requested(window); });
}

std::expected<std::uint64_t, DWORD> FakeDisplay::configure(HWND window, std::optional<POINT> position,
                                                           std::optional<POINT> size,
                                                           std::optional<StackMode> stack) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return std::unexpected(ERROR_INVALID_WINDOW_HANDLE);
  Node& n = found->second;
  if (position) {
    const std::int32_t w = n.rect.width(), h = n.rect.height();
    n.rect = RECT{position->x, position->y, position->x + w, position->y + h};
  }
  if (size) {
    n.rect.right = n.rect.left + size->x;
    n.rect.bottom = n.rect.top + size->y;
  }
  if (stack) {
    auto& siblings = nodes_[n.parent].children;
    std::erase(siblings, window);
    if (*stack == StackMode::top) {
      siblings.push_back(window);
    } else {
      siblings.insert(siblings.begin(), window);
    }
  }
  const std::uint64_t serial = ++serial_;
  if (position || size) {
    report([window, rect = n.rect, serial](DisplayListener& l) { l.on_configured(window, rect, false, serial); });
  }
  return serial;
}

void FakeDisplay::external_configure(HWND window, RECT rect) {
  const auto found = nodes_.find(window);
  if (found == nodes_.end()) return;
  found->second.rect = rect;
  const std::uint64_t serial = ++serial_;
  report([window, rect, serial](DisplayListener& l) { l.on_configured(window, rect, false, serial); });
}

DWORD FakeDisplay::map(HWND window, bool raise) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return ERROR_INVALID_WINDOW_HANDLE;
  if (raise) {
    auto& siblings = nodes_[found->second.parent].children;
    std::erase(siblings, window);
    siblings.push_back(window);
  }
  // Mapping a minimised window restores it, as a window manager does.
  found->second.iconic = false;
  if (!found->second.mapped) {
    found->second.mapped = true;
    report([window](DisplayListener& l) { l.on_mapped(window, true); });
  }
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::unmap(HWND window) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return ERROR_INVALID_WINDOW_HANDLE;
  if (found->second.mapped) {
    found->second.mapped = false;
    report([window](DisplayListener& l) { l.on_mapped(window, false); });
  }
  return ERROR_SUCCESS;
}

std::expected<std::uint64_t, DWORD> FakeDisplay::reparent(HWND window, HWND parent, POINT position,
                                                          const std::vector<HWND>& foreign) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end() || !nodes_.contains(parent)) {
    return std::unexpected(ERROR_INVALID_WINDOW_HANDLE);
  }
  for (HWND up = parent; up != kNoWindow; up = nodes_[up].parent) {
    if (up == window) return std::unexpected(ERROR_INVALID_PARAMETER);  // into its own subtree
  }
  std::erase(nodes_[found->second.parent].children, window);
  found->second.parent = parent;
  nodes_[parent].children.push_back(window);
  const std::int32_t w = found->second.rect.width(), h = found->second.rect.height();
  found->second.rect = RECT{position.x, position.y, position.x + w, position.y + h};
  for (HWND carried : foreign) {
    if (const auto origin = root_position(carried)) nodes_[carried].synthetic_positions.push_back(*origin);
  }
  const std::uint64_t serial = ++serial_;
  report([window, rect = found->second.rect, serial](DisplayListener& l) { l.on_configured(window, rect, false, serial); });
  return serial;
}

bool FakeDisplay::viewable(HWND window) const {
  for (HWND w = window; w != kNoWindow;) {
    const Node* n = node(w);
    if (n == nullptr || !n->mapped) return false;
    w = n->parent;
  }
  return true;
}

std::optional<NativeGeometry> FakeDisplay::geometry(HWND window) {
  const Node* n = node(window);
  if (n == nullptr) return std::nullopt;
  return NativeGeometry{n->parent, n->rect, n->mapped, viewable(window)};
}

std::optional<std::vector<HWND>> FakeDisplay::children(HWND window) {
  const Node* n = node(window);
  if (n == nullptr) return std::nullopt;
  return n->children;
}

std::optional<POINT> FakeDisplay::root_position(HWND window) {
  POINT origin{};
  for (HWND w = window; w != kRoot;) {
    const Node* n = node(w);
    if (n == nullptr) return std::nullopt;
    origin.x += n->rect.left;
    origin.y += n->rect.top;
    w = n->parent;
  }
  return origin;
}

bool FakeDisplay::iconic(HWND window) {
  const Node* n = node(window);
  return n != nullptr && n->iconic;
}

void FakeDisplay::set_iconic(HWND window, bool iconic) {
  const auto found = nodes_.find(window);
  if (found == nodes_.end()) return;
  const bool changed = found->second.iconic != iconic;
  found->second.iconic = iconic;
  if (changed) report([window](DisplayListener& listener) { listener.on_iconic_changed(window); });
  // A minimised window is unmapped, as a window manager iconifies it.
  if (iconic) {
    unmap(window);
  } else {
    map(window, false);
  }
}

std::optional<std::uint32_t> FakeDisplay::process_id(HWND window) {
  const Node* n = node(window);
  if (n == nullptr) return std::nullopt;
  return n->pid;
}

DWORD FakeDisplay::set_focus(HWND window) {
  if (window != kNoWindow && !viewable(window)) return ERROR_INVALID_WINDOW_HANDLE;
  if (focus_ == window) return ERROR_SUCCESS;
  // The window that had the focus hears that it lost it before the next one hears that it has it.
  const HWND before = std::exchange(focus_, window);
  if (before != kNoWindow) report([before](DisplayListener& l) { l.on_focus_out(before); });
  if (window != kNoWindow) report([window](DisplayListener& l) { l.on_focus_in(window); });
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::activate(HWND window, std::uint32_t timestamp) {
  if (!nodes_.contains(window) || window == kRoot) return ERROR_INVALID_WINDOW_HANDLE;
  const bool changed = active_ != window;
  active_ = window;
  activation_time_ = timestamp;
  if (changed) report([](DisplayListener& listener) { listener.on_active_window_changed(); });
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::select_raw_motion(bool selected) {
  if (selected && !raw_motion_supported_) return ERROR_NOT_SUPPORTED;
  raw_motion_ = selected;
  return ERROR_SUCCESS;
}

void FakeDisplay::move_pointer(POINT point) {
  cursor_ = point;
  if (raw_motion_) report([](DisplayListener& listener) { listener.on_raw_motion(); });
  const auto target = pointer_target(point);
  const HWND over = target ? target->first : kNoWindow;
  if (pointer_over_ != kNoWindow && pointer_over_ != over) {
    report([left = pointer_over_](DisplayListener& listener) { listener.on_pointer_left(left); });
  }
  pointer_over_ = over;
  if (target) {
    report([target = *target](DisplayListener& listener) { listener.on_pointer_motion(target.first, target.second); });
  }
}

void FakeDisplay::press_pointer(unsigned button, bool pressed) {
  const auto target = pointer_target(cursor_);
  if (!target) return;
  report([target = *target, button, pressed](DisplayListener& listener) {
    listener.on_pointer_button(target.first, button, pressed, target.second);
  });
}

std::optional<std::pair<HWND, POINT>> FakeDisplay::pointer_target(POINT screen) {
  // As the server propagates a pointer event: from the window under the point up to the first that selected it.
  for (HWND at = window_at(screen); at != kRoot && at != kNoWindow; at = nodes_[at].parent) {
    if (!nodes_[at].pointer_input) continue;
    const auto origin = root_position(at);
    if (!origin) return std::nullopt;
    return std::pair{at, POINT{screen.x - origin->x, screen.y - origin->y}};
  }
  return std::nullopt;
}

// No launcher watches the fake's root window.
DWORD FakeDisplay::complete_startup(std::string_view) { return ERROR_SUCCESS; }

template <class Change>
DWORD FakeDisplay::tell_manager(HWND window, Change change) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return ERROR_INVALID_WINDOW_HANDLE;
  change(found->second);
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::set_title(HWND window, std::string_view title) {
  return tell_manager(window, [&](Node& node) { node.title = std::string(title); });
}

DWORD FakeDisplay::set_decorated(HWND window, bool decorated) {
  return tell_manager(window, [&](Node& node) { node.decorated = decorated; });
}

DWORD FakeDisplay::set_min_size(HWND window, POINT size) {
  return tell_manager(window, [&](Node& node) { node.min_size = size; });
}

DWORD FakeDisplay::set_dark_frame(HWND window, bool dark) {
  return tell_manager(window, [&](Node& node) { node.dark_frame = dark; });
}

DWORD FakeDisplay::set_resizable(HWND window, bool resizable) {
  return tell_manager(window, [&](Node& node) { node.resizable = resizable; });
}

DWORD FakeDisplay::set_maximizable(HWND window, bool maximizable) {
  return tell_manager(window, [&](Node& node) { node.maximizable = maximizable; });
}

void FakeDisplay::set_frame_extents(HWND window, RECT widths) {
  if (const auto found = nodes_.find(window); found != nodes_.end()) found->second.frame_extents = widths;
}

std::optional<RECT> FakeDisplay::frame_extents(HWND window) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return std::nullopt;
  return found->second.frame_extents;
}

DWORD FakeDisplay::set_icon(HWND window, std::uint32_t width, std::uint32_t height,
                            const std::vector<std::uint32_t>& argb) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return ERROR_INVALID_WINDOW_HANDLE;
  if (width == 0 || height == 0 || argb.size() != std::size_t{width} * height) return ERROR_INVALID_PARAMETER;
  found->second.icon_width = width;
  found->second.icon_height = height;
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::set_fullscreen(HWND window, bool fullscreen) {
  return tell_manager(window, [&](Node& node) { node.fullscreen = fullscreen; });
}

DWORD FakeDisplay::set_above(HWND window, bool above) {
  return tell_manager(window, [&](Node& node) { node.above = above; });
}

DWORD FakeDisplay::request_attention(HWND window) {
  return tell_manager(window, [](Node& node) { ++node.attention_requests; });
}

std::optional<bool> FakeDisplay::fullscreen(HWND window) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return std::nullopt;
  return found->second.fullscreen;
}

DWORD FakeDisplay::toggle_maximized(HWND window) {
  return tell_manager(window, [](Node& node) { node.maximized = !node.maximized; });
}

std::optional<bool> FakeDisplay::maximized(HWND window) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return std::nullopt;
  return found->second.maximized;
}

DWORD FakeDisplay::iconify(HWND window) {
  if (window == kRoot || !nodes_.contains(window)) return ERROR_INVALID_WINDOW_HANDLE;
  set_iconic(window, true);
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::begin_move_resize(HWND window, MoveResize how, POINT at, unsigned) {
  if (window == kRoot || !nodes_.contains(window)) return ERROR_INVALID_WINDOW_HANDLE;
  move_resizes_.push_back(MoveResizeRequest{window, how, at});
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::set_shape(HWND window, const Region* bounding, bool input_passes_through) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return ERROR_INVALID_WINDOW_HANDLE;
  found->second.shape = bounding != nullptr ? std::optional<Region>(*bounding) : std::nullopt;
  found->second.input_passes_through = input_passes_through;
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::set_opacity(HWND window, std::uint8_t alpha) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return ERROR_INVALID_WINDOW_HANDLE;
  found->second.opacity = alpha;
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::set_background(HWND window, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return ERROR_INVALID_WINDOW_HANDLE;
  found->second.background = std::array<std::uint8_t, 3>{red, green, blue};
  return ERROR_SUCCESS;
}

DWORD FakeDisplay::set_pixels(HWND window, POINT size, std::span<const std::uint8_t> bgra) {
  const auto found = nodes_.find(window);
  if (window == kRoot || found == nodes_.end()) return ERROR_INVALID_WINDOW_HANDLE;
  found->second.pixels.assign(bgra.begin(), bgra.end());
  found->second.pixels_size = size;
  return ERROR_SUCCESS;
}

void FakeDisplay::set_dpi(UINT dpi) {
  dpi_ = dpi;
  report([](DisplayListener& l) { l.on_dpi_changed(); });
}

void FakeDisplay::lose_connection() {
  report([](DisplayListener& l) { l.on_connection_lost(); });
}

HWND FakeDisplay::window_at(POINT screen) {
  // Depth first from the top of each stacking order; the deepest window that takes the point wins.
  HWND found = kRoot;
  POINT origin{};
  HWND parent = kRoot;
  for (;;) {
    HWND next = kNoWindow;
    POINT next_origin{};
    const auto& siblings = nodes_[parent].children;
    for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) {
      const Node& n = nodes_[*it];
      if (!n.mapped || n.input_passes_through) continue;
      const POINT local{screen.x - origin.x - n.rect.left, screen.y - origin.y - n.rect.top};
      if (local.x < 0 || local.y < 0 || local.x >= n.rect.width() || local.y >= n.rect.height()) continue;
      if (n.shape && !n.shape->contains(local)) continue;
      next = *it;
      next_origin = POINT{origin.x + n.rect.left, origin.y + n.rect.top};
      break;
    }
    if (next == kNoWindow) return found;
    found = next;
    origin = next_origin;
    parent = next;
  }
}

}  // namespace nomvel::platform::win32
