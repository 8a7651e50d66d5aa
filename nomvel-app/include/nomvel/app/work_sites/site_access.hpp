#pragma once
// A site's standing answer for Work, and the person's decisions about a site during a run. `set_work_site_access`
// is the one way a standing answer changes: the Settings command and a run's "Always for …" answer both come here,
// so the sensitive sites refuse Always on either road. A decision during a run is reported first, then stored when
// it is Always, then applied to the run's own site list, which takes effect even when storing failed.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/site_access.hpp"
#include "nomvel/app/work_runtime/store_road.hpp"
#include "nomvel/core/work/sites.hpp"

namespace nomvel::app::work_sites {

// The access byte of a standing answer is `work_lead::kSiteDecisionAlways`, `…Ask` or `…Never`; the person's
// decision on a site entry question is `work_lead::kSiteAnswerAllow`, `…Always` or `…NotNow`.

// The stage a failed store write of a site decision is reported with.
inline constexpr std::string_view kSiteWriteStage = "site";

// The refusal before anything is sent: a host that is not a plain lower-case host, an access byte past Never, or
// Always for a built-in sensitive host. `Invalid` for each.
std::optional<work_runtime::WorkFailureV1> check_site_access_change(std::string_view host, std::uint8_t access);

// Sets the host's standing answer for the profile and answers the profile's per-site answers after the change, or
// the failure: this check's `Invalid`, or what the store road gave (`Unavailable` without an answer in 10 s,
// `Invalid` for an answer of another kind or profile).
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<std::vector<core::work::WorkSiteEntryV1>, work_runtime::WorkFailureV1>>
set_work_site_access(const work_runtime::RunStoreServices& services, core::ids::ProfileId profile,
                     std::string_view host, std::uint8_t access) {
  if (const auto refused = check_site_access_change(host, access)) co_return std::unexpected(*refused);
  co_return co_await work_runtime::read_work_site_answers<Timer>(services, profile, std::string(host),
                                                                 static_cast<core::work::WorkSiteAccessV1>(access));
}

// The run as a site decision changes it; each call takes what lock it needs and releases it before it returns.
class SiteDecisionRun {
 public:
  virtual ~SiteDecisionRun() = default;
  virtual core::ids::ProfileId profile() = 0;
  virtual const work_runtime::RunStoreServices& store() = 0;
  // The run events for the observer: the decision taken (kind 19), a store write that failed (kind 15).
  virtual void site_decision_event(std::uint8_t decision) = 0;
  virtual void store_write_failed_event(std::string_view stage, std::uint8_t code) = 0;
  // The run's site list after the decision (`record_site_answer` over the run's rules, under its lock).
  virtual work_lead::SiteAccessState apply_site_decision_to_run(std::string_view host, std::uint8_t decision) = 0;
  // A granted host joins the run's session hosts; a refusal is noted for the lead.
  virtual void record_site_access_outcome(std::string_view host, const work_lead::SiteAccessState& access) = 0;
};

// Applies the person's decision about `host` to the run; failures become run events, never the caller's.
template <class Timer = asio::steady_timer>
asio::awaitable<void> apply_site_entry_decision(SiteDecisionRun& run, std::string host, std::uint8_t decision) {
  run.site_decision_event(decision);
  if (decision == work_lead::kSiteAnswerAlways) {
    const auto stored =
        co_await set_work_site_access<Timer>(run.store(), run.profile(), host, work_lead::kSiteDecisionAlways);
    if (!stored) run.store_write_failed_event(kSiteWriteStage, static_cast<std::uint8_t>(stored.error()));
  }
  const work_lead::SiteAccessState access = run.apply_site_decision_to_run(host, decision);
  run.record_site_access_outcome(host, access);
}

}  // namespace nomvel::app::work_sites
