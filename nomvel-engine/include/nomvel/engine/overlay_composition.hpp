#pragma once
// The composition platform of the window stand-ins. Each window target is an overlay window (above everything,
// never managed, every input passing through to what lies beneath) kept over its window's client area and painted
// from the target's tree. The thread's dispatcher queue is the thread's loop: the animations run on the loop's
// clock, and while one runs the overlays are painted again every 16 ms on the loop's timers.
//
// UI thread only.

#include <functional>
#include <memory>

#include "nomvel/engine/composition.hpp"

namespace nomvel::platform {
class UiLoop;
}
namespace nomvel::platform::win32 {
class WindowSystem;
}

namespace nomvel::engine {

inline constexpr std::chrono::milliseconds kOverlayFrame{16};

class OverlayComposition final : public composition::CompositionPlatform {
 public:
  // `compositing` answers whether the display blends windows by their alpha now (a compositing manager runs and a
  // 32-bit visual exists). Without it the compositor cannot be activated (composition is unavailable), and when the
  // compositing manager goes the overlays hide: unblended, their clear pixels would cover the page.
  OverlayComposition(platform::win32::WindowSystem& windows, platform::UiLoop& loop,
                     std::function<bool()> compositing);
  // The overlay windows go; objects made here that outlive it draw nothing.
  ~OverlayComposition() override;
  OverlayComposition(const OverlayComposition&) = delete;
  OverlayComposition& operator=(const OverlayComposition&) = delete;

  composition::Result<std::shared_ptr<composition::DispatcherQueueController>> CreateDispatcherQueueController(
      composition::DispatcherQueueOptions options) override;
  composition::Result<std::shared_ptr<composition::Compositor>> ActivateInstance(
      std::u16string_view class_name) override;

  // The overlay window over `window`'s client area, or kNoWindow while none is shown there.
  platform::win32::HWND overlay_of(platform::win32::HWND window) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nomvel::engine
