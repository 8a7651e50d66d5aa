/*
 * Checks the expression evaluator and the key-frame sampler from tables of inputs and results.
 * Expressions get their names through glow_names, and a refused text shows as an empty optional
 * rather than an error value. Key frames are sampled from an explicit elapsed time, so no clock or
 * loop is involved.
 */
#include "nomvel/platform/win32/composition_expression.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace composition_expression_test {

using nomvel::platform::win32::evaluate_expression;
using nomvel::platform::win32::ExpressionValue;
using nomvel::platform::win32::sample_key_frames;
using nomvel::platform::win32::ScalarKey;
using namespace std::chrono_literals;

// A glow on a 1,200 × 800 host at 96 DPI, a quarter turn into its colour travel.
std::optional<ExpressionValue> glow_names(std::string_view name) {
  // The transparent std::less<> lets find take the string_view without building a std::string.
  static const std::map<std::string, ExpressionValue, std::less<>> kNames{
      {"host.Size.X", {1200, 0, false}}, {"host.Size.Y", {800, 0, false}}, {"clock.t", {0.25f, 0, false}},
      {"r", {8, 0, false}},              {"this.StartingValue", {2, 0, false}}};
  const auto it = kNames.find(name);
  // An unknown name yields no value, which makes the whole expression refused, as with
  // host.Size.Z.
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

// The flag in ExpressionValue tells a pair from a scalar, and the two do not mix in a sum. At a
// quarter turn the travel is 0.25 × 3,968 = 992. Subtraction groups from the left, so 1 - 2 - 3 is
// -4, not 2. The last row is refused because its product does not fit a float.
TEST(CompositionExpression, TheGlowsFormsEvaluateAndEverythingElseIsRefused) {
  struct Case {
    const char* text;
    std::optional<ExpressionValue> expected;
  };
  // The perimeter is 2 × 2,000 − 32 = 3,968.
  const std::vector<Case> cases{
      {"Vector2((2 * (host.Size.X + host.Size.Y) - 4 * r), 1)", ExpressionValue{3968, 1, true}},
      {"Vector2(1, (2 * (host.Size.X + host.Size.Y) - 4 * r))", ExpressionValue{1, 3968, true}},
      {"Vector2(clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r) - (host.Size.X - 2 * r), 0)",
       ExpressionValue{992 - 1184, 0, true}},
      {"Vector2(0, (2 * host.Size.X + 2 * host.Size.Y - 5 * r) - clock.t * (2 * (host.Size.X + host.Size.Y) - 4 * r))",
       ExpressionValue{0, 3960 - 992, true}},
      {"this.StartingValue", ExpressionValue{2, 0, false}},
      {"this.StartingValue + 1", ExpressionValue{3, 0, false}},
      {"  -r*-2 ", ExpressionValue{16, 0, false}},
      {"2 * Vector2(1, 2) - Vector2(0.5, 0.5)", ExpressionValue{1.5f, 3.5f, true}},
      {"1 - 2 - 3", ExpressionValue{-4, 0, false}},
      {"host.Size.Z", std::nullopt},
      {"Vector2(1, 2) * Vector2(1, 2)", std::nullopt},
      {"Vector2(1, 2) + 1", std::nullopt},
      {"Vector2(Vector2(1, 2), 1)", std::nullopt},
      {"(1 + 2", std::nullopt},
      {"1 2", std::nullopt},
      {"1 / 2", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"99999999999999999999999999999999999999999 * 99999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate_expression(c.text, glow_names), c.expected) << c.text;
  }
  // With an empty lookup a name is refused too.
  EXPECT_EQ(evaluate_expression("r", {}), std::nullopt);
}

TEST(CompositionExpression, KeyFramesFollowTheirProgressStartingValueAndIteration) {
  // The glow's fade: held at 0.55 until 0.7 of 1.5 s after a fade-in from the starting 0.3, then down to 0.
  const std::array<ScalarKey, 3> fade{{{0.1333f, 0.55f}, {0.7f, 0.55f}, {1.0f, 0.0f}}};
  // The colour travel: one turn from the starting value every 7 s, forever.
  const std::array<ScalarKey, 2> travel{{{0.0f, 2.0f}, {1.0f, 3.0f}}};
  struct Case {
    // A span does not own its keys, so the arrays above must outlive the cases.
    std::span<const ScalarKey> keys;
    float starting;
    std::chrono::nanoseconds duration;
    bool forever;
    std::chrono::nanoseconds elapsed;
    float value;
    bool finished;
  };
  // At 1,275 ms the progress is 0.85, halfway from 0.7 to 1.0, so the value is 0.55 ÷ 2 = 0.275. A
  // repeating run wraps: 70 s is exactly ten turns and gives the first key's 2.0, not 3.0. Without
  // keys the starting value stays, and a zero duration goes straight to the last key; both count
  // as finished.
  const std::vector<Case> cases{
      {fade, 0.3f, 1500ms, false, 0ms, 0.3f, false},
      {fade, 0.3f, 1500ms, false, 100ms, 0.3f + 0.25f * (0.1f / 0.19995f), false},
      {fade, 0.3f, 1500ms, false, 600ms, 0.55f, false},
      {fade, 0.3f, 1500ms, false, 1275ms, 0.275f, false},
      {fade, 0.3f, 1500ms, false, 1500ms, 0.0f, true},
      {fade, 0.3f, 1500ms, false, 9s, 0.0f, true},
      {travel, 2.0f, 7s, true, 1750ms, 2.25f, false},
      {travel, 2.0f, 7s, true, 7s + 3500ms, 2.5f, false},
      {travel, 2.0f, 7s, true, 70s, 2.0f, false},
      {{}, 0.4f, 1s, false, 2s, 0.4f, true},
      {travel, 2.0f, 0s, false, 1s, 3.0f, true},
  };
  for (const Case& c : cases) {
    const auto sample = sample_key_frames(c.keys, c.starting, c.duration, c.forever, c.elapsed);
    // The tolerance absorbs float rounding in the progress and the interpolation.
    EXPECT_NEAR(sample.value, c.value, 1e-4) << c.elapsed.count();
    EXPECT_EQ(sample.finished, c.finished) << c.elapsed.count();
  }
}

}  // namespace composition_expression_test
