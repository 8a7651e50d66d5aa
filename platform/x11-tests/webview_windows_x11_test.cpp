// The web-view application host on the real browser: a labelled window's page calls the native side through the
// bridge and gets its answers (and its refusals), fetches a private scheme's made-up host with no socket opened, and
// keeps its document when the navigation hook refuses a navigation.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_browser.hpp"

namespace webview_windows_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::host;
using x11_tests::RealBrowser;

// A call that reached the dispatcher, and the scheme request that reached its handler.
struct Reached {
  std::vector<std::string> calls;
  std::vector<std::string> schemes;
};

TEST(RealHostWindows, APageInvokesFetchesItsPrivateSchemeAndStaysWhereTheHookKeepsIt) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/x", "from a socket");
  RealBrowser browser("host-windows");
  ASSERT_TRUE(browser.ready());

  Reached reached;
  std::vector<std::string> navigations;
  Builder builder;
  builder
      .plugin(Plugin{"ui-navigation-lock",
                     [&navigations](std::string_view label, std::string_view url) {
                       navigations.push_back(std::string(label) + " " + std::string(url));
                       return url.starts_with("http://nomvel-app.localhost/");
                     }})
      .register_asynchronous_uri_scheme_protocol(
          "nomvel-preview",
          [&reached](const SchemeRequest& request, SchemeResponder respond) {
            reached.schemes.push_back(request.label + " " + request.uri);
            // Answered from another thread, as the program's handlers do.
            std::thread([respond = std::move(respond)]() mutable {
              // The page's origin is another host: the handler lets it read the answer.
              respond(SchemeResponse{200, "text/plain", "preview body",
                                     {{"Access-Control-Allow-Origin", "http://nomvel-app.localhost"}}});
            }).join();
          })
      .invoke_dispatcher([&reached](Invoke invoke) {
        reached.calls.push_back(invoke.context.label() + " " + invoke.command);
        if (invoke.command != "echo") return false;
        invoke.resolver.resolve(std::get<std::string>(invoke.body.payload));
        return true;
      });
  auto built = builder.build(BuildContext{browser.loop(), &browser.loop(), std::make_shared<RecordingDialogService>(),
                                          "app.nomvel.x11", std::nullopt, {}, {}});
  ASSERT_TRUE(built) << built.error();
  auto app = std::move(std::get<std::unique_ptr<Application>>(*built));
  HostOptions options;
  options.assets = [](std::string_view path) -> std::optional<SchemeResponse> {
    if (path != "/index.html") return std::nullopt;
    return SchemeResponse{200, "text/html", "<!doctype html><title>Host</title><p>host page</p>", {}};
  };
  HostWindows host(*app, browser.windows(), browser.environment(), std::move(options));
  WindowConfig config;
  config.label = "main";
  config.title = "Nomvel";
  config.url = "http://nomvel-app.localhost/index.html";
  auto window = host.create(std::move(config));
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(browser.wait([&] {
    return (*window)->webview() && (*window)->webview()->get_DocumentTitle().value_or("") == "Host";
  }));
  webview2::WebView& view = *(*window)->webview();
  const auto settled = [&](const std::string& expression) {
    std::string last;
    (void)browser.wait([&] {
      last = browser.evaluate(view, expression);
      return last != "null";
    });
    return last;
  };

  (void)browser.evaluate(view, R"(
      window.__answers = {};
      const note = (key, promise) => promise.then(v => window.__answers[key] = JSON.stringify(v),
                                                  e => window.__answers[key] = 'rejected: ' + e);
      note('echo', nomvelHost.invoke('echo', {text: 'é "quoted" </script>', n: 5}));
      note('unknown', nomvelHost.invoke('tabs_Close', {}));
      note('plugin', nomvelHost.invoke('plugin:window|close', {}));
      let deep = [];
      for (let i = 1; i < 200; ++i) deep = [deep];
      note('deep', nomvelHost.invoke('echo', deep));
      note('preview', fetch('http://nomvel-preview.localhost/x').then(r => r.text()));
      note('nobody', fetch('http://unregistered.localhost:)" +
                                 std::to_string(server.port()) + R"(/x', {mode: 'no-cors'}).then(r => r.type));
      null)");
  const auto text_of = [](const std::string& json) {
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : "not a text: " + json;
  };
  EXPECT_EQ(text_of(settled("window.__answers.echo ?? null")), R"({"n":5,"text":"é \"quoted\" </script>"})");
  EXPECT_EQ(settled("window.__answers.unknown ?? null"), R"("rejected: Command tabs_Close not found")");
  EXPECT_EQ(settled("window.__answers.plugin ?? null"),
            R"("rejected: Command plugin:window|close not allowed by ACL")");
  // Arguments nested past the reader's budget are refused by the host and never reach the dispatcher.
  EXPECT_EQ(settled("window.__answers.deep ?? null"), R"("rejected: invoke message nested too deeply")");
  EXPECT_EQ(text_of(settled("window.__answers.preview ?? null")), R"("preview body")");
  // Answered (opaquely, across origins) without the loopback server seeing it.
  EXPECT_EQ(text_of(settled("window.__answers.nobody ?? null")), R"("opaque")");
  EXPECT_EQ(server.count("/x"), 0);
  EXPECT_EQ(reached.calls, (std::vector<std::string>{"main echo", "main tabs_Close"}));
  EXPECT_EQ(reached.schemes, (std::vector<std::string>{"main http://nomvel-preview.localhost/x"}));

  // The page bridge is the web view's one way out, and what crosses it is bounded: a page cannot replace it, a call
  // too long for it is refused in the page, and a call nested 30,000 arrays deep (written by a page that replaced
  // JSON.stringify, as a hostile privileged page could) is refused natively before anything walks it; the host goes
  // on answering.
  (void)browser.evaluate(view, R"(
      window.__bounded = {};
      const bounded = (key, promise) => promise.then(v => window.__bounded[key] = JSON.stringify(v),
                                                     e => window.__bounded[key] = 'rejected: ' + e);
      window.ipc = null;
      window.__bounded.kept = String(typeof window.ipc.postMessage === 'function' && delete window.ipc === false);
      bounded('long', nomvelHost.invoke('echo', {text: 'x'.repeat(70000)}));
      bounded('wide', nomvelHost.invoke('echo', {text: '\u20ac'.repeat(30000)}));
      const write = JSON.stringify;
      JSON.stringify = (call) => '{"id":' + call.id + ',"command":"echo","args":' + '['.repeat(30000) +
                                 ']'.repeat(30000) + '}';
      bounded('nested', nomvelHost.invoke('echo', {}));
      JSON.stringify = write;
      bounded('after', nomvelHost.invoke('echo', [[[1]]]));
      null)");
  EXPECT_EQ(settled("window.__bounded.kept ?? null"), R"("true")");
  EXPECT_EQ(settled("window.__bounded.long ?? null"), R"("rejected: invoke message exceeds 65536 bytes")");
  EXPECT_EQ(settled("window.__bounded.wide ?? null"), R"("rejected: invoke message exceeds 65536 bytes")");
  EXPECT_EQ(settled("window.__bounded.nested ?? null"), R"("rejected: invoke message nested too deeply")");
  EXPECT_EQ(text_of(settled("window.__bounded.after ?? null")), "[[[1]]]");
  EXPECT_EQ(reached.calls, (std::vector<std::string>{"main echo", "main tabs_Close", "main echo"}));

  // The hook refuses: the document stays.
  navigations.clear();
  ASSERT_EQ(view.Navigate("https://example.invalid/"), webview2::S_OK);
  (void)browser.wait([&] { return !navigations.empty(); });
  EXPECT_EQ(navigations, (std::vector<std::string>{"main https://example.invalid/"}));
  EXPECT_EQ(browser.evaluate(view, "document.title"), R"("Host")");
  EXPECT_EQ(*view.get_Source(), "http://nomvel-app.localhost/index.html");
}

}  // namespace webview_windows_x11_test
