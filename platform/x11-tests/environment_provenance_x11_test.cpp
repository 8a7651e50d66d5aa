// A browser environment's provenance on Debian's browser: the folder it reports is the one it was started on (and
// the one its browser process was given on its command line), its version is admitted, the profile's records hold
// the browser by its pidfd, and the browser's death reaches the exit observer.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "exit_host_rig.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "real_browser.hpp"
#include "x11_session.hpp"

namespace environment_provenance_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace x11_tests = nomvel::platform::x11_tests;

// The "--user-data-dir=" switch the process was started with; empty when it has none.
std::string provenance_folder_switch(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  constexpr std::string_view kSwitch = "--user-data-dir=";
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = line.find('\0', at);
    const std::string_view argument = std::string_view(line).substr(at, end - at);
    if (argument.starts_with(kSwitch)) return std::string(argument.substr(kSwitch.size()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

TEST(RealEnvironmentProvenance, TheReportedFolderAndVersionHoldAndTheKilledBrowserReachesTheObserver) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  x11_tests::RealBrowser browser("provenance");
  ASSERT_TRUE(browser.ready());
  const auto& environment = browser.shared_environment();

  auto seven = environment->as_Environment7();
  ASSERT_TRUE(seven && *seven != nullptr);
  const auto reported = (*seven)->get_UserDataFolder();
  ASSERT_TRUE(reported.has_value());
  const auto actual = take_bounded_wide_string(*reported, kUserDataFolderBound);
  ASSERT_TRUE(actual.has_value());
  EXPECT_EQ(verify_user_data_folder(*environment, browser.folder("profile")), (std::expected<void, ProvenanceFailure>{}));

  const auto single = find_single_browser_process(*environment);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(provenance_folder_switch(single->process_id), *actual);

  ViewConstructionTables tables;
  const ViewKey profile{3, 4};
  ASSERT_EQ(verify_browser_process_provenance(tables, profile, environment, single->process_id), single->process_id);
  const CapturedEnvironment& record = tables.captured_environments.at(profile);
  ASSERT_TRUE(record.process && record.exit_record && record.version_observer);
  EXPECT_EQ(record.process->identity().pid, single->process_id);
  // The re-check of a later construction holds while the browser runs.
  EXPECT_EQ(verify_browser_process_provenance(tables, profile, environment, single->process_id), single->process_id);

  ASSERT_TRUE(record.process->kill());
  EXPECT_TRUE(browser.wait([&] { return record.exit_record->state() != BrowserExitState::pending; }, 20s));
  EXPECT_EQ(record.exit_record->state(), BrowserExitState::exited);
  EXPECT_TRUE(record.process->signalled());
  // Ended, the browser fails a later construction as an exit: the profile retires for its release, unquarantined.
  testing::internal::CaptureStderr();
  EXPECT_EQ(verify_browser_process_provenance(tables, profile, environment, single->process_id),
            std::unexpected(ProvenanceFailure{wv::E_UNEXPECTED, std::string(kProcessGoneText)}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(tables.releasing.contains(profile));
  EXPECT_FALSE(tables.failed_builds.contains(profile));
}

// The records of a killed browser are released by the exit check only once its own exit event and its pidfd agree;
// while a view of the profile is live they are left alone, and after the release the profile holds no browser record.
TEST(RealEnvironmentProvenance, TheExitCheckReleasesAKilledBrowsersRecordsOnceItsExitIsProven) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  x11_tests::RealBrowser browser("provenance-exit");
  ASSERT_TRUE(browser.ready());
  const auto& environment = browser.shared_environment();
  const auto single = find_single_browser_process(*environment);
  ASSERT_TRUE(single.has_value());
  ViewConstructionTables tables;
  const ViewKey profile{5, 6};
  ASSERT_EQ(verify_browser_process_provenance(tables, profile, environment, single->process_id), single->process_id);
  exit_rig::ExitHost rest(tables);
  rest.native = environment;
  const auto deadline = [&] { return environment->loop().clock().now() + 20s; };
  // A running browser with no successor known: nothing to release, and nothing is waited for.
  EXPECT_FALSE(check_exit_observer(tables, rest, profile, environment, std::nullopt, deadline()));

  const SharedProcessHandle process = tables.captured_environments.at(profile).process;
  ASSERT_TRUE(process->kill());
  // Without a successor the check begins only once the recorded browser has ended; its exit event may still come.
  ASSERT_TRUE(browser.wait([&] { return process->signalled(); }, 20s));
  rest.live_views = true;
  EXPECT_FALSE(check_exit_observer(tables, rest, profile, environment, std::nullopt, deadline()));
  EXPECT_TRUE(tables.captured_environments.contains(profile));
  rest.live_views = false;
  EXPECT_TRUE(check_exit_observer(tables, rest, profile, environment, std::nullopt, deadline()));
  EXPECT_TRUE(process->signalled());
  EXPECT_EQ(rest.released, std::vector<std::uint32_t>{single->process_id});
  EXPECT_EQ(rest.gone, std::vector<ViewKey>{profile});
  EXPECT_FALSE(tables.captured_environments.contains(profile));
}

}  // namespace environment_provenance_x11_test
