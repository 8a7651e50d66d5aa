#pragma once
// The page glow: while Work drives a page, a band of colour lies along the inside of the page's edges and corners,
// bright at the edge and soft inward, and while Work is working its colours travel clockwise around the page once
// every 7 seconds. It is drawn with composition visuals in the page layer of the page's host window, and every
// moving part is an expression or key-frame animation, so the UI thread does work only on show, fade and removal.
//
// One glow per view, in a thread-local table. A glow is built once per host window, theme and scale and reused
// across any number of show and fade cycles; a fade holds the level long enough that the glow is seen, then fades
// out, and a removal timeout takes the visuals out of the layer afterwards unless a newer show came first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/composition.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/page_layer.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {

enum class GlowState : std::uint8_t { Off = 0, Working = 1, Paused = 2 };
// "off", "working", "paused".
std::string_view glow_state_name(GlowState state);

inline constexpr float kGlowCornerDips = 8;
inline constexpr float kGlowBandDips = 34;
inline constexpr double kGlowLightOpacity = 0.55;
inline constexpr double kGlowDarkOpacity = 0.68;
inline constexpr double kGlowPausedFactor = 0.45;
inline constexpr composition::TimeSpan kGlowOpacityDuration{3'000'000};
inline constexpr composition::TimeSpan kGlowTravelDuration{70'000'000};

// The perimeter in the expressions' terms ("host" is the glow's container, "r" the corner radius).
inline constexpr std::string_view kGlowPerimeter = "(2 * (host.Size.X + host.Size.Y) - 4 * r)";

// The opacity a glow of this theme shows in this state.
double glow_opacity_target(GlowState state, bool dark);

// Colour stop k (0 to 12) of the travelling gradient: the palette's four colours a quarter apart, eased between in
// linear light, the last stop equal to the first so that the wrapped gradient is seamless.
composition::Color glow_stop_color(bool dark, int k);

// The view key as the diagnostic lines write it: 26 Crockford base-32 characters.
std::string view_key_text(ViewKey key);

struct GlowFadeTimes {
  double fade_in_left = 0;  // seconds
  double hold = 0;
  double total = 0;
};
// The fade's phases: what is left of a fade-in still under way, a hold of at least 0.6 s that lasts until 1.4 s
// after the show minus the 0.45 s fade-out, and the fade-out.
GlowFadeTimes glow_fade_times(std::chrono::nanoseconds since_update, std::chrono::nanoseconds since_shown);

struct PageGlow {
  PageGlow() = default;
  PageGlow(PageGlow&&) noexcept = default;
  PageGlow& operator=(PageGlow&&) noexcept;
  PageGlow(const PageGlow&) = delete;
  PageGlow& operator=(const PageGlow&) = delete;
  // Drop: writes "reason=closed" when attached, stops the colour travel, takes the visuals out of the layer and
  // cancels a pending removal.
  ~PageGlow();

  std::unique_ptr<BorrowCell<std::optional<NativeTimerHandle>>> timer;
  ViewKey view_key;
  platform::Clock::time_point shown_at;
  platform::Clock::time_point updated_at;
  platform::win32::HWND host_window = platform::win32::kNoWindow;
  PageLayerRef layer;
  std::shared_ptr<composition::ContainerVisual> container;
  std::shared_ptr<composition::CompositionPropertySet> clock;
  std::shared_ptr<std::uint64_t> generation;
  float scale = 1;
  GlowState last_state = GlowState::Off;
  bool clock_running = false;
  bool attached = false;
  bool dark = false;

 private:
  void drop();
};

using PageGlowMap = std::unordered_map<ViewKey, PageGlow, ViewKeyHash>;

// Builds or reuses the view's glow on the host window and brings it to `state` (working or paused).
void show_page_glow(platform::win32::HWND host_window, ViewKey view, GlowState state, bool reduce_motion);
// Fades the view's glow out and arms its removal; nothing when the view has no glow or it is off already.
void fade_page_glow(ViewKey view);
std::optional<PageGlow> take_page_glow(ViewKey view);
void discard_page_glow(ViewKey view);
PageGlowMap take_all_page_glows();

// The removal timeout's body: when the generation still holds `value`, the colour travel stops, the container leaves
// the layer and the "reason=off" line is written; the payload is released in any case.
struct GlowFadePayload {
  platform::Clock::time_point shown_at;
  ViewKey view_key;
  std::shared_ptr<std::uint64_t> generation;
  std::uint64_t value = 0;
  std::shared_ptr<composition::CompositionPropertySet> clock;
  PageLayerRef layer;
  std::shared_ptr<composition::ContainerVisual> container;
};
void finish_page_glow_fade(GlowFadePayload payload);

}  // namespace nomvel::engine
