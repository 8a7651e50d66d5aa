#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "composition_rig.hpp"
#include "nomvel/engine/page_layer.hpp"
#include "nomvel/engine/sidebar_card.hpp"
#include "stage_rig.hpp"
#include "ui_thread.hpp"

namespace sidebar_card_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using composition_rig::animation_on;
using composition_rig::children_of;
namespace cmp = nomvel::engine::composition;
namespace w32 = nomvel::platform::win32;

// The class the shell's web-view windows are registered under: the card window is found by it.
constexpr std::u16string_view kShellWindowClass = u"NomvelWebViewContainer";

constexpr ViewKey kA{1, 1};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- geometry --------------------------------------------------------------------------------------------------------

TEST(SidebarCardGeometry, RectangleFollowsScaleInsetsClientAndSlide) {
  struct Case {
    w32::UINT dpi;
    std::int32_t client_w, client_h;
    double left, vertical, width, hidden;
    std::optional<PixelRect> rect;
  };
  constexpr double kHuge = 1e10;
  const std::vector<Case> cases{
      {96, 1200, 800, 8, 8, 320, 0, PixelRect{8, 8, 320, 784}},
      {144, 1200, 800, 8, 8, 320, 0, PixelRect{12, 12, 480, 776}},
      {96, 300, 800, 8, 8, 320, 0, PixelRect{8, 8, 292, 784}},  // cut at the client's right edge
      {96, 6, 800, 8, 8, 320, 0, std::nullopt},                 // narrower than the inset
      {96, 1200, 800, 8, 8, 320, 1, PixelRect{8 - 344, 8, 320, 784}},
      {144, 1200, 800, 8, 8, 320, 1, PixelRect{12 - 516, 12, 480, 776}},
      {96, 1200, 800, 8, 8, 320, 0.5, PixelRect{8 - 172, 8, 320, 784}},
      {0, 1200, 800, 8, 8, 320, 0, PixelRect{4, 4, 160, 792}},  // an unreadable DPI is half scale
      {96, 1200, 800, 8, 400, 320, 0, std::nullopt},            // no height left
      {96, 1200, 800, -1, 8, 320, 0, std::nullopt},
      {96, 1200, 800, 8, 8, kNaN, 0, std::nullopt},
      {96, 1200, 800, std::numeric_limits<double>::infinity(), 8, 320, 0, std::nullopt},
      {96, 1200, 800, 8, kHuge, 320, 0, std::nullopt},  // a doubled inset past 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dpi << " " << c.client_w << " " << c.left << "/" << c.vertical << "/"
                                    << c.width << " hidden " << c.hidden);
    SidebarCardFields card;
    card.left_inset = c.left;
    card.vertical_inset = c.vertical;
    card.width = c.width;
    EXPECT_EQ(sidebar_card_rect(c.dpi, w32::RECT{0, 0, c.client_w, c.client_h}, card, c.hidden), c.rect);
  }
  EXPECT_EQ(stage_corner_ellipse(stage_scale(96)), 16);
  EXPECT_EQ(stage_corner_ellipse(stage_scale(144)), 24);
}

// ---- the card on a stage ---------------------------------------------------------------------------------------------

w32::LRESULT card_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return stage_windows().system().DefWindowProcW(window, message, wparam, lparam);
}

// A 1,200 × 800 browser window with a placed view shown at (300, 0, 900, 800) and the shell's web view under it.
struct CardRig : composition_rig::LayerThread {
  CardRig() {
    ui.windows.RegisterClassW(w32::WNDCLASSW{card_window_proc, std::u16string(kShellWindowClass)});
    card_window = ui.windows.CreateWindowExW(0, kShellWindowClass, u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0,
                                             1200, 800, ui.stage_window);
    view = ui.place(kA);
    Stage& s = peek();
    ViewPlacement& p = s.placements.at(kA);
    view_window = p.view_window;
    ui.windows.SetWindowPos(view_window, w32::HWND_TOP, 300, 0, 900, 800, w32::SWP_NOACTIVATE);
    ui.windows.ShowWindow(view_window, w32::SW_SHOWNA);
    p.applied.has_position = 1;
    p.applied.x = 300;
    p.applied.width = 900;
    p.applied.height = 800;
    p.applied.window_shown = 1;
  }
  Stage& peek() { return const_cast<Stage&>(*ui.stage->try_borrow()); }
  std::size_t card_regions() const {
    std::size_t n = 0;
    for (const auto& r : ui.calls.regions) n += r.window == card_window ? 1 : 0;
    return n;
  }
  const w32::Region* last_card_region() const {
    for (auto it = ui.calls.regions.rbegin(); it != ui.calls.regions.rend(); ++it) {
      if (it->window == card_window) return &it->region;
    }
    return nullptr;
  }
  bool card_has_region() {
    const w32::HRGN probe = ui.windows.CreateRectRgn(0, 0, 0, 0);
    const bool has = ui.windows.GetWindowRgn(card_window, probe) != w32::ERROR_REGION;
    ui.windows.DeleteObject(probe);
    return has;
  }

