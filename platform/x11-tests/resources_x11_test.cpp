// Request filters and WebResourceRequested on the real browser: a made-up host served by a handler (pages, an image,
// fetches, a posted body, deferred answers) with no socket opened, and the filter set against loopback pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace resources_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using x11_tests::RealBrowser;

// A 1×1 PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00"
    "\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03\x86\x01\x80\x5a\x34"
    "\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

constexpr int kParallel = 200;
constexpr std::size_t kPostBytes = 65'536;

// One second of silence: 8,000 one-byte samples of a mono WAV file.
std::string silent_wav() {
  constexpr std::uint32_t kSamples = 8'000;
  std::string wav;
  const auto le = [&wav](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  wav += "RIFF";
  le(36 + kSamples, 4);
  wav += "WAVEfmt ";
  le(16, 4);          // the format chunk's size
  le(1, 2);           // PCM
  le(1, 2);           // one channel
  le(kSamples, 4);    // samples per second
  le(kSamples, 4);    // bytes per second
  le(1, 2);           // bytes per sample
  le(8, 2);           // bits per sample
  wav += "data";
  le(kSamples, 4);
  wav.append(kSamples, '\x80');
  return wav;
}

std::string path_of(const std::string& uri) {
  const auto authority = uri.find("://");
  const auto slash = uri.find('/', authority == std::string::npos ? 0 : authority + 3);
  return slash == std::string::npos ? "/" : uri.substr(slash);
}

// A page whose dedicated and shared workers fetch what they are asked for (the address after the page's '#',
// then the name given) and answer what came back (the status when it is not a success).
constexpr std::string_view kWorkersPage = R"page(<html><head><title>Workers</title></head><body><script>
const target = location.hash.slice(1);
const body = "const ask = u => fetch(u).then(r => r.text().then(t => r.ok ? 'answered:' + t : 'status:' + r.status))" +
    ".catch(() => 'failed');";
const shared = URL.createObjectURL(new Blob([body + "onconnect = e => { const port = e.ports[0]; " +
    "port.onmessage = m => ask(m.data).then(a => port.postMessage(a)); };"]));
const dedicated = URL.createObjectURL(new Blob([body + "onmessage = m => ask(m.data).then(a => postMessage(a));"]));
const worker = new SharedWorker(shared, 'nomvel');
window.viaShared = n => new Promise(done => {
  worker.port.onmessage = e => done(e.data);
  worker.port.postMessage(target + 'shared' + n);
});
window.viaDedicated = n => new Promise(done => {
  const w = new Worker(dedicated);
  w.onmessage = e => done(e.data);
  w.postMessage(target + 'dedicated' + n);
});
</script></body></html>)page";

struct RealResources : ::testing::Test {
  // Each case opens a view of its own and serves its pages from a server of its own (its own port).
  static inline x11_tests::SuiteBrowser suite{"resources"};
  RealBrowser* browser = nullptr;
  LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::optional<bool> completed;

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    ASSERT_TRUE(server.listening());
    browser = &suite.get();
    ASSERT_TRUE(browser->ready());
    controller = browser->open_view();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    ASSERT_TRUE(view->add_NavigationCompleted([this](WebView&, NavigationCompletedEventArgs& args) {
      completed = args.get_IsSuccess().value_or(false);
      return S_OK;
    }));
  }
  void TearDown() override {
    if (controller) (void)controller->Close();
    controller.reset();
    view.reset();
    suite.after_case(HasFailure());
  }
  static void TearDownTestSuite() { suite.end(); }
  bool go(const std::string& url) {
    completed.reset();
    if (view->Navigate(url) != S_OK) return false;
    return browser->wait([&] { return completed.has_value(); }) && *completed;
  }
  // The page value once the page's own promises set it (the script answer does not wait for them).
  std::string settled(const std::string& expression) {
    std::string last;
    (void)browser->wait([&] {
      last = browser->evaluate(*view, expression);
      return last != "null";
    });
    return last;
  }

  // The workers' page, with a handler that answers every request of the made-up host it is asked for.
  std::string made_up;
  std::vector<std::string> asked;
  WebView_22* kinds = nullptr;
  void open_workers_page() {
    made_up = "http://nomvel-worker.localhost:" + std::to_string(server.port()) + "/";
    server.page("/workers", std::string(kWorkersPage));
    ASSERT_TRUE(view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
      asked.push_back(path_of(args.get_Request()->uri));
      return args.put_Response({200, "OK", "Access-Control-Allow-Origin: *\r\nContent-Type: text/plain", "from-filter"});
    }));
    kinds = *view->as_WebView_22();
    ASSERT_TRUE(go(server.url("/workers#" + made_up)));
  }
  std::string ask(const std::string& call) {
    (void)browser->evaluate(*view, "window.__answer = null; " + call + ".then(a => window.__answer = a)");
    return settled("window.__answer");
  }
};

