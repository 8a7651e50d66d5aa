#include "nomvel/app/work_lead/site_access.hpp"

#include <utility>

#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {

bool work_may_visit_site(const SiteAccessRules& rules, std::string_view site) {
  if (const auto own = rules.run_sites.find(site); own != rules.run_sites.end()) return own->second;
  if (rules.private_run || work_commands::is_sensitive_site_host(site)) return false;
  const auto stored = rules.stored_decisions.find(site);
  return stored != rules.stored_decisions.end() && stored->second == kSiteVisitAllowed;
}

std::optional<std::string> host_of_url_text(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  return std::string(parsed->host());
}

std::optional<RunSiteEntry> page_site_entry(const RunPageRecord& page) {
  if (!page.address || !page.handle) return std::nullopt;
  std::shared_ptr<void> handle = page.handle;
  auto site = work_commands::registrable_site_of_url(*page.address);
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
