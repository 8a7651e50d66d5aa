/*
 * Draws composition visual trees into windows of its own, one for each desktop window target, laid
 * over the window that the target names. The shared State is what compositors report to: an
 * admitted call marks it dirty and asks for a frame on the UI loop. A frame samples running
 * animations, flattens each tree into rectangles with brushes, and paints and places the overlay
 * window. The frame then schedules its successor, quickly during an animation and slowly
 * otherwise. Targets are held weakly, so an overlay window goes at the first frame after its
 * target has died.
 */
#include "nomvel/engine/overlay_composition.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/win32/composition_expression.hpp"
#include "nomvel/platform/win32/overlay_paint.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::engine {

namespace cmp = composition;
namespace w32 = platform::win32;

namespace overlay_composition_parts {

using ObjectRef = std::shared_ptr<cmp::CompositionObject>;
using ObjectWeak = std::weak_ptr<cmp::CompositionObject>;

// One key-frame animation as it runs: when it started and its key frames with their expressions resolved then.
struct KeyFrameRun {
  // Copied from the object's animation record; a different number there means that the animation
  // was started anew, and this run is replaced.
  std::uint64_t started = 0;
  platform::Clock::time_point start;
  // The property's value when the run began; expressions read it as "this.StartingValue", and the
  // sampler gets it along with the keys.
  float starting = 0;
  std::vector<w32::ScalarKey> keys;
};

// What is remembered for one composition object, by property name. It outlives single frames and
// is erased by paint_frame once the object has expired.
struct PropertyState {
  std::map<std::string, KeyFrameRun, std::less<>> runs;
  // The value each animated property last had: it stays when its animation ends or is stopped.
  std::map<std::string, float, std::less<>> held;
};

// One target and its overlay window. `host` is the window being covered; `window` is made only
// when there is first something to show, and is kept while hidden so that it can be mapped again.
// `placed` is the last screen rectangle given to it, against which moves and resizes are detected.
struct Overlay {
  std::weak_ptr<cmp::DesktopWindowTarget> target;
  w32::HWND host = w32::kNoWindow;
  w32::HWND window = w32::kNoWindow;
  w32::RECT placed{};
  bool shown = false;
};

class DispatcherQueueOnLoop final : public cmp::DispatcherQueueController {};

}  // namespace overlay_composition_parts

namespace ocp = overlay_composition_parts;

// Outlives the OverlayComposition while a compositor still holds it, which is why `closed` exists:
// `windows` and `loop` are plain references, and after closing admit, schedule and paint_frame
// return before they touch them.
struct OverlayComposition::State final : cmp::CompositionCalls, std::enable_shared_from_this<State> {
  State(w32::WindowSystem& w, platform::UiLoop& l, std::function<bool()> c)
      : windows(w), loop(l), compositing(std::move(c)) {}

  w32::WindowSystem& windows;
  platform::UiLoop& loop;
  std::function<bool()> compositing;
  bool closed = false;
  bool dirty = false;
  std::optional<platform::LoopTimerId> frame;
  // Meaningful only while `frame` holds a timer.
  platform::Clock::time_point frame_due;
  std::vector<ocp::Overlay> overlays;
  // Ordered by ownership rather than by address, so a key keeps its place after its object has
  // died and the expired entries can still be found and erased.
  std::map<ocp::ObjectWeak, ocp::PropertyState, std::owner_less<>> properties;
  // This frame's resolved visual sizes, for the expressions' "host.Size".
  std::map<const cmp::CompositionObject*, cmp::Vector2> sizes;
  // Read once at the start of a frame, so that all animations in it are sampled at the same
  // instant.
  platform::Clock::time_point now;
  // Set by scalar_property when a sampled animation has not finished. The next frame reads it as a
  // reason to repaint, so the frame that finds the animation finished still paints its final
  // value.
  bool animating = false;

