// A profile's site settings as the browser hears them, over real pipes with the test speaking for the browser: every
// setting names the profile's own context, so that none lands on the pages of the profile whose window came last;
// one the browser refuses for a context it cannot reach waits, and is sent again when the profile asks for what
// waits (at its pages' commits and requests) until the browser takes it, the last answer for a site's kind deciding.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "../src/permissions.hpp"
#include "speaking_browser.hpp"

namespace profile_permissions_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using Json = nlohmann::json;

constexpr const char* kUnreached = "Failed to find browser context for id C2";

struct ProfileSettings : speaking_browser::SpeakingBrowser {
  // A private profile's (no file): made once the connection is open.
  std::shared_ptr<ProfilePermissions> profile;
  // Sets the state and lets the layer hear the browser's answer to the command it sent, which the test returns.
  Json set(PermissionKind kind, PermissionState state, const char* refusal) {
    std::optional<Hr> done;
    EXPECT_EQ(profile->SetPermissionState(kind, "https://a.test", state, [&](Hr hr) { done = hr; }), S_OK);
    auto [method, params] = next_command(refusal);
    EXPECT_EQ(method, "Browser.setPermission");
    EXPECT_TRUE(taken_and_sent().empty());
    EXPECT_TRUE(done == std::optional<Hr>(S_OK));
    return params;
  }
};

TEST_F(ProfileSettings, ASettingNamesItsProfilesContextAndOneRefusedWaitsUntilTheBrowserTakesIt) {
  profile = std::make_shared<ProfilePermissions>(*loop, *connection, "");
  profile->context_started("C2");
  EXPECT_TRUE(sent_so_far().empty()) << "nothing kept yet";

  const Json denied = set(PermissionKind::GEOLOCATION, PermissionState::DENY, kUnreached);
  EXPECT_EQ(denied, set_permission_params(PermissionKind::GEOLOCATION, "https://a.test", PermissionState::DENY, "C2"));

  // Asked again while still out of reach, then taken: it is sent once more and no longer waits.
  profile->give_waiting();
  EXPECT_EQ(next_command(kUnreached).second, denied);
  EXPECT_TRUE(taken_and_sent().empty());
  profile->give_waiting();
  EXPECT_EQ(next_command().second, denied);
  EXPECT_TRUE(taken_and_sent().empty());
  profile->give_waiting();
  EXPECT_TRUE(sent_so_far().empty()) << "nothing waits once taken";

  // A refusal followed by a taken change of the same site's kind leaves nothing waiting: the later answer decides.
  std::optional<Hr> first_done;
  std::optional<Hr> second_done;
  ASSERT_EQ(profile->SetPermissionState(PermissionKind::NOTIFICATIONS, "https://a.test", PermissionState::ALLOW,
                                        [&](Hr hr) { first_done = hr; }),
            S_OK);
  ASSERT_EQ(profile->SetPermissionState(PermissionKind::NOTIFICATIONS, "https://a.test", PermissionState::DENY,
                                        [&](Hr hr) { second_done = hr; }),
            S_OK);
  EXPECT_EQ(next_command(kUnreached).second["setting"], "granted");
  EXPECT_EQ(next_command().second["setting"], "denied");
  EXPECT_TRUE(taken_and_sent().empty());
  profile->give_waiting();
  EXPECT_TRUE(sent_so_far().empty());

  // Clearing the profile's settings tells the browser to prompt again; a refused clear waits too, so that no grant
  // the browser took earlier outlives the clear.
  profile->clear_settings();
  const auto [method, params] = next_command(kUnreached);
  EXPECT_EQ(method, "Browser.setPermission");
  const auto [more, more_params] = next_command(kUnreached);
  EXPECT_EQ(more, "Browser.setPermission");
  EXPECT_EQ(params["setting"], "prompt");
  EXPECT_EQ(more_params["setting"], "prompt");
  EXPECT_TRUE(taken_and_sent().empty());
  profile->give_waiting();
  EXPECT_EQ(next_command().second["setting"], "prompt");
  EXPECT_EQ(next_command().second["setting"], "prompt");
  EXPECT_TRUE(taken_and_sent().empty());
}

}  // namespace profile_permissions_test