// The made-up host over http and over https: a page, its image, a fetched JSON path, a 404 of the layer for a path
// nobody answers or whose deferral is dropped, a 64 KiB posted body reaching the handler whole, 200 parallel
// requests deferred and answered in reverse order, each once, and an <audio> element's range request answered with
// 206. The host's addresses carry the loopback server's port, so a request that slipped through to the network would
// reach it: it must see nothing.
TEST_F(RealResources, MadeUpHostIsServedByTheHandlerAlone) {
  struct Held {
    std::shared_ptr<WebResourceRequestedEventArgs> args;
    std::shared_ptr<Deferral> deferral;
    int index;
  };
  std::vector<Held> held;
  std::optional<std::string> posted;
  const std::string wav = silent_wav();
  std::vector<std::string> ranges;
  ASSERT_TRUE(view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    const WebResourceRequest request = *args.get_Request();
    const std::string path = path_of(request.uri);
    if (path == "/") {
      return args.put_Response({200, "OK", "Content-Type: text/html",
                                "<html><body><img id=i src=\"/pic.png\"></body></html>"});
    }
    if (path == "/pic.png") return args.put_Response({200, "OK", "Content-Type: image/png", kPng});
    if (path == "/data.json") return args.put_Response({200, "OK", "Content-Type: application/json", R"({"ok":true})"});
    if (path == "/post") {
      posted = request.content.value_or("");
      return args.put_Response({200, "OK", "Content-Type: text/plain", std::to_string(posted->size())});
    }
    if (path == "/a.wav") {
      // A media element asks for a range and takes the part of it that comes.
      ranges.push_back(request.headers);
      return args.put_Response({206, "Partial Content",
                                "Content-Type: audio/wav\nAccept-Ranges: bytes\nContent-Range: bytes 0-" +
                                    std::to_string(wav.size() - 1) + "/" + std::to_string(wav.size()),
                                wav});
    }
    if (path == "/dropped") {
      (void)args.GetDeferral();  // taken and dropped uncompleted: the layer answers the made-up host's 404
      return S_OK;
    }
    if (path.starts_with("/n/")) {
      held.push_back({args.shared_from_this(), *args.GetDeferral(), std::stoi(path.substr(3))});
    }
    return S_OK;  // anything else: unanswered
  }));

  struct Scheme {
    const char* name;
  };
  constexpr Scheme kSchemes[] = {{"http"}, {"https"}};
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    const std::string origin =
        std::string(scheme.name) + "://nomvel-preview.localhost:" + std::to_string(server.port());
    ASSERT_EQ(view->AddWebResourceRequestedFilter(std::string(scheme.name) + "://nomvel-preview.localhost*",
                                                  WebResourceContext::ALL),
              S_OK);
    ASSERT_TRUE(go(origin + "/"));
    EXPECT_EQ(browser->evaluate(*view, "isSecureContext"), "true");
    EXPECT_EQ(browser->evaluate(*view, "document.getElementById('i').naturalWidth"), "1");
    (void)browser->evaluate(*view, R"(window.__json = null; window.__missing = null; window.__post = null;
        window.__dropped = null;
        fetch('/data.json').then(r => r.json()).then(j => window.__json = j.ok);
        fetch('/missing').then(r => window.__missing = r.status);
        fetch('/dropped').then(r => window.__dropped = r.status);
        fetch('/post', {method: 'POST', body: 'x'.repeat(65536)}).then(r => r.text()).then(t => window.__post = t);)");
    EXPECT_EQ(settled("window.__json"), "true");
    EXPECT_EQ(settled("window.__missing"), "404");
    EXPECT_EQ(settled("window.__dropped"), "404");
    EXPECT_EQ(settled("window.__post"), "\"65536\"");
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(*posted, std::string(kPostBytes, 'x'));
  }

  (void)browser->evaluate(*view, R"(window.__answers = null;
      Promise.all(Array.from({length: 200}, (_, i) => fetch('/n/' + i).then(r => r.text())))
          .then(texts => window.__answers = texts.filter((t, i) => t === String(i)).length);)");
  ASSERT_TRUE(browser->wait([&] { return held.size() == kParallel; })) << held.size();
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    EXPECT_EQ(it->args->put_Response({200, "OK", "Content-Type: text/plain", std::to_string(it->index)}), S_OK);
    EXPECT_EQ(it->deferral->Complete(), S_OK);
    EXPECT_EQ(it->deferral->Complete(), E_UNEXPECTED);
  }
  EXPECT_EQ(settled("window.__answers"), std::to_string(kParallel));
  held.clear();

  // An <audio> element's range request is answered with 206: the sound plays to its end and reports its length.
  (void)browser->evaluate(*view, "window.__a = new Audio('/a.wav'); window.__a.preload = 'auto'; 0");
  std::optional<Hr> played;
  ASSERT_EQ(view->CallDevToolsProtocolMethod(
                "Runtime.evaluate", R"js({"expression":"window.__a.play(); 0","userGesture":true})js",
                [&](Hr hr, std::string) { played = hr; }),
            S_OK);
  ASSERT_TRUE(browser->wait([&] { return played.has_value(); }));
  ASSERT_TRUE(browser->wait([&] { return browser->evaluate(*view, "window.__a.ended") == "true"; }))
      << browser->evaluate(*view, "window.__a.currentTime + ' ' + (window.__a.error && window.__a.error.message)");
  EXPECT_EQ(browser->evaluate(*view, "window.__a.duration"), "1");
  ASSERT_FALSE(ranges.empty());
  EXPECT_NE(ranges.front().find("Range: bytes=0-"), std::string::npos) << ranges.front();
  EXPECT_TRUE(server.requests().empty());
}

