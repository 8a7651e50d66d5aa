// A content view's construction in the engine host runs its profile's native extension bootstrap: the bootstrap view
// is built first, hidden and 1 by 1, in the profile's folder, its browser becomes the profile's captured one, the tab
// is built in that browser, and the bootstrap view is let go once the tab's browser process has been cross-checked.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/native_extension_bootstrap.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/supervisor_context.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "fake_runtime.hpp"

namespace native_bootstrap_wiring_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;

constexpr ViewKey kProfile{0x9000, 1};
constexpr ViewKey kSecondProfile{0x9000, 2};
constexpr std::string_view kProfileFolder = "/00000000000090000000000000000001";
constexpr std::string_view kSecondProfileFolder = "/00000000000090000000000000000002";

// The web-view layer over the fake. A build without a navigation handler is a bootstrap's (a content view always
// decides its navigations): its request, its options and its view are kept, and it may be failed or made to outlast
// the deadline.
class BootstrapLayer final : public fake_runtime::FakeProcessBuilder {
 public:
  struct Bootstrap {
    ViewConstructionRequest request;
    ContentViewBuild build;
    std::weak_ptr<wv::Controller> controller;
  };
  std::vector<Bootstrap> bootstraps;
  std::vector<ContentViewBuild> content_builds;
  // Whether each content build found the last bootstrap's controller still held.
  std::vector<bool> bootstrap_held_at_build;
  bool bootstrap_held_at_cross_check = false;
  bool bootstrap_held_at_navigation = false;
  std::optional<std::string> bootstrap_error;
  std::function<void()> during_bootstrap;
  bool extensions = true;

  ProfileEnvironmentOptions environment_options(const ViewConstructionRequest& request) override {
    return {.browser_extensions = extensions && !request.storage.is_private()};
  }

  std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                          const ContentViewBuild& build) override {
    if (!build.handlers.navigation) {
      if (during_bootstrap) during_bootstrap();
      if (bootstrap_error) return std::unexpected(*bootstrap_error);
      auto built = build_in(request, build);
      bootstraps.push_back({request, build, built ? built->controller : nullptr});
      return built;
    }
    content_builds.push_back(build);
    bootstrap_held_at_build.push_back(!bootstraps.empty() && !bootstraps.back().controller.expired());
    return build_in(request, build);
  }

  std::expected<std::uint32_t, std::string> read_controller_process(BuiltContentView& view) override {
    bootstrap_held_at_cross_check = !bootstraps.empty() && !bootstraps.back().controller.expired();
    return FakeProcessBuilder::read_controller_process(view);
  }

  std::expected<void, std::string> navigate_view(BuiltContentView& view, const std::string& url) override {
    bootstrap_held_at_navigation = !bootstraps.empty() && !bootstraps.back().controller.expired();
    return FakeProcessBuilder::navigate_view(view, url);
  }
};

struct Rig {
  std::filesystem::path base;
  std::optional<EngineHost> host;
  BootstrapLayer layer;
  // What the constructions build with and in: `layer` and a window of no display, unless a case gives others.
  ContentViewBuilder* builder = &layer;
  wv::HWND target_window = wv::HWND{7};
  std::vector<EngineEvent> events;

  Rig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bootstrap-wiring-XXXXXX").string();
    base = std::filesystem::canonical(::mkdtemp(pattern.data()));
    PreparedHostInputs inputs;
    inputs.wiring.events = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      events.push_back(std::move(event));
    };
    host.emplace(std::move(inputs));
    fake_runtime::make_data_roots(host->view_construction(), base);
  }
  ~Rig() {
    host.reset();
    std::filesystem::remove_all(base);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ViewConstructionTables& tables() { return host->view_construction(); }
  std::string folder(const ViewKey& profile = kProfile) {
    return tables().persistent_data_root +
           std::string(profile == kSecondProfile ? kSecondProfileFolder : kProfileFolder);
  }

  struct Outcome {
    std::optional<ConstructedView> view;
    std::string lines;
  };
  Outcome construct(ProfileStorageKind storage = {}, std::uint64_t tab = 1, ViewKey profile = kProfile) {
    ViewConstructionRequest request;
    request.view = {0x7000, tab};
    request.profile = profile;
    request.storage = storage;
    request.initial_url = "https://example.test/";
    request.mode = ConstructionMode::Events;
    request.target_window = target_window;
    HostConstructionServices services(*host, *builder);
    testing::internal::CaptureStderr();
    auto view = reserve_view_construction(tables(), services, std::move(request));
    return {std::move(view), testing::internal::GetCapturedStderr()};
  }
};

