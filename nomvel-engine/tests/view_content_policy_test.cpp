/*
 * Tests how a view decides whether a request may go out: an exempt host, a paused site, an empty
 * page URL or an over-long URL settles it without a check, and otherwise two engines are asked.
 * The engines here match plain text and keep what they were asked, so a test can tell a request
 * that was checked and allowed from one that was never checked. The later tests cover the URL a
 * view starts on, and the pause flag, which follows the page URL and calls its listeners when it
 * flips.
 */
#include "nomvel/engine/view_content_policy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace view_content_policy_test {

using namespace nomvel::engine;
using nomvel::core::blocker::PersonalSiteEntry;
using nomvel::core::blocker::PersonalSitePolicy;

// A rule engine that blocks every request whose URL contains its pattern, and keeps what it was asked.
class PatternEngine final : public RequestRuleEngine {
 public:
  explicit PatternEngine(std::string pattern) : pattern_(std::move(pattern)) {}
  // The request is recorded before it is matched, so blocked and allowed requests both leave an
  // entry. The texts are copied into strings of the record's own, which stay valid after the call.
  bool blocks(const BlockerRequest& request) const override {
    asked.push_back({std::string(request.url), std::string(request.source_url), std::string(request.method),
                     request.subresource});
    return request.url.find(pattern_) != std::string_view::npos;
  }
  struct Asked {
    std::string url;
    std::string source;
    std::string method;
    bool subresource;
    friend bool operator==(const Asked&, const Asked&) = default;
  };
  mutable std::vector<Asked> asked;

 private:
  std::string pattern_;
};

SharedSiteSettings sites_with_paused(std::vector<std::string> paused) {
  auto settings = std::make_shared<PersonalSitePolicy>();
  settings->revision = 1;
  for (auto& site : paused) settings->sites.emplace(std::move(site), PersonalSiteEntry{"", {}, true});
  // An entry that is present but not paused, so that tests can show that having settings for a
  // site is not enough to pause it.
  settings->sites.emplace("styled.test", PersonalSiteEntry{"p{}", {}, false});
  return settings;
}

// The two patterns never match the same test URL: "/first-ad" does not contain "/ad", because a
// hyphen stands before its "ad". A decision therefore names one engine without doubt.
struct Engines {
  std::shared_ptr<PatternEngine> first = std::make_shared<PatternEngine>("/first-ad");
  std::shared_ptr<PatternEngine> second = std::make_shared<PatternEngine>("/ad");
  // Each call returns a new policy over the same two engines, so their records go on growing
  // across the policies made from one Engines.
  std::shared_ptr<RequestPolicy> policy() const {
    auto requests = std::make_shared<RequestPolicy>();
    requests->exempt_hosts = {"exempt.test"};
    requests->first = first;
    requests->second = second;
    return requests;
  }
};

