// The web-view application host on the real browser: a labelled window's page calls the native side through the
// bridge and gets its answers (and its refusals), fetches a private scheme's made-up host with no socket opened, and
// keeps its document when the navigation hook refuses a navigation; its private schemes' requests are admitted under
// the web view's gate and answered by the watchdog when their handler never does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/webview_host/native_admission.hpp"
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

namespace {

// The builder's application on the case's browser; none, with the failure added, when it cannot be built.
std::unique_ptr<Application> build_on(Builder& builder, RealBrowser& browser, std::string identifier) {
  auto built = builder.build(BuildContext{browser.loop(), &browser.loop(), std::make_shared<RecordingDialogService>(),
                                          std::move(identifier), std::nullopt, {}, {}});
  if (!built) {
    ADD_FAILURE() << built.error();
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<Application>>(*built));
}

// The web view of the window "main" opened at `url`, once its document is titled `title`; none, with the failure
// added, otherwise. The host holds the window.
webview2::WebView* open_main(HostWindows& host, RealBrowser& browser, std::string url, std::string_view title) {
  WindowConfig config;
  config.label = "main";
  config.title = "Nomvel";
  config.url = std::move(url);
  auto window = host.create(std::move(config));
  if (!window) {
    ADD_FAILURE() << window.error();
    return nullptr;
  }
  if (!browser.wait([&] {
        return (*window)->webview() && (*window)->webview()->get_DocumentTitle().value_or("") == title;
      })) {
    ADD_FAILURE() << "the window's first document was not titled " << title;
    return nullptr;
  }
  return (*window)->webview().get();
}

}  // namespace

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
  auto app = build_on(builder, browser, "app.nomvel.x11");
  ASSERT_NE(app, nullptr);
  HostOptions options;
  options.assets = [](std::string_view path) -> std::optional<SchemeResponse> {
    if (path != "/index.html") return std::nullopt;
    return SchemeResponse{200, "text/html", "<!doctype html><title>Host</title><p>host page</p>", {}};
  };
  HostWindows host(*app, browser.windows(), browser.environment(), std::move(options));
  webview2::WebView* const opened = open_main(host, browser, "http://nomvel-app.localhost/index.html", "Host");
  ASSERT_NE(opened, nullptr);
  webview2::WebView& view = *opened;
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
  // JSON.stringify, as a hostile privileged page could) is refused natively before anything walks it. 50,000 levels
  // do not fit the bridge: refused in the page through the invoke script, dropped by the bridge when posted past it.
  // The host goes on answering, and nothing nested too deeply reached the dispatcher.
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
      JSON.stringify = (call) => '{"id":' + call.id + ',"command":"echo","args":' + '['.repeat(50000) +
                                 ']'.repeat(50000) + '}';
      bounded('deepest', nomvelHost.invoke('echo', {}));
      JSON.stringify = write;
      // Past the invoke script: the deepest message the bridge carries reaches the host, and a deeper one the bridge
      // drops; neither has a pending call to settle in the page.
      const raw = (levels) => '{"id":900,"command":"echo","args":' + '['.repeat(levels) + ']'.repeat(levels) + '}';
      window.chrome.webview.postMessage(raw(32700));
      window.chrome.webview.postMessage(raw(50000));
      let deepest = [];
      for (let i = 0; i < 50000; ++i) deepest = [deepest];
      try { window.chrome.webview.postMessage(deepest); } catch (e) {}
      bounded('after', nomvelHost.invoke('echo', [[[1]]]));
      null)");
  EXPECT_EQ(settled("window.__bounded.kept ?? null"), R"("true")");
  EXPECT_EQ(settled("window.__bounded.long ?? null"), R"("rejected: invoke message exceeds 65536 bytes")");
  EXPECT_EQ(settled("window.__bounded.wide ?? null"), R"("rejected: invoke message exceeds 65536 bytes")");
  EXPECT_EQ(settled("window.__bounded.nested ?? null"), R"("rejected: invoke message nested too deeply")");
  EXPECT_EQ(settled("window.__bounded.deepest ?? null"), R"("rejected: invoke message exceeds 65536 bytes")");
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