// Filters are a set per view: IMAGE and SCRIPT added, IMAGE removed, only scripts pause; ALL pauses every kind;
// once the view is closed, a removal fails as the closed object's.
TEST_F(RealResources, TheFilterSetDecidesWhatPauses) {
  const std::string resources = server.url("/r/*");
  for (const char* n : {"1", "2"}) {
    const std::string i(n);
    server.page("/set" + i, "<html><body><img src=\"/r/i" + i + ".png\"><script src=\"/r/s" + i +
                                ".js\"></script></body></html>");
    server.page("/r/i" + i + ".png", "");
    server.page("/r/s" + i + ".js", "");
  }
  std::set<WebResourceContext> seen;
  ASSERT_TRUE(view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    seen.insert(*args.get_ResourceContext());
    return S_OK;  // unanswered: goes on to the loopback server
  }));
  ASSERT_EQ(view->AddWebResourceRequestedFilter(resources, WebResourceContext::IMAGE), S_OK);
  ASSERT_EQ(view->AddWebResourceRequestedFilter(resources, WebResourceContext::SCRIPT), S_OK);
  ASSERT_EQ(view->RemoveWebResourceRequestedFilter(resources, WebResourceContext::IMAGE), S_OK);
  EXPECT_EQ(view->RemoveWebResourceRequestedFilter(resources, WebResourceContext::IMAGE), E_INVALIDARG);
  ASSERT_TRUE(go(server.url("/set1")));
  EXPECT_EQ(seen, (std::set<WebResourceContext>{WebResourceContext::SCRIPT}));
  EXPECT_EQ(server.count("/r/i1.png"), 1);  // the image went on unpaused

  seen.clear();
  ASSERT_EQ(view->AddWebResourceRequestedFilter(resources, WebResourceContext::ALL), S_OK);
  ASSERT_TRUE(go(server.url("/set2")));
  EXPECT_EQ(seen, (std::set<WebResourceContext>{WebResourceContext::IMAGE, WebResourceContext::SCRIPT}));
  EXPECT_EQ(server.count("/r/s2.js"), 1);  // continued once

  // fetch() pauses for a FETCH filter, though the browser names it as XMLHttpRequest's kind.
  seen.clear();
  const std::string fetched = server.url("/f/*");
  server.page("/f/data", "{}");
  ASSERT_EQ(view->AddWebResourceRequestedFilter(fetched, WebResourceContext::FETCH), S_OK);
  (void)browser->evaluate(*view, "window.__f = null; fetch('/f/data').then(r => window.__f = r.status)");
  ASSERT_TRUE(browser->wait([&] { return browser->evaluate(*view, "window.__f") == "200"; }));
  EXPECT_EQ(seen.size(), 1u);

  // A frame of another site runs in a process of its own: what it asks for pauses there as well.
  std::vector<std::string> asked;
  ASSERT_TRUE(view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    asked.push_back(args.get_Request()->uri);
    return S_OK;
  }));
  const std::string framed_image = server.url("localhost", "/x/i.png");
  server.page("/framing", "<iframe src=\"" + server.url("localhost", "/x/frame") + "\"></iframe>");
  server.page("/x/frame", "<img src=\"/x/i.png\">");
  server.page("/x/i.png", "");
  ASSERT_EQ(view->AddWebResourceRequestedFilter(framed_image, WebResourceContext::IMAGE), S_OK);
  ASSERT_TRUE(go(server.url("/framing")));
  ASSERT_TRUE(browser->wait([&] { return server.count("/x/i.png") == 1; }));
  EXPECT_EQ(std::ranges::count(asked, framed_image), 1);

  ASSERT_EQ(controller->Close(), S_OK);
  EXPECT_EQ(view->RemoveWebResourceRequestedFilter(resources, WebResourceContext::ALL),
            HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

// Whose requests a filter covers: a dedicated worker's count as its document's, so the plain filter raises them; a
// shared worker's it does not.
TEST_F(RealResources, ADedicatedWorkersRequestsAreItsDocumentsASharedWorkersAreNot) {
  ASSERT_EQ(view->AddWebResourceRequestedFilter("http://nomvel-worker.localhost:" + std::to_string(server.port()) + "/*",
                                                WebResourceContext::ALL),
            S_OK);
  ASSERT_NO_FATAL_FAILURE(open_workers_page());
  EXPECT_EQ(ask("viaDedicated(1)"), "\"answered:from-filter\"");
  EXPECT_EQ(std::ranges::count(asked, "/dedicated1"), 1);
  EXPECT_EQ(server.count("/dedicated1"), 0);
  (void)ask("viaShared(1)");
  EXPECT_EQ(std::ranges::count(asked, "/shared1"), 0);
}

// A shared worker's request for a made-up host that no filter covers gets the layer's 404, as a page's would, and
// never reaches the listener behind the address's port; its page is the made-up host's own (so the 404 is visible
// to it), served by a document filter that names no worker.
// In some runs none of a shared worker's requests pause on the worker's own session, though its interception was
// acknowledged before it ran: the browser session's own interception of made-up hosts then answers them.
TEST_F(RealResources, ASharedWorkersMadeUpHostFailsClosedWithoutAFilter) {
  const std::string host = "http://nomvel-unfiltered.localhost:" + std::to_string(server.port()) + "/";
  ASSERT_EQ(view->AddWebResourceRequestedFilter(host + "workers*", WebResourceContext::DOCUMENT), S_OK);
  int raised = 0;
  ASSERT_TRUE(view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    ++raised;
    return args.put_Response({200, "OK", "Content-Type: text/html", std::string(kWorkersPage)});
  }));
  ASSERT_TRUE(go(host + "workers#" + host));
  EXPECT_EQ(ask("viaShared(1)"), "\"status:404\"");
  EXPECT_EQ(raised, 1);  // the page alone
  EXPECT_EQ(server.count("/shared1"), 0);
}