TEST(ContentRequests, TheDecisionOfOneRequest) {
  const std::string long_url = "https://a.test/ad?" + std::string(32'769 - 18, 'x');
  ASSERT_EQ(long_url.size(), 32'769u);
  const std::string longest_url = long_url.substr(0, 32'768);
  struct Case {
    const char* name;
    std::string page;
    std::string url;
    bool subresource;
    std::uint8_t decision;
    bool engines_asked;
  };
  // The rows that expect no engine to be asked all use a URL that an engine would block, so an
  // allowed result there comes from the earlier rule.
  const std::vector<Case> cases{
      {"exempt host, an engine would block", "https://news.test/", "https://EXEMPT.test/first-ad", true,
       kRequestAllowed, false},
      {"subresource of a paused site", "https://paused.test/page", "https://cdn.test/ad", true, kRequestAllowed,
       false},
      {"document on a paused site", "https://news.test/", "https://paused.test/ad", false, kRequestAllowed, false},
      {"32,769-byte request URL", "https://news.test/", long_url, true, kRequestAllowed, false},
      {"32,768-byte request URL is checked", "https://news.test/", longest_url, true, kBlockedBySecondEngine, true},
      {"subresource of an over-long page", std::string(32'769, 'p'), "https://cdn.test/ad", true, kRequestAllowed,
       false},
      {"subresource of an empty page", "", "https://cdn.test/ad", true, kRequestAllowed, false},
      {"first engine blocks", "https://news.test/", "https://cdn.test/first-ad", true, kBlockedByFirstEngine, true},
      {"second engine blocks", "https://news.test/", "https://cdn.test/ad", true, kBlockedBySecondEngine, true},
      {"neither blocks", "https://news.test/", "https://cdn.test/img", true, kRequestAllowed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh engines for each case, because the last check relies on a record that starts empty.
    Engines engines;
    const auto policy = new_view_content_policy(sites_with_paused({"paused.test"}), engines.policy(), c.page);
    EXPECT_EQ(classify_content_request(*policy, c.url, c.subresource), c.decision);
    EXPECT_EQ(!engines.first->asked.empty(), c.engines_asked);
  }
}

TEST(ContentRequests, TheRequestTheEnginesAreAskedAbout) {
  Engines engines;
  const auto policy = new_view_content_policy(sites_with_paused({}), engines.policy(), "https://news.test/");
  EXPECT_EQ(classify_content_request(*policy, "https://cdn.test/x", true), kRequestAllowed);
  EXPECT_EQ(classify_content_request(*policy, "https://doc.test/x", false), kRequestAllowed);
  const std::vector<PatternEngine::Asked> expected{{"https://cdn.test/x", "https://news.test/", "GET", true},
                                                   {"https://doc.test/x", "https://doc.test/x", "GET", false}};
  EXPECT_EQ(engines.first->asked, expected) << "a document is its own source";
  // Neither pattern occurs in these URLs, so the second engine is asked as well and sees the same
  // two requests in the same order.
  EXPECT_EQ(engines.second->asked, expected);

  // Without either engine everything is allowed.
  auto bare = std::make_shared<RequestPolicy>();
  const auto unfiltered = new_view_content_policy(sites_with_paused({}), bare, "https://news.test/");
  EXPECT_EQ(classify_content_request(*unfiltered, "https://cdn.test/ad", true), kRequestAllowed);
}

TEST(ContentRequests, AViewWhoseFirstUrlIsBlockedStartsBlank) {
  Engines engines;
  const auto blocked = initial_view_url(sites_with_paused({}), engines.policy(), "https://cdn.test/ad");
  EXPECT_EQ(blocked.url, "about:blank");
  // The decision is returned beside the blank URL, so the caller still learns which engine refused
  // the page.
  EXPECT_EQ(blocked.decision, kBlockedBySecondEngine);
  const auto allowed = initial_view_url(sites_with_paused({}), engines.policy(), "https://news.test/");
  EXPECT_EQ(allowed.url, "https://news.test/");
  EXPECT_EQ(allowed.decision, kRequestAllowed);
}

TEST(ContentRequests, ThePauseFlagFollowsThePageSiteAndTellsItsListenersOnlyOfChanges) {
  Engines engines;
  const auto policy = new_view_content_policy(sites_with_paused({"paused.test"}), engines.policy(),
                                              "https://www.paused.test/");
  EXPECT_FALSE(policy->paused->load()) << "a subdomain is a site of its own";
  std::vector<bool> heard;
  // The listener is added after the policy has worked out its first state, so that state is not
  // heard.
  policy->listeners.push_back([&heard](bool paused) { heard.push_back(paused); });
  // The view starts unpaused. The first URL pauses it despite its capitals and trailing dot, the
  // second changes nothing, news.test ends the pause, and the last two leave it unpaused, which
  // gives true and then false.
  for (const char* url : {"https://Paused.Test./a", "https://paused.test/b", "https://news.test/", "not a url",
                          "https://styled.test/"}) {
    set_view_page_url(*policy, url);
  }
  EXPECT_EQ(heard, (std::vector<bool>{true, false})) << "only the changes are heard";
  // The view is on styled.test by now, so the answer depends on the URL passed in and not on the
  // page shown.
  EXPECT_TRUE(site_content_paused(*policy, "https://paused.test/x"));
  EXPECT_FALSE(site_content_paused(*policy, "https://styled.test/x"));

  // Without a site settings map the view is paused, while no site counts as paused.
  const auto unmapped = new_view_content_policy(nullptr, engines.policy(), "https://paused.test/");
  EXPECT_TRUE(unmapped->paused->load());
  EXPECT_TRUE(refresh_content_pause(*unmapped));
  EXPECT_FALSE(site_content_paused(*unmapped, "https://paused.test/"));
}

}  // namespace view_content_policy_test
