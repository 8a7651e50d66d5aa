/*
 * Drives harden_webview2_view against a fake web-view runtime and judges the result by the fake's
 * trace. A test provokes requests that a view may refuse, runs the fake until it is idle, and
 * compares the closing word of the matching trace lines with the refused or the unhandled list.
 * The refusals last as long as the returned record: they hold while it lives, and the fake's own
 * defaults apply once it is dropped or when hardening fails. Frame URIs have a table of their own,
 * run on a fresh runtime per row.
 */
#include "nomvel/engine/view_hardening.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/engine/reputation.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace view_hardening_test {

using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
using Runtime = fake_runtime::FakeRuntime;

// The fake's verdict on each refusable request, in the order they are provoked.
std::vector<std::string> provoke_all(Runtime& runtime, const std::string& frame_uri) {
  auto& w = runtime.world;
  auto& view = *runtime.view;
  w.detect_server_certificate_error(view, "https://bad.test/", WebErrorStatus::CERTIFICATE_IS_INVALID);
  w.request_basic_authentication(view, "https://auth.test/", "Basic realm=x");
  w.request_client_certificate(view, "client.test", 443);
  w.launch_external_uri_scheme(view, "mailto:a@b.test", "https://a.test", true);
  w.navigate_frame(view, frame_uri);
  w.run_until_idle();
  std::vector<std::string> verdicts;
  // The order of these names fixes the order of the verdicts, so kRefused and kUnhandled must list
  // theirs the same way.
  for (const char* event : {"ServerCertificateErrorDetected", "BasicAuthenticationRequested",
                            "ClientCertificateRequested", "LaunchingExternalUriScheme", "FrameNavigationStarting"}) {
    // The latest match wins, so a second call on the same runtime reports its own verdicts and not
    // those of the first. The certificate event is recorded as action=, the other four as
    // outcome=.
    std::string last;
    for (const auto& line : w.trace()) {
      if (line.find(event) != std::string::npos && line.find("outcome=") != std::string::npos) last = line;
      if (line.find(event) != std::string::npos && line.find("action=") != std::string::npos) last = line;
    }
    // Keeps what follows the last space, such as outcome=cancel. If an event left no line, rfind
    // gives npos, npos + 1 wraps to 0 and the verdict is an empty string, which matches neither
    // expected list.
    verdicts.push_back(last.substr(last.rfind(' ') + 1));
  }
  return verdicts;
}

const std::vector<std::string> kRefused = {"action=1", "outcome=cancel", "outcome=cancel", "outcome=cancel",
                                           "outcome=cancel"};
const std::vector<std::string> kUnhandled = {"action=2", "outcome=browser-dialog", "outcome=browser-dialog",
                                             "outcome=launch", "outcome=load"};

// The inner block is the lifetime of the hardening record. The same view is provoked inside it and
// again after it, so the change in verdicts comes from dropping the record alone.
TEST(ViewHardening, AHardenedViewRefusesEveryPromptAndDroppingTheRecordRemovesAllFive) {
  Runtime runtime;
  std::vector<RefusedAuthRequest> told;
  auto notifier = std::make_shared<std::function<void(RefusedAuthRequest)>>(
      [&](RefusedAuthRequest r) { told.push_back(r); });
  {
    auto hardening = harden_webview2_view(*runtime.controller, false, notifier);
    ASSERT_TRUE(hardening.has_value()) << hardening.error().value;
    // The frame URI is 19 + 9000 = 9019 characters long, so it is refused for its length although
    // its scheme is an ordinary one.
    EXPECT_EQ(provoke_all(runtime, std::string("https://frame.test/") + std::string(9000, 'a')), kRefused);
    // Five requests are refused but just two reach the notifier, in the order they were provoked.
    EXPECT_EQ(told, (std::vector<RefusedAuthRequest>{RefusedAuthRequest::BasicAuthentication,
                                                     RefusedAuthRequest::ClientCertificate}));
    auto settings = *runtime.view->get_Settings();
    EXPECT_FALSE(*settings->get_AreHostObjectsAllowed());
    EXPECT_FALSE(*settings->get_IsWebMessageEnabled());
    EXPECT_FALSE(*settings->get_AreDefaultContextMenusEnabled());
    EXPECT_FALSE(*settings->get_AreDefaultScriptDialogsEnabled());
    EXPECT_FALSE(*(*settings->as_Settings4())->get_IsPasswordAutosaveEnabled());
    EXPECT_FALSE(*(*settings->as_Settings4())->get_IsGeneralAutofillEnabled());
    EXPECT_EQ(*(*settings->as_Settings7())->get_HiddenPdfToolbarItems(), kHiddenPdfToolbarItems);
  }
  // With the record gone even a javascript: frame loads, which shows that the frame handler went
  // with the other four.
  EXPECT_EQ(provoke_all(runtime, "javascript:alert(1)"), kUnhandled);
}

