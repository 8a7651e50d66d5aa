// The site steps of the Work hands, against a run state that keeps a cleared list and a site grant as the run does.
#include "nomvel/app/work_lead/site_access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/core/ulid.hpp"

namespace site_access_test {

using namespace nomvel;
using namespace nomvel::app::work_lead;

// Run state whose two answers come from plain members the test fills in. Both questions add to one
// count, so a skipped second question shows as a lower number.
class ListedRunSites final : public RunSiteState {
 public:
  std::vector<std::string> cleared;
  // Three states: unset grants nothing, a set but empty list grants every site, and a filled list
  // grants the sites it names.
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

// Each case runs two steps side by side. The first looks at the cleared list and the hands' own
// rules; the second also accepts a grant of the run, so the two expected values differ exactly in
// the rows with a grant.
TEST(RunSiteAccess, TheHandsOwnRulesDecideASiteOnlyTheRunHasNotClearedOrGranted) {
  const std::string sensitive(app::work_commands::sensitive_site_hosts().front());
  SiteAccessRules rules;
  // A key means the run holds a grant. nullopt is an entry without one, which is not the same as
  // having no entry.
  rules.run_grants = {{"own.test", std::nullopt}, {"owngrant.test", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, {sensitive, "k"}};
  rules.decisions = {{"allowed.test", kSiteDecisionAlways}, {"refused.test", 1}, {"other-sensitive", 0}};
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
  // A private run visits nothing, not even what its own map still grants.
  rules.private_run = true;
  // Both hosts were visitable above, one by a stored decision and one by a held key. The flag is
  // set after the loop because the cases share these rules.
  EXPECT_FALSE(work_may_visit_site(rules, "allowed.test"));
  EXPECT_FALSE(work_may_visit_site(rules, "owngrant.test"));
}

// The setup lambdas are converted to plain function pointers and so cannot capture; they get the
// host from here instead of from the test's local.
std::string sensitive_host() { return std::string(app::work_commands::sensitive_site_hosts().front()); }

// True for a freshly made key, a canonical ULID of 26 characters. Literals such as KEY in the
// tables fail it, which tells the two kinds apart.
bool is_grant_key(const std::string& key) { return core::parse_canonical_ulid(key).has_value() && key.size() == 26; }

// The cases take the rules in turn: privacy, the run's own entry, stored decisions, sensitive
// hosts, then the never-ask and auto-grant lists.
TEST(RunSiteAccess, AccessStateFollowsPrivacyTheRunStoredDecisionsAndTheLists) {
  const std::string sensitive(app::work_commands::sensitive_site_hosts().front());
  enum class Want : std::uint8_t { Grant, Ask, NoGrant };
  const struct {
    const char* name;
    void (*setup)(SiteAccessRules&);
    std::string host;
    // Whether a question may be put now. A host on the auto-grant list shows the effect: it gives
    // Ask when this is true and a grant when it is false.
    bool ask_allowed;
    Want want;
    std::uint8_t reason;
  } cases[] = {
      {"private run holding a key",
       [](SiteAccessRules& r) {
         r.run_grants = {{"a.test", "K"}};
         r.private_run = true;
       },
       "a.test", true, Want::NoGrant, kNoGrantPrivateRun},
      {"declined in this run",
       [](SiteAccessRules& r) {
         // Asking is allowed in this row, yet a decline recorded in the run is answered without a
         // new question.
         r.run_grants = {{"a.test", std::nullopt}};
       },
       "a.test", true, Want::NoGrant, kNoGrantDeclined},
      {"held key",
       [](SiteAccessRules& r) {
         r.run_grants = {{"a.test", "KEY"}};
       },
       "a.test", false, Want::Grant, 0},
      {"stored never",
       [](SiteAccessRules& r) {
         r.decisions = {{"a.test", kSiteDecisionNever}};
       },
       "a.test", true, Want::NoGrant, kNoGrantStoredNever},
      {"stored always",
       [](SiteAccessRules& r) {
         r.decisions = {{"a.test", kSiteDecisionAlways}};
       },
       "a.test", false, Want::Grant, 0},
      {"sensitive without decision", [](SiteAccessRules&) {}, sensitive, true, Want::NoGrant, kNoGrantSensitive},
      {"sensitive stored always",
       [](SiteAccessRules& r) {
         // For an ordinary host the same stored decision grants at once; for a sensitive one it
         // just permits the question.
         r.decisions = {{sensitive_host(), kSiteDecisionAlways}};
       },
       sensitive, true, Want::Ask, 0},
      {"sensitive stored ask",
       [](SiteAccessRules& r) {
         r.decisions = {{sensitive_host(), kSiteDecisionAsk}};
       },
       sensitive, true, Want::Ask, 0},
      {"never ask while asking", [](SiteAccessRules& r) { r.never_ask_sites = {"a.test"}; }, "a.test", true,
       Want::NoGrant, kNoGrantNotOffered},
      {"asking", [](SiteAccessRules& r) { r.auto_grant_sites = {"a.test"}; }, "a.test", true, Want::Ask, 0},
      {"auto grant without asking", [](SiteAccessRules& r) { r.auto_grant_sites = {"a.test"}; }, "a.test", false,
       Want::Grant, 0},
      {"elsewhere without asking", [](SiteAccessRules& r) { r.auto_grant_sites = {"b.test"}; }, "a.test", false,
       Want::NoGrant, kNoGrantNotOffered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SiteAccessRules rules;
    c.setup(rules);
    // The call may write a new key into the rules, so a copy taken beforehand is what tells a held
    // key from a new one.
    const SiteAccessRules given = rules;
    const SiteAccessState state = site_access_state(rules, c.host, c.ask_allowed);
    switch (c.want) {
      case Want::Grant: {
        ASSERT_TRUE(std::holds_alternative<SiteGrant>(state));
        const auto& grant = std::get<SiteGrant>(state);
        EXPECT_EQ(grant.host, c.host);
        const auto held = given.run_grants.find(c.host);
        if (held != given.run_grants.end()) {
          // The entry has a value here: the declined host, stored as nullopt, expects NoGrant and
          // does not reach this branch.
          EXPECT_EQ(grant.key, *held->second);
        } else {
          EXPECT_TRUE(is_grant_key(grant.key)) << grant.key;
        }
        // The grant must also be remembered in the rules under the same key that was returned.
        EXPECT_EQ(rules.run_grants.at(c.host), grant.key);
        break;
      }
      case Want::Ask:
        EXPECT_TRUE(std::holds_alternative<SiteAsk>(state));
        break;
      case Want::NoGrant:
        EXPECT_EQ(state, SiteAccessState(SiteNoGrant{c.reason}));
        break;
    }
  }
}

// One set of rules goes through a sequence of changes, so the steps depend on their order; the
// table near the end starts afresh for each row.
TEST(RunSiteAccess, AnswersListsAndStandingGrants) {
  SiteAccessRules rules;
  EXPECT_EQ(site_decision_for_host(rules, "unknown.test"), kSiteDecisionNone);

  EXPECT_EQ(record_site_answer(rules, "a.test", kSiteAnswerNotNow), SiteAccessState(SiteNoGrant{kNoGrantDeclined}));
  EXPECT_EQ(site_access_state(rules, "a.test", false), SiteAccessState(SiteNoGrant{kNoGrantDeclined}));
  EXPECT_TRUE(is_site_refused(rules, "a.test"));
  // A later grant replaces the decline: the run's entry goes from no value to a key.
  const SiteGrant regranted = grant_site_for_run(rules, "a.test");
  EXPECT_TRUE(is_grant_key(regranted.key));
  EXPECT_EQ(site_access_state(rules, "a.test", false), SiteAccessState(regranted));
  EXPECT_FALSE(is_site_refused(rules, "a.test"));

  // b.test is listed twice with different decisions. Answering Always drops both entries and
  // appends one, so c.test moves to the front and b.test comes last.
  rules.decisions = {{"b.test", kSiteDecisionNever}, {"c.test", 1}, {"b.test", kSiteDecisionAsk}};
  const SiteAccessState always = record_site_answer(rules, "b.test", kSiteAnswerAlways);
  ASSERT_TRUE(std::holds_alternative<SiteGrant>(always));
  EXPECT_EQ(rules.decisions, (std::vector<SiteDecision>{{"c.test", 1}, {"b.test", kSiteDecisionAlways}}));
  EXPECT_TRUE(std::holds_alternative<SiteGrant>(record_site_answer(rules, "d.test", kSiteAnswerAllow)));

  rules.never_ask_sites = {"e.test", "f.test", "e.test"};
  // Adding to the auto-grant list also takes the host off the never-ask list, both copies of it,
  // and the second call adds no duplicate.
  add_auto_grant_site(rules, "e.test");
  add_auto_grant_site(rules, "e.test");
  EXPECT_EQ(rules.never_ask_sites, (std::vector<std::string>{"f.test"}));
  EXPECT_EQ(rules.auto_grant_sites, (std::vector<std::string>{"e.test"}));
  // The second argument feeds the never-ask list, the third the auto-grant list. g.test is in both
  // and lands in auto-grant alone; f.test, already present, is not added twice.
  add_part_site_lists(rules, {"g.test", "f.test", "g.test"}, {"g.test"});
  EXPECT_EQ(rules.never_ask_sites, (std::vector<std::string>{"f.test"}));
  EXPECT_EQ(rules.auto_grant_sites, (std::vector<std::string>{"e.test", "g.test"}));
  note_consent_site(rules, "h.test");
  note_consent_site(rules, "h.test");
  EXPECT_EQ(rules.noted_sites, (std::vector<std::string>{"h.test"}));
  EXPECT_TRUE(is_noted_consent_site(rules, "h.test"));
  EXPECT_FALSE(is_noted_consent_site(rules, "e.test"));

  const std::string sensitive(app::work_commands::sensitive_site_hosts().front());
  const struct {
    const char* name;
    void (*setup)(SiteAccessRules&);
    std::string host;
    // A standing grant needs no question, and a refusal is a firm no. Both are false while the
    // matter is open, in a private run, and for a sensitive host with a key.
    bool standing;
    bool refused;
  } steps[] = {
      {"private",
       [](SiteAccessRules& r) {
         r.decisions = {{"a.test", 0}};
         r.run_grants = {{"a.test", "K"}};
         r.private_run = true;
       },
       "a.test", false, false},
      {"sensitive held",
       [](SiteAccessRules& r) {
         r.run_grants = {{sensitive_host(), "K"}};
       },
       sensitive, false, false},
      {"held key",
       [](SiteAccessRules& r) {
         r.run_grants = {{"a.test", "K"}};
       },
       "a.test", true, false},
      {"declined over always",
       [](SiteAccessRules& r) {
         // 0 is the stored always of the next row; the run's own decline outranks it.
         r.decisions = {{"a.test", 0}};
         r.run_grants = {{"a.test", std::nullopt}};
       },
       "a.test", false, true},
      {"stored always",
       [](SiteAccessRules& r) {
         r.decisions = {{"a.test", 0}};
       },
       "a.test", true, false},
      {"stored ask",
       [](SiteAccessRules& r) {
         r.decisions = {{"a.test", 1}};
       },
       "a.test", false, false},
      {"stored never",
       [](SiteAccessRules& r) {
         r.decisions = {{"a.test", 2}};
       },
       "a.test", false, true},
      {"nothing", [](SiteAccessRules&) {}, "a.test", false, false},
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(c.name);
    // Shadows the rules changed above, so no earlier answer carries over into a row.
    SiteAccessRules rules;
    c.setup(rules);
    EXPECT_EQ(is_site_refused(rules, c.host), c.refused);
    EXPECT_EQ(standing_site_grant(rules, c.host).has_value(), c.standing);
  }

  EXPECT_EQ(host_kinds_or_unknown(2, std::vector<std::uint8_t>{0, 1}), (std::vector<std::uint8_t>{0, 1}));
  // A count that does not match discards the whole list: three hosts with two kinds give three 2s,
  // not 0, 1 and a filler.
  EXPECT_EQ(host_kinds_or_unknown(3, std::vector<std::uint8_t>{0, 1}), (std::vector<std::uint8_t>{2, 2, 2}));
  EXPECT_EQ(host_kinds_or_unknown(2, std::nullopt), (std::vector<std::uint8_t>{2, 2}));
}

TEST(RunSiteAccess, HostOfAnAddressText) {
  EXPECT_EQ(host_of_url_text("mailto:a@b"), std::nullopt);
  EXPECT_EQ(host_of_url_text("https://Ex.com:8080/p"), "ex.com");
  EXPECT_EQ(host_of_url_text("not an address"), std::nullopt);
}

TEST(RunSiteAccess, ConsentQuestionJoinsAndCutsTheNames) {
  const auto none = build_site_consent_question({});
  EXPECT_EQ(none.prompt, "Work in your ?");
  EXPECT_EQ(none.options, (std::vector<std::string>{"Allow", "Always for ", "Not now"}));
  EXPECT_EQ(build_site_consent_question({"A", "B", "C"}).prompt, "Work in your A, B and C?");
  EXPECT_EQ(build_site_consent_question({"A", "B", "C"}).options[1], "Always for A, B and C");
  const auto long_name = build_site_consent_question({std::string(500, 'n')});
  // The opening has 13 bytes, the name 500 and the question mark one, 514 in all. The text is cut
  // to 477 bytes plus the three-byte ellipsis, and the question mark goes with the rest.
  EXPECT_EQ(long_name.prompt.size(), 480u);
  EXPECT_TRUE(long_name.prompt.ends_with("\u2026"));
  EXPECT_LE(long_name.options[1].size(), 120u);
  EXPECT_TRUE(long_name.options[1].ends_with("\u2026"));
}

// The reference count of one shared handle shows that a returned entry holds the page and that a
// rejected record leaves no reference behind.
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
    // Counted after the record is built, so the record's own reference is included: 2 with a live
    // page, 1 without. A returned entry makes it 3.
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