TEST(ContentViewBootstrap, APersistentProfilesFirstTabIsBuiltInTheBrowserItsBootstrapStarted) {
  Rig rig;
  auto first = rig.construct();
  ASSERT_TRUE(first.view.has_value()) << first.lines;
  EXPECT_EQ(first.lines, "");

  // One bootstrap view: hidden, 1 by 1, in the tab's window, in the profile's folder, with extensions allowed.
  ASSERT_EQ(rig.layer.bootstraps.size(), 1u);
  const auto& bootstrap = rig.layer.bootstraps[0];
  EXPECT_EQ(bootstrap.build.data_path, rig.folder());
  EXPECT_EQ(bootstrap.request.target_window, wv::HWND{7});
  ASSERT_TRUE(bootstrap.request.bounds.has_value());
  EXPECT_EQ(bootstrap.request.bounds->width, 1);
  EXPECT_EQ(bootstrap.request.bounds->height, 1);
  ASSERT_TRUE(bootstrap.build.options);
  EXPECT_TRUE(bootstrap.build.options->browser_extensions);

  // The profile's extension environment is admitted for its folder and marked as started by the bootstrap.
  const auto& environments = rig.host->extension_hosts().environments;
  ASSERT_TRUE(environments.contains(kProfile));
  EXPECT_TRUE(environments.at(kProfile).started);
  EXPECT_EQ(environments.at(kProfile).user_data_path, rig.folder());

  // The tab was built in the browser the bootstrap captured, with the same options record, while the bootstrap view
  // was still held; it was let go once the tab's browser was cross-checked, and its account with it.
  ASSERT_EQ(rig.layer.content_builds.size(), 1u);
  const auto& captured = rig.tables().captured_environments.at(kProfile);
  EXPECT_EQ(rig.layer.content_builds[0].captured, captured.environment);
  EXPECT_EQ(rig.layer.content_builds[0].options, bootstrap.build.options);
  EXPECT_EQ(rig.layer.bootstrap_held_at_build, std::vector<bool>{true});
  EXPECT_TRUE(rig.layer.bootstrap_held_at_cross_check);
  EXPECT_FALSE(rig.layer.bootstrap_held_at_navigation);
  EXPECT_TRUE(bootstrap.controller.expired());
  EXPECT_EQ(rig.tables().ledger.total(), 1u);  // the tab's account alone
  EXPECT_TRUE(rig.tables().construction_debt.empty());

  // A second tab of the profile finds its browser ready: no further bootstrap view, the same options.
  auto second = rig.construct({}, 2);
  ASSERT_TRUE(second.view.has_value()) << second.lines;
  EXPECT_EQ(rig.layer.bootstraps.size(), 1u);
  ASSERT_EQ(rig.layer.content_builds.size(), 2u);
  EXPECT_EQ(rig.layer.content_builds[1].options, bootstrap.build.options);
}

TEST(ContentViewBootstrap, APrivateProfileIsNeverBootstrappedAndItsBrowserRunsWithoutExtensions) {
  Rig rig;
  auto built = rig.construct({2, 0});
  ASSERT_TRUE(built.view.has_value()) << built.lines;
  EXPECT_TRUE(rig.layer.bootstraps.empty());
  EXPECT_FALSE(rig.host->extension_hosts().environments.contains(kProfile));
  ASSERT_EQ(rig.layer.content_builds.size(), 1u);
  EXPECT_TRUE(rig.layer.content_builds[0].data_path.starts_with(rig.tables().private_data_root));
  ASSERT_TRUE(rig.layer.content_builds[0].options);
  EXPECT_FALSE(rig.layer.content_builds[0].options->browser_extensions);
}

