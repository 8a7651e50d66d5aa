// The program's own front-end on the real browser, served by the web-view host from the embedded table with the
// program's policies: the page's module runs under its content-security policy, what the policy forbids is refused
// in the page, and the made-up hosts answer everything themselves, never a socket.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_browser.hpp"

namespace front_end_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::host;
namespace desktop = nomvel::desktop;
using x11_tests::RealBrowser;

TEST(RealFrontEnd, TheServedPageRunsItsModuleUnderThePolicyAndMadeUpHostsFailClosed) {
  if (const std::string why = RealBrowser::unavailable(); !why.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  RealBrowser browser("front-end");
  ASSERT_TRUE(browser.ready());

  // The program's private schemes, answering as it does while their handlers have nothing to serve.
  std::vector<std::string> calls;
  std::vector<std::string> scheme_requests;
  Builder builder;
  for (const auto scheme : {desktop::kPreviewScheme, desktop::kMediaScheme, desktop::kOnboardingScheme}) {
    builder.register_asynchronous_uri_scheme_protocol(
        std::string(scheme), [&scheme_requests](const SchemeRequest& request, SchemeResponder respond) {
          scheme_requests.push_back(request.uri);
          respond(SchemeResponse{404, "text/plain", "not found", {}});
        });
  }
  builder.invoke_dispatcher([&calls](Invoke invoke) {
    calls.push_back(invoke.context.label() + " " + invoke.command);
    invoke.resolver.resolve("null");
    return true;
  });
  auto built = builder.build(BuildContext{browser.loop(), &browser.loop(), std::make_shared<RecordingDialogService>(),
                                          "app.nomvel.front-end", std::nullopt, {}, {}});
  ASSERT_TRUE(built) << built.error();
  auto app = std::move(std::get<std::unique_ptr<Application>>(*built));
  const auto context =
      std::make_shared<const desktop::HostContext>(desktop::generated_host_context(desktop::embedded_asset_table()));
  HostWindows host(*app, browser.windows(), browser.environment(), desktop::front_end_host_options(context));
  WindowConfig config;
  config.label = "main";
  config.title = "Nomvel";
  config.url = std::string(desktop::kApplicationBaseUrl) + "browser.html";
  auto window = host.create(std::move(config));
  ASSERT_TRUE(window) << window.error();

  // The page's module ran: it told the native side that its interface is ready and asked for its tabs.
  ASSERT_TRUE(browser.wait([&] { return calls.size() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(calls, (std::vector<std::string>{"main ui_ready", "main tabs_bootstrap"}));
  webview2::WebView& view = *(*window)->webview();
  EXPECT_EQ(browser.evaluate(view, "document.title"), R"("Nomvel")");
  EXPECT_EQ(browser.evaluate(view, "document.querySelectorAll('#root').length"), "1");

  // What the policy forbids, inserted into the page: an inline script and an image of the onboarding origin.
  (void)browser.evaluate(view, R"(
      window.__violations = [];
      document.addEventListener('securitypolicyviolation',
          (e) => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(inline);
      const image = document.createElement('img');
      image.src = 'http://nomvel-onboarding.localhost/nomvel-icon.png';
      document.body.appendChild(image);
      null)");
  std::string violations;
  ASSERT_TRUE(browser.wait([&] {
    violations = browser.evaluate(view, "window.__violations.slice().sort()");
    return violations.find("img-src") != std::string::npos && violations.find("script-src") != std::string::npos;
  })) << violations;
  EXPECT_EQ(nlohmann::json::parse(violations),
            nlohmann::json({"img-src http://nomvel-onboarding.localhost/nomvel-icon.png", "script-src-elem inline"}));
  EXPECT_EQ(browser.evaluate(view, "window.__inlineRan === undefined"), "true");

  // Unknown paths of the application origin and of every private scheme's origin, even on the loopback server's own
  // port, and the IPC origin: each opened as a document (no page policy stands in the way of a navigation), each
  // answered inside the browser, none reaching the listener.
  const std::string port = std::to_string(server.port());
  struct Probe {
    std::string url;
    std::string body;
  };
  const std::vector<Probe> probes = {
      {"http://nomvel-app.localhost/unknown", "asset not found: unknown"},
      {"http://nomvel-app.localhost:" + port + "/unknown", "asset not found: unknown"},
      {"http://nomvel-media.localhost:" + port + "/unknown", "not found"},
      {"http://nomvel-preview.localhost:" + port + "/unknown", "not found"},
      {"http://nomvel-onboarding.localhost:" + port + "/unknown", "not found"},
      {"http://ipc.localhost:" + port + "/unknown", "not found"},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.url);
    ASSERT_EQ(view.Navigate(probe.url), webview2::S_OK);
    std::string shown;
    EXPECT_TRUE(browser.wait([&] {
      shown = browser.evaluate(view, "location.href + ' ' + (document.body ? document.body.innerText : '')");
      return shown == nlohmann::json(probe.url + " " + probe.body).dump();
    })) << shown;
  }
  EXPECT_TRUE(server.requests().empty());
  // The private schemes' handlers saw their own requests (the onboarding image included) and nothing else.
  for (const auto& uri : scheme_requests) {
    EXPECT_TRUE(uri.starts_with("http://nomvel-media.localhost") || uri.starts_with("http://nomvel-preview.localhost") ||
                uri.starts_with("http://nomvel-onboarding.localhost"))
        << uri;
  }
}

}  // namespace front_end_x11_test
