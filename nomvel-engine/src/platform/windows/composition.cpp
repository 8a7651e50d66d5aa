#include "nomvel/engine/composition.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::engine::composition {

namespace wv2 = platform::webview2;

namespace {

thread_local CompositionPlatform* t_composition_platform = nullptr;

// Runs `change` when the call is admitted; answers the admission.
template <class F>
Hr when_admitted(Hr admitted, F&& change) {
  if (admitted.succeeded()) std::forward<F>(change)();
  return admitted;
}

}  // namespace

CompositionObject::CompositionObject(ObjectKind kind, std::shared_ptr<CompositionCalls> calls)
    : kind_(kind), calls_(std::move(calls)) {}

Hr CompositionObject::admit(std::string_view member) const {
  return calls_ ? calls_->admit(*this, member) : wv2::E_UNEXPECTED;
}

Hr CompositionObject::StartAnimation(std::string_view property, std::shared_ptr<CompositionAnimation> animation) {
  if (!animation) return wv2::E_POINTER;
  return when_admitted(admit("CompositionObject.StartAnimation"), [&] {
    static thread_local std::uint64_t starts = 0;
    animations_.insert_or_assign(std::string(property), Running{std::move(animation), ++starts});
  });
}

Hr CompositionObject::StopAnimation(std::string_view property) {
  return when_admitted(admit("CompositionObject.StopAnimation"), [&] {
    if (auto it = animations_.find(property); it != animations_.end()) animations_.erase(it);
  });
}

const CompositionAnimation* CompositionObject::animation_of(std::string_view property) const {
  auto it = animations_.find(property);
  return it == animations_.end() ? nullptr : it->second.animation.get();
}

Hr CompositionAnimation::SetReferenceParameter(std::string_view name, std::shared_ptr<CompositionObject> object) {
  if (!object) return wv2::E_POINTER;
  return when_admitted(admit("CompositionAnimation.SetReferenceParameter"),
                       [&] { references_.insert_or_assign(std::string(name), std::weak_ptr<CompositionObject>(object)); });
}

Hr CompositionAnimation::SetScalarParameter(std::string_view name, float value) {
  return when_admitted(admit("CompositionAnimation.SetScalarParameter"),
                       [&] { scalars_.insert_or_assign(std::string(name), value); });
}

ExpressionAnimation::ExpressionAnimation(std::shared_ptr<CompositionCalls> calls, std::string expression)
    : CompositionAnimation(ObjectKind::ExpressionAnimation, std::move(calls)), expression_(std::move(expression)) {}

ScalarKeyFrameAnimation::ScalarKeyFrameAnimation(std::shared_ptr<CompositionCalls> calls)
    : CompositionAnimation(ObjectKind::ScalarKeyFrameAnimation, std::move(calls)) {}

void ScalarKeyFrameAnimation::insert(KeyFrame frame) {
  auto it = std::find_if(key_frames_.begin(), key_frames_.end(),
                         [&](const KeyFrame& k) { return k.progress >= frame.progress; });
  if (it != key_frames_.end() && it->progress == frame.progress) {
    *it = std::move(frame);
  } else {
    key_frames_.insert(it, std::move(frame));
  }
}

Hr ScalarKeyFrameAnimation::InsertKeyFrame(float progress, float value,
                                           std::shared_ptr<CompositionEasingFunction> easing) {
  if (!(progress >= 0 && progress <= 1)) return wv2::E_INVALIDARG;
  return when_admitted(admit("KeyFrameAnimation.InsertKeyFrame"),
                       [&] { insert(KeyFrame{progress, value, {}, std::move(easing)}); });
}

Hr ScalarKeyFrameAnimation::InsertExpressionKeyFrame(float progress, std::string_view expression,
                                                     std::shared_ptr<CompositionEasingFunction> easing) {
  if (!(progress >= 0 && progress <= 1)) return wv2::E_INVALIDARG;
  return when_admitted(admit("KeyFrameAnimation.InsertExpressionKeyFrame"), [&] {
    insert(KeyFrame{progress, std::nullopt, std::string(expression), std::move(easing)});
  });
}