// Each way the host's bootstrap refuses: the construction writes its line (after the bootstrap's own, if any), emits
// one view-gone event, builds no tab and leaves no account, debt or bootstrap view behind.
TEST(ContentViewBootstrap, EachRefusalOfTheHostsBootstrapEndsTheConstructionWithItsLine) {
  nomvel::platform::ManualClock clock;
  struct Case {
    std::string name;
    std::function<void(Rig&)> fault;
    std::string lines;
  };
  const std::vector<Case> cases{
      {"the bootstrap's build fails", [](Rig& rig) { rig.layer.bootstrap_error = "E_FAIL"; },
       "extensions: native bootstrap build failed: E_FAIL\nextensions: profile startup refused: Construction\n"},
      {"the profile's extension environment is closed",
       [](Rig& rig) {
         rig.host->extension_hosts().environments.emplace(kProfile,
                                                          ExtensionEnvironmentRecord{rig.folder(), true, false});
       },
       "extensions: profile startup refused: Mismatch\n"},
      {"another construction holds the second transient account",
       [](Rig& rig) {
         static_cast<void>(rig.tables().ledger.open_native_reservation(ReservationClass::TransientConstruction));
       },
       "extensions: profile startup refused: Busy\n"},
      {"the bootstrap outlasts its five seconds",
       [&clock](Rig& rig) {
         rig.host->extension_hosts().clock = &clock;
         rig.layer.during_bootstrap = [&clock] { clock.advance(kContentBootstrapDeadline); };
       },
       "extensions: profile startup refused: Busy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.fault(rig);
    const std::size_t accounts = rig.tables().ledger.total();
    auto refused = rig.construct();
    EXPECT_FALSE(refused.view.has_value());
    EXPECT_EQ(refused.lines, c.lines);
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].kind(), EngineEventKind::ViewCreationFailed);
    EXPECT_TRUE(rig.layer.content_builds.empty());
    EXPECT_EQ(rig.tables().ledger.total(), accounts);
    EXPECT_TRUE(rig.tables().construction_debt.empty());
    for (const auto& bootstrap : rig.layer.bootstraps) EXPECT_TRUE(bootstrap.controller.expired());
  }
}

// The web-view layer itself over the fake, its browsers started with extensions allowed: each content view's build
// runs the view's extension-environment callback before the view is initialised, as the program's builds do.
class ExtensionLayer final : public fake_runtime::FakeProcessBuilder {
 public:
  std::unique_ptr<ContentViewBuilder> layer = make_webview_host_builder(world, {}, true);
  ProfileEnvironmentOptions environment_options(const ViewConstructionRequest& request) override {
    return layer->environment_options(request);
  }
  std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                          const ContentViewBuild& build) override {
    return layer->build_view(request, build);
  }
};

// A host whose constructions build through `ExtensionLayer`, with a real window of the fake display as every view's
// target. The windows outlive the host.
struct ExtensionRig {
  ExtensionLayer layer;
  nomvel::platform::win32::FakeDisplay display{layer.world.loop()};
  nomvel::platform::win32::WindowSystem windows{layer.world.loop(), display};
  nomvel::webview_host::HostWindowsScope scope{windows};
  Rig rig;

  ExtensionRig() {
    rig.builder = &layer;
    windows.RegisterClassW(nomvel::platform::win32::WNDCLASSW{
        [](wv::HWND, nomvel::platform::win32::UINT, nomvel::platform::win32::WPARAM,
           nomvel::platform::win32::LPARAM) -> nomvel::platform::win32::LRESULT { return 0; },
        u"ExtensionRigWindow"});
    rig.target_window = windows.CreateWindowExW(0, u"ExtensionRigWindow", u"", nomvel::platform::win32::WS_VISIBLE,
                                                0, 0, 800, 600, nomvel::platform::win32::kNoWindow);
  }
  // Each construction starts on a settled loop, as the host's tasks do: what the last one let go is gone.
  Rig::Outcome construct(ViewKey profile, std::uint64_t tab) {
    layer.world.run_until_idle();
    return rig.construct({}, tab, profile);
  }
  const StartupAttestationRecord* record(const ViewKey& profile) {
    const auto& records = rig.host->extension_hosts().attestations;
    const auto found = records.find(profile);
    return found == records.end() ? nullptr : &found->second;
  }
};

