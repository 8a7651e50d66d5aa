// The overlay composition on the in-memory display: the tree is painted onto an overlay window over its window's
// client area, and its animations run on the manual loop's clock.

#include "nomvel/engine/overlay_composition.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "nomvel/engine/page_layer.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "ui_thread.hpp"

namespace overlay_composition_test {

using namespace std::chrono_literals;
namespace cmp = nomvel::engine::composition;
namespace w32 = nomvel::platform::win32;
using nomvel::engine::OverlayComposition;
using nomvel::platform::webview2::E_FAIL;
using nomvel::platform::webview2::E_INVALIDARG;
using nomvel::platform::webview2::E_NOINTERFACE;
using nomvel::platform::webview2::S_OK;

// The window procedure takes no context argument, so it finds the window system through this
// pointer. It holds one rig per thread: a second OverlayRig on the same thread would take over the
// first one's messages.
thread_local w32::WindowSystem* t_overlay_test_windows = nullptr;

w32::LRESULT overlay_test_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return t_overlay_test_windows->DefWindowProcW(window, message, wparam, lparam);
}

// A 400 × 300 window at (50, 40) with the overlay composition bound.
struct OverlayRig {
  OverlayRig() {
    // Set before the window is created, because overlay_test_proc dereferences the pointer without
    // a null check.
    t_overlay_test_windows = &windows;
    windows.RegisterClassW(w32::WNDCLASSW{overlay_test_proc, u"OverlayHost"});
    host = windows.CreateWindowExW(0, u"OverlayHost", u"", w32::WS_VISIBLE, 50, 40, 400, 300, w32::kNoWindow);
  }
  // This body runs before the members are destroyed, so from here on no message may be dispatched
  // to overlay_test_proc.
  ~OverlayRig() { t_overlay_test_windows = nullptr; }

  // The overlay's picture at (x, y) as alpha, red, green, blue; all zero without a shown overlay.
  std::array<int, 4> pixel(int x, int y) const {
    // Pixels are stored row by row, four bytes each, in the order blue, green, red, alpha. In a
    // picture 400 wide, (20, 15) starts at byte (15 * 400 + 20) * 4 = 24080 and its alpha is byte
    // 24083. The coordinates are not checked, so callers must stay inside the picture.
    const w32::HWND overlay = composition.overlay_of(host);
    const w32::FakeDisplay::Node* node = display.node(overlay);
    if (overlay == w32::kNoWindow || node == nullptr || !node->mapped) return {0, 0, 0, 0};
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(node->pixels_size.x) +
                            static_cast<std::size_t>(x)) * 4;
    return {node->pixels[at + 3], node->pixels[at + 2], node->pixels[at + 1], node->pixels[at]};
  }

  // Declaration order matters from here down: each member is built from references to earlier
  // ones, and destruction runs in reverse, so the binding goes before the composition and the
  // composition before its windows and loop.
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};
  // The display blends windows while this holds.
  bool compositing = true;
  // The lambda reads the field at each call, so a test can switch compositing on or off while the
  // composition is alive.
  OverlayComposition composition{windows, loop, [this] { return compositing; }};
  // The page_layer functions take no composition as an argument; they reach this one through the
  // binding.
  cmp::CompositionPlatformBinding binding{composition};
  w32::HWND host = w32::kNoWindow;
};

// There is a key frame only at the end, at progress 1, so the animation starts from whatever value
// the property has when it begins. The checks are EXPECT rather than ASSERT because ASSERT returns
// without a value, which a function with a result cannot do.
std::shared_ptr<cmp::ScalarKeyFrameAnimation> to_value(cmp::Compositor& compositor, float value) {
  auto animation = *compositor.CreateScalarKeyFrameAnimation();
  EXPECT_EQ(animation->InsertKeyFrame(1.0f, value), S_OK);
  EXPECT_EQ(animation->put_Duration(cmp::TimeSpan(1'000'000)), S_OK);  // 100 ms
  return animation;
}

