#pragma once
// Rendering a hidden Work resource view without showing it. The view's window is marked with a clip owner and given
// an empty region: the compositor keeps drawing the page (frame capture needs real frames) while not a pixel reaches
// the screen. Everything here runs on the UI thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::webview_host {
struct HostedWebView;
struct WebViewBounds;
}  // namespace nomvel::webview_host

namespace nomvel::platform::win32 {
class WindowSystem;
}
namespace nomvel::platform::webview2 {
class Controller;
}

namespace nomvel::engine {

struct WorkRendering;

// Counts the clip owners presented over each stage (found by its window). The first rise of a stage's count calls
// its presentation hook with true, and a false answer refuses the presentation; the fall to 0 calls it with false.
class StagePresentationCounter {
 public:
  using Hook = std::function<bool(bool presented)>;
  void set_hook(platform::win32::HWND stage, Hook hook) { stages_[stage].hook = std::move(hook); }
  void forget(platform::win32::HWND stage) { stages_.erase(stage); }
  // True when counted; false (nothing counted) when the hook refused.
  bool raise(platform::win32::HWND stage);
  void lower(platform::win32::HWND stage);
  std::uint32_t count(platform::win32::HWND stage) const;

 private:
  struct Stage {
    std::uint32_t count = 0;
    Hook hook;
  };
  std::unordered_map<platform::win32::HWND, Stage> stages_;
};

// The mark on a view window being rendered clipped. Dropping it releases it; a refused release writes the
// restoration-refused line, and the saved region is deleted and the stage's count lowered either way.
class ClipOwner {
 public:
  ClipOwner(platform::win32::WindowSystem& windows, platform::win32::HWND window, platform::win32::HWND expected_parent)
      : windows_(&windows), window_(window), expected_parent_(expected_parent) {}
  ClipOwner(const ClipOwner&) = delete;
  ClipOwner& operator=(const ClipOwner&) = delete;
  ~ClipOwner();

  platform::win32::HWND window() const { return window_; }
  // The property's value: the address of a byte this owner alone allocated.
  std::uintptr_t token() const { return reinterpret_cast<std::uintptr_t>(token_.get()); }

 private:
  friend bool clip_owner_holds(const ClipOwner& clip);
  friend bool release_clip_owner(ClipOwner& clip);
  friend std::uint8_t prepare_work_rendering(WorkRendering& rendering);

