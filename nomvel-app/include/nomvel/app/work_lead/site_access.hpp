#pragma once
// Which sites of a part's pages the Work hands still have to ask the person about. A site is cleared for the run
// when the person named it or the hands already found it visitable; it is granted when the run's site grant covers
// it; it is visitable by the hands' own access rules. Each step takes one element and gives an element or nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/ulid.hpp"

namespace nomvel::app::work_lead {

// The run's shared record of sites as the hands test against it; each call takes the run's lock and releases it
// before it returns, so no lock is held between two tests.
class RunSiteState {
 public:
  virtual ~RunSiteState() = default;
  // The site is on the run's list of cleared sites.
  virtual bool site_cleared_for_run(std::string_view site) = 0;
  // The run's site grant is set and is empty (every site) or holds the site; false while it is unset.
  virtual bool run_grants_site(std::string_view site) = 0;
};

// The decision byte a stored per-site decision lets the hands visit with.
inline constexpr std::uint8_t kSiteVisitAllowed = 0;

// The hands' own access record of a run.
struct SiteAccessRules {
  // The run's own site map: whether the entry of each site holds a grant.
  std::map<std::string, bool, std::less<>> run_sites;
  bool private_run = false;
  // The person's stored decision per site.
  std::map<std::string, std::uint8_t, std::less<>> stored_decisions;
};

// The run's own entry decides a site it holds; a private run and the built-in sensitive sites are never visited
// otherwise; any other site only with a stored decision that allows it.
bool work_may_visit_site(const SiteAccessRules& rules, std::string_view site);

// What a page record of a run holds for these steps.
struct RunPageRecord {
  std::optional<std::string> address;
  core::Ulid page;
  std::shared_ptr<void> handle;  // the live page, while there is one
};

// A page with its site key, one more reference to its live page, and its host ("" when the address has none).
struct RunSiteEntry {
  core::Ulid page;
  std::string site;
  std::shared_ptr<void> handle;
  std::string host;
};

// The address's host text; nothing for a text that is no address or has no host.
std::optional<std::string> host_of_url_text(std::string_view address);

// Nothing for a page without address or live page, or whose address has no site key (the extra reference is then
// let go again).
std::optional<RunSiteEntry> page_site_entry(const RunPageRecord& page);

// Neither cleared for the run nor visitable.
bool site_not_yet_cleared(RunSiteState& run, const SiteAccessRules& rules, std::string_view site);
// Neither cleared for the run, nor granted by it, nor visitable.
bool site_not_cleared_or_granted(RunSiteState& run, const SiteAccessRules& rules, std::string_view site);

}  // namespace nomvel::app::work_lead
