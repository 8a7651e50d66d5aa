#pragma once
// The least of a visual compositor that the engine's own drawings over page windows need (the page glow, the
// sidebar card shadows): a retained tree of visuals with brushes, shadows, a property set and the expression and
// key-frame animations that drive them, under the names the windowing platform gives them.
//
// The objects are plain records that hold their properties; every member call first passes the compositor's
// `CompositionCalls`, which admits or refuses it before it takes effect. A refused call changes nothing and returns
// its failure code. The seam is where the implementations differ: a recording one for tests (it writes every call
// down and refuses chosen ones), and the one that draws the tree onto an overlay window. Creating the thread's
// compositor and its dispatcher queue goes through `CompositionPlatform`, bound per thread.
//
// UI thread only: the objects belong to the thread whose compositor made them.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine::composition {

using platform::webview2::Hr;
template <class T>
using Result = platform::webview2::Result<T>;

struct Vector2 {
  float x = 0;
  float y = 0;
  friend bool operator==(const Vector2&, const Vector2&) = default;
};
struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;
  friend bool operator==(const Vector3&, const Vector3&) = default;
};
struct Color {
  std::uint8_t a = 0, r = 0, g = 0, b = 0;
  friend bool operator==(const Color&, const Color&) = default;
};
// Durations in units of 100 ns.
using TimeSpan = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

enum class ObjectKind : std::uint8_t {
  Compositor,
  DesktopWindowTarget,
  ContainerVisual,
  SpriteVisual,
  PropertySet,
  ExpressionAnimation,
  ScalarKeyFrameAnimation,
  LinearEasingFunction,
  ColorBrush,
  LinearGradientBrush,
  RadialGradientBrush,
  MaskBrush,
  ColorGradientStop,
  DropShadow,
};

class CompositionObject;
class CompositionAnimation;

// Admits each member call before it takes effect; `member` names it as "Type.Member" ("Visual.Size",
// "Compositor.CreateSpriteVisual"). A failure code refuses the call.
class CompositionCalls {
 public:
  virtual ~CompositionCalls() = default;
  virtual Hr admit(const CompositionObject& object, std::string_view member) = 0;
  // Each object the compositor makes, once made (a drawing implementation finds its window targets here).
  virtual void made(const std::shared_ptr<CompositionObject>& /*object*/) {}
};

class CompositionObject {
 public:
  CompositionObject(ObjectKind kind, std::shared_ptr<CompositionCalls> calls);
  virtual ~CompositionObject() = default;
  CompositionObject(const CompositionObject&) = delete;
  CompositionObject& operator=(const CompositionObject&) = delete;

  ObjectKind kind() const { return kind_; }

  // Starts `animation` on the property (replacing one running there) or stops the property's animation.
  Hr StartAnimation(std::string_view property, std::shared_ptr<CompositionAnimation> animation);
  Hr StopAnimation(std::string_view property);
  // The running animations by property, and when each was started (the order of the start calls).
  struct Running {
    std::shared_ptr<CompositionAnimation> animation;
    std::uint64_t started = 0;
  };
  const std::map<std::string, Running, std::less<>>& animations() const { return animations_; }
  const CompositionAnimation* animation_of(std::string_view property) const;

 protected:
  Hr admit(std::string_view member) const;
  const std::shared_ptr<CompositionCalls>& calls() const { return calls_; }

 private:
  ObjectKind kind_;
  std::shared_ptr<CompositionCalls> calls_;
  std::map<std::string, Running, std::less<>> animations_;
};

// ---- animations ----------------------------------------------------------------------------------------------------

// A linear easing function (the only kind these drawings use).
class CompositionEasingFunction final : public CompositionObject {
 public:
  explicit CompositionEasingFunction(std::shared_ptr<CompositionCalls> calls)
      : CompositionObject(ObjectKind::LinearEasingFunction, std::move(calls)) {}
};

class CompositionAnimation : public CompositionObject {
 public:
  using CompositionObject::CompositionObject;
  Hr SetReferenceParameter(std::string_view name, std::shared_ptr<CompositionObject> object);
  Hr SetScalarParameter(std::string_view name, float value);
  // Held weakly: an expression commonly references the visual whose tree holds the animation.
  const std::map<std::string, std::weak_ptr<CompositionObject>, std::less<>>& reference_parameters() const {
    return references_;
  }
  const std::map<std::string, float, std::less<>>& scalar_parameters() const { return scalars_; }

