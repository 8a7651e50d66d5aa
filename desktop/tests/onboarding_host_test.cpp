#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <unistd.h>

#include <filesystem>

#include "fixture_table.hpp"
#include "real_store.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/desktop/onboarding_host.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"

namespace onboarding_host_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace host = platform::host;

constexpr std::string_view kSecurityHeaders[] = {"Permissions-Policy", "Referrer-Policy", "X-Content-Type-Options",
                                                 "X-DNS-Prefetch-Control", "X-Frame-Options"};

std::optional<std::string> header(const host::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> header_names(const host::SchemeResponse& response) {
  std::vector<std::string> names;
  for (const auto& entry : response.headers) names.push_back(entry.first);
  return names;
}

void expect_refusal(const host::SchemeResponse& response, int status) {
  EXPECT_EQ(response.status, status);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(header_names(response), std::vector<std::string>(std::begin(kSecurityHeaders), std::end(kSecurityHeaders)));
}

TEST(OnboardingHost, PathRules) {
  const std::pair<std::string_view, bool> rows[] = {
      {"", false},          {"/onboarding.html", true}, {"x", false},     {"/a/", false},
      {"/a", true},         {"/b.html", false},         {"/assets/x.js", true},
      {"/.html", false}, {"/.htm", true},  {"/ab", true}
  };
  for (const auto& [path, allowed] : rows) EXPECT_EQ(onboarding_path_allowed(path), allowed) << path;
}

// The host over the fixture table; its blocking runner starts a real thread for each task, joined by the test.
struct Served {
  fixture_table::FixtureTable fixture;
  std::shared_ptr<const HostContext> context =
      std::make_shared<const HostContext>(generated_host_context(fixture.table()));
  std::vector<std::thread> workers;
  std::shared_ptr<OnboardingHost> onboarding = std::make_shared<OnboardingHost>(
      context, [this](std::move_only_function<void()> task) {
        workers.emplace_back(std::move(task));
        return true;
      });
  host::SchemeHandler handler = onboarding_scheme_handler(onboarding);

  ~Served() {
    for (auto& worker : workers) worker.join();
  }

  // Asks as the web view `label` would, and waits for the one answer.
  host::SchemeResponse get(std::string_view path, std::string label = "main", std::string method = "GET") {
    std::optional<host::SchemeResponse> answer;
    int answers = 0;
    handler(host::SchemeRequest{std::move(label), "http://nomvel-onboarding.localhost" + std::string(path),
                                std::move(method)},
            [&answer, &answers](host::SchemeResponse response) {
              answer = std::move(response);
              ++answers;
            });
    for (auto& worker : workers) worker.join();
    workers.clear();
    EXPECT_EQ(answers, 1);
    return answer.value_or(host::SchemeResponse{0, "", ""});
  }
};

TEST(OnboardingHost, ThePageGoesToTheMainWindowWithItsPolicyAndNoStore) {
  Served s;
  const auto page = s.get("/onboarding.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.body, "<!doctype html><html lang=\"en\"></html>\n");
  std::vector<std::string> names{"Content-Security-Policy"};
  names.insert(names.end(), std::begin(kSecurityHeaders), std::end(kSecurityHeaders));
  names.emplace_back("Cache-Control");
  EXPECT_EQ(header_names(page), names);
  EXPECT_EQ(header(page, "Content-Security-Policy"), page_policy_header(*s.context, "/onboarding.html"));
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");

  for (const char* path : {"/assets/app-0a1b2c3d.js", "/assets/app-0a1b2c3d.css", "/nomvel-icon.png"}) {
    SCOPED_TRACE(path);
    const auto asset = s.get(path);
    EXPECT_EQ(asset.status, 200);
    EXPECT_FALSE(asset.body.empty());
    EXPECT_EQ(header_names(asset),
              std::vector<std::string>(std::begin(kSecurityHeaders), std::end(kSecurityHeaders)));
  }
  EXPECT_EQ(s.get("/assets/app-0a1b2c3d.js").content_type, "text/javascript");
}

TEST(OnboardingHost, RefusalsCarryTheSecurityHeadersAndNoBody) {
  struct Row {
    const char* path;
    const char* label;
    const char* method;
    int status;
  };
  const Row rows[] = {
      {"/onboarding.html", "panel", "GET", 403},
      {"/onboarding.html", "browser-2", "GET", 403},
      {"/onboarding.html", "main", "POST", 403},
      {"/onboarding.html", "main", "HEAD", 403},
      {"/assets/", "main", "GET", 404},
      {"/browser.html", "main", "GET", 404},
      {"/browser", "main", "GET", 404},  // the lookup's fallback reaches another page
      {"/docs", "main", "GET", 404},
      {"/assets/none-0a1b2c3d.js", "main", "GET", 404},  // allowed, but no such file: never a 500
      {"/assets/broken-0a1b2c3d.css", "main", "GET", 404},
      {"/onboarding.html/", "main", "GET", 404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.label << " " << row.method << " " << row.path);
    Served s;
    expect_refusal(s.get(row.path, row.label, row.method), row.status);
  }
}

TEST(OnboardingHost, NothingIsServedOnceTheHandoverStarted) {
  Served s;
  const ReadinessGate gate(*url::parse("http://nomvel-app.localhost/browser.html"),
                           OnboardingDocuments{*url::parse(kOnboardingDocument),
                                               *url::parse("http://nomvel-app.localhost/browser.html")});
  s.onboarding->watch_main_gate(gate);
  EXPECT_EQ(s.get("/onboarding.html").status, 200);
  gate.handover_started().store(true);
  expect_refusal(s.get("/onboarding.html"), 404);
  expect_refusal(s.get("/assets/app-0a1b2c3d.js"), 404);
  // The foreign caller is still told 403.
  expect_refusal(s.get("/onboarding.html", "panel"), 403);
}

TEST(OnboardingHost, AssetsAreServedOffTheCallingThread) {
  Served s;
  const auto caller = std::this_thread::get_id();
  std::optional<std::thread::id> served_on;
  s.handler(host::SchemeRequest{"main", std::string(kOnboardingDocument)},
            [&served_on](host::SchemeResponse) { served_on = std::this_thread::get_id(); });
  ASSERT_EQ(s.workers.size(), 1u);
  s.workers.front().join();
  s.workers.clear();
  ASSERT_TRUE(served_on);
  EXPECT_NE(*served_on, caller);
}

// The application store on a real store in a fresh folder, its storage actor started.
class OnboardingSettings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(port_); }
  std::optional<std::string> setting(std::string_view key) { return store_.setting(key); }

  platform::ManualClock clock_;
  real_store::RealStore store_{"nomvel-onboarding", clock_};
  const std::shared_ptr<StoreClientPort>& port_ = store_.port();
};