  // Neither argument is looked at: whatever the call changes, the next frame walks the whole tree
  // again. With a delay of zero, several changes made in one turn of the loop share one frame.
  cmp::Hr admit(const cmp::CompositionObject&, std::string_view) override {
    if (closed) return platform::webview2::E_UNEXPECTED;
    dirty = true;
    schedule(std::chrono::milliseconds(0));
    return platform::webview2::S_OK;
  }

  // Only targets need a record here, since everything else is reached from a target's root. The
  // overlay window itself is left to the first frame that has something to show.
  void made(const std::shared_ptr<cmp::CompositionObject>& object) override {
    if (object->kind() != cmp::ObjectKind::DesktopWindowTarget) return;
    auto target = std::static_pointer_cast<cmp::DesktopWindowTarget>(object);
    overlays.push_back(ocp::Overlay{target, target->window()});
  }

  // A frame already due sooner stands; a later one (the slow pace) gives way to this one.
  void schedule(std::chrono::milliseconds delay) {
    if (closed) return;
    const platform::Clock::time_point due = loop.clock().now() + delay;
    if (frame) {
      // An equal due time also keeps the old timer. For example, a slow frame due in 100 ms gives
      // way to a request for 0 ms, while a frame due now is not put off by a later request.
      if (frame_due <= due) return;
      (void)loop.cancel_timer(*frame);
      frame.reset();
    }
    frame_due = due;
    // The weak reference keeps a pending timer from prolonging the state's life. `frame` is
    // cleared before painting because paint_frame schedules the next frame: with the fired timer
    // still recorded, schedule would take it for one due sooner and return, and the frames would
    // stop.
    frame = loop.start_timer(delay, [weak = weak_from_this()] {
      if (auto state = weak.lock()) {
        state->frame.reset();
        state->paint_frame();
      }
    });
  }

  // ---- animated values ----

  float scalar_property(const ocp::ObjectRef& object, std::string_view property, float static_value) {
    // Makes an empty entry on first sight of the object, whether or not anything on it is
    // animated.
    ocp::PropertyState& state = properties[object];
    const auto running = object->animations().find(property);
    // Without a running key-frame animation the run is forgotten and the held value answers. The
    // static value therefore counts only for a property that has not been animated so far.
    if (running == object->animations().end() || running->second.animation->kind() !=
                                                     cmp::ObjectKind::ScalarKeyFrameAnimation) {
      if (auto run = state.runs.find(property); run != state.runs.end()) state.runs.erase(run);
      const auto held = state.held.find(property);
      return held == state.held.end() ? static_value : held->second;
    }
    const auto& animation = static_cast<const cmp::ScalarKeyFrameAnimation&>(*running->second.animation);
    auto run = state.runs.find(property);
    // A new or restarted animation sets out from where the property stands. An opacity caught at
    // 0.3 halfway through one fade begins the next at 0.3 instead of jumping back to the static
    // value.
    if (run == state.runs.end() || run->second.started != running->second.started) {
      const auto held = state.held.find(property);
      ocp::KeyFrameRun fresh{running->second.started, now, held == state.held.end() ? static_value : held->second, {}};
      const w32::ExpressionNames names = [&](std::string_view name) -> std::optional<w32::ExpressionValue> {
        if (name == "this.StartingValue") return w32::ExpressionValue{fresh.starting, 0, false};
        return std::nullopt;
      };
      // Expressions are resolved once, at the start of the run, so a repeating animation covers
      // the same stretch on each pass: with a starting value of 2.4, keys of "this.StartingValue"
      // and "this.StartingValue + 1" become 2.4 and 3.4. A key whose expression fails or yields a
      // vector is left out.
      for (const cmp::KeyFrame& key : animation.key_frames()) {
        if (key.value) {
          fresh.keys.push_back({key.progress, *key.value});
        } else if (auto value = w32::evaluate_expression(key.expression, names); value && !value->vector) {
          fresh.keys.push_back({key.progress, value->x});
        }
      }
      run = state.runs.insert_or_assign(std::string(property), std::move(fresh)).first;
    }
    const w32::KeyFrameSample sample = w32::sample_key_frames(
        run->second.keys, run->second.starting, animation.duration(),
        animation.iteration_behavior() == cmp::AnimationIterationBehavior::Forever, now - run->second.start);
    if (!sample.finished) animating = true;
    // Stored at each sample, so after a stop the property keeps the value of the last frame that
    // sampled it.
    state.held.insert_or_assign(std::string(property), sample.value);
    return sample.value;
  }