// A red sprite fades in over 100 ms and out again: the overlay lies over the client area, lets input through, shows
// the sprite at its place with the opacity of the moment, and leaves once nothing is seen.
TEST(OverlayComposition, ASpriteFadesInAndOutOnTheLoopsClock) {
  ui_thread::on_ui_thread([] {
    OverlayRig rig;
    const auto compositor = nomvel::engine::page_layer_compositor();
    ASSERT_TRUE(compositor);
    const auto layer = nomvel::engine::page_layer_for_window(rig.host);
    ASSERT_TRUE(layer);
    auto container = *compositor->CreateContainerVisual();
    auto sprite = *compositor->CreateSpriteVisual();
    // A relative size of 1 by 1 makes the container as large as its parent.
    ASSERT_EQ(container->put_RelativeSizeAdjustment({1, 1}), S_OK);
    ASSERT_EQ(container->put_Opacity(0), S_OK);
    ASSERT_EQ(sprite->put_Size({100, 20}), S_OK);
    ASSERT_EQ(sprite->put_Offset({10, 10, 0}), S_OK);
    // Colours are given as alpha, red, green, blue, so this is opaque red.
    ASSERT_EQ(sprite->put_Brush(*compositor->CreateColorBrush({255, 255, 0, 0})), S_OK);
    ASSERT_EQ(container->Children().InsertAtTop(sprite), S_OK);
    nomvel::engine::attach_to_page_layer(*layer, container);
    ASSERT_EQ(container->StartAnimation("Opacity", to_value(*compositor, 1)), S_OK);

    // Pending work runs before the clock is advanced, so the 48 ms that follow count from the
    // start of the fade: 48 of 100 ms gives an opacity of 0.48.
    rig.loop.run_until_idle();
    EXPECT_EQ(rig.composition.overlay_of(rig.host), w32::kNoWindow) << "nothing is seen at opacity 0";
    rig.loop.advance(48ms);
    const w32::HWND overlay = rig.composition.overlay_of(rig.host);
    ASSERT_NE(overlay, w32::kNoWindow);
    const w32::FakeDisplay::Node* node = rig.display.node(overlay);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->overlay);
    EXPECT_TRUE(node->input_passes_through);
    w32::POINT origin{0, 0};
    ASSERT_TRUE(rig.windows.ClientToScreen(rig.host, &origin));
    w32::RECT client{};
    ASSERT_TRUE(rig.windows.GetClientRect(rig.host, &client));
    // The overlay's rectangle is in screen coordinates, hence the client origin converted above,
    // while its picture has one pixel for each client pixel.
    EXPECT_EQ(node->rect, (w32::RECT{origin.x, origin.y, origin.x + client.width(), origin.y + client.height()}));
    EXPECT_EQ(node->pixels_size, (w32::POINT{client.width(), client.height()}));
    // The sprite covers x from 10 to 109 and y from 10 to 29, so this point is inside it. The
    // expected alpha is 0.48 * 255, about 122, and premultiplied red equals it instead of staying
    // at 255.
    const auto halfway = rig.pixel(20, 15);
    EXPECT_NEAR(halfway[0], 0.48 * 255, 3);
    EXPECT_EQ(halfway[0], halfway[1]) << "premultiplied red";
    EXPECT_EQ(halfway[3], 0);

    // 128 ms have now passed, more than the fade's 100, and the opacity stays at its final value
    // of 1.
    rig.loop.advance(80ms);
    EXPECT_EQ(rig.pixel(20, 15), (std::array<int, 4>{255, 255, 0, 0}));
    // The sprite's last pixel is painted, and (110, 30), one step further on both axes, is clear:
    // the right and bottom edges are exclusive.
    EXPECT_EQ(rig.pixel(109, 29), (std::array<int, 4>{255, 255, 0, 0}));
    EXPECT_EQ(rig.pixel(5, 5), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(rig.pixel(110, 30), (std::array<int, 4>{0, 0, 0, 0}));

    // The compositing manager goes: unblended, the overlay would cover the page, so it hides until one is back.
    rig.compositing = false;
    // Nothing tells the composition that the field changed; it has to ask the predicate again, and
    // eight frames of clock time let it do so.
    rig.loop.advance(nomvel::engine::kOverlayFrame * 8);
    EXPECT_EQ(rig.composition.overlay_of(rig.host), w32::kNoWindow);
    // Hiding unmaps the overlay but keeps its node, so the same window handle can be shown again
    // when compositing returns.
    EXPECT_FALSE(rig.display.node(overlay)->mapped);
    rig.compositing = true;
    rig.loop.advance(nomvel::engine::kOverlayFrame * 8);
    EXPECT_EQ(rig.composition.overlay_of(rig.host), overlay);
    EXPECT_EQ(rig.pixel(20, 15), (std::array<int, 4>{255, 255, 0, 0}));

    // With no key frame at the start, this fade runs from the current 1 down to 0. After 64 ms the
    // opacity is 0.36, an alpha of about 92.
    ASSERT_EQ(container->StartAnimation("Opacity", to_value(*compositor, 0)), S_OK);
    rig.loop.run_until_idle();
    rig.loop.advance(64ms);
    EXPECT_NEAR(rig.pixel(20, 15)[0], (1 - 0.64) * 255, 3) << "the fade starts from the value of the moment";
    rig.loop.advance(64ms);
    EXPECT_EQ(rig.composition.overlay_of(rig.host), w32::kNoWindow);
    EXPECT_FALSE(rig.display.node(overlay)->mapped);
  });
}