// The shared worker, already running, follows a filter naming its kind; once it is removed, the worker's requests
// for the made-up host get the layer's 404 again, as they do under a filter of the service workers' kind. Its own
// interception changes once the browser took the change in, after the call returned: the worker asks until a
// request shows the change, and from then on every one does. No request ever reaches the listener.
TEST_F(RealResources, ASharedWorkerFollowsAFilterNamingItsKind) {
  using Kinds = WebResourceRequestSourceKinds;
  ASSERT_NO_FATAL_FAILURE(open_workers_page());
  std::map<std::string, std::string> answers;
  const auto ask_shared = [&](const std::string& suffix) {
    answers["/shared" + suffix] = ask("viaShared('" + suffix + "')");
  };
  const auto ask_until = [&](const std::string& name, const std::function<bool(const std::string& path)>& changed) {
    for (int n = 0; n < 20; ++n) {
      const std::string suffix = name + std::to_string(n);
      ask_shared(suffix);
      if (changed("/shared" + suffix)) return true;
    }
    return false;
  };
  const auto raised = [&](const std::string& path) {
    return std::ranges::count(asked, path) == 1 && answers[path] == "\"answered:from-filter\"";
  };
  // The layer's 404 carries no CORS header, so the page (of another origin) sees the fetch fail.
  const auto closed = [&](const std::string& path) {
    return std::ranges::count(asked, path) == 0 && server.count(path) == 0 && answers[path] == "\"failed\"";
  };
  const auto seen = [&] {
    std::string text;
    for (const auto& [path, answer] : answers) {
      text += path + " " + answer + " raised " + std::to_string(std::ranges::count(asked, path)) + " served " +
              std::to_string(server.count(path)) + "\n";
    }
    return text;
  };
  ASSERT_EQ(kinds->AddWebResourceRequestedFilterWithRequestSourceKinds(made_up + "*", WebResourceContext::ALL,
                                                                      Kinds::SHARED_WORKER),
            S_OK);
  // In some runs the browser pauses none of a worker's requests at the worker's own session, whenever its
  // interception was set up (they then fail closed, as the case above shows): such a worker is left for the fresh
  // one of a reloaded page, whose session is set up anew. Under a loaded machine several workers in a row can be
  // such, so the case tries ten.
  bool following = false;
  for (int worker = 0; worker < 10 && !following; ++worker) {
    if (worker > 0) {
      // The same address again would only move to its fragment: a reload makes the page and its worker afresh.
      completed.reset();
      ASSERT_EQ(view->Reload(), S_OK);
      ASSERT_TRUE(browser->wait([&] { return completed.has_value(); }) && *completed);
    }
    following = ask_until("A" + std::to_string(worker) + "-", raised);
  }
  ASSERT_TRUE(following) << seen();
  ask_shared("B");
  EXPECT_TRUE(raised("/sharedB"));
  ASSERT_EQ(kinds->RemoveWebResourceRequestedFilterWithRequestSourceKinds(made_up + "*", WebResourceContext::ALL,
                                                                         Kinds::SHARED_WORKER),
            S_OK);
  ASSERT_TRUE(ask_until("C", closed)) << seen();
  ask_shared("D");
  EXPECT_TRUE(closed("/sharedD"));
  // A service worker's kind does not cover a shared worker's requests.
  ASSERT_EQ(kinds->AddWebResourceRequestedFilterWithRequestSourceKinds(made_up + "*", WebResourceContext::ALL,
                                                                      Kinds::SERVICE_WORKER),
            S_OK);
  ask_shared("E");
  EXPECT_TRUE(closed("/sharedE"));
  for (const auto& [path, answer] : answers) EXPECT_EQ(server.count(path), 0) << path;
}

