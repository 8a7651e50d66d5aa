#pragma once
// The small expression language and the key-frame timing of the composition animations drawn on overlay windows.
// Only the forms the engine's drawings build are understood: numbers, dotted names ("host.Size.X", "clock.t", "r",
// "this.StartingValue"), + - * (a scalar times a vector too), unary minus, parentheses and `Vector2(a, b)`.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace nomvel::platform::win32 {

// A scalar (`vector` false, the value in `x`) or a two-component vector.
struct ExpressionValue {
  float x = 0;
  float y = 0;
  bool vector = false;
  friend bool operator==(const ExpressionValue&, const ExpressionValue&) = default;
};

// The value of a dotted name, or none when the name is unknown.
using ExpressionNames = std::function<std::optional<ExpressionValue>(std::string_view name)>;

// None for anything outside the forms above: a syntax error, an unknown name, a vector where a scalar belongs (or a
// vector times a vector), trailing text, or a result that is not finite.
std::optional<ExpressionValue> evaluate_expression(std::string_view text, const ExpressionNames& names);

struct ScalarKey {
  float progress = 0;  // 0 to 1, ascending
  float value = 0;
};

struct KeyFrameSample {
  float value = 0;
  bool finished = false;  // a counted animation past its duration: it holds its last value from now on
};

// The value of a key-frame animation `elapsed` after it started. Between two key frames the value moves linearly;
// before the first one it moves from `starting` (the property's value when the animation started) at progress 0. A
// counted animation runs once; a forever one starts over at each duration. No key frames hold `starting`.
KeyFrameSample sample_key_frames(std::span<const ScalarKey> keys, float starting, std::chrono::nanoseconds duration,
                                 bool forever, std::chrono::nanoseconds elapsed);

}  // namespace nomvel::platform::win32
