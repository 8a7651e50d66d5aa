// An extension's host view on Debian's browser: the unpacked test extension is prepared as it is installed, its host
// page reports that it is ready and its toolbar action, and a killed browser leads to one restart of the host; started
// through the engine's start task it is listed in its profile, and gone after its removal.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "extension_host_rig.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/extension_runtime_tasks.hpp"
#include "nomvel/engine/extension_windows.hpp"
#include "nomvel/webext/windows_compat.hpp"

namespace extension_hosts_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
using nomvel::platform::real_view::ExtensionHostRig;
using nomvel::platform::real_view::RealExtensionHost;

// The rig files its environments under this key, so every runtime key and request below has to
// carry the same one to find them.
constexpr ViewKey kProfile{1, 1};

TEST_F(RealExtensionHost, TheHostPageReportsItsActionAndAKilledBrowserRestartsTheHostOnce) {
  const auto folder = root / "extension";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "manifest.json") << R"({"manifest_version": 3, "name": "Nomvel Test Action", "version": "1.0",
             "action": {"default_title": "Notes", "default_popup": "popup.html"}})";
  std::ofstream(folder / "popup.html") << "<!doctype html><title>popup</title>";
  // The manifest and the popup page must be on disk before the folder is prepared, and the folder
  // prepared before the browser loads it.
  ASSERT_TRUE(
      nomvel::webext::prepare_windows_copy(folder.string(), std::nullopt, nomvel::webext::windows_host_scripts()));

  const auto top = host(0, 0, 300, 200);
  auto controller = create_view(container(top, 0, 0, 100, 100));
  ASSERT_TRUE(controller);
  auto web_view = *controller->get_CoreWebView2();

  const std::string id = add_extension(*web_view, folder.string());
  // Chromium's extension ids have 32 characters, so any other length means the load gave no usable
  // id, and the cases after it would compare against nonsense.
  ASSERT_EQ(id.size(), 32u);

  // Declared before the rig, so that both outlive the tables whose callbacks hold references to
  // them.
  std::vector<EngineEventKind> events;
  std::atomic<int> restarts{0};
  ExtensionHostRig rig(controller, environment, kProfile, root / "profile");
  ExtensionHostTables& tables = rig.tables;
  // Both callbacks are set before the host view is opened, so nothing reported from then on is
  // missed.
  tables.events = [&](EngineEvent event, std::optional<ViewLiveFlag>) { events.push_back(event.kind()); };
  tables.post_restart = [&](const ExtensionRuntimeKey&) { ++restarts; };
  auto opened = rig.open(ExtensionRuntimeKey{kProfile, ViewKey{2, 2}, 1}, id);
  ASSERT_TRUE(opened) << opened.error();
  // A reference to the entry in the tables, not a copy: the later waits watch its host state
  // change in place.
  ExtensionRuntime& entered = **opened;

  set_extension_backoff(std::nullopt);
  auto window = extension_window_for_target(entered, *loop);
  ASSERT_TRUE(window) << window.error();
  ExtensionInstallRequest request{&entered, folder.string(), id};
  auto installed = install_extension_in_host(request, *loop);
  ASSERT_TRUE(installed) << installed.error();

  // The install returning is not yet the report: the action arrives later, while the wait runs,
  // and the event count in the message shows how far the host page came.
  ASSERT_TRUE(wait([&] { return entered.host.action.has_value(); }, 20s)) << "events " << events.size();
  EXPECT_GE(events.size(), 2u);  // "ready", then the action
  EXPECT_EQ(*entered.host.action->title, "Notes");
  EXPECT_TRUE(entered.host.action->enabled);
  // The manifest's relative "popup.html" is reported as a full address under the extension's id.
  EXPECT_EQ(entered.host.popup_url, "chrome-extension://" + id + "/popup.html");

  // The process id was read from the view when the rig was built. SIGKILL cannot be caught, so the
  // browser ends without any orderly shutdown.
  ASSERT_EQ(::kill(static_cast<pid_t>(*rig.native.observed), SIGKILL), 0);
  ASSERT_TRUE(wait([&] { return restarts.load() > 0; }, 20s));
  // The wait above ends at the first restart; without this pause a second one could come too late
  // for the count to see it.
  pause(2s);
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_FALSE(entered.host.action);
  // Joined without a deadline before the locals go, since the restart callback writes to a counter
  // on this stack.
  for (auto& thread : tables.recovery_threads) (void)thread.join_until(nomvel::platform::Clock::time_point::max());
}