  w32::HWND card_window = w32::kNoWindow;
  w32::HWND view_window = w32::kNoWindow;
  stage_rig::StageThread::PlacedView view;
};

TEST(SidebarCard, OpeningCutsTheCardWindowAndRaisesIt) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
    EXPECT_EQ(rig.peek().sidebar_card_state, 1u);
    ASSERT_EQ(rig.card_regions(), 1u);
    const w32::Region& region = *rig.last_card_region();
    EXPECT_TRUE(region.contains({100, 100})) << "inside the card";
    EXPECT_TRUE(region.contains({310, 400})) << "the card covers the view it lies over";
    EXPECT_FALSE(region.contains({600, 400})) << "the view shows beside the card";
    EXPECT_TRUE(region.contains({2, 400})) << "free client area stays the shell's";
    EXPECT_FALSE(region.contains({327, 9})) << "the card's arc corner";
    EXPECT_EQ(rig.peek().sidebar_card.window, rig.card_window);
    ASSERT_TRUE(rig.peek().sidebar_card.applied_region.has_value());
    EXPECT_EQ(rig.peek().sidebar_card.applied_region->corner, 16);
    EXPECT_EQ(rig.peek().sidebar_card.applied_region->views, (std::vector<PixelRect>{{300, 0, 900, 800}}));
    EXPECT_EQ(rig.ui.windows.GetWindow(rig.ui.stage_window, w32::GW_CHILD), rig.card_window);

    // The same key: no new region.
    shape_sidebar_card(rig.ui.stage);
    EXPECT_EQ(rig.card_regions(), 1u);
    // A failed SetWindowRgn keeps the old key, so the next shaping tries again.
    rig.ui.calls.fail_set_window_rgn = true;
    set_sidebar_card(16, 8, 320, 0, rig.ui.stage_window, true, false);
    EXPECT_EQ(rig.peek().sidebar_card.applied_region->x, 8);
    rig.ui.calls.fail_set_window_rgn = false;
    shape_sidebar_card(rig.ui.stage);
    EXPECT_EQ(rig.card_regions(), 2u);
    EXPECT_EQ(rig.peek().sidebar_card.applied_region->x, 16);
  });
}

TEST(SidebarCard, GeometryThatGivesNoCardChangesNothing) {
  for (const double width : {kNaN, -400.0}) {
    ui_thread::on_ui_thread([width] {
      CardRig rig;
      set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
      const auto applied = rig.peek().sidebar_card.applied_region;
      set_sidebar_card(8, 8, width, 0, rig.ui.stage_window, true, false);
      EXPECT_EQ(rig.card_regions(), 1u);
      EXPECT_EQ(rig.peek().sidebar_card.applied_region, applied);
      EXPECT_TRUE(rig.card_has_region());
    });
  }
}

// The stage's calls with GetClientRect failing.
class NoClientRect final : public StageWindows {
 public:
  using StageWindows::StageWindows;
  w32::BOOL GetClientRect(w32::HWND, w32::RECT*) override { return w32::FALSE; }
};

TEST(SidebarCard, AFailedClientRectangleChangesNothing) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
    const auto applied = rig.peek().sidebar_card.applied_region;
    ASSERT_TRUE(applied.has_value());
    NoClientRect failing{rig.ui.windows};
    StageWindowsBinding bind{failing};
    set_sidebar_card(40, 8, 320, 0, rig.ui.stage_window, true, false);
    EXPECT_EQ(rig.peek().sidebar_card.applied_region, applied);
    EXPECT_EQ(rig.peek().sidebar_card.left_inset, 40) << "the request's geometry is stored all the same";
    EXPECT_EQ(find_page_layer(rig.view_window)->root->Children().items().size(), 1u) << "the shadow stays";
  });
}