Hr ScalarKeyFrameAnimation::put_Duration(TimeSpan duration) {
  // The platform accepts durations from 1 ms to 24 days.
  if (duration < std::chrono::milliseconds(1) || duration > std::chrono::hours(24 * 24)) return wv2::E_INVALIDARG;
  return when_admitted(admit("KeyFrameAnimation.Duration"), [&] { duration_ = duration; });
}

Hr ScalarKeyFrameAnimation::put_IterationBehavior(AnimationIterationBehavior behavior) {
  return when_admitted(admit("KeyFrameAnimation.IterationBehavior"), [&] { iteration_ = behavior; });
}

CompositionPropertySet::CompositionPropertySet(std::shared_ptr<CompositionCalls> calls)
    : CompositionObject(ObjectKind::PropertySet, std::move(calls)) {}

Hr CompositionPropertySet::InsertScalar(std::string_view name, float value) {
  return when_admitted(admit("CompositionPropertySet.InsertScalar"),
                       [&] { scalars_.insert_or_assign(std::string(name), value); });
}

std::optional<float> CompositionPropertySet::scalar(std::string_view name) const {
  auto it = scalars_.find(name);
  if (it == scalars_.end()) return std::nullopt;
  return it->second;
}

CompositionColorBrush::CompositionColorBrush(std::shared_ptr<CompositionCalls> calls, Color color)
    : CompositionBrush(ObjectKind::ColorBrush, std::move(calls)), color_(color) {}

CompositionColorGradientStop::CompositionColorGradientStop(std::shared_ptr<CompositionCalls> calls, float offset,
                                                           Color color)
    : CompositionObject(ObjectKind::ColorGradientStop, std::move(calls)), offset_(offset), color_(color) {}

Hr CompositionGradientBrush::AppendColorStop(std::shared_ptr<CompositionColorGradientStop> stop) {
  if (!stop) return wv2::E_POINTER;
  return when_admitted(admit("CompositionGradientBrush.ColorStops.Append"),
                       [&] { stops_.push_back(std::move(stop)); });
}

Hr CompositionGradientBrush::put_ExtendMode(CompositionGradientExtendMode mode) {
  return when_admitted(admit("CompositionGradientBrush.ExtendMode"), [&] { extend_ = mode; });
}

Hr CompositionGradientBrush::put_MappingMode(CompositionMappingMode mode) {
  return when_admitted(admit("CompositionGradientBrush.MappingMode"), [&] { mapping_ = mode; });
}

CompositionLinearGradientBrush::CompositionLinearGradientBrush(std::shared_ptr<CompositionCalls> calls)
    : CompositionGradientBrush(ObjectKind::LinearGradientBrush, std::move(calls)) {}

Hr CompositionLinearGradientBrush::put_StartPoint(Vector2 point) {
  return when_admitted(admit("CompositionLinearGradientBrush.StartPoint"), [&] { start_ = point; });
}

Hr CompositionLinearGradientBrush::put_EndPoint(Vector2 point) {
  return when_admitted(admit("CompositionLinearGradientBrush.EndPoint"), [&] { end_ = point; });
}

CompositionRadialGradientBrush::CompositionRadialGradientBrush(std::shared_ptr<CompositionCalls> calls)
    : CompositionGradientBrush(ObjectKind::RadialGradientBrush, std::move(calls)) {}

Hr CompositionRadialGradientBrush::put_EllipseCenter(Vector2 center) {
  return when_admitted(admit("CompositionRadialGradientBrush.EllipseCenter"), [&] { center_ = center; });
}

Hr CompositionRadialGradientBrush::put_EllipseRadius(Vector2 radius) {
  return when_admitted(admit("CompositionRadialGradientBrush.EllipseRadius"), [&] { radius_ = radius; });
}

CompositionMaskBrush::CompositionMaskBrush(std::shared_ptr<CompositionCalls> calls)
    : CompositionBrush(ObjectKind::MaskBrush, std::move(calls)) {}

Hr CompositionMaskBrush::put_Source(std::shared_ptr<CompositionBrush> source) {
  return when_admitted(admit("CompositionMaskBrush.Source"), [&] { source_ = std::move(source); });
}

Hr CompositionMaskBrush::put_Mask(std::shared_ptr<CompositionBrush> mask) {
  return when_admitted(admit("CompositionMaskBrush.Mask"), [&] { mask_ = std::move(mask); });
}

