/*
 * Tests a preference for reputation checking that is fixed by its first use and then applied to
 * views. Either the launch choice or the first apply settles it, and later choices are turned
 * down. If switching the checking off fails, the failure is reported once, the hook is called
 * once, and later views are left as they are.
 */
#include "nomvel/engine/reputation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>

#include "fake_runtime.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace reputation_test {

using namespace nomvel::engine;
using namespace nomvel::platform::webview2;

// The fake runtime, and whether its view's checking is required.
struct Runtime : fake_runtime::FakeRuntime {
  // Goes through Settings8 without checking it, so this must not be called on a runtime from which
  // that interface is withheld.
  bool required() { return *(*(*view->get_Settings())->as_Settings8())->get_IsReputationCheckingRequired(); }
};

std::string managed_line(Hr hr) { return std::string(kReputationManagedPrefix) + hr_text(hr) + "\n"; }

TEST(ReputationPreference, TheFirstChoiceIsFixedForTheProcess) {
  {
    ReputationPreference preference;
    EXPECT_TRUE(reputation_preference_at_launch(false, preference));
    EXPECT_FALSE(reputation_preference_at_launch(true, preference));
    Runtime runtime;
    apply_reputation_setting(*runtime.view, preference);
    EXPECT_FALSE(runtime.required()) << "\"off\" stays";
  }
  ReputationPreference preference;
  Runtime runtime;
  // No launch choice was made for this preference, so applying it settles the value as on, and the
  // later attempt to choose off is refused.
  apply_reputation_setting(*runtime.view, preference);
  EXPECT_FALSE(reputation_preference_at_launch(false, preference)) << "applying first fixed \"on\"";
  apply_reputation_setting(*runtime.view, preference);
  EXPECT_TRUE(runtime.required());
}

TEST(ReputationPreference, AManagedSettingIsReportedOnceAndThenNeverTriedAgain) {
  struct Case {
    const char* what;
    void (*setup)(fake::FakeWorld&);
    Hr reported;
  };
  const Case cases[] = {
      {"a runtime without the interface", [](fake::FakeWorld& w) { w.withhold(fake::Interface::Settings8); },
       E_POINTER},
      {"a policy that keeps the checking on",
       [](fake::FakeWorld& w) { w.make_sticky(fake::StickySetting::IsReputationCheckingRequired); }, E_ACCESSDENIED},
      {"a refused put",
       [](fake::FakeWorld& w) { w.fail_call("put_IsReputationCheckingRequired", 1, E_FAIL, fake::FailAt::call); },
       E_FAIL},
  };
  for (const auto& c : cases) {
    ReputationPreference preference;
    int hooks = 0;
    preference.set_managed_hook([&] { ++hooks; });
    ASSERT_TRUE(reputation_preference_at_launch(false, preference));
    Runtime first;
    // Has to come before the setting is applied, since it prepares the failure that the call will
    // meet.
    c.setup(first.world);
    testing::internal::CaptureStderr();
    apply_reputation_setting(*first.view, preference);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), managed_line(c.reported)) << c.what;
    EXPECT_EQ(hooks, 1) << c.what;

    // This runtime has no obstacle, so switching off would succeed if it were tried. Checking that
    // is still required therefore proves that the preference gave up after the first failure.
    Runtime second;
    testing::internal::CaptureStderr();
    apply_reputation_setting(*second.view, preference);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_TRUE(second.required()) << c.what << ": nothing is tried for a later view";
    EXPECT_EQ(hooks, 1) << c.what;
  }
}

// Both views fail against one shared preference, so the step from unreported to reported must let
// a single thread through. The race depends on timing, and the rounds give it repeated chances to
// show.
TEST(ReputationPreference, TwoViewsFailingAtOnceCallTheHookOnce) {
  for (int round = 0; round < 20; ++round) {
    ReputationPreference preference;
    std::atomic<int> hooks{0};
    preference.set_managed_hook([&] { hooks.fetch_add(1); });
    ASSERT_TRUE(reputation_preference_at_launch(false, preference));
    std::barrier start(2);
    const auto view_thread = [&] {
      Runtime runtime;
      runtime.world.withhold(fake::Interface::Settings8);
      // Each thread builds its own runtime first and then waits here, so that the two calls below
      // start as close together as possible.
      start.arrive_and_wait();
      apply_reputation_setting(*runtime.view, preference);
    };
    testing::internal::CaptureStderr();
    std::thread a(view_thread);
    std::thread b(view_thread);
    a.join();
    b.join();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(hooks.load(), 1);
    EXPECT_TRUE(preference.managed_reported.load());
  }
}

}  // namespace reputation_test
