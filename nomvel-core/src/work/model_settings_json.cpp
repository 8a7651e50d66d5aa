#include "nomvel/core/work/model_settings.hpp"

#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::model {

namespace {

using json::null_when_none;
using json::omit_when_none;
using json::required;
}  // namespace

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

NOMVEL_JSON_TYPE(WorkModelPrice) {
  using P = WorkModelPrice;
  static const auto& decl = json::record<P>(modules::kWorkModel, "WorkModelPrice")
                                .field("input", &P::input, required)
                                .field("cached_input", &P::cached_input, required)
                                .field("output", &P::output, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkModelEntry) {
  using E = WorkModelEntry;
  static const auto& decl = json::record<E>(modules::kWorkModel, "WorkModelEntry")
                                .field("id", &E::id, required)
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

NOMVEL_JSON_TYPE(WorkModelRolesV1) {
  using R = WorkModelRolesV1;
  static const auto& decl = json::record<R>(modules::kDesktopWorkModels, "WorkModelRolesV1")
                                .field("lead", &R::lead, null_when_none)
                                .field("page", &R::page, null_when_none)
                                .field("light", &R::light, null_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkModelEffortsV1) {
  using E = WorkModelEffortsV1;
  static const auto& decl = json::record<E>(modules::kDesktopWorkModels, "WorkModelEffortsV1")
                                .field("id", &E::id, required)
                                .field("levels", &E::levels, required)
                                .build();
  return decl;
}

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

}  // namespace nomvel::core::work::model
