/*
 * Shapes, slides and shadows the sidebar card, a child of the browser window clipped by a window
 * region. `shape_sidebar_card` is the centre: it copies the stage state under one borrow, then
 * works out the card's rectangle, region, stacking and shadows from that copy. `set_sidebar_card`
 * stores a new geometry and target and calls it, and during a slide it arms a timer whose frame
 * calls it again. The shadows live in a table per thread, one for each view window, and are faded
 * and reused instead of being rebuilt each time. A generation number in each shadow keeps a late
 * removal from detaching one that has come back.
 */
#include "nomvel/engine/sidebar_card.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nomvel/engine/engine_guards.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "platform/windows/held_borrow.hpp"

namespace nomvel::engine {

namespace cmp = composition;
namespace w32 = platform::win32;
using Instant = platform::Clock::time_point;

namespace {

using CardShadowTable = std::unordered_map<w32::HWND, CardShadow>;
// One table per thread, so the shadows are reached only from the thread that placed them.
BorrowCell<CardShadowTable>& card_shadow_table() {
  thread_local BorrowCell<CardShadowTable> cell;
  return cell;
}

void replace_card_shadow_timer(CardShadow& shadow, std::optional<NativeTimerHandle> replacement) {
  if (!shadow.timer) return;
  auto cell = held_or_stop(shadow.timer->try_borrow_mut());
  const std::optional<NativeTimerHandle> previous = std::exchange(*cell, replacement);
  // The new handle is stored and the borrow released before the old timer is cancelled, so the
  // cancellation runs with the cell free.
  cell.release();
  if (previous) cancel_native_timer(*previous);
}

struct ShadowStyle {
  cmp::Color color;
  float opacity;
};
// The dark theme gets the stronger shadow, 0.3 against 0.14, since a faint one would hardly show
// on a dark page.
ShadowStyle shadow_style(bool dark) {
  return dark ? ShadowStyle{{255, 0, 0, 0}, 0.3f} : ShadowStyle{{255, 24, 24, 27}, 0.14f};
}

// Builds everything before handing anything out: if one call fails, the pieces made so far are
// released and the view simply has no shadow. Attaching to the layer is left to
// `place_card_shadows`.
std::optional<CardShadow> build_card_shadow(w32::HWND window, float scale, bool dark) {
  const auto compositor = page_layer_compositor();
  if (!compositor) return std::nullopt;
  PageLayerRef layer = page_layer_for_window(window);
  if (!layer) return std::nullopt;
  auto container = compositor->CreateContainerVisual();
  // The container starts fully transparent, so the first fade begins from nothing once it is
  // attached.
  if (!container || (*container)->put_Opacity(0).failed()) return std::nullopt;
  auto sprite = compositor->CreateSpriteVisual();
  if (!sprite) return std::nullopt;
  auto shadow = compositor->CreateDropShadow();
  if (!shadow) return std::nullopt;
  const ShadowStyle style = shadow_style(dark);
  // Blur and offset grow with the scale: at 1.5 the blur radius is 54 and the shadow lies 18
  // lower.
  if ((*shadow)->put_BlurRadius(36 * scale).failed() || (*shadow)->put_Offset({0, 12 * scale, 0}).failed() ||
      (*shadow)->put_Color(style.color).failed() || (*shadow)->put_Opacity(style.opacity).failed()) {
    return std::nullopt;
  }
  auto brush = compositor->CreateColorBrush(style.color);
  if (!brush || (*sprite)->put_Brush(*brush).failed() || (*sprite)->put_Shadow(*shadow).failed() ||
      (*container)->Children().InsertAtTop(*sprite).failed()) {
    return std::nullopt;
  }
  CardShadow built;
  built.timer = std::make_unique<BorrowCell<std::optional<NativeTimerHandle>>>();
  built.layer = std::move(layer);
  built.container = std::move(*container);
  built.sprite = std::move(*sprite);
  // Shared because a pending removal holds the same counter and compares its saved value with it.
  built.generation = std::make_shared<std::uint64_t>(0);
  built.scale = scale;
  built.dark = dark;
  return built;
}

// GW_CHILD gives the topmost child and GW_HWNDNEXT the one below it, so the list runs from top to
// bottom and its last entry is the bottom-most window.
std::vector<w32::HWND> children_in_z_order(w32::WindowSystem& system, w32::HWND parent) {
  std::vector<w32::HWND> out;
  for (w32::HWND child = system.GetWindow(parent, w32::GW_CHILD); child != w32::kNoWindow;
       child = system.GetWindow(child, w32::GW_HWNDNEXT)) {
    out.push_back(child);
  }
  return out;
}

// The card window: from the bottom of the children that are not view windows upward, the first of the shell's
// web-view class, else the bottom-most of them.
std::optional<w32::HWND> find_card_window(w32::WindowSystem& system, w32::HWND browser,
                                          const std::unordered_set<w32::HWND>& view_windows) {
  std::vector<w32::HWND> kept;
  for (const w32::HWND child : children_in_z_order(system, browser)) {
    if (!view_windows.contains(child)) kept.push_back(child);
  }
  if (kept.empty()) return std::nullopt;
  if (const auto host = find_webview_host_child(system, kept)) return host;
  return kept.back();
}

// The client area less every visible child other than the card window, plus the card with its arc corners.
w32::HRGN build_card_region(StageWindows& windows, w32::HWND browser, w32::HWND card_window,
                            const w32::RECT& client, const CardRegionKey& key) {
  w32::WindowSystem& system = windows.system();
  // The caller owns the returned region and must either give it to a window or delete it.
  const w32::HRGN region = system.CreateRectRgn(0, 0, client.right, client.bottom);
  for (const w32::HWND child : children_in_z_order(system, browser)) {
    if (child == card_window || !windows.IsWindowVisible(child)) continue;
    w32::RECT rect{};
    if (!windows.GetWindowRect(child, &rect)) continue;
    std::array<w32::POINT, 2> points{w32::POINT{rect.left, rect.top}, w32::POINT{rect.right, rect.bottom}};
    // GetWindowRect answers in screen coordinates; mapping from the null window turns them into
    // the browser's client coordinates, in which the region is built.
    system.MapWindowPoints(w32::kNoWindow, browser, points);
    // GetWindowRgn copies into an existing region, so an empty one is made to receive it.
    const w32::HRGN shape = system.CreateRectRgn(0, 0, 0, 0);
    if (system.GetWindowRgn(child, shape) == w32::ERROR_REGION) {
      // ERROR_REGION here means that the child has no region of its own, so its full rectangle is
      // cut out.
      system.SetRectRgn(shape, 0, 0, rect.right - rect.left, rect.bottom - rect.top);
    }
    // A window region is relative to the window's own corner and has to be moved to the child's
    // place in the browser.
    system.OffsetRgn(shape, points[0].x, points[0].y);
    windows.CombineRgn(region, region, shape, w32::RGN_DIFF);
    windows.DeleteObject(shape);
  }
  // The far edges are exclusive, hence the extra one: a card at 12, 12 of 360 by 876 ends at 373
  // and 889.
  const w32::HRGN card = windows.CreateRoundRectRgn(key.x, key.y, saturating_add(saturating_add(key.x, key.width), 1),
                                                    saturating_add(saturating_add(key.y, key.height), 1), key.corner,
                                                    key.corner);
  // The card is added last; added earlier, it would lose the parts that lie over the views.
  windows.CombineRgn(region, region, card, w32::RGN_OR);
  windows.DeleteObject(card);
  return region;
}

StageRef first_stage_of(w32::HWND window) {
  auto stages = stages_of_window(window);
  return stages.empty() ? nullptr : stages.front();
}

}  // namespace

std::optional<PixelRect> sidebar_card_rect(w32::UINT dpi, const w32::RECT& client, const SidebarCardFields& card,
                                           double hidden) {
  const double scale = stage_scale(dpi);
  if (!std::isfinite(scale) || scale <= 0 || !std::isfinite(card.left_inset) || !std::isfinite(card.vertical_inset) ||
      !std::isfinite(card.width)) {
    return std::nullopt;
  }
  const std::int32_t x0 = round_to_i32(card.left_inset * scale);
  const std::int32_t y0 = round_to_i32(card.vertical_inset * scale);
  // The width is cut to what the client area has to the right of the inset.
  const std::int32_t w = std::min(round_to_i32(card.width * scale), round_to_i32(double(client.right) - x0));
  // A doubled inset past 32 bits has no card.
  const double doubled = 2.0 * y0;
  if (doubled > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  const std::int32_t h = round_to_i32(double(client.bottom) - doubled);
  // Checked before the slide is applied, so a card on its way out may have a negative x.
  if (x0 < 0 || y0 < 0 || w < 1 || h < 1) return std::nullopt;
  // At `hidden` 1 the card has moved by its whole width plus `kCardSlideExtraDips`, both scaled.
  const std::int32_t slide = round_to_i32(hidden * ((card.width + kCardSlideExtraDips) * scale));
  return PixelRect{round_to_i32(double(x0) - slide), y0, w, h};
}

void shape_sidebar_card(const StageRef& stage) {
  if (!stage) return;
  auto& windows = stage_windows();
  const Instant now = windows.now();

  bool done = true;
  double hidden = 0;
  bool shown = false;
  bool frame_pending = false;
  SidebarCardFields card;
  w32::HWND browser = w32::kNoWindow;
  std::vector<CardShadowPlace> placed;
  std::unordered_set<w32::HWND> view_windows;
  {
    // What the rest needs is copied in this one block, so the window calls below run with the
    // stage free.
    auto s = stage->try_borrow_mut();
    if (!s) return;
    SidebarCardFields& c = s->sidebar_card;
    if (c.animation_start) {
      const EasedScalar eased = eased_scalar_value(*c.animation_start, c.animation_from, c.animation_to, now);
      hidden = eased.value;
      done = eased.done;
      if (done) {
        c.animation_start.reset();
        // The state drops to 0 only when a closing slide has ended; until then the card counts as
        // shown and is drawn on its way out.
        if (c.animation_to >= 1.0) s->sidebar_card_state = 0;
      }
    }
    for (const auto& [key, placement] : s->placements) {
      // Every placement's window goes into this set, hidden ones too, so the search below cannot
      // take a view for the card. Only placed and shown views get a shadow.
      view_windows.insert(placement.view_window);
      const AppliedPlacement& a = placement.applied;
      if (a.has_position != 0 && a.window_shown != 0) {
        placed.push_back(CardShadowPlace{placement.view_window, PixelRect{a.x, a.y, a.width, a.height}});
      }
    }
    // A fullscreen view hides the card without changing its state, so the card returns when
    // fullscreen ends.
    shown = s->sidebar_card_state == 1 && !s->fullscreen_view;
    card = c;
    frame_pending = c.animation_timer.has_value();
    browser = s->window;
  }

  // Frames: one pending at most; a refused one ends the slide at once.
  if (!done && !frame_pending) {
    // The timer holds the stage weakly, so a pending frame does not keep a closed stage alive.
    const std::optional<NativeTimerHandle> handle =
        arm_native_timeout(NativeTimerPool::General, std::chrono::milliseconds(1),
                           [weak = StageWeak(stage)] { sidebar_card_frame(weak); });
    if (handle) {
      if (auto s = stage->try_borrow_mut()) {
        if (auto old = std::exchange(s->sidebar_card.animation_timer, *handle)) cancel_native_timer(*old);
      } else {
        // The handle could not be stored, and a timer nobody knows could not be cancelled later,
        // so it is dropped at once.
        cancel_native_timer(*handle);
      }
    } else if (auto s = stage->try_borrow_mut()) {
      s->sidebar_card.animation_start.reset();
      if (s->sidebar_card.animation_to >= 1.0) s->sidebar_card_state = 0;
      // The nested call borrows the stage again, so this borrow must end first. The slide's start
      // is already cleared, so that call finds it done and does not come back here.
      s.release();
      shape_sidebar_card(stage);
      return;
    }
  }

  w32::WindowSystem& system = windows.system();
  if (!shown) {
    if (card.applied_region) {
      // Lowers the card and removes its region. The applied region is forgotten only when all of
      // this worked or there is no card window, so a failure is tried again the next time.
      const bool forget =
          !card.window || (system.IsWindow(*card.window) &&
                           windows.SetWindowPos(*card.window, w32::HWND_BOTTOM, 0, 0, 0, 0,
                                                w32::SWP_NOMOVE | w32::SWP_NOSIZE | w32::SWP_NOACTIVATE) &&
                           windows.SetWindowRgn(*card.window, w32::kNoRegion, w32::TRUE) != 0);
      if (forget) {
        if (auto s = stage->try_borrow_mut()) s->sidebar_card.applied_region.reset();
      }
    }
    hide_all_card_shadows();
    return;
  }

  w32::RECT client{};
  if (!windows.GetClientRect(browser, &client)) return;
  const w32::UINT dpi = windows.GetDpiForWindow(browser);
  const std::optional<PixelRect> rect = sidebar_card_rect(dpi, client, card, hidden);
  if (!rect) return;
  const double scale = stage_scale(dpi);

  w32::HWND card_window = w32::kNoWindow;
  // A stored handle is used only while it still names a window; otherwise the card is searched for
  // anew and remembered.
  if (card.window && system.IsWindow(*card.window)) {
    card_window = *card.window;
  } else {
    const std::optional<w32::HWND> found = find_card_window(system, browser, view_windows);
    if (!found) return;
    card_window = *found;
    if (auto s = stage->try_borrow_mut()) s->sidebar_card.window = card_window;
  }

  // The key holds what the region is made from, including the view rectangles. An equal key skips
  // the rebuild, which matters because this runs on each frame and layout.
  CardRegionKey key{rect->x, rect->y, rect->width, rect->height, stage_corner_ellipse(scale), {}};
  for (const CardShadowPlace& view : placed) key.views.push_back(view.rect);
  if (card.applied_region != key) {
    const w32::HRGN region = build_card_region(windows, browser, card_window, client, key);
    if (windows.SetWindowRgn(card_window, region, w32::TRUE) != 0) {
      // Stored only after the window took the region, so a refused one is built again next time.
      if (auto s = stage->try_borrow_mut()) s->sidebar_card.applied_region = std::move(key);
    } else {
      windows.DeleteObject(region);
    }
  }

  // The card is raised only if it is not already the top child, which avoids needless window
  // messages.
  if (system.GetWindow(browser, w32::GW_CHILD) != card_window) {
    windows.SetWindowPos(card_window, w32::HWND_TOP, 0, 0, 0, 0,
                         w32::SWP_NOMOVE | w32::SWP_NOSIZE | w32::SWP_NOACTIVATE);
  }
  place_card_shadows(placed, scale, window_prefers_dark(browser), *rect);
}

void set_sidebar_card(double left_inset, double vertical_inset, double width, double fourth, w32::HWND browser_window,
                      bool open, bool animate) {
  const StageRef stage = first_stage_of(browser_window);
  if (!stage) return;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return;
    SidebarCardFields& c = s->sidebar_card;
    const Instant now = stage_windows().now();
    // `current` is the hidden share, from 0 for fully open to 1 for fully hidden. A slide under
    // way gives its present value, so a card closed to 0.4 and opened again slides from 0.4 back
    // to 0 without a jump.
    double current = 0;
    if (s->sidebar_card_state == 0) {
      current = 1;
    } else if (c.animation_start) {
      current = eased_scalar_value(*c.animation_start, c.animation_from, c.animation_to, now).value;
    }
    const double target = open ? 0.0 : 1.0;
    if (animate && current != target) {
      // A repeated call with the same target leaves the running slide alone, so it keeps its start
      // time and still ends.
      if (!c.animation_start || c.animation_to != target) {
        c.animation_from = current;
        c.animation_to = target;
        c.animation_start = now;
      }
      // The state is 1 for a closing slide too; `shape_sidebar_card` sets it to 0 at the end.
      s->sidebar_card_state = 1;
    } else {
      c.animation_start.reset();
      s->sidebar_card_state = open ? 1 : 0;
    }
    c.left_inset = left_inset;
    c.vertical_inset = vertical_inset;
    c.width = width;
    c.fourth = fourth;
  }
  // Called after the borrow has ended, because the shaping borrows the stage itself.
  shape_sidebar_card(stage);
}

void sidebar_card_frame(const StageWeak& weak) {
  const StageRef stage = weak.lock();
  if (!stage) return;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return;
    // The stored handle must go first: while it is set, `shape_sidebar_card` takes a frame as
    // pending and would arm no further one.
    if (auto handle = std::exchange(s->sidebar_card.animation_timer, std::nullopt)) cancel_native_timer(*handle);
  }
  shape_sidebar_card(stage);
}

