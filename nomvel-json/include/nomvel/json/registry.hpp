#pragma once
// The type-description registry: one entry per named type (module path, name, doc text and definition), filled
// from the same declarations that drive the reader and the writer. A type is registered the first time something
// refers to it; a type that contains itself is described by a reference to its own entry.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::json {

class TypeDecl;

struct TypeRef {
  // Untyped: the empty type slot of a field that never crosses (a skipped variant's).
  // Box: a reference to the generic box type over its one argument (see Registry::boxed_reference).
  enum class Kind : std::uint8_t { Primitive, String, List, Optional, Named, Result, Untyped, Box };
  Kind kind = Kind::String;
  // Primitive: "bool", "u8", "u16", "u32", "u64", "i32", "i64", "f64"; Named: the full path.
  std::string name;
  // List, Optional, Box: the one argument; Result: the success type, then the failure type.
  std::vector<TypeRef> args;

  static TypeRef primitive(std::string_view name);
  static TypeRef string();
  static TypeRef named(std::string path);
  static TypeRef list(TypeRef element);
  static TypeRef optional(TypeRef value);
  static TypeRef box(TypeRef value);
  static TypeRef result(TypeRef ok, TypeRef err);
  static TypeRef untyped();

  std::string to_string() const;
  friend bool operator==(const TypeRef&, const TypeRef&) = default;
};

// A key with a text value, or with the value true (no text). Container: "tag", "rename_write", "rename_read",
// "default". Field: "default", "skip_if" ("absent", "empty", "false", "zero" or a record's own test), "rename_write",
// "rename_read", "type_override". Variant: "rename_write", "rename_read", "never_written", "never_read".
struct Attribute {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct FieldEntry {
  std::string name;  // the declared name
  TypeRef type;
  std::string doc;
  std::vector<Attribute> attributes;
};

struct VariantEntry {
  enum class Payload : std::uint8_t { Unit, Fields, Values };
  std::string name;  // the declared name
  std::string doc;
  std::vector<Attribute> attributes;
  // Not part of the wire form at all (never written, never read; its attributes say so too).
  bool skip = false;
  Payload payload = Payload::Unit;
  std::vector<FieldEntry> fields;
  std::vector<TypeRef> values;
  // How the variant's object takes a key it does not declare, per reading rule (see TypeEntry); empty for a variant
  // that is a bare name or one unnamed value.
  std::string unknown_keys;
};

struct TypeEntry {
  enum class Form : std::uint8_t { Placeholder, Record, Enumeration, Transparent, Generic };
  std::string name;
  std::string module;
  std::string doc;  // empty: no doc
  Form form = Form::Placeholder;
  std::vector<Attribute> attributes;  // container attributes
  std::vector<FieldEntry> fields;
  std::vector<VariantEntry> variants;
  TypeRef definition;                 // Transparent: the described type; Generic: the body over its parameter
  std::vector<std::string> parameters;  // Generic only; a generic record body (the result's `ok`, `err`) is `fields`
  // Records only: how the object takes a key it does not declare: "refuse", "skip", or "skip under" or "skip
  // except" a reading rule ("persisted", "work_conventions", "front_end"). The bindings never read it; the dump
  // shows it so that a change of policy shows in review.
  std::string unknown_keys;

  std::string path() const { return module.empty() ? name : module + "::" + name; }
};

class Registry {
 public:
  // The reference to a declared type, registering it (and what it refers to) first when it is new.
  TypeRef reference(const TypeDecl& decl);
  // The same for the declared type T.
  template <class T>
  TypeRef add() {
    return reference(json_type(Tag<T>{}));
  }
  TypeRef list_of(TypeRef element);
  // A boxed value is described, and crosses, exactly as the value.
  TypeRef box_of(TypeRef value);
  // The contract's boxed form: a reference to the generic box type with `value` as its argument. The JSON is the
  // value's all the same; only the bindings see the box.
  TypeRef boxed_reference(TypeRef value);
  static TypeRef optional_of(TypeRef value) { return TypeRef::optional(std::move(value)); }
  // T or null, where T crosses boxed: a nullable reference to a record.
  TypeRef nullable_of(TypeRef value) { return optional_of(box_of(std::move(value))); }
  // A fallible result: the generic result type with `ok` bound to `ok` and `err` to `err`. Describe both sides
  // first (success before failure), so their named types enter the registry in that order.
  TypeRef result_of(TypeRef ok, TypeRef err);

  const TypeEntry* find(std::string_view path) const;
  std::size_t size() const { return entries_.size(); }
  // In path order.
  std::vector<const TypeEntry*> entries() const;

  // Every named type that an entry refers to and that has no entry of its own (should be none).
  std::vector<std::string> dangling_references() const;
  // Every declared type whose values can hold a real (a field of f64, or a value of a type that holds one) and whose
  // header does not say so with NOMVEL_JSON_HOLDS_REALS (should be none): its plain write would turn a NaN into a
  // null that no reader takes back.
  std::vector<std::string> unmarked_real_holders() const;
  // Paths that two different declarations claimed (should be none).
  const std::vector<std::string>& conflicts() const { return conflicts_; }

  // A line-oriented text of every entry in path order: the golden form the tests compare.
  std::string dump() const;

 private:
  TypeEntry* enter_generic(std::string_view name, std::vector<std::string> parameters, TypeRef body);

  std::map<std::string, TypeEntry, std::less<>> entries_;
  std::map<std::string, const TypeDecl*, std::less<>> owners_;
  std::vector<std::string> conflicts_;
};

}  // namespace nomvel::json
