// The navigation check on a web view of the page engine's fake: refused navigations never start, and a document
// that became refused while it loaded is replaced by the trusted one.
#include <gtest/gtest.h>

#include "admission_stand_ins.hpp"
#include "fake_main_view.hpp"
#include "nomvel/desktop/navigation_veto.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace navigation_veto_test {

using namespace std::chrono_literals;
using namespace nomvel;
using namespace nomvel::desktop;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;

// Also the address the veto's callback returns as the replacement page, so both tests end by
// comparing the view's source with it.
constexpr const char* kBrowserPage = "http://nomvel-app.localhost/browser.html";
constexpr const char* kOnboardingPage = "http://nomvel-onboarding.localhost/onboarding.html";

struct Veto : fake_main_view::FakeMainView {
  admission_stand_ins::Policy budgets;
  std::shared_ptr<admission_stand_ins::Gates> gates = std::make_shared<admission_stand_ins::Gates>();

  void SetUp() override {
    FakeMainView::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this check keeps the
    // lines below from using a half-built fixture.
    if (HasFatalFailure()) return;
    world.web().add(Route::page(kBrowserPage, "<title>Browser</title>"));
    // The 100 ms delay leaves a gap between the start of the navigation and its commit, in which a
    // test can change the gates.
    world.web().add(Route::page(std::string(kOnboardingPage) + "?step=2", "<title>Welcome</title>").delayed(100ms));
    world.web().add(Route::page("https://example.invalid/", "<title>Elsewhere</title>"));

    gates->main = GateReading{url::parse(kOnboardingPage), false, false};
    auto policy = std::make_shared<PrivilegedViewPolicy>(budgets.policy);
    // The policy shares this object with the fixture, so a test that changes gates->main later
    // changes what the next check decides.
    policy->gates = gates;
    ASSERT_TRUE(install_privileged_navigation_veto(*view, "main", policy,
                                                   [] { return std::optional<std::string>(kBrowserPage); }));
  }

  std::string source() { return view->get_Source().value_or("?"); }
};

TEST_F(Veto, ARefusedNavigationNeverStartsAndTheDocumentStays) {
  ASSERT_EQ(view->Navigate(kBrowserPage), S_OK);
  world.run_until_idle();
  ASSERT_EQ(source(), kBrowserPage);
  gates->main->revealed = true;

  ::testing::internal::CaptureStderr();
  for (const char* refused : {"https://example.invalid/", "about:blank"}) {
    ASSERT_EQ(view->Navigate(refused), S_OK);
    world.run_until_idle();
    EXPECT_EQ(source(), kBrowserPage) << refused;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "security: blocked privileged webview main navigation to scheme=https host=example.invalid\n"
            "security: blocked privileged webview main navigation to scheme=about host=<none>\n");
}

TEST_F(Veto, ADocumentRefusedByTheTimeItCommitsIsReplacedByTheTrustedOne) {
  ASSERT_EQ(view->Navigate(std::string(kOnboardingPage) + "?step=2"), S_OK);
  world.run_until_idle();  // started, admitted, and waiting for its answer
  // The gates change after the request was admitted. Set before Navigate, they would have the page
  // refused at its start, and the check at commit would go untested.
  gates->main->revealed = true;
  gates->main->handover_started = true;
  ::testing::internal::CaptureStderr();
  world.advance(100ms);
  world.run_until_idle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(source(), kBrowserPage);
  // One line in all, so the replacing navigation to the browser page is not itself logged as
  // blocked. The line names scheme and host and leaves out the query step=2.
  EXPECT_EQ(log, "security: blocked privileged webview main navigation to scheme=http host=nomvel-onboarding.localhost\n");
}

}  // namespace navigation_veto_test
