#include "nomvel/engine/site_cookie_probe.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace site_cookie_probe_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Answer = std::optional<std::vector<bool>>;

// The host's side of the probed profile, over real cookie stores of the fake browser: the profile's own, a Work
// site context's, and the one temporary contexts are built on (each build hands out a token whose end is its
// release).
struct ProbedProfile final : SiteCookieProbeProfile {
  bool admits_probe() override { return admits; }
  std::shared_ptr<wv2::CookieManager> open_view_cookie_manager() override { return open_view; }
  std::optional<TemporaryCookieContext> build_temporary_context(const std::optional<WorkSiteKey>& site) override {
    built_for.push_back(site);
    if (!builds) return std::nullopt;
    auto token = std::make_shared<int>(0);
    contexts.push_back(token);
    return TemporaryCookieContext{temporary, token};
  }
  std::vector<std::pair<std::string, std::uint16_t>> seed_schemes_and_ports() override { return seeds; }
  std::vector<WorkSiteContextEntry> work_site_contexts(std::string_view registrable) override {
    std::vector<WorkSiteContextEntry> on_domain;
    for (const auto& entry : sites)
      if (entry.key.registrable_domain == registrable) on_domain.push_back(entry);
    return on_domain;
  }
  bool released_all() const {
    for (const auto& context : contexts)
      if (!context.expired()) return false;
    return true;
  }

  bool admits = true;
  bool builds = true;
  std::shared_ptr<wv2::CookieManager> open_view;
  std::shared_ptr<wv2::CookieManager> temporary;
  std::vector<std::pair<std::string, std::uint16_t>> seeds{{"https", 443}};
  std::vector<WorkSiteContextEntry> sites;
  std::vector<std::optional<WorkSiteKey>> built_for;
  std::vector<std::weak_ptr<int>> contexts;
};

class SiteCookieProbe : public fake::FakeWorldTest {
 protected:
  void SetUp() override {
    own = store("/profiles/default", 3);
    site = store("/profiles/work-site", 4);
    temporary = store("/profiles/temporary", 5);
    add(*own, "shop.test");
    add(*site, "mail.example.com");
    profile.open_view = own;
    profile.temporary = temporary;
    profile.sites = {{{"https", 443, "example.com"}, true, site}};
  }
  std::shared_ptr<wv2::CookieManager> store(std::string folder, std::uint64_t parent) {
    auto opened = open_view(std::move(folder), nomvel::platform::win32::HWND{parent});
    EXPECT_TRUE(opened.controller);
    views.push_back(opened);
    auto two = (*opened.controller->get_CoreWebView2())->as_WebView_2();
    return (*two)->get_CookieManager().value_or(nullptr);
  }
  static void add(wv2::CookieManager& manager, std::string domain) {
    auto cookie = manager.CreateCookie("sid", "1", std::move(domain), "/");
    ASSERT_TRUE(cookie.has_value());
    ASSERT_EQ(manager.AddOrUpdateCookie(*cookie), wv2::S_OK);
  }
  // Runs the task and reads what the caller receives: the answer, or none when the sending end was dropped.
  Answer run(std::vector<std::string> hosts, SiteCookieProbeProfile* probed) {
    auto [sender, receiver] = nomvel::base::make_reply<std::vector<bool>>();
    probe_site_cookies_task(world.loop(), probed, SiteCookieProbeRequest{std::move(sender), std::move(hosts)});
    auto answer = receiver.recv_until(nomvel::platform::Clock::time_point::max());
    if (!answer) {
      EXPECT_EQ(answer.error(), nomvel::base::ReplyError::Closed);
      return std::nullopt;
    }
    return *answer;
  }
  Answer run(std::vector<std::string> hosts) { return run(std::move(hosts), &profile); }

  std::vector<OpenedView> views;
  std::shared_ptr<wv2::CookieManager> own;
  std::shared_ptr<wv2::CookieManager> site;
  std::shared_ptr<wv2::CookieManager> temporary;
  ProbedProfile profile;
};

std::vector<std::string> numbered_hosts(int count) {
  std::vector<std::string> hosts;
  for (int i = 0; i < count; ++i) hosts.push_back("h" + std::to_string(i) + ".test");
  return hosts;
}

