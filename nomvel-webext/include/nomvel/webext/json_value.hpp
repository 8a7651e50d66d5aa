#pragma once
// A JSON value read from an extension's files, held behind the library's own type: objects keep their members in
// byte order of the names, which is also the order a rewritten copy is written in.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace nomvel::webext {

inline constexpr std::size_t kJsonMaxDepth = 128;

class JsonValue {
 public:
  struct Impl;
  JsonValue();
  explicit JsonValue(std::unique_ptr<Impl> impl);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  bool is_object() const;
  // Two spaces of indentation, members in byte order of their names.
  std::string write_indented() const;
  friend bool operator==(const JsonValue& a, const JsonValue& b);

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The text as extension authors write it: one byte-order mark, comments and trailing commas removed outside
// string literals (a block comment leaves its line feeds, so errors name the written lines).
std::string strip_lenient_json(std::string_view text);
// The stripped text read as strict JSON, at most 128 levels deep; the reader's error text otherwise.
std::expected<JsonValue, std::string> parse_lenient_json(std::string_view text);

}  // namespace nomvel::webext
