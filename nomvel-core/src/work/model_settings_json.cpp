/*
 * Declares how the model settings, their readiness, the local servers and the provider states
 * appear as JSON. Each declaration is built on the first call and kept in a function-local static,
 * so later calls return the same one. The policy beside a field settles its absence:
 * null_when_none keeps the key and writes null, omit_when_none drops the key, and
 * default_when_missing lets a reader do without it. Key strings and value names are the contract
 * that stored or sent JSON depends on, so renaming one changes the format.
 */
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/core/work/providers.hpp"

#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::model {

namespace {

using json::null_when_none;
using json::omit_when_none;
using json::required;
}  // namespace

// A role without a model stays visible as null instead of losing its key. The record covers lead,
// page and light; the Decision role of WorkModelRole has no key here.
NOMVEL_JSON_TYPE(WorkModelRolesV1) {
  using R = WorkModelRolesV1;
  static const auto& decl = json::record<R>(modules::kDesktopWorkModels, "WorkModelRolesV1")
                                .field("lead", &R::lead, null_when_none)
                                .field("page", &R::page, null_when_none)
                                .field("light", &R::light, null_when_none)
                                .build();
  return decl;
}

// Both keys are required, so a model that takes no effort cannot be expressed by leaving out its
// levels.
NOMVEL_JSON_TYPE(WorkModelEffortsV1) {
  using E = WorkModelEffortsV1;
  static const auto& decl = json::record<E>(modules::kDesktopWorkModels, "WorkModelEffortsV1")
                                .field("id", &E::id, required)
                                .field("levels", &E::levels, required)
                                .build();
  return decl;
}

// chosen and effective have the same roles in view but may differ, so a reader must not take one
// for the other. The keys efforts and effort differ by one letter: the first lists what entries
// accept, the second is the lead's present level. Without a fault the key is still written, as
// null.
NOMVEL_JSON_TYPE(WorkModelsV1) {
  using M = WorkModelsV1;
  static const auto& decl =
      json::record<M>(modules::kDesktopWorkModels, "WorkModelsV1")
          .field("version", &M::version, required)
          .field("profile", &M::profile, required)
          .field("entries", &M::entries, required)
          .field("chosen", &M::chosen, required, " What the person chose per role.")
          .field("effective", &M::effective, required, " What each role runs with now; null when no provider is usable.")
          .field("providers", &M::providers, required)
          .field("fault", &M::fault, null_when_none)
          .field("efforts", &M::efforts, required, " Entries that take an effort; the rest take none.")
          .field("effort", &M::effort, null_when_none, " The effort the lead runs at now; null when its model takes none.")
          .build();
  return decl;
}

// The snake-case rule splits before each inner capital, so OpenAi becomes "open_ai" here. No
// json_name overrides it, unlike the values whose provider spelling departs from the rule.
NOMVEL_JSON_TYPE(WorkSearchReadyV1) {
  using S = WorkSearchReadyV1;
  static const auto& decl =
      json::enumeration<S>(modules::kDesktopWorkModels, "WorkSearchReadyV1",
                           " How a run would search the web with the models chosen now.")
          .rename_all(json::Rename::SnakeCase)
          .value(S::Browser, "Browser")
          .value(S::Native, "Native", " A chosen model's own provider search.")
          .value(S::OpenAi, "OpenAi", " The fixed public search with the person's OpenAI key.")
          .value(S::Unavailable, "Unavailable")
          .build();
  return decl;
}

// JSON without missing_roles or search is still readable and gets their defaults, whereas a
// missing ready, version or profile is an error.
NOMVEL_JSON_TYPE(WorkModelsReadyV1) {
  using R = WorkModelsReadyV1;
  static const auto& decl =
      json::record<R>(modules::kDesktopWorkModels, "WorkModelsReadyV1",
                      " A narrow readiness contract for the Work composer. Only a missing lead blocks.")
          .field("version", &R::version, required)
          .field("profile", &R::profile, required)
          .field("ready", &R::ready, required)
          .field("missing_roles", &R::missing_roles, json::default_when_missing)
          .field("search", &R::search, json::default_when_missing)
          .field("fault", &R::fault, null_when_none)
          .build();
  return decl;
}

// LmStudio is written as "lm_studio" and Ollama as "ollama".
NOMVEL_JSON_TYPE(WorkLocalServerKindV1) {
  using K = WorkLocalServerKindV1;
  static const auto& decl = json::enumeration<K>(modules::kDesktopWorkModels, "WorkLocalServerKindV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(K::Ollama, "Ollama")
                                .value(K::LmStudio, "LmStudio")
                                .build();
  return decl;
}

// All three keys are required, so a server without models has to carry an empty list.
NOMVEL_JSON_TYPE(WorkLocalServerV1) {
  using L = WorkLocalServerV1;
  static const auto& decl =
      json::record<L>(modules::kDesktopWorkModels, "WorkLocalServerV1", " A model server found running on this computer.")
          .field("kind", &L::kind, required)
          .field("base", &L::base, required)
          .field("models", &L::models, required)
          .build();
  return decl;
}

// entries is required beside a fault as well: a listing that failed still has to supply the key,
// if only with an empty list.
NOMVEL_JSON_TYPE(WorkMoreModelsV1) {
  using M = WorkMoreModelsV1;
  static const auto& decl = json::record<M>(modules::kDesktopWorkModels, "WorkMoreModelsV1")
                                .field("provider", &M::provider, required)
                                .field("entries", &M::entries, required)
                                // Written as null after a listing that succeeded.
                                .field("fault", &M::fault, null_when_none)
                                .build();
  return decl;
}

// Set and Valid are separate values, so a reader has to handle four states and cannot reduce the
// key to present or absent.
NOMVEL_JSON_TYPE(WorkKeyStateV1) {
  using K = WorkKeyStateV1;
  static const auto& decl = json::enumeration<K>(modules::kDesktopWorkModels, "WorkKeyStateV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(K::Missing, "Missing")
                                .value(K::Set, "Set")
                                .value(K::Valid, "Valid")
                                .value(K::Invalid, "Invalid")
                                .build();
  return decl;
}

// Keychain and KeychainWaiting are kept apart because the first is a refusal, while the second can
// still end well once the person answers. The latter is written as "keychain_waiting".
NOMVEL_JSON_TYPE(WorkModelsFaultV1) {
  using F = WorkModelsFaultV1;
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

// Here a missing fault drops its key, while WorkModelsV1 and WorkMoreModelsV1 write null for
// theirs; a reader shared between them must accept both forms. base is required for every provider
// status, not only for a compatible endpoint.
NOMVEL_JSON_TYPE(WorkProviderStatusV1) {
  using S = WorkProviderStatusV1;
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