  platform::win32::WindowSystem* windows_;
  platform::win32::HWND window_;
  platform::win32::HWND expected_parent_;
  std::unique_ptr<std::uint8_t> token_ = std::make_unique<std::uint8_t>(0);
  bool had_region_ = false;
  platform::win32::HRGN saved_region_ = platform::win32::kNoRegion;
  bool region_restored_ = false;
  bool released_ = false;
  StagePresentationCounter* counted_on_ = nullptr;  // set once the stage counted this owner
};

// Not released, the window exists, its parent is the expected one and its clip property is this owner's token.
bool clip_owner_holds(const ClipOwner& clip);
// Hides the window, gives back its saved region (or none) and removes the property; a clip that no longer holds is
// marked released without touching the window. False on a failed call: it may be called again.
bool release_clip_owner(ClipOwner& clip);

inline constexpr std::uint8_t kRenderingCreated = 0;
inline constexpr std::uint8_t kRenderingPreparing = 1;
inline constexpr std::uint8_t kRenderingReady = 2;
inline constexpr std::uint8_t kRenderingReleasing = 3;
inline constexpr std::uint8_t kRenderingReleased = 4;
inline constexpr std::uint8_t kRenderingWindowGone = 5;
inline constexpr std::uint8_t kRenderingDeadlinePassed = 6;
inline constexpr std::uint8_t kRenderingFailed = 7;

struct RenderingPin {
  bool pinned = false;
};

struct WorkRendering {
  platform::win32::WindowSystem* windows = nullptr;
  platform::Clock* clock = nullptr;
  StagePresentationCounter* stages = nullptr;
  platform::win32::HWND window = platform::win32::kNoWindow;
  platform::win32::HWND parent = platform::win32::kNoWindow;
  std::shared_ptr<ClipOwner> clip_owner;
  std::shared_ptr<RenderingPin> pin;
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::Clock::time_point> deadline;
  std::shared_ptr<std::uint8_t> presented;
  std::uint8_t state = kRenderingCreated;
  std::uint8_t active = 0;
  // The view's frame request while a frame of this rendering is owed or being captured.
  std::shared_ptr<std::atomic<std::uint8_t>> capture_requested;
};

struct RenderingCreation {
  std::shared_ptr<WorkRendering> rendering;  // null with a refusal
  std::uint8_t refusal = 0;                  // 5 or 6 when refused
};

RenderingCreation create_work_rendering(platform::win32::WindowSystem& windows, platform::Clock& clock,
                                        StagePresentationCounter& stages, platform::win32::HWND window,
                                        std::shared_ptr<platform::webview2::Controller> controller,
                                        platform::Clock::time_point deadline);
std::uint8_t prepare_work_rendering(WorkRendering& rendering);
std::uint8_t work_rendering_status(WorkRendering& rendering);
bool work_rendering_ready(const WorkRendering& rendering);
bool extend_work_rendering(WorkRendering& rendering, platform::Clock::time_point deadline);
// 4 when released; 3 while pinned, shared or refusing, to be retried.
std::uint8_t release_work_rendering(WorkRendering& rendering);
std::shared_ptr<ClipOwner> pin_work_rendering(WorkRendering& rendering, std::shared_ptr<RenderingPin> pin);
bool work_rendering_holds(const WorkRendering& rendering);

// ---- observation window -------------------------------------------------------------------------------------------

// A view's window placed at a logical rectangle inside its owner until a deadline, so the person can watch the page.
struct ObservationPlacement {
  platform::win32::WindowSystem* windows = nullptr;
  platform::Clock* clock = nullptr;
  std::int32_t before_x = 0, before_y = 0;  // the view's placement before presentation, in device pixels
  std::uint32_t before_width = 0, before_height = 0;
  double x = 0, y = 0, width = 0, height = 0;  // logical pixels
  platform::Clock::time_point deadline{};
  std::shared_ptr<platform::webview2::Controller> controller;
  platform::win32::HWND window = platform::win32::kNoWindow;
  platform::win32::HWND owner = platform::win32::kNoWindow;
  std::uint32_t dpi = 96;
  bool shown = false;
  bool parked = false;
  platform::win32::RECT owner_client{};
};

// Logical pixels at a DPI: value x DPI / 96, rounded half away from zero, clamped to the signed 32-bit range.
std::int32_t device_pixels(double logical, std::uint32_t dpi);

// None when the window carries the clip property, has no parent or an invisible one, the deadline passed, the
// rectangle at the owner's DPI leaves its client area, or the view's placement cannot be read.
std::shared_ptr<ObservationPlacement> prepare_observation_window(platform::win32::WindowSystem& windows,
                                                                 platform::Clock& clock,
                                                                 webview_host::HostedWebView& view, double x, double y,
                                                                 double width, double height,
                                                                 platform::Clock::time_point deadline);
bool observation_window_placed(const ObservationPlacement& placement);
// Shows a prepared window once, before its deadline, unless it was parked or carries the clip property: placed at
// its device-pixel rectangle without activation, the controller sized to it and visible, the window enabled and
// shown without activation. Answers `observation_window_placed`; false, doing nothing, when it may not be shown.
bool show_observation_window(ObservationPlacement& placement);
// Hides, disables and moves the window to the bottom at its device-pixel bounds; true once both calls succeeded.
bool park_observation_window(ObservationPlacement& placement);

// ---- placement retry ----------------------------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kPlacementRetryDelay{100};

// The view's placement retry: armed from arming until its timer fires or is cancelled.
struct PlacementTimer {
  bool armed = false;
  NativeTimerHandle handle;
};

// True when the retry is armed, or a 100 ms one-shot that runs `wake` is armed now in the thread's timer table;
// false with a full table, an exhausted serial or a refused timer (which the table kills).
bool arm_placement_timer(const std::shared_ptr<PlacementTimer>& timer, std::function<void()> wake);

}  // namespace nomvel::engine
