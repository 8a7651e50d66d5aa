/*
 * Declares the JSON names of the model providers, the key states and the faults, and the status
 * record that joins a provider to its key, its last fault and its base address.
 */
#include "nomvel/core/work/providers.hpp"

#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::model {

namespace {
}  // namespace

NOMVEL_JSON_TYPE(WorkModelProvider) {
  using P = WorkModelProvider;
  // The strings passed here, not the C++ enumerators, decide the wire names: "DeepSeek" becomes
  // "deep_seek". Renaming an enumerator is harmless to existing JSON, while changing its string is
  // not. An explicit json_name replaces the derived name.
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

NOMVEL_JSON_TYPE(WorkKeyStateV1) {
  using K = WorkKeyStateV1;
  // The key state is declared under the desktop models module, as are the fault and the status
  // record, whereas the provider enumeration belongs to the work model module.
  static const auto& decl = json::enumeration<K>(modules::kDesktopWorkModels, "WorkKeyStateV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(K::Missing, "Missing")
                                .value(K::Set, "Set")
                                .value(K::Valid, "Valid")
                                .value(K::Invalid, "Invalid")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkModelsFaultV1) {
  using F = WorkModelsFaultV1;
  // Keychain and KeychainWaiting are separate values, so a refusal can be told from a prompt that
  // is still open; the second is written as "keychain_waiting".
  static const auto& decl =
      json::enumeration<F>(modules::kDesktopWorkModels, "WorkModelsFaultV1")
          .rename_all(json::Rename::SnakeCase)
          .value(F::KeyRefused, "KeyRefused", " The provider refused the key.")
          .value(F::Unreachable, "Unreachable", " The provider could not be reached.")
          .value(F::Billing, "Billing")
          .value(F::RateLimited, "RateLimited")
          .value(F::ProviderDown, "ProviderDown")
          .value(F::Request, "Request")
          .value(F::Keychain, "Keychain", " The Keychain refused.")
          .value(F::KeychainWaiting, "KeychainWaiting", " The Keychain is waiting for the person to answer its prompt.")
          .value(F::Invalid, "Invalid", " The request was malformed (an unknown model, a bad address).")
          .value(F::Unavailable, "Unavailable", " Models are unavailable in this build or profile.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkProviderStatusV1) {
  using S = WorkProviderStatusV1;
  // The fault is left out of the JSON when there is none, so its absence means that no fault is
  // reported. The base is required for every provider, including those that are not a configured
  // compatible endpoint.
  static const auto& decl =
      json::record<S>(modules::kDesktopWorkModels, "WorkProviderStatusV1")
          .field("provider", &S::provider, json::required)
          .field("key", &S::key, json::required)
          .field("fault", &S::fault, json::omit_when_none, " Why the last action did not do what was asked")
          .field("base", &S::base, json::required, " The OpenAI-compatible endpoint's base URL.")
          .build();
  return decl;
}

}  // namespace nomvel::core::work::model
