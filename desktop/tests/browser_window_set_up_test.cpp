#include "nomvel/desktop/browser_window_set_up.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace nomvel::desktop {
namespace {

namespace wv = platform::webview2;
namespace fs = std::filesystem;

constexpr std::string_view kVersion = wv::fake::FakeWorld::kBrowserVersion;

struct BrowserWindowSetUp : wv::fake::FakeWorldTest {
  platform::ScratchDirectory scratch;
  std::string folder = scratch / "profile";
  std::vector<std::string> log;
  std::vector<std::uint32_t> recorded;
  std::vector<std::string> registered;
  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<wv::Controller> controller;

  void SetUp() override { fs::create_directory(folder); }

  // An environment of `actual` and one controller in its private profile, or in its default one.
  void open(const std::string& actual, bool in_private = true) {
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, actual, {}, [&](wv::Hr, std::shared_ptr<wv::Environment> e) { environment = std::move(e); }),
              wv::S_OK);
    world.run_until_idle();
    ASSERT_TRUE(environment);
    auto options_group = environment->as_Environment10();
    ASSERT_TRUE(options_group && *options_group);
    wv::ControllerOptions options;
    options.is_in_private_mode_enabled = in_private;
    ASSERT_EQ(
        (*options_group)
            ->CreateCoreWebView2ControllerWithOptions(
                wv::HWND{7}, options, [&](wv::Hr, std::shared_ptr<wv::Controller> c) { controller = std::move(c); }),
        wv::S_OK);
    world.run_until_idle();
    ASSERT_TRUE(controller);
  }
  BrowserWindowSetUpRequest request(std::string label = "browser-1") {
    BrowserWindowSetUpRequest made;
    made.label = std::move(label);
    made.expected_user_data = folder;
    made.asset_host = "nomvel-app.localhost";
    made.register_environment =
        [this, label = made.label](const std::shared_ptr<wv::Environment>& given) -> std::expected<void, std::string> {
      EXPECT_EQ(given, environment);
      registered.push_back(label);
      return {};
    };
    made.record_browser_process = [this](std::uint32_t pid) { recorded.push_back(pid); };
    made.log = [this](std::string_view line) { log.emplace_back(line); };
    return made;
  }
  std::expected<void, StartupFailure> run(const BrowserWindowSetUpRequest& made) {
    verify_privileged_webview2_hardening(*controller, environment, made);
    return browser_window_set_up_result(true, *made.slot);
  }
  std::expected<void, StartupFailure> run() { return run(request()); }
  wv::WebView& view() { return **controller->get_CoreWebView2(); }
  wv::Settings& settings() { return **view().get_Settings(); }
  bool traced(std::string_view line) const {
    return std::ranges::any_of(world.trace(), [&](const std::string& t) { return t.find(line) != std::string::npos; });
  }
  static std::string decorated(std::string text) { return text + "; WebView2 runtime " + std::string(kVersion); }
};

TEST_F(BrowserWindowSetUp, TheRuntimeVersionIsBoundedLoggedAndMustBeStable) {
  struct Case {
    std::string version;
    std::optional<StartupFailure> failure;
    bool logged;
  };
  const std::string unreadable = "156.0.8078";
  const Case cases[] = {
      {std::string(300, '1'), StartupFailure{StartupProblem::Other, std::string(kVersionMalformed)}, false},
      {std::string(kVersion), std::nullopt, true},
      {"156.0.8078.149 beta", StartupFailure{StartupProblem::WebViewPreview, "156.0.8078.149 beta"}, true},
      {"157.0.1.2 canary", StartupFailure{StartupProblem::WebViewPreview, "157.0.1.2 canary"}, true},
      {unreadable,
       StartupFailure{StartupProblem::Other,
                      "the WebView2 runtime reported a version Nomvel can't read (" + unreadable +
                          "): " + core::webview2_version_failure_reason(core::WebView2VersionError::wrong_count) +
                          "; WebView2 runtime " + unreadable},
       true},
  };
  open(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    world.set_browser_version(c.version);
    log.clear();
    const auto result = run();
    const std::vector<std::string> version_line{std::string(kPrivilegedVersionLog) + c.version};
    if (!c.failure) {
      EXPECT_TRUE(result);
      EXPECT_EQ(log, version_line);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.failure);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), std::string(kHardeningFailedLog) + c.failure->detail);
    EXPECT_EQ(log.size() == 2 && log.front() == version_line.front(), c.logged);
  }
}

TEST_F(BrowserWindowSetUp, AMissingInterfaceIsAnOutdatedRuntimeNamedByItsShortName) {
  open(folder);
  world.withhold(wv::fake::Interface::WebView_25);
  const auto result = run();
  ASSERT_FALSE(result);
  const std::string text = decorated("this WebView2 runtime does not provide ICoreWebView2_25");
  EXPECT_EQ(result.error(), (StartupFailure{StartupProblem::WebViewOutdated, text}));
  EXPECT_EQ(log.back(), "security: privileged WebView2 hardening failed: " + text);
  EXPECT_TRUE(registered.empty());
}

TEST_F(BrowserWindowSetUp, TheUserDataFolderMustBeTheExpectedOneReachedWithoutALink) {
  const std::string link = scratch / "link";
  fs::create_directory_symlink(folder, link);
  const std::string other = scratch / "other";
  fs::create_directory(other);

  open(link);
  const auto linked = run();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().problem, StartupProblem::Other);
  EXPECT_TRUE(linked.error().detail.ends_with("; WebView2 runtime " + std::string(kVersion)));
  EXPECT_EQ(linked.error().detail.find("does not match"), std::string::npos);

  controller.reset();
  open(other);
  const auto mismatch = run();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            (StartupFailure{StartupProblem::Other, decorated("actual privileged WebView2 user-data folder " + other +
                                                             " does not match " + folder)}));
}

