// The site steps of the Work hands, against a run state that keeps a cleared list and a site grant as the run does.
#include "nomvel/app/work_lead/site_access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "nomvel/app/work_commands/sites.hpp"

namespace site_access_test {

using namespace nomvel;
using namespace nomvel::app::work_lead;

class ListedRunSites final : public RunSiteState {
 public:
  std::vector<std::string> cleared;
  std::optional<std::vector<std::string>> grant;
  int calls = 0;
  bool site_cleared_for_run(std::string_view site) override {
    ++calls;
    return std::ranges::find(cleared, site) != cleared.end();
  }
  bool run_grants_site(std::string_view site) override {
    ++calls;
    return grant && (grant->empty() || std::ranges::find(*grant, site) != grant->end());
  }
};

TEST(RunSiteAccess, TheHandsOwnRulesDecideASiteOnlyTheRunHasNotClearedOrGranted) {
  const std::string sensitive(app::work_commands::sensitive_site_hosts().front());
  SiteAccessRules rules;
  rules.run_sites = {{"own.test", false}, {"owngrant.test", true}, {sensitive, true}};
  rules.stored_decisions = {{"allowed.test", kSiteVisitAllowed}, {"refused.test", 1}, {"other-sensitive", 0}};
  enum class Grant : std::uint8_t { Unset, Every, Holds };
  const struct {
    const char* site;
    bool cleared;
    Grant grant;
    bool not_yet;
    bool not_cleared_or_granted;
  } cases[] = {
      {"allowed.test", false, Grant::Unset, false, false},
      {"refused.test", false, Grant::Unset, true, true},
      {"unknown.test", false, Grant::Unset, true, true},
      {"unknown.test", true, Grant::Unset, false, false},
      // The run's own entry without a grant is not visitable, whatever is stored.
      {"own.test", false, Grant::Unset, true, true},
      {"own.test", true, Grant::Unset, false, false},
      {"own.test", false, Grant::Holds, true, false},
      {"owngrant.test", false, Grant::Unset, false, false},
      // A sensitive site is visited only by the run's own grant.
      {sensitive.c_str(), false, Grant::Unset, false, false},
      // An empty grant grants every site.
      {"refused.test", false, Grant::Every, true, false},
      {"own.test", false, Grant::Every, true, false},
      {"unknown.test", false, Grant::Every, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.site) + (c.cleared ? " cleared" : "") + " grant " +
                 std::to_string(static_cast<int>(c.grant)));
    ListedRunSites run;
    if (c.cleared) run.cleared.push_back(c.site);
    if (c.grant == Grant::Every) run.grant.emplace();
    if (c.grant == Grant::Holds) run.grant = std::vector<std::string>{c.site};
    EXPECT_EQ(site_not_yet_cleared(run, rules, c.site), c.not_yet);
    EXPECT_EQ(site_not_cleared_or_granted(run, rules, c.site), c.not_cleared_or_granted);
    // A cleared site is decided by its first test alone.
    if (c.cleared) EXPECT_EQ(run.calls, 2);
  }
  // A private run visits only what its own map grants.
  rules.private_run = true;
  EXPECT_FALSE(work_may_visit_site(rules, "allowed.test"));
  EXPECT_TRUE(work_may_visit_site(rules, "owngrant.test"));
}

TEST(RunSiteAccess, APageGivesItsSiteEntryOnlyWithAnAddressASiteAndALivePage) {
  const auto live = std::make_shared<int>(1);
  const core::Ulid page{1, 2};
  const struct {
    const char* name;
    std::optional<std::string> address;
    bool live;
    std::optional<std::pair<std::string, std::string>> entry;  // site, host
  } cases[] = {
      {"a page with a site", "https://www.Example.co.uk/a", true, std::pair{"example.co.uk", "www.example.co.uk"}},
      {"an address host without a public suffix", "http://intranet/x", true, std::pair{"intranet", "intranet"}},
      {"no live page", "https://example.com/", false, std::nullopt},
      {"no address", std::nullopt, true, std::nullopt},
      {"an address without a host", "about:blank", true, std::nullopt},
      {"no address at all", "not an address", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunPageRecord record{c.address, page, c.live ? live : nullptr};
    const long held = live.use_count();
    auto entry = page_site_entry(record);
    ASSERT_EQ(entry.has_value(), c.entry.has_value());
    if (!entry) {
      EXPECT_EQ(live.use_count(), held);  // the extra reference was let go
      continue;
    }
    EXPECT_EQ(entry->page, page);
    EXPECT_EQ(entry->site, c.entry->first);
    EXPECT_EQ(entry->host, c.entry->second);
    EXPECT_EQ(entry->handle, live);
    EXPECT_EQ(live.use_count(), held + 1);
  }
}

}  // namespace site_access_test
