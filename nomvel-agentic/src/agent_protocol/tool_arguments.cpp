/*
 * Declares how the arguments of the browser tools stand in JSON, one declaration for each wire
 * type. Each declaration is built on first use into a function-local static, and later calls
 * return that same one. These declarations settle names, types and presence only; ranges and
 * references are checked afterwards, when tool_calls.cpp turns a wire value into a typed call.
 */
#include "nomvel/agentic/agent_protocol/tool_arguments.hpp"

#include <string_view>

#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

constexpr std::string_view kArguments = "nomvel_agentic::agent_protocol";
using json::omit_when_none;
using json::required;

// A list whose elements are kept as the JSON texts they stood as, each checked for its syntax and nesting only.
struct ArgumentElementTextsCodec {
  // Clears out before anything can fail, so nothing from an earlier read survives, but a failure
  // midway leaves the elements gathered so far. A caller must go by the result and not by the
  // list.
  static bool read(json::Reader& r, std::vector<std::string>& out) {
    out.clear();
    if (!r.begin_array("a sequence")) return false;
    for (bool first = true;; first = false) {
      const auto step = r.next_element(first);
      if (step == json::Reader::Step::End) break;
      if (step == json::Reader::Step::Fail) return false;
      // The offset is taken after the whitespace, so that the kept text starts at the value
      // itself: [ {"a":1}, 2] gives {"a":1} and 2.
      r.skip_whitespace();
      const std::size_t start = r.offset();
      if (!r.skip_value()) return false;
      out.emplace_back(r.text().substr(start, r.offset() - start));
    }
    r.leave();
    return true;
  }
  static void write(json::Writer& w, const std::vector<std::string>& in) {
    w.begin_array();
    // Goes out as raw JSON and not as a string, so a kept {"a":1} is an object again and is not
    // quoted. Whatever fills the list must therefore hold valid JSON texts.
    for (const auto& element : in) w.raw(element);
    w.end_array();
  }
  // Describes the C++ side, a list of strings, although an element in the JSON may be of another
  // type.
  static json::TypeRef describe(json::Registry& reg) { return reg.list_of(json::TypeRef::string()); }
};

}  // namespace

NOMVEL_JSON_TYPE(NavigateWire) {
  static const auto& decl =
      json::record<NavigateWire>(kArguments, "NavigateWire").field("url", &NavigateWire::url, required).build();
  return decl;
}

NOMVEL_JSON_TYPE(LocateWire) {
  static const auto& decl = json::record<LocateWire>(kArguments, "LocateWire")
                                .field("semantic_query", &LocateWire::semantic_query, required)
                                .field("scope", &LocateWire::scope, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ExtractWire) {
  // A schema_id of 0 can be read here; typed_call refuses it later.
  static const auto& decl = json::record<ExtractWire>(kArguments, "ExtractWire")
                                .field("scope", &ExtractWire::scope, omit_when_none)
                                .field("schema_id", &ExtractWire::schema_id, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ScopeArgumentsWire) {
  static const auto& decl = json::record<ScopeArgumentsWire>(kArguments, "ScopeArgumentsWire")
                                .field("scope", &ScopeArgumentsWire::scope, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ActWire) {
  static const auto& decl =
      json::record<ActWire>(kArguments, "ActWire").field("actions", &ActWire::actions, required).build();
  return decl;
}

NOMVEL_JSON_TYPE(FieldWire) {
  static const auto& decl = json::record<FieldWire>(kArguments, "FieldWire")
                                .field("target", &FieldWire::target, required)
                                .field("value", &FieldWire::value, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(FillFormWire) {
  // The codec leaves each form field as text, so an element that does not fit FieldWire does not
  // fail the reading of the whole form.
  static const auto& decl =
      json::record<FillFormWire>(kArguments, "FillFormWire")
          .codec_field<ArgumentElementTextsCodec>("fields", &FillFormWire::fields, required)
          .field("submit", &FillFormWire::submit, omit_when_none)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WaitArgumentsWire) {
  // Takes timeout_millis as it comes; typed_call holds it to 1 through kMaxWaitTimeoutMillis.
  static const auto& decl = json::record<WaitArgumentsWire>(kArguments, "WaitArgumentsWire")
                                .field("condition", &WaitArgumentsWire::condition, required)
                                .field("timeout_millis", &WaitArgumentsWire::timeout_millis, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(HumanReason) {
  using E = HumanReason;
  // The names below are given in C++ spelling and renamed together, so SignIn stands in the JSON
  // as sign_in.
  static const auto& decl = json::enumeration<E>(kArguments, "HumanReason")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::SignIn, "SignIn")
                                .value(E::Permission, "Permission")
                                .value(E::UnsupportedInteraction, "UnsupportedInteraction")
                                .value(E::Verification, "Verification")
                                .value(E::UserDecision, "UserDecision")
                                .value(E::SensitiveEffect, "SensitiveEffect")
                                .value(E::HumanChallenge, "HumanChallenge")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(HumanWire) {
  static const auto& decl =
      json::record<HumanWire>(kArguments, "HumanWire").field("reason", &HumanWire::reason, required).build();
  return decl;
}

NOMVEL_JSON_TYPE(EmptyArgumentsWire) {
  static const auto& decl = json::record<EmptyArgumentsWire>(kArguments, "EmptyArgumentsWire").build();
  return decl;
}

}  // namespace nomvel::agentic::agent_protocol
