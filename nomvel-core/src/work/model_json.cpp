// The records of the model module: what a model supports and how hard it reasons, the wire it speaks, the
// reference a step names, the providers, and the catalogue's roles, prices and entries.

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/core/work/model_vocab.hpp"
#include "nomvel/core/work/providers.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::model {

namespace {

using json::null_when_none;
using json::omit_when_none;
using json::required;
}  // namespace

NOMVEL_JSON_TYPE(WorkModelSupports) {
  using S = WorkModelSupports;
  static const auto& decl = json::record<S>(modules::kWorkModel, "WorkModelSupports")
                                .field("tools", &S::tools, json::required)
                                .field("vision", &S::vision, json::required)
                                .field("prompt_cache", &S::prompt_cache, json::required)
                                .field("reasoning", &S::reasoning, json::required)
                                .field("native_search", &S::native_search, json::required)
                                // Newer catalogues may name capabilities this build does not know.
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkModelReasoning) {
  using R = WorkModelReasoning;
  static const auto& decl = json::enumeration<R>(modules::kWorkModel, "WorkModelReasoning")
                                .rename_all(json::Rename::SnakeCase)
                                .value(R::Low, "Low")
                                .value(R::Medium, "Medium")
                                .value(R::High, "High")
                                // The snake-case rule would give "x_high"; the providers spell it "xhigh".
                                .value(R::XHigh, "XHigh", {}, {.json_name = "xhigh"})
                                .value(R::Max, "Max")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkModelWire) {
  using W = WorkModelWire;
  static const auto& decl = json::enumeration<W>(modules::kWorkModel, "WorkModelWire", " The wire family a model speaks.")
                                .rename_all(json::Rename::SnakeCase)
                                .value(W::OpenAiResponses, "OpenAiResponses")
                                .value(W::AnthropicMessages, "AnthropicMessages")
                                .value(W::Gemini, "Gemini")
                                .value(W::ChatCompletions, "ChatCompletions")
                                .build();
  return decl;
}

// A model route passes over keys it does not know, so that a route written by a later build still names its model
// here; its three fields stay required.
NOMVEL_JSON_TYPE(WorkModelRef) {
  static const auto& decl = json::record<WorkModelRef>(modules::kWorkModel, "WorkModelRef")
                                .field("provider", &WorkModelRef::provider, json::required)
                                .field("wire", &WorkModelRef::wire, json::required)
                                .field("model", &WorkModelRef::model, json::required,
                                       " The provider's model id, sent to the provider unchanged.")
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkModelProvider) {
  using P = WorkModelProvider;
  static const auto& decl =
      json::enumeration<P>(modules::kWorkModel, "WorkModelProvider")
          .rename_all(json::Rename::SnakeCase)
          .value(P::OpenAi, "OpenAi")
          .value(P::Anthropic, "Anthropic")
          .value(P::Google, "Google")
          .value(P::DeepSeek, "DeepSeek")
          .value(P::OpenRouter, "OpenRouter")
          // The snake-case rule would give "x_ai"; the provider's own spelling is read and written instead.
          .value(P::XAi, "XAi", {}, {.json_name = "xai"})
          .value(P::Mistral, "Mistral")
          .value(P::Groq, "Groq")
          .value(P::Cerebras, "Cerebras")
          .value(P::Compatible, "Compatible", " Any OpenAI-compatible chat endpoint the person configured.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkModelRole) {
  using R = WorkModelRole;
  static const auto& decl = json::enumeration<R>(modules::kWorkModel, "WorkModelRole")
                                .rename_all(json::Rename::SnakeCase)
                                .value(R::Lead, "Lead")
                                .value(R::Page, "Page")
                                .value(R::Light, "Light")
                                .value(R::Decision, "Decision")
                                .build();
  return decl;
}

// The prices are held as 64-bit values; the contract states each as u32, and the JSON is the plain number either way.
NOMVEL_JSON_TYPE(WorkModelPrice) {
  using P = WorkModelPrice;
  const json::TypeRef u32 = json::TypeRef::primitive("u32");
  static const auto& decl =
      json::record<P>(modules::kWorkModel, "WorkModelPrice", " Per million tokens, in millionths of a US dollar.")
          .field("input", &P::input, required)
          .type_override(u32)
          .field("cached_input", &P::cached_input, required)
          .type_override(u32)
          .field("output", &P::output, required)
          .type_override(u32)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkModelEntry) {
  using E = WorkModelEntry;
  static const auto& decl = json::record<E>(modules::kWorkModel, "WorkModelEntry")
                                .field("id", &E::id, required, " The entry's stable catalogue id.")
                                .field("model", &E::model, required)
                                .field("display_name", &E::display_name, required)
                                .field("roles", &E::roles, required)
                                .field("recommended", &E::recommended, required)
                                .field("context_window", &E::context_window, required)
                                .field("max_output", &E::max_output, required)
                                .field("supports", &E::supports, required)
                                .field("price", &E::price, omit_when_none)
                                .build();
  return decl;
}

}  // namespace nomvel::core::work::model
