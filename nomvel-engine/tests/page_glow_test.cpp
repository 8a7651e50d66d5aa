/*
 * Checks the glow drawn round a page's host window: how it is built from eight sprites, how it
 * follows scale, theme and state, what a failure leaves behind, and how it fades out. Apart from
 * the pure timing table, a test makes a Rig on the UI thread, shows, fades or drops a glow, then
 * reads the result from the recorded composition objects, the call counts and the stderr lines.
 * Glows live in a table by ViewKey, and glows on one window share a layer. Fades and shown_ms run
 * on the manual loop, so a test moves time by advancing it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "composition_rig.hpp"
#include "nomvel/engine/page_glow.hpp"
#include "nomvel/engine/page_layer.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "stage_rig.hpp"
#include "ui_thread.hpp"

namespace page_glow_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using composition_rig::animation_on;
using composition_rig::children_of;
using composition_rig::RecordingComposition;
namespace cmp = nomvel::engine::composition;
namespace w32 = nomvel::platform::win32;

constexpr ViewKey kView{0x0123456789ABCDEFull, 0x0FEDCBA987654321ull};
constexpr ViewKey kOther{1, 2};

// A visible host window of 600 × 400 under the stage window.
struct Rig : composition_rig::LayerThread {
  // `ui` belongs to the base, which is constructed before this member, so the stage window already
  // exists when the child is created in it.
  w32::HWND host = ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0, 600, 400,
                                              ui.stage_window);
};

// Reads the glow without taking it: the layer's root holds the container, the container its sprites.
struct GlowView {
  // Both members borrow: the glow in the table, or one taken from it, owns the visuals. A view may
  // be read after the container left the layer, but not after its glow is destroyed.
  const cmp::ContainerVisual* container = nullptr;
  std::vector<const cmp::SpriteVisual*> sprites;
};
// Gives an empty view when the window has no layer or the layer has no container, so callers
// assert the sprite count before they index. With several glows on one window it reads the last
// container of the layer's children. The layer reference ends on return, so a view does not keep
// the layer alive.
GlowView glow_in_layer(w32::HWND host) {
  GlowView out;
  PageLayerRef layer = find_page_layer(host);
  if (!layer) return out;
  auto children = children_of<cmp::ContainerVisual>(*layer->root);
  if (children.empty()) return out;
  out.container = children.back();
  out.sprites = children_of<cmp::SpriteVisual>(*out.container);
  return out;
}

// Null stands for a missing container as well as for a container without an opacity animation.
// Each show or fade starts a new animation, so tests ask again after a call instead of keeping the
// old pointer.
const cmp::ScalarKeyFrameAnimation* opacity_animation(const GlowView& glow) {
  return glow.container ? animation_on<cmp::ScalarKeyFrameAnimation>(*glow.container, "Opacity") : nullptr;
}

// The glow's clock property set, as the first segment's expressions reference it.
const cmp::CompositionObject& clock_of(const GlowView& glow) {
  // The glow holds the clock for as long as the test reads it.
  const auto& mask = dynamic_cast<const cmp::CompositionMaskBrush&>(*glow.sprites.at(0)->brush());
  // The parameter is a weak reference, and the owner that lock() returns ends with this statement.
  // The returned reference therefore stays valid through the glow's own hold on the clock.
  return *animation_on<cmp::ExpressionAnimation>(*mask.source(), "Scale")->reference_parameters().at("clock").lock();
}

// A final newline adds no empty last line, while an empty line in the middle is kept: "a\n\nb\n"
// gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further newline `end` is npos; the count is then larger than what is left, and
    // substr cuts it to the rest of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}
// Picks out one kind of log line, so a test can count it while other lines are written during the
// same capture.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : lines_of(text)) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Built during static initialisation from kView, which is constexpr and so has its value by then.
const std::string kKeyText = view_key_text(kView);

// ---- building --------------------------------------------------------------------------------------------------------

struct SegmentCase {
  // A relative part is a factor of the parent's size and is added to the fixed part. In a 600 x
  // 400 parent, the first segment's size {-16, 34} with {1, 0} gives 600 - 16 = 584 by 34, and its
  // offset of 8 places it between the two top corners.
  cmp::Vector2 size, relative_size;
  cmp::Vector3 offset, relative_offset;
  const char* offset_text;
};

// The segments run clockwise from the top edge: even indexes are edges, odd ones the corners that
// follow them. The expression strings are compared as text, so a rewrite with the same value still
// fails here.
TEST(PageGlow, WorkingAt96DpiBuildsEightSegmentsWithTheirExactExpressions) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    // Capture has to start before the show, because the attach line is written during that call.
    testing::internal::CaptureStderr();
    show_page_glow(rig.host, kView, GlowState::Working, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_starting(err, "page_glow attached"),
              std::vector<std::string>{"page_glow attached tab=" + kKeyText +
                                       " size=600x400 scale=1 visible=true sized=true host=container"});
    ASSERT_EQ(kKeyText.size(), 26u);

    const GlowView glow = glow_in_layer(rig.host);
    ASSERT_NE(glow.container, nullptr);
    EXPECT_EQ(glow.container->relative_size_adjustment(), (cmp::Vector2{1, 1}));
    // This is the base value set on the visual. The running animation is read separately below, by
    // its key frames.
    EXPECT_EQ(glow.container->opacity(), 0.0f) << "the opacity animates up from 0";
    ASSERT_EQ(glow.sprites.size(), 8u);

    // The length of one turn, with a corner counted as r long. For a host.Size of 600 x 400 and r
    // = 8 it is 2 * 1000 - 32 = 1968: two edges of 584, two of 384 and four corners of 8.
    const std::string L = "(2 * (host.Size.X + host.Size.Y) - 4 * r)";
    // The offsets lay one gradient along the whole path. Segments 0 to 3 subtract their start: 0,
    // 584, 592 and 976 for 600 x 400 and r = 8. Segments 4 to 7 run back towards the origin, so
    // they count down from their end: 1568, 1576, 1960 and 1968. A changed edge length must be
    // carried into the start or end of the segments after it, or the colours break at a corner.
    const std::vector<SegmentCase> cases{
        {{-16, 34}, {1, 0}, {8, 0, 0}, {0, 0, 0}, "Vector2(clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r) - 0, 0)"},
        {{8, 8}, {0, 0}, {-8, 0, 0}, {1, 0, 0},
         "Vector2(clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r) - (host.Size.X - 2 * r), 0)"},
        {{34, -16}, {0, 1}, {-34, 8, 0}, {1, 0, 0},
         "Vector2(0, clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r) - (host.Size.X - r))"},
        {{8, 8}, {0, 0}, {-8, -8, 0}, {1, 1, 0},
         "Vector2(0, clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r) - (host.Size.X + host.Size.Y - 3 * r))"},
        {{-16, 34}, {1, 0}, {8, -34, 0}, {0, 1, 0},
         "Vector2((2 * host.Size.X + host.Size.Y - 4 * r) - clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r), 0)"},
        {{8, 8}, {0, 0}, {0, -8, 0}, {0, 1, 0},
         "Vector2((2 * host.Size.X + host.Size.Y - 3 * r) - clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r), 0)"},
        {{34, -16}, {0, 1}, {0, 8, 0}, {0, 0, 0},
         "Vector2(0, (2 * host.Size.X + 2 * host.Size.Y - 5 * r) - clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r))"},
        {{8, 8}, {0, 0}, {0, 0, 0}, {0, 0, 0},
         "Vector2(0, (2 * host.Size.X + 2 * host.Size.Y - 4 * r) - clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r))"},
    };
    const cmp::CompositionObject* clock = nullptr;
    for (std::size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      const cmp::SpriteVisual& sprite = *glow.sprites[i];
      EXPECT_EQ(sprite.size(), cases[i].size);
      EXPECT_EQ(sprite.relative_size_adjustment(), cases[i].relative_size);
      EXPECT_EQ(sprite.offset(), cases[i].offset);
      EXPECT_EQ(sprite.relative_offset_adjustment(), cases[i].relative_offset);
      const auto* mask = dynamic_cast<const cmp::CompositionMaskBrush*>(sprite.brush().get());
      ASSERT_NE(mask, nullptr);
      const auto* colour = dynamic_cast<const cmp::CompositionLinearGradientBrush*>(mask->source().get());
      ASSERT_NE(colour, nullptr);
      // The top and bottom edges and the corner after each take the gradient along x; the right
      // and left edges and their corners take it along y.
      const bool axis_x = i == 0 || i == 1 || i == 4 || i == 5;
      // From the bottom edge on, the path runs left and then up, against the axes, so the
      // gradient's direction is negated to keep the colours in path order.
      const float d = i >= 4 ? -1.0f : 1.0f;
      EXPECT_EQ(colour->mapping_mode(), cmp::CompositionMappingMode::Absolute);
      // The travel pushes the gradient far outside a segment. At t = 0.5 and a turn of 1968 the
      // top edge's offset is 984, past its 584 width, and wrapping is what still gives it colour.
      EXPECT_EQ(colour->extend_mode(), cmp::CompositionGradientExtendMode::Wrap);
      EXPECT_EQ(colour->start_point(), (cmp::Vector2{0, 0}));
      // The gradient line is one unit long; the Scale expression stretches it to a whole turn
      // along the used axis and leaves the other at 1.
      EXPECT_EQ(colour->end_point(), (axis_x ? cmp::Vector2{d, 0} : cmp::Vector2{0, d}));
      ASSERT_EQ(colour->color_stops().size(), 13u);

      const auto* scale = animation_on<cmp::ExpressionAnimation>(*colour, "Scale");
      const auto* offset = animation_on<cmp::ExpressionAnimation>(*colour, "Offset");
      ASSERT_NE(scale, nullptr);
      ASSERT_NE(offset, nullptr);
      EXPECT_EQ(scale->expression(), axis_x ? "Vector2(" + L + ", 1)" : "Vector2(1, " + L + ")");
      EXPECT_EQ(offset->expression(), cases[i].offset_text);
      for (const auto* animation : {scale, offset}) {
        ASSERT_EQ(animation->reference_parameters().size(), 2u);
        EXPECT_EQ(animation->reference_parameters().at("host").lock().get(), glow.container);
        // The first animation's clock is remembered and the other fifteen are compared with it:
        // two animations on eight brushes share one property set. Separate clocks could drift
        // apart and show seams between segments.
        if (clock == nullptr) clock = animation->reference_parameters().at("clock").lock().get();
        EXPECT_EQ(animation->reference_parameters().at("clock").lock().get(), clock);
        EXPECT_EQ(animation->scalar_parameters(), (std::map<std::string, float, std::less<>>{{"r", 8.0f}}));
      }
      const bool edge = i % 2 == 0;
      if (edge) {
        // An edge fades across its depth. The mapping is relative, so stop offsets are fractions
        // of the 34 band: 4.55 / 34 is about 0.134, whatever the edge's length.
        const auto* alpha = dynamic_cast<const cmp::CompositionLinearGradientBrush*>(mask->mask().get());
        ASSERT_NE(alpha, nullptr);
        EXPECT_EQ(alpha->mapping_mode(), cmp::CompositionMappingMode::Relative);
        ASSERT_EQ(alpha->color_stops().size(), 23u);
        EXPECT_EQ(alpha->color_stops()[0]->color(), (cmp::Color{255, 255, 255, 255}));
        EXPECT_EQ(alpha->color_stops()[1]->color().a, 255) << "the outer 2 DIPs are opaque";
        EXPECT_FLOAT_EQ(alpha->color_stops()[3]->offset(), 4.55f / 34);
        EXPECT_FLOAT_EQ(alpha->color_stops().back()->offset(), 1.0f);
        EXPECT_EQ(alpha->color_stops().back()->color().a, 0) << "the glow is gone at 34 DIPs";
      } else {
        const auto* alpha = dynamic_cast<const cmp::CompositionRadialGradientBrush*>(mask->mask().get());
        ASSERT_NE(alpha, nullptr);
        EXPECT_EQ(alpha->mapping_mode(), cmp::CompositionMappingMode::Absolute);
        EXPECT_EQ(alpha->ellipse_radius(), (cmp::Vector2{8, 8}));
        // Listed for segments 1, 3, 5 and 7, which (i - 1) / 2 turns into 0 to 3. Each centre is
        // the point of the 8 x 8 square nearest the middle of the window: for the top right corner
        // that is its lower left point, {0, 8}.
        const std::vector<cmp::Vector2> centres{{0, 8}, {0, 0}, {8, 0}, {8, 8}};
        EXPECT_EQ(alpha->ellipse_center(), centres[(i - 1) / 2]);
        ASSERT_EQ(alpha->color_stops().size(), 17u);
        EXPECT_EQ(alpha->color_stops().back()->color().a, 255) << "the arc counts as the outer edge";
        // The first stop lies at the circle's centre, 8 in from the arc, where the glow is already
        // below half strength. The stops therefore run from inside to outside, the reverse of the
        // edge masks.
        EXPECT_LT(alpha->color_stops().front()->color().a, 128);
      }
    }
    // Opacity to 0.55 over 0.3 s with one key frame at the end; "t" travels one turn in 7 s, forever.
    const auto* opacity = opacity_animation(glow);
    ASSERT_NE(opacity, nullptr);
    // With no key frame at 0, the animation begins at the opacity the visual has at that moment.
    // Later shows use the same form, so a change in mid-fade does not jump.
    ASSERT_EQ(opacity->key_frames().size(), 1u);
    EXPECT_EQ(opacity->key_frames()[0].progress, 1.0f);
    EXPECT_EQ(opacity->key_frames()[0].value, 0.55f);
    // A TimeSpan counts units of 100 ns: 3,000,000 of them are 0.3 s, and the 70,000,000 below are
    // 7 s.
    EXPECT_EQ(opacity->duration(), cmp::TimeSpan(3'000'000));
    ASSERT_NE(clock, nullptr);
    const auto* set = dynamic_cast<const cmp::CompositionPropertySet*>(clock);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->scalar("t"), 0.0f);
    const auto* travel = animation_on<cmp::ScalarKeyFrameAnimation>(*clock, "t");
    ASSERT_NE(travel, nullptr);
    ASSERT_EQ(travel->key_frames().size(), 2u);
    EXPECT_EQ(travel->key_frames()[0].progress, 0.0f);
    // Both frames are relative to the value at the start, so a restarted travel goes on from where
    // it stopped. Adding exactly 1 moves the colours by one whole turn, which looks the same as
    // none, so the repeat shows no jump.
    EXPECT_EQ(travel->key_frames()[0].expression, "this.StartingValue");
    EXPECT_EQ(travel->key_frames()[0].easing, nullptr);
    EXPECT_EQ(travel->key_frames()[1].progress, 1.0f);
    EXPECT_EQ(travel->key_frames()[1].expression, "this.StartingValue + 1");
    ASSERT_NE(travel->key_frames()[1].easing, nullptr);
    // A linear easing keeps the speed constant, also where one turn passes into the next.
    EXPECT_EQ(travel->key_frames()[1].easing->kind(), cmp::ObjectKind::LinearEasingFunction);
    EXPECT_EQ(travel->duration(), cmp::TimeSpan(70'000'000));
    EXPECT_EQ(travel->iteration_behavior(), cmp::AnimationIterationBehavior::Forever);
  });
}

TEST(PageGlow, ScaleFollowsTheHostWindowsDpi) {
  struct Case {
    w32::UINT dpi;
    float r, band;
    const char* scale_text;
  };
  // The scale is dpi / 96: 144 gives 1.5, hence a radius of 8 * 1.5 = 12 and a band of 34 * 1.5 =
  // 51. A dpi of 0 falls back to scale 1.
  for (const Case c : {Case{144, 12, 51, "1.5"}, Case{0, 8, 34, "1"}, Case{192, 16, 68, "2"}}) {
    SCOPED_TRACE(c.dpi);
    ui_thread::on_ui_thread([c] {
      Rig rig;
      rig.ui.calls.dpi = c.dpi;
      testing::internal::CaptureStderr();
      show_page_glow(rig.host, kView, GlowState::Working, false);
      const std::string err = testing::internal::GetCapturedStderr();
      // The space after the number matters: without it, the text for scale 1 would also be found
      // in "scale=1.5".
      EXPECT_NE(err.find(std::string(" scale=") + c.scale_text + " "), std::string::npos) << err;
      const GlowView glow = glow_in_layer(rig.host);
      ASSERT_EQ(glow.sprites.size(), 8u);
      EXPECT_EQ(glow.sprites[0]->size(), (cmp::Vector2{-2 * c.r, c.band}));
      EXPECT_EQ(glow.sprites[2]->offset(), (cmp::Vector3{-c.band, c.r, 0}));
      EXPECT_EQ(glow.sprites[3]->size(), (cmp::Vector2{c.r, c.r}));
      const auto* mask = dynamic_cast<const cmp::CompositionMaskBrush*>(glow.sprites[0]->brush().get());
      const auto* scale = animation_on<cmp::ExpressionAnimation>(*mask->source(), "Scale");
      EXPECT_EQ(scale->scalar_parameters().at("r"), c.r);
    });
  }
}

TEST(PageGlow, PaletteFollowsTheThemeAndAFailedReadIsLight) {
  struct Case {
    std::optional<bool> dark;
    float opacity;
    cmp::Color colour0, colour1;
  };
  for (const Case& c : {Case{true, 0.68f, {255, 104, 156, 255}, {255, 138, 190, 255}},
                        Case{false, 0.55f, {255, 58, 118, 238}, {255, 86, 156, 250}},
                        Case{std::nullopt, 0.55f, {255, 58, 118, 238}, {255, 86, 156, 250}}}) {
    SCOPED_TRACE(c.dark.has_value() ? (*c.dark ? "dark" : "light") : "failed");
    ui_thread::on_ui_thread([&c] {
      Rig rig;
      rig.ui.calls.dark = c.dark;
      show_page_glow(rig.host, kView, GlowState::Working, false);
      const GlowView glow = glow_in_layer(rig.host);
      ASSERT_EQ(glow.sprites.size(), 8u);
      EXPECT_EQ(opacity_animation(glow)->key_frames()[0].value, c.opacity);
      // Segment 5 is a corner. Its source is read through the gradient base class, since the
      // colour stops are declared there for linear and radial brushes alike.
      const auto* mask = dynamic_cast<const cmp::CompositionMaskBrush*>(glow.sprites[5]->brush().get());
      const auto& stops = dynamic_cast<const cmp::CompositionGradientBrush&>(*mask->source()).color_stops();
      EXPECT_EQ(stops[0]->color(), c.colour0);
      EXPECT_EQ(stops[3]->color(), c.colour1) << "colour 1 a quarter along";
      EXPECT_FLOAT_EQ(stops[3]->offset(), 0.25f);
      // Wrapping puts the last stop next to the first, so equal colours at both ends are needed to
      // hide the join.
      EXPECT_EQ(stops[12]->color(), c.colour0) << "the cycle is seamless";
      EXPECT_EQ(stops[12]->offset(), 1.0f);
    });
  }
}

// ---- states ----------------------------------------------------------------------------------------------------------

TEST(PageGlow, PausedStopsTheTravelAndWorkingRestartsIt) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    rig.ui.calls.dark = true;
    show_page_glow(rig.host, kView, GlowState::Working, false);
    GlowView glow = glow_in_layer(rig.host);
    const cmp::CompositionObject& clock = clock_of(glow);
    // Kept from before the pause: a greater value later proves that a new animation was started,
    // not that the old one was left running.
    const std::uint64_t first_start = clock.animations().at("t").started;

    show_page_glow(rig.host, kView, GlowState::Paused, false);
    EXPECT_EQ(clock.animation_of("t"), nullptr);
    // Paused dims the theme's target to 0.45 of it: 0.68 * 0.45 = 0.306 in the dark theme.
    EXPECT_FLOAT_EQ(*opacity_animation(glow)->key_frames()[0].value, 0.306f);
    EXPECT_EQ(opacity_animation(glow)->key_frames().size(), 1u);

    show_page_glow(rig.host, kView, GlowState::Working, false);
    ASSERT_NE(clock.animation_of("t"), nullptr);
    EXPECT_GT(clock.animations().at("t").started, first_start);
    const auto* travel = animation_on<cmp::ScalarKeyFrameAnimation>(clock, "t");
    EXPECT_EQ(travel->key_frames()[0].expression, "this.StartingValue") << "it continues from the current value";
    EXPECT_EQ(glow_in_layer(rig.host).container, glow.container) << "reused, not rebuilt";

    // Reduced motion differs from Paused: both stop the clock, but a working glow keeps its full
    // opacity.
    show_page_glow(rig.host, kView, GlowState::Working, true);
    EXPECT_EQ(clock.animation_of("t"), nullptr) << "reduce motion stops the travel";
    EXPECT_FLOAT_EQ(*opacity_animation(glow)->key_frames()[0].value, 0.68f) << "at the full target";
  });
}

TEST(PageGlow, ReduceMotionNeverStartsTheTravel) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    show_page_glow(rig.host, kView, GlowState::Working, true);
    // A clock that was not started must not be stopped either, so the update has to know whether
    // the travel runs instead of stopping it blindly.
    EXPECT_EQ(rig.composition.calls->count("CompositionObject.StopAnimation"), 0u);
    const GlowView glow = glow_in_layer(rig.host);
    ASSERT_EQ(glow.sprites.size(), 8u);
    EXPECT_EQ(opacity_animation(glow)->key_frames()[0].value, 0.55f);
    EXPECT_EQ(rig.composition.calls->count("KeyFrameAnimation.InsertExpressionKeyFrame"), 0u);
  });
}

TEST(PageGlow, ADpiOrThemeChangeDropsTheOldGlowAndRebuilds) {
  for (const bool theme : {false, true}) {
    SCOPED_TRACE(theme ? "theme" : "dpi");
    ui_thread::on_ui_thread([theme] {
      Rig rig;
      rig.ui.calls.dark = false;
      show_page_glow(rig.host, kView, GlowState::Working, false);
      // Held weakly, so the test itself does not keep the old container alive and expired() below
      // can prove that the rebuild released it.
      std::weak_ptr<cmp::Visual> old_container = find_page_layer(rig.host)->root->Children().items().at(0);
      rig.loop.advance(250ms);
      if (theme) {
        rig.ui.calls.dark = true;
      } else {
        rig.ui.calls.dpi = 144;
      }
      testing::internal::CaptureStderr();
      show_page_glow(rig.host, kView, GlowState::Working, false);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(lines_starting(err, "page_glow removed"),
                std::vector<std::string>{"page_glow removed tab=" + kKeyText + " reason=closed shown_ms=250"});
      EXPECT_EQ(lines_starting(err, "page_glow attached").size(), 1u);
      PageLayerRef layer = find_page_layer(rig.host);
      ASSERT_NE(layer, nullptr);
      ASSERT_EQ(layer->root->Children().items().size(), 1u) << "the old container left the layer";
      EXPECT_TRUE(old_container.expired());
    });
  }
}

TEST(PageGlow, ACompositionFailureRefusesAndLeavesNoGlow) {
  // The names cover different stages of the build, from the first container to the window target,
  // so the cleanup is tried with little, some and nearly all of the glow made.
  for (const char* member :
       {"Compositor.CreateContainerVisual", "Compositor.CreatePropertySet", "CompositionPropertySet.InsertScalar",
        "Compositor.CreateSpriteVisual", "Visual.RelativeOffsetAdjustment", "CompositionGradientBrush.ColorStops.Append",
        "Compositor.CreateExpressionAnimation", "CompositionAnimation.SetReferenceParameter",
        "Compositor.CreateRadialGradientBrush", "CompositionMaskBrush.Mask", "SpriteVisual.Brush",
        "VisualCollection.InsertAtTop", "ICompositorDesktopInterop.CreateDesktopWindowTarget"}) {
    SCOPED_TRACE(member);
    ui_thread::on_ui_thread([member] {
      Rig rig;
      rig.composition.calls->failing.insert(member);
      testing::internal::CaptureStderr();
      show_page_glow(rig.host, kView, GlowState::Working, false);
      const std::string err = testing::internal::GetCapturedStderr();
      // The whole output is compared: a refused glow writes this one line, with neither an attach
      // line before it nor a removal line after it.
      EXPECT_EQ(lines_of(err), (std::vector<std::string>{"page_glow refused tab=" + kKeyText + " reason=composition"}));
      EXPECT_FALSE(take_page_glow(kView).has_value());
      EXPECT_EQ(find_page_layer(rig.host), nullptr) << "the partial glow released its layer";
    });
  }
  ui_thread::on_ui_thread([] {
    Rig rig;
    // The queue failure has its own switch rather than a member name, so it is tried apart from
    // the list. It ends in the same refusal.
    rig.composition.fail_queue = true;
    testing::internal::CaptureStderr();
    show_page_glow(rig.host, kView, GlowState::Paused, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "page_glow refused tab=" + kKeyText + " reason=composition\n");
  });
}

TEST(PageGlow, AFailedUpdateCallIsIgnoredAndTheTravelIsNotBelievedRunning) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    // This call is used while starting the travel, after the glow has been built. Unlike a failure
    // in building, it leaves the glow attached with its opacity set.
    rig.composition.calls->failing.insert("KeyFrameAnimation.IterationBehavior");
    show_page_glow(rig.host, kView, GlowState::Working, false);
    const GlowView glow = glow_in_layer(rig.host);
    ASSERT_EQ(glow.sprites.size(), 8u) << "the update goes on";
    EXPECT_EQ(opacity_animation(glow)->key_frames()[0].value, 0.55f);
    std::optional<PageGlow> taken = take_page_glow(kView);
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(taken->clock_running);
    EXPECT_TRUE(taken->attached);
    testing::internal::CaptureStderr();
    // Destroying an attached glow writes its removal line; the capture round it keeps that line
    // out of the test's output.
    taken.reset();
    (void)testing::internal::GetCapturedStderr();
  });
}

TEST(PageGlow, TwoGlowsOnOneWindowShareTheLayerUntilBothAreGone) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    testing::internal::CaptureStderr();
    show_page_glow(rig.host, kView, GlowState::Working, false);
    show_page_glow(rig.host, kOther, GlowState::Paused, false);
    PageLayerRef layer = find_page_layer(rig.host);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->root->Children().items().size(), 2u);
    EXPECT_EQ(rig.composition.calls->count("ICompositorDesktopInterop.CreateDesktopWindowTarget"), 1u);
    // The test's own reference would keep the layer alive and make the lookup below succeed, so it
    // has to go before the glows are cleared.
    layer.reset();
    PageGlowMap all = take_all_page_glows();
    EXPECT_EQ(all.size(), 2u);
    all.clear();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_starting(err, "page_glow removed").size(), 2u);
    EXPECT_EQ(find_page_layer(rig.host), nullptr);
    show_page_glow(rig.host, kView, GlowState::Working, false);
    // The second window target proves that the first layer was really released and a new one was
    // made, not found again.
    EXPECT_EQ(rig.composition.calls->count("ICompositorDesktopInterop.CreateDesktopWindowTarget"), 2u);
    testing::internal::CaptureStderr();
    discard_page_glow(kView);
    // The second discard finds no glow in the table and adds no line, so discarding twice is
    // harmless.
    discard_page_glow(kView);
    EXPECT_EQ(lines_starting(testing::internal::GetCapturedStderr(), "page_glow removed").size(), 1u);
  });
}

// A glow shows Work driving a page under the authorizer it was asked under: installing another one, or none, ends
// every glow with its closing line.
TEST(PageGlow, ANewQueryAuthorizerEndsEveryGlow) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    // The round that removes the authorizer comes last, so the test leaves none installed, as its
    // final check confirms.
    for (const bool install : {true, false}) {
      SCOPED_TRACE(install ? "installed" : "removed");
      show_page_glow(rig.host, kView, GlowState::Working, false);
      show_page_glow(rig.host, kOther, GlowState::Paused, false);
      testing::internal::CaptureStderr();
      set_page_query_authorizer(install ? PageQueryAuthorizer([](std::string_view) { return false; })
                                        : PageQueryAuthorizer());
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(lines_starting(err, "page_glow removed").size(), 2u);
      for (const auto& line : lines_starting(err, "page_glow removed")) {
        EXPECT_NE(line.find(" reason=closed "), std::string::npos) << line;
      }
      EXPECT_EQ(find_page_layer(rig.host), nullptr);
      EXPECT_FALSE(take_page_glow(kView).has_value());
    }
    EXPECT_FALSE(page_query_authorizer_installed());
  });
}

// ---- fading ----------------------------------------------------------------------------------------------------------

TEST(PageGlowFade, PhasesFollowTheTimesSinceShowAndUpdate) {
  struct Case {
    double since_update, since_shown;
    double fade_in_left, hold, total;
  };
  // The rows fit three rules: fade_in_left is 0.3 - since_update, not below 0; hold is 0.95 -
  // since_shown, not below 0.6; total adds 0.45 for the fade out. For 0.1 and 0.1 this gives 0.2 +
  // 0.85 + 0.45 = 1.5. An update long after the show, as in 0.2 and 1.0, still finishes its fade
  // in but holds the minimum.
  for (const Case& c : {Case{0.1, 0.1, 0.2, 0.85, 1.5}, Case{5, 5, 0, 0.6, 1.05}, Case{0, 0, 0.3, 0.95, 1.7},
                        Case{0.2, 1.0, 0.1, 0.6, 1.15}, Case{0.3, 0.3, 0, 0.65, 1.1}, Case{1, 10, 0, 0.6, 1.05}}) {
    SCOPED_TRACE(testing::Message() << c.since_update << " / " << c.since_shown);
    const auto ns = [](double s) { return std::chrono::nanoseconds(std::llround(s * 1e9)); };
    const GlowFadeTimes t = glow_fade_times(ns(c.since_update), ns(c.since_shown));
    EXPECT_NEAR(t.fade_in_left, c.fade_in_left, 1e-9);
    EXPECT_NEAR(t.hold, c.hold, 1e-9);
    EXPECT_NEAR(t.total, c.total, 1e-9);
  }
}

// The "shown_ms=" value of a removal line.
long shown_ms_of(const std::string& line) { return std::stol(line.substr(line.rfind('=') + 1)); }

TEST(PageGlowFade, AFadeSoonAfterTheShowHoldsThenRemovesAfterItsTotal) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    show_page_glow(rig.host, kView, GlowState::Working, false);
    const GlowView glow = glow_in_layer(rig.host);
    rig.loop.advance(100ms);
    fade_page_glow(kView);
    const auto* fade = opacity_animation(glow);
    ASSERT_NE(fade, nullptr);
    ASSERT_EQ(fade->key_frames().size(), 3u);
    // Progress is time divided by the total: the fade in ends at 0.2 / 1.5 and the hold at (0.2 +
    // 0.85) / 1.5 = 0.7. The equal values at both frames keep the opacity still between them.
    EXPECT_NEAR(fade->key_frames()[0].progress, 0.2 / 1.5, 1e-6);
    EXPECT_EQ(fade->key_frames()[0].value, 0.55f);
    EXPECT_NEAR(fade->key_frames()[1].progress, 0.7, 1e-6);
    EXPECT_EQ(fade->key_frames()[1].value, 0.55f);
    EXPECT_EQ(fade->key_frames()[2].progress, 1.0f);
    EXPECT_EQ(fade->key_frames()[2].value, 0.0f);
    EXPECT_EQ(fade->duration(), cmp::TimeSpan(15'000'000));

    testing::internal::CaptureStderr();
    // The animation has ended here, but the removal is due 50 ms after it. Even a timer 32 ms
    // early would fire at 1,518 ms, so the visuals must still be there; the next 100 ms pass the
    // due time.
    rig.loop.advance(1500ms);
    EXPECT_EQ(find_page_layer(rig.host)->root->Children().items().size(), 1u) << "visuals stay while fading";
    rig.loop.advance(100ms);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto removed = lines_starting(err, "page_glow removed");
    ASSERT_EQ(removed.size(), 1u) << err;
    EXPECT_TRUE(removed[0].starts_with("page_glow removed tab=" + kKeyText + " reason=off shown_ms=")) << removed[0];
    // Due 1,550 ms after the fade, 1,650 ms after the show; the timer table fires up to 32 ms early.
    EXPECT_GE(shown_ms_of(removed[0]), 1650 - 32);
    EXPECT_LE(shown_ms_of(removed[0]), 1650 + 10);
    EXPECT_TRUE(find_page_layer(rig.host)->root->Children().items().empty());
    // The clock can still be read because the faded glow stays in the table and holds it, although
    // its container has left the layer.
    EXPECT_EQ(clock_of(glow).animation_of("t"), nullptr) << "the travel stops";

    // Dormant: still in the table, off and detached; taking it writes nothing.
    testing::internal::CaptureStderr();
    std::optional<PageGlow> taken = take_page_glow(kView);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->last_state, GlowState::Off);
    EXPECT_FALSE(taken->attached);
    taken.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  });
}

TEST(PageGlowFade, AFadeLongAfterTheShowHoldsTheMinimum) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    show_page_glow(rig.host, kView, GlowState::Paused, false);
    const GlowView glow = glow_in_layer(rig.host);
    rig.loop.advance(5s);
    fade_page_glow(kView);
    const auto* fade = opacity_animation(glow);
    // After 5 s the fade in is long over, so its key frame is left out: the hold ends at 0.6 /
    // 1.05 and the last frame is 0.
    ASSERT_EQ(fade->key_frames().size(), 2u) << "no fade-in left";
    EXPECT_NEAR(fade->key_frames()[0].progress, 0.6 / 1.05, 1e-6);
    EXPECT_FLOAT_EQ(*fade->key_frames()[0].value, 0.2475f);
    EXPECT_EQ(fade->duration(), cmp::TimeSpan(10'500'000));
    testing::internal::CaptureStderr();
    rig.loop.advance(1200ms);
    EXPECT_EQ(lines_starting(testing::internal::GetCapturedStderr(), "page_glow removed").size(), 1u);
  });
}

TEST(PageGlowFade, AShowDuringTheFadeCancelsTheRemovalAndAttachesAgain) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    show_page_glow(rig.host, kView, GlowState::Working, false);
    const GlowView glow = glow_in_layer(rig.host);
    rig.loop.advance(2s);
    fade_page_glow(kView);
    rig.loop.advance(500ms);
    testing::internal::CaptureStderr();
    show_page_glow(rig.host, kView, GlowState::Working, false);
    // The removal of the cancelled fade was due about 1.1 s after it began, so 3 s more would have
    // shown it if it still worked.
    rig.loop.advance(3s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_starting(err, "page_glow attached").size(), 1u);
    EXPECT_TRUE(lines_starting(err, "page_glow removed").empty()) << err;
    EXPECT_EQ(glow_in_layer(rig.host).container, glow.container) << "not rebuilt";
    EXPECT_EQ(find_page_layer(rig.host)->root->Children().items().size(), 1u);
    EXPECT_EQ(opacity_animation(glow)->key_frames().size(), 1u) << "back to its target from the current value";
    EXPECT_NE(clock_of(glow).animation_of("t"), nullptr) << "the travel restarts";

    // shown_at restarted with the show: a take now reports the time since it.
    rig.loop.advance(1s);
    testing::internal::CaptureStderr();
    discard_page_glow(kView);
    // 3 s and then 1 s since the second show make 4000. Counting from the first show would have
    // added its 2.5 s.
    EXPECT_EQ(lines_starting(testing::internal::GetCapturedStderr(), "page_glow removed"),
              std::vector<std::string>{"page_glow removed tab=" + kKeyText + " reason=closed shown_ms=4000"});
    EXPECT_TRUE(find_page_layer(rig.host) == nullptr);
  });
}

TEST(PageGlowFade, StaleRemovalsSecondFadesAndFadesWithoutAGlowDoNothing) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    fade_page_glow(kView);  // no glow
    EXPECT_FALSE(take_page_glow(kView).has_value());

    show_page_glow(rig.host, kView, GlowState::Working, false);
    const GlowView glow = glow_in_layer(rig.host);
    rig.loop.advance(2s);
    fade_page_glow(kView);
    const std::uint64_t fade_start = glow.container->animations().at("Opacity").started;
    // The number of timers armed so far. An unchanged count after the second fade shows that no
    // second removal is waiting.
    const std::size_t armed = rig.ui.calls.timer_elapses.size();
    fade_page_glow(kView);
    EXPECT_EQ(glow.container->animations().at("Opacity").started, fade_start) << "a second fade does nothing";
    EXPECT_EQ(rig.ui.calls.timer_elapses.size(), armed);

    // A removal carrying an old generation leaves the glow alone.
    std::optional<PageGlow> taken = take_page_glow(kView);
    ASSERT_TRUE(taken.has_value());
    testing::internal::CaptureStderr();
    // The payload carries the generation itself and the value expected of it. One less than the
    // current value stands for a fade that a later show has overtaken, and nothing is removed or
    // logged. The payload also brings the clock, layer and container, so it works on a glow that
    // was taken from the table.
    finish_page_glow_fade(GlowFadePayload{taken->shown_at, kView, taken->generation, *taken->generation - 1,
                                          taken->clock, taken->layer, taken->container});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(find_page_layer(rig.host)->root->Children().items().size(), 1u);
    finish_page_glow_fade(GlowFadePayload{taken->shown_at, kView, taken->generation, *taken->generation,
                                          taken->clock, taken->layer, taken->container});
    EXPECT_TRUE(find_page_layer(rig.host)->root->Children().items().empty()) << "a current one removes it";
  });
}

TEST(PageGlowFade, ARefusedRemovalTimeoutLeavesTheGlowFading) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    show_page_glow(rig.host, kView, GlowState::Working, false);
    rig.loop.advance(2s);
    // A full general pool refuses the arming.
    for (std::size_t i = 0; i < kNativeTimerSlots - kReservedTimerSlots; ++i) {
      ASSERT_TRUE(arm_native_timeout(NativeTimerPool::General, 1h, [] {}).has_value());
    }
    fade_page_glow(kView);
    testing::internal::CaptureStderr();
    rig.loop.advance(5s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Without its timer the glow is not detached, but its opacity animation still ends at 0, so
    // nothing of it remains to be seen.
    EXPECT_EQ(find_page_layer(rig.host)->root->Children().items().size(), 1u) << "visuals stay attached";
    EXPECT_EQ(opacity_animation(glow_in_layer(rig.host))->key_frames().back().value, 0.0f);
  });
}

}  // namespace page_glow_test
