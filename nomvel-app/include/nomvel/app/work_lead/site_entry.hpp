#pragma once
// Before a part's steps run, the sites where it will browse in the person's own accounts are settled: decisions the
// lead run already holds are applied again, and the sites nobody decided go to the person in one question that the
// run's site entry gate shares among every part starting at about the same time. The phase ends with "go on" or
// with the status that ends the part's hands.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/app/work_lead/site_access.hpp"
#include "nomvel/app/work_lead/site_entry_gate.hpp"

namespace nomvel::app::work_lead {

// How the hands of a part end; 5 is a normal end with no status set.
enum class HandsEndStatus : std::uint8_t {
  Running = 0,
  Succeeded = 1,
  Failed = 2,
  Cancelled = 3,
  OutcomeUnknown = 4,
  None = 5,
};
// The status's name as the log lines print it ("Running", …, "OutcomeUnknown"; "None" for 5).
std::string_view hands_end_status_name(HandsEndStatus status);

// A browse item of the part as the site entry reads it.
struct SiteEntryItem {
  std::string address;
  bool mine = false;
};

// The lead run and the part as the site entry reads and changes them; each call takes what lock it needs and
// releases it before it returns.
class PartSiteEntryRun {
 public:
  virtual ~PartSiteEntryRun() = default;
  virtual bool account_site_listed(std::string_view site) = 0;
  // An absent scope admits every site.
  virtual bool scope_admits_site(std::string_view site) = 0;
  virtual std::string objective() = 0;
  // The part record is marked as working in the person's accounts.
  virtual bool part_works_in_accounts() = 0;
  virtual void record_part_sites(const std::vector<std::string>& account, const std::vector<std::string>& other) = 0;
  // The lead run's decision for the site; `kSiteEntryStopped` (3) when it holds none.
  virtual std::uint8_t lead_site_decision(std::string_view site) = 0;
  virtual void apply_site_entry_decision(std::string_view site, std::uint8_t decision) = 0;
  // `work_may_visit_site` over the part's site map.
  virtual bool may_visit_site(std::string_view site) = 0;
  virtual void add_lead_visited_site(std::string_view site) = 0;
  // With the run context's signed-in hint for the site, `site_access_state` still asks for a decision.
  virtual bool site_needs_decision(std::string_view site, std::string_view host) = 0;
};

// One account site of the part: its site key and its host.
struct AccountSite {
  std::string site;
  std::string host;
  friend bool operator==(const AccountSite&, const AccountSite&) = default;
};
struct PartSiteLists {
  std::vector<AccountSite> account;
  std::vector<std::string> other;
};
// Sorts the part's browse items, in item order, into account sites and other sites, each without repeats; an item
// whose address gives no site or no host takes no part.
PartSiteLists classify_part_sites(std::span<const SiteEntryItem> items, PartSiteEntryRun& run);

// The person's answer to the entry question: "Allow" 0, the second option 1, anything else 2 (trimmed, ASCII case
// ignored).
std::uint8_t map_consent_answer(const SiteConsentQuestion& question, std::string_view answer);

// What putting the question gave: the answer text, no answer with the wait's status, or a failed ask.
struct SiteEntryAskFailed {};
using SiteEntryAskResult = std::variant<std::string, HandsEndStatus, SiteEntryAskFailed>;
using SiteEntryPersonAsk = std::function<asio::awaitable<SiteEntryAskResult>(SiteConsentQuestion)>;

// Applies each decided site's decision, and adds it to the run's visited sites when the part may now visit it.
void apply_entry_decisions(PartSiteEntryRun& run, const std::vector<SiteEntryAnswer>& decisions);

// The site entry of one part: nothing for "go on", else the status that ends its hands.
template <class Timer>
asio::awaitable<std::optional<HandsEndStatus>> enter_part_sites(std::span<const SiteEntryItem> items,
                                                                PartSiteEntryRun& run,
                                                                std::shared_ptr<SiteEntryGate> gate,
                                                                SiteEntryPersonAsk ask,
                                                                std::function<void(std::string_view)> log) {
  PartSiteLists lists = classify_part_sites(items, run);
  std::vector<std::string> account_keys;
  for (const AccountSite& site : lists.account) account_keys.push_back(site.site);
  run.record_part_sites(account_keys, lists.other);
  if (lists.account.empty()) co_return std::nullopt;
  for (const AccountSite& site : lists.account) {
    const std::uint8_t known = run.lead_site_decision(site.site);
    if (known != kSiteEntryStopped) apply_entry_decisions(run, {{site.site, known}});
  }
  // A gate closed before this part joined is met at the first look, below.
  SiteEntryJoin join(gate);
  std::vector<SiteEntryNeed> kept;
  for (const AccountSite& site : lists.account) {
    if (run.site_needs_decision(site.site, site.host))
      kept.emplace_back(site.site, work_commands::site_display_name(site.host));
  }
  if (kept.empty()) {
    join.offer({});
    co_return std::nullopt;
  }
  // Only the asker's own ask sets this: every other part that finds the gate closed ends Cancelled.
  std::optional<HandsEndStatus> asker_end;
  SiteEntryAsk gate_ask = [&](std::vector<SiteEntryNeed> asked) -> asio::awaitable<std::uint8_t> {
    std::vector<std::string> names;
    for (const SiteEntryNeed& need : asked) names.push_back(need.second);
    SiteConsentQuestion question = build_site_consent_question(names);
    const SiteConsentQuestion shown = question;
    SiteEntryAskResult result = co_await ask(std::move(question));
    if (auto* text = std::get_if<std::string>(&result)) co_return map_consent_answer(shown, *text);
    asker_end =
        std::holds_alternative<SiteEntryAskFailed>(result) ? HandsEndStatus::Failed : std::get<HandsEndStatus>(result);
    co_return kSiteEntryStopped;
  };
  std::optional<std::vector<SiteEntryAnswer>> answers =
      co_await site_entry_answers<Timer>(std::move(gate), join, kept, std::move(gate_ask), std::move(log));
  if (!answers) co_return asker_end.value_or(HandsEndStatus::Cancelled);
  apply_entry_decisions(run, *answers);
  co_return std::nullopt;
}

}  // namespace nomvel::app::work_lead
