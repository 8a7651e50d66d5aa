#include "nomvel/desktop/panel_owner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "nomvel/desktop/chrome_commands.hpp"

namespace nomvel::desktop {

namespace w32 = platform::win32;

namespace {

bool contains(const w32::RECT& rect, w32::POINT point) {
  return point.x >= rect.left && point.x < rect.right && point.y >= rect.top && point.y < rect.bottom;
}

std::int32_t device(double logical, double scale) { return static_cast<std::int32_t>(std::lround(logical * scale)); }

w32::LRESULT panel_viewport_subclass(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam,
                                     w32::UINT_PTR id, w32::DWORD_PTR ref_data) {
  auto& windows = *reinterpret_cast<w32::WindowSystem*>(ref_data);
  if (message == w32::WM_NCDESTROY) {
    (void)windows.RemoveWindowSubclass(window, panel_viewport_subclass, id);
  } else if (message == w32::WM_SIZE && wparam != w32::SIZE_MINIMIZED) {
    return 0;
  }
  return windows.DefSubclassProc(window, message, wparam, lparam);
}

}  // namespace

bool install_panel_viewport(w32::WindowSystem& windows, w32::HWND panel) {
  return windows.SetWindowSubclass(panel, panel_viewport_subclass, kPanelViewportSubclassId,
                                   reinterpret_cast<w32::DWORD_PTR>(&windows)) != w32::FALSE;
}

std::optional<std::size_t> choose_panel_monitor(std::span<const w32::NativeMonitor> monitors,
                                                std::optional<w32::POINT> pointer,
                                                std::optional<std::size_t> current) {
  if (pointer) {
    for (std::size_t index = 0; index < monitors.size(); ++index) {
      if (contains(monitors[index].bounds, *pointer)) return index;
    }
  }
  if (current && *current < monitors.size()) return current;
  for (std::size_t index = 0; index < monitors.size(); ++index) {
    if (monitors[index].primary) return index;
  }
  return std::nullopt;
}

std::optional<PanelPlacement> compute_panel_placement(const w32::RECT& monitor, double scale, double content_height,
                                                      std::optional<std::size_t> switcher_entries) {
  if (!std::isfinite(scale) || scale <= 0) return std::nullopt;
  const double logical_width = monitor.width() / scale;
  const double logical_height = monitor.height() / scale;
  const double room_width = logical_width - kPanelMonitorMargin;
  const double room_height = logical_height - kPanelMonitorMargin;
  PanelPlacement placement;
  const double fitting = std::floor((room_width - 20) / (kSwitcherTileWidth + kSwitcherGap));
  placement.columns =
      std::isfinite(fitting) ? static_cast<std::uint32_t>(std::clamp(fitting, 1.0, double(kSwitcherMaxColumns))) : 1;
  double visible_height = 0;
  if (!switcher_entries) {
    placement.width = std::max(std::min(room_width, kLauncherMaxWidth), 1.0);
    placement.height = std::max(std::min(room_height, kLauncherMaxHeight), 1.0);
    placement.x = std::max((logical_width - placement.width) / 2, 0.0);
    placement.y = std::max(std::min(0.2 * logical_height, logical_height - placement.height - kLauncherTopGap),
                           std::max(std::min(logical_height - placement.height, kLauncherTopGap), 0.0));
    visible_height = std::clamp(content_height, std::min(placement.height, kLauncherMinContentHeight),
                                placement.height);
  } else {
    const PanelLayoutKey layout = panel_layout_key(switcher_entries, placement.columns);
    const double shown_rows = layout.rows;
    const double shown_columns = layout.columns;
    const double overflow = layout.overflow ? kSwitcherOverflowBand : 0;
    placement.height = std::max(
        std::min(room_height,
                 (shown_rows - 1) * kSwitcherGap + shown_rows * kSwitcherTileHeight + kSwitcherPadding + overflow),
        1.0);
    placement.width = std::max(
        std::min(room_width, (shown_columns - 1) * kSwitcherGap + shown_columns * kSwitcherTileWidth +
                                 kSwitcherPadding),
        1.0);
    placement.x = std::max((logical_width - placement.width) / 2, 0.0);
    placement.y = std::max((logical_height - placement.height) / 2, 0.0);
    // The switcher asks for no height of its own: the window shows all of it.
    visible_height = placement.height;
  }
  placement.window_x = static_cast<std::int32_t>(std::lround(placement.x * scale + monitor.left));
  placement.window_y = static_cast<std::int32_t>(std::lround(placement.y * scale + monitor.top));
  placement.view_width = device(placement.width, scale);
  placement.view_height = device(placement.height, scale);
  placement.window_width = placement.view_width;
  placement.window_height = device(visible_height, scale);
  return placement;
}

PanelLayoutKey panel_layout_key(std::optional<std::size_t> switcher_entries, std::uint32_t columns) {
  if (!switcher_entries) return {};
  const std::size_t tiles = *switcher_entries + 1;
  const std::size_t across = std::max<std::size_t>(columns, 1);
  const std::size_t rows = (tiles + across - 1) / across;
  return {false, static_cast<std::uint32_t>(std::min(across, tiles)),
          static_cast<std::uint32_t>(std::min<std::size_t>(rows, kSwitcherMaxRows)), rows > kSwitcherMaxRows};
}

std::optional<url::Url> PanelOwner::reset_for_reload() {
  if (!trusted_document_) return std::nullopt;
  if (presentation_) {
    presentation_->locked([](OverlayState::Fields& fields) {
      fields.panel_ready = false;
      fields.panel.seed.reset();
      fields.panel.seed_tab.reset();
    });
  }
  return trusted_document_;
}

void PanelOwner::attach_window(Window window) {
  const std::lock_guard lock(mutex_);
  window_ = std::move(window);
}

void PanelOwner::place_panel() {
  std::shared_ptr<PanelPlacementHost> host;
  {
    const std::lock_guard lock(mutex_);
    if (placement_generation_ != std::numeric_limits<std::uint64_t>::max()) ++placement_generation_;
    if (placement_pending_ || !window_.placement) return;
    placement_pending_ = true;
    host = window_.placement;
  }
  if (!post_placement(host)) {
    const std::lock_guard lock(mutex_);
    placement_pending_ = false;
  }
}

void PanelOwner::dismiss_launcher_panel() {
  std::function<void()> dismiss;
  {
    const std::lock_guard lock(mutex_);
    dismiss = window_.dismiss_launcher;
  }
  if (dismiss) dismiss();
}

bool PanelOwner::hide_window() {
  std::function<bool()> hide;
  {
    const std::lock_guard lock(mutex_);
    hide = window_.hide;
  }
  return hide && hide();
}

std::optional<url::Url> reset_panel_for_reload(PanelOwner& owner) {
  auto document = owner.reset_for_reload();
  if (!document || !owner.hide_window()) return std::nullopt;
  owner.dismiss_launcher_panel();
  return document;
}

// The posted task holds only the owner's weak reference: the host's queue never keeps the owner or the host alive.
bool PanelOwner::post_placement(const std::shared_ptr<PanelPlacementHost>& host) {
  return host->post([weak = weak_from_this()] {
    const auto owner = weak.lock();
    if (!owner) return;
    std::shared_ptr<PanelPlacementHost> placement;
    {
      const std::lock_guard lock(owner->mutex_);
      placement = owner->window_.placement;
      if (!placement) owner->placement_pending_ = false;
    }
    if (placement) owner->run_placement(placement);
  });
}

void PanelOwner::run_placement(const std::shared_ptr<PanelPlacementHost>& host) {
  std::uint64_t noted = 0;
  {
    const std::lock_guard lock(mutex_);
    noted = placement_generation_;
  }
  std::optional<PanelPlacement> placed;
  const auto monitors = host->monitors();
  if (const auto chosen = choose_panel_monitor(monitors, host->pointer(), host->current_monitor())) {
    const auto& bounds = monitors[*chosen].bounds;
    placed = compute_panel_placement(bounds, host->scale(), host->content_height(), host->switcher_entries());
    if (placed) host->apply(*placed);
  }
  bool again = false;
  {
    const std::lock_guard lock(mutex_);
    if (placed) placement_ = placed;
    // A request that came while this one ran is not lost: one more placement follows.
    again = placement_generation_ != noted;
    placement_pending_ = again;
  }
  if (again && !post_placement(host)) {
    const std::lock_guard lock(mutex_);
    placement_pending_ = false;
  }
}

std::uint64_t PanelOwner::placement_generation() const {
  const std::lock_guard lock(mutex_);
  return placement_generation_;
}

std::optional<PanelPlacement> PanelOwner::last_placement() const {
  const std::lock_guard lock(mutex_);
  return placement_;
}

bool PanelOwner::place_for_layout(std::optional<std::size_t> switcher_entries, bool window_visible) {
  {
    const std::lock_guard lock(mutex_);
    const auto key = panel_layout_key(switcher_entries, placement_ ? placement_->columns : kSwitcherMaxColumns);
    if (window_visible && layout_key_ == key) return false;
    layout_key_ = key;
  }
  place_panel();
  return true;
}

void PanelFocusCheck::schedule() {
  if (generation_ != std::numeric_limits<std::uint64_t>::max()) ++generation_;
  arm();
}

void PanelFocusCheck::await_panel_focus() {
  const Focus focus = host_.focus ? host_.focus() : Focus{};
  if (focus.panel) {
    awaiting_until_.reset();
    return;
  }
  awaiting_until_ = loop_.clock().now() + kPanelFocusWait;
  focused_at_showing_ = focus.window;
  arm();
}

void PanelFocusCheck::arm() {
  if (std::exchange(scheduled_, true)) return;
  settle(generation_);
}

// The focus moved during the wait: it is waited for once more from the latest change.
void PanelFocusCheck::settle(std::uint64_t noted) {
  (void)loop_.start_timer(kPanelFocusSettle, [weak = weak_from_this(), noted] {
    const auto self = weak.lock();
    if (!self) return;
    if (self->generation_ != noted) return self->settle(self->generation_);
    self->scheduled_ = false;
    self->check();
  });
}

// A panel still loading has nothing presented to put away; focus on the panel itself, or on another window of this
// program than the one served (a menu of its own), keeps it.
void PanelFocusCheck::check() {
  if (!host_.panel_ready || !host_.panel_ready() || !host_.visible || !host_.visible() || !host_.focus) return;
  const Focus focus = host_.focus();
  if (focus.panel) {
    awaiting_until_.reset();
    return;
  }
  if (awaiting_until_) {
    // The window manager hands the focus back to the served window when a window that took it for a moment goes (one
    // the browser maps for a view to come): before the panel ever held the focus, that is no sign the person left it.
    const bool moved = focus.window != focused_at_showing_ && !focus.served_window;
    const bool waiting = loop_.clock().now() < *awaiting_until_;
    if (!moved && waiting) return arm();
    awaiting_until_.reset();
    // The focus where it was as the panel showed: the person did nothing to judge yet.
    if (!moved) return;
  }
  if ((focus.served_window || focus.foreign) && host_.dismiss) host_.dismiss();
}

PanelFocusCheck::Host overlay_panel_focus_host(std::function<std::shared_ptr<OverlayState>()> overlay,
                                               std::function<PanelFocusCheck::Focus()> focus,
                                               std::function<void()> dismiss) {
  const auto read = [overlay = std::move(overlay)](bool (*field)(const OverlayState::Fields&)) {
    const auto held = overlay ? overlay() : nullptr;
    return held && held->locked([field](OverlayState::Fields& fields) { return field(fields); });
  };
  return {[read] { return read([](const OverlayState::Fields& fields) { return fields.panel_ready; }); },
          [read] {
            return read([](const OverlayState::Fields& fields) { return fields.panel.visible && fields.panel_shown; });
          },
          std::move(focus), std::move(dismiss)};
}

}  // namespace nomvel::desktop