// The blocking path: every request pauses, a native rule set of 5,000 addresses decides on the loop, and the one
// match gets the installation's one prepared 403 "Blocked" (a response, not a network error) and fails to load
// while the other 99 images load.
TEST_F(RealResources, BlockedRequestsGetThePreparedResponse) {
  constexpr int kImages = 100;
  constexpr int kRules = 5'000;
  constexpr int kBlocked = 42;
  std::string markup = "<html><body>";
  for (int n = 0; n < kImages; ++n) {
    const std::string path = "/img/" + std::to_string(n) + ".png";
    server.page(path, kPng);
    markup += "<img src=\"" + path + "\">";
  }
  server.page("/images", markup + "</body></html>");
  std::unordered_set<std::string> rules;
  rules.insert(server.url("/img/" + std::to_string(kBlocked) + ".png"));
  for (int n = 1; n < kRules; ++n) rules.insert(server.url("/elsewhere/" + std::to_string(n) + ".png"));
  const auto blocked = browser->environment().CreateWebResourceResponse(
      std::nullopt, 403, "Blocked", "Cache-Control: no-store\r\nContent-Length: 0");
  ASSERT_TRUE(blocked.has_value());
  int answered = 0;
  ASSERT_TRUE(view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    if (!rules.contains(args.get_Request()->uri)) return S_OK;
    ++answered;
    return args.put_Response(*blocked);
  }));
  ASSERT_EQ(view->AddWebResourceRequestedFilter("*", WebResourceContext::ALL), S_OK);
  ASSERT_TRUE(go(server.url("/images")));
  EXPECT_EQ(browser->evaluate(*view, "[...document.images].filter(i => i.naturalWidth === 1).length"),
            std::to_string(kImages - 1));
  EXPECT_EQ(browser->evaluate(*view, "document.images[" + std::to_string(kBlocked) + "].naturalWidth"), "0");
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(server.count("/img/" + std::to_string(kBlocked) + ".png"), 0);
}

