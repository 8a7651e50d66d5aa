/*
 * Declares the JSON shapes of answers about data export, browser import and avatar picking. The
 * shapes do not depend on one another; each is built on first use and registered under the module
 * path of its own feature. Outcomes without data are plain enum strings, while the avatar answer
 * is a tagged union because one of its outcomes carries a token.
 */
#include "nomvel/ipc/desktop_answers.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::desktop {

namespace data_export {
// The optional third argument of value is description text and does not affect the wire string.
// Cancelled is an outcome of its own, "cancelled", so a reader can tell it from "failed".
NOMVEL_JSON_TYPE(ExportOutcomeView) {
  using E = ExportOutcomeView;
  static const auto& decl = json::enumeration<E>(modules::kDesktopDataExport, "ExportOutcomeView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Saved, "Saved")
                                .value(E::Cancelled, "Cancelled", " The person closed the save dialog.")
                                .value(E::Private, "Private", " A private window keeps no bookmarks or history.")
                                .value(E::Failed, "Failed")
                                .build();
  return decl;
}
}  // namespace data_export

namespace browser_import {
NOMVEL_JSON_TYPE(ImportProfileView) {
  using T = ImportProfileView;
  static const auto& decl = json::record<T>(modules::kDesktopBrowserImport, "ImportProfileView")
                                .field("id", &T::id, json::required)
                                .field("name", &T::name, json::required)
                                .build();
  return decl;
}

// Every key is required, so a source with no profiles must still send profiles, and
// needs_permission is spelled out even when false.
NOMVEL_JSON_TYPE(ImportSourceView) {
  using T = ImportSourceView;
  static const auto& decl = json::record<T>(modules::kDesktopBrowserImport, "ImportSourceView")
                                .field("id", &T::id, json::required)
                                .field("browser", &T::browser, json::required)
                                .field("name", &T::name, json::required)
                                .field("profiles", &T::profiles, json::required)
                                .field("kinds", &T::kinds, json::required)
                                .field("needs_permission", &T::needs_permission, json::required)
                                .build();
  return decl;
}
}  // namespace browser_import

namespace profiles::avatar_pick {
// Only Picked carries data, as {"kind":"picked","token":...}. The other three outcomes consist of
// their kind alone, so a reader must check kind before it looks for token.
NOMVEL_JSON_TYPE(ProfileAvatarPickV1) {
  using json::fields;
  static const auto& decl =
      json::tagged_union<ProfileAvatarPickV1>(modules::kDesktopProfiles, "ProfileAvatarPickV1", {},
                                              json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Picked>("Picked", {}, fields<Picked>().field("token", &Picked::token, json::required))
          .unit<Cancelled>("Cancelled")
          .unit<Unsupported>("Unsupported")
          .unit<Unavailable>("Unavailable")
          .build();
  return decl;
}
}  // namespace profiles::avatar_pick

}  // namespace nomvel::ipc::desktop