 private:
  std::map<std::string, std::weak_ptr<CompositionObject>, std::less<>> references_;
  std::map<std::string, float, std::less<>> scalars_;
};

class ExpressionAnimation final : public CompositionAnimation {
 public:
  ExpressionAnimation(std::shared_ptr<CompositionCalls> calls, std::string expression);
  const std::string& expression() const { return expression_; }

 private:
  std::string expression_;
};

enum class AnimationIterationBehavior : std::uint8_t { Count, Forever };

struct KeyFrame {
  float progress = 0;
  std::optional<float> value;  // a value key frame
  std::string expression;      // an expression key frame
  std::shared_ptr<CompositionEasingFunction> easing;
};

class ScalarKeyFrameAnimation final : public CompositionAnimation {
 public:
  explicit ScalarKeyFrameAnimation(std::shared_ptr<CompositionCalls> calls);
  Hr InsertKeyFrame(float progress, float value, std::shared_ptr<CompositionEasingFunction> easing = {});
  Hr InsertExpressionKeyFrame(float progress, std::string_view expression,
                              std::shared_ptr<CompositionEasingFunction> easing = {});
  Hr put_Duration(TimeSpan duration);
  Hr put_IterationBehavior(AnimationIterationBehavior behavior);

  // Key frames in progress order; a second one at the same progress replaces the first.
  const std::vector<KeyFrame>& key_frames() const { return key_frames_; }
  TimeSpan duration() const { return duration_; }
  AnimationIterationBehavior iteration_behavior() const { return iteration_; }

 private:
  void insert(KeyFrame frame);
  std::vector<KeyFrame> key_frames_;
  TimeSpan duration_{0};
  AnimationIterationBehavior iteration_ = AnimationIterationBehavior::Count;
};

class CompositionPropertySet final : public CompositionObject {
 public:
  explicit CompositionPropertySet(std::shared_ptr<CompositionCalls> calls);
  Hr InsertScalar(std::string_view name, float value);
  std::optional<float> scalar(std::string_view name) const;

 private:
  std::map<std::string, float, std::less<>> scalars_;
};

// ---- brushes and shadows -------------------------------------------------------------------------------------------

class CompositionBrush : public CompositionObject {
 public:
  using CompositionObject::CompositionObject;
};

class CompositionColorBrush final : public CompositionBrush {
 public:
  CompositionColorBrush(std::shared_ptr<CompositionCalls> calls, Color color);
  Color color() const { return color_; }

 private:
  Color color_;
};

class CompositionColorGradientStop final : public CompositionObject {
 public:
  CompositionColorGradientStop(std::shared_ptr<CompositionCalls> calls, float offset, Color color);
  float offset() const { return offset_; }
  Color color() const { return color_; }

 private:
  float offset_;
  Color color_;
};

enum class CompositionGradientExtendMode : std::uint8_t { Clamp, Wrap, Mirror };
enum class CompositionMappingMode : std::uint8_t { Absolute, Relative };

class CompositionGradientBrush : public CompositionBrush {
 public:
  using CompositionBrush::CompositionBrush;
  // ColorStops().Append(stop).
  Hr AppendColorStop(std::shared_ptr<CompositionColorGradientStop> stop);
  Hr put_ExtendMode(CompositionGradientExtendMode mode);
  Hr put_MappingMode(CompositionMappingMode mode);
  const std::vector<std::shared_ptr<CompositionColorGradientStop>>& color_stops() const { return stops_; }
  CompositionGradientExtendMode extend_mode() const { return extend_; }
  CompositionMappingMode mapping_mode() const { return mapping_; }

 private:
  std::vector<std::shared_ptr<CompositionColorGradientStop>> stops_;
  CompositionGradientExtendMode extend_ = CompositionGradientExtendMode::Clamp;
  CompositionMappingMode mapping_ = CompositionMappingMode::Relative;
};

class CompositionLinearGradientBrush final : public CompositionGradientBrush {
 public:
  explicit CompositionLinearGradientBrush(std::shared_ptr<CompositionCalls> calls);
  Hr put_StartPoint(Vector2 point);
  Hr put_EndPoint(Vector2 point);
  Vector2 start_point() const { return start_; }
  Vector2 end_point() const { return end_; }

 private:
  Vector2 start_{0, 0};
  Vector2 end_{1, 0};
};

