/*
 * Sorts the addresses a run is about to enter into account sites and other sites, and carries the
 * answers given for them back into the run. classify_part_sites builds the two lists from the
 * run's own knowledge, the request text and the known apps; map_consent_answer turns an answer
 * text into a small code by the question's options; apply_entry_decisions hands decided codes to
 * the run and lets it say which sites may now be visited. Nothing is kept here between calls: the
 * run object holds the state.
 */
#include "nomvel/app/work_lead/site_entry.hpp"

#include <algorithm>

#include "nomvel/app/work_lead/parts.hpp"
#include "nomvel/app/work_lead/skills.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

// The switch has no default, so a value outside the listed cases falls through to the final return
// and reads "None" as well.
std::string_view hands_end_status_name(HandsEndStatus status) {
  switch (status) {
    case HandsEndStatus::Running:
      return "Running";
    case HandsEndStatus::Succeeded:
      return "Succeeded";
    case HandsEndStatus::Failed:
      return "Failed";
    case HandsEndStatus::Cancelled:
      return "Cancelled";
    case HandsEndStatus::OutcomeUnknown:
      return "OutcomeUnknown";
    case HandsEndStatus::None:
      break;
  }
  return "None";
}

namespace {

// The first dot-separated label of the site names one of the known apps.
bool site_label_is_known_app(std::string_view site) {
  // For "slack.com" the label tested is "slack". A site without a dot is tested whole, because
  // find then gives npos and substr takes everything.
  return known_app_host(site.substr(0, site.find('.'))).has_value();
}

}  // namespace

// Each item goes to one list, and each list keeps a site once, in the order first met. The run is
// asked before the request text is looked at, and the known-app tests come last.
PartSiteLists classify_part_sites(std::span<const SiteEntryItem> items, PartSiteEntryRun& run) {
  PartSiteLists lists;
  // The objective is read once and only when a mine item needs it.
  std::optional<bool> personal;
  for (const SiteEntryItem& item : items) {
    std::optional<std::string> site = core::registrable_site_of_url(item.address);
    std::optional<std::string> host = host_of_url_text(item.address);
    // An address that yields no registrable site or no host is dropped from both lists, so a
    // caller can't count on every item being represented in the result.
    if (!site || !host || site->empty() || host->empty()) continue;
    bool account = false;
    if (item.mine) {
      // The two run checks come first because either one settles the item without reading the
      // objective.
      account = run.account_site_listed(*site) || run.scope_admits_site(*site);
      if (!account) {
        if (!personal) personal = request_is_personal(run.objective());
        account = *personal || site_label_is_known_app(*site);
      }
    }
    // This also catches items marked mine that none of the earlier checks accepted, not just the
    // unmarked ones.
    if (!account) account = run.part_works_in_accounts() || work_commands::is_known_app_url(item.address);
    if (account) {
      // Duplicates are judged by site alone, so with two hosts on one site the first host met is
      // the one kept.
      if (std::ranges::none_of(lists.account, [&](const AccountSite& kept) { return kept.site == *site; })) {
        lists.account.push_back(AccountSite{std::move(*site), std::move(*host)});
      }
    } else if (std::ranges::find(lists.other, *site) == lists.other.end()) {
      lists.other.push_back(std::move(*site));
    }
  }
  return lists;
}

std::uint8_t map_consent_answer(const SiteConsentQuestion& question, std::string_view answer) {
  return static_cast<std::uint8_t>(work_commands::site_answer_choice(question.options, answer));
}

// Decisions are applied in list order, and a site is recorded as visited within the same step as
// its own decision.
void apply_entry_decisions(PartSiteEntryRun& run, const std::vector<SiteEntryAnswer>& decisions) {
  for (const auto& [site, decision] : decisions) {
    run.apply_site_entry_decision(site, decision);
    // The question has to follow the decision above, since that decision may change what the run
    // permits; a refused site is then not recorded.
    if (run.may_visit_site(site)) run.add_lead_visited_site(site);
  }
}

}  // namespace nomvel::app::work_lead