  // A brush property ("Scale", "Offset") that an expression drives, or `fallback`.
  cmp::Vector2 vector_property(const cmp::CompositionObject& object, std::string_view property,
                               cmp::Vector2 fallback) {
    // Evaluated afresh in each frame, since the names in the expression may stand for animated
    // values or for sizes that change with the window.
    const cmp::CompositionAnimation* animation = object.animation_of(property);
    if (animation == nullptr || animation->kind() != cmp::ObjectKind::ExpressionAnimation) return fallback;
    const auto& expression = static_cast<const cmp::ExpressionAnimation&>(*animation);
    const w32::ExpressionNames names = [&](std::string_view name) -> std::optional<w32::ExpressionValue> {
      // Must be tested before the split at the dot, because this name contains a dot itself.
      if (name == "this.StartingValue") return w32::ExpressionValue{fallback.x, fallback.y, true};
      // The first dot divides the name: "host.Size.X" gives the reference "host" and the rest
      // "Size.X", "clock.t" gives "clock" and "t", and a name without a dot such as "r" is a
      // scalar parameter.
      const std::size_t dot = name.find('.');
      const std::string_view head = name.substr(0, dot);
      if (dot == std::string_view::npos) {
        const auto scalar = expression.scalar_parameters().find(head);
        if (scalar == expression.scalar_parameters().end()) return std::nullopt;
        return w32::ExpressionValue{scalar->second, 0, false};
      }
      const auto reference = expression.reference_parameters().find(head);
      if (reference == expression.reference_parameters().end()) return std::nullopt;
      const ocp::ObjectRef referenced = reference->second.lock();
      if (!referenced) return std::nullopt;
      const std::string_view rest = name.substr(dot + 1);
      if (referenced->kind() == cmp::ObjectKind::PropertySet) {
        const auto& set = static_cast<const cmp::CompositionPropertySet&>(*referenced);
        const std::optional<float> stored = set.scalar(rest);
        if (!stored) return std::nullopt;
        // Goes through scalar_property rather than using the stored number, so that an animated
        // property of the set is sampled and keeps the frames coming.
        return w32::ExpressionValue{scalar_property(referenced, rest, *stored), 0, false};
      }
      // Holds only visuals that collect has already visited in this frame. A container is entered
      // before its children, so their brushes can refer to its size; a visual not yet reached
      // leaves the name unresolved.
      const auto size = sizes.find(referenced.get());
      if (size == sizes.end()) return std::nullopt;
      if (rest == "Size.X") return w32::ExpressionValue{size->second.x, 0, false};
      if (rest == "Size.Y") return w32::ExpressionValue{size->second.y, 0, false};
      if (rest == "Size") return w32::ExpressionValue{size->second.x, size->second.y, true};
      return std::nullopt;
    };
    const auto value = w32::evaluate_expression(expression.expression(), names);
    // An expression that cannot be evaluated, or that gives a single number, leaves the brush at
    // its fallback.
    if (!value || !value->vector) return fallback;
    return {value->x, value->y};
  }

  // ---- the tree as rectangles ----

  static w32::OverlayColor overlay_color(cmp::Color c) { return {c.a, c.r, c.g, c.b}; }