// A click on a mailto: link raises one LaunchingExternalUriScheme with the address, the page's origin and the
// user's flag (clear: a script clicked); the handler may decide later through a deferral, which completes once; the
// page stays and nothing was launched.
TEST_F(RealResources, ExternalSchemeIsRaisedAndThePageStays) {
  server.page("/links", "<html><head><title>Links</title></head><body>"
                        "<a id=m href=\"mailto:a@b.example\">mail</a></body></html>");
  ASSERT_TRUE(go(server.url("/links")));
  auto* v18 = *view->as_WebView_18();
  struct Seen {
    std::string uri;
    std::string origin;
    bool user_initiated;
  };
  std::vector<Seen> seen;
  std::shared_ptr<LaunchingExternalUriSchemeEventArgs> held;
  std::shared_ptr<Deferral> deferral;
  ASSERT_TRUE(v18->add_LaunchingExternalUriScheme([&](WebView&, LaunchingExternalUriSchemeEventArgs& args) {
    seen.push_back({*args.get_Uri(), *args.get_InitiatingOrigin(), *args.get_IsUserInitiated()});
    EXPECT_EQ(args.get_Cancel(), true);  // cancelled unless a handler says otherwise
    held = args.shared_from_this();
    auto taken = args.GetDeferral();
    EXPECT_TRUE(taken.has_value());
    if (taken) deferral = *taken;
    return S_OK;
  }));
  (void)browser->evaluate(*view, "document.getElementById('m').click()");
  ASSERT_TRUE(browser->wait([&] { return !seen.empty(); }));
  (void)browser->wait([] { return false; }, 300ms);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].uri, "mailto:a@b.example");
  EXPECT_EQ(seen[0].origin, "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(seen[0].user_initiated);
  ASSERT_TRUE(deferral);
  EXPECT_EQ(held->put_Cancel(true), S_OK);
  EXPECT_EQ(deferral->Complete(), S_OK);
  EXPECT_EQ(deferral->Complete(), E_UNEXPECTED);
  EXPECT_EQ(view->get_Source(), server.url("/links"));
  EXPECT_EQ(browser->evaluate(*view, "document.title"), "\"Links\"");
  // The browser's own opener is the stub in its private home. The browser may still hand the address to it before
  // the layer's stop reaches the page (seen in about one run in four): then the stub is all it reached, with that
  // one address, and nothing outside was started.
  const std::string home = *(*browser->environment().as_Environment7())->get_UserDataFolder() + ".browser-home";
  EXPECT_TRUE(std::filesystem::exists(home + "/bin/xdg-open"));
  if (std::filesystem::exists(home + "/launch-requests.log")) {
    std::ifstream log(home + "/launch-requests.log");
    const std::string opened((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(opened, "mailto:a@b.example\n");
  }
}

// A launch is credited to the frame that asked for it, and is the person's only when their own input activated it:
// a script's click is not, a click of the pointer is, and a frame of another origin (the same loopback site on its
// own port, so in the page's own process) is named by its own origin, not the page's.
TEST_F(RealResources, ALaunchNamesTheFrameThatAskedAndOnlyThePersonsOwnClick) {
  LoopbackServer other;
  ASSERT_TRUE(other.listening());
  other.page("/frame", "<a id=m href=\"mailto:frame@b.example\">mail</a><script>"
                       "onmessage = () => document.getElementById('m').click(); parent.postMessage('ready', '*');"
                       "</script>");
  server.page("/links", "<html><head><title>Links</title></head><body style=\"margin:0\"><a id=m "
                        "href=\"mailto:a@b.example\" style=\"display:block;height:50vh\">mail</a><iframe id=f src=\"" +
                            other.url("/frame") +
                            "\"></iframe><script>onmessage = () => { window.frameReady = true; };</script></body></html>");
  ASSERT_TRUE(go(server.url("/links")));
  ASSERT_TRUE(browser->wait([&] { return browser->evaluate(*view, "window.frameReady === true") == "true"; }));
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);
  struct Seen {
    std::string uri;
    std::string origin;
    bool user_initiated;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  ASSERT_TRUE((*view->as_WebView_18())->add_LaunchingExternalUriScheme(
      [&](WebView&, LaunchingExternalUriSchemeEventArgs& args) {
        seen.push_back({*args.get_Uri(), *args.get_InitiatingOrigin(), *args.get_IsUserInitiated()});
        return S_OK;
      }));
  ::Display* dpy = static_cast<::Display*>(browser->display().native());
  const auto click_link = [&] {
    browser->display().sync();
    const auto box = static_cast<::Window>(*controller->get_ParentWindow());
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy, box, &attributes);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy, box, DefaultRootWindow(dpy), attributes.width / 2, attributes.height / 4, &x, &y, &child);
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
  };
  const std::string page_origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string frame_origin = "http://127.0.0.1:" + std::to_string(other.port());
  struct Case {
    const char* name;
    std::function<void()> act;
    Seen raised;
  };
  // The pointer's click comes last: the activation it gives the page lasts a few seconds.
  const Case cases[] = {
      {"a script's click", [&] { (void)browser->evaluate(*view, "document.getElementById('m').click()"); },
       {"mailto:a@b.example", page_origin, false}},
      {"the frame's script", [&] { (void)browser->evaluate(*view, "f.contentWindow.postMessage('click', '*')"); },
       {"mailto:frame@b.example", frame_origin, false}},
      {"the pointer", click_link, {"mailto:a@b.example", page_origin, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    c.act();
    ASSERT_TRUE(browser->wait([&] { return !seen.empty(); }));
    (void)browser->wait([] { return false; }, 300ms);
    EXPECT_EQ(seen, std::vector<Seen>{c.raised});
  }
  EXPECT_EQ(view->get_Source(), server.url("/links"));
}

}  // namespace resources_x11_test
