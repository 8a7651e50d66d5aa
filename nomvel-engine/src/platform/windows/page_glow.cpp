/*
 * Shows a glow of travelling colours around the edge of a page and fades it out again. A
 * thread-local table holds one record per view; a record owns a container of eight sprites, four
 * edges and four corners, and a property set whose scalar "t" moves the colours through
 * expressions. Showing a page builds or reuses its record, attaches it to the page layer and
 * animates the opacity. Fading hands shared references to a timer that detaches the container
 * later, and a generation counter voids that timer when the glow is shown again first.
 */
#include "nomvel/engine/page_glow.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "platform/windows/held_borrow.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/stage.hpp"

namespace nomvel::engine {

namespace cmp = composition;
namespace w32 = platform::win32;
using Instant = platform::Clock::time_point;

namespace {

// One table per thread, so no lock is needed; a second exclusive borrow while one is held stops
// the program through held_or_stop.
BorrowCell<PageGlowMap>& glow_table() {
  thread_local BorrowCell<PageGlowMap> cell;
  return cell;
}

// The thread's stage clock; during teardown after the binding has gone, `fallback`.
Instant glow_now(Instant fallback) {
  StageWindows* windows = bound_stage_windows();
  return windows != nullptr ? windows->now() : fallback;
}

// When the stage clock is gone, the fallback makes now equal to `shown_at` and the text is "0"; a
// clock behind `shown_at` gives "0" as well.
std::string shown_ms_text(Instant shown_at) {
  const Instant now = glow_now(shown_at);
  const auto ms = now > shown_at ? std::chrono::duration_cast<std::chrono::milliseconds>(now - shown_at).count() : 0;
  return std::to_string(ms);
}

std::string float_text(float value) {
  std::array<char, 32> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  return std::string(buffer.data(), end);
}

// Swaps the stored handle for `replacement`, or for none, and cancels the one that was there. A
// null cell is allowed.
void cancel_glow_timer(BorrowCell<std::optional<NativeTimerHandle>>* timer,
                       std::optional<NativeTimerHandle> replacement = std::nullopt) {
  if (timer == nullptr) return;
  auto cell = held_or_stop(timer->try_borrow_mut());
  const std::optional<NativeTimerHandle> previous = std::exchange(*cell, replacement);
  // The borrow ends before the old timer is cancelled, so it is not held across that call.
  cell.release();
  if (previous) cancel_native_timer(*previous);
}

// ---- palette and stops -------------------------------------------------------------------------------------------

struct Rgb {
  double r, g, b;
};
// Four sRGB colours that follow one another around the ring; after the last comes the first again.
constexpr std::array<Rgb, 4> kLightPalette{{{58, 118, 238}, {86, 156, 250}, {112, 116, 238}, {64, 170, 244}}};
constexpr std::array<Rgb, 4> kDarkPalette{{{104, 156, 255}, {138, 190, 255}, {150, 146, 255}, {110, 198, 255}}};

// The sRGB transfer curve and its inverse, on values from 0 to 1.
double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double linear_to_srgb(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }

// Mixes in linear light, with `s` from 0 to 1, so that blends do not darken in the middle: halfway
// between 0 and 255 gives 188, where averaging the bytes would give about 128.
std::uint8_t mix_channel(double from, double to, double s) {
  const double a = srgb_to_linear(from / 255);
  const double b = srgb_to_linear(to / 255);
  const double mixed = std::clamp(a + (b - a) * s, 0.0, 1.0);
  return static_cast<std::uint8_t>(std::clamp(std::round(linear_to_srgb(mixed) * 255), 0.0, 255.0));
}

}  // namespace

// Spreads the four palette colours over the stops 0 to 12, so stops 0, 3, 6 and 9 are pure palette
// colours. Stop 2 gives u = 0.67, between colours 0 and 1, and smoothing turns that fraction into
// s = 0.74. The remainder makes stop 12 equal to stop 0, which hides the seam where the gradient
// repeats.
cmp::Color glow_stop_color(bool dark, int k) {
  const auto& palette = dark ? kDarkPalette : kLightPalette;
  const double u = std::fmod(k / 12.0, 1.0) * 4;
  const int a = static_cast<int>(std::floor(u)) % 4;
  const int b = (a + 1) % 4;
  const double f = u - std::floor(u);
  const double s = f * f * (3 - 2 * f);
  return cmp::Color{255, mix_channel(palette[a].r, palette[b].r, s), mix_channel(palette[a].g, palette[b].g, s),
                    mix_channel(palette[a].b, palette[b].b, s)};
}

namespace {

// The mask's alpha at `d` DIPs from the page's outer edge: an opaque 2-DIP line that falls off over the third, over
// a soft glow of at most 0.48 that is gone at 34 DIPs.
std::uint8_t glow_alpha(double d) {
  // `line` is 1 up to 2 DIPs, 0.5 at 2.5 and 0 from 3 on. The glow is weighted by what the line
  // leaves over, so the two never add up to more than 1. The resulting bytes are 255 at 2 DIPs,
  // 182 at 2.5, 106 at 3 and 0 at 34.
  const double line = std::clamp((2.5 - d) + 0.5, 0.0, 1.0);
  const double falloff = std::pow(std::clamp(1 - d / 34, 0.0, 1.0), 1.6);
  const double alpha = std::clamp(falloff * (1 - line) * 0.48 + line, 0.0, 1.0);
  return static_cast<std::uint8_t>(std::clamp(std::round(alpha * 255), 0.0, 255.0));
}

// ---- segments ------------------------------------------------------------------------------------------------------

enum class Axis : std::uint8_t { X, Y };

// Geometry of one piece of the ring. Even entries of the table are edges and odd ones corner
// squares; build_alpha_brush and build_glow_segment rely on this order.
struct SegmentShape {
  // The distance along the ring at the sprite's own origin, where a corner counts as r. For a
  // reversed piece that origin is its clockwise end: the bottom edge begins at W + H - 2r and is W
  // - 2r long, so its text says 2W + H - 4r.
  std::string_view start;
  Axis axis;
  // True where clockwise travel runs towards smaller coordinates, as on the bottom and left sides.
  bool reversed;
  // Size = size_r × r + size_band × band, per component; likewise Offset.
  std::array<float, 2> size_r, size_band;
  // Shares of the container's size, added to the fixed size. They let the ring follow a resized
  // page without being rebuilt.
  std::array<float, 2> relative_size;
  std::array<float, 2> offset_r, offset_band;
  std::array<float, 2> relative_offset;
};

// Clockwise from the top-left end of the top edge.
constexpr std::array<SegmentShape, 8> kSegments{{
    {"0", Axis::X, false, {-2, 0}, {0, 1}, {1, 0}, {1, 0}, {0, 0}, {0, 0}},
    {"(host.Size.X - 2 * r)", Axis::X, false, {1, 1}, {0, 0}, {0, 0}, {-1, 0}, {0, 0}, {1, 0}},
    {"(host.Size.X - r)", Axis::Y, false, {0, -2}, {1, 0}, {0, 1}, {0, 1}, {-1, 0}, {1, 0}},
    {"(host.Size.X + host.Size.Y - 3 * r)", Axis::Y, false, {1, 1}, {0, 0}, {0, 0}, {-1, -1}, {0, 0}, {1, 1}},
    {"(2 * host.Size.X + host.Size.Y - 4 * r)", Axis::X, true, {-2, 0}, {0, 1}, {1, 0}, {1, 0}, {0, -1}, {0, 1}},
    {"(2 * host.Size.X + host.Size.Y - 3 * r)", Axis::X, true, {1, 1}, {0, 0}, {0, 0}, {0, -1}, {0, 0}, {0, 1}},
    {"(2 * host.Size.X + 2 * host.Size.Y - 5 * r)", Axis::Y, true, {0, -2}, {1, 0}, {0, 1}, {0, 1}, {0, 0}, {0, 0}},
    {"(2 * host.Size.X + 2 * host.Size.Y - 4 * r)", Axis::Y, true, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
}};

// The first failure of a sequence of calls ends it.
struct Calls {
  // Once false it stays false, so one test after a chain is enough. The calls written in a chain
  // are made regardless of it.
  bool ok = true;
  Calls& operator<<(cmp::Hr hr) {
    if (hr.failed()) ok = false;
    return *this;
  }
};

// The gradient is built one pixel long; scaling it by the ring's length along the travel axis
// makes one run of the colours span the whole ring.
std::string glow_scale_expression(Axis axis) {
  return axis == Axis::X ? "Vector2(" + std::string(kGlowPerimeter) + ", 1)"
                         : "Vector2(1, " + std::string(kGlowPerimeter) + ")";
}

// The signs are chosen so that the colour at ring distance s is s / P - t for all eight pieces, P
// being the ring's length; without that the colours would break at the joints. With P = 1000,
// start = 300 and t = 0.5 the offset is 200, and pixel 50 takes (50 - 200) / 1000 = -0.15, which
// is 350 / 1000 - 0.5.
std::string glow_offset_expression(const SegmentShape& shape) {
  const std::string travel = shape.reversed
                                 ? std::string(shape.start) + " - clock.t * " + std::string(kGlowPerimeter)
                                 : "clock.t * " + std::string(kGlowPerimeter) + " - " + std::string(shape.start);
  return shape.axis == Axis::X ? "Vector2(" + travel + ", 0)" : "Vector2(0, " + travel + ")";
}

// Starts one expression on the brush's property, with the glow's parameters.
bool start_glow_expression(cmp::Compositor& compositor, cmp::CompositionBrush& brush, std::string_view property,
                           const std::string& text, const PageGlow& glow, float r) {
  auto animation = compositor.CreateExpressionAnimation(text);
  if (!animation) return false;
  Calls calls;
  // The names must match those in the expression texts: "host.Size.X", "clock.t" and "r".
  calls << (*animation)->SetReferenceParameter("host", glow.container)
        << (*animation)->SetReferenceParameter("clock", glow.clock) << (*animation)->SetScalarParameter("r", r);
  // The animation is not started when one of its parameters was refused.
  return calls.ok && brush.StartAnimation(property, *animation).succeeded();
}

template <class Brush>
bool append_stop(cmp::Compositor& compositor, Brush& brush, float offset, cmp::Color color) {
  auto stop = compositor.CreateColorGradientStop(offset, color);
  return stop && brush.AppendColorStop(*stop).succeeded();
}

// Makes the mask that gives a piece its shape: white stops whose alpha comes from glow_alpha,
// linear across an edge and radial in a corner. Null means that a call failed.
std::shared_ptr<cmp::CompositionBrush> build_alpha_brush(cmp::Compositor& compositor, int segment, float r) {
  if (segment % 2 == 0) {
    auto brush = compositor.CreateLinearGradientBrush();
    if (!brush) return nullptr;
    // Always from the outer edge inward.
    static constexpr std::array<std::array<cmp::Vector2, 2>, 4> kEnds{{
        {{{0, 0}, {0, 1}}},
        {{{1, 0}, {0, 0}}},
        {{{0, 1}, {0, 0}}},
        {{{0, 0}, {1, 0}}},
    }};
    // Segments 0, 2, 4 and 6 are the top, right, bottom and left edges. The points run from 0 to 1
    // and no mapping mode is set, so they depend on the brush's relative default.
    const auto& ends = kEnds[static_cast<std::size_t>(segment / 2)];
    Calls calls;
    calls << (*brush)->put_StartPoint(ends[0]) << (*brush)->put_EndPoint(ends[1]);
    if (!calls.ok) return nullptr;
    // Alpha is flat up to 2 DIPs and drops steeply by 3, so both places need a stop of their own.
    std::array<double, 23> distances{0, 2, 3};
    // Twenty even steps of 1.55 DIPs over the curved part, from 4.55 up to 34, fill the remaining
    // places of the array.
    for (int n = 1; n <= 20; ++n) distances[static_cast<std::size_t>(n + 2)] = 3 + n * (34 - 2.5 - 0.5) / 20;
    for (const double d : distances) {
      const auto offset = static_cast<float>(std::clamp(d / 34, 0.0, 1.0));
      if (!append_stop(compositor, **brush, offset, cmp::Color{glow_alpha(d), 255, 255, 255})) return nullptr;
    }
    return *brush;
  }
  auto brush = compositor.CreateRadialGradientBrush();
  if (!brush) return nullptr;
  // The centre is the corner square's inner corner, in its own pixels.
  const std::array<cmp::Vector2, 4> centres{{{0, r}, {0, 0}, {r, 0}, {r, r}}};
  // Segments 1, 3, 5 and 7 are the top-right, bottom-right, bottom-left and top-left corners. Here
  // the points are pixels, so the mapping mode has to be set.
  Calls calls;
  calls << (*brush)->put_MappingMode(cmp::CompositionMappingMode::Absolute)
        << (*brush)->put_EllipseCenter(centres[static_cast<std::size_t>((segment - 1) / 2)])
        << (*brush)->put_EllipseRadius({r, r});
  if (!calls.ok) return nullptr;
  for (int n = 0; n <= 16; ++n) {
    // Offset 0 is the inner corner and 1 the outer arc, so the distance from the edge runs
    // backwards from 8 DIPs to 0 in steps of half a DIP. Offset 0.75 lies 2 DIPs in and is opaque;
    // offset 0.625 lies 3 DIPs in and has alpha 106.
    const double offset = n * 0.0625;
    if (!append_stop(compositor, **brush, static_cast<float>(offset),
                     cmp::Color{glow_alpha((1 - offset) * 8), 255, 255, 255})) {
      return nullptr;
    }
  }
  return *brush;
}

// Builds one sprite with the moving colours as source and the still alpha brush as mask, and adds
// it to the glow's container. On failure false is returned and the caller gives up the whole glow.
bool build_glow_segment(cmp::Compositor& compositor, const PageGlow& glow, int segment, float r, float band) {
  const SegmentShape& shape = kSegments[static_cast<std::size_t>(segment)];
  auto sprite = compositor.CreateSpriteVisual();
  if (!sprite) return false;
  // Turns the factors of a shape into pixels. The top edge gets (-2r, band) this way, and its
  // relative width of 1 adds the page's width, which leaves W - 2r.
  const auto mix = [&](const std::array<float, 2>& by_r, const std::array<float, 2>& by_band, int i) {
    return by_r[static_cast<std::size_t>(i)] * r + by_band[static_cast<std::size_t>(i)] * band;
  };
  Calls calls;
  calls << (*sprite)->put_Size({mix(shape.size_r, shape.size_band, 0), mix(shape.size_r, shape.size_band, 1)})
        << (*sprite)->put_RelativeSizeAdjustment({shape.relative_size[0], shape.relative_size[1]})
        << (*sprite)->put_Offset(
               {mix(shape.offset_r, shape.offset_band, 0), mix(shape.offset_r, shape.offset_band, 1), 0})
        << (*sprite)->put_RelativeOffsetAdjustment({shape.relative_offset[0], shape.relative_offset[1], 0});
  if (!calls.ok) return false;

  auto colour = compositor.CreateLinearGradientBrush();
  if (!colour) return false;
  // A reversed piece has its gradient pointing backwards, so that its colours also follow the
  // clockwise direction.
  const float d = shape.reversed ? -1.0f : 1.0f;
  // Wrapping is essential: as "t" grows, the offset moves the single run of colours away from the
  // sprite, and the repeats fill in.
  calls << (*colour)->put_MappingMode(cmp::CompositionMappingMode::Absolute)
        << (*colour)->put_ExtendMode(cmp::CompositionGradientExtendMode::Wrap) << (*colour)->put_StartPoint({0, 0})
        << (*colour)->put_EndPoint(shape.axis == Axis::X ? cmp::Vector2{d, 0} : cmp::Vector2{0, d});
  if (!calls.ok) return false;
  for (int k = 0; k <= 12; ++k) {
    if (!append_stop(compositor, **colour, static_cast<float>(k / 12.0), glow_stop_color(glow.dark, k))) return false;
  }
  if (!start_glow_expression(compositor, **colour, "Scale", glow_scale_expression(shape.axis), glow, r) ||
      !start_glow_expression(compositor, **colour, "Offset", glow_offset_expression(shape), glow, r)) {
    return false;
  }

  auto alpha = build_alpha_brush(compositor, segment, r);
  if (!alpha) return false;
  auto mask = compositor.CreateMaskBrush();
  if (!mask) return false;
  calls << (*mask)->put_Source(*colour) << (*mask)->put_Mask(alpha) << (*sprite)->put_Brush(*mask)
        << glow.container->Children().InsertAtTop(*sprite);
  return calls.ok;
}

// Builds a complete but unattached glow, or nullopt if any call fails. A partly built record is
// then cleaned up by its destructor.
std::optional<PageGlow> build_page_glow(w32::HWND host_window, ViewKey view, bool dark, float scale, Instant now) {
  const auto compositor = page_layer_compositor();
  if (!compositor) return std::nullopt;
  PageLayerRef layer = page_layer_for_window(host_window);
  if (!layer) return std::nullopt;
  auto container = compositor->CreateContainerVisual();
  if (!container) return std::nullopt;
  auto clock = compositor->CreatePropertySet();
  if (!clock) return std::nullopt;

  PageGlow glow;
  // On the heap, so the cell stays where it is when the record is moved into or out of the table.
  glow.timer = std::make_unique<BorrowCell<std::optional<NativeTimerHandle>>>();
  glow.view_key = view;
  glow.shown_at = now;
  glow.updated_at = now;
  glow.host_window = host_window;
  glow.layer = std::move(layer);
  glow.container = std::move(*container);
  glow.clock = std::move(*clock);
  // Shared with the payload of a fade, which can then check it even after the record itself has
  // gone.
  glow.generation = std::make_shared<std::uint64_t>(0);
  glow.scale = scale;
  glow.dark = dark;

  Calls calls;
  // Starts invisible, so the first opacity animation fades it in. "t" has to be present before the
  // offset expressions that read "clock.t" can be resolved.
  calls << glow.container->put_RelativeSizeAdjustment({1, 1}) << glow.container->put_Opacity(0)
        << glow.clock->InsertScalar("t", 0);
  if (!calls.ok) return std::nullopt;
  // Sizes are fixed in pixels here, which is why show_page_glow rebuilds the glow when the scale
  // changes.
  const float r = kGlowCornerDips * scale;
  const float band = kGlowBandDips * scale;
  for (int segment = 0; segment < 8; ++segment) {
    if (!build_glow_segment(*compositor, glow, segment, r, band)) return std::nullopt;
  }
  return glow;
}

// The colour travel: "t" grows by one every 7 s, from wherever it stands now.
bool start_glow_clock(cmp::Compositor& compositor, const PageGlow& glow) {
  auto animation = compositor.CreateScalarKeyFrameAnimation();
  if (!animation) return false;
  auto linear = compositor.CreateLinearEasingFunction();
  if (!linear) return false;
  Calls calls;
  // The repeat jumps from the starting value plus one back to the starting value, for example from
  // 3.4 to 2.4. One whole unit is one full turn of the wrapped colours, so the jump does not show.
  calls << (*animation)->InsertExpressionKeyFrame(0.0f, "this.StartingValue")
        << (*animation)->InsertExpressionKeyFrame(1.0f, "this.StartingValue + 1", *linear)
        << (*animation)->put_Duration(kGlowTravelDuration)
        << (*animation)->put_IterationBehavior(cmp::AnimationIterationBehavior::Forever);
  return calls.ok && glow.clock->StartAnimation("t", *animation).succeeded();
}

// There is no key at 0, so the change sets out from the present opacity, even in the middle of a
// fade. Failures are ignored and leave the opacity as it is.
void animate_glow_opacity(cmp::Compositor& compositor, const PageGlow& glow, float target) {
  auto animation = compositor.CreateScalarKeyFrameAnimation();
  if (!animation) return;
  (void)(*animation)->InsertKeyFrame(1.0f, target);
  (void)(*animation)->put_Duration(kGlowOpacityDuration);
  (void)glow.container->StartAnimation("Opacity", *animation);
}

void update_page_glow(PageGlow& glow, GlowState state, bool reduce_motion, Instant now) {
  // Voids a fade that is still under way: its payload carries the older number, so even if its
  // callback runs it does nothing.
  ++*glow.generation;
  cancel_glow_timer(glow.timer.get());
  // Only a return from Off restarts this time. Going between working and paused keeps it, so the
  // logged duration covers the whole showing.
  if (glow.last_state == GlowState::Off) glow.shown_at = now;
  glow.updated_at = now;
  auto& windows = stage_windows();
  // False for a new glow and after a fade has begun, so showing the page again attaches the
  // container again.
  if (!glow.attached) {
    glow.attached = true;
    attach_to_page_layer(*glow.layer, glow.container);
    w32::RECT client{};
    const bool sized = windows.GetClientRect(glow.host_window, &client) != w32::FALSE;
    // A failed query is logged as 0x0 with sized=false and does not hold up the glow.
    if (!sized) client = w32::RECT{};
    const bool visible = windows.IsWindowVisible(glow.host_window) != w32::FALSE;
    base::write_engine_diagnostic("page_glow attached tab=" + view_key_text(glow.view_key) +
                                  " size=" + std::to_string(client.right - client.left) + "x" +
                                  std::to_string(client.bottom - client.top) + " scale=" + float_text(glow.scale) +
                                  " visible=" + (visible ? "true" : "false") + " sized=" +
                                  (sized ? "true" : "false") + " host=container");
  }
  const auto compositor = page_layer_compositor();
  // Colours travel only in the working state and without reduced motion; otherwise the clock stops
  // and the ring stays lit with still colours.
  if (state == GlowState::Working && !reduce_motion) {
    if (!glow.clock_running && compositor) glow.clock_running = start_glow_clock(*compositor, glow);
  } else if (glow.clock_running) {
    (void)glow.clock->StopAnimation("t");
    glow.clock_running = false;
  }
  if (compositor) animate_glow_opacity(*compositor, glow, static_cast<float>(glow_opacity_target(state, glow.dark)));
  glow.last_state = state;
}

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string_view glow_state_name(GlowState state) {
  switch (state) {
    case GlowState::Off:
      return "off";
    case GlowState::Working:
      return "working";
    case GlowState::Paused:
      return "paused";
  }
  return "off";
}

// Paused is a dimmed share of the full value. Off also yields the full value, so a fade has to ask
// with the state from before it.
double glow_opacity_target(GlowState state, bool dark) {
  const double full = dark ? kGlowDarkOpacity : kGlowLightOpacity;
  return state == GlowState::Paused ? full * kGlowPausedFactor : full;
}

std::string view_key_text(ViewKey key) { return core::format_ulid(core::Ulid{key.high, key.low}); }

// Plans a fade so that even a brief glow is seen. Updated and shown 0.1 s ago, it has 0.2 s of
// fade-in left and a hold of 1.4 - 0.1 - 0.45 = 0.85 s, in total 1.5 s with the fade-out. One
// shown long ago gets no fade-in and the minimum hold of 0.6 s, in total 1.05 s.
GlowFadeTimes glow_fade_times(std::chrono::nanoseconds since_update, std::chrono::nanoseconds since_shown) {
  constexpr double kFadeIn = 0.3, kSeen = 1.4, kFadeOut = 0.45, kMinimumHold = 0.6;
  GlowFadeTimes times;
  const double updated = seconds_of(since_update);
  times.fade_in_left = updated > kFadeIn ? 0 : kFadeIn - updated;
  const double left = kSeen - seconds_of(since_shown);
  times.hold = left < 0 || left - kFadeOut < 0 ? 0 : left - kFadeOut;
  times.hold = std::max(times.hold, kMinimumHold);
  times.total = times.fade_in_left + times.hold + kFadeOut;
  return times;
}

// Gives up its own glow first, or that container would stay on its layer. The source ends with no
// container, which is the mark by which drop knows a record that was moved from.
PageGlow& PageGlow::operator=(PageGlow&& other) noexcept {
  if (this != &other) {
    drop();
    timer = std::move(other.timer);
    view_key = other.view_key;
    shown_at = other.shown_at;
    updated_at = other.updated_at;
    host_window = other.host_window;
    layer = std::move(other.layer);
    container = std::move(other.container);
    clock = std::move(other.clock);
    generation = std::move(other.generation);
    scale = other.scale;
    last_state = other.last_state;
    clock_running = other.clock_running;
    attached = std::exchange(other.attached, false);
    dark = other.dark;
  }
  return *this;
}

PageGlow::~PageGlow() { drop(); }

void PageGlow::drop() {
  if (!container) return;  // moved from
  // A glow whose fade has begun is no longer marked as attached, so only one still showing is
  // logged as closed.
  if (attached) {
    base::write_engine_diagnostic("page_glow removed tab=" + view_key_text(view_key) +
                                  " reason=closed shown_ms=" + shown_ms_text(shown_at));
    attached = false;
  }
  if (clock) (void)clock->StopAnimation("t");
  // The layer may hold the container itself, so letting go of our reference is not enough to take
  // the glow off the page.
  if (layer) detach_from_page_layer(*layer, container);
  layer.reset();
  container.reset();
  clock.reset();
  generation.reset();
  // Cancels a waiting fade timer as well; its work of stopping the clock and detaching has just
  // been done here.
  cancel_glow_timer(timer.get());
  timer.reset();
}

void show_page_glow(w32::HWND host_window, ViewKey view, GlowState state, bool reduce_motion) {
  auto& windows = stage_windows();
  // Held until the function returns, so nothing called from here may borrow the table again.
  auto table = held_or_stop(glow_table().try_borrow_mut());
  const w32::HWND root = windows.GetAncestor(host_window, w32::GA_ROOT);
  // Dark mode is read from the top-level window, with the host itself as substitute when it has no
  // root. An unknown answer counts as light.
  const bool dark = windows.window_dark_mode(root == w32::kNoWindow ? host_window : root).value_or(false);
  const w32::UINT dpi = windows.GetDpiForWindow(host_window);
  // 96 DPI is scale 1, so 144 gives 1.5; a DPI of 0 also counts as 1.
  const float scale = dpi == 0 ? 1.0f : static_cast<float>(dpi) / 96.0f;
  const Instant now = windows.now();

  auto it = table->find(view);
  // Window, palette and scale are built into the brushes and sprites, so a change in one of them
  // calls for a new glow. The exact comparison of floats works because both come from the same
  // division.
  if (it == table->end() || it->second.host_window != host_window || it->second.dark != dark ||
      it->second.scale != scale) {
    if (it != table->end()) {
      // Moved out so that the old glow is detached and its timer cancelled at the end of this
      // block, before the new one is built.
      PageGlow old = std::move(it->second);
      table->erase(it);
    }
    std::optional<PageGlow> built = build_page_glow(host_window, view, dark, scale, now);
    // The old entry has been erased by now, so after a refusal the view has no glow and the next
    // call tries again.
    if (!built) {
      base::write_engine_diagnostic("page_glow refused tab=" + view_key_text(view) + " reason=composition");
      return;
    }
    it = table->emplace(view, std::move(*built)).first;
  }
  update_page_glow(it->second, state, reduce_motion, now);
}

// Starts the fade-out and arms the timer that ends it. The record stays in the table in state Off,
// so showing the page again can reuse it. A missing or already fading glow is left alone.
void fade_page_glow(ViewKey view) {
  // Exclusive: the fade changes the record's fields in place.
  auto table = held_or_stop(glow_table().try_borrow_mut());
  auto it = table->find(view);
  if (it == table->end() || it->second.last_state == GlowState::Off) return;
  PageGlow& glow = it->second;
  const GlowState old = std::exchange(glow.last_state, GlowState::Off);
  // The number that the payload must still find when its timer fires.
  const std::uint64_t value = ++*glow.generation;
  const float current = static_cast<float>(glow_opacity_target(old, glow.dark));
  const Instant now = stage_windows().now();
  // Negative spans become zero, in case the clock reads earlier than a stored time.
  const auto since = [now](Instant then) { return now > then ? now - then : std::chrono::nanoseconds(0); };
  const GlowFadeTimes times = glow_fade_times(since(glow.updated_at), since(glow.shown_at));

  if (const auto compositor = page_layer_compositor()) {
    if (auto animation = compositor->CreateScalarKeyFrameAnimation()) {
      // Keys are fractions of the total. With 0.2 s of fade-in left, 0.85 s of hold and 1.5 s in
      // all, the opacity reaches its level at 0.13, keeps it until 0.7 and falls to zero at 1.
      // Without a remaining fade-in the first key is left out.
      if (times.fade_in_left > 0) {
        (void)(*animation)->InsertKeyFrame(static_cast<float>(std::min(1.0, times.fade_in_left / times.total)),
                                           current);
      }
      (void)(*animation)->InsertKeyFrame(
          static_cast<float>(std::min(1.0, (times.fade_in_left + times.hold) / times.total)), current);
      (void)(*animation)->InsertKeyFrame(1.0f, 0.0f);
      (void)(*animation)->put_Duration(cmp::TimeSpan(std::llround(times.total * 1e7)));
      (void)glow.container->StartAnimation("Opacity", *animation);
    }
  }

  // Holds its own references to clock, layer and container, so finishing the fade needs neither
  // the record nor the table.
  GlowFadePayload payload{glow.shown_at, glow.view_key, glow.generation, value, glow.clock, glow.layer,
                          glow.container};
  // The extra 50 ms let the opacity animation reach zero before the container is taken away.
  const std::optional<NativeTimerHandle> handle = arm_native_timeout(
      NativeTimerPool::General, std::chrono::nanoseconds(std::llround(times.total * 1e9)) + std::chrono::milliseconds(50),
      [payload = std::move(payload)]() mutable { finish_page_glow_fade(std::move(payload)); });
  // Stores the new timer and cancels an earlier one in a single step, so that a later update or
  // drop can cancel this fade.
  cancel_glow_timer(glow.timer.get(), handle);
  // The colours in fact move on until the fade ends; the flag is cleared so that showing the page
  // again starts the clock anew from where "t" stands.
  glow.clock_running = false;
  glow.attached = false;
}

void finish_page_glow_fade(GlowFadePayload payload) {
  // If the fade was armed at generation 5 and the page has been shown again since, the counter
  // reads 6 or more and the glow is left in place.
  if (payload.generation && *payload.generation == payload.value) {
    if (payload.clock) (void)payload.clock->StopAnimation("t");
    if (payload.layer) detach_from_page_layer(*payload.layer, payload.container);
    base::write_engine_diagnostic("page_glow removed tab=" + view_key_text(payload.view_key) +
                                  " reason=off shown_ms=" + shown_ms_text(payload.shown_at));
  }
}

// Moves the record out before its entry is erased, so the glow stays on the page until the caller
// lets go of the result. The borrow ends on return.
std::optional<PageGlow> take_page_glow(ViewKey view) {
  auto table = held_or_stop(glow_table().try_borrow_mut());
  auto it = table->find(view);
  if (it == table->end()) return std::nullopt;
  std::optional<PageGlow> taken(std::move(it->second));
  table->erase(it);
  return taken;
}

void discard_page_glow(ViewKey view) {
  // Dropped here, after the table's borrow has ended.
  std::optional<PageGlow> glow = take_page_glow(view);
}

// Leaves an empty table behind. The glows are detached when the caller destroys the returned map,
// by which time the table is no longer borrowed.
PageGlowMap take_all_page_glows() {
  auto table = held_or_stop(glow_table().try_borrow_mut());
  return std::exchange(*table, PageGlowMap{});
}

}  // namespace nomvel::engine
