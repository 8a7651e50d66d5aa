/*
 * Tracks in a run's record which sites may be captured, as one lease per site with a state such as
 * undecided, asking, granted or closed. A lease rests on a preference ticket and a site ticket,
 * and refresh_screenshot_lease closes it once either no longer holds. take_screenshot_lease hands
 * a lease to a single taker, after which set_lease_question can attach the question. Nested with
 * calls go from the lease map to a lease's flags and on to the site entry or switch; keep that
 * order, or two threads can block each other.
 */
#include "nomvel/app/work_screenshots/run_leases.hpp"

#include <algorithm>

namespace nomvel::app::work_screenshots {

namespace {

bool run_lease_page_listed(const std::vector<core::Ulid>& pages, core::Ulid page) {
  return std::find(pages.begin(), pages.end(), page) != pages.end();
}

bool run_lease_preference_current(const ScreenshotLease& lease) {
  return lease.preference_ticket && run_if_current(*lease.preference_ticket, [] {});
}

}  // namespace

bool lease_site_ticket_holds(const ScreenshotLeaseFlags& lease) {
  const auto& ticket = lease.site_ticket;
  if (!ticket.entry) return false;
  return ticket.entry->flags
      .with([&](const ScreenshotSiteFlags& flags) {
        // With ticket 4, a site at rest in generation 4 holds for every lease. Generation 5 holds
        // only with always set, and only while that change runs or once it is confirmed. If it was
        // released unconfirmed, or the generation has reached 6, the ticket no longer holds.
        if (site_ticket_is_current(flags, ticket.generation)) return true;
        // The change the "Always allow" answer began: one past the ticket, still running or confirmed.
        return lease.always && flags.generation == ticket.generation + 1 && (flags.changing || !flags.unconfirmed);
      })
      .value_or(false);
}

std::uint8_t refresh_screenshot_lease(ScreenshotLease& lease) {
  return lease.flags
      .with([&](ScreenshotLeaseFlags& flags) {
        // This writes no state but kLeaseClosed, so a refresh can close a lease but not reopen
        // one.
        if (!run_lease_preference_current(lease) || !lease_site_ticket_holds(flags)) flags.state = kLeaseClosed;
        return flags.state;
      })
      .value_or(kLeaseClosed);
}

std::optional<std::pair<std::shared_ptr<const SwitchTicket>, SiteTicket>> granted_lease_tickets(
    RunScreenshotRecord& record, std::string_view site) {
  const auto found = record.leases.with([&](const auto& leases) -> std::shared_ptr<ScreenshotLease> {
    const auto at = leases.find(site);
    return at == leases.end() ? nullptr : at->second;
  });
  if (!found || !*found) return std::nullopt;
  auto& lease = **found;
  // Refreshed before the tickets are copied out. They can still go stale afterwards, so whoever
  // uses the pair must test them again at that moment.
  if (refresh_screenshot_lease(lease) != kLeaseGranted) return std::nullopt;
  const auto ticket = lease.flags.with([](const ScreenshotLeaseFlags& flags) { return flags.site_ticket; });
  if (!ticket) return std::nullopt;
  return std::pair(lease.preference_ticket, *ticket);
}

std::uint8_t screenshot_lease_state(RunScreenshotRecord& record, std::string_view site) {
  return record.leases
      .with([&](const auto& leases) {
        const auto at = leases.find(site);
        // Asking for the state also refreshes it, so this lookup can itself close the lease.
        return at == leases.end() ? kNoLease : refresh_screenshot_lease(*at->second);
      })
      .value_or(kNoLease);
}

bool set_lease_question(ScreenshotLease& lease, core::Ulid question) {
  return lease.flags
      .with([&](ScreenshotLeaseFlags& flags) {
        // take_screenshot_lease must have set taken first. A second question is refused until
        // clear_lease_question has run.
        if (flags.state != kLeaseAsking || !flags.taken || flags.question) return false;
        flags.question = question;
        return true;
      })
      .value_or(false);
}

void clear_lease_question(ScreenshotLease& lease) {
  (void)lease.flags.with([](ScreenshotLeaseFlags& flags) { flags.question.reset(); });
}

std::optional<core::Ulid> lease_question(ScreenshotLease& lease) {
  return lease.flags.with([](const ScreenshotLeaseFlags& flags) { return flags.question; }).value_or(std::nullopt);
}

void close_screenshot_lease(ScreenshotLease& lease) {
  (void)lease.flags.with([](ScreenshotLeaseFlags& flags) { flags.state = kLeaseClosed; });
}

void close_page_leases(RunScreenshotRecord& record, core::Ulid page) {
  (void)record.leases.with([&](const auto& leases) {
    for (const auto& [site, lease] : leases) {
      if (lease->page != page) continue;
      (void)lease->flags.with([](ScreenshotLeaseFlags& flags) {
        // Granted leases stay granted; only those still waiting for a decision are closed.
        if (flags.state == kLeaseUndecided || flags.state == kLeaseAsking) flags.state = kLeaseClosed;
      });
    }
  });
}

std::shared_ptr<ScreenshotLease> take_screenshot_lease(RunScreenshotRecord& record, std::uint8_t state,
                                                       const std::vector<core::Ulid>& pages) {
  return record.leases
      .with([&](const auto& leases) -> std::shared_ptr<ScreenshotLease> {
        for (const auto& [site, lease] : leases) {
          if (!run_lease_page_listed(pages, lease->page)) continue;
          const auto took = lease->flags.with([&](ScreenshotLeaseFlags& flags) {
            // Tested and set in one with call, so two callers cannot both take the lease. The
            // stored state is used without a refresh, so a lease whose tickets have gone stale can
            // still be taken.
            if (flags.state != state || flags.taken) return false;
            flags.taken = true;
            return true;
          });
          // A broken lease ends the search: the ones after it are not to be taken past it out of order.
          if (!took) return nullptr;
          if (*took) return lease;
        }
        return nullptr;
      })
      .value_or(nullptr);
}

std::vector<std::shared_ptr<ScreenshotLease>> leases_with_question(RunScreenshotRecord& record,
                                                                   const std::vector<core::Ulid>& pages) {
  return record.leases
      .with([&](const auto& leases) {
        std::vector<std::shared_ptr<ScreenshotLease>> out;
        for (const auto& [site, lease] : leases) {
          // A lease with broken flags counts as having no question and is left out, without ending
          // the search.
          if (run_lease_page_listed(pages, lease->page) && lease_question(*lease)) out.push_back(lease);
        }
        return out;
      })
      .value_or(std::vector<std::shared_ptr<ScreenshotLease>>{});
}

}  // namespace nomvel::app::work_screenshots