TEST(SidebarCard, ClosingSlidesOutThenDropsTheRegionAndSendsTheCardDown) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, false, true);
    EXPECT_EQ(rig.peek().sidebar_card_state, 1u) << "open while sliding out";
    rig.loop.advance(200ms);
    EXPECT_EQ(rig.peek().sidebar_card_state, 1u);
    ASSERT_TRUE(rig.peek().sidebar_card.applied_region.has_value());
    EXPECT_LT(rig.peek().sidebar_card.applied_region->x, 8 - 172) << "past half way on the eased curve";
    rig.loop.advance(300ms);
    EXPECT_EQ(rig.peek().sidebar_card_state, 0u);
    EXPECT_FALSE(rig.peek().sidebar_card.applied_region.has_value());
    EXPECT_FALSE(rig.card_has_region());
    w32::HWND last = rig.ui.windows.GetWindow(rig.ui.stage_window, w32::GW_CHILD);
    while (rig.ui.windows.GetWindow(last, w32::GW_HWNDNEXT) != w32::kNoWindow) {
      last = rig.ui.windows.GetWindow(last, w32::GW_HWNDNEXT);
    }
    EXPECT_EQ(last, rig.card_window) << "the card window at the bottom";
    EXPECT_FALSE(rig.peek().sidebar_card.animation_timer.has_value());
  });
}

TEST(SidebarCard, OpeningSlidesInFromItsHiddenPlace) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, true);
    ASSERT_TRUE(rig.peek().sidebar_card.applied_region.has_value());
    EXPECT_EQ(rig.peek().sidebar_card.applied_region->x, 8 - 344) << "fully hidden at the start";
    rig.loop.advance(500ms);
    EXPECT_EQ(rig.peek().sidebar_card.applied_region->x, 8);
    EXPECT_FALSE(rig.peek().sidebar_card.animation_start.has_value());
  });
}

// A request without the animate flag snaps to its target, also in the middle of a slide.
TEST(SidebarCard, AChangeWithoutAnimationSnapsToItsTargetMidSlide) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, true);
    rig.loop.advance(100ms);
    ASSERT_TRUE(rig.peek().sidebar_card.animation_start.has_value());
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, false, false);
    EXPECT_EQ(rig.peek().sidebar_card_state, 0u);
    EXPECT_FALSE(rig.peek().sidebar_card.animation_start.has_value());
    EXPECT_FALSE(rig.card_has_region());
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, true);
    rig.loop.advance(100ms);
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
    EXPECT_FALSE(rig.peek().sidebar_card.animation_start.has_value());
    ASSERT_TRUE(rig.peek().sidebar_card.applied_region.has_value());
    EXPECT_EQ(rig.peek().sidebar_card.applied_region->x, 8);
  });
}

TEST(SidebarCard, ARefusedFrameEndsTheSlideAtOnce) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
    for (std::size_t i = 0; i < kNativeTimerSlots - kReservedTimerSlots; ++i) {
      ASSERT_TRUE(arm_native_timeout(NativeTimerPool::General, 1h, [] {}).has_value());
    }
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, false, true);
    EXPECT_EQ(rig.peek().sidebar_card_state, 0u);
    EXPECT_FALSE(rig.peek().sidebar_card.animation_start.has_value());
    EXPECT_FALSE(rig.card_has_region());
  });
}

TEST(SidebarCard, AFullscreenViewCountsAsClosed) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
    ASSERT_TRUE(rig.card_has_region());
    rig.peek().fullscreen_view = kA;
    shape_sidebar_card(rig.ui.stage);
    EXPECT_FALSE(rig.card_has_region());
    EXPECT_EQ(rig.peek().sidebar_card_state, 1u);
  });
}

TEST(SidebarCard, PlacingAViewReshapesTheCard) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
    rig.peek().placements.at(kA).applied.x = 400;
    rig.ui.place(ViewKey{1, 2});
    EXPECT_EQ(rig.card_regions(), 2u);
    EXPECT_EQ(rig.peek().sidebar_card.applied_region->views, (std::vector<PixelRect>{{400, 0, 900, 800}}));
  });
}

TEST(SidebarCard, RemovingAViewDropsItsShadow) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
    ASSERT_NE(find_page_layer(rig.view_window), nullptr);
    ASSERT_EQ(find_page_layer(rig.view_window)->root->Children().items().size(), 1u);
    remove_view_from_stage(rig.ui.stage, kA);
    EXPECT_EQ(find_page_layer(rig.view_window), nullptr);
    EXPECT_FALSE(take_card_shadow(rig.view_window).has_value());
  });
}