  std::optional<w32::OverlayBrush> overlay_brush(const std::shared_ptr<cmp::CompositionBrush>& brush,
                                                 cmp::Vector2 size) {
    // No brush or a kind not handled below gives nullopt, and collect then leaves the sprite out.
    if (!brush) return std::nullopt;
    w32::OverlayBrush out;
    if (brush->kind() == cmp::ObjectKind::ColorBrush) {
      out.color = overlay_color(static_cast<const cmp::CompositionColorBrush&>(*brush).color());
      return out;
    }
    if (brush->kind() != cmp::ObjectKind::LinearGradientBrush && brush->kind() != cmp::ObjectKind::RadialGradientBrush) {
      return std::nullopt;
    }
    const auto& gradient = static_cast<const cmp::CompositionGradientBrush&>(*brush);
    for (const auto& stop : gradient.color_stops()) out.stops.push_back({stop->offset(), overlay_color(stop->color())});
    out.extend = gradient.extend_mode() == cmp::CompositionGradientExtendMode::Wrap     ? w32::OverlayExtend::wrap
                 : gradient.extend_mode() == cmp::CompositionGradientExtendMode::Mirror ? w32::OverlayExtend::mirror
                                                                                         : w32::OverlayExtend::clamp;
    const bool relative = gradient.mapping_mode() == cmp::CompositionMappingMode::Relative;
    // Relative points are fractions of the sprite: (0, 1) on a sprite of 300 by 34 becomes (0,
    // 34). Absolute points are pixels already.
    const auto place = [&](cmp::Vector2 p) { return relative ? cmp::Vector2{p.x * size.x, p.y * size.y} : p; };
    if (brush->kind() == cmp::ObjectKind::LinearGradientBrush) {
      const auto& linear = static_cast<const cmp::CompositionLinearGradientBrush&>(*brush);
      out.kind = w32::OverlayBrushKind::linear;
      const cmp::Vector2 start = place(linear.start_point()), end = place(linear.end_point());
      out.start_x = start.x, out.start_y = start.y, out.end_x = end.x, out.end_y = end.y;
    } else {
      const auto& radial = static_cast<const cmp::CompositionRadialGradientBrush&>(*brush);
      out.kind = w32::OverlayBrushKind::radial;
      const cmp::Vector2 centre = place(radial.ellipse_center()), radius = place(radial.ellipse_radius());
      out.centre_x = centre.x, out.centre_y = centre.y, out.radius_x = radius.x, out.radius_y = radius.y;
    }
    // Applies to gradients only. The neutral values 1 and 0 stand when no expression drives the
    // property.
    const cmp::Vector2 scale = vector_property(*brush, "Scale", {1, 1});
    const cmp::Vector2 offset = vector_property(*brush, "Offset", {0, 0});
    out.scale_x = scale.x, out.scale_y = scale.y, out.offset_x = offset.x, out.offset_y = offset.y;
    return out;
  }

  void collect(const std::shared_ptr<cmp::Visual>& visual, cmp::Vector2 origin, cmp::Vector2 parent_size,
               float parent_opacity, std::vector<w32::OverlayRect>& out) {
    // The relative part is a share of the parent, added to the fixed part: a width of -20 with a
    // relative width of 1 in a parent 800 wide gives 780. Offsets work likewise and are added to
    // the parent's own position.
    const cmp::Vector2 size{visual->size().x + visual->relative_size_adjustment().x * parent_size.x,
                            visual->size().y + visual->relative_size_adjustment().y * parent_size.y};
    const cmp::Vector2 at{origin.x + visual->offset().x + visual->relative_offset_adjustment().x * parent_size.x,
                          origin.y + visual->offset().y + visual->relative_offset_adjustment().y * parent_size.y};
    const float opacity = parent_opacity * scalar_property(visual, "Opacity", visual->opacity());
    // Recorded before the children are visited, because their brush expressions look the size up.
    sizes[visual.get()] = size;
    if (visual->kind() == cmp::ObjectKind::ContainerVisual) {
      for (const auto& child : static_cast<const cmp::ContainerVisual&>(*visual).Children().items()) {
        collect(child, at, size, opacity, out);
      }
      return;
    }
    if (visual->kind() != cmp::ObjectKind::SpriteVisual) return;
    const auto& sprite = static_cast<const cmp::SpriteVisual&>(*visual);
    w32::OverlayRect rect{at.x, at.y, size.x, size.y, opacity, {}, std::nullopt, std::nullopt};
    std::optional<w32::OverlayBrush> fill;
    if (sprite.brush() && sprite.brush()->kind() == cmp::ObjectKind::MaskBrush) {
      const auto& mask = static_cast<const cmp::CompositionMaskBrush&>(*sprite.brush());
      fill = overlay_brush(mask.source(), size);
      rect.mask = overlay_brush(mask.mask(), size);
      // A mask that cannot be drawn drops the sprite; without its mask the fill would cover the
      // whole rectangle.
      if (!rect.mask) return;
    } else {
      fill = overlay_brush(sprite.brush(), size);
    }
    if (!fill) return;
    rect.fill = std::move(*fill);
    if (const auto& shadow = sprite.shadow()) {
      rect.shadow = w32::OverlayShadow{shadow->blur_radius(), shadow->offset().x, shadow->offset().y,
                                       overlay_color(shadow->color()), shadow->opacity()};
    }
    // Tested last on purpose: the brushes above have been evaluated by now, so the animations they
    // depend on advance even while the sprite is fully transparent.
    if (opacity > 0) out.push_back(std::move(rect));
  }

