// The two commands of the reveal through the dispatch table, in a host with the gate and the reveal's context in
// managed state.

#include "nomvel/desktop/reveal_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "admission_stand_ins.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "reveal_stand_ins.hpp"

namespace reveal_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::InvokeAnswer;
using platform::host::json_body;

constexpr std::string_view kBrowserPage = "http://nomvel-app.localhost/browser.html";
constexpr std::string_view kOnboardingPage = "http://nomvel-onboarding.localhost/onboarding.html";

class RevealCommands : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so it only wires them together. The host gets
  // shared pointers to the same objects the tests hold, so a flag set on the gate or a view added
  // to the services is seen by the next command.
  RevealCommands() {
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<RevealContext>(RevealContext{services, &clock, {}}));
    host.state().manage(gate);
    host.state().manage(table);
    main->url = std::string(kOnboardingPage);
    services->views["main"] = main;
  }
  // Returns the host's latest answer. If there is none, the substitute has ok false and so equals
  // neither kTrue nor kFalse.
  InvokeAnswer invoke(std::string_view label, std::string_view command) {
    ::testing::internal::CaptureStderr();
    host.invoke(std::string(label), std::string(command), json_body("{}"));
    static_cast<void>(::testing::internal::GetCapturedStderr());
    return host.last().value_or(InvokeAnswer{false, "no answer"});
  }

  // Declared first and so destroyed last: the reveal context keeps a bare pointer to this clock
  // and must not outlive it.
  platform::ManualClock clock;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<reveal_stand_ins::Services> services = std::make_shared<reveal_stand_ins::Services>();
  std::shared_ptr<ReadinessGate> gate = std::make_shared<ReadinessGate>(
      *url::parse(kBrowserPage), OnboardingDocuments{*url::parse(kOnboardingPage), *url::parse(kBrowserPage)});
  std::shared_ptr<BrowserGateTable> table = std::make_shared<BrowserGateTable>();
  std::shared_ptr<reveal_stand_ins::View> main = std::make_shared<reveal_stand_ins::View>();
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), nullptr, invoke.command, invoke.context, invoke.body,
                                   invoke.resolver);
  }};
};

// Both constants are calls that succeeded; they differ only in the JSON returned. A refusal is
// therefore kFalse, not an answer with ok false.
const InvokeAnswer kTrue{true, "true"};
const InvokeAnswer kFalse{true, "false"};

TEST_F(RevealCommands, UiReadyAndOnboardingFinishFromTheMainWindow) {
  // No page really loads here, so the flag is set by hand before ui_ready.
  gate->document_loaded().store(true);
  EXPECT_EQ(invoke("main", "ui_ready"), kTrue);
  EXPECT_EQ(main->shown, 1);
  EXPECT_EQ(invoke("main", "onboarding_finish"), kTrue);
  EXPECT_EQ(main->navigated, std::vector<std::string>{std::string(kBrowserPage)});
  EXPECT_EQ(invoke("main", "onboarding_finish"), kFalse);
  // The second finish opens nothing.
  EXPECT_EQ(main->navigated.size(), 1u);
  // The handover's watchdog runs, and ends once its minute is up.
  ASSERT_TRUE(clock.await_waiters(1));
  // Advancing only after a waiter is registered keeps the watchdog from starting its wait after
  // the clock has already moved.
  clock.advance(kRevealDeadline);
  EXPECT_TRUE(join_watchdogs(*host.state().try_state<RevealContext>()->watchdogs, clock.now() + std::chrono::hours(1)));
}

TEST_F(RevealCommands, RefusedCallersAndMissingWindowsAnswerFalse) {
  auto panel = std::make_shared<reveal_stand_ins::View>();
  panel->name = "panel";
  panel->url = std::string(kOnboardingPage);
  services->views["panel"] = panel;
  // Built here but registered only after the loop, so that browser-2 has no view during the loop's
  // calls.
  auto second = std::make_shared<reveal_stand_ins::View>();
  second->name = "browser-2";
  second->url = std::string(kBrowserPage);
  for (const auto* command : {"ui_ready", "onboarding_finish"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(invoke("panel", command), kFalse);
    // Admitted, but the host has no such window any more.
    EXPECT_EQ(invoke("browser-2", command), kFalse);
  }
  // A browser window with a web view but no gate.
  services->views["browser-2"] = second;
  // The table is still empty, so the view alone is not enough. Adding a gate under the same label
  // turns the answer to true.
  EXPECT_EQ(invoke("browser-2", "ui_ready"), kFalse);
  ASSERT_TRUE(table->insert("browser-2", ReadinessGate(*url::parse(kBrowserPage))));
  EXPECT_EQ(invoke("browser-2", "ui_ready"), kTrue);
  EXPECT_EQ(services->recorded, 0);
  EXPECT_EQ(panel->shown + main->shown, 0);
}

TEST_F(RevealCommands, WithoutTheRevealInManagedStateTheCallFails) {
  platform::host::RecordingInvokeHost bare{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), nullptr, invoke.command, invoke.context, invoke.body,
                                   invoke.resolver);
  }};
  // With the gate present but no RevealContext, the answer must have ok false and name the reveal,
  // unlike a refusal, which succeeds with false.
  bare.state().manage(gate);
  bare.invoke("main", "ui_ready", json_body("{}"));
  // Stops the test here if nothing was answered, since the lines below dereference the result.
  ASSERT_TRUE(bare.last());
  EXPECT_FALSE(bare.last()->ok);
  EXPECT_NE(bare.last()->json.find("reveal"), std::string::npos) << bare.last()->json;
}

}  // namespace reveal_commands_test
