#pragma once
// The two per-site lists of Work kept in a profile database's `settings` table: how Work may act on each site
// ("work.site_access") and on which origins it may take screenshots ("work.screenshot_access"). Each operation reads
// the list, checks it, applies at most one change and answers the list as it then stands, inside its own
// transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/sites.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

// A site and its new standing answer; none removes the site's entry.
struct WorkSiteAccessChange {
  std::string site;
  std::optional<core::work::WorkSiteAccessV1> access;
};

// An origin and whether screenshots are allowed there; false removes it.
struct WorkScreenshotAccessChange {
  std::string origin;
  bool allowed = false;
};

// Without a change nothing is written. A stored list that fails its checks refuses every read and every change
// (Invalid) until something else overwrites it; it is never repaired. A new site or origin that fails its check is
// Invalid, a 513th entry Capacity, and a failed statement or commit StorageFailure, with nothing written. A stored
// value over 262,144 bytes is not read at all and counts as a list that fails its checks.
std::expected<std::vector<core::work::WorkSiteEntryV1>, WorkStoreRefusal> work_site_access_setting(
    Connection& connection, const std::optional<WorkSiteAccessChange>& change);
// As above, except that a stored value over 262,144 bytes counts as an empty list.
std::expected<std::vector<core::work::WorkScreenshotSiteV1>, WorkStoreRefusal> work_screenshot_access_setting(
    Connection& connection, const std::optional<WorkScreenshotAccessChange>& change);

}  // namespace nomvel::store