TEST_F(OnboardingSettings, AStoredValueIsPendingOnlyWhenExactlyPending) {
  for (const auto& [value, pending] : {std::pair{"pending", true}, {"done", false}, {"Pending", false}}) {
    ASSERT_TRUE(port_->write_application_setting(kOnboardingSetting, value));
    ASSERT_TRUE(setting(kOnboardingSetting));
    EXPECT_EQ(onboarding_pending(*port_), pending) << value;
    EXPECT_EQ(setting(kOnboardingSetting), value);  // a stored value is only read
  }
}

TEST_F(OnboardingSettings, AFreshStoreStartsOnboardingAndAsksTheNetworkQuestion) {
  EXPECT_TRUE(onboarding_pending(*port_));
  EXPECT_EQ(setting(kNetworkConsentSetting), "pending");
  EXPECT_EQ(setting(kOnboardingSetting), "pending");
  carry_network_consent(*port_);
  EXPECT_EQ(setting(kNetworkConsentSetting), "pending");
  // It opens again at the next start, until it is finished.
  EXPECT_TRUE(onboarding_pending(*port_));
  ASSERT_TRUE(record_onboarding_done(*port_));
  EXPECT_FALSE(onboarding_pending(*port_));
}

TEST_F(OnboardingSettings, AStoreWithASavedSessionButNoOnboardingValueIsAnExistingProfile) {
  core::BoundedSessionState session;
  session.profiles.push_back({core::ids::ProfileId::generate(), "Existing", core::ProfileKind::Named});
  port_->save_session_snapshot(core::bound_session(session));
  ASSERT_TRUE(port_->flush_application_settings(clock_.now() + std::chrono::seconds(10)));
  EXPECT_FALSE(onboarding_pending(*port_));
  EXPECT_EQ(setting(kOnboardingSetting), "done");
  EXPECT_FALSE(setting(kNetworkConsentSetting));
  // A profile from before the consent setting: its finished onboarding counts as the answer.
  carry_network_consent(*port_);
  EXPECT_EQ(setting(kNetworkConsentSetting), "answered");
}

TEST_F(OnboardingSettings, AStoreThatCannotAnswerLeavesOnboardingNotPendingAndWritesNothing) {
  ASSERT_TRUE(store_.stop());
  EXPECT_FALSE(onboarding_pending(*port_));
  carry_network_consent(*port_);
}

TEST_F(OnboardingSettings, FinishingTurnsTheUnansweredNetworkFeaturesOff) {
  ASSERT_TRUE(port_->write_application_setting("search.suggestions", "true"));
  ASSERT_TRUE(record_onboarding_done(*port_));
  EXPECT_EQ(setting(kOnboardingSetting), "done");
  EXPECT_EQ(setting(kNetworkConsentSetting), "answered");
  for (const std::string_view key : kOptionalNetworkSettings) EXPECT_EQ(setting(key), "false") << key;
}

TEST_F(OnboardingSettings, AnAnsweredConsentKeepsThePersonsChoices) {
  ASSERT_TRUE(port_->write_application_setting(kNetworkConsentSetting, "answered"));
  ASSERT_TRUE(port_->write_application_setting("search.suggestions", "true"));
  ASSERT_TRUE(setting(kNetworkConsentSetting));
  ASSERT_TRUE(record_onboarding_done(*port_));
  EXPECT_EQ(setting(kOnboardingSetting), "done");
  EXPECT_EQ(setting("search.suggestions"), "true");
  EXPECT_FALSE(setting("updates.auto-check"));
}

TEST_F(OnboardingSettings, AStoreThatRefusesWritesRecordsNothing) {
  ASSERT_TRUE(store_.stop());
  EXPECT_FALSE(record_onboarding_done(*port_));
}

}  // namespace onboarding_host_test