DropShadow::DropShadow(std::shared_ptr<CompositionCalls> calls)
    : CompositionObject(ObjectKind::DropShadow, std::move(calls)) {}

Hr DropShadow::put_BlurRadius(float radius) {
  return when_admitted(admit("DropShadow.BlurRadius"), [&] { blur_ = radius; });
}
Hr DropShadow::put_Offset(Vector3 offset) {
  return when_admitted(admit("DropShadow.Offset"), [&] { offset_ = offset; });
}
Hr DropShadow::put_Color(Color color) {
  return when_admitted(admit("DropShadow.Color"), [&] { color_ = color; });
}
Hr DropShadow::put_Opacity(float opacity) {
  return when_admitted(admit("DropShadow.Opacity"), [&] { opacity_ = opacity; });
}

Hr Visual::put_Size(Vector2 size) {
  return when_admitted(admit("Visual.Size"), [&] { size_ = size; });
}
Hr Visual::put_Offset(Vector3 offset) {
  return when_admitted(admit("Visual.Offset"), [&] { offset_ = offset; });
}
Hr Visual::put_RelativeSizeAdjustment(Vector2 adjustment) {
  return when_admitted(admit("Visual.RelativeSizeAdjustment"), [&] { relative_size_ = adjustment; });
}
Hr Visual::put_RelativeOffsetAdjustment(Vector3 adjustment) {
  return when_admitted(admit("Visual.RelativeOffsetAdjustment"), [&] { relative_offset_ = adjustment; });
}
Hr Visual::put_Opacity(float opacity) {
  return when_admitted(admit("Visual.Opacity"), [&] { opacity_ = opacity; });
}

VisualCollection::VisualCollection(const ContainerVisual& owner, std::shared_ptr<CompositionCalls> calls)
    : owner_(owner), calls_(std::move(calls)) {}

VisualCollection::~VisualCollection() {
  for (const auto& child : items_) child->parent_ = nullptr;
}

Hr VisualCollection::InsertAtTop(std::shared_ptr<Visual> visual) {
  if (!visual) return wv2::E_POINTER;
  if (visual->parent_ != nullptr) return wv2::E_INVALIDARG;
  const Hr admitted = calls_ ? calls_->admit(owner_, "VisualCollection.InsertAtTop") : wv2::E_UNEXPECTED;
  if (admitted.succeeded()) {
    visual->parent_ = &owner_;
    items_.push_back(std::move(visual));
  }
  return admitted;
}

Hr VisualCollection::Remove(const std::shared_ptr<Visual>& visual) {
  auto it = std::find(items_.begin(), items_.end(), visual);
  if (it == items_.end()) return wv2::E_INVALIDARG;
  const Hr admitted = calls_ ? calls_->admit(owner_, "VisualCollection.Remove") : wv2::E_UNEXPECTED;
  if (admitted.succeeded()) {
    (*it)->parent_ = nullptr;
    items_.erase(it);
  }
  return admitted;
}

ContainerVisual::ContainerVisual(std::shared_ptr<CompositionCalls> calls)
    : Visual(ObjectKind::ContainerVisual, calls), children_(*this, calls) {}

SpriteVisual::SpriteVisual(std::shared_ptr<CompositionCalls> calls) : Visual(ObjectKind::SpriteVisual, std::move(calls)) {}

Hr SpriteVisual::put_Brush(std::shared_ptr<CompositionBrush> brush) {
  return when_admitted(admit("SpriteVisual.Brush"), [&] { brush_ = std::move(brush); });
}
Hr SpriteVisual::put_Shadow(std::shared_ptr<DropShadow> shadow) {
  return when_admitted(admit("SpriteVisual.Shadow"), [&] { shadow_ = std::move(shadow); });
}

DesktopWindowTarget::DesktopWindowTarget(std::shared_ptr<CompositionCalls> calls, platform::win32::HWND window,
                                         bool topmost)
    : CompositionObject(ObjectKind::DesktopWindowTarget, std::move(calls)), window_(window), topmost_(topmost) {}

Hr DesktopWindowTarget::put_Root(std::shared_ptr<ContainerVisual> root) {
  return when_admitted(admit("CompositionTarget.Root"), [&] { root_ = std::move(root); });
}

