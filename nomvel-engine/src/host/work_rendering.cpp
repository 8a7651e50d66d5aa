#include "nomvel/engine/work_rendering.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/registration_guards.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/webview_parent.hpp"

namespace nomvel::engine {

namespace w32 = platform::win32;

// ---- stage count --------------------------------------------------------------------------------------------------

bool StagePresentationCounter::raise(w32::HWND stage) {
  Stage& entry = stages_[stage];
  if (++entry.count == 1 && entry.hook && !entry.hook(true)) {
    entry.count = 0;
    return false;
  }
  return true;
}

void StagePresentationCounter::lower(w32::HWND stage) {
  const auto it = stages_.find(stage);
  if (it == stages_.end() || it->second.count == 0) return;
  if (--it->second.count == 0 && it->second.hook) static_cast<void>(it->second.hook(false));
}

std::uint32_t StagePresentationCounter::count(w32::HWND stage) const {
  const auto it = stages_.find(stage);
  return it == stages_.end() ? 0 : it->second.count;
}

// ---- clip owner ---------------------------------------------------------------------------------------------------

bool clip_owner_holds(const ClipOwner& clip) {
  if (clip.released_) return false;
  w32::WindowSystem& windows = *clip.windows_;
  return windows.IsWindow(clip.window_) && windows.GetParent(clip.window_) == clip.expected_parent_ &&
         windows.GetPropW(clip.window_, kObservationClipProperty) == clip.token();
}

bool release_clip_owner(ClipOwner& clip) {
  if (clip.released_) return true;
  w32::WindowSystem& windows = *clip.windows_;
  if (clip_owner_holds(clip)) static_cast<void>(windows.ShowWindow(clip.window_, w32::SW_HIDE));
  if (clip_owner_holds(clip) && !clip.region_restored_) {
    const w32::HRGN region = clip.had_region_ ? clip.saved_region_ : w32::kNoRegion;
    if (windows.SetWindowRgn(clip.window_, region, w32::TRUE) == 0) return false;
    // The window owns the saved region from here on.
    clip.had_region_ = false;
    clip.saved_region_ = w32::kNoRegion;
    clip.region_restored_ = true;
  }
  if (clip_owner_holds(clip) && windows.RemovePropW(clip.window_, kObservationClipProperty) == 0) return false;
  clip.released_ = true;
  return true;
}

ClipOwner::~ClipOwner() {
  if (!release_clip_owner(*this)) base::write_log_line(kRegionRestoreRefused);
  if (saved_region_ != w32::kNoRegion) static_cast<void>(windows_->DeleteObject(saved_region_));
  if (counted_on_ != nullptr) counted_on_->lower(expected_parent_);
}

// ---- rendering ----------------------------------------------------------------------------------------------------

// The window's own map state. A hidden view waits in a parking window that is never shown, where no window is ever
// viewable: the show took when the window itself is mapped, whatever its ancestors are.
namespace {
bool shown_itself(w32::WindowSystem& windows, w32::HWND window) {
  const auto geometry = windows.display().geometry(window);
  return geometry && geometry->mapped;
}
}  // namespace

RenderingCreation create_work_rendering(w32::WindowSystem& windows, platform::Clock& clock,
                                        StagePresentationCounter& stages, w32::HWND window,
                                        std::shared_ptr<platform::webview2::Controller> controller,
                                        platform::Clock::time_point deadline) {
  const w32::HWND parent = windows.GetParent(window);
  if (parent == w32::kNoWindow) return {nullptr, kRenderingWindowGone};
  if (deadline <= clock.now()) return {nullptr, kRenderingDeadlinePassed};
  if (!windows.IsWindow(window) || !windows.IsWindow(parent)) return {nullptr, kRenderingWindowGone};
  auto rendering = std::make_shared<WorkRendering>();
  rendering->windows = &windows;
  rendering->clock = &clock;
  rendering->stages = &stages;
  rendering->window = window;
  rendering->parent = parent;
  rendering->controller = std::move(controller);
  rendering->deadline = std::make_shared<platform::Clock::time_point>(deadline);
  rendering->presented = std::make_shared<std::uint8_t>(0);
  return {std::move(rendering), 0};
}

std::uint8_t prepare_work_rendering(WorkRendering& r) {
  if (r.state != kRenderingCreated) return work_rendering_status(r);
  w32::WindowSystem& windows = *r.windows;
  const auto fail = [&r] {
    r.clip_owner.reset();
    r.state = kRenderingFailed;
    return r.state;
  };
  if (!windows.IsWindow(r.window) || windows.GetParent(r.window) != r.parent ||
      windows.GetPropW(r.window, kObservationClipProperty) != 0) {
    return fail();
  }
  auto clip = std::make_shared<ClipOwner>(windows, r.window, r.parent);
  const w32::HRGN saved = windows.CreateRectRgn(0, 0, 0, 0);
  if (saved != w32::kNoRegion && windows.GetWindowRgn(r.window, saved) != w32::ERROR_REGION) {
    clip->had_region_ = true;
    clip->saved_region_ = saved;
  } else if (saved != w32::kNoRegion) {
    static_cast<void>(windows.DeleteObject(saved));
  }
  if (windows.SetPropW(r.window, kObservationClipProperty, clip->token()) == 0) {
    // Nothing was marked, so nothing is the owner's to put back; only its saved region goes.
    clip->released_ = true;
    return fail();
  }
  const w32::HRGN empty = windows.CreateRectRgn(0, 0, 0, 0);
  if (empty == w32::kNoRegion || windows.SetWindowRgn(r.window, empty, w32::TRUE) == 0) {
    if (empty != w32::kNoRegion) static_cast<void>(windows.DeleteObject(empty));
    return fail();
  }
  if (!clip_owner_holds(*clip)) return fail();
  if (!r.stages->raise(r.parent)) return fail();
  clip->counted_on_ = r.stages;
  r.clip_owner = clip;
  if (r.controller) static_cast<void>(r.controller->put_IsVisible(true));
  if (!work_rendering_holds(r)) return fail();
  static_cast<void>(windows.EnableWindow(r.window, w32::FALSE));
  if (!work_rendering_holds(r) || windows.IsWindowEnabled(r.window) != 0) return fail();
  if (!work_rendering_holds(r) || windows.SetWindowPos(r.window, w32::HWND_BOTTOM, 0, 0, 0, 0,
                                                       w32::SWP_NOMOVE | w32::SWP_NOSIZE | w32::SWP_NOACTIVATE) == 0) {
    return fail();
  }
  if (!work_rendering_holds(r)) return fail();
  static_cast<void>(windows.ShowWindow(r.window, w32::SW_SHOWNOACTIVATE));
  if (!work_rendering_holds(r) || !shown_itself(windows, r.window)) return fail();
  *r.presented = 1;
  r.state = kRenderingReady;
  r.active = 1;
  return r.state;
}

std::uint8_t work_rendering_status(WorkRendering& r) {
  switch (r.state) {
    case kRenderingCreated:
    case kRenderingReleasing:
    case kRenderingReleased:
    case kRenderingFailed:
      return r.state;
    default:
      break;
  }
  if (r.clock->now() < *r.deadline) {
    if (!work_rendering_ready(r)) r.state = kRenderingFailed;
  } else {
    r.state = kRenderingDeadlinePassed;
  }
  return r.state;
}

bool work_rendering_ready(const WorkRendering& r) {
  if (r.state != kRenderingCreated && (*r.presented != 1 || !r.clip_owner || !clip_owner_holds(*r.clip_owner))) {
    return false;
  }
  if (r.clock->now() >= *r.deadline) return false;
  w32::WindowSystem& windows = *r.windows;
  return windows.IsWindow(r.window) && windows.IsWindow(r.parent) && windows.GetParent(r.window) == r.parent;
}

bool extend_work_rendering(WorkRendering& r, platform::Clock::time_point deadline) {
  if (r.state != kRenderingPreparing && r.state != kRenderingReady) return false;
  if (*r.presented != 1 || !r.windows->IsWindow(r.window) || r.windows->GetParent(r.window) != r.parent) return false;
  if (deadline <= r.clock->now()) return false;
  *r.deadline = deadline;
  return true;
}

std::uint8_t release_work_rendering(WorkRendering& r) {
  if (r.state == kRenderingReleased) return kRenderingReleased;
  r.state = kRenderingReleasing;
  *r.presented = 0;
  if (r.pin && r.pin->pinned) return kRenderingReleasing;
  if (r.clip_owner) {
    if (r.clip_owner.use_count() > 1 || !release_clip_owner(*r.clip_owner)) return kRenderingReleasing;
    r.clip_owner.reset();
  }
  r.state = kRenderingReleased;
  r.active = 0;
  return kRenderingReleased;
}

std::shared_ptr<ClipOwner> pin_work_rendering(WorkRendering& r, std::shared_ptr<RenderingPin> pin) {
  r.pin = std::move(pin);
  return r.clip_owner;
}

bool work_rendering_holds(const WorkRendering& r) {
  return r.windows->IsWindow(r.window) && r.windows->GetParent(r.window) == r.parent && r.clip_owner &&
         clip_owner_holds(*r.clip_owner);
}

// ---- observation window -------------------------------------------------------------------------------------------

std::int32_t device_pixels(double logical, std::uint32_t dpi) {
  const double scaled = std::round(logical * static_cast<double>(dpi) / 96.0);  // half away from zero
  if (!(scaled > static_cast<double>(std::numeric_limits<std::int32_t>::min()))) {
    return std::isnan(scaled) ? 0 : std::numeric_limits<std::int32_t>::min();
  }
  if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(scaled);
}

std::shared_ptr<ObservationPlacement> prepare_observation_window(w32::WindowSystem& windows, platform::Clock& clock,
                                                                 webview_host::HostedWebView& view, double x, double y,
                                                                 double width, double height,
                                                                 platform::Clock::time_point deadline) {
  const w32::HWND window = view.container;
  if (windows.GetPropW(window, kObservationClipProperty) != 0) return nullptr;
  const w32::HWND owner = windows.GetParent(window);
  if (owner == w32::kNoWindow || !windows.IsWindowVisible(owner)) return nullptr;
  w32::RECT client{};
  if (!windows.GetClientRect(owner, &client)) return nullptr;
  if (clock.now() >= deadline) return nullptr;
  const std::uint32_t dpi = windows.GetDpiForWindow(owner);
  if (dpi == 0) return nullptr;
  const double scale = static_cast<double>(dpi) / 96.0;
  if ((x + width) * scale > static_cast<double>(client.right) ||
      (y + height) * scale > static_cast<double>(client.bottom)) {
    return nullptr;
  }
  if (!view.controller) return nullptr;
  const auto before = webview_host::webview_bounds(view);
  if (!before) return nullptr;
  auto placement = std::make_shared<ObservationPlacement>();
  placement->windows = &windows;
  placement->clock = &clock;
  placement->before_x = before->x;
  placement->before_y = before->y;
  placement->before_width = before->width;
  placement->before_height = before->height;
  placement->x = x;
  placement->y = y;
  placement->width = width;
  placement->height = height;
  placement->deadline = deadline;
  placement->controller = view.controller;
  placement->window = window;
  placement->owner = owner;
  placement->dpi = dpi;
  placement->owner_client = client;
  return placement;
}

bool observation_window_placed(const ObservationPlacement& p) {
  w32::WindowSystem& windows = *p.windows;
  w32::RECT rect{};
  if (!windows.GetWindowRect(p.window, &rect)) return false;
  if (!windows.IsWindow(p.owner)) return false;
  // A zero answer is also a zero offset, so the owner's existence above is the check.
  std::array<w32::POINT, 1> corner{w32::POINT{rect.left, rect.top}};
  static_cast<void>(windows.MapWindowPoints(w32::kNoWindow, p.owner, std::span<w32::POINT>(corner)));
  const std::int32_t width = device_pixels(p.width, p.dpi);
  const std::int32_t height = device_pixels(p.height, p.dpi);
  if (corner[0].x != device_pixels(p.x, p.dpi) || corner[0].y != device_pixels(p.y, p.dpi)) return false;
  if (rect.width() != width || rect.height() != height) return false;
  const auto bounds = p.controller->get_Bounds();
  if (!bounds || *bounds != platform::webview2::RECT{0, 0, width, height}) return false;
  if (windows.GetDpiForWindow(p.owner) != p.dpi) return false;
  if (!p.shown || p.parked) return false;
  if (p.clock->now() >= p.deadline) return false;
  if (!windows.IsWindowVisible(p.window) || windows.GetParent(p.window) != p.owner) return false;
  w32::RECT client{};
  return windows.GetClientRect(p.owner, &client) && client == p.owner_client;
}

bool show_observation_window(ObservationPlacement& p) {
  if (p.parked || !p.controller) return false;
  // The record's rectangle comes from unsigned 32-bit inputs: whole logical pixels.
  ObservationWindowPlacement shown{p.window,
                                   static_cast<std::int32_t>(std::lround(p.x)),
                                   static_cast<std::int32_t>(std::lround(p.y)),
                                   static_cast<std::int32_t>(std::lround(p.width)),
                                   static_cast<std::int32_t>(std::lround(p.height)),
                                   p.deadline,
                                   p.shown};
  const bool placed = clip_owner_window(shown, *p.windows, *p.controller, *p.clock, [&p, &shown] {
    p.shown = shown.shown;
    return observation_window_placed(p);
  });
  p.shown = shown.shown;
  return placed;
}

bool park_observation_window(ObservationPlacement& p) {
  if (p.parked) return true;
  w32::WindowSystem& windows = *p.windows;
  static_cast<void>(windows.ShowWindow(p.window, w32::SW_HIDE));
  static_cast<void>(windows.EnableWindow(p.window, w32::FALSE));
  const std::uint32_t dpi = windows.GetDpiForWindow(p.owner);
  const std::int32_t width = device_pixels(p.width, dpi);
  const std::int32_t height = device_pixels(p.height, dpi);
  const bool moved = windows.SetWindowPos(p.window, w32::HWND_BOTTOM, device_pixels(p.x, dpi), device_pixels(p.y, dpi),
                                          width, height, w32::SWP_NOACTIVATE) != 0;
  const bool bounded = p.controller->put_Bounds(platform::webview2::RECT{0, 0, width, height}).succeeded();
  p.parked = moved && bounded;
  return p.parked;
}

// ---- placement retry ----------------------------------------------------------------------------------------------

bool arm_placement_timer(const std::shared_ptr<PlacementTimer>& timer, std::function<void()> wake) {
  if (timer->armed) return true;
  // The fired timer is no longer armed, so the next placement check can arm the retry again.
  const auto handle = arm_native_timeout(NativeTimerPool::General, kPlacementRetryDelay,
                                         [weak = std::weak_ptr<PlacementTimer>(timer), wake = std::move(wake)] {
                                           if (const auto held = weak.lock()) held->armed = false;
                                           if (wake) wake();
                                         });
  if (!handle) return false;
  timer->armed = true;
  timer->handle = *handle;
  return true;
}

}  // namespace nomvel::engine
