/*
 * Describes the JSON for per-site access and for remembered screenshot origins, and holds the rule
 * that accepts or refuses a change to a site's access. Rows say what is stored, changes say what
 * the person wants, and both response records share one template because their keys are the same.
 * The two kinds use separate types and keys: site access goes by site, screenshots by origin.
 */
#include "nomvel/ipc/work_sites.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work::sites {

NOMVEL_JSON_TYPE(WorkSiteRowV1) {
  using R = WorkSiteRowV1;
  static const auto& decl = json::record<R>(modules::kWorkSites, "WorkSiteRowV1")
                                .field("site", &R::site, json::required)
                                .field("name", &R::name, json::required)
                                .field("access", &R::access, json::required)
                                .field("sensitive", &R::sensitive, json::required)
                                .build();
  return decl;
}

// A null or absent access reads as no value, which asks for the stored answer to be cleared. The
// words are exact: "always" is read, "Always" is refused.
NOMVEL_JSON_TYPE(WorkSiteChangeV1) {
  using C = WorkSiteChangeV1;
  static const auto& decl = json::record<C>(modules::kWorkSites, "WorkSiteChangeV1")
                                .field("site", &C::site, json::required)
                                .field("access", &C::access, json::null_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkScreenshotSiteRowV1) {
  using R = WorkScreenshotSiteRowV1;
  static const auto& decl =
      json::record<R>(modules::kWorkSites, "WorkScreenshotSiteRowV1",
                      " A separately remembered screenshot origin; never account-entry authority.")
          .field("origin", &R::origin, json::required)
          .field("name", &R::name, json::required)
          .field("unconfirmed", &R::unconfirmed, json::required,
                 " A prior mutation was not confirmed; model-image permission remains closed.")
          .build();
  return decl;
}

// allow is a required yes or no, so there is no third, cleared state as there is for site access.
NOMVEL_JSON_TYPE(WorkScreenshotSiteChangeV1) {
  using C = WorkScreenshotSiteChangeV1;
  static const auto& decl = json::record<C>(modules::kWorkSites, "WorkScreenshotSiteChangeV1")
                                .field("origin", &C::origin, json::required)
                                .field("allow", &C::allow, json::required)
                                .build();
  return decl;
}

namespace {
// Both answers list the profile's rows of their kind under the same keys.
template <class R>
const json::TypeDecl& sites_response(std::string_view name) {
  // Any type used for R must have all four members, or the instantiation does not compile. The
  // helper holds no static itself; its two callers do, so the chain runs once for each type.
  return json::record<R>(modules::kWorkSites, name)
      .field("version", &R::version, json::required)
      .field("profile", &R::profile, json::required)
      .field("sites", &R::sites, json::required)
      .field("error", &R::error, json::null_when_none)
      .build();
}
}  // namespace

NOMVEL_JSON_TYPE(WorkScreenshotSitesResponseV1) {
  static const auto& decl = sites_response<WorkScreenshotSitesResponseV1>("WorkScreenshotSitesResponseV1");
  return decl;
}

NOMVEL_JSON_TYPE(WorkSiteAccessResponseV1) {
  static const auto& decl = sites_response<WorkSiteAccessResponseV1>("WorkSiteAccessResponseV1");
  return decl;
}

// Checks a change against the row it is meant for. For a sensitive row, Ask, Never and clearing
// pass, and only Always is refused.
std::expected<void, WorkFailureV1> site_change_rule(const WorkSiteRowV1& row, const WorkSiteChangeV1& change) {
  // Guards against pairing a change with another site's row, whose sensitive flag would then
  // decide wrongly.
  if (change.site != row.site) return std::unexpected(WorkFailureV1::Invalid);
  // An empty access compares unequal to Always, so clearing needs no case of its own.
  if (row.sensitive && change.access == WorkSiteAccessV1::Always) return std::unexpected(WorkFailureV1::Invalid);
  return {};
}

}  // namespace nomvel::ipc::work::sites
