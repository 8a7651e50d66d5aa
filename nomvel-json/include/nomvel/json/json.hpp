#pragma once
// The light entry points of the JSON codec, cheap enough for every record header. A record's header declares
//
//   NOMVEL_JSON_TYPE(WorkAttemptFact);
//
// beside the struct (same namespace), and one .cpp defines it with the field table (see declare.hpp). Then
// json::write(value) and json::read<WorkAttemptFact>(text) work everywhere, without pulling the codec's templates
// into the header.

#include <concepts>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/json/error.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::json {

template <class T>
struct Tag {};

class TypeDecl;
class Writer;

// Declares (with a trailing ";") or begins the definition of (with a body) the declaration of type T. Found by
// argument-dependent lookup, so it must stand in T's namespace.
#define NOMVEL_JSON_TYPE(T) const ::nomvel::json::TypeDecl& json_type(::nomvel::json::Tag<T>)

// Declares beside NOMVEL_JSON_TYPE that a value of T can hold a real, in a field of its own or in any value it holds:
// T is then written only by `write_checked` and `append_checked`, since a NaN or an infinity has no JSON text that
// reads back. The registry tests find every declared type that holds a real without saying so.
#define NOMVEL_JSON_HOLDS_REALS(T) ::nomvel::json::HoldsRealsMark json_holds_reals(::nomvel::json::Tag<T>)

struct HoldsRealsMark {};

template <class T>
concept HoldsReals = requires { { json_holds_reals(Tag<T>{}) } -> std::same_as<HoldsRealsMark>; };

namespace detail {
std::expected<void, ReadError> read_top(std::string_view text, const TypeDecl& decl, void* out, ReadOptions options);
std::expected<void, ReadError> read_member_top(std::string_view text, const TypeDecl& decl, void* out,
                                               std::pmr::memory_resource* memory);
bool read_declared(Reader& reader, const TypeDecl& decl, void* out);
void write_declared(Writer& writer, const TypeDecl& decl, const void* in);
void append_declared(std::string& out, const TypeDecl& decl, const void* in);
std::expected<void, WriteError> append_checked(std::string& out, const TypeDecl& decl, const void* in);
}  // namespace detail

// Reads one value of T from the whole text: only white space may follow it. The caller states the rules by where
// the text comes from: json::persisted for what the store reads back, json::work_conventions for what front-end
// calls, models and tools send.
template <class T>
std::expected<T, ReadError> read(std::string_view text, ReadOptions options) {
  T out{};
  if (auto r = detail::read_top(text, json_type(Tag<T>{}), &out, options); !r) return std::unexpected(r.error());
  return out;
}

// Reads one value of T that stood as a member of an enclosing record (the desktop's calls, the store's records), from
// the text as it was written: a record also in its array form, an enumeration also as an object of one key holding
// null or an empty object, a variant without fields passing over keys beside its tag, a tagged record naming its
// variant by name or by position. Unlike `read` under the front-end rules, the members are taken in the order of the
// text and a key given twice is refused, since nothing has merged them yet. The nesting budget is always on.
template <class T>
std::expected<T, ReadError> read_member(std::string_view text, std::pmr::memory_resource* memory = nullptr) {
  T out{};
  if (auto r = detail::read_member_top(text, json_type(Tag<T>{}), &out, memory); !r) return std::unexpected(r.error());
  return out;
}

// The same over a byte buffer (sidecar files, URL payloads); strings must still be UTF-8.
template <class T>
std::expected<T, ReadError> read_bytes(std::span<const std::byte> bytes, ReadOptions options) {
  return read<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

// Reads one value of T at the reader's position (for readers composed by hand around a declared type).
template <class T>
bool read_value(Reader& reader, T& out) {
  return detail::read_declared(reader, json_type(Tag<T>{}), &out);
}

// Appends the compact JSON of the value. Only for a type that holds no real (NOMVEL_JSON_HOLDS_REALS): what it writes
// always reads back.
template <class T>
  requires(!HoldsReals<T>)
void append(std::string& out, const T& value) {
  detail::append_declared(out, json_type(Tag<T>{}), &value);
}

template <class T>
  requires(!HoldsReals<T>)
std::string write(const T& value) {
  std::string out;
  append(out, value);
  return out;
}

// The value as a JSON object value holds it: the compact text with the members of every object, at every level,
// in ascending byte order of their names. Only the set of members carries meaning, so two writers that declare the
// same record in another order print it alike here; `write` keeps declaration order. The failure is the reader's,
// and the codec's own output never meets it.
template <class T>
  requires(!HoldsReals<T>)
std::expected<std::string, ReadError> write_object_value(const T& value) {
  return key_ordered_text(write(value));
}

// The same, refusing a value that would not read back: a NaN or infinite real anywhere in it is refused with the key
// it stands under ("non-finite real in field `zoom`"), and nothing is appended.
template <class T>
std::expected<void, WriteError> append_checked(std::string& out, const T& value) {
  return detail::append_checked(out, json_type(Tag<T>{}), &value);
}

template <class T>
std::expected<std::string, WriteError> write_checked(const T& value) {
  std::string out;
  if (auto r = append_checked(out, value); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace nomvel::json
