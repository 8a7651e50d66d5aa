#include "nomvel/platform/win32/composition_expression.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace nomvel::platform::win32 {

namespace {

// Recursive descent over the text; every step answers none on the first fault.
class ExpressionReader {
 public:
  ExpressionReader(std::string_view text, const ExpressionNames& names) : text_(text), names_(names) {}

  std::optional<ExpressionValue> whole() {
    auto value = sum();
    skip_spaces();
    if (!value || at_ < text_.size()) return std::nullopt;
    if (!std::isfinite(value->x) || !std::isfinite(value->y)) return std::nullopt;
    return value;
  }

 private:
  void skip_spaces() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0) ++at_;
  }
  bool take(char c) {
    skip_spaces();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  static std::optional<ExpressionValue> combine(const ExpressionValue& a, const ExpressionValue& b, char op) {
    if (op == '*') {
      if (a.vector && b.vector) return std::nullopt;
      if (a.vector) return ExpressionValue{a.x * b.x, a.y * b.x, true};
      if (b.vector) return ExpressionValue{a.x * b.x, a.x * b.y, true};
      return ExpressionValue{a.x * b.x, 0, false};
    }
    if (a.vector != b.vector) return std::nullopt;
    const float sign = op == '+' ? 1.0f : -1.0f;
    return ExpressionValue{a.x + sign * b.x, a.y + sign * b.y, a.vector};
  }

  std::optional<ExpressionValue> sum() {
    auto left = product();
    while (left) {
      skip_spaces();
      if (at_ >= text_.size() || (text_[at_] != '+' && text_[at_] != '-')) break;
      const char op = text_[at_++];
      auto right = product();
      if (!right) return std::nullopt;
      left = combine(*left, *right, op);
    }
    return left;
  }

  std::optional<ExpressionValue> product() {
    auto left = unary();
    while (left && take('*')) {
      auto right = unary();
      if (!right) return std::nullopt;
      left = combine(*left, *right, '*');
    }
    return left;
  }

  std::optional<ExpressionValue> unary() {
    if (take('-')) {
      auto inner = unary();
      if (!inner) return std::nullopt;
      return ExpressionValue{-inner->x, -inner->y, inner->vector};
    }
    return primary();
  }

  std::optional<ExpressionValue> primary() {
    skip_spaces();
    if (at_ >= text_.size()) return std::nullopt;
    const char c = text_[at_];
    if (c == '(') {
      ++at_;
      auto inner = sum();
      if (!inner || !take(')')) return std::nullopt;
      return inner;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.') return number();
    if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_') return name();
    return std::nullopt;
  }

  std::optional<ExpressionValue> number() {
    const std::size_t start = at_;
    while (at_ < text_.size() &&
           (std::isdigit(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '.')) {
      ++at_;
    }
    const std::string digits(text_.substr(start, at_ - start));
    char* end = nullptr;
    const float value = std::strtof(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size()) return std::nullopt;
    return ExpressionValue{value, 0, false};
  }

  std::optional<ExpressionValue> name() {
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (std::isalnum(c) == 0 && c != '_' && c != '.') break;
      ++at_;
    }
    const std::string_view dotted = text_.substr(start, at_ - start);
    if (dotted == "Vector2") {
      if (!take('(')) return std::nullopt;
      auto first = sum();
      if (!first || first->vector || !take(',')) return std::nullopt;
      auto second = sum();
      if (!second || second->vector || !take(')')) return std::nullopt;
      return ExpressionValue{first->x, second->x, true};
    }
    if (!names_) return std::nullopt;
    return names_(dotted);
  }

  std::string_view text_;
  const ExpressionNames& names_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<ExpressionValue> evaluate_expression(std::string_view text, const ExpressionNames& names) {
  return ExpressionReader(text, names).whole();
}

KeyFrameSample sample_key_frames(std::span<const ScalarKey> keys, float starting, std::chrono::nanoseconds duration,
                                 bool forever, std::chrono::nanoseconds elapsed) {
  if (keys.empty()) return {starting, !forever};
  if (duration <= std::chrono::nanoseconds::zero()) return {keys.back().value, !forever};
  double progress = std::max(0.0, static_cast<double>(elapsed.count()) / static_cast<double>(duration.count()));
  if (progress >= 1.0) {
    if (!forever) return {keys.back().value, true};
    progress -= std::floor(progress);
  }
  ScalarKey before{0, starting};
  for (const ScalarKey& key : keys) {
    if (progress <= key.progress) {
      const double span = key.progress - before.progress;
      const double along = span > 0 ? (progress - before.progress) / span : 1.0;
      return {static_cast<float>(before.value + (key.value - before.value) * along), false};
    }
    before = key;
  }
  return {keys.back().value, false};
}

}  // namespace nomvel::platform::win32
