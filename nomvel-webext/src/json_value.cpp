#include "nomvel/webext/json_value.hpp"

#include "json_impl.hpp"

namespace nomvel::webext {

namespace {

bool is_trailing_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Where the string literal that begins at `pos` ends; an unterminated one runs to the end.
std::size_t literal_end(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size()) {
    if (text[pos] == '\\') {
      pos += 2;
    } else if (text[pos++] == '"') {
      break;
    }
  }
  return std::min(pos, text.size());
}

std::size_t copy_literal(std::string_view text, std::size_t pos, std::string& out) {
  const std::size_t end = literal_end(text, pos);
  out.append(text, pos, end - pos);
  return end;
}

std::string without_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    const char following = pos + 1 < text.size() ? text[pos + 1] : '\0';
    if (c == '"') {
      pos = copy_literal(text, pos, out);
    } else if (c == '/' && following == '*') {
      const std::size_t end = text.find("*/", pos + 2);
      const std::string_view comment = text.substr(pos + 2, end == std::string_view::npos ? end : end - pos - 2);
      out.append(static_cast<std::size_t>(std::ranges::count(comment, '\n')), '\n');
      pos = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '/' && following == '/') {
      pos = std::min(text.find('\n', pos), text.size());
    } else {
      out += c;
      ++pos;
    }
  }
  return out;
}

std::string without_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = copy_literal(text, pos, out);
      continue;
    }
    ++pos;
    if (c == ',') {
      std::size_t next = pos;
      while (next < text.size() && is_trailing_space(text[next])) ++next;
      if (next < text.size() && (text[next] == ']' || text[next] == '}')) continue;
    }
    out += c;
  }
  return out;
}

// The deepest nesting of arrays and objects outside string literals.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (c == '"') {
      pos = literal_end(text, pos);
      continue;
    }
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
    ++pos;
  }
  return deepest;
}

}  // namespace

JsonValue::JsonValue() : impl_(std::make_unique<Impl>()) {}
JsonValue::JsonValue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonValue::JsonValue(const JsonValue& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

bool JsonValue::is_object() const { return impl_->value.is_object(); }
std::string JsonValue::write_indented() const {
  return impl_->value.dump(2, ' ', false, Json::error_handler_t::replace);
}
bool operator==(const JsonValue& a, const JsonValue& b) { return a.impl_->value == b.impl_->value; }

std::string strip_lenient_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return without_trailing_commas(without_comments(text));
}

std::expected<JsonValue, std::string> parse_lenient_json(std::string_view text) {
  const std::string strict = strip_lenient_json(text);
  // Counted here rather than in a parser callback, whose end of every object walks that object's members again.
  if (nesting_depth(strict) > kJsonMaxDepth) {
    return std::unexpected("nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
  }
  try {
    return make_json_value(Json::parse(strict));
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace nomvel::webext