// A glow-like segment: a wrapping colour gradient stretched along the window by an expression, travelling with a
// clock property that turns once a second, and masked from opaque at its top to clear at its bottom.
TEST(OverlayComposition, ExpressionsMoveAGradientWithItsClockAndAMaskFadesIt) {
  ui_thread::on_ui_thread([] {
    OverlayRig rig;
    const auto compositor = nomvel::engine::page_layer_compositor();
    const auto layer = nomvel::engine::page_layer_for_window(rig.host);
    ASSERT_TRUE(layer);
    w32::RECT client{};
    ASSERT_TRUE(rig.windows.GetClientRect(rig.host, &client));
    auto host = *compositor->CreateContainerVisual();
    auto clock = *compositor->CreatePropertySet();
    auto sprite = *compositor->CreateSpriteVisual();
    ASSERT_EQ(host->put_RelativeSizeAdjustment({1, 1}), S_OK);
    ASSERT_EQ(clock->InsertScalar("t", 0), S_OK);
    // The relative part and the fixed size add up: the full width of the parent plus 0, and none
    // of its height plus 40 pixels.
    ASSERT_EQ(sprite->put_RelativeSizeAdjustment({1, 0}), S_OK);
    ASSERT_EQ(sprite->put_Size({0, 40}), S_OK);
    auto colour = *compositor->CreateLinearGradientBrush();
    // With absolute mapping the end point (1, 0) makes the gradient one pixel long. The Scale
    // expression below then stretches it to the width of the host.
    ASSERT_EQ(colour->put_MappingMode(cmp::CompositionMappingMode::Absolute), S_OK);
    ASSERT_EQ(colour->put_ExtendMode(cmp::CompositionGradientExtendMode::Wrap), S_OK);
    ASSERT_EQ(colour->put_EndPoint({1, 0}), S_OK);
    // The first and last stops are the same red, so the wrapped copies join without a seam, with
    // blue halfway between.
    for (const auto& [offset, color] : std::array<std::pair<float, cmp::Color>, 3>{
             {{0.0f, {255, 255, 0, 0}}, {0.5f, {255, 0, 0, 255}}, {1.0f, {255, 255, 0, 0}}}}) {
      ASSERT_EQ(colour->AppendColorStop(*compositor->CreateColorGradientStop(offset, color)), S_OK);
    }
    // Both expressions get the same parameters, though Scale uses only the host. Offset follows
    // the clock: at a width of 400 and t = 0.25 the gradient is shifted by 100 pixels.
    for (const auto& [property, text] : std::array<std::pair<const char*, const char*>, 2>{
             {{"Scale", "Vector2(host.Size.X, 1)"}, {"Offset", "Vector2(clock.t * host.Size.X - r, 0)"}}}) {
      auto expression = *compositor->CreateExpressionAnimation(text);
      ASSERT_EQ(expression->SetReferenceParameter("host", host), S_OK);
      ASSERT_EQ(expression->SetReferenceParameter("clock", clock), S_OK);
      ASSERT_EQ(expression->SetScalarParameter("r", 0), S_OK);
      ASSERT_EQ(colour->StartAnimation(property, expression), S_OK);
    }
    // This brush keeps the default relative mapping, so the end point (0, 1) is the bottom of the
    // sprite, not one pixel down.
    auto alpha = *compositor->CreateLinearGradientBrush();
    ASSERT_EQ(alpha->put_EndPoint({0, 1}), S_OK);
    ASSERT_EQ(alpha->AppendColorStop(*compositor->CreateColorGradientStop(0, {255, 255, 255, 255})), S_OK);
    ASSERT_EQ(alpha->AppendColorStop(*compositor->CreateColorGradientStop(1, {0, 255, 255, 255})), S_OK);
    auto mask = *compositor->CreateMaskBrush();
    // The mask brush multiplies the source by the mask's alpha; the white of the mask's stops does
    // not show.
    ASSERT_EQ(mask->put_Source(colour), S_OK);
    ASSERT_EQ(mask->put_Mask(alpha), S_OK);
    ASSERT_EQ(sprite->put_Brush(mask), S_OK);
    ASSERT_EQ(host->Children().InsertAtTop(sprite), S_OK);
    nomvel::engine::attach_to_page_layer(*layer, host);
    // The clock gains 1 per iteration of 10'000'000 ticks of 100 ns, which is one second, and
    // linear easing keeps t proportional to time. When t falls back by 1 at a repeat, the gradient
    // moves by exactly one wrapped length, so the jump is not visible.
    auto travel = *compositor->CreateScalarKeyFrameAnimation();
    ASSERT_EQ(travel->InsertExpressionKeyFrame(0, "this.StartingValue"), S_OK);
    ASSERT_EQ(travel->InsertExpressionKeyFrame(1, "this.StartingValue + 1", *compositor->CreateLinearEasingFunction()),
              S_OK);
    ASSERT_EQ(travel->put_Duration(cmp::TimeSpan(10'000'000)), S_OK);
    ASSERT_EQ(travel->put_IterationBehavior(cmp::AnimationIterationBehavior::Forever), S_OK);
    ASSERT_EQ(clock->StartAnimation("t", travel), S_OK);

    const int width = client.width();
    // The advances add up, so the cases are seen at 0, 256 and 1008 ms. The last two are slightly
    // past a quarter and a whole turn, which the colour limits below allow for.
    struct Case {
      std::chrono::milliseconds advance;
      int red_x, blue_x;  // where the colours stand after it
    };
    // A quarter turn moves the colours a quarter of the width on; a whole turn brings them back.
    const std::array<Case, 3> cases{{{0ms, 0, width / 2}, {256ms, width / 4, 3 * width / 4}, {752ms, 0, width / 2}}};
    rig.loop.run_until_idle();
    for (const Case& c : cases) {
      rig.loop.advance(c.advance);
      const auto red = rig.pixel(c.red_x + 1, 0);
      const auto blue = rig.pixel(c.blue_x, 0);
      EXPECT_GT(red[1], 240) << c.advance.count();
      EXPECT_LT(red[3], 15) << c.advance.count();
      EXPECT_GT(blue[3], 240) << c.advance.count();
      EXPECT_LT(blue[1], 15) << c.advance.count();
      // Row 39 is sampled at its centre, 39.5 of 40 down, where the mask leaves 0.0125 * 255,
      // about 3, rather than exactly 0.
      EXPECT_EQ(rig.pixel(c.red_x + 1, 39)[0], 3) << "the mask clears the bottom row";
    }
  });
}

