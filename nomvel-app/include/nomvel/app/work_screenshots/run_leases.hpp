#pragma once
// A Work run's screenshot leases, one per site: each rests on the preference ticket and the site ticket it was opened
// with, and closes at its next check once either lapses. A closed lease stays, so its site answers refused for the
// rest of the run.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_screenshots/access_switch.hpp"
#include "nomvel/app/work_screenshots/site_permissions.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app::work_screenshots {

inline constexpr std::uint8_t kLeaseUndecided = 0;
inline constexpr std::uint8_t kLeaseAsking = 1;
inline constexpr std::uint8_t kLeaseGranted = 2;
inline constexpr std::uint8_t kLeaseClosed = 3;
inline constexpr std::uint8_t kNoLease = 4;
inline constexpr std::size_t kMaxRunScreenshotLeases = 16;

struct ScreenshotLeaseFlags {
  std::optional<core::Ulid> question;
  SiteTicket site_ticket;
  bool taken = false;
  bool always = false;
  std::uint8_t state = kLeaseUndecided;
};

struct ScreenshotLease {
  ScreenshotLease(std::shared_ptr<const SwitchTicket> preference_ticket, core::ids::ProfileId profile, core::Ulid page,
                  std::string site)
      : preference_ticket(std::move(preference_ticket)), profile(profile), page(page), site(std::move(site)) {}

  std::shared_ptr<const SwitchTicket> preference_ticket;
  core::ids::ProfileId profile;
  core::Ulid page;
  std::string site;
  base::PoisonableLock<ScreenshotLeaseFlags> flags;
};

struct RunScreenshotRecord {
  RunScreenshotRecord(core::ids::ProfileId profile, std::shared_ptr<AccessSwitch> preference)
      : profile(profile), preference(std::move(preference)) {}

  core::ids::ProfileId profile;
  std::shared_ptr<AccessSwitch> preference;
  base::PoisonableLock<std::map<std::string, std::shared_ptr<ScreenshotLease>, std::less<>>> leases;
  base::PoisonableLock<std::vector<std::string>> remembered_sites;
};

// A lease with `always` also holds through the change of its own site that its answer began, while that change is
// under way or once confirmed; a later change, or that change let go unconfirmed, closes it like any other.
bool lease_site_ticket_holds(const ScreenshotLeaseFlags& lease);
std::uint8_t refresh_screenshot_lease(ScreenshotLease& lease);
std::optional<std::pair<std::shared_ptr<const SwitchTicket>, SiteTicket>> granted_lease_tickets(
    RunScreenshotRecord& record, std::string_view site);
std::uint8_t screenshot_lease_state(RunScreenshotRecord& record, std::string_view site);
bool set_lease_question(ScreenshotLease& lease, core::Ulid question);
void clear_lease_question(ScreenshotLease& lease);
std::optional<core::Ulid> lease_question(ScreenshotLease& lease);
void close_screenshot_lease(ScreenshotLease& lease);
void close_page_leases(RunScreenshotRecord& record, core::Ulid page);
std::shared_ptr<ScreenshotLease> take_screenshot_lease(RunScreenshotRecord& record, std::uint8_t state,
                                                       const std::vector<core::Ulid>& pages);
std::vector<std::shared_ptr<ScreenshotLease>> leases_with_question(RunScreenshotRecord& record,
                                                                   const std::vector<core::Ulid>& pages);

}  // namespace nomvel::app::work_screenshots
