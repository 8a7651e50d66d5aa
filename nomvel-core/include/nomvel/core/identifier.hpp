#pragma once
// A typed identifier: one Ulid value that does not convert into other identifier types. Each type names how its
// text is read (lenient for a few browser-side types whose stored texts may be lower case, canonical for the rest,
// or not at all), its documentation text and whether it has a diagnostic form.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "nomvel/core/ulid.hpp"

namespace nomvel::core {

enum class IdReading : std::uint8_t { Lenient, Canonical, NotRead };

// The one failure of reading an identifier text; its message is "invalid " followed by the type name.
struct InvalidId {
  std::string_view type_name;
  std::string message() const { return "invalid " + std::string(type_name); }
  friend bool operator==(const InvalidId&, const InvalidId&) = default;
};

template <class Tag>
class Identifier {
 public:
  static constexpr std::string_view kTypeName = Tag::kName;
  static constexpr std::string_view kDoc = Tag::kDoc;
  static constexpr IdReading kReading = Tag::kReading;

  constexpr Identifier() = default;
  constexpr explicit Identifier(Ulid value) : value_(value) {}

  static Identifier generate() { return Identifier(new_ulid()); }
  static Identifier generate_at(std::int64_t file_time) { return Identifier(new_ulid_at(file_time)); }

  constexpr Ulid value() const { return value_; }
  std::string to_string() const { return format_ulid(value_); }

  // Reads a text by the type's own rule (the rule of its JSON reader).
  static std::expected<Identifier, InvalidId> read_text(std::string_view text)
    requires(kReading != IdReading::NotRead)
  {
    auto v = kReading == IdReading::Lenient ? parse_lenient_ulid(text) : parse_canonical_ulid(text);
    if (!v) return std::unexpected(InvalidId{kTypeName});
    return Identifier(*v);
  }

  // Command arguments and plain text fields are always read canonically, whatever the JSON rule of the type.
  static std::expected<Identifier, InvalidId> parse_canonical(std::string_view text) {
    auto v = parse_canonical_ulid(text);
    if (!v) return std::unexpected(InvalidId{kTypeName});
    return Identifier(*v);
  }

  // "ProfileId(01H...)": only for the types that log themselves.
  std::string diagnostic() const
    requires(Tag::kDiagnostic)
  {
    return std::string(kTypeName) + "(" + to_string() + ")";
  }

  friend constexpr auto operator<=>(const Identifier&, const Identifier&) = default;

 private:
  Ulid value_{};
};

}  // namespace nomvel::core

template <class Tag>
struct std::hash<nomvel::core::Identifier<Tag>> {
  std::size_t operator()(const nomvel::core::Identifier<Tag>& id) const noexcept {
    const auto v = id.value();
    return std::hash<std::uint64_t>{}(v.hi ^ (v.lo * 0x9E3779B97F4A7C15ull));
  }
};

#define NOMVEL_DECLARE_ID(Name, Reading, Doc, Diagnostic)              \
  struct Name##Tag {                                                  \
    static constexpr std::string_view kName = #Name;                  \
    static constexpr std::string_view kDoc = Doc;                     \
    static constexpr ::nomvel::core::IdReading kReading = Reading;    \
    static constexpr bool kDiagnostic = Diagnostic;                   \
  };                                                                  \
  using Name = ::nomvel::core::Identifier<Name##Tag>
