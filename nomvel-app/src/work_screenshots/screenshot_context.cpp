/*
 * Checks a screenshot request against its run and opens the site lease it needs.
 * new_screenshot_context ties the request to the run, work and page, or returns null.
 * open_screenshot_lease then finds or adds the lease in the run's record and answers granted, ask
 * or refused. A new lease for a remembered site is granted without a question.
 */
#include "nomvel/app/work_screenshots/screenshot_context.hpp"

#include <algorithm>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/record_media.hpp"

namespace nomvel::app::work_screenshots {

bool site_is_remembered(RunScreenshotRecord& record, work_lead::seams::SiteNames& names, std::string_view address) {
  // The list is searched by registrable site, not by the address itself, so addresses that share
  // such a site share one entry. A broken list counts as not remembered, which leads to a question
  // instead of a grant.
  const auto key = names.registrable_site_of_url(address);
  if (!key) return false;
  return record.remembered_sites
      .with([&](const std::vector<std::string>& sites) { return std::ranges::find(sites, *key) != sites.end(); })
      .value_or(false);
}

std::shared_ptr<ScreenshotContext> new_screenshot_context(ScreenshotRunHandle& run,
                                                          const ScreenshotContextRequest& request,
                                                          const ScreenshotPageIdentity& identity, std::uint8_t refused,
                                                          std::shared_ptr<ScreenshotPageHold> hold) {
  const ScreenshotRunIdentity owner = run.identity();
  const bool of_this_run = request.run == owner;
  // With now at 40 and the run ending at 100, request deadlines of 41 and 100 pass, while 40 and
  // 101 are refused.
  const bool in_time = run.clock().now() < request.deadline && request.deadline <= run.deadline();
  const bool of_this_work = identity.work == owner[0] && identity.flag == 0;
  if (!of_this_run || !in_time || !of_this_work) {
    // The hold was handed over with the call, so a refusal has to let it go here.
    if (hold) hold->let_go();
    return nullptr;
  }
  auto context =
      std::make_shared<ScreenshotContext>(run.side(), identity.work, request.page, identity.tab, run.record(), refused);
  context->hold = std::move(hold);
  return context;
}

std::uint8_t open_screenshot_lease(ScreenshotContext& context, ScreenshotSiteTable& sites,
                                   work_lead::seams::SiteNames& names, const ScreenshotPageIdentity& identity,
                                   std::string_view site) {
  if (!context.run || !context.run->may_take_screenshots() || context.refused != 0) return kLeaseOpenRefused;
  // A run without a hold stage may go on. A stage past the last open one refuses even a site that
  // already has a lease.
  if (const auto stage = context.run->hold_stage(); stage && *stage > kLeaseLastOpenStage) return kLeaseOpenRefused;
  if (identity.tab != context.tab || identity.work != context.work) return kLeaseOpenRefused;
  if (core::work::is_valid_source_url_text(site) != core::work::kAccepted) return kLeaseOpenRefused;
  auto& record = *context.record;
  // Lookup, limit test and insert share one with call, so two callers cannot add the same site
  // twice or go past the limit.
  const auto state = record.leases.with([&](auto& leases) -> std::uint8_t {
    // Comes before the limit test, so a full map still serves the sites it holds. A closed lease
    // stays in the map, and its site is refused here instead of being opened afresh.
    if (const auto at = leases.find(site); at != leases.end()) return refresh_screenshot_lease(*at->second);
    if (leases.size() >= kMaxRunScreenshotLeases) return kLeaseClosed;
    // Both tickets are taken before the lease is built, so a switch that is off or a site under
    // change returns kLeaseClosed and adds no lease.
    auto preference = switch_ticket(record.preference);
    if (!preference) return kLeaseClosed;
    auto ticket = sites.claim(record.profile, site);
    if (!ticket) return kLeaseClosed;
    const std::uint8_t opened = site_is_remembered(record, names, site) ? kLeaseGranted : kLeaseUndecided;
    auto lease = std::make_shared<ScreenshotLease>(std::move(preference), record.profile, context.page,
                                                   std::string(site));
    (void)lease->flags.with([&](ScreenshotLeaseFlags& flags) {
      flags.site_ticket = std::move(*ticket);
      flags.state = opened;
    });
    leases.emplace(std::string(site), std::move(lease));
    return opened;
  });
  if (!state || *state == kLeaseClosed) return kLeaseOpenRefused;
  if (*state == kLeaseGranted) return kLeaseOpenGranted;
  // Undecided and asking leases both get here. If the slots are broken the call refuses, but the
  // lease stays in the map for a later call.
  const bool marked = context.slots
                          .with([&](ScreenshotContextSlots& slots) { slots.current_site = std::string(site); })
                          .has_value();
  return marked ? kLeaseOpenAsk : kLeaseOpenRefused;
}

}  // namespace nomvel::app::work_screenshots