TEST_F(SiteCookieProbe, EachHostIsAnsweredInOrderOrTheProbeAnswersNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    Answer answer;
  } const cases[] = {
      {"an empty list", {}, std::vector<bool>{}},
      {"own cookies and none", {"shop.test", "other.test"}, std::vector<bool>{true, false}},
      {"cookies only in a Work site context of the domain", {"mail.example.com"}, std::vector<bool>{true}},
      {"an upper-case letter", {"shop.test", "Shop.test"}, std::nullopt},
      {"a port", {"shop.test:8443"}, std::nullopt},
      {"a user part", {"ada@shop.test"}, std::nullopt},
      {"a path", {"shop.test/x"}, std::nullopt},
      {"256 hosts", numbered_hosts(256), std::vector<bool>(256, false)},
      {"257 hosts", numbered_hosts(257), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.hosts), c.answer);
  }
  EXPECT_TRUE(profile.built_for.empty());  // an open view lent its store every time
}

TEST_F(SiteCookieProbe, AProfileTheHostCannotProbeGetsNoAnswer) {
  EXPECT_EQ(run({}, nullptr), std::vector<bool>{});  // an empty list is answered before anything is checked
  EXPECT_EQ(run({"shop.test"}, nullptr), std::nullopt);
  profile.admits = false;  // erasing, closing, or its data path refused
  EXPECT_EQ(run({"shop.test"}), std::nullopt);
}

TEST_F(SiteCookieProbe, WorkSiteContextsAreAskedOnlyWhenTheyMatchASeedVariantAndLive) {
  struct Case {
    const char* name;
    std::vector<WorkSiteContextEntry> sites;
    std::vector<std::pair<std::string, std::uint16_t>> seeds;
    bool answer;
  } const cases[] = {
      {"a live matching context", {{{"https", 443, "example.com"}, true, nullptr}}, {{"https", 443}}, true},
      {"a context that no longer lives", {{{"https", 443, "example.com"}, false, nullptr}}, {{"https", 443}}, false},
      {"another port than the seed's", {{{"https", 8443, "example.com"}, true, nullptr}}, {{"https", 443}}, false},
      {"no seed", {{{"https", 443, "example.com"}, true, nullptr}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile.sites = c.sites;
    for (auto& entry : profile.sites) entry.manager = site;
    profile.seeds = c.seeds;
    EXPECT_EQ(run({"mail.example.com"}), std::vector<bool>{c.answer});
  }
}

TEST_F(SiteCookieProbe, TemporaryContextsAreReleasedAndNoProbeBuildsMoreThanEight) {
  profile.open_view = nullptr;
  add(*temporary, "shop.test");
  // A site context without its own store is asked through a context of its own.
  profile.sites = {{{"https", 443, "example.com"}, true, nullptr}};
  profile.temporary = temporary;
  EXPECT_EQ(run({"shop.test", "mail.example.com"}), (std::vector<bool>{true, false}));
  ASSERT_EQ(profile.built_for.size(), 3U);
  EXPECT_EQ(profile.built_for[0], std::nullopt);
  EXPECT_EQ(profile.built_for[2], (WorkSiteKey{"https", 443, "example.com"}));
  EXPECT_TRUE(profile.released_all());

  // Eight hosts fit the budget; the ninth would build a ninth context, so the probe answers nothing.
  profile.sites.clear();
  profile.built_for.clear();
  EXPECT_EQ(run(numbered_hosts(8)), std::vector<bool>(8, false));
  EXPECT_EQ(profile.built_for.size(), 8U);
  profile.built_for.clear();
  EXPECT_EQ(run(numbered_hosts(9)), std::nullopt);
  EXPECT_EQ(profile.built_for.size(), 8U);
  EXPECT_TRUE(profile.released_all());

  // A context that cannot be built abandons the probe.
  profile.builds = false;
  EXPECT_EQ(run({"shop.test"}), std::nullopt);
}

TEST_F(SiteCookieProbe, AStoreThatDoesNotAnswerBeforeTheDeadlineAbandonsTheProbe) {
  profile.open_view = nullptr;
  // The first question's answer never comes: the wait ends at the deadline, its context released.
  world.drop_completion("GetCookies", 1);
  expect_fault("GetCookies completion", fake::FaultKind::completion_dropped);
  bool dispatched = false;
  ASSERT_TRUE(world.loop().post([&dispatched] { dispatched = true; }));
  const auto start = world.clock().now();
  EXPECT_EQ(run({"shop.test", "other.test"}), std::nullopt);
  EXPECT_TRUE(dispatched);  // the loop went on while the probe waited
  EXPECT_EQ(world.clock().now(), start + kSiteCookieProbeDeadline);
  EXPECT_EQ(profile.built_for.size(), 1U);
  EXPECT_TRUE(profile.released_all());
}

}  // namespace site_cookie_probe_test