TEST(SidebarCard, ABorrowedStageIsLeftAlone) {
  ui_thread::on_ui_thread([] {
    CardRig rig;
    auto held = rig.ui.stage->try_borrow();
    set_sidebar_card(8, 8, 320, 0, rig.ui.stage_window, true, false);
    shape_sidebar_card(rig.ui.stage);
    held.release();
    EXPECT_EQ(rig.peek().sidebar_card_state, 0u);
    EXPECT_EQ(rig.card_regions(), 0u);
  });
}

// ---- shadows -----------------------------------------------------------------------------------------------------------

const cmp::ContainerVisual* shadow_container(w32::HWND window) {
  PageLayerRef layer = find_page_layer(window);
  if (!layer || layer->root->Children().items().empty()) return nullptr;
  return dynamic_cast<const cmp::ContainerVisual*>(layer->root->Children().items().back().get());
}

TEST(CardShadow, PlacedUnderTheCardWithItsStyleAndFadedIn) {
  struct Case {
    double scale;
    bool dark;
    float blur, offset_y, inset;
    cmp::Color color;
    float opacity;
  };
  for (const Case& c : {Case{1, false, 36, 12, 4, {255, 24, 24, 27}, 0.14f},
                        Case{1.5, true, 54, 18, 6, {255, 0, 0, 0}, 0.3f}}) {
    SCOPED_TRACE(c.scale);
    ui_thread::on_ui_thread([&c] {
      composition_rig::LayerThread rig;
      const w32::HWND view = rig.ui.stage_window;
      const std::vector<CardShadowPlace> places{{view, PixelRect{100, 50, 500, 400}}};
      place_card_shadows(places, c.scale, c.dark, PixelRect{8, 8, 320, 784});
      const cmp::ContainerVisual* container = shadow_container(view);
      ASSERT_NE(container, nullptr);
      EXPECT_EQ(container->opacity(), 0.0f);
      const auto* fade = animation_on<cmp::ScalarKeyFrameAnimation>(*container, "Opacity");
      ASSERT_NE(fade, nullptr);
      ASSERT_EQ(fade->key_frames().size(), 1u);
      EXPECT_EQ(fade->key_frames()[0].value, 1.0f);
      EXPECT_EQ(fade->duration(), cmp::TimeSpan(2'000'000));
      const auto sprites = children_of<cmp::SpriteVisual>(*container);
      ASSERT_EQ(sprites.size(), 1u);
      EXPECT_EQ(sprites[0]->offset(), (cmp::Vector3{8 - 100 + c.inset, 8 - 50 + c.inset, 0}));
      EXPECT_EQ(sprites[0]->size(), (cmp::Vector2{320 - 2 * c.inset, 784 - 2 * c.inset}));
      const cmp::DropShadow& shadow = *sprites[0]->shadow();
      EXPECT_EQ(shadow.blur_radius(), c.blur);
      EXPECT_EQ(shadow.offset(), (cmp::Vector3{0, c.offset_y, 0}));
      EXPECT_EQ(shadow.color(), c.color);
      EXPECT_EQ(shadow.opacity(), c.opacity);
      EXPECT_EQ(dynamic_cast<const cmp::CompositionColorBrush&>(*sprites[0]->brush()).color(), c.color);
    });
  }
}

TEST(CardShadow, AnUnlistedShadowFadesAndLeavesAfter250MsUnlessListedAgain) {
  ui_thread::on_ui_thread([] {
    composition_rig::LayerThread rig;
    const w32::HWND view = rig.ui.stage_window;
    const std::vector<CardShadowPlace> places{{view, PixelRect{0, 0, 500, 400}}};
    const PixelRect card{8, 8, 320, 784};
    place_card_shadows(places, 1, false, card);
    place_card_shadows({}, 1, false, card);
    const cmp::ContainerVisual* container = shadow_container(view);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(animation_on<cmp::ScalarKeyFrameAnimation>(*container, "Opacity")->key_frames()[0].value, 0.0f);
    rig.loop.advance(150ms);
    place_card_shadows(places, 1, false, card);
    rig.loop.advance(500ms);
    EXPECT_EQ(shadow_container(view), container) << "listed again in time";
    EXPECT_EQ(animation_on<cmp::ScalarKeyFrameAnimation>(*container, "Opacity")->key_frames()[0].value, 1.0f);

    hide_all_card_shadows();
    rig.loop.advance(200ms);
    EXPECT_EQ(shadow_container(view), container);
    rig.loop.advance(100ms);
    EXPECT_EQ(shadow_container(view), nullptr) << "the visuals left the layer";
    EXPECT_NE(find_page_layer(view), nullptr) << "the shadow still holds its layer";

    place_card_shadows(places, 1, false, card);
    EXPECT_EQ(shadow_container(view), container) << "back without a rebuild";
    std::optional<CardShadow> taken = take_card_shadow(view);
    ASSERT_TRUE(taken.has_value());
    taken.reset();
    EXPECT_EQ(find_page_layer(view), nullptr) << "dropping the shadow let the layer go";
  });
}