TEST_F(BrowserWindowSetUp, AProfileThatIsNotPrivateFails) {
  open(folder, false);
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (StartupFailure{StartupProblem::Other, decorated(std::string(kProfileNotPrivate))}));
}

struct StickyCase {
  wv::fake::StickySetting sticky;
  std::string_view text;
};
struct StickySettings : BrowserWindowSetUp, ::testing::WithParamInterface<StickyCase> {};

TEST_P(StickySettings, ASurfaceThatStaysOnAfterItsWriteFails) {
  world.make_sticky(GetParam().sticky);
  open(folder);
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (StartupFailure{StartupProblem::Other, decorated(std::string(GetParam().text))}));
}

INSTANTIATE_TEST_SUITE_P(
    BrowserWindowSetUp, StickySettings,
    ::testing::Values(StickyCase{wv::fake::StickySetting::AreBrowserAcceleratorKeysEnabled, kAcceleratorsRemained},
                      StickyCase{wv::fake::StickySetting::IsPasswordAutosaveEnabled, kPasswordAutofillRemained},
                      StickyCase{wv::fake::StickySetting::IsGeneralAutofillEnabled, kPasswordAutofillRemained}));

TEST_F(BrowserWindowSetUp, BrowserSurfacesGoOffAndOnlyThePanelLosesZoom) {
  for (const std::string label : {"browser-1", "panel"}) {
    SCOPED_TRACE(label);
    controller.reset();
    open(folder);
    ASSERT_TRUE(run(request(label)));
    const bool panel = label == "panel";
    EXPECT_EQ(settings().get_AreDefaultScriptDialogsEnabled(), false);
    EXPECT_EQ(settings().get_AreDefaultContextMenusEnabled(), false);
    EXPECT_EQ((*settings().as_Settings3())->get_AreBrowserAcceleratorKeysEnabled(), false);
    EXPECT_EQ(settings().get_IsZoomControlEnabled(), !panel);
    EXPECT_EQ((*settings().as_Settings5())->get_IsPinchZoomEnabled(), !panel);
  }
  EXPECT_EQ(registered, (std::vector<std::string>{"browser-1", "panel"}));
}

TEST_F(BrowserWindowSetUp, TheHandlersRefuseEveryRequestAndForeignFrames) {
  open(folder);
  ASSERT_TRUE(run());
  world.request_permission(view(), "http://nomvel-app.localhost/", wv::PermissionKind::CAMERA, true);
  world.request_basic_authentication(view(), "https://a.test/", "Basic realm=\"x\"");
  world.request_client_certificate(view(), "a.test", 443);
  world.show_save_as_ui(view());
  world.launch_external_uri_scheme(view(), "mailto:a@b.test", "http://nomvel-app.localhost", true);
  struct Frame {
    std::string uri;
    bool loads;
  };
  const Frame frames[] = {
      {"https://other.test/", false},
      {"about:blank", true},
      {"http://nomvel-app.localhost/browser.html", true},
      {"http://nomvel-app.localhost:8080/", false},
      {"https://nomvel-app.localhost/", false},
      {"http://user@nomvel-app.localhost/", false},
      {"http://user:secret@nomvel-app.localhost/", false},
      {"not a url", false},
      {"http://nomvel-app.localhost/" + std::string(kFrameUriLimit, 'a'), false},
  };
  for (const auto& frame : frames) world.navigate_frame(view(), frame.uri);
  world.run_until_idle();

  EXPECT_TRUE(traced("PermissionRequested uri=http://nomvel-app.localhost/ kind=2 state=2"));
  EXPECT_TRUE(traced("BasicAuthenticationRequested uri=https://a.test/ outcome=cancel"));
  EXPECT_TRUE(traced("ClientCertificateRequested host=a.test outcome=cancel"));
  EXPECT_TRUE(traced("SaveAsUIShowing outcome=cancel"));
  EXPECT_TRUE(traced("LaunchingExternalUriScheme uri=mailto:a@b.test outcome=cancel"));
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.uri.substr(0, 60));
    EXPECT_TRUE(traced("FrameNavigationStarting uri=" + frame.uri + " outcome=" + (frame.loads ? "load" : "cancel")));
  }
}

TEST_F(BrowserWindowSetUp, TheResultTellsAHostThatLentNothingACheckThatDidNotRunAndTheRecordedProcess) {
  BrowserWindowSetUpSlot untouched;
  EXPECT_EQ(browser_window_set_up_result(false, untouched).error(),
            (StartupFailure{StartupProblem::Other, std::string(kSetUpNotReady)}));
  EXPECT_EQ(browser_window_set_up_result(true, untouched).error(),
            (StartupFailure{StartupProblem::Other, std::string(kSetUpDidNotRun)}));

  open(folder);
  ASSERT_TRUE(run());
  EXPECT_EQ(recorded, (std::vector<std::uint32_t>{*view().get_BrowserProcessId()}));

  auto refusing = request();
  refusing.register_environment = [](const std::shared_ptr<wv::Environment>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("privileged WebView2 environment label is already registered"));
  };
  recorded.clear();
  const auto refused = run(refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, decorated("privileged WebView2 environment label is already registered"));
  EXPECT_TRUE(recorded.empty());
}

}  // namespace
}  // namespace nomvel::desktop
