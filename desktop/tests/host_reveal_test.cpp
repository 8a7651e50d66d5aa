// What the navigation check and the onboarding commands read of the reveal's gates, through managed state.

#include "nomvel/desktop/host_reveal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/platform/host/invoke_context.hpp"
#include "reveal_stand_ins.hpp"

namespace host_reveal_test {

using namespace nomvel;
using namespace nomvel::desktop;

constexpr std::string_view kBrowserPage = "http://nomvel-app.localhost/browser.html";
constexpr std::string_view kOnboardingPage = "http://nomvel-onboarding.localhost/onboarding.html";

// A gate with an onboarding document in front of the browser page. A gate built from the browser
// page alone has none, and the tests use both forms.
ReadinessGate onboarding_gate() {
  return ReadinessGate(*url::parse(kBrowserPage),
                       OnboardingDocuments{*url::parse(kOnboardingPage), *url::parse(kBrowserPage)});
}

// The reader is created before any gate is managed, so its answers must come from looking into the
// managed state at each call and not from what was there at construction.
TEST(ManagedReadinessGates, ReadTheGatesLiveFromManagedState) {
  auto manager = std::make_shared<platform::host::ApplicationManager>();
  const ManagedReadinessGates gates(manager);
  EXPECT_FALSE(gates.main_gate());
  EXPECT_FALSE(gates.browser_gate("browser-2"));

  const auto main = std::make_shared<ReadinessGate>(onboarding_gate());
  auto table = std::make_shared<BrowserGateTable>();
  ASSERT_TRUE(table->insert("browser-2", ReadinessGate(*url::parse(kBrowserPage))));
  manager->state.manage(main);
  manager->state.manage(table);

  auto reading = gates.main_gate();
  ASSERT_TRUE(reading);
  ASSERT_TRUE(reading->onboarding_document);
  EXPECT_EQ(reading->onboarding_document->href(), kOnboardingPage);
  EXPECT_FALSE(reading->revealed);
  main->revealed().store(true);
  main->handover_started().store(true);
  // The reading is taken again, because the flags were changed on the shared gate after the first
  // one; the new reading has to show both.
  reading = gates.main_gate();
  EXPECT_TRUE(reading->revealed);
  EXPECT_TRUE(reading->handover_started);

  const auto second = gates.browser_gate("browser-2");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->onboarding_document);
  EXPECT_FALSE(gates.browser_gate("browser-3"));

  // Drops the test's own reference to the manager. The gates were readable until now, so an empty
  // answer shows that the reader does not keep the manager alive and copes with its end.
  manager.reset();
  EXPECT_FALSE(gates.main_gate());
}

TEST(ManagedReadinessGates, TheOnboardingCommandsSeeTheGateAndTheWebViews) {
  const ReadinessGate gate = onboarding_gate();
  const GateOnboardingState onboarding(gate);
  EXPECT_EQ(onboarding.onboarding_address(), std::string(kOnboardingPage));
  EXPECT_FALSE(onboarding.finished());
  // Starting the handover is enough for finished() to turn true; the revealed flag is not set in
  // this test.
  gate.handover_started().store(true);
  EXPECT_TRUE(onboarding.finished());
  EXPECT_FALSE(GateOnboardingState(ReadinessGate(*url::parse(kBrowserPage))).onboarding_address());

  auto services = std::make_shared<reveal_stand_ins::Services>();
  auto main = std::make_shared<reveal_stand_ins::View>();
  main->url = std::string(kOnboardingPage);
  services->views["main"] = main;
  const RevealWebviewAddresses addresses(services);
  EXPECT_EQ(addresses.current_address("main"), std::string(kOnboardingPage));
  // A label that no view was registered under gives no address.
  EXPECT_FALSE(addresses.current_address("panel"));
}

}  // namespace host_reveal_test
