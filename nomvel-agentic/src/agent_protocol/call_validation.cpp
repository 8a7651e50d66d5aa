/*
 * Checks a JSON value against a JSON schema and returns the first problem as text that begins with
 * the path of the offending part, or nothing when the value is accepted. validate_call_arguments
 * resolves a $ref, lets an anyOf decide alone, and otherwise checks type and enum before handing
 * the value to the helper for its kind. The helpers for arrays, objects and anyOf call back into
 * it for the parts inside. The root schema is passed along throughout, because references are
 * looked up from there. Keywords the code does not read have no effect.
 */
#include "nomvel/agentic/agent_protocol/call_validation.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using Json = nlohmann::json;

// One reference token of a JSON Pointer, with "~1" and "~0" resolved; none for a malformed escape.
std::optional<std::string> schema_pointer_token(std::string_view raw) {
  std::string token;
  // A single pass from left to right keeps the result of one escape from being read as the start
  // of another: "~01" gives "~1", and "a~1b" gives "a/b".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      token += raw[i];
      continue;
    }
    if (i + 1 == raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
    token += raw[i + 1] == '0' ? '~' : '/';
    ++i;
  }
  return token;
}

// The value a JSON Pointer ("" or "/a/0/b") names in `root`, or null when it names nothing. Walked by hand so that a
// malformed pointer in a schema is a pointer that leads nowhere, never a failure.
const Json* follow_schema_pointer(const Json& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const Json* at = &root;
  pointer.remove_prefix(1);
  for (;;) {
    const std::size_t slash = pointer.find('/');
    // Without a further slash, substr takes all that is left and the loop returns after this
    // token. A trailing slash, as in "/a/", names the member with the empty key inside a.
    const auto token = schema_pointer_token(pointer.substr(0, slash));
    if (!token) return nullptr;
    if (at->is_object()) {
      const auto member = at->find(*token);
      if (member == at->end()) return nullptr;
      at = &*member;
    } else if (at->is_array()) {
      // An array index must be a plain decimal: "0" and "12" are read, while "", "01", "-1" and
      // "1x" lead nowhere, as does a number past the end or too large for size_t.
      if (token->empty() || (token->size() > 1 && token->front() == '0')) return nullptr;
      std::size_t index = 0;
      const auto [end, error] = std::from_chars(token->data(), token->data() + token->size(), index);
      if (error != std::errc{} || end != token->data() + token->size() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return at;
    pointer.remove_prefix(slash + 1);
  }
}

std::string_view value_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    default: return "object";
  }
}

// Equal as JSON values: an integer and a number written with a fraction are different values, whatever they hold;
// integers of either sign compare by value.
bool same_json_value(const Json& a, const Json& b) {
  // is_number_integer is true for signed and unsigned storage alike. The library's own == takes 1
  // and 1.0 as equal, so integers are set apart before it is used.
  const bool a_integer = a.is_number_integer();
  const bool b_integer = b.is_number_integer();
  if (a_integer || b_integer) {
    if (!a_integer || !b_integer) return false;
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      // One signed, one unsigned: equal only when the signed one is not negative and both hold the same value.
      const Json& s = a.is_number_unsigned() ? b : a;
      const Json& u = a.is_number_unsigned() ? a : b;
      const auto signed_value = s.get<std::int64_t>();
      // The sign test has to come before the cast: -1 cast to unsigned becomes
      // 18446744073709551615 and would equal that number.
      return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // nlohmann::json keeps members sorted by key, so objects of equal size can be walked in step
    // whatever order their text had. Members are compared by recursion and not by ==, so that the
    // integer rule holds inside them too.
    for (auto ai = a.begin(), bi = b.begin(); ai != a.end(); ++ai, ++bi) {
      if (ai.key() != bi.key() || !same_json_value(ai.value(), bi.value())) return false;
    }
    return true;
  }
  return a == b;
}