// A profile whose browser already runs with extensions allowed, and the test extension's manifest as read.
struct ReadyProfile final : ExtensionStartServices {
  bool profile_unavailable(const ViewKey&) override { return false; }
  bool profile_is_private(const ViewKey&) override { return false; }
  std::expected<std::string, std::string> check_profile_data_path(const ViewKey&) override { return "profile"; }
  std::expected<void, std::string> bootstrap_extension_profile(const ViewKey&, const std::string&,
                                                               nomvel::platform::Clock::time_point) override {
    return {};
  }
  bool folder_is_owned(const std::string&) override { return true; }
  std::expected<ExtensionManifestRead, std::string> read_extension_manifest(const std::string&) override {
    // The same answer for any folder: the name and version here make up the report text "Nomvel
    // Test Notes 1.0" expected below, and the options page is still relative.
    return ExtensionManifestRead{R"({"options_page":"options.html"})", "Nomvel Test Notes", "1.0"};
  }
  void refresh_profile_native_sets(const ViewKey&) override {}
};

TEST_F(RealExtensionHost, AStartedExtensionIsListedInItsProfileAndGoneAfterItsRemoval) {
  const auto folder = root / "notes";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "manifest.json") << R"({"manifest_version": 3, "name": "Nomvel Test Notes", "version": "1.0",
             "options_page": "options.html"})";
  std::ofstream(folder / "options.html") << "<!doctype html><title>options</title>";
  ASSERT_TRUE(
      nomvel::webext::prepare_windows_copy(folder.string(), std::nullopt, nomvel::webext::windows_host_scripts()));

  auto controller = create_view(container(host(0, 0, 300, 200), 0, 0, 100, 100));
  ASSERT_TRUE(controller);
  auto web_view = *controller->get_CoreWebView2();
  // The request below needs the id, so the folder is first loaded directly and the start task is
  // then given the id the browser chose.
  const std::string id = add_extension(*web_view, folder.string());
  ASSERT_EQ(id.size(), 32u);

  ReadyProfile services;
  ExtensionHostRig rig(controller, environment, kProfile, root / "profile");
  ExtensionHostTables& tables = rig.tables;
  std::vector<std::string> outcomes;
  tables.events = [&](EngineEvent event, std::optional<ViewLiveFlag>) {
    // Other kinds of event are dropped, so the comparison below also fails if the start reports
    // twice.
    if (event.kind() == EngineEventKind::ExtensionRuntimeReport) outcomes.push_back(event.as<ProfileReport>()->text);
  };
  ExtensionStartHost start{tables, rig.construction, rig.neighbours, services, *loop};
  const ExtensionRuntimeRequest request{folder.string(), ViewKey{2, 2}, id, kProfile, {}};

  // Nothing waits between this call and the check, so the report has to be in by the time the task
  // returns.
  start_extension_runtime_task(start, request);
  EXPECT_EQ(outcomes, std::vector<std::string>{"Nomvel Test Notes 1.0"});
  ExtensionRuntime* runtime = find_extension_runtime(tables, kProfile, ViewKey{2, 2});
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->options_page, "chrome-extension://" + id + "/options.html");

  // Captures the `web_view` variable by reference, so once it is assigned another view the same
  // lambda asks through that one.
  const auto listed_ids = [&] {
    std::vector<std::string> ids;
    auto listed = list_browser_extensions(*web_view, *loop);
    // A failed listing yields an empty list, which alone would satisfy the absence check at the
    // end; this expectation makes it fail instead.
    EXPECT_TRUE(listed) << listed.error();
    if (listed) {
      for (const auto& extension : *listed) ids.push_back(extension->get_Id().value_or("unreadable"));
    }
    return ids;
  };
  const auto before = listed_ids();
  // Seen here first, so that its absence later can be put down to the removal.
  EXPECT_NE(std::ranges::find(before, id), before.end());

  // The test gets no result from the removal, so it checks that nothing was written to stderr
  // meanwhile; reading the text also ends the capture.
  testing::internal::CaptureStderr();
  remove_extension_task(start, request);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Looked up anew, because `runtime` pointed at the entry the removal takes out.
  EXPECT_FALSE(find_extension_runtime(tables, kProfile, ViewKey{2, 2}));
  // The host view was the test's own and is closed now: ask through another view of the profile.
  auto other = create_view(container(host(0, 0, 300, 200), 0, 0, 100, 100));
  ASSERT_TRUE(other);
  web_view = *other->get_CoreWebView2();
  const auto after = listed_ids();
  EXPECT_EQ(std::ranges::find(after, id), after.end());
}

}  // namespace extension_hosts_x11_test