// Each profile's views attest their extension environment against the profile's own record, which its bootstrap
// made for its folder: a second profile's views are not measured by the first one's folder, and a profile's later
// views pass against the environment its first one attested.
TEST(ContentViewBootstrap, EachProfilesViewsAttestTheirExtensionEnvironmentAgainstTheProfilesOwnRecord) {
  ExtensionRig rig;
  std::vector<std::optional<ConstructedView>> kept;
  const struct {
    ViewKey profile;
    std::uint64_t tab;
  } builds[] = {{kProfile, 1}, {kSecondProfile, 2}, {kProfile, 3}};
  for (const auto& b : builds) {
    SCOPED_TRACE(b.tab);
    auto built = rig.construct(b.profile, b.tab);
    ASSERT_TRUE(built.view.has_value()) << built.lines;
    EXPECT_EQ(built.lines, "");
    kept.push_back(std::move(built.view));
  }
  for (const ViewKey& profile : {kProfile, kSecondProfile}) {
    const StartupAttestationRecord* record = rig.record(profile);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->expected_user_data_path, rig.rig.folder(profile));
    EXPECT_TRUE(record->attested);
    EXPECT_FALSE(record->closed);
    EXPECT_EQ(record->attested_environment.lock(), rig.rig.tables().captured_environments.at(profile).environment);
  }
  EXPECT_NE(rig.record(kProfile)->attested_environment.lock(), rig.record(kSecondProfile)->attested_environment.lock());
  for (const EngineEvent& event : rig.rig.events) EXPECT_NE(event.kind(), EngineEventKind::ViewCreationFailed);
}

// A view whose extension environment fails its attestation is not built: the attestation's line, then the build's,
// one view-gone event, and no view, tab account, transient account or construction debt left. The record stays
// closed, so the profile's next view is refused too; another profile's views are not.
TEST(ContentViewBootstrap, AViewWhoseExtensionEnvironmentFailsItsAttestationIsRefusedWithItsLine) {
  struct Case {
    std::string name;
    void (*fault)(ExtensionRig&) = nullptr;
    std::string (*attestation_line)(ExtensionRig&) = nullptr;
  };
  const std::vector<Case> cases{
      {"the record expects another folder",
       [](ExtensionRig& rig) { expect_profile_extension_startup(rig.rig.host->extension_hosts(), kProfile, "/elsewhere"); },
       [](ExtensionRig& rig) {
         return "extensions: native startup attestation failed: cannot verify actual WebView2 user-data folder " +
                rig.rig.folder() + " against /elsewhere: No such file or directory (os error 2)\n";
       }},
      {"the record was closed by an earlier refusal",
       [](ExtensionRig& rig) {
         expect_profile_extension_startup(rig.rig.host->extension_hosts(), kProfile, rig.rig.folder());
         rig.rig.host->extension_hosts().attestations.at(kProfile).closed = true;
       },
       [](ExtensionRig&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionRig rig;
    c.fault(rig);
    auto refused = rig.construct(kProfile, 1);
    EXPECT_FALSE(refused.view.has_value());
    EXPECT_EQ(refused.lines, c.attestation_line(rig) + "engine: build_view failed: WebView2 error: 0x80070005\n");
    ASSERT_EQ(rig.rig.events.size(), 1u);
    EXPECT_EQ(rig.rig.events[0].kind(), EngineEventKind::ViewCreationFailed);
    auto& ledger = rig.rig.tables().ledger;
    EXPECT_EQ(ledger.held(ReservationClass::Tab), 0u);
    EXPECT_EQ(ledger.held(ReservationClass::TransientConstruction), 0u);
    EXPECT_TRUE(rig.rig.tables().construction_debt.empty());
    ASSERT_NE(rig.record(kProfile), nullptr);
    EXPECT_TRUE(rig.record(kProfile)->closed);
    EXPECT_FALSE(rig.record(kProfile)->attested);

    EXPECT_FALSE(rig.construct(kProfile, 2).view.has_value());
    auto other = rig.construct(kSecondProfile, 3);
    EXPECT_TRUE(other.view.has_value()) << other.lines;
  }
}

}  // namespace native_bootstrap_wiring_test