// Two fade-outs 100 ms apart, the shadow listed again between them: the first removal's timer is cancelled and its
// generation is stale, so the visuals leave once, 250 ms after the second fade-out. A fade-out of a shadow already
// fading changes nothing: its removal stays where it was.
TEST(CardShadow, TwoFadeOutsRemoveTheVisualsOnce250MsAfterTheSecond) {
  ui_thread::on_ui_thread([] {
    composition_rig::LayerThread rig;
    const w32::HWND view = rig.ui.stage_window;
    const std::vector<CardShadowPlace> places{{view, PixelRect{0, 0, 500, 400}}};
    const PixelRect card{8, 8, 320, 784};
    place_card_shadows(places, 1, false, card);
    const cmp::ContainerVisual* container = shadow_container(view);
    ASSERT_NE(container, nullptr);
    place_card_shadows({}, 1, false, card);
    rig.loop.advance(50ms);
    place_card_shadows(places, 1, false, card);
    rig.loop.advance(50ms);
    hide_all_card_shadows();
    const auto* fade = animation_on<cmp::ScalarKeyFrameAnimation>(*container, "Opacity");
    ASSERT_NE(fade, nullptr);
    ASSERT_EQ(fade->key_frames().size(), 1u);
    EXPECT_EQ(fade->key_frames()[0].progress, 1.0f);
    EXPECT_EQ(fade->key_frames()[0].value, 0.0f);
    EXPECT_EQ(fade->duration(), cmp::TimeSpan(2'000'000));
    rig.loop.advance(200ms);
    EXPECT_EQ(shadow_container(view), container) << "the first fade-out's removal was due 50 ms ago";
    hide_all_card_shadows();
    rig.loop.advance(49ms);
    EXPECT_EQ(shadow_container(view), container);
    rig.loop.advance(2ms);
    EXPECT_EQ(shadow_container(view), nullptr) << "gone 250 ms after the second fade-out";
    rig.loop.advance(500ms);
    EXPECT_EQ(shadow_container(view), nullptr);
    EXPECT_NE(find_page_layer(view), nullptr) << "the shadow still holds its layer";
  });
}

TEST(CardShadow, AThemeChangeRebuildsTheShadow) {
  ui_thread::on_ui_thread([] {
    composition_rig::LayerThread rig;
    const w32::HWND view = rig.ui.stage_window;
    const std::vector<CardShadowPlace> places{{view, PixelRect{0, 0, 500, 400}}};
    place_card_shadows(places, 1, false, PixelRect{8, 8, 320, 784});
    std::weak_ptr<cmp::Visual> light = find_page_layer(view)->root->Children().items().at(0);
    place_card_shadows(places, 1, true, PixelRect{8, 8, 320, 784});
    EXPECT_TRUE(light.expired());
    PageLayerRef layer = find_page_layer(view);
    ASSERT_EQ(layer->root->Children().items().size(), 1u);
    const auto sprites = children_of<cmp::SpriteVisual>(*shadow_container(view));
    EXPECT_EQ(sprites.at(0)->shadow()->color(), (cmp::Color{255, 0, 0, 0}));
    EXPECT_EQ(sprites.at(0)->shadow()->opacity(), 0.3f);
  });
}

TEST(CardShadow, WithoutCompositionTheEntryIsSkipped) {
  ui_thread::on_ui_thread([] {
    composition_rig::LayerThread rig;
    rig.composition.calls->failing.insert("Compositor.CreateDropShadow");
    const std::vector<CardShadowPlace> places{{rig.ui.stage_window, PixelRect{0, 0, 500, 400}}};
    place_card_shadows(places, 1, false, PixelRect{8, 8, 320, 784});
    EXPECT_FALSE(take_card_shadow(rig.ui.stage_window).has_value());
    EXPECT_EQ(find_page_layer(rig.ui.stage_window), nullptr);
  });
}

}  // namespace sidebar_card_test
