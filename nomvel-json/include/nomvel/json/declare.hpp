#pragma once
// Declaring records, enumerations and tagged unions. Include this only in .cpp files: it carries the templates that
// turn one declaration into the reader, the writer and the registry entry.
//
//   NOMVEL_JSON_TYPE(WorkConnectionCallV1) {
//     static const auto& decl = json::record<WorkConnectionCallV1>("nomvel_core::work::runtime",
//                                                                  "WorkConnectionCallV1", " What one ...")
//         .field("service", &WorkConnectionCallV1::service, json::required)
//         .field("count", &WorkConnectionCallV1::count, json::omit_when_none, " Items it listed.")
//         .build();
//     return decl;
//   }

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/json/json.hpp"
#include "nomvel/json/names.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/json/registry.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::json {

// ---------------------------------------------------------------------------------------------------------------
// Rules of a field.

enum class Skip : std::uint8_t { Never, IfNone, IfEmpty, IfFalse, IfZero, IfDefault };

struct Rule {
  // A missing key takes the field's default (false, 0, empty, none, an enumeration's first value).
  bool defaulted = false;
  // When the writer leaves the key out.
  Skip skip = Skip::Never;
};

// Always written; must be present on reading. For an optional type this is "null when none": written as null when
// empty, and a missing key reads as none.
inline constexpr Rule required{};
inline constexpr Rule null_when_none{};
inline constexpr Rule default_when_missing{true, Skip::Never};
inline constexpr Rule omit_when_none{true, Skip::IfNone};
// Left out when none, without the default rule: an optional reads a missing key as none all the same, so the value
// still round-trips; for the records whose description carries the skip rule alone.
inline constexpr Rule omit_when_none_only{false, Skip::IfNone};
inline constexpr Rule omit_when_empty{true, Skip::IfEmpty};
inline constexpr Rule omit_when_false{true, Skip::IfFalse};
// An unsigned count left out when it is zero; a missing key reads as zero. On an optional count it leaves out only
// none (as omit_when_none), so that a zero it holds survives.
inline constexpr Rule omit_when_zero{true, Skip::IfZero};
// Left out when it equals its type's default construction; a missing key reads as that default. A rule of its own
// type: only the fields declared with it generate their type's comparison (for a record of tagged unions, a visit of
// every alternative).
struct OmitWhenDefault {
  Rule rule{true, Skip::IfDefault};
};
inline constexpr OmitWhenDefault omit_when_default{};

// Keys a record does not declare: refused, passed over, or passed over under one set of reading rules only.
// A missing key takes the stated value rather than the type's own default: json::default_to(Extraction::Generate).
template <class V>
struct DefaultTo {
  V value;
};
template <class V>
DefaultTo<V> default_to(V value) {
  return DefaultTo<V>{std::move(value)};
}

// The reading rules under which a field table passes over keys it does not declare (one bit per rule); under the
// others such a key is refused.
struct UnknownKeys {
  std::uint8_t ignored_under = 0;

  static constexpr std::uint8_t bit(Rules rules) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(rules)); }
  static constexpr UnknownKeys refuse() { return {}; }
  static constexpr UnknownKeys ignore() { return {0xFF}; }
  static constexpr UnknownKeys ignore_under(Rules rules) { return {bit(rules)}; }
  static constexpr UnknownKeys ignore_except(Rules rules) { return {static_cast<std::uint8_t>(0xFF & ~bit(rules))}; }
  friend constexpr bool operator==(UnknownKeys, UnknownKeys) = default;
};
constexpr bool ignores(UnknownKeys policy, Rules rules) { return (policy.ignored_under & UnknownKeys::bit(rules)) != 0; }

// How declared names become JSON names.
enum class Rename : std::uint8_t { None, SnakeCase, Lowercase };
std::string apply_rename(Rename rule, std::string_view declared);
std::string_view rename_rule_name(Rename rule);

// ---------------------------------------------------------------------------------------------------------------
// Type-erased declarations.

class TypeDecl {
 public:
  TypeDecl(std::string module, std::string name, std::string doc)
      : module_(std::move(module)), name_(std::move(name)), doc_(std::move(doc)) {}
  virtual ~TypeDecl() = default;
  TypeDecl(const TypeDecl&) = delete;
  TypeDecl& operator=(const TypeDecl&) = delete;

  const std::string& module() const { return module_; }
  const std::string& name() const { return name_; }
  const std::string& doc() const { return doc_; }
  std::string path() const { return module_.empty() ? name_ : module_ + "::" + name_; }

  virtual bool read(Reader& reader, void* out) const = 0;
  virtual void write(Writer& writer, const void* in) const = 0;
  virtual void describe(Registry& registry, TypeEntry& entry) const = 0;
  // After the value was reset to its type's default construction.
  virtual void set_default(void*) const {}
  // Whether the type's header says that its values can hold a real (NOMVEL_JSON_HOLDS_REALS).
  bool marked_holding_reals() const { return marked_holding_reals_; }
  void mark_holding_reals(bool holds) { marked_holding_reals_ = holds; }

 private:
  std::string module_, name_, doc_;
  bool marked_holding_reals_ = false;
};

// The declaration of T, carrying T's mark.
template <class T>
const TypeDecl& marked_declaration(TypeDecl* decl) {
  decl->mark_holding_reals(HoldsReals<T>);
  return *decl;
}