class CompositionRadialGradientBrush final : public CompositionGradientBrush {
 public:
  explicit CompositionRadialGradientBrush(std::shared_ptr<CompositionCalls> calls);
  Hr put_EllipseCenter(Vector2 center);
  Hr put_EllipseRadius(Vector2 radius);
  Vector2 ellipse_center() const { return center_; }
  Vector2 ellipse_radius() const { return radius_; }

 private:
  Vector2 center_{0.5f, 0.5f};
  Vector2 radius_{0.5f, 0.5f};
};

class CompositionMaskBrush final : public CompositionBrush {
 public:
  explicit CompositionMaskBrush(std::shared_ptr<CompositionCalls> calls);
  Hr put_Source(std::shared_ptr<CompositionBrush> source);
  Hr put_Mask(std::shared_ptr<CompositionBrush> mask);
  const std::shared_ptr<CompositionBrush>& source() const { return source_; }
  const std::shared_ptr<CompositionBrush>& mask() const { return mask_; }

 private:
  std::shared_ptr<CompositionBrush> source_;
  std::shared_ptr<CompositionBrush> mask_;
};

class DropShadow final : public CompositionObject {
 public:
  explicit DropShadow(std::shared_ptr<CompositionCalls> calls);
  Hr put_BlurRadius(float radius);
  Hr put_Offset(Vector3 offset);
  Hr put_Color(Color color);
  Hr put_Opacity(float opacity);
  float blur_radius() const { return blur_; }
  Vector3 offset() const { return offset_; }
  Color color() const { return color_; }
  float opacity() const { return opacity_; }

 private:
  float blur_ = 9;
  Vector3 offset_;
  Color color_{255, 0, 0, 0};
  float opacity_ = 1;
};

// ---- visuals -------------------------------------------------------------------------------------------------------

class ContainerVisual;

class Visual : public CompositionObject {
 public:
  using CompositionObject::CompositionObject;
  Hr put_Size(Vector2 size);
  Hr put_Offset(Vector3 offset);
  Hr put_RelativeSizeAdjustment(Vector2 adjustment);
  Hr put_RelativeOffsetAdjustment(Vector3 adjustment);
  Hr put_Opacity(float opacity);
  Vector2 size() const { return size_; }
  Vector3 offset() const { return offset_; }
  Vector2 relative_size_adjustment() const { return relative_size_; }
  Vector3 relative_offset_adjustment() const { return relative_offset_; }
  float opacity() const { return opacity_; }
  // The container whose children hold this visual, if any (a visual has one parent at most).
  const ContainerVisual* parent() const { return parent_; }

 private:
  friend class VisualCollection;
  Vector2 size_;
  Vector3 offset_;
  Vector2 relative_size_;
  Vector3 relative_offset_;
  float opacity_ = 1;
  const ContainerVisual* parent_ = nullptr;
};

// A container's children, bottom to top.
class VisualCollection {
 public:
  VisualCollection(const ContainerVisual& owner, std::shared_ptr<CompositionCalls> calls);
  ~VisualCollection();
  VisualCollection(const VisualCollection&) = delete;
  VisualCollection& operator=(const VisualCollection&) = delete;
  // Refused with E_INVALIDARG when the visual already has a parent.
  Hr InsertAtTop(std::shared_ptr<Visual> visual);
  // Refused with E_INVALIDARG when the visual is not a child here.
  Hr Remove(const std::shared_ptr<Visual>& visual);
  const std::vector<std::shared_ptr<Visual>>& items() const { return items_; }

 private:
  const ContainerVisual& owner_;
  std::shared_ptr<CompositionCalls> calls_;
  std::vector<std::shared_ptr<Visual>> items_;
};

class ContainerVisual final : public Visual {
 public:
  explicit ContainerVisual(std::shared_ptr<CompositionCalls> calls);
  VisualCollection& Children() { return children_; }
  const VisualCollection& Children() const { return children_; }

 private:
  VisualCollection children_;
};

class SpriteVisual final : public Visual {
 public:
  explicit SpriteVisual(std::shared_ptr<CompositionCalls> calls);
  Hr put_Brush(std::shared_ptr<CompositionBrush> brush);
  Hr put_Shadow(std::shared_ptr<DropShadow> shadow);
  const std::shared_ptr<CompositionBrush>& brush() const { return brush_; }
  const std::shared_ptr<DropShadow>& shadow() const { return shadow_; }

