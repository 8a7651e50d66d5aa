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
#include <variant>
#include <vector>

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

// The person's per-site decision for Work: always, ask, never; a host without one reads as none.
inline constexpr std::uint8_t kSiteDecisionAlways = 0;
inline constexpr std::uint8_t kSiteDecisionAsk = 1;
inline constexpr std::uint8_t kSiteDecisionNever = 2;
inline constexpr std::uint8_t kSiteDecisionNone = 3;

struct SiteDecision {
  std::string host;
  std::uint8_t decision = kSiteDecisionNone;
  friend bool operator==(const SiteDecision&, const SiteDecision&) = default;
};

// One run's record of sites; hosts and sites are compared byte for byte and the lists keep insertion order without
// repeats.
struct SiteAccessRules {
  std::vector<SiteDecision> decisions;  // the first entry for a host is its decision
  std::vector<std::string> never_ask_sites;
  std::vector<std::string> auto_grant_sites;
  std::vector<std::string> noted_sites;
  // With a key: the run holds a grant for the host; without: the person declined it in this run.
  std::map<std::string, std::optional<std::string>, std::less<>> run_grants;
  bool private_run = false;  // a private run never grants a site
};

// Why a host is not granted.
inline constexpr std::uint8_t kNoGrantPrivateRun = 0;
inline constexpr std::uint8_t kNoGrantStoredNever = 1;
inline constexpr std::uint8_t kNoGrantSensitive = 2;
inline constexpr std::uint8_t kNoGrantDeclined = 3;
inline constexpr std::uint8_t kNoGrantNotOffered = 4;

struct SiteGrant {
  std::string host;
  std::string key;  // a new time-ordered identifier
  friend bool operator==(const SiteGrant&, const SiteGrant&) = default;
};
struct SiteNoGrant {
  std::uint8_t reason = kNoGrantNotOffered;
  friend bool operator==(const SiteNoGrant&, const SiteNoGrant&) = default;
};
struct SiteAsk {
  friend bool operator==(const SiteAsk&, const SiteAsk&) = default;
};
using SiteAccessState = std::variant<SiteGrant, SiteNoGrant, SiteAsk>;

// The positions of the three options of a site question.
inline constexpr std::uint8_t kSiteAnswerAllow = 0;
inline constexpr std::uint8_t kSiteAnswerAlways = 1;
inline constexpr std::uint8_t kSiteAnswerNotNow = 2;

std::uint8_t site_decision_for_host(const SiteAccessRules& rules, std::string_view host);
// A private run and the built-in sensitive sites are never visited; otherwise the run's own entry decides a host it
// holds, and any other host needs a stored "always".
bool work_may_visit_site(const SiteAccessRules& rules, std::string_view host);
bool is_site_refused(const SiteAccessRules& rules, std::string_view host);
std::optional<SiteGrant> standing_site_grant(SiteAccessRules& rules, std::string_view host);
SiteAccessState site_access_state(SiteAccessRules& rules, std::string_view host, bool ask_allowed);
// The host's key for this run, made when it has none (a grant overrides an earlier decline of the same run).
SiteGrant grant_site_for_run(SiteAccessRules& rules, std::string_view host);
SiteAccessState record_site_answer(SiteAccessRules& rules, std::string_view host, std::uint8_t answer);
void add_never_ask_site(SiteAccessRules& rules, std::string_view site);
// Removes the site from the never-ask list first: the later list wins.
void add_auto_grant_site(SiteAccessRules& rules, std::string_view site);
void note_consent_site(SiteAccessRules& rules, std::string_view site);
bool is_noted_consent_site(const SiteAccessRules& rules, std::string_view site);
void add_part_site_lists(SiteAccessRules& rules, const std::vector<std::string>& never_ask,
                         const std::vector<std::string>& auto_grant);

// The kind the page step asks of the process's host service for each host; without an answer of exactly one byte per
// host every host reads as kind 2 (ask).
inline constexpr std::uint8_t kUnknownHostKind = 2;
std::vector<std::uint8_t> host_kinds_or_unknown(std::size_t host_count,
                                                const std::optional<std::vector<std::uint8_t>>& kinds);

struct SiteConsentQuestion {
  std::string prompt;
  std::vector<std::string> options;  // "Allow", "Always for …", "Not now"
};
inline constexpr std::size_t kSitePromptMaxBytes = 480;
inline constexpr std::size_t kSiteAlwaysOptionMaxBytes = 120;
SiteConsentQuestion build_site_consent_question(const std::vector<std::string>& names);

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