// A card's shadow: a white sprite over its own blurred, offset shadow, which fades out away from the sprite.
TEST(OverlayComposition, AShadowIsBlurredAndOffsetUnderItsSprite) {
  ui_thread::on_ui_thread([] {
    OverlayRig rig;
    const auto compositor = nomvel::engine::page_layer_compositor();
    const auto layer = nomvel::engine::page_layer_for_window(rig.host);
    ASSERT_TRUE(layer);
    auto sprite = *compositor->CreateSpriteVisual();
    ASSERT_EQ(sprite->put_Offset({100, 100, 0}), S_OK);
    ASSERT_EQ(sprite->put_Size({120, 80}), S_OK);
    ASSERT_EQ(sprite->put_Brush(*compositor->CreateColorBrush({255, 255, 255, 255})), S_OK);
    auto shadow = *compositor->CreateDropShadow();
    ASSERT_EQ(shadow->put_BlurRadius(12), S_OK);
    // The sprite covers y from 100 to 179, and the shadow, moved down by 20, covers 120 to 199.
    // That leaves a strip below the sprite where only the shadow is seen.
    ASSERT_EQ(shadow->put_Offset({0, 20, 0}), S_OK);
    ASSERT_EQ(shadow->put_Color({255, 0, 0, 0}), S_OK);
    ASSERT_EQ(shadow->put_Opacity(0.5f), S_OK);
    ASSERT_EQ(sprite->put_Shadow(shadow), S_OK);
    nomvel::engine::attach_to_page_layer(*layer, sprite);
    rig.loop.run_until_idle();

    EXPECT_EQ(rig.pixel(160, 140), (std::array<int, 4>{255, 255, 255, 255})) << "the sprite covers its shadow";
    // Below the sprite the shadow is at about its full strength, beside the shadow's edge it is softened, and well
    // away from it there is none.
    EXPECT_NEAR(rig.pixel(160, 185)[0], 127, 6);
    // The shadow is black, so only its alpha shows: half of 255 at full strength.
    EXPECT_EQ(rig.pixel(160, 185)[1], 0);
    // x = 220 is where the unblurred shadow would end. The blur leaves about half its strength
    // there, near 64.
    const int edge = rig.pixel(220, 185)[0];
    EXPECT_GT(edge, 30);
    EXPECT_LT(edge, 100);
    EXPECT_EQ(rig.pixel(160, 95)[0], 0) << "offset downward: none above";
    // This is 40 pixels beyond the shadow's right edge, well outside a blur radius of 12.
    EXPECT_EQ(rig.pixel(260, 185)[0], 0);
  });
}