// The program's own private-scheme requests wait at the web view's gate like any other view's: a handler that never
// answers holds 32 of them, the next 512 wait in the queue, one more is refused with 503 at once, and none of the
// waiting ones reaches the handler. The watchdog answers the held ones with 504 after its time, each freed permit
// admits a waiting one, and an answer the handler gives after the watchdog's changes nothing. The browser's loop runs
// on the monotonic clock alone, so this case waits the watchdog's time out: shortened from the half minute to ten
// seconds, still long enough for the page to send its 513 more on a busy machine before the first 504; the
// manual-clock cases of the same gate, at its own half minute, are the host's unit cases.
TEST(RealHostWindows, TheProgramsSchemeRequestsWaitAtTheGateAndTheWatchdogAnswersAHandlerThatNeverDoes) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  constexpr auto kWatchdog = std::chrono::seconds(10);
  nomvel::webview_host::set_response_watchdog_ms(std::chrono::milliseconds(kWatchdog).count());
  struct Restore {
    ~Restore() { nomvel::webview_host::set_response_watchdog_ms(nomvel::webview_host::kResponseWatchdogMs); }
  } restore;
  RealBrowser browser("host-gate");
  ASSERT_TRUE(browser.ready());

  std::map<std::string, int> reached;  // the first part of each path that reached the handler -> requests
  std::vector<SchemeResponder> kept;    // the answers the handler keeps back
  Builder builder;
  builder.register_asynchronous_uri_scheme_protocol(
      "nomvel-preview", [&reached, &kept](const SchemeRequest& request, SchemeResponder respond) {
        const std::string_view uri = request.uri;
        const std::string_view path = uri.substr(std::min(uri.size(), uri.find('/', uri.find("://") + 3)));
        ++reached[std::string(path.substr(0, path.find('/', 1)))];
        if (path.starts_with("/hold/")) {
          kept.push_back(std::move(respond));
        } else if (path == "/page") {
          respond(SchemeResponse{200, "text/html", "<!doctype html><title>Gate</title><link rel=icon href=data:,>",
                                 {}});
        } else {
          respond(SchemeResponse{200, "text/plain", "admitted", {}});
        }
      });
  auto app = build_on(builder, browser, "app.nomvel.x11-gate");
  ASSERT_NE(app, nullptr);
  HostWindows host(*app, browser.windows(), browser.environment(), HostOptions{});
  // The page is the scheme's own, so that it reads the status of every answer, the layer's refusals too.
  webview2::WebView* const opened = open_main(host, browser, "http://nomvel-preview.localhost/page", "Gate");
  ASSERT_NE(opened, nullptr);
  webview2::WebView& view = *opened;
  // Each fetch's outcome as "<first part of its path> <status>", counted.
  const auto outcomes = [&] {
    std::map<std::string, int> counted;
    const auto list = nlohmann::json::parse(browser.evaluate(view, "window.__outcomes"), nullptr, false);
    if (!list.is_array()) return counted;
    for (const auto& outcome : list) ++counted[outcome.get<std::string>()];
    return counted;
  };
  // How many fetches have settled, asked for as one number: the polls run back to back while the page is busy with
  // its 545 requests, and each script call is bounded by the wait's own deadline, so that a page slow to answer on a
  // starved core fails the wait at its bound rather than holding it for a script call's own 20 s more.
  const auto settles_at = [&](auto reached_it, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    return browser.wait(
        [&] {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
          if (left <= std::chrono::milliseconds(0)) return false;
          const auto count =
              nlohmann::json::parse(browser.evaluate(view, "window.__outcomes.length", left), nullptr, false);
          return count.is_number_integer() && reached_it(count.get<int>());
        },
        limit);
  };
  (void)browser.evaluate(view, R"(
      window.__outcomes = [];
      window.__fetch = (kind, count) => {
        for (let i = 0; i < count; ++i) {
          fetch('/' + kind + '/' + i).then(r => r.status, () => 'failed')
              .then(status => window.__outcomes.push('/' + kind + ' ' + status));
        }
      };
      __fetch('hold', 32);
      null)");
  ASSERT_TRUE(browser.wait([&] { return reached["/hold"] == 32; }));
  const auto held_since = std::chrono::steady_clock::now();

  (void)browser.evaluate(view, "__fetch('wait', 513); null");
  // The 513th to arrive finds the queue full; the other 512 and the 32 held stay unanswered.
  ASSERT_TRUE(settles_at([](int count) { return count > 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(outcomes(), (std::map<std::string, int>{{"/wait 503", 1}}));
  EXPECT_EQ(reached, (std::map<std::string, int>{{"/page", 1}, {"/hold", 32}}));

  ASSERT_TRUE(settles_at([](int count) { return count == 545; }, std::chrono::seconds(60)));
  EXPECT_GE(std::chrono::steady_clock::now() - held_since, kWatchdog - std::chrono::seconds(4))
      << "the watchdog answered before its time";
  EXPECT_EQ(outcomes(), (std::map<std::string, int>{{"/hold 504", 32}, {"/wait 200", 512}, {"/wait 503", 1}}));
  EXPECT_EQ(reached, (std::map<std::string, int>{{"/page", 1}, {"/hold", 32}, {"/wait", 512}}));

  // Too late: the handler's answer is discarded, and the gate goes on admitting.
  ASSERT_EQ(kept.size(), 32u);
  kept[0](SchemeResponse{200, "text/plain", "late", {}});
  kept.clear();
  (void)browser.evaluate(view, "__fetch('after', 1); null");
  ASSERT_TRUE(settles_at([](int count) { return count == 546; }, std::chrono::seconds(20)));
  EXPECT_EQ(outcomes()["/after 200"], 1);
  EXPECT_EQ(outcomes()["/hold 504"], 32);
}

}  // namespace webview_windows_x11_test