  // ---- the overlay windows ----

  void hide(ocp::Overlay& overlay) {
    // The window is unmapped but kept, and the cleared flag makes paint draw it anew before it is
    // mapped again.
    if (overlay.shown) (void)windows.display().unmap(overlay.window);
    overlay.shown = false;
  }

  // Resets the handle, so a second call does nothing.
  void drop(ocp::Overlay& overlay) {
    if (overlay.window != w32::kNoWindow) (void)windows.display().destroy_window(overlay.window);
    overlay.window = w32::kNoWindow;
    overlay.shown = false;
  }

  // Paints one target; false when it has gone.
  bool paint(ocp::Overlay& overlay, bool repaint, bool blended) {
    const auto target = overlay.target.lock();
    if (!target) return false;
    w32::RECT client{};
    w32::POINT origin{0, 0};
    // The order matters: the client size and origin are asked for only once the host is known to
    // exist, to be visible and not to be minimised.
    const bool visible = windows.IsWindow(overlay.host) && windows.IsWindowVisible(overlay.host) &&
                         !windows.IsIconic(overlay.host) && windows.GetClientRect(overlay.host, &client) &&
                         windows.ClientToScreen(overlay.host, &origin) && client.width() > 0 && client.height() > 0;
    std::vector<w32::OverlayRect> rects;
    // The tree is walked even when nothing will be shown, so that animations run on and finish
    // behind a hidden host. If the host fails the early checks, the client size is zero here.
    if (target->root()) {
      collect(target->root(), {0, 0},
              {static_cast<float>(std::max(0, client.width())), static_cast<float>(std::max(0, client.height()))}, 1,
              rects);
    }
    if (!blended || !visible || rects.empty()) {
      hide(overlay);
      return true;
    }
    w32::Display& display = windows.display();
    const w32::RECT placed{origin.x, origin.y, origin.x + client.width(), origin.y + client.height()};
    if (overlay.window == w32::kNoWindow) {
      auto made_window = display.create_window(w32::NativeWindowOptions{w32::kNoWindow, placed, false, true});
      // Returning true keeps the overlay in the list, so a later frame tries again to make the
      // window.
      if (!made_window) return true;
      overlay.window = *made_window;
      // Clicks, wheels and pointer moves reach the page beneath.
      (void)display.set_shape(overlay.window, nullptr, true);
      overlay.placed = placed;
      // A new window has no pixels yet, whatever the frame was called for.
      repaint = true;
    }
    // True for a change of size as well as of place, since whole rectangles are compared.
    const bool moved = !(overlay.placed == placed);
    // Kept above its window, which the window manager may raise past it.
    (void)display.configure(overlay.window,
                            moved ? std::optional<w32::POINT>(w32::POINT{placed.left, placed.top}) : std::nullopt,
                            moved ? std::optional<w32::POINT>(w32::POINT{client.width(), client.height()})
                                  : std::nullopt,
                            w32::StackMode::top);
    overlay.placed = placed;
    // An overlay that was hidden has to be painted even in a frame without changes: an earlier
    // frame may have used up the dirty flag while this one was not shown. The pixels go in before
    // the window is mapped.
    if (repaint || moved || !overlay.shown) {
      const auto pixels = w32::paint_overlay(rects, client.width(), client.height());
      (void)display.set_pixels(overlay.window, w32::POINT{client.width(), client.height()}, pixels);
    }
    if (!overlay.shown) (void)display.map(overlay.window, true);
    overlay.shown = true;
    return true;
  }