TEST(ViewHardening, AFailedHardeningKeepsNoHandler) {
  struct Case {
    const char* what;
    bool expect_private;
    bool private_view;
    void (*setup)(fake::FakeWorld&);
    Hr failure;
  };
  // The first two rows cross the expected and the actual profile kind, one each way. The rest make
  // a setting stick or withhold an interface.
  const Case cases[] = {
      {"an ordinary profile for a private view", true, false, [](fake::FakeWorld&) {}, E_ACCESSDENIED},
      {"a private profile for an ordinary view", false, true, [](fake::FakeWorld&) {}, E_ACCESSDENIED},
      {"password autosave stays on", false, false,
       [](fake::FakeWorld& w) { w.make_sticky(fake::StickySetting::IsPasswordAutosaveEnabled); }, E_ACCESSDENIED},
      {"general autofill stays on", false, false,
       [](fake::FakeWorld& w) { w.make_sticky(fake::StickySetting::IsGeneralAutofillEnabled); }, E_ACCESSDENIED},
      {"no ICoreWebView2_13", false, false, [](fake::FakeWorld& w) { w.withhold(fake::Interface::WebView_13); },
       E_NOINTERFACE},
      {"no ICoreWebView2_18", false, false, [](fake::FakeWorld& w) { w.withhold(fake::Interface::WebView_18); },
       E_NOINTERFACE},
      {"no ICoreWebView2Settings7", false, false, [](fake::FakeWorld& w) { w.withhold(fake::Interface::Settings7); },
       E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    Runtime runtime;
    // Must run before hardening, which has to meet the altered world.
    c.setup(runtime.world);
    if (c.private_view) {
      auto built = fake_runtime::build_fake_content_view(runtime.world, runtime.environment, HWND{7}, true);
      ASSERT_TRUE(built.has_value()) << c.what;
      // Both handles are replaced together, so that hardening and provoke_all act on the same
      // private view.
      runtime.controller = built->controller;
      runtime.view = built->web_view;
    }
    const auto hardening = harden_webview2_view(*runtime.controller, c.expect_private, nullptr);
    ASSERT_FALSE(hardening.has_value()) << c.what;
    EXPECT_EQ(hardening.error(), c.failure) << c.what;
    // A failure part of the way through must leave nothing registered, so the verdicts equal those
    // of a view that was never hardened.
    EXPECT_EQ(provoke_all(runtime, "javascript:alert(1)"), kUnhandled) << c.what;
  }
}

TEST(FrameNavigations, OnlyBoundedParsableUrisProceed) {
  struct Case {
    std::string uri;
    bool proceeds;
  };
  // The long row is 20 + 8192 = 8212 characters. It differs from the first row in length, not in
  // scheme or host, so the bound is what refuses it.
  const std::vector<Case> cases = {
      {"https://example.com/frame", true},
      {"about:blank", true},
      {"data:text/html,x", true},
      {"mailto:a@b.test", true},  // a bounded URL of a custom scheme
      {"https://example.com/" + std::string(8'192, 'a'), false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Runtime runtime;
    auto hardening = harden_webview2_view(*runtime.controller, false, nullptr);
    ASSERT_TRUE(hardening.has_value());
    runtime.world.navigate_frame(*runtime.view, c.uri);
    runtime.world.run_until_idle();
    // back() on an empty trace would be undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(runtime.world.trace().empty());
    // Relies on the frame's outcome being the last line traced, which holds because nothing else
    // is requested on this runtime.
    EXPECT_EQ(runtime.world.trace().back().ends_with(c.proceeds ? "outcome=load" : "outcome=cancel"), true)
        << c.uri.substr(0, 60) << ": " << runtime.world.trace().back().substr(0, 120);
  }
}

}  // namespace view_hardening_test