 private:
  std::shared_ptr<CompositionBrush> brush_;
  std::shared_ptr<DropShadow> shadow_;
};

// A window's target: its root visual is drawn over (topmost) or under the window's own content.
class DesktopWindowTarget final : public CompositionObject {
 public:
  DesktopWindowTarget(std::shared_ptr<CompositionCalls> calls, platform::win32::HWND window, bool topmost);
  Hr put_Root(std::shared_ptr<ContainerVisual> root);
  const std::shared_ptr<ContainerVisual>& root() const { return root_; }
  platform::win32::HWND window() const { return window_; }
  bool is_topmost() const { return topmost_; }

 private:
  platform::win32::HWND window_;
  bool topmost_;
  std::shared_ptr<ContainerVisual> root_;
};

// ---- the compositor ------------------------------------------------------------------------------------------------

class Compositor final : public CompositionObject {
 public:
  explicit Compositor(std::shared_ptr<CompositionCalls> calls);

  Result<std::shared_ptr<ContainerVisual>> CreateContainerVisual();
  Result<std::shared_ptr<SpriteVisual>> CreateSpriteVisual();
  Result<std::shared_ptr<CompositionPropertySet>> CreatePropertySet();
  Result<std::shared_ptr<ExpressionAnimation>> CreateExpressionAnimation(std::string_view expression);
  Result<std::shared_ptr<ScalarKeyFrameAnimation>> CreateScalarKeyFrameAnimation();
  Result<std::shared_ptr<CompositionEasingFunction>> CreateLinearEasingFunction();
  Result<std::shared_ptr<CompositionLinearGradientBrush>> CreateLinearGradientBrush();
  Result<std::shared_ptr<CompositionRadialGradientBrush>> CreateRadialGradientBrush();
  Result<std::shared_ptr<CompositionColorGradientStop>> CreateColorGradientStop(float offset, Color color);
  Result<std::shared_ptr<CompositionMaskBrush>> CreateMaskBrush();
  Result<std::shared_ptr<CompositionColorBrush>> CreateColorBrush(Color color);
  Result<std::shared_ptr<DropShadow>> CreateDropShadow();
  // ICompositorDesktopInterop::CreateDesktopWindowTarget.
  Result<std::shared_ptr<DesktopWindowTarget>> CreateDesktopWindowTarget(platform::win32::HWND window, bool topmost);
};

// ---- the thread's platform -----------------------------------------------------------------------------------------

enum class DispatcherQueueThreadType : std::uint32_t { Dedicated = 1, Current = 2 };  // DQTYPE_THREAD_*
enum class DispatcherQueueApartmentType : std::uint32_t { None = 0, Asta = 1, Sta = 2 };  // DQTAT_COM_*

struct DispatcherQueueOptions {
  std::uint32_t dwSize = 12;  // NOLINT(readability-identifier-naming): the platform's field names
  DispatcherQueueThreadType threadType = DispatcherQueueThreadType::Current;
  DispatcherQueueApartmentType apartmentType = DispatcherQueueApartmentType::None;
  friend bool operator==(const DispatcherQueueOptions&, const DispatcherQueueOptions&) = default;
};

// Owns the thread's dispatcher queue while it lives.
class DispatcherQueueController {
 public:
  virtual ~DispatcherQueueController() = default;
};

inline constexpr std::u16string_view kCompositorClassName = u"Windows.UI.Composition.Compositor";

class CompositionPlatform {
 public:
  virtual ~CompositionPlatform() = default;
  virtual Result<std::shared_ptr<DispatcherQueueController>> CreateDispatcherQueueController(
      DispatcherQueueOptions options) = 0;
  // Activation of the runtime class `class_name`.
  virtual Result<std::shared_ptr<Compositor>> ActivateInstance(std::u16string_view class_name) = 0;
};

// Binds the calling thread's composition platform for the binding's life (the previous one returns afterwards).
// Without a binding there is no compositor: composition is unavailable.
class CompositionPlatformBinding {
 public:
  explicit CompositionPlatformBinding(CompositionPlatform& platform);
  ~CompositionPlatformBinding();
  CompositionPlatformBinding(const CompositionPlatformBinding&) = delete;
  CompositionPlatformBinding& operator=(const CompositionPlatformBinding&) = delete;

 private:
  CompositionPlatform* previous_;
};

CompositionPlatform* bound_composition_platform();

}  // namespace nomvel::engine::composition