class FieldDecl {
 public:
  virtual ~FieldDecl() = default;
  std::string key;   // the JSON key
  std::string name;  // the declared name
  std::string doc;
  Rule rule;
  bool boxed = false;
  // Described through the generic box type (inside the optional, for an optional member).
  bool described_boxed = false;
  std::optional<TypeRef> type_override;
  // The JSON of a declared default value (empty: the type's own default).
  std::string default_json;
  // The name the description gives the skip test, when the record names its own (empty: the rule's name).
  std::string skip_test;

  virtual bool read(Reader& reader, void* record) const = 0;
  virtual void write(Writer& writer, const void* record) const = 0;
  virtual bool skipped(const void* record) const = 0;
  virtual void set_default(void* record) const = 0;
  // An optional type: null and a missing key read as none.
  virtual bool optional() const = 0;
  virtual TypeRef describe(Registry& registry) const = 0;
};

struct FieldTable {
  std::vector<std::unique_ptr<FieldDecl>> fields;
  std::vector<std::string_view> keys;  // for messages, in declared order
  UnknownKeys unknown = UnknownKeys::refuse();
  bool container_default = false;
  // Further keys that read into a field, each with the field's index: the field counts as given once whichever key
  // gave it, so a text holding two of them repeats the member.
  std::vector<std::pair<std::string, std::size_t>> aliases;

  void add(std::unique_ptr<FieldDecl> field);
  int index_of(std::string_view key) const;
  // The keys and the policy they are read with under the given rules.
  NameTable names(Rules rules) const;
};

// The generic algorithms over a field table (the record rules), shared by records and variants.
bool read_fields(Reader& reader, const FieldTable& table, void* obj, const std::string& expected,
                 const std::string& array_expected);
void write_fields(Writer& writer, const FieldTable& table, const void* obj);
void describe_fields(Registry& registry, const FieldTable& table, std::vector<FieldEntry>& out);
// "struct V1Session with 2 elements", "struct variant K::Folder with 1 element".
std::string array_form_text(std::string_view described, std::size_t count);
// "an array with at most 1024 bounded elements".
std::string bounded_array_expected(std::size_t limit);

// ---------------------------------------------------------------------------------------------------------------
// Value codecs: how one C++ member type is read, written, defaulted and described.

template <class T>
concept Declared = requires { { json_type(Tag<T>{}) } -> std::convertible_to<const TypeDecl&>; };

template <class M>
struct ValueCodec;

template <class M>
concept HasCodec = requires { ValueCodec<M>::describe; };

template <>
struct ValueCodec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static TypeRef describe(Registry&) { return TypeRef::primitive("bool"); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct ValueCodec<I> {
  static constexpr std::string_view name() {
    if constexpr (std::is_unsigned_v<I>) {
      if constexpr (sizeof(I) == 1) return "u8";
      if constexpr (sizeof(I) == 2) return "u16";
      if constexpr (sizeof(I) == 4) return "u32";
      if constexpr (sizeof(I) == 8) return "u64";
    } else {
      if constexpr (sizeof(I) == 1) return "i8";
      if constexpr (sizeof(I) == 2) return "i16";
      if constexpr (sizeof(I) == 4) return "i32";
      if constexpr (sizeof(I) == 8) return "i64";
    }
  }
  static bool read(Reader& r, I& v) {
    if constexpr (std::is_unsigned_v<I>) {
      std::uint64_t x;
      if (!r.read_unsigned(x, std::numeric_limits<I>::max(), name())) return false;
      v = static_cast<I>(x);
    } else {
      std::int64_t x;
      if (!r.read_signed(x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name())) return false;
      v = static_cast<I>(x);
    }
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) {
      w.unsigned_integer(v);
    } else {
      w.signed_integer(v);
    }
  }
  static TypeRef describe(Registry&) { return TypeRef::primitive(name()); }
};

template <>
struct ValueCodec<double> {
  static bool read(Reader& r, double& v) { return r.read_f64(v); }
  static void write(Writer& w, double v) { w.real(v); }
  static TypeRef describe(Registry&) { return TypeRef::primitive("f64"); }
};

template <>
struct ValueCodec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static TypeRef describe(Registry&) { return TypeRef::string(); }
};

// A name, taken in place: the record holding it lives no longer than the text it was read from.
template <>
struct ValueCodec<std::string_view> {
  static bool read(Reader& r, std::string_view& v) { return r.read_name(v); }
  static void write(Writer& w, std::string_view v) { w.string(v); }
  static TypeRef describe(Registry&) { return TypeRef::string(); }
};

template <>
struct ValueCodec<Text> {
  static bool read(Reader& r, Text& v) { return r.read_text(v); }
  static void write(Writer& w, const Text& v) { w.string(v.view()); }
  static TypeRef describe(Registry&) { return TypeRef::string(); }
};