// ---- card shadows --------------------------------------------------------------------------------------------------

CardShadow::~CardShadow() {
  if (!container) return;  // moved from
  // Detached at once, without a fade; the pending removal is then no longer needed and its timer
  // is cancelled.
  if (layer) detach_from_page_layer(*layer, container);
  replace_card_shadow_timer(*this, std::nullopt);
}

void fade_card_shadow(const CardShadow& shadow, float target) {
  const auto compositor = page_layer_compositor();
  if (!compositor || !shadow.container) return;
  // Only the end frame at 1.0 is given, so the animation starts from the present opacity and a
  // fade reversed halfway does not jump.
  auto animation = compositor->CreateScalarKeyFrameAnimation();
  if (!animation) return;
  (void)(*animation)->InsertKeyFrame(1.0f, target);
  (void)(*animation)->put_Duration(kCardShadowFade);
  (void)shadow.container->StartAnimation("Opacity", *animation);
}

void hide_card_shadow(CardShadow& shadow) {
  // A shadow already on its way out is left alone, so repeated calls do not push its removal back.
  if (!shadow.attached) return;
  shadow.attached = false;
  fade_card_shadow(shadow, 0);
  // The removal remembers this number. If hiding makes it 5 and placing the shadow again makes it
  // 6, the removal compares 5 with 6 and leaves the layer attached.
  const std::uint64_t value = ++*shadow.generation;
  // The container stays on the layer until the timer fires, which gives the fade time to be seen.
  // The payload shares ownership of what it needs.
  const std::optional<NativeTimerHandle> handle =
      arm_native_timeout(NativeTimerPool::General, kCardShadowRemoval,
                         [payload = CardShadowHidePayload{shadow.generation, value, shadow.layer,
                                                          shadow.container}]() mutable {
                           finish_card_shadow_hide(std::move(payload));
                         });
  replace_card_shadow_timer(shadow, handle);
}