Compositor::Compositor(std::shared_ptr<CompositionCalls> calls)
    : CompositionObject(ObjectKind::Compositor, std::move(calls)) {}

namespace {

// Makes a T on the compositor's calls when the creation is admitted.
template <class T, class... Args>
Result<std::shared_ptr<T>> create_admitted(Hr admitted, const std::shared_ptr<CompositionCalls>& calls,
                                           Args&&... args) {
  if (admitted.failed()) return std::unexpected(admitted);
  auto object = std::make_shared<T>(calls, std::forward<Args>(args)...);
  if (calls) calls->made(object);
  return object;
}

}  // namespace

Result<std::shared_ptr<ContainerVisual>> Compositor::CreateContainerVisual() {
  return create_admitted<ContainerVisual>(admit("Compositor.CreateContainerVisual"), calls());
}
Result<std::shared_ptr<SpriteVisual>> Compositor::CreateSpriteVisual() {
  return create_admitted<SpriteVisual>(admit("Compositor.CreateSpriteVisual"), calls());
}
Result<std::shared_ptr<CompositionPropertySet>> Compositor::CreatePropertySet() {
  return create_admitted<CompositionPropertySet>(admit("Compositor.CreatePropertySet"), calls());
}
Result<std::shared_ptr<ExpressionAnimation>> Compositor::CreateExpressionAnimation(std::string_view expression) {
  return create_admitted<ExpressionAnimation>(admit("Compositor.CreateExpressionAnimation"), calls(),
                                              std::string(expression));
}
Result<std::shared_ptr<ScalarKeyFrameAnimation>> Compositor::CreateScalarKeyFrameAnimation() {
  return create_admitted<ScalarKeyFrameAnimation>(admit("Compositor.CreateScalarKeyFrameAnimation"), calls());
}
Result<std::shared_ptr<CompositionEasingFunction>> Compositor::CreateLinearEasingFunction() {
  return create_admitted<CompositionEasingFunction>(admit("Compositor.CreateLinearEasingFunction"), calls());
}
Result<std::shared_ptr<CompositionLinearGradientBrush>> Compositor::CreateLinearGradientBrush() {
  return create_admitted<CompositionLinearGradientBrush>(admit("Compositor.CreateLinearGradientBrush"), calls());
}
Result<std::shared_ptr<CompositionRadialGradientBrush>> Compositor::CreateRadialGradientBrush() {
  return create_admitted<CompositionRadialGradientBrush>(admit("Compositor.CreateRadialGradientBrush"), calls());
}
Result<std::shared_ptr<CompositionColorGradientStop>> Compositor::CreateColorGradientStop(float offset, Color color) {
  return create_admitted<CompositionColorGradientStop>(admit("Compositor.CreateColorGradientStop"), calls(), offset,
                                                       color);
}
Result<std::shared_ptr<CompositionMaskBrush>> Compositor::CreateMaskBrush() {
  return create_admitted<CompositionMaskBrush>(admit("Compositor.CreateMaskBrush"), calls());
}
Result<std::shared_ptr<CompositionColorBrush>> Compositor::CreateColorBrush(Color color) {
  return create_admitted<CompositionColorBrush>(admit("Compositor.CreateColorBrush"), calls(), color);
}
Result<std::shared_ptr<DropShadow>> Compositor::CreateDropShadow() {
  return create_admitted<DropShadow>(admit("Compositor.CreateDropShadow"), calls());
}
Result<std::shared_ptr<DesktopWindowTarget>> Compositor::CreateDesktopWindowTarget(platform::win32::HWND window,
                                                                                   bool topmost) {
  return create_admitted<DesktopWindowTarget>(admit("ICompositorDesktopInterop.CreateDesktopWindowTarget"), calls(),
                                              window, topmost);
}

CompositionPlatformBinding::CompositionPlatformBinding(CompositionPlatform& platform)
    : previous_(std::exchange(t_composition_platform, &platform)) {}
CompositionPlatformBinding::~CompositionPlatformBinding() { t_composition_platform = previous_; }

CompositionPlatform* bound_composition_platform() { return t_composition_platform; }

}  // namespace nomvel::engine::composition
