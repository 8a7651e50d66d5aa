#pragma once
// The sidebar card: the shell's own web view, a child window of the browser window, is cut by a window region so
// that it covers the page views only inside a rectangle with arc corners at the left of the content area, and shows
// everywhere the page views leave free. The card slides in from the left and back out over the stage's 400 ms eased
// curve, and a soft drop shadow under its edges is drawn onto each page view beneath it, in that view window's page
// layer.
//
// UI thread only. The stage is borrowed only for short reads and writes, never across a window or composition call.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/composition.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/page_layer.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {

// A fully hidden card lies its own width plus this many DIPs left of its open place.
inline constexpr double kCardSlideExtraDips = 24;

// The card rectangle in browser-window client pixels at hidden fraction `hidden`; none when the scale or geometry is
// not finite or the card would be empty.
std::optional<PixelRect> sidebar_card_rect(platform::win32::UINT dpi, const platform::win32::RECT& client,
                                           const SidebarCardFields& card, double hidden);

// Recomputes and applies the card: its slide, window, region, z-order and shadows. Nothing when the stage is borrowed.
void shape_sidebar_card(const StageRef& stage);

// The sidebar-card request: stores the geometry, opens or closes the card (sliding when asked to animate) and shapes it.
void set_sidebar_card(double left_inset, double vertical_inset, double width, double fourth,
                      platform::win32::HWND browser_window, bool open, bool animate);

// The card's animation frame: empties the stage's frame field and shapes the card, when the stage is alive and free.
void sidebar_card_frame(const StageWeak& stage);

// ---- card shadows --------------------------------------------------------------------------------------------------

struct CardShadow {
  CardShadow() = default;
  CardShadow(CardShadow&&) noexcept = default;
  CardShadow& operator=(CardShadow&&) = delete;
  CardShadow(const CardShadow&) = delete;
  CardShadow& operator=(const CardShadow&) = delete;
  // Drop: the container leaves the layer and a pending removal is cancelled.
  ~CardShadow();

  std::unique_ptr<BorrowCell<std::optional<NativeTimerHandle>>> timer;
  PageLayerRef layer;
  std::shared_ptr<composition::ContainerVisual> container;
  std::shared_ptr<composition::SpriteVisual> sprite;
  std::shared_ptr<std::uint64_t> generation;
  float scale = 1;
  bool attached = false;
  bool dark = false;
};

struct CardShadowPlace {
  platform::win32::HWND window = platform::win32::kNoWindow;
  PixelRect rect;  // the view window's on-screen rectangle (its left and top are the shadow's origin)
};

inline constexpr composition::TimeSpan kCardShadowFade{2'000'000};
inline constexpr std::chrono::milliseconds kCardShadowRemoval{250};

// Makes the thread's card shadows match the list: unlisted ones are hidden, listed ones built or moved and shown.
void place_card_shadows(std::span<const CardShadowPlace> places, double scale, bool dark, PixelRect card);
std::optional<CardShadow> take_card_shadow(platform::win32::HWND window);
void hide_all_card_shadows();

// Animates the shadow's "Opacity" to `target` over 0.2 s; nothing without a compositor.
void fade_card_shadow(const CardShadow& shadow, float target);
// When attached: fades to 0, raises the generation and arms the removal 250 ms on.
void hide_card_shadow(CardShadow& shadow);

struct CardShadowHidePayload {
  std::shared_ptr<std::uint64_t> generation;
  std::uint64_t value = 0;
  PageLayerRef layer;
  std::shared_ptr<composition::ContainerVisual> container;
};
// The removal's body: the container leaves the layer when the generation still holds the value.
void finish_card_shadow_hide(CardShadowHidePayload payload);

}  // namespace nomvel::engine
