/*
 * Decides whether a page screenshot grant may still be used, reading its run, deadline, capability
 * and site ticket afresh on each call.
 */
#include "nomvel/app/work_screenshots/access.hpp"

namespace nomvel::app::work_screenshots {

bool screenshot_grant_slot_current(const PageScreenshotGrant& grant) {
  return grant.slot.entry && run_if_site_ticket_current(grant.slot, [] {});
}

bool run_is_stopping(const PageScreenshotGrant& grant) {
  // A run that no longer exists counts as stopping.
  const auto run = grant.run.lock();
  return !run || work_runtime::run_stop_state(*run) != work_runtime::kRunMayGoOn;
}

bool page_screenshot_admissible(const PageScreenshotGrant& grant) {
  const auto run = grant.run.lock();
  if (!run || grant.clock->now() >= work_runtime::run_deadline(*run)) return false;
  if (work_runtime::run_stop_state(*run) != work_runtime::kRunMayGoOn) return false;
  if (!grant.capability || !grant.slot.entry) return false;
  // Stays false if admits returns without calling the lambda, so a true result needs the site
  // ticket to have been checked in this very call.
  bool checked = false;
  const bool admitted = grant.capability->admits([&](const std::function<void()>& action) {
    checked = run_if_site_ticket_current(grant.slot, action);
    return checked;
  });
  return admitted && checked;
}

}  // namespace nomvel::app::work_screenshots
