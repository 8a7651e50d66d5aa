#pragma once
// The site records of Work (module "nomvel_ipc::work::sites"): the person's standing answer per site on whether
// Work may use their session there, and the origins whose screenshots may be sent to a model. Remembering a
// screenshot origin never gives authority to enter an account.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/sites.hpp"
#include "nomvel/ipc/work_failure.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work::sites {

using ::nomvel::core::work::WorkSiteAccessV1;

// One site as Settings lists it. A sensitive site (a bank, a password manager, a health or tax portal) never takes
// the answer "always".
struct WorkSiteRowV1 {
  // The registrable domain.
  std::string site;
  // The service's everyday name.
  std::string name;
  WorkSiteAccessV1 access = WorkSiteAccessV1::Ask;
  bool sensitive = false;
  friend bool operator==(const WorkSiteRowV1&, const WorkSiteRowV1&) = default;
};

// Sets one site's standing answer; none clears it.
struct WorkSiteChangeV1 {
  std::string site;
  std::optional<WorkSiteAccessV1> access;
  friend bool operator==(const WorkSiteChangeV1&, const WorkSiteChangeV1&) = default;
};

struct WorkScreenshotSiteRowV1 {
  std::string origin;
  std::string name;
  // The last change was not confirmed: images of this origin still go to no model.
  bool unconfirmed = false;
  friend bool operator==(const WorkScreenshotSiteRowV1&, const WorkScreenshotSiteRowV1&) = default;
};

// True allows the origin's screenshots; false withdraws that.
struct WorkScreenshotSiteChangeV1 {
  std::string origin;
  bool allow = false;
  friend bool operator==(const WorkScreenshotSiteChangeV1&, const WorkScreenshotSiteChangeV1&) = default;
};

struct WorkScreenshotSitesResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  std::vector<WorkScreenshotSiteRowV1> sites;
  std::optional<WorkFailureV1> error;
  friend bool operator==(const WorkScreenshotSitesResponseV1&, const WorkScreenshotSitesResponseV1&) = default;
};

struct WorkSiteAccessResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  std::vector<WorkSiteRowV1> sites;
  std::optional<WorkFailureV1> error;
  friend bool operator==(const WorkSiteAccessResponseV1&, const WorkSiteAccessResponseV1&) = default;
};

NOMVEL_JSON_TYPE(WorkSiteRowV1);
NOMVEL_JSON_TYPE(WorkSiteChangeV1);
NOMVEL_JSON_TYPE(WorkScreenshotSiteRowV1);
NOMVEL_JSON_TYPE(WorkScreenshotSiteChangeV1);
NOMVEL_JSON_TYPE(WorkScreenshotSitesResponseV1);
NOMVEL_JSON_TYPE(WorkSiteAccessResponseV1);

// Whether the change may apply to the listed row of its site: "always" for a sensitive row, and a change naming
// another site than the row's, are Invalid. Clearing and the other answers pass.
std::expected<void, WorkFailureV1> site_change_rule(const WorkSiteRowV1& row, const WorkSiteChangeV1& change);

}  // namespace nomvel::ipc::work::sites