TEST(OverlayComposition, WithoutCompositingOrOnTheWrongQueueThereIsNoCompositor) {
  ui_thread::on_ui_thread([] {
    OverlayRig rig;
    OverlayComposition flat{rig.windows, rig.loop, [] { return false; }};
    // The queue controller is granted even without compositing; only activating the compositor
    // fails.
    EXPECT_TRUE(flat.CreateDispatcherQueueController({}).has_value());
    EXPECT_EQ(flat.ActivateInstance(cmp::kCompositorClassName).error(), E_FAIL);
    // The newer binding takes precedence over the rig's while it lives, so the page_layer
    // functions now ask the flat composition and answer with null.
    const cmp::CompositionPlatformBinding bind_flat{flat};
    EXPECT_EQ(nomvel::engine::page_layer_compositor(), nullptr);
    EXPECT_EQ(nomvel::engine::page_layer_for_window(rig.host), nullptr);

    cmp::DispatcherQueueOptions dedicated;
    dedicated.threadType = cmp::DispatcherQueueThreadType::Dedicated;
    // These calls go to the rig's own composition directly, so the flat binding does not affect
    // them. A dedicated thread is refused as an argument, and an unknown class name gets a
    // different error from a compositor that is unavailable.
    EXPECT_EQ(rig.composition.CreateDispatcherQueueController(dedicated).error(), E_INVALIDARG);
    EXPECT_EQ(rig.composition.ActivateInstance(u"Windows.UI.Composition.Other").error(), E_NOINTERFACE);
    EXPECT_TRUE(rig.composition.ActivateInstance(cmp::kCompositorClassName).has_value());
  });
}

}  // namespace overlay_composition_test
