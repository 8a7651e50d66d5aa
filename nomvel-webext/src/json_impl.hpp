#pragma once
// The JSON library behind `JsonValue`, for the library's own sources only.

#include <nlohmann/json.hpp>

#include "nomvel/webext/json_value.hpp"

namespace nomvel::webext {

using Json = nlohmann::json;

struct JsonValue::Impl {
  Json value;
};

inline JsonValue make_json_value(Json value) {
  return JsonValue(std::make_unique<JsonValue::Impl>(JsonValue::Impl{std::move(value)}));
}
inline const Json& json_of(const JsonValue& value) { return value.impl().value; }
inline Json& json_of(JsonValue& value) { return value.impl().value; }

// The member's text, when the object has the member and it is a text.
inline const std::string* text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}
inline const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found != object.end() ? &*found : nullptr;
}

}  // namespace nomvel::webext