void finish_card_shadow_hide(CardShadowHidePayload payload) {
  if (payload.generation && *payload.generation == payload.value && payload.layer) {
    detach_from_page_layer(*payload.layer, payload.container);
  }
}

// Brings the table in line with the listed views: shadows of other views fade out but stay for
// reuse, and listed ones are built if missing, moved, and faded in if they were detached or
// leaving.
void place_card_shadows(std::span<const CardShadowPlace> places, double scale, bool dark, PixelRect card) {
  auto table = held_or_stop(card_shadow_table().try_borrow_mut());
  for (auto& [window, shadow] : *table) {
    const bool listed =
        std::any_of(places.begin(), places.end(), [&](const CardShadowPlace& p) { return p.window == window; });
    if (!listed) hide_card_shadow(shadow);
  }
  const auto card_scale = static_cast<float>(scale);
  for (const CardShadowPlace& place : places) {
    auto it = table->find(place.window);
    // Scale and theme are fixed when a shadow is built, so a change of either replaces it. Erasing
    // runs the destructor, which detaches the old one.
    if (it != table->end() && (it->second.scale != card_scale || it->second.dark != dark)) {
      table->erase(it);
      it = table->end();
    }
    if (it == table->end()) {
      std::optional<CardShadow> built = build_card_shadow(place.window, card_scale, dark);
      // A view whose shadow cannot be built is passed over and tried again at the next placing.
      if (!built) continue;
      it = table->emplace(place.window, std::move(*built)).first;
    }
    CardShadow& shadow = it->second;
    // The sprite is placed relative to its view and drawn in by 4 units on each side. At scale
    // 1.5, a card at x 12 beside a view at x 300 gives -288 + 6 = -282, and a width of 360 becomes
    // 348.
    const float s = shadow.scale;
    (void)shadow.sprite->put_Offset({static_cast<float>(card.x - place.rect.x) + 4 * s,
                                     static_cast<float>(card.y - place.rect.y) + 4 * s, 0});
    (void)shadow.sprite->put_Size({std::max(0.0f, static_cast<float>(card.width) - 8 * s),
                                   std::max(0.0f, static_cast<float>(card.height) - 8 * s)});
    // Outdates a removal already under way, even if its timer can no longer be stopped by the next
    // line.
    ++*shadow.generation;
    replace_card_shadow_timer(shadow, std::nullopt);
    // A shadow that is already attached only moves; fading it again on each frame of a slide would
    // be wasted work.
    if (!shadow.attached) {
      shadow.attached = true;
      attach_to_page_layer(*shadow.layer, shadow.container);
      fade_card_shadow(shadow, 1);
    }
  }
}

// Hands the window's shadow to the caller, who then decides how long it lives; the table forgets
// it.
std::optional<CardShadow> take_card_shadow(w32::HWND window) {
  auto table = held_or_stop(card_shadow_table().try_borrow_mut());
  auto it = table->find(window);
  if (it == table->end()) return std::nullopt;
  std::optional<CardShadow> taken(std::move(it->second));
  // The record was moved from, so its destructor returns early and the shadow stays attached for
  // its new owner.
  table->erase(it);
  return taken;
}

// The records stay in the table, so the next placing can fade the same shadows in again.
void hide_all_card_shadows() {
  // Exclusive: hiding changes each record in place.
  auto table = held_or_stop(card_shadow_table().try_borrow_mut());
  for (auto& [window, shadow] : *table) hide_card_shadow(shadow);
}

}  // namespace nomvel::engine