  void paint_frame() {
    if (closed) return;
    now = loop.clock().now();
    sizes.clear();
    // A frame after a change or during an animation paints again; the slower frames only follow the windows.
    const bool repaint = std::exchange(dirty, false) || std::exchange(animating, false);
    // Asked once per frame, so all overlays are treated alike; when it answers false they are
    // hidden, not destroyed.
    const bool blended = compositing();
    for (auto it = overlays.begin(); it != overlays.end();) {
      if (paint(*it, repaint, blended)) {
        ++it;
        continue;
      }
      drop(*it);
      it = overlays.erase(it);
    }
    std::erase_if(properties, [](const auto& entry) { return entry.first.expired(); });
    // While nothing moves the overlays still follow their windows, at a slower pace, and go with their targets.
    if (animating) {
      schedule(kOverlayFrame);
    } else if (!overlays.empty()) {
      // With no overlays and no animation no timer is left, and the next admitted call starts the
      // frames again.
      schedule(kOverlayFrame * 8);
    }
  }
};

OverlayComposition::OverlayComposition(w32::WindowSystem& windows, platform::UiLoop& loop,
                                       std::function<bool()> compositing)
    : state_(std::make_shared<State>(windows, loop, std::move(compositing))) {}

// Timer and windows go first, while the loop and the window system are still there. Setting
// `closed` makes later calls through a surviving compositor fail with E_UNEXPECTED.
OverlayComposition::~OverlayComposition() {
  if (state_->frame) (void)state_->loop.cancel_timer(*state_->frame);
  state_->frame.reset();
  for (ocp::Overlay& overlay : state_->overlays) state_->drop(overlay);
  state_->overlays.clear();
  state_->closed = true;
}

cmp::Result<std::shared_ptr<cmp::DispatcherQueueController>> OverlayComposition::CreateDispatcherQueueController(
    cmp::DispatcherQueueOptions options) {
  // The loop of the calling thread is its queue; a dedicated thread has no loop here.
  if (options.dwSize != 12 || options.threadType != cmp::DispatcherQueueThreadType::Current) {
    return std::unexpected(platform::webview2::E_INVALIDARG);
  }
  // The options are checked first, so bad options on a wrong thread report E_INVALIDARG.
  if (!state_->loop.is_loop_thread()) return std::unexpected(platform::webview2::E_UNEXPECTED);
  return std::make_shared<ocp::DispatcherQueueOnLoop>();
}

// Each compositor shares the one State, so the trees of all of them are painted in the same
// frames. An unknown class is refused before compositing is asked about.
cmp::Result<std::shared_ptr<cmp::Compositor>> OverlayComposition::ActivateInstance(std::u16string_view class_name) {
  if (class_name != cmp::kCompositorClassName) return std::unexpected(platform::webview2::E_NOINTERFACE);
  if (!state_->compositing()) return std::unexpected(platform::webview2::E_FAIL);
  return std::make_shared<cmp::Compositor>(state_);
}

// A hidden overlay counts as none, so the answer can change from frame to frame.
w32::HWND OverlayComposition::overlay_of(w32::HWND window) const {
  for (const ocp::Overlay& overlay : state_->overlays) {
    if (overlay.host == window && overlay.shown) return overlay.window;
  }
  return w32::kNoWindow;
}

}  // namespace nomvel::engine
