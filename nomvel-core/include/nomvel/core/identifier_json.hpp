#pragma once
// JSON support of the identifier types: each reads a JSON string by its own rule (lenient or canonical) and fails
// with "invalid <Type>", is written as its canonical text and is registered as a named string under its module.
// Include it only in .cpp files that declare records holding identifiers.

#include <string>
#include <string_view>
#include <type_traits>

#include "nomvel/core/identifier.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core {

// WorkPlanId and WorkRuntimeSessionId are never read from a text on their own (they have no read_text); their
// JSON reader exists only because records read from JSON hold them: a plan draft's "id" (WorkPlanDraft) and an
// execution owner of the runtime projection (WorkExecutionOwnership). It reads them canonically.
template <class Id>
bool read_identifier_json(json::Reader& reader, Id& out) {
  std::string_view text;
  if (!reader.read_string_view(text)) return false;
  std::expected<Id, InvalidId> id = std::unexpected(InvalidId{Id::kTypeName});
  if constexpr (Id::kReading == IdReading::NotRead) {
    id = Id::parse_canonical(text);
  } else {
    id = Id::read_text(text);
  }
  if (!id) return reader.fail(id.error().message());
  out = *id;
  return true;
}

template <class Id>
void write_identifier_json(json::Writer& writer, const Id& id) {
  char text[kUlidTextLength];
  write_ulid(id.value(), text);
  writer.string(std::string_view(text, kUlidTextLength));
}

template <class Id>
const json::TypeDecl& identifier_json_type(std::string_view module) {
  // Doc texts are registered with their leading blank.
  const std::string doc = Id::kDoc.empty() ? std::string() : " " + std::string(Id::kDoc);
  return json::custom<Id>(module, Id::kTypeName, doc, &read_identifier_json<Id>, &write_identifier_json<Id>);
}

namespace ids {
// The browser-side identifiers of downloads and of the saved session belong to those modules, not to the shared
// identifiers.
template <class IdTag>
constexpr std::string_view identifier_module() {
  if constexpr (std::is_same_v<IdTag, DownloadIdTag>) {
    return "nomvel_core::downloads";
  } else if constexpr (std::is_same_v<IdTag, ClosedSessionIdTag>) {
    return "nomvel_core::session";
  } else {
    return "nomvel_core::ids";
  }
}

template <class IdTag>
const json::TypeDecl& json_type(json::Tag<Identifier<IdTag>>) {
  static const json::TypeDecl& decl = identifier_json_type<Identifier<IdTag>>(identifier_module<IdTag>());
  return decl;
}
}  // namespace ids

namespace work::ids {
template <class IdTag>
const json::TypeDecl& json_type(json::Tag<Identifier<IdTag>>) {
  static const json::TypeDecl& decl = identifier_json_type<Identifier<IdTag>>("nomvel_core::work::ids");
  return decl;
}
}  // namespace work::ids

}  // namespace nomvel::core
