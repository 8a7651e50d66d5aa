#include "nomvel/app/work_lead/site_access.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/app/work_lead/day_sources.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {

namespace {

bool site_listed(const std::vector<std::string>& list, std::string_view site) {
  return std::ranges::find(list, site) != list.end();
}

void list_site_once(std::vector<std::string>& list, std::string_view site) {
  if (!site_listed(list, site)) list.emplace_back(site);
}

bool access_host_is_sensitive(std::string_view host) { return work_commands::is_sensitive_site_host(host); }

}  // namespace

std::uint8_t site_decision_for_host(const SiteAccessRules& rules, std::string_view host) {
  const auto entry = std::ranges::find(rules.decisions, host, &SiteDecision::host);
  return entry == rules.decisions.end() ? kSiteDecisionNone : entry->decision;
}

// The private flag comes first: a private run may still hold an entry from before it became private, and must not
// visit by it.
bool work_may_visit_site(const SiteAccessRules& rules, std::string_view host) {
  if (rules.private_run) return false;
  if (const auto own = rules.run_grants.find(host); own != rules.run_grants.end()) return own->second.has_value();
  if (access_host_is_sensitive(host)) return false;
  return site_decision_for_host(rules, host) == kSiteDecisionAlways;
}

bool is_site_refused(const SiteAccessRules& rules, std::string_view host) {
  if (site_decision_for_host(rules, host) == kSiteDecisionNever) return true;
  const auto own = rules.run_grants.find(host);
  return own != rules.run_grants.end() && !own->second;
}

std::optional<SiteGrant> standing_site_grant(SiteAccessRules& rules, std::string_view host) {
  if (rules.private_run || access_host_is_sensitive(host)) return std::nullopt;
  const auto own = rules.run_grants.find(host);
  if (own != rules.run_grants.end()) {
    if (!own->second) return std::nullopt;
    return grant_site_for_run(rules, host);
  }
  if (site_decision_for_host(rules, host) != kSiteDecisionAlways) return std::nullopt;
  return grant_site_for_run(rules, host);
}

SiteAccessState site_access_state(SiteAccessRules& rules, std::string_view host, bool ask_allowed) {
  if (rules.private_run) return SiteNoGrant{kNoGrantPrivateRun};
  if (const auto own = rules.run_grants.find(host); own != rules.run_grants.end()) {
    if (own->second) return grant_site_for_run(rules, host);
    return SiteNoGrant{kNoGrantDeclined};
  }
  switch (site_decision_for_host(rules, host)) {
    case kSiteDecisionAlways:
      if (!access_host_is_sensitive(host)) return grant_site_for_run(rules, host);
      break;
    case kSiteDecisionNever:
      return SiteNoGrant{kNoGrantStoredNever};
    case kSiteDecisionAsk:
      break;
    default:
      if (access_host_is_sensitive(host)) return SiteNoGrant{kNoGrantSensitive};
      break;
  }
  if (ask_allowed) {
    if (site_listed(rules.never_ask_sites, host)) return SiteNoGrant{kNoGrantNotOffered};
    return SiteAsk{};
  }
  if (site_listed(rules.auto_grant_sites, host)) return grant_site_for_run(rules, host);
  return SiteNoGrant{kNoGrantNotOffered};
}

SiteGrant grant_site_for_run(SiteAccessRules& rules, std::string_view host) {
  auto entry = rules.run_grants.find(host);
  if (entry == rules.run_grants.end()) entry = rules.run_grants.emplace(std::string(host), std::nullopt).first;
  if (!entry->second) entry->second = core::new_time_ordered_id();
  return SiteGrant{entry->first, *entry->second};
}

SiteAccessState record_site_answer(SiteAccessRules& rules, std::string_view host, std::uint8_t answer) {
  if (answer == kSiteAnswerAlways) {
    std::erase_if(rules.decisions, [&](const SiteDecision& d) { return d.host == host; });
    rules.decisions.push_back(SiteDecision{std::string(host), kSiteDecisionAlways});
    return grant_site_for_run(rules, host);
  }
  if (answer == kSiteAnswerNotNow) {
    rules.run_grants.insert_or_assign(std::string(host), std::nullopt);
    return SiteNoGrant{kNoGrantDeclined};
  }
  return grant_site_for_run(rules, host);
}

void add_never_ask_site(SiteAccessRules& rules, std::string_view site) { list_site_once(rules.never_ask_sites, site); }

void add_auto_grant_site(SiteAccessRules& rules, std::string_view site) {
  std::erase(rules.never_ask_sites, site);
  list_site_once(rules.auto_grant_sites, site);
}

void note_consent_site(SiteAccessRules& rules, std::string_view site) { list_site_once(rules.noted_sites, site); }

bool is_noted_consent_site(const SiteAccessRules& rules, std::string_view site) {
  return site_listed(rules.noted_sites, site);
}

void add_part_site_lists(SiteAccessRules& rules, const std::vector<std::string>& never_ask,
                         const std::vector<std::string>& auto_grant) {
  for (const std::string& site : never_ask) add_never_ask_site(rules, site);
  for (const std::string& site : auto_grant) add_auto_grant_site(rules, site);
}

std::vector<std::uint8_t> host_kinds_or_unknown(std::size_t host_count,
                                                const std::optional<std::vector<std::uint8_t>>& kinds) {
  if (kinds && kinds->size() == host_count) return *kinds;
  return std::vector<std::uint8_t>(host_count, kUnknownHostKind);
}

SiteConsentQuestion build_site_consent_question(const std::vector<std::string>& names) {
  const std::string joined = join_names(names);
  return SiteConsentQuestion{
      .prompt = core::work::truncate_with_ellipsis("Work in your " + joined + "?", kSitePromptMaxBytes),
      .options = {"Allow", core::work::truncate_with_ellipsis("Always for " + joined, kSiteAlwaysOptionMaxBytes),
                  "Not now"}};
}

std::optional<std::string> host_of_url_text(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  return std::string(parsed->host());
}

std::optional<RunSiteEntry> page_site_entry(const RunPageRecord& page) {
  if (!page.address || !page.handle) return std::nullopt;
  std::shared_ptr<void> handle = page.handle;
  auto site = core::registrable_site_of_url(*page.address);
  if (!site) return std::nullopt;  // the extra reference goes with `handle`
  return RunSiteEntry{page.page, std::move(*site), std::move(handle), host_of_url_text(*page.address).value_or("")};
}

bool site_not_yet_cleared(RunSiteState& run, const SiteAccessRules& rules, std::string_view site) {
  return !run.site_cleared_for_run(site) && !work_may_visit_site(rules, site);
}

bool site_not_cleared_or_granted(RunSiteState& run, const SiteAccessRules& rules, std::string_view site) {
  return !run.site_cleared_for_run(site) && !run.run_grants_site(site) && !work_may_visit_site(rules, site);
}

}  // namespace nomvel::app::work_lead