// A bound as the shortest decimal that reads back to the same double, never with an exponent.
std::string schema_bound_text(double bound) {
  // Fixed notation needs more than 300 characters for the largest and smallest doubles, and 400
  // leaves room for them. 5.0 becomes "5" and 0.25 stays "0.25".
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, bound, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// A length keyword taken only as a non-negative integer.
std::optional<std::uint64_t> schema_length_keyword(const Json& node, std::string_view keyword) {
  const auto at = node.find(keyword);
  if (at == node.end() || !at->is_number_integer()) return std::nullopt;
  // The parser stores a non-negative integer as unsigned, while one built from a C++ int is
  // signed, so both storages are read. A limit such as 2.0 was turned away above and counts as
  // absent.
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  const auto value = at->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

const Json* schema_member(const Json& object, std::string_view key) {
  const auto at = object.find(key);
  return at == object.end() ? nullptr : &*at;
}

// The "kind" enum an alternative declares, or null.
const Json* schema_kind_enum(const Json& root, const Json& alternative) {
  const Json* names = follow_schema_pointer(resolve_schema_ref(root, alternative), "/properties/kind/enum");
  return names != nullptr && names->is_array() ? names : nullptr;
}

// Reduces the refusals of the alternatives to one message. Take alternatives of kind "click" and
// "fill", checked at path args. {"kind":"click"} without a required ref gets the click
// alternative's own complaint about ref. {"kind":"tap"}, or a value with no kind, gets args.kind:
// must be one of "click", "fill". If no alternative declares kinds, the first refusal is returned.
std::optional<std::string> validate_any_of(const Json& root, const Json& alternatives, const Json& value,
                                           std::string_view path, std::uint32_t depth) {
  auto refusals = provider_transport::validate_any_of_alternatives(
      value, alternatives, depth, [&](const Json& alternative, const Json& checked, std::uint32_t inner_depth) {
        return validate_call_arguments(root, alternative, checked, path, inner_depth);
      });
  if (!refusals) return std::nullopt;
  std::vector<std::string>& failures = *refusals;
  // The alternative the value's own kind names speaks for it.
  if (const Json* kind = value.is_object() ? schema_member(value, "kind") : nullptr) {
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      const Json* names = schema_kind_enum(root, alternatives[i]);
      if (names == nullptr) continue;
      for (const Json& name : *names) {
        // Relies on one refusal for each alternative, in the same order, so that index i means the
        // same in both lists.
        if (same_json_value(name, *kind)) return std::move(failures[i]);
      }
    }
  }
  std::string kinds;
  for (const Json& alternative : alternatives) {
    const Json* names = schema_kind_enum(root, alternative);
    if (names == nullptr) continue;
    for (const Json& name : *names) {
      if (!name.is_string()) continue;
      if (!kinds.empty()) kinds += ", ";
      kinds += '"' + name.get_ref<const std::string&>() + '"';
    }
  }
  if (!kinds.empty()) return std::string(path) + ".kind: must be one of " + kinds;
  if (!failures.empty()) return std::move(failures.front());
  return std::string(path) + ": matches no allowed form";
}

// Takes one type name or a list of names, where a single match is enough. A type keyword in
// another form sets no limit.
std::optional<std::string> validate_type(const Json& type, const Json& value, std::string_view path) {
  if (type.is_string()) {
    if (json_type_matches(type.get_ref<const std::string&>(), value)) return std::nullopt;
    return std::string(path) + ": must be a " + type.get_ref<const std::string&>() + ", not " +
           std::string(value_type_name(value));
  }
  if (!type.is_array()) return std::nullopt;
  for (const Json& name : type) {
    if (name.is_string() && json_type_matches(name.get_ref<const std::string&>(), value)) return std::nullopt;
  }
  return std::string(path) + ": must be one of " + compact_json(type) + ", not " + std::string(value_type_name(value));
}

// The list for the message grows during the search and is thrown away on a match. Through
// same_json_value, 1.0 does not match an enum of [1].
std::optional<std::string> validate_enum(const Json& members, const Json& value, std::string_view path) {
  std::string listed;
  for (const Json& member : members) {
    if (same_json_value(member, value)) return std::nullopt;
    if (!listed.empty()) listed += ", ";
    listed += compact_json(member);
  }
  return std::string(path) + ": must be one of " + listed;
}

// Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 is refused. A bound
// that is not a number is skipped.
std::optional<std::string> validate_number(const Json& node, const Json& value, std::string_view path) {
  const double number = value.get<double>();
  if (const Json* minimum = schema_member(node, "minimum"); minimum != nullptr && minimum->is_number()) {
    if (number < minimum->get<double>()) {
      return std::string(path) + ": must be at least " + schema_bound_text(minimum->get<double>());
    }
  }
  if (const Json* maximum = schema_member(node, "maximum"); maximum != nullptr && maximum->is_number()) {
    if (number > maximum->get<double>()) {
      return std::string(path) + ": must be at most " + schema_bound_text(maximum->get<double>());
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_string(const Json& node, const Json& value, std::string_view path) {
  const std::string& text = value.get_ref<const std::string&>();
  // A parsed value is valid UTF-8; a value built otherwise counts its bytes.
  const std::uint64_t length = core::utf8::count_chars(text).value_or(text.size());
  if (const auto minimum = schema_length_keyword(node, "minLength"); minimum && length < *minimum) {
    return std::string(path) + ": needs at least " + std::to_string(*minimum) + " characters";
  }
  if (const auto maximum = schema_length_keyword(node, "maxLength"); maximum && length > *maximum) {
    return std::string(path) + ": takes at most " + std::to_string(*maximum) + " characters";
  }
  return std::nullopt;
}

std::optional<std::string> validate_array(const Json& root, const Json& node, const Json& value,
                                          std::string_view path, std::uint32_t depth) {
  // Size comes before the elements, so an array over its limit is refused without being walked.
  // Elements are then named by their index from 0, as in args.steps[2].
  if (const auto minimum = schema_length_keyword(node, "minItems"); minimum && value.size() < *minimum) {
    return std::string(path) + ": needs at least " + std::to_string(*minimum) + " items";
  }
  if (const auto maximum = schema_length_keyword(node, "maxItems"); maximum && value.size() > *maximum) {
    return std::string(path) + ": takes at most " + std::to_string(*maximum) + " items";
  }
  const Json* items = schema_member(node, "items");
  if (items == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string element_path = std::string(path) + "[" + std::to_string(i) + "]";
    if (auto failure = validate_call_arguments(root, *items, value[i], element_path, depth + 1)) return failure;
  }
  return std::nullopt;
}

// Missing names are reported before unknown ones: if target is required, {"targt":1} is first told
// that target is missing. A required member that holds null counts as present, and whether null
// fits is left to that member's own schema. Only a literal false in additionalProperties closes
// the object to unlisted members.
std::optional<std::string> validate_object(const Json& root, const Json& node, const Json& value,
                                           std::string_view path, std::uint32_t depth) {
  if (const Json* required = schema_member(node, "required"); required != nullptr && required->is_array()) {
    for (const Json& name : *required) {
      if (!name.is_string()) continue;
      const std::string& key = name.get_ref<const std::string&>();
      if (!value.contains(key)) return std::string(path) + "." + key + ": is required but missing";
    }
  }
  const Json* properties = schema_member(node, "properties");
  // A properties value that is not an object counts as absent, and a closed object then refuses
  // each member it is given.
  if (properties != nullptr && !properties->is_object()) properties = nullptr;
  if (const Json* additional = schema_member(node, "additionalProperties");
      additional != nullptr && additional->is_boolean() && !additional->get<bool>()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (properties == nullptr || !properties->contains(member.key())) {
        return std::string(path) + "." + member.key() + ": is not a field of this object";
      }
    }
  }
  if (properties == nullptr) return std::nullopt;
  for (auto member = value.begin(); member != value.end(); ++member) {
    const Json* schema = schema_member(*properties, member.key());
    if (schema == nullptr) continue;
    const std::string member_path = std::string(path) + "." + member.key();
    if (auto failure = validate_call_arguments(root, *schema, member.value(), member_path, depth + 1)) return failure;
  }
  return std::nullopt;
}

}  // namespace

// Follows a reference of the form "#/..." for one step and returns the target as it is, even if
// that holds another $ref, so a circle of references cannot hang it. A reference that leads
// nowhere gives back node itself. The result refers into root or node, which must outlive its use.
const Json& resolve_schema_ref(const Json& root, const Json& node) {
  if (!node.is_object()) return node;
  const Json* ref = schema_member(node, "$ref");
  if (ref == nullptr || !ref->is_string()) return node;
  const std::string& text = ref->get_ref<const std::string&>();
  if (text.size() < 2 || !text.starts_with("#/")) return node;
  const Json* target = follow_schema_pointer(root, std::string_view(text).substr(1));
  return target != nullptr ? *target : node;
}

// An integer is also a number, but not the reverse: 3 fits both names, while 3.0 fits only
// "number", because the stored type decides and not the value.
bool json_type_matches(std::string_view name, const Json& value) {
  const std::string_view actual = value_type_name(value);
  return name == actual || (name == "number" && actual == "integer");
}

std::optional<std::string> validate_call_arguments(const Json& root, const Json& schema, const Json& value,
                                                   std::string_view path, std::uint32_t depth) {
  // Limits the recursion, which a schema that refers to itself would otherwise carry as deep as
  // the value goes. Beyond the limit a value is accepted without a look inside.
  if (depth > kMaxValidationDepth) return std::nullopt;
  const Json& node = resolve_schema_ref(root, schema);
  if (!node.is_object()) return std::nullopt;
  // An anyOf settles the result here, so keywords beside it in the same node are not read.
  if (const Json* any_of = schema_member(node, "anyOf"); any_of != nullptr && any_of->is_array()) {
    return validate_any_of(root, *any_of, value, path, depth);
  }
  // Type is checked first so that a wrong type is reported as such, and not as a value missing
  // from the enum.
  if (const Json* type = schema_member(node, "type")) {
    if (auto failure = validate_type(*type, value, path)) return failure;
  }
  if (const Json* members = schema_member(node, "enum"); members != nullptr && members->is_array()) {
    if (auto failure = validate_enum(*members, value, path)) return failure;
  }
  if (value.is_number()) return validate_number(node, value, path);
  if (value.is_string()) return validate_string(node, value, path);
  if (value.is_array()) return validate_array(root, node, value, path, depth);
  if (value.is_object()) return validate_object(root, node, value, path, depth);
  return std::nullopt;
}

}  // namespace nomvel::agentic::agent_protocol