template <class X>
struct ValueCodec<std::optional<X>> {
  static bool read(Reader& r, std::optional<X>& v) {
    if (r.peek_null()) {
      v.reset();
      return r.parse_literal("null");
    }
    v.emplace();
    return ValueCodec<X>::read(r, *v);
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      ValueCodec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
  static TypeRef describe(Registry& reg) { return Registry::optional_of(ValueCodec<X>::describe(reg)); }
};

// A record held behind a shared pointer to an immutable value, to keep a parent that is copied often small: null
// when empty, otherwise exactly the record it points to, and described as a nullable boxed record.
template <class X>
struct ValueCodec<std::shared_ptr<const X>> {
  static bool read(Reader& r, std::shared_ptr<const X>& v) {
    if (r.peek_null()) {
      v.reset();
      return r.parse_literal("null");
    }
    auto value = std::make_shared<X>();
    if (!ValueCodec<X>::read(r, *value)) return false;
    v = std::move(value);
    return true;
  }
  static void write(Writer& w, const std::shared_ptr<const X>& v) {
    if (v) {
      ValueCodec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
  static TypeRef describe(Registry& reg) { return Registry::optional_of(reg.box_of(ValueCodec<X>::describe(reg))); }
};

// The most room a list read from the front-end reserves before any of its elements has been read: an array that
// announces more elements only grows past it as they arrive and pass their readers.
inline constexpr std::size_t kListReservationBytes = 1'048'576;

// How many elements to reserve for an array announcing `announced` elements of `element_size` bytes.
constexpr std::size_t list_reservation(std::size_t announced, std::size_t element_size) {
  const std::size_t cap = kListReservationBytes / element_size;
  return announced < cap ? announced : cap;
}

// Reads a JSON array of any length, each element by its own reader, in order. The lists of the Work records and of
// the store's side records are bounded by their text's size and their checks after reading, not by a count. The
// first element that fails ends the read with its failure, and nothing read before it is kept. Under the front-end's
// rules the array's announced length is known before its first element, and room for it is reserved up to
// kListReservationBytes; the other texts have no announced length and the list grows as elements arrive.
template <class X, class A>
bool read_record_list(Reader& r, std::vector<X, A>& out) {
  out.clear();
  if (!r.begin_array("a sequence")) return false;
  if (r.front_end_rules()) out.reserve(list_reservation(r.announced_elements(), sizeof(X)));
  for (bool first = true;; first = false) {
    const auto step = r.next_element(first);
    if (step == Reader::Step::End) break;
    if (step == Reader::Step::Fail || !ValueCodec<X>::read(r, out.emplace_back())) {
      out.clear();
      return false;
    }
  }
  r.leave();
  return true;
}

template <class X, class A>
struct ValueCodec<std::vector<X, A>> {
  static bool read(Reader& r, std::vector<X, A>& v) { return read_record_list(r, v); }
  static void write(Writer& w, const std::vector<X, A>& v) {
    w.begin_array();
    for (const auto& x : v) ValueCodec<X>::write(w, x);
    w.end_array();
  }
  static TypeRef describe(Registry& reg) { return reg.list_of(ValueCodec<X>::describe(reg)); }
};

// Exactly N values: fewer fail with "invalid length <n>, expected <expected>", one more with "trailing characters".
template <class X, std::size_t N>
bool read_fixed_array(Reader& r, std::array<X, N>& v, const std::string& expected) {
  if (!r.begin_array(expected)) return false;
  for (std::size_t i = 0; i <= N; ++i) {
    const auto step = r.next_element(i == 0);
    if (step == Reader::Step::Fail) return false;
    if (step == Reader::Step::End) {
      if (i < N) return r.fail("invalid length " + std::to_string(i) + ", expected " + expected);
      break;
    }
    if (i == N) return r.fail_here("trailing characters");
    if (!ValueCodec<X>::read(r, v[i])) return false;
  }
  r.leave();
  return true;
}

// A fixed number of values, "an array of length N".
template <class X, std::size_t N>
struct ValueCodec<std::array<X, N>> {
  static bool read(Reader& r, std::array<X, N>& v) {
    return read_fixed_array(r, v, "an array of length " + std::to_string(N));
  }
  static void write(Writer& w, const std::array<X, N>& v) {
    w.begin_array();
    for (const auto& x : v) ValueCodec<X>::write(w, x);
    w.end_array();
  }
  static TypeRef describe(Registry& reg) { return reg.list_of(ValueCodec<X>::describe(reg)); }
};

template <Declared T>
struct ValueCodec<T> {
  static bool read(Reader& r, T& v) { return detail::read_declared(r, json_type(Tag<T>{}), &v); }
  static void write(Writer& w, const T& v) { detail::write_declared(w, json_type(Tag<T>{}), &v); }
  static TypeRef describe(Registry& reg) { return reg.reference(json_type(Tag<T>{})); }
  static void set_default(T& v) { json_type(Tag<T>{}).set_default(&v); }
};

namespace detail {
template <class M>
inline constexpr bool is_optional_v = false;
template <class X>
inline constexpr bool is_optional_v<std::optional<X>> = true;
template <class X>
inline constexpr bool is_optional_v<std::shared_ptr<const X>> = true;
}  // namespace detail

template <class M>
void reset_to_default(M& m) {
  if constexpr (detail::is_optional_v<M>) {
    m.reset();
  } else if constexpr (requires { m.clear(); }) {
    m.clear();
  } else {
    // Rebuilt in place: assigning a temporary trips a false uninitialised-use warning of GCC 12 for unions.
    std::destroy_at(&m);
    std::construct_at(&m);
    if constexpr (Declared<M>) ValueCodec<M>::set_default(m);
  }
}

// Integers carried as decimal text ("1712345678901"), so that a front-end number cannot round them. Read back only
// in canonical form: digits, no sign unless negative, no leading zero.
bool read_decimal_text(Reader& reader, std::uint64_t& out, std::uint64_t max, std::string_view expected);
bool read_decimal_text(Reader& reader, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);

template <class I>
struct DecimalTextCodec {
  static bool read(Reader& r, I& v) {
    if constexpr (std::is_unsigned_v<I>) {
      std::uint64_t x;
      if (!read_decimal_text(r, x, std::numeric_limits<I>::max(), "a decimal integer text")) return false;
      v = static_cast<I>(x);
    } else {
      std::int64_t x;
      if (!read_decimal_text(r, x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                             "a decimal integer text")) {
        return false;
      }
      v = static_cast<I>(x);
    }
    return true;
  }
  static void write(Writer& w, I v) { w.string(std::to_string(v)); }
  static TypeRef describe(Registry&) { return TypeRef::string(); }
};

template <class I>
struct DecimalTextCodec<std::optional<I>> {
  static bool read(Reader& r, std::optional<I>& v) {
    if (r.peek_null()) {
      v.reset();
      return r.parse_literal("null");
    }
    return DecimalTextCodec<I>::read(r, v.emplace());
  }
  static void write(Writer& w, const std::optional<I>& v) {
    if (v) {
      DecimalTextCodec<I>::write(w, *v);
    } else {
      w.null();
    }
  }
  static TypeRef describe(Registry&) { return TypeRef::optional(TypeRef::string()); }
};

// Reads a JSON array of at most `limit` elements, handing each to `check` right after it is read. One element more
// fails with "array exceeds persistence limit" before it is read; an element the check refuses fails with
// "array element exceeds persistence limit".
template <class X, class Check>
bool read_bounded_array(Reader& r, std::vector<X>& out, std::size_t limit, const Check& check) {
  if (!r.begin_array(bounded_array_expected(limit))) return false;
  out.clear();
  for (bool first = true;; first = false) {
    const auto step = r.next_element(first);
    if (step == Reader::Step::End) break;
    if (step == Reader::Step::Fail) return false;
    if (out.size() == limit) return r.fail_here("array exceeds persistence limit");
    X x{};
    if (!ValueCodec<X>::read(r, x)) return false;
    if (!check(x)) return r.fail("array element exceeds persistence limit");
    out.push_back(std::move(x));
  }
  r.leave();
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Fields.

namespace detail {

template <class M>
bool is_skipped(const M& v, Skip skip) {
  switch (skip) {
    case Skip::Never:
      return false;
    case Skip::IfNone:
      if constexpr (requires { v.has_value(); }) return !v.has_value();
      return false;
    case Skip::IfEmpty:
      if constexpr (requires { v.empty(); }) return v.empty();
      return false;
    case Skip::IfFalse:
      if constexpr (std::is_same_v<M, bool>) return !v;
      return false;
    case Skip::IfZero:
      // An optional count is left out only when it holds nothing: a zero it holds is written, so it reads back.
      if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
        return v == 0;
      } else if constexpr (is_optional_v<M>) {
        return !v;  // held nothing (an optional, or a shared record)
      }
      return false;
    case Skip::IfDefault:
      // Only a field declared with json::omit_when_default compares (DefaultSkippedField).
      return false;
  }
  return false;
}

// Where a data member lies in its record, in bytes from the record's start. A pointer to a data member holds exactly
// that offset under the Itanium C++ ABI (GCC's and Clang's), so one field class per member type and codec serves
// every record that has such a member: a field class per record and member would make every declared record
// generate its own copy of the same reading, writing and defaulting code. Read through the pointer's address, so
// that finding it generates no function per record and member either.
static_assert(sizeof(int Rule::*) == sizeof(std::ptrdiff_t), "a data member pointer is expected to hold an offset");
inline std::size_t member_offset(const void* member_pointer) {
  std::ptrdiff_t offset;
  std::memcpy(&offset, member_pointer, sizeof offset);
  return static_cast<std::size_t>(offset);
}

// A field takes its type's default when its key is missing, and is left out by the cheap tests of is_skipped. Neither
// copies nor compares its value: for a record of tagged unions, a copy or a comparison is a visit of every
// alternative, generated only for the few fields that ask for one (the two classes below).
template <class M, class Codec>
class Field : public FieldDecl {
 public:
  explicit Field(std::size_t offset) : offset_(offset) {}
  bool read(Reader& r, void* rec) const override { return Codec::read(r, at(rec)); }
  void write(Writer& w, const void* rec) const override { Codec::write(w, at(rec)); }
  bool skipped(const void* rec) const override { return is_skipped(at(rec), rule.skip); }
  void set_default(void* rec) const override { reset_to_default(at(rec)); }
  bool optional() const override { return is_optional_v<M>; }
  TypeRef describe(Registry& reg) const override { return Codec::describe(reg); }

 protected:
  M& at(void* rec) const { return *std::launder(reinterpret_cast<M*>(static_cast<std::byte*>(rec) + offset_)); }
  const M& at(const void* rec) const {
    return *std::launder(reinterpret_cast<const M*>(static_cast<const std::byte*>(rec) + offset_));
  }

 private:
  std::size_t offset_;
};

// A field whose missing key reads as a stated value (json::default_to).
template <class M, class Codec>
class StatedDefaultField final : public Field<M, Codec> {
 public:
  StatedDefaultField(std::size_t offset, M value) : Field<M, Codec>(offset), default_(std::move(value)) {
    Writer w(this->default_json);
    Codec::write(w, default_);
  }
  void set_default(void* rec) const override { this->at(rec) = default_; }

 private:
  M default_;
};

// A field left out when it equals its type's default construction (json::omit_when_default).
template <class M, class Codec>
class DefaultSkippedField final : public Field<M, Codec> {
 public:
  using Field<M, Codec>::Field;
  bool skipped(const void* rec) const override {
    // Declared records only: a standard container claims equality even when its elements have none.
    if constexpr (Declared<M> && std::equality_comparable<M>) return this->at(rec) == M{};
    return false;
  }
};

template <class T, class X, class Check>
class BoundedField final : public FieldDecl {
 public:
  BoundedField(std::vector<X> T::*member, std::size_t limit, Check check)
      : member_(member), limit_(limit), check_(std::move(check)) {}
  bool read(Reader& r, void* rec) const override {
    return read_bounded_array(r, static_cast<T*>(rec)->*member_, limit_, check_);
  }
  void write(Writer& w, const void* rec) const override {
    ValueCodec<std::vector<X>>::write(w, static_cast<const T*>(rec)->*member_);
  }
  bool skipped(const void* rec) const override { return is_skipped(static_cast<const T*>(rec)->*member_, rule.skip); }
  void set_default(void* rec) const override { (static_cast<T*>(rec)->*member_).clear(); }
  bool optional() const override { return false; }
  TypeRef describe(Registry& reg) const override { return ValueCodec<std::vector<X>>::describe(reg); }

 private:
  std::vector<X> T::*member_;
  std::size_t limit_;
  Check check_;
};

// The field of one member type and codec, owned from the start as a FieldDecl: a std::make_unique of each field class
// and the conversion of its pointer would generate a unique_ptr's whole machinery once per field class. Built here
// rather than in the builder's methods, which are generated once per record and member.
template <class FieldClass, class... Args>
std::unique_ptr<FieldDecl> make_field(Args&&... args) {
  return std::unique_ptr<FieldDecl>(new FieldClass(std::forward<Args>(args)...));
}

}  // namespace detail

// What the field methods of every record and variant builder share, compiled once in the codec's library.
class FieldTableBuilder {
 public:
  FieldTable take_table() { return std::move(table_); }

 protected:
  void add_field(std::unique_ptr<FieldDecl> f, std::string_view key, Rule rule, std::string_view doc);
  FieldTable table_;
};

// The field methods shared by records and variants. Self is the builder returned for chaining.
template <class T, class Self>
class FieldsBuilder : public FieldTableBuilder {
 public:
  template <class M>
    requires HasCodec<M>
  Self& field(std::string_view key, M T::*member, Rule rule, std::string_view doc = {}) {
    return add(detail::make_field<detail::Field<M, ValueCodec<M>>>(detail::member_offset(&member)), key, rule, doc);
  }
  // A field whose missing key reads as the stated value; the value is always written.
  template <class M, class V>
    requires HasCodec<M>
  Self& field(std::string_view key, M T::*member, DefaultTo<V> rule, std::string_view doc = {}) {
    return add(detail::make_field<detail::StatedDefaultField<M, ValueCodec<M>>>(detail::member_offset(&member),
                                                                                M(std::move(rule.value))),
               key, default_when_missing, doc);
  }
  // A field left out when it equals its type's default construction.
  template <class M>
    requires HasCodec<M>
  Self& field(std::string_view key, M T::*member, OmitWhenDefault rule, std::string_view doc = {}) {
    return add(detail::make_field<detail::DefaultSkippedField<M, ValueCodec<M>>>(detail::member_offset(&member)),
               key, rule.rule, doc);
  }
  // A field read and written by the given codec (static read, write and describe), in place of its type's own.
  template <class Codec, class M>
  Self& field_as(std::string_view key, M T::*member, Rule rule, std::string_view doc = {}) {
    return add(detail::make_field<detail::Field<M, Codec>>(detail::member_offset(&member)), key, rule, doc);
  }
  // An integer (or optional integer) written as decimal text.
  template <class M>
  Self& decimal_text_field(std::string_view key, M T::*member, Rule rule, std::string_view doc = {}) {
    return field_as<DecimalTextCodec<M>>(key, member, rule, doc);
  }
  // A field read, written and described by a codec of its own (a struct with static read, write and describe),
  // for a member whose wire form differs from its type's usual one.
  template <class Codec, class M>
  Self& codec_field(std::string_view key, M T::*member, Rule rule, std::string_view doc = {}) {
    return add(detail::make_field<detail::Field<M, Codec>>(detail::member_offset(&member)), key, rule, doc);
  }
  // A list read by read_bounded_array with its limit and element check.
  template <class X, class Check>
  Self& bounded_field(std::string_view key, std::vector<X> T::*member, std::size_t limit, Check check, Rule rule,
                      std::string_view doc = {}) {
    return add(detail::make_field<detail::BoundedField<T, X, Check>>(member, limit, std::move(check)), key, rule, doc);
  }
  // The last field's JSON key differs from its declared name.
  Self& json_key(std::string_view key) {
    auto& f = *table_.fields.back();
    f.key = key;
    table_.keys.back() = f.key;
    return self();
  }
  // The last field is also read under `key`, as the same member: a text giving both keys repeats it ("duplicate
  // field"). Written under its own key only.
  Self& also_read_as(std::string_view key) {
    table_.aliases.emplace_back(std::string(key), table_.fields.size() - 1);
    return self();
  }
  // The last field is held boxed (behind a pointer, to keep its parent small): described, and written, exactly as
  // the value it holds.
  Self& boxed() {
    table_.fields.back()->boxed = true;
    return self();
  }
  // The last field is described in the contract through the generic box type over its value (inside the optional
  // for an optional member); its JSON, and how it is held, are unchanged.
  Self& described_boxed() {
    table_.fields.back()->described_boxed = true;
    return self();
  }
  // The last field's skip test is the record's own, described under that name (its effect is the rule's).
  Self& skip_test(std::string_view name) {
    table_.fields.back()->skip_test = name;
    return self();
  }
  // The last field's contract type is the stated one (no effect on its JSON).
  Self& type_override(TypeRef type) {
    table_.fields.back()->type_override = std::move(type);
    return self();
  }
  Self& ignore_unknown_keys() {
    table_.unknown = UnknownKeys::ignore();
    return self();
  }
  // Passes over undeclared keys only under the given rules and refuses them under the others.
  Self& ignore_unknown_keys(Rules only) {
    table_.unknown = UnknownKeys::ignore_under(only);
    return self();
  }
  // Passes over undeclared keys under every rule but the given one.
  Self& ignore_unknown_keys_except(Rules refusing) {
    table_.unknown = UnknownKeys::ignore_except(refusing);
    return self();
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  Self& add(std::unique_ptr<FieldDecl> f, std::string_view key, Rule rule, std::string_view doc) {
    add_field(std::move(f), key, rule, doc);
    return self();
  }
};

// The field table of one variant of a union.
template <class T>
class Fields : public FieldsBuilder<T, Fields<T>> {};

template <class T>
Fields<T> fields() {
  return Fields<T>{};
}

// ---------------------------------------------------------------------------------------------------------------
// Records.

class RecordDecl : public TypeDecl {
 public:
  RecordDecl(std::string module, std::string name, std::string doc, FieldTable table);
  bool read(Reader& reader, void* out) const override;
  void write(Writer& writer, const void* in) const override;
  void describe(Registry& registry, TypeEntry& entry) const override;
  const FieldTable& table() const { return table_; }

 private:
  FieldTable table_;
  std::string expected_;        // "struct Name"
  std::string array_expected_;  // "struct Name with N elements"
};

template <class T>
class RecordBuilder : public FieldsBuilder<T, RecordBuilder<T>> {
 public:
  RecordBuilder(std::string_view module, std::string_view name, std::string_view doc)
      : module_(module), name_(name), doc_(doc) {}
  // Every missing key takes its value from the record's default construction.
  RecordBuilder& container_default() {
    this->table_.container_default = true;
    return *this;
  }
  // The declaration lives as long as the program (declarations are function-local statics).
  const TypeDecl& build() {
    static_assert(std::is_default_constructible_v<T>);
    return marked_declaration<T>(new RecordDecl(module_, name_, doc_, std::move(this->table_)));
  }

 private:
  std::string module_, name_, doc_;
};

template <class T>
RecordBuilder<T> record(std::string_view module, std::string_view name, std::string_view doc = {}) {
  return RecordBuilder<T>(module, name, doc);
}

// ---------------------------------------------------------------------------------------------------------------
// Enumerations without data: a C++ enum, each value a bare JSON string (or an object of one key holding null).

struct VariantOptions {
  std::string json_name;  // empty: by the container's rename rule
  bool never_written = false;
  bool never_read = false;
  // Not part of the wire form at all: never written and never read, and described as skipped.
  bool skip = false;
};

class EnumDecl : public TypeDecl {
 public:
  struct Value {
    std::string declared;
    std::string json;
    std::string doc;
    std::int64_t value;
    bool renamed = false;
    bool never_written = false;
    bool never_read = false;
    bool skip = false;
  };
  using Get = std::int64_t (*)(const void*);
  using Set = void (*)(void*, std::int64_t);

  EnumDecl(std::string module, std::string name, std::string doc, Rename rename, std::vector<Value> values, Get get,
           Set set);
  bool read(Reader& reader, void* out) const override;
  void write(Writer& writer, const void* in) const override;
  void describe(Registry& registry, TypeEntry& entry) const override;
  void set_default(void* out) const override;
  // The texts that may be read, in declared order: the enumeration's variant table.
  std::span<const std::string_view> variant_texts() const { return readable_; }

 private:
  Rename rename_;
  std::vector<Value> values_;
  std::vector<std::string_view> readable_;  // JSON names that may be read, in declared order
  std::vector<std::size_t> readable_index_;
  Get get_;
  Set set_;
};

template <class E>
class EnumBuilder {
 public:
  EnumBuilder(std::string_view module, std::string_view name, std::string_view doc)
      : module_(module), name_(name), doc_(doc) {}
  EnumBuilder& rename_all(Rename rule) {
    rename_ = rule;
    return *this;
  }
  EnumBuilder& value(E v, std::string_view declared, std::string_view doc = {}, VariantOptions options = {}) {
    values_.push_back(EnumDecl::Value{std::string(declared), std::move(options.json_name), std::string(doc),
                                      static_cast<std::int64_t>(v), false, options.never_written || options.skip,
                                      options.never_read || options.skip, options.skip});
    values_.back().renamed = !values_.back().json.empty();
    return *this;
  }
  const TypeDecl& build() {
    return *new EnumDecl(
        module_, name_, doc_, rename_, std::move(values_),
        [](const void* p) { return static_cast<std::int64_t>(*static_cast<const E*>(p)); },
        [](void* p, std::int64_t v) { *static_cast<E*>(p) = static_cast<E>(v); });
  }

 private:
  std::string module_, name_, doc_;
  Rename rename_ = Rename::None;
  std::vector<EnumDecl::Value> values_;
};

template <class E>
EnumBuilder<E> enumeration(std::string_view module, std::string_view name, std::string_view doc = {}) {
  return EnumBuilder<E>(module, name, doc);
}

// ---------------------------------------------------------------------------------------------------------------
// Unions: a std::variant of one struct per variant. Internally tagged (one object holding the tag key and the
// variant's fields; the tag may stand anywhere) or externally tagged (a variant without data as a bare string, one
// with data as an object whose one key is the variant's name).

struct Tagging {
  std::string tag;  // empty: externally tagged
  // The reading rules (one bit each) under which a number in the tag names the variant by its position, wherever the
  // record stands. Unstated: the front-end's rules, inside another tagged record's body only.
  std::optional<std::uint8_t> positions_under;
  static Tagging internal(std::string_view tag) { return Tagging{std::string(tag), std::nullopt}; }
  static Tagging external() { return Tagging{}; }
};

class UnionDecl : public TypeDecl {
 public:
  struct Variant {
    enum class Payload : std::uint8_t { Unit, Fields, Newtype };
    std::string declared;
    std::string json;
    std::string doc;
    bool renamed = false;
    bool never_written = false;
    bool never_read = false;
    bool skip = false;
    Payload payload = Payload::Unit;
    FieldTable table;  // Newtype: one field, its key unused
    std::string expected;        // "struct variant Name::Variant"
    std::string array_expected;  // "struct variant Name::Variant with N elements"
    void* (*emplace)(void* value) = nullptr;
    const void* (*get)(const void* value) = nullptr;
  };
  using Index = std::size_t (*)(const void*);

  UnionDecl(std::string module, std::string name, std::string doc, Tagging tagging, Rename rename,
            std::vector<Variant> variants, Index index);
  bool read(Reader& reader, void* out) const override;
  void write(Writer& writer, const void* in) const override;
  void describe(Registry& registry, TypeEntry& entry) const override;
  void set_default(void* out) const override;
  // The variant table: the texts that may be read, in declared order.
  std::span<const std::string_view> variant_texts() const { return readable_; }
  // The field table of the variant at that position of the variant table.
  const FieldTable& variant_fields(std::size_t position) const { return variants_[readable_index_[position]].table; }
  const std::string& tag() const { return tagging_.tag; }

 private:
  int read_variant_name(Reader& reader) const;
  bool read_internal_object(Reader& reader, void* out) const;
  bool read_leading_tag_object(Reader& reader, void* out) const;
  bool read_whole_object(Reader& reader, void* out) const;
  bool read_internal_array(Reader& reader, void* out) const;
  bool read_external(Reader& reader, void* out) const;
  bool read_payload(Reader& reader, const Variant& v, void* alt) const;

  Tagging tagging_;
  Rename rename_;
  std::vector<Variant> variants_;
  std::vector<std::string_view> readable_;
  std::vector<std::size_t> readable_index_;
  Index index_;
  std::string expected_;  // "internally tagged enum Name"
};

template <class V>
class UnionBuilder {
 public:
  UnionBuilder(std::string_view module, std::string_view name, std::string_view doc, Tagging tagging)
      : module_(module), name_(name), doc_(doc), tagging_(std::move(tagging)) {}
  UnionBuilder& rename_all(Rename rule) {
    rename_ = rule;
    return *this;
  }
  // A number in the tag names the variant by its position under these reading rules only (a stored road whose older
  // texts carry positions), and every other road takes the exact tag texts.
  UnionBuilder& tag_positions_under(Rules rules) {
    tagging_.positions_under = UnknownKeys::bit(rules);
    return *this;
  }
  // A variant without fields (an empty struct).
  template <class Alt>
  UnionBuilder& unit(std::string_view declared, std::string_view doc = {}, VariantOptions options = {}) {
    auto& v = push<Alt>(declared, doc, std::move(options));
    v.payload = UnionDecl::Variant::Payload::Unit;
    // The Work record conventions and the front-end read past any keys beside the tag of a variant without fields;
    // what the store reads back takes the tag alone (unless the whole union passes over unknown keys), as every
    // stored record but the frame sidecar refuses keys it does not declare.
    v.table.unknown = UnknownKeys{static_cast<std::uint8_t>(UnknownKeys::bit(Rules::WorkConventions) |
                                                            UnknownKeys::bit(Rules::FrontEnd))};
    return *this;
  }
  // A variant with named fields.
  template <class Alt>
  UnionBuilder& variant(std::string_view declared, std::string_view doc, Fields<Alt>& fields,
                        VariantOptions options = {}) {
    auto& v = push<Alt>(declared, doc, std::move(options));
    v.payload = UnionDecl::Variant::Payload::Fields;
    v.table = fields.take_table();
    return *this;
  }
  // A variant holding one unnamed value (externally tagged unions only).
  template <class Alt, class M>
  UnionBuilder& newtype(std::string_view declared, M Alt::*member, std::string_view doc = {},
                        VariantOptions options = {}) {
    auto& v = push<Alt>(declared, doc, std::move(options));
    v.payload = UnionDecl::Variant::Payload::Newtype;
    v.table = Fields<Alt>{}.field("", member, required).take_table();
    return *this;
  }
  const TypeDecl& build() {
    return marked_declaration<V>(new UnionDecl(module_, name_, doc_, std::move(tagging_), rename_,
                                               std::move(variants_),
                                               [](const void* p) { return static_cast<const V*>(p)->index(); }));
  }

 private:
  template <class Alt>
  UnionDecl::Variant& push(std::string_view declared, std::string_view doc, VariantOptions options) {
    auto& v = variants_.emplace_back();
    v.declared = declared;
    v.doc = doc;
    v.json = std::move(options.json_name);
    v.renamed = !v.json.empty();
    v.never_written = options.never_written || options.skip;
    v.never_read = options.never_read || options.skip;
    v.skip = options.skip;
    v.emplace = [](void* p) -> void* { return &static_cast<V*>(p)->template emplace<Alt>(); };
    v.get = [](const void* p) -> const void* { return std::get_if<Alt>(static_cast<const V*>(p)); };
    return v;
  }
  std::string module_, name_, doc_;
  Tagging tagging_;
  Rename rename_ = Rename::None;
  std::vector<UnionDecl::Variant> variants_;
};

// The variant table of an enumeration or a tagged union, in declared order; empty for any other declaration.
std::span<const std::string_view> variant_texts(const TypeDecl& decl);

template <class V>
UnionBuilder<V> tagged_union(std::string_view module, std::string_view name, std::string_view doc, Tagging tagging) {
  return UnionBuilder<V>(module, name, doc, std::move(tagging));
}

// ---------------------------------------------------------------------------------------------------------------
// Records read through an older stored shape: the written declaration describes and writes the record, while reading
// takes the wider shape (whose own names appear in the reading failures) and converts it.

template <class T, class Wide>
class ReadThroughDecl final : public TypeDecl {
 public:
  using Convert = T (*)(Wide&&);
  ReadThroughDecl(const TypeDecl& written, const TypeDecl& wide, Convert convert)
      : TypeDecl(written.module(), written.name(), written.doc()), written_(written), wide_(wide), convert_(convert) {}
  bool read(Reader& r, void* out) const override {
    Wide wide{};
    if (!wide_.read(r, &wide)) return false;
    *static_cast<T*>(out) = convert_(std::move(wide));
    return true;
  }
  void write(Writer& w, const void* in) const override { written_.write(w, in); }
  void describe(Registry& registry, TypeEntry& entry) const override { written_.describe(registry, entry); }

 private:
  const TypeDecl& written_;
  const TypeDecl& wide_;
  Convert convert_;
};

template <class T, class Wide>
const TypeDecl& read_through(const TypeDecl& written, const TypeDecl& wide, T (*convert)(Wide&&)) {
  return marked_declaration<T>(new ReadThroughDecl<T, Wide>(written, wide, convert));
}

// ---------------------------------------------------------------------------------------------------------------
// A record of one unnamed member: it crosses as that member's JSON form with nothing around it, and is described by
// the member's type, whose named type it registers. An optional member is a nullable reference (boxed, or null).

namespace detail {
template <class M>
struct OptionalValue {
  using type = void;
};
template <class X>
struct OptionalValue<std::optional<X>> {
  using type = X;
};
}  // namespace detail

template <class T, class M>
class NewtypeDecl final : public TypeDecl {
 public:
  NewtypeDecl(std::string module, std::string name, std::string doc, M T::*member)
      : TypeDecl(std::move(module), std::move(name), std::move(doc)), member_(member) {}
  bool read(Reader& r, void* out) const override { return ValueCodec<M>::read(r, static_cast<T*>(out)->*member_); }
  void write(Writer& w, const void* in) const override {
    ValueCodec<M>::write(w, static_cast<const T*>(in)->*member_);
  }
  void describe(Registry& registry, TypeEntry& entry) const override {
    entry.form = TypeEntry::Form::Transparent;
    using X = typename detail::OptionalValue<M>::type;
    if constexpr (!std::is_void_v<X>) {
      entry.definition = registry.nullable_of(ValueCodec<X>::describe(registry));
    } else {
      entry.definition = ValueCodec<M>::describe(registry);
    }
  }

 private:
  M T::*member_;
};

template <class T, class M>
const TypeDecl& newtype(std::string_view module, std::string_view name, std::string_view doc, M T::*member) {
  return marked_declaration<T>(new NewtypeDecl<T, M>(std::string(module), std::string(name), std::string(doc), member));
}

// ---------------------------------------------------------------------------------------------------------------
// Types with a reader and writer of their own (identifiers, revisions), described as another type (a string).

template <class T>
class CustomDecl final : public TypeDecl {
 public:
  using ReadFn = bool (*)(Reader&, T&);
  using WriteFn = void (*)(Writer&, const T&);
  CustomDecl(std::string module, std::string name, std::string doc, ReadFn read, WriteFn write, TypeRef definition)
      : TypeDecl(std::move(module), std::move(name), std::move(doc)),
        read_(read),
        write_(write),
        definition_(std::move(definition)) {}
  bool read(Reader& r, void* out) const override { return read_(r, *static_cast<T*>(out)); }
  void write(Writer& w, const void* in) const override { write_(w, *static_cast<const T*>(in)); }
  void describe(Registry&, TypeEntry& entry) const override {
    entry.form = TypeEntry::Form::Transparent;
    entry.definition = definition_;
  }

 private:
  ReadFn read_;
  WriteFn write_;
  TypeRef definition_;
};

template <class T>
const TypeDecl& custom(std::string_view module, std::string_view name, std::string_view doc,
                       bool (*read)(Reader&, T&), void (*write)(Writer&, const T&),
                       TypeRef definition = TypeRef::string()) {
  return marked_declaration<T>(new CustomDecl<T>(std::string(module), std::string(name), std::string(doc), read,
                                                 write, std::move(definition)));
}

}  // namespace nomvel::json
